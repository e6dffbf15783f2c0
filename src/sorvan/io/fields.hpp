#pragma once
// One table per saved struct: its rows name the fields once, and the writer, the reader, the required-key mask and
// the field count all follow from them.
//
//   template <std::floating_point T>
//   inline constexpr auto kChi2Table = field_table<MahalanobisChi2<T>>(
//       field("prior_scale", &MahalanobisChi2<T>::prior_scale),
//       field("prior_count", &MahalanobisChi2<T>::prior_count));
//
// A row is {key, member, presence}, and its position in the table is the field's position: the order in which the
// fields are written, the order of a struct variant's array form, the order in which missing fields are reported.
//   key       the map key, a text.
//   member    a member pointer `&S::m`: the value is written by `write_value(w, s.m)` and read by
//             `read_value(r, s.m)`, overloads chosen by the member's type (see "Values" below).
//             Or, where the saved form differs from the member (another shape, a conversion, more than one member),
//             a pair of functions in place of the member pointer, the writer first:
//               field("sketch", write, read)   write(RecordWriter&, const S&) writes the saved form;
//                                               read(RecordReader&, S&) reads it and sets the member(s), or
//                                               read(RecordReader&, S&, Context&) with the caller's context.
//             Or a member of a member, `at<&S::a, &A::b>`, which reads and writes s.a.b as a member pointer would;
//             `within<&R::s>(row)` puts such a row into a table of R whose member s holds the struct.
//   presence  required when none is given: a record without the key fails with "missing field `key`".
//             `may_be_absent`: the key may be missing; the member keeps what it held before the read (a struct
//               made for the read keeps its initialiser, so the default is written once, on the member).
//             `defaults_to(v)`: the key may be missing; the member is set to v before the keys are read (member
//               rows only).
//
// From a table: `count` (the length of the written map), `keys`, `may_be_absent_mask` (bit i: row i may be missing;
// at most 64 rows), `fields()` (the Fields of RecordReader::read_fields) and `index_of(key)`.
//
// Writing, every field in table order, none ever left out:
//   write_fields(w, table, s)                    {key: value, ...}
//   write_struct_variant(w, name, table, s)      {name: {key: value, ...}}
//   write_pairs(w, table, s, n)                  the first n pairs alone, under a head the caller wrote
// Reading, through RecordReader::read_fields, so every message is the reader's own: keys in any order, as text or
// byte strings; a key that names no row has its value skipped; a key named twice fails with "duplicate field `key`"
// before its second value is read; after the map, the first missing required row in table order fails with
// "missing field `key`". A failed read leaves `s` partly filled; the caller drops it.
//   read_fields(r, table, s [, ctx])             a record: a map, tags in front dropped
//   read_fields(r, map, table, s [, ctx])        the pairs of a map whose head the caller has read
//   read_struct_body(r, expected, table, s)      a struct variant's body, map or array form (every row required);
//                                                `expected` is the text of its messages, "struct variant Kernel::Full"
// The context is any object the caller passes on to the readers that take one (what the record holds beside its
// members, a form converted after the whole map). A context with a member `std::uint64_t seen` has it kept current:
// bit i is set once row i has been read, so a reader can tell the keys that came before it from those still to come.
//
// Values: for a member of type V, `Status read_value(RecordReader&, V&)` and `void write_value(RecordWriter&,
// const V&)` (or by value), found by argument-dependent lookup where a table is read or written. Declare them in
// namespace sorvan::io before that point, not in an anonymous namespace, which that lookup does not search. This
// header gives them for:
//   double, float            a float of any width, narrowed to single precision for float; the narrowest exact
//                            width when written
//   bool, std::uint64_t, std::string
//   std::vector of float or double; of std::int64_t or std::uint64_t; vectors of those float vectors, two and three
//                            levels deep: an array, or a byte string standing for the array of its bytes
//   std::optional<V>         null or undefined (before any tag) is no value, anything else a V; no value is written
//                            as null. V must be default-constructible, else V gets an optional overload of its own.
// A struct with a table of its own gets its two overloads from the table, as a member of another table:
//   Status read_value(RecordReader& r, MahalanobisChi2<T>& v) { return read_fields(r, kChi2Table<T>, v); }

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace sorvan::io {

// ---- Rows

// The presence of a field.
struct Required {};
struct MayBeAbsent {};
template <class V>
struct DefaultsTo {
    V value;
};

inline constexpr Required required{};
inline constexpr MayBeAbsent may_be_absent{};
template <class V>
constexpr DefaultsTo<V> defaults_to(V value) {
    return {value};
}

// The saved form of a field that differs from its member: how to write it from the struct, how to read it into it.
template <class Write, class Read>
struct Codec {
    Write write;
    Read read;
};

// A member reached through members: s.*M0.*M1...
template <auto... Members>
struct Path {
    template <class S>
    static constexpr auto& of(S& s) {
        return (s .* ... .* Members);
    }
};
template <auto... Members>
inline constexpr Path<Members...> at{};

template <class Access, class Presence>
struct FieldRow {
    std::string_view key;
    Access access;  // a member pointer, a Path or a Codec
    Presence presence;
};

namespace detail {

template <class P>
inline constexpr bool kIsDefault = false;
template <class V>
inline constexpr bool kIsDefault<DefaultsTo<V>> = true;

template <class Access>
inline constexpr bool kIsMember = std::is_member_object_pointer_v<Access>;
template <auto... Members>
inline constexpr bool kIsMember<Path<Members...>> = true;

template <class Access, class S>
constexpr auto& member_of(const Access& access, S& s) {
    if constexpr (std::is_member_object_pointer_v<Access>) {
        return s.*access;
    } else {
        return Access::of(s);
    }
}

template <class Row>
inline constexpr bool kMayBeAbsent = false;
template <class Access, class Presence>
inline constexpr bool kMayBeAbsent<FieldRow<Access, Presence>> = !std::is_same_v<Presence, Required>;

}  // namespace detail

template <class M, class C, class Presence = Required>
constexpr FieldRow<M C::*, Presence> field(std::string_view key, M C::*member, Presence presence = {}) {
    return {key, member, presence};
}

template <auto... Members, class Presence = Required>
constexpr FieldRow<Path<Members...>, Presence> field(std::string_view key, Path<Members...> path,
                                                     Presence presence = {}) {
    return {key, path, presence};
}

// The row of a struct held by member `Root`, as a row of the struct that holds it.
template <auto Root, auto... Members, class Presence>
constexpr FieldRow<Path<Root, Members...>, Presence> within(const FieldRow<Path<Members...>, Presence>& row) {
    return {row.key, {}, row.presence};
}

template <class Write, class Read, class Presence = Required>
    requires(!std::is_member_pointer_v<Write> && !detail::kIsMember<Write>)
constexpr FieldRow<Codec<Write, Read>, Presence> field(std::string_view key, Write write, Read read,
                                                       Presence presence = {}) {
    static_assert(!detail::kIsDefault<Presence>, "defaults_to sets a member: a row of functions has none");
    return {key, Codec<Write, Read>{write, read}, presence};
}

// The rows of saved struct S, in the persisted order.
template <class S, class... Rows>
class FieldTable {
public:
    static constexpr std::size_t count = sizeof...(Rows);
    static_assert(count >= 1 && count <= 64, "a table holds 1 to 64 rows");

    static constexpr std::uint64_t may_be_absent_mask = [] {
        std::uint64_t mask = 0;
        std::size_t i = 0;
        ((mask |= detail::kMayBeAbsent<Rows> ? std::uint64_t{1} << i : 0, ++i), ...);
        return mask;
    }();

    std::tuple<Rows...> rows;
    std::array<std::string_view, count> keys;

    constexpr explicit FieldTable(Rows... r) : rows(r...), keys{r.key...} {}

    // For RecordReader::read_fields; the table must outlive it (tables are constexpr variables).
    constexpr Fields fields() const { return {keys, may_be_absent_mask}; }

    // The position of `key`; count when no row has it.
    constexpr std::size_t index_of(std::string_view key) const {
        std::size_t i = 0;
        while (i < count && keys[i] != key) ++i;
        return i;
    }
};

template <class S, class... Rows>
constexpr FieldTable<S, Rows...> field_table(Rows... rows) {
    return FieldTable<S, Rows...>(rows...);
}

// ---- Values of the common types

inline Status read_value(RecordReader& r, double& x) { return r.read_float().into(x); }
inline Status read_value(RecordReader& r, float& x) { return r.read_single().into(x); }
inline Status read_value(RecordReader& r, bool& b) { return r.read_bool().into(b); }
inline Status read_value(RecordReader& r, std::uint64_t& n) { return r.read_unsigned().into(n); }
inline Status read_value(RecordReader& r, std::string& s) { return r.read_text().into(s); }
inline Status read_value(RecordReader& r, std::vector<std::int64_t>& v) { return r.read_signed_array().into(v); }
inline Status read_value(RecordReader& r, std::vector<std::uint64_t>& v) { return r.read_unsigned_array().into(v); }

template <std::floating_point T>
Status read_value(RecordReader& r, std::vector<T>& v) {
    return r.read_float_array<T>().into(v);
}

template <std::floating_point T>
Status read_value(RecordReader& r, std::vector<std::vector<T>>& v) {
    return r.read_float_array2<T>().into(v);
}

template <std::floating_point T>
Status read_value(RecordReader& r, std::vector<std::vector<std::vector<T>>>& v) {
    return r.read_float_array3<T>().into(v);
}

template <class V>
Status read_value(RecordReader& r, std::optional<V>& out) {
    Result<bool> absent = r.read_absent();
    if (!absent) return std::move(absent).error();
    if (*absent) {
        out.reset();
        return {};
    }
    V v{};
    if (Status s = read_value(r, v); !s) return s;
    out = std::move(v);
    return {};
}

inline void write_value(RecordWriter& w, double x) { w.write_float(x); }
inline void write_value(RecordWriter& w, float x) { w.write_float(x); }
inline void write_value(RecordWriter& w, bool b) { w.write_bool(b); }
inline void write_value(RecordWriter& w, std::uint64_t n) { w.write_unsigned(n); }
inline void write_value(RecordWriter& w, const std::string& s) { w.write_text(s); }

inline void write_value(RecordWriter& w, const std::vector<std::int64_t>& v) {
    w.begin_array(v.size());
    for (const std::int64_t x : v) w.write_signed(x);
}

inline void write_value(RecordWriter& w, const std::vector<std::uint64_t>& v) {
    w.begin_array(v.size());
    for (const std::uint64_t x : v) w.write_unsigned(x);
}

template <std::floating_point T>
void write_value(RecordWriter& w, const std::vector<T>& v) {
    w.write_float_array(std::span<const T>(v));
}

template <std::floating_point T>
void write_value(RecordWriter& w, const std::vector<std::vector<T>>& v) {
    w.begin_array(v.size());
    for (const std::vector<T>& row : v) w.write_float_array(std::span<const T>(row));
}

template <std::floating_point T>
void write_value(RecordWriter& w, const std::vector<std::vector<std::vector<T>>>& v) {
    w.begin_array(v.size());
    for (const std::vector<std::vector<T>>& m : v) write_value(w, m);
}

template <class V>
void write_value(RecordWriter& w, const std::optional<V>& v) {
    if (v) {
        write_value(w, *v);
    } else {
        w.write_null();
    }
}

// ---- Writing

namespace detail {

template <class S, class Access, class Presence>
void write_row(RecordWriter& w, const FieldRow<Access, Presence>& row, const S& s) {
    w.write_key(row.key);
    if constexpr (kIsMember<Access>) {
        write_value(w, member_of(row.access, s));
    } else {
        row.access.write(w, s);
    }
}

}  // namespace detail

// The first `n` pairs of `s`, key then value, under a map head the caller has written.
template <class S, class... Rows>
void write_pairs(RecordWriter& w, const FieldTable<S, Rows...>& table, const std::type_identity_t<S>& s,
                 std::size_t n = sizeof...(Rows)) {
    std::apply(
        [&](const auto&... row) {
            std::size_t i = 0;
            ((i++ < n ? detail::write_row(w, row, s) : void()), ...);
        },
        table.rows);
}

// {key: value, ...}: every field of `s` in table order.
template <class S, class... Rows>
void write_fields(RecordWriter& w, const FieldTable<S, Rows...>& table, const std::type_identity_t<S>& s) {
    w.begin_map(table.count);
    write_pairs(w, table, s);
}

// {name: {key: value, ...}}.
template <class S, class... Rows>
void write_struct_variant(RecordWriter& w, std::string_view name, const FieldTable<S, Rows...>& table,
                          const std::type_identity_t<S>& s) {
    w.begin_struct_variant(name, table.count);
    write_pairs(w, table, s);
}

// ---- Reading

// The context of a read that passes none.
struct NoContext {};

namespace detail {

template <class S, class Ctx, class Access, class Presence>
Status read_row(RecordReader& r, const FieldRow<Access, Presence>& row, S& s, Ctx& ctx) {
    if constexpr (kIsMember<Access>) {
        return read_value(r, member_of(row.access, s));
    } else if constexpr (std::is_invocable_v<decltype(row.access.read), RecordReader&, S&, Ctx&>) {
        return row.access.read(r, s, ctx);
    } else {
        return row.access.read(r, s);
    }
}

template <class S, class Access, class Presence>
void apply_default(const FieldRow<Access, Presence>& row, S& s) {
    if constexpr (kIsDefault<Presence>) member_of(row.access, s) = row.presence.value;
}

// Reads the value of row `i`.
template <class Table, class S, class Ctx, std::size_t... I>
Status read_row_at(RecordReader& r, const Table& table, std::size_t i, S& s, Ctx& ctx, std::index_sequence<I...>) {
    Status st;
    ((i == I ? (void)(st = read_row(r, std::get<I>(table.rows), s, ctx)) : void()), ...);
    return st;
}

template <class Ctx>
concept TracksSeen = requires(Ctx& c) { c.seen |= std::uint64_t{1}; };

// The callback of RecordReader::read_fields and read_struct_body for `table`.
template <class Table, class S, class Ctx>
auto row_reader(RecordReader& r, const Table& table, S& s, Ctx& ctx) {
    return [&r, &table, &s, &ctx](std::size_t i) -> Status {
        Status st = read_row_at(r, table, i, s, ctx, std::make_index_sequence<Table::count>{});
        if constexpr (TracksSeen<Ctx>) {
            if (st) ctx.seen |= std::uint64_t{1} << i;
        }
        return st;
    };
}

template <class Table, class S>
void apply_defaults(const Table& table, S& s) {
    std::apply([&](const auto&... row) { (apply_default(row, s), ...); }, table.rows);
}

}  // namespace detail

template <class S, class... Rows, class Ctx>
Status read_fields(RecordReader& r, RecordReader::Container map, const FieldTable<S, Rows...>& table,
                   std::type_identity_t<S>& s, Ctx& ctx) {
    detail::apply_defaults(table, s);
    Result<std::uint64_t> seen = r.read_fields(map, table.fields(), detail::row_reader(r, table, s, ctx));
    if (!seen) return std::move(seen).error();
    return {};
}

template <class S, class... Rows>
Status read_fields(RecordReader& r, RecordReader::Container map, const FieldTable<S, Rows...>& table,
                   std::type_identity_t<S>& s) {
    NoContext none;
    return read_fields(r, map, table, s, none);
}

template <class S, class... Rows, class Ctx>
Status read_fields(RecordReader& r, const FieldTable<S, Rows...>& table, std::type_identity_t<S>& s, Ctx& ctx) {
    detail::apply_defaults(table, s);
    Result<std::uint64_t> seen = r.read_record(table.fields(), detail::row_reader(r, table, s, ctx));
    if (!seen) return std::move(seen).error();
    return {};
}

template <class S, class... Rows>
Status read_fields(RecordReader& r, const FieldTable<S, Rows...>& table, std::type_identity_t<S>& s) {
    NoContext none;
    return read_fields(r, table, s, none);
}

template <class S, class... Rows>
Status read_struct_body(RecordReader& r, std::string_view expected, const FieldTable<S, Rows...>& table,
                        std::type_identity_t<S>& s) {
    static_assert(FieldTable<S, Rows...>::may_be_absent_mask == 0, "a struct variant's body holds every field");
    NoContext none;
    return r.read_struct_body(StructVariant{expected, table.keys}, detail::row_reader(r, table, s, none));
}

}  // namespace sorvan::io
