/*
 * Converts the head selector to and from CBOR records, driven by compile-time tables: a name for
 * each alternative, a bit mask of the alternatives without data, and a field table for each one
 * whose data is a set of fields. Writing visits the held alternative and finds its name by index.
 * Reading goes the other way, from name to index to a default-constructed alternative that is then
 * filled in place. A `Parametric` kind holds a whole method record, so the kind functions call the
 * method ones. The index is the sole link between a name and its alternative, so the tables must
 * keep declaration order.
 */
#include "method_record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "../clustering/head_traits.hpp"

namespace sorvan::io {
namespace {

// Bit i set: alternative i of `Variant` carries no data (an empty struct), so its record is the name alone.
template <class Variant, std::size_t... I>
constexpr std::uint64_t unit_bits(std::index_sequence<I...>) {
    // With three alternatives of which the first and last are empty, the terms are 1, 0 and 4 and
    // the fold gives 0b101. The mask has room for indices 0 to 63.
    return ((std::is_empty_v<std::variant_alternative_t<I, Variant>> ? std::uint64_t{1} << I : 0) | ...);
}

template <class Variant>
constexpr std::uint64_t unit_alternatives() {
    return unit_bits<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Alternative `i` of `Variant`, default-constructed.
template <class Variant, std::size_t... I>
Variant default_alternative(std::size_t i, std::index_sequence<I...>) {
    // emplace takes its index as a template argument, so the fold compares the run-time `i` with
    // each compile-time index and emplaces on the one match. An `i` past the end matches none and
    // leaves the first alternative.
    Variant v;
    ((i == I ? (void)v.template emplace<I>() : void()), ...);
    return v;
}

template <class Variant>
Variant default_alternative(std::size_t i) {
    return default_alternative<Variant>(i, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Names in declaration order: the variant index is the position, and unknown-variant messages list them so. The
// heads' saved names are in their rows: the Method variants first, then the density heads of Kind.
constexpr auto kKindNames = [] {
    std::array<std::string_view, std::variant_size_v<Kind::Variant>> names{"Parametric"};
    // `Parametric` has no row in HEAD_TRAITS, hence the - 1: alternative 1 takes row
    // METHOD_VARIANTS, alternative 2 the row after it.
    for (std::size_t i = 1; i < names.size(); ++i) names[i] = HEAD_TRAITS[METHOD_VARIANTS + i - 1].saved;
    return names;
}();
constexpr auto kMethodNames = [] {
    std::array<std::string_view, METHOD_VARIANTS> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = HEAD_TRAITS[i].saved;
    return names;
}();
constexpr std::string_view kLinkageNames[] = {"Average", "Weighted", "Centroid", "Median", "Ward"};
constexpr std::string_view kDcObjectiveNames[] = {"Center", "Median"};

// The method variants and the kinds other than `Parametric` must use up HEAD_TRAITS exactly. A
// head added on one side alone stops the build here instead of shifting names.
static_assert(METHOD_VARIANTS + std::size(kKindNames) - 1 == HEAD_COUNT);
// The writer indexes the names by enumerator value, so `Ward`, the last of five names, must have
// the value 4. An enumerator inserted before it without a name breaks this.
static_assert(static_cast<std::size_t>(Linkage::Ward) + 1 == std::size(kLinkageNames));
static_assert(static_cast<std::size_t>(DcObjective::Median) + 1 == std::size(kDcObjectiveNames));

// The mask comes from the types themselves: an alternative that gains its first field stops being
// a unit with no edit here, but then needs a `Body`.
constexpr Variants kKindVariants{kKindNames, unit_alternatives<Kind::Variant>()};
constexpr Variants kMethodVariants{kMethodNames, unit_alternatives<Method::Variant>()};
// Every alternative is a unit.
constexpr Variants kLinkageVariants{kLinkageNames, (std::uint64_t{1} << std::size(kLinkageNames)) - 1};
// Two names give (1 << 2) - 1 = 3, both bits set.
constexpr Variants kDcObjectiveVariants{kDcObjectiveNames, (std::uint64_t{1} << std::size(kDcObjectiveNames)) - 1};

// The bodies of the variants with fields: the text of their messages, and their fields in declaration order (the
// array form's order and the order in which missing fields are reported).
template <class V>
struct Body;

template <>
struct Body<Kind::Hdbscan> {
    using V = Kind::Hdbscan;
    static constexpr std::string_view expected = "struct variant Kind::Hdbscan";
    static constexpr auto fields = field_table<V>(field("min_samples", &V::min_samples),
                                                  field("min_cluster_size", &V::min_cluster_size),
                                                  field("graph_degree", &V::graph_degree));
};

template <>
struct Body<Kind::DcDist> {
    using V = Kind::DcDist;
    static constexpr std::string_view expected = "struct variant Kind::DcDist";
    static constexpr auto fields = field_table<V>(field("objective", &V::objective),
                                                  field("min_samples", &V::min_samples),
                                                  field("graph_degree", &V::graph_degree));
};

template <>
struct Body<Method::Agglomerative> {
    using V = Method::Agglomerative;
    static constexpr std::string_view expected = "struct variant Method::Agglomerative";
    // The value is itself a record, written by name through the overloads in the header, so the
    // whole reads {"Agglomerative": {"linkage": "Ward"}}.
    static constexpr auto fields = field_table<V>(field("linkage", &V::linkage));
};

template <>
struct Body<Method::Leiden> {
    using V = Method::Leiden;
    static constexpr std::string_view expected = "struct variant Method::Leiden";
    // An array body carries no names and is matched by position, so swapping two entries here
    // would load existing arrays into the wrong members.
    static constexpr auto fields =
        field_table<V>(field("resolution", &V::resolution), field("cpm", &V::cpm), field("cov_weight", &V::cov_weight),
                       field("tangent_weight", &V::tangent_weight), field("tangent_rank", &V::tangent_rank));
};

template <>
struct Body<Method::FuzzyCMeans> {
    using V = Method::FuzzyCMeans;
    static constexpr std::string_view expected = "struct variant Method::FuzzyCMeans";
    static constexpr auto fields = field_table<V>(field("fuzzifier", &V::fuzzifier));
};

template <>
struct Body<Method::Mppca> {
    using V = Method::Mppca;
    static constexpr std::string_view expected = "struct variant Method::Mppca";
    static constexpr auto fields = field_table<V>(field("rank", &V::rank));
};

template <>
struct Body<Method::Mfa> {
    using V = Method::Mfa;
    static constexpr std::string_view expected = "struct variant Method::Mfa";
    static constexpr auto fields = field_table<V>(field("rank", &V::rank));
};

// A variant with fields: {name: {field: value, ...}}, every field in declaration order.
template <class V>
void write_variant(RecordWriter& w, std::string_view name, const V& v) {
    // The primary `Body` is declared but not defined, so a new alternative with fields does not
    // compile until it has a specialization.
    write_struct_variant(w, name, Body<V>::fields, v);
}

// The fields of the body of `v`, the alternative the name selected.
template <class V>
Status read_body(RecordReader& r, V& v) {
    return read_struct_body(r, Body<V>::expected, Body<V>::fields, v);
}

// The body here is a method record, not a field table. Being a non-template, this overload wins
// over the one above, and `Parametric` needs no `Body`.
Status read_body(RecordReader& r, Kind::Parametric& v) { return read_method(r).into(v.method); }

// A `Kind` or a `Method`: the name selects the alternative, whose data (if it has any) is read in place. A failed
// read leaves `out` half filled; the caller drops it.
template <class T>
Result<T> read_variant(RecordReader& r, const Variants& variants) {
    T out;
    Result<std::size_t> tag = r.read_enum(variants, [&](std::size_t i) -> Status {
        // The alternative has to be in place before the visit, which takes the type to read from
        // it.
        out.value = default_alternative<typename T::Variant>(i);
        return std::visit(
            [&](auto& v) -> Status {
                // The visitor is instantiated for the empty alternatives too, and they have no
                // `Body`; the constexpr branch keeps read_body from being instantiated for them.
                if constexpr (std::is_empty_v<std::remove_cvref_t<decltype(v)>>) {
                    fault("head selector record: data read for a variant without any");
                } else {
                    return read_body(r, v);
                }
            },
            out.value);
    });
    if (!tag) return std::move(tag).error();
    // Units are set here because the callback above treats them as a fault. Without this step
    // `out` would keep its default alternative whatever unit was named.
    if ((variants.units >> *tag) & 1) out.value = default_alternative<typename T::Variant>(*tag);
    return out;
}

template <class E>
Result<E> read_unit_enum(RecordReader& r, const Variants& variants) {
    Result<std::size_t> tag = r.read_enum(variants, [](std::size_t) { return Status(); });
    if (!tag) return std::move(tag).error();
    // Undoes the cast in the writers: "Centroid" is found at index 2, and 2 is the value that
    // write_linkage looks up.
    return static_cast<E>(*tag);
}

}  // namespace

void write_kind_field(RecordWriter& w, const Kind& kind) {
    w.write_key("kind");
    write_kind(w, kind);
}

void write_kind(RecordWriter& w, const Kind& kind) {
    const std::string_view name = kKindNames[kind.tag()];
    std::visit(
        [&](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            // Tested first because it is the one kind with data but no field table. With a
            // `KMeans` method the result is {"Parametric": "KMeans"}: the map and key come from
            // this call, the value from write_method.
            if constexpr (std::is_same_v<V, Kind::Parametric>) {
                w.begin_newtype_variant(name);
                write_method(w, v.method);
            } else if constexpr (std::is_empty_v<V>) {
                w.write_unit_variant(name);
            } else {
                write_variant(w, name, v);
            }
        },
        kind.value);
}

void write_method(RecordWriter& w, const Method& method) {
    const std::string_view name = kMethodNames[method.tag()];
    std::visit(
        [&](const auto& v) {
            using V = std::remove_cvref_t<decltype(v)>;
            if constexpr (std::is_empty_v<V>) {
                w.write_unit_variant(name);
            } else {
                write_variant(w, name, v);
            }
        },
        method.value);
}

// The value is used as an index without a check, so it must be one of the named enumerators.
void write_linkage(RecordWriter& w, Linkage linkage) {
    w.write_unit_variant(kLinkageNames[static_cast<std::size_t>(linkage)]);
}

void write_dc_objective(RecordWriter& w, DcObjective objective) {
    w.write_unit_variant(kDcObjectiveNames[static_cast<std::size_t>(objective)]);
}

// Nesting ends after one step, a kind holding a method, since no method's field table leads back
// to a kind.
Result<Kind> read_kind(RecordReader& r) { return read_variant<Kind>(r, kKindVariants); }

Result<Method> read_method(RecordReader& r) { return read_variant<Method>(r, kMethodVariants); }

Result<Linkage> read_linkage(RecordReader& r) { return read_unit_enum<Linkage>(r, kLinkageVariants); }

Result<DcObjective> read_dc_objective(RecordReader& r) {
    return read_unit_enum<DcObjective>(r, kDcObjectiveVariants);
}

}  // namespace sorvan::io
