#pragma once
// The record reader: CBOR as every persisted record reads it, from uncompressed bytes or from a gzip member.
//
// Both sources follow the same rules and give the same results and error texts, offsets included: an offset counts
// CBOR bytes from the first byte of the input (after decompression for gzip). Typed reads (records, keys, variant
// names, enumerations, floats, integers, arrays) drop any number of tags in front of their item at no cost; a struct
// variant's body and an optional value's null test look at the very first head. One nesting budget of 256 levels
// serves a whole decoding call: each record map, array read as an array, enumeration and, while skipping, tagged item
// takes a level while it is open. Keys and variant names go through a scratch buffer of 4096 bytes; a declared
// length reserves at most 1 MiB ahead of the elements that actually arrive, a byte string standing for a list is
// converted piece by piece as it arrives (never held whole), and a text keeps at most kTextHeld characters, so a long
// one costs no memory.
//
// A whole record can be read twice so that no list is held beyond what the record's sizes allow, in any key order:
// a first pass (`survey`) reads everything and holds no list, noting by path the sizes the record gives (which
// fields it holds, the variant of each enumeration, each unsigned integer, each list's length and, for a list of
// lists of numbers, the lengths of its rows); the caller checks those sizes against each other; the second pass
// (`limit`) then refuses, as Corrupt, a list that outgrows the bound its path gets from those sizes, or a row of
// another width than its path fixes. Every list the second pass meets was counted by the first, so it makes room
// for the items it declares at once. After a failed first pass, a pass that holds nothing (`hold_nothing`) finds the
// first failure in the order of the input.
//
// A read polls for a stop (interrupt::poll) as it takes more input, a decompressed chunk or at most
// interrupt::WORK_STRIDE bytes of uncompressed input at a time, so that a record of gigabytes stops as promptly as any
// other long call; a stop unwinds and leaves nothing read.
//
// Record readers are built from the operations here: `read_record` / `read_fields` for maps of named fields,
// `read_enum` for enumerations, `read_struct_body` for the body of a struct variant (map or array form), the
// list readers for arrays (a byte string stands for the array of its bytes), and the scalar reads; fields.hpp reads a
// saved struct's map or body through them from the struct's table of fields. Every operation returns its value or
// the first error; after an error the reader is not used again.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "../base/fault.hpp"
#include "cbor.hpp"
#include "error.hpp"
#include "text.hpp"

namespace sorvan::io {

class GzipDecoder;

// The fields of a record or of a struct variant, in declaration order (at most 64).
struct Fields {
    std::span<const std::string_view> names;
    // Bit i set: field i may be absent (it has a default, or is optional); the reader leaves it to the caller.
    std::uint64_t may_be_absent = 0;
};

// A struct variant as its body reader names it: `expected` is "struct variant Kernel::Full", and the array form
// holds the field values in declaration order.
struct StructVariant {
    std::string_view expected;
    std::span<const std::string_view> fields;
};

// The variants of an enumeration in declaration order (at most 64).
struct Variants {
    std::span<const std::string_view> names;
    // Bit i set: variant i carries no data.
    std::uint64_t units = 0;
};

// The item description of "invalid type: {}, expected {}": "integer `3`", "floating point `1.0`", "sequence", ...
std::string describe(const Head& h);

// "`A`", "`A` or `B`", or "one of `A`, `B`, `C`".
std::string variant_list(std::span<const std::string_view> names);

// "struct variant Kernel::Full with 2 elements" (1 element, singular).
std::string length_text(const StructVariant& v);

// The failure of a byte of a byte string standing for a list whose elements cannot be a number: "invalid type:
// integer `{b}`, expected {expected}" ("a sequence" for inner arrays, "struct Node", "enum StationaryCov", ...).
CborError byte_element(std::uint8_t b, std::string_view expected);

// Single-precision narrowing of a value read as double: nearest, ties to even, subnormals kept, overflow to an
// infinity and a NaN to a NaN, each with the double's sign.
float narrow_to_single(double x) noexcept;

// A step of the path from a record's map to the value being read: the key of a field or the name of a variant, or,
// with an empty key, element `index` of a list.
struct PathStep {
    std::string_view key;
    std::uint64_t index = 0;
};

// The lengths of the lists one level below a list: the fewest and the most (none: least > most).
struct Widths {
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t most = 0;

    bool any() const noexcept { return least <= most; }
    // Every one of them `n` long (true when there are none).
    bool all(std::uint64_t n) const noexcept { return !any() || (least == n && most == n); }
    void add(std::uint64_t n) noexcept { add(Widths{n, n}); }
    // Adding none changes nothing: its least is the largest value and its most 0.
    void add(const Widths& w) noexcept {
        least = std::min(least, w.least);
        most = std::max(most, w.most);
    }
};

// What a first pass over a record learned, by path: the keys and names joined by '/' ("state64/Diagonal/entries",
// as survey_key spells it).
// Values inside list elements are not noted; what the lists in them hold is counted.
struct Survey {
    struct Entry {
        std::string_view variant;             // the variant an enumeration here chose
        std::optional<std::uint64_t> value;   // an unsigned integer read here
        std::optional<std::uint64_t> items;   // the length of a list read here
        Widths rows;                          // a list of lists of numbers: the lengths of its rows
        Widths cells;                         // and, a level further down, of theirs
        bool held = false;                    // an optional value here, read as present (not null)
    };
    std::map<std::string, Entry, std::less<>> at;  // every field read, a null one included
    bool complete = false;                         // the whole record read without error

    // What the lists of the second pass hold: the bytes of their elements (a number inside an element that the
    // survey stepped over counted in its element's precision, else as 8 bytes), how many lists there are (each an
    // allocation of its own), and the most bytes one element of a list holds in lists of its own (its reader may
    // hold them twice while it reads it: a sketch's buffers before they are laid flat).
    double held_bytes = 0.0;
    std::uint64_t held_lists = 0;
    double largest_element = 0.0;

    const Entry* find(std::string_view path) const {
        const auto it = at.find(path);
        return it == at.end() ? nullptr : &it->second;
    }
};

// The most items a list may hold, and the fewest (a row of a fixed width: least == most).
struct ListBound {
    std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t least = 0;
};

// The bounds of a record's lists, from its survey. The second pass refuses a list once it holds more than `most`
// items, or when it ends with fewer than `least` (a definite length at its head already), with
// `refusal(path, bound, found)`. A second pass runs only after a complete survey whose sizes agree (`disagreement`),
// so every list it meets holds the items it declares; after an incomplete survey the caller reads the record once
// more holding no list and bounding none, so that the first failure in the order of the input is the one reported,
// the end of a record cut off included.
class ListLimits {
public:
    explicit ListLimits(const Survey& survey) : survey_(survey) {}
    virtual ~ListLimits() = default;
    virtual ListBound bound(std::span<const PathStep> path) const = 0;
    // Why the list at `path` is refused: `found` items (at least, when it is too long and was not declared).
    virtual std::string refusal(std::span<const PathStep> path, const ListBound& bound, std::uint64_t found) const = 0;
    // The first pair of sizes of a complete survey that disagree, as the refusal of the whole record, or nothing.
    virtual std::optional<std::string> disagreement() const { return std::nullopt; }
    // The value at `path` is stepped over whole by the second pass (its reader asks, through `steps_over`).
    virtual bool skipped(std::span<const PathStep>) const { return false; }
    const Survey& survey() const noexcept { return survey_; }

private:
    const Survey& survey_;
};

// "nodes", "entries[3].mean": the path below the record as a message names it.
std::string path_text(std::span<const PathStep> path);
// "state64/Diagonal/entries": the path as a survey notes it.
std::string survey_key(std::span<const PathStep> path);

class RecordReader {
public:
    static constexpr std::size_t kScratchSize = 4096;
    // The most characters a text keeps: every text the record holds is a short name; a longer one keeps its first
    // kTextHeld - 3 characters and "...", which no name is, so that a message quotes at most kTextHeld of them.
    static constexpr std::size_t kTextHeld = 80;
    static constexpr int kNestingBudget = 256;
    // What a declared length may reserve before its elements arrive.
    static constexpr std::size_t kReserveBytes = std::size_t{1} << 20;
    // read_key answers these for the end of the map and for a key that names no field.
    static constexpr std::size_t kEndOfMap = static_cast<std::size_t>(-1);
    static constexpr std::size_t kUnknownKey = static_cast<std::size_t>(-2);

    // The remaining items of an array (pairs of a map), or the mark that it ends with a break.
    struct Container {
        std::uint64_t remaining = 0;
        bool indefinite = false;
    };
    static Container container(const Head& h) noexcept { return {h.arg, h.indefinite()}; }

    // Uncompressed CBOR; `bytes` must outlive the reader.
    explicit RecordReader(std::span<const std::uint8_t> bytes);
    explicit RecordReader(std::vector<std::uint8_t>&&) = delete;  // the bytes would not outlive the reader
    // The decompressed content of a gzip member.
    explicit RecordReader(GzipDecoder& gzip);
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // ---- Two passes over a record (both set before the first read; `survey` and `limits` must outlive the reader)

    // Holds no list and notes the record's sizes in `survey`.
    void survey(Survey& survey) noexcept;
    // Holds each list within `limits`.
    void limit(const ListLimits& limits) noexcept;
    // Holds no list, bounds none: the pass after an incomplete survey, which fails where the record does.
    void hold_nothing() noexcept { holds_nothing_ = true; }
    // True where the limits step over the value about to be read.
    bool steps_over() const { return limits_ != nullptr && limits_->skipped(path_); }
    // The path of the value being read, while a survey or limits are set.
    std::span<const PathStep> path() const noexcept { return path_; }

    // ---- Heads

    // The next head: the one given back first, else from the input.
    Result<Head> pull_head();
    // The next head that is not a tag.
    Result<Head> pull_head_skipping_tags();
    // Gives `h`, the head just pulled, back to be pulled again; the offset moves back to its first byte.
    void push_back(const Head& h);
    // CBOR bytes consumed so far.
    std::uint64_t offset() const noexcept { return consumed_; }

    // ---- Nesting budget

    // Takes one level; RecursionLimitExceeded when none is left.
    Status enter();
    void leave() noexcept { ++budget_; }
    int budget() const noexcept { return budget_; }

    // True when another item (or key-value pair) of `c` follows; the break of an indefinite container is consumed.
    Result<bool> next_item(Container& c);

    // ---- Scalars (tags in front dropped)

    // A float of any width as double; anything else fails, expected "float" (an integer too).
    Result<double> read_float();
    Result<float> read_single();
    // read_float or read_single, for a value of the tree's precision T.
    template <class T>
    Result<T> read_scalar() {
        static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>);
        if constexpr (std::is_same_v<T, double>) {
            return read_float();
        } else {
            return read_single();
        }
    }
    // An unsigned or a tag-2 big number within 64 bits.
    Result<std::uint64_t> read_unsigned();
    // read_unsigned within 32 bits, else "invalid value: integer `{}`, expected u32".
    Result<std::uint32_t> read_u32();
    // An integer or big number within the signed 64-bit range, else "integer too large".
    Result<std::int64_t> read_signed();
    // false or true; anything else fails with "expected bool" at the offset of that head.
    Result<bool> read_bool();
    // A text string, definite or in definite chunks, valid UTF-8; anything else fails, expected "string". At most
    // kTextHeld characters are kept (see there).
    Result<std::string> read_text();
    // The null test of an optional value, before any tag: null or undefined is consumed and reads as absent (true);
    // any other head is given back (false).
    Result<bool> read_absent();
    // The value of a unit variant given as a one-pair map: null or undefined, else expected "unit variant".
    Status read_unit();

    // ---- Strings whose head has been pulled

    // The bytes of a definite string of at most kScratchSize bytes, in the scratch buffer until the next read.
    Result<std::span<const std::uint8_t>> read_short(const Head& h);
    // The bytes of a byte string as they arrive, `piece(span)` called on pieces of at most kScratchSize bytes (valid
    // until the next read), so a declared length reserves nothing ahead of the bytes and the string is never held
    // whole.
    template <class Piece>
    Status read_byte_pieces(const Head& h, Piece&& piece);
    // A whole text string; chunks must be definite text strings, each valid UTF-8 by itself. Keeps at most `most`
    // characters of it, a longer one cut as kTextHeld says; all of it is checked.
    Status read_text(const Head& h, std::string& out, std::size_t most = kTextHeld);

    // ---- Skipping

    // Reads one complete item and drops it.
    Status skip_value();

    // ---- Keys and names

    // The index of the field that the next key of `map` names, kUnknownKey, or kEndOfMap. A key is a definite text
    // (valid UTF-8) or byte string of at most kScratchSize bytes, compared byte for byte.
    Result<std::size_t> read_key(Container& map, std::span<const std::string_view> names);
    // A variant name, read as a key is and matched exactly; no match fails with "unknown variant `{}`, expected {}".
    Result<std::size_t> read_name(std::span<const std::string_view> names);

    // ---- Records and enumerations

    // The fields of a map whose head has been pulled, in any order: `field(i)` reads the value of field i; a key that
    // names no field has its value skipped; a field named twice fails before its second value is read; after the map,
    // the first absent field in declaration order that may not be absent fails. Returns the set of fields read.
    template <class Field>
    Result<std::uint64_t> read_fields(Container map, const Fields& fields, Field&& field);

    // A record: a map (tags dropped) of `fields`; anything else fails, expected "map". Returns the fields read.
    template <class Field>
    Result<std::uint64_t> read_record(const Fields& fields, Field&& field);

    // An enumeration value: a bare variant name, or a one-pair map {name: data}. `payload(i)` reads the data of a
    // variant that carries some (after a bare name, the next item); a unit variant in map form has its value read
    // by read_unit. Returns the variant's index.
    template <class Payload>
    Result<std::size_t> read_enum(const Variants& variants, Payload&& payload);

    // The body of a struct variant, decided by its first head (a tag is not dropped): a map of its fields, or an
    // array of its field values in declaration order, read to its end; anything else is rejected with `v.expected`.
    // `field(i)` reads the value of field i.
    template <class Field>
    Status read_struct_body(const StructVariant& v, Field&& field);

    // Runs `f` with one more level of the nesting budget taken.
    template <class F>
    auto nested(F&& f) -> decltype(f());

    // ---- Lists (tags dropped): an array, or a byte string standing for the array of its bytes

    // `element()` reads each element of an array; `from_byte(b)` makes an element of a byte of a byte string.
    template <class T, class Element, class FromByte>
    Result<std::vector<T>> read_list(Element&& element, FromByte&& from_byte);

    // Floats as double or narrowed to single; a byte gives its value.
    template <class T>
    Result<std::vector<T>> read_float_array();
    // An array of float arrays; a non-empty byte string fails on its first byte, expected "a sequence".
    template <class T>
    Result<std::vector<std::vector<T>>> read_float_array2();
    // An array of arrays of float arrays.
    template <class T>
    Result<std::vector<std::vector<std::vector<T>>>> read_float_array3();
    Result<std::vector<std::int64_t>> read_signed_array();
    Result<std::vector<std::uint64_t>> read_unsigned_array();

private:
    // The path while a survey or limits are set: a field's key or a variant's name for the time its value is read,
    // a list element's index for the time the element is read.
    void push_step(std::string_view key, std::uint64_t index = 0) {
        if (tracking_) path_.push_back({key, index});
    }
    void pop_step() noexcept {
        if (tracking_) path_.pop_back();
    }
    // One item of any form, its tags taking no level and its text unchecked; within the nesting budget. What its
    // lists hold is counted in the survey, numbers of floating point as number_bytes_ each.
    Status step_over();
    // Calls `each` once per element of the array or map whose head `h` was just pulled (twice per map entry),
    // inside it, from enter() to leave(); the first failure ends the walk.
    template <class Each>
    Status each_item(const Head& h, Each&& each);
    // Steps over a number of type T whose head is whole in the buffer and takes one byte of a form that reads as a
    // T without fail (a float for a float, a small integer for an integer); false, reading nothing, otherwise.
    template <class T>
    bool step_over_number() noexcept {
        if (has_pushed_ || end_ - cur_ < 9) return false;
        const std::uint8_t initial = *cur_;
        std::size_t size = 0;
        if constexpr (std::is_floating_point_v<T>) {
            if (initial >= 0xf9 && initial <= 0xfb) size = 1 + (std::size_t{2} << (initial - 0xf9));
        } else if (initial < 0x18 || (std::is_signed_v<T> && initial >= 0x20 && initial < 0x38)) {
            size = 1;
        }
        cur_ += size;
        consumed_ += size;
        return size > 0;
    }
    // Survey notes, outside list elements only.
    Survey::Entry* note();
    // Counts a list of n items of `size` bytes each in what the second pass holds.
    void note_held(std::uint64_t n, std::size_t size) noexcept;
    void note_variant(std::string_view name);
    // The bound of the list whose head was just read, `declared` its definite length or nothing.
    struct Bound {
        ListBound limit;
        bool keep;                                  // hold the elements
        std::optional<std::uint64_t> items;         // known to come: the survey counted them, or a row's width
    };
    // The length of the list just read, and of its rows and theirs when it is a list of lists of numbers.
    struct Shape {
        std::uint64_t items = 0;
        Widths rows;
        Widths cells;
    };
    Result<Bound> list_bound(std::optional<std::uint64_t> declared);
    CborError list_refused(const ListBound& bound, std::uint64_t found) const;

    struct EnumStart {
        std::size_t index;
        bool map_form;
    };
    // Steps before an enumeration's data: the form, one nesting level, the name.
    Result<EnumStart> start_enum(const Variants& variants);
    // What a body position does with an item that is neither a map nor an array (the item is consumed).
    CborError reject_body(const Head& h, std::string_view expected);
    // Skips the elements of an array form after its last field, and its break.
    Status finish_array(Container& c);
    // An integer or a big number (tags other than 2 and 3 dropped): value m, or -1 - m when negative.
    struct Integer {
        bool negative;
        UInt128 magnitude;
    };
    Result<Integer> read_integer();
    // A big number's magnitude after tag 2 or 3, at most 16 significant bytes.
    Result<UInt128> read_big_magnitude();
    Status refill();
    Status read_into(std::uint8_t* dst, std::size_t n);
    Status discard(std::uint64_t n, bool text, std::uint64_t head_offset);
    Status skip_string(const Head& h);

    // The bytes at hand: a decompressed chunk, or a window of at most interrupt::WORK_STRIDE bytes of uncompressed
    // input (which ends at last_), so that every refill, where a read polls, comes after as many bytes at most.
    const std::uint8_t* cur_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    const std::uint8_t* last_ = nullptr;
    GzipDecoder* gzip_ = nullptr;
    std::uint64_t consumed_ = 0;
    Head pushed_;
    bool has_pushed_ = false;
    int budget_ = kNestingBudget;
    std::array<std::uint8_t, kScratchSize> scratch_{};
    bool tracking_ = false;
    Survey* survey_ = nullptr;
    const ListLimits* limits_ = nullptr;
    std::vector<PathStep> path_;
    std::uint64_t elements_ = 0;  // list elements being read
    bool holds_nothing_ = false;
    Shape shape_;  // of the last list read
    std::size_t number_bytes_ = 8;  // what a float that step_over passes takes once held
};

namespace detail {

// A list of numbers, or of such lists: the rows whose lengths a survey notes.
template <class T>
inline constexpr bool kNumberRows = false;
template <class U>
inline constexpr bool kNumberRows<std::vector<U>> = std::is_arithmetic_v<U> || kNumberRows<U>;

// The bytes a floating-point number inside an element of type T is held in: the precision of the element's feature
// (a feature's own, or a tree node's), else a double's.
template <class T>
constexpr std::size_t held_float_bytes() {
    if constexpr (requires { typename T::Scalar; }) {
        return sizeof(typename T::Scalar);
    } else if constexpr (requires { typename decltype(T::cf)::Scalar; }) {
        return sizeof(typename decltype(T::cf)::Scalar);
    } else {
        return sizeof(double);
    }
}

}  // namespace detail

// ---- Templates

template <class Field>
Result<std::uint64_t> RecordReader::read_fields(Container map, const Fields& fields, Field&& field) {
    require(fields.names.size() <= 64, "record reader: at most 64 fields");
    std::uint64_t seen = 0;
    for (;;) {
        Result<std::size_t> key = read_key(map, fields.names);
        if (!key) return std::move(key).error();
        if (*key == kEndOfMap) break;
        if (*key == kUnknownKey) {
            if (Status s = skip_value(); !s) return std::move(s).error();
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << *key;
        if (seen & bit) return duplicate_field(fields.names[*key]);
        push_step(fields.names[*key]);
        if (survey_) note();
        Status s = field(*key);
        pop_step();
        if (!s) return std::move(s).error();
        seen |= bit;
    }
    for (std::size_t i = 0; i < fields.names.size(); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (!(seen & bit) && !(fields.may_be_absent & bit)) return missing_field(fields.names[i]);
    }
    return seen;
}

template <class Field>
Result<std::uint64_t> RecordReader::read_record(const Fields& fields, Field&& field) {
    Result<Head> h = pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    if (!h->is(Major::Map)) return invalid_type(describe(*h), "map");
    if (Status s = enter(); !s) return std::move(s).error();
    Result<std::uint64_t> seen = read_fields(container(*h), fields, field);
    leave();
    return seen;
}

template <class Payload>
Result<std::size_t> RecordReader::read_enum(const Variants& variants, Payload&& payload) {
    Result<EnumStart> start = start_enum(variants);
    if (!start) return std::move(start).error();
    const std::size_t i = start->index;
    if (survey_) note_variant(variants.names[i]);
    push_step(variants.names[i]);
    Status s = (variants.units >> i) & 1 ? (start->map_form ? read_unit() : Status()) : Status(payload(i));
    pop_step();
    leave();
    if (!s) return std::move(s).error();
    return i;
}

template <class Field>
Status RecordReader::read_struct_body(const StructVariant& v, Field&& field) {
    Result<Head> h = pull_head();
    if (!h) return std::move(h).error();
    if (!h->is(Major::Map) && !h->is(Major::Array)) return reject_body(*h, v.expected);
    if (Status s = enter(); !s) return s;
    Container c = container(*h);
    Status s;
    if (h->is(Major::Map)) {
        Result<std::uint64_t> seen = read_fields(c, Fields{v.fields}, field);
        if (!seen) s = std::move(seen).error();
    } else {
        for (std::size_t k = 0; k < v.fields.size() && s; ++k) {
            Result<bool> more = next_item(c);
            if (!more) {
                s = std::move(more).error();
            } else if (!*more) {
                s = invalid_length(k, length_text(v));
            } else {
                push_step(v.fields[k]);
                if (survey_) note();
                s = field(k);
                pop_step();
            }
        }
        if (s) s = finish_array(c);
    }
    leave();
    return s;
}

template <class F>
auto RecordReader::nested(F&& f) -> decltype(f()) {
    if (Status s = enter(); !s) return std::move(s).error();
    auto r = f();
    leave();
    return r;
}

template <class Piece>
Status RecordReader::read_byte_pieces(const Head& h, Piece&& piece) {
    auto pieces = [&](std::uint64_t n) -> Status {
        while (n > 0) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, kScratchSize));
            if (Status s = read_into(scratch_.data(), k); !s) return s;
            if (Status s = piece(std::span<const std::uint8_t>(scratch_.data(), k)); !s) return s;
            n -= k;
        }
        return {};
    };
    if (!h.indefinite()) return pieces(h.arg);
    // Chunks of any byte strings, an indefinite one opening a nested string closed by its own break.
    for (std::size_t open = 1; open > 0;) {
        Result<Head> c = pull_head();
        if (!c) return std::move(c).error();
        if (c->is_break()) {
            --open;
        } else if (!c->is(Major::Bytes)) {
            return CborError::syntax(c->offset);
        } else if (c->indefinite()) {
            ++open;
        } else if (Status s = pieces(c->arg); !s) {
            return s;
        }
    }
    return {};
}

template <class Each>
Status RecordReader::each_item(const Head& h, Each&& each) {
    if (Status s = enter(); !s) return s;
    Container c = container(h);
    const int items = h.is(Major::Map) ? 2 : 1;
    for (;;) {
        Result<bool> more = next_item(c);
        if (!more) return std::move(more).error();
        if (!*more) break;
        for (int i = 0; i < items; ++i) {
            if (Status s = each(); !s) return s;
        }
    }
    leave();
    return {};
}

template <class T, class Element, class FromByte>
Result<std::vector<T>> RecordReader::read_list(Element&& element, FromByte&& from_byte) {
    constexpr std::size_t kMaxReserve = kReserveBytes / sizeof(T);
    // Elements that may hold lists of their own are a step of the path.
    constexpr bool kNested = !std::is_arithmetic_v<T>;
    // Rows of numbers, whose lengths a survey reads.
    constexpr bool kRows = detail::kNumberRows<T>;
    Result<Head> h = pull_head_skipping_tags();
    if (!h) return std::move(h).error();
    const bool array = h->is(Major::Array);
    if (!array && !h->is(Major::Bytes)) return invalid_type(describe(*h), "array");
    const std::optional<std::uint64_t> declared =
        h->indefinite() ? std::nullopt : std::optional<std::uint64_t>(h->arg);
    Result<Bound> bound = list_bound(declared);
    if (!bound) return std::move(bound).error();
    const ListBound limit = bound->limit;
    const std::uint64_t most = limit.most;
    std::vector<T> out;
    if (bound->keep) {
        // Items known to come are made room for at once; a declared length alone reserves at most kReserveBytes.
        const std::uint64_t room =
            bound->items ? *bound->items : declared ? std::min<std::uint64_t>({*declared, most, kMaxReserve}) : 0;
        out.reserve(static_cast<std::size_t>(room));
    }
    std::uint64_t n = 0;
    Shape shape;
    // Counts the element about to be read, refusing it past the bound.
    auto count = [&]() -> Status {
        if (n >= most) return list_refused(limit, n + 1);
        ++n;
        return {};
    };
    if (array && survey_ != nullptr) {
        // A survey needs the count alone, and the lengths of rows of numbers. A number is read as the list would
        // read it (a one-byte head that cannot fail is stepped over); any other element is stepped over as an item,
        // at least as leniently as its reader would take it, so that a survey fails only where the read would.
        Status s = each_item(*h, [&]() -> Status {
            ++n;
            if constexpr (kRows) {
                ++elements_;
                Result<T> v = element();
                --elements_;
                if (!v) return std::move(v).error();
                shape.rows.add(shape_.items);
                shape.cells.add(shape_.rows);
            } else if constexpr (kNested) {
                number_bytes_ = detail::held_float_bytes<T>();
                const double before = survey_->held_bytes;
                Status s = step_over();
                survey_->largest_element = std::max(survey_->largest_element, survey_->held_bytes - before);
                return s;
            } else if (!step_over_number<T>()) {
                Result<T> v = element();
                if (!v) return std::move(v).error();
            }
            return {};
        });
        if (!s) return std::move(s).error();
    } else if (array) {
        Status s = each_item(*h, [&]() -> Status {
            if (Status c = count(); !c) return c;
            if constexpr (kNested) push_step({}, n - 1);
            ++elements_;
            Result<T> v = element();
            --elements_;
            if constexpr (kNested) pop_step();
            if (!v) return std::move(v).error();
            if (bound->keep) out.push_back(std::move(v).value());
            return {};
        });
        if (!s) return std::move(s).error();
    } else if (!bound->keep && std::is_arithmetic_v<T>) {
        // Every byte makes a number: only the count matters.
        Status s = read_byte_pieces(*h, [&](std::span<const std::uint8_t> piece) -> Status {
            if (piece.size() > most - n) return list_refused(limit, n + piece.size());
            n += piece.size();
            return {};
        });
        if (!s) return std::move(s).error();
    } else {
        Status s = read_byte_pieces(*h, [&](std::span<const std::uint8_t> piece) -> Status {
            for (const std::uint8_t b : piece) {
                if (Status c = count(); !c) return c;
                Result<T> v = from_byte(b);
                if (!v) return std::move(v).error();
                if (bound->keep) out.push_back(std::move(v).value());
            }
            return {};
        });
        if (!s) return std::move(s).error();
    }
    if (n < limit.least) return list_refused(limit, n);
    shape_ = Shape{n, shape.rows, shape.cells};
    if (survey_) note_held(n, sizeof(T));
    if (survey_ && elements_ == 0) {
        Survey::Entry* e = note();
        e->items = n;
        e->rows = shape.rows;
        e->cells = shape.cells;
    }
    return out;
}

template <class T>
Result<std::vector<T>> RecordReader::read_float_array() {
    return read_list<T>([this] { return read_scalar<T>(); },
                        [](std::uint8_t b) -> Result<T> { return static_cast<T>(b); });
}

template <class T>
Result<std::vector<std::vector<T>>> RecordReader::read_float_array2() {
    return read_list<std::vector<T>>(
        [this] { return read_float_array<T>(); },
        [](std::uint8_t b) -> Result<std::vector<T>> { return byte_element(b, "a sequence"); });
}

template <class T>
Result<std::vector<std::vector<std::vector<T>>>> RecordReader::read_float_array3() {
    return read_list<std::vector<std::vector<T>>>(
        [this] { return read_float_array2<T>(); },
        [](std::uint8_t b) -> Result<std::vector<std::vector<T>>> { return byte_element(b, "a sequence"); });
}

}  // namespace sorvan::io
