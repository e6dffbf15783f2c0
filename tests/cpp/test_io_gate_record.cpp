/*
 * Checks how absorption gates and routes are stored as CBOR, comparing bytes and error texts
 * rather than objects. Small helpers write a gate as a whole field, key included; the matching
 * readers take the value without its key and write the result again, so an expected field can be
 * compared with what comes back. The tests go from exact bytes, through round trips in both
 * precisions and alternative accepted forms, to the messages for malformed input. Reading and
 * judging the numbers are separate steps: a NaN prior is read back unchanged, and `check_loaded`
 * is what refuses it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "io_bytes.hpp"
#include "io_check.hpp"
#include "sorvan/summary/distance.hpp"
#include "sorvan/io/gate_record.hpp"

namespace sorvan::io {
namespace {

using testing::Bytes;
using testing::cat;
using testing::hex;
using testing::hex_of;
using testing::outcome;
using testing::outcome_of;
using testing::read_both;
using testing::semantic;
using testing::written;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// `written` answers with spaced hex text, so `hex` turns it back into bytes that can be joined and
// sliced. The result starts with the key, which `value_of` has to cut off before a reader sees it.
template <std::floating_point T>
Bytes abs_field(const AbsorbKind<T>& gate) {
    return hex(written([&](RecordWriter& w) { write_absorb_field(w, gate); }));
}

// The key is fixed to "dist" here, which takes five bytes: the lead byte 64 and four letters.
// Tests that strip it rely on that length.
Bytes dist_field(RouteKind route) {
    return hex(written([&](RecordWriter& w) { write_route_field(w, "dist", route); }));
}

// Reads a gate and answers with the field its writer makes of it, so values compare bit for bit.
template <std::floating_point T>
Result<Bytes> reread_abs(RecordReader& r) {
    Result<AbsorbKind<T>> g = read_absorb<T>(r);
    if (!g) return std::move(g).error();
    return abs_field(*g);
}

// The input holds the value alone, while the answer has the "dist" key in front again, because
// `dist_field` adds it.
Result<Bytes> reread_dist(RecordReader& r) {
    Result<RouteKind> route = read_route(r);
    if (!route) return std::move(route).error();
    return dist_field(*route);
}

// These three turn a load into one text, so success and failure compare the same way. They share a
// plain signature, which lets a table of cases hold a pointer to whichever one it needs.
std::string load_abs(const Bytes& value) { return outcome_of(value, reread_abs<double>); }
std::string load_abs32(const Bytes& value) { return outcome_of(value, reread_abs<float>); }
std::string load_dist(const Bytes& value) { return outcome_of(value, reread_dist); }

template <std::floating_point T>
AbsorbKind<T> chi2(double scale, double count) {
    return MahalanobisChi2<T>{static_cast<T>(scale), static_cast<T>(count)};
}

// The inner braces fill the nested pair of priors, which is saved as a record of its own under
// `diagonal`.
template <std::floating_point T>
AbsorbKind<T> subspace(double scale, double count) {
    return SubspaceChi2<T>{{static_cast<T>(scale), static_cast<T>(count)}};
}

const Bytes kAbsKey = hex("63 61 62 73");
// Lead byte a2 opens a map of two pairs, 6b announces a text of 11 bytes, and f9 a half-precision
// number. The whole record is 1 + 12 + 3 + 12 + 3 = 31 bytes, and the size checks build on that.
const Bytes kChi2Record = hex(
    "a2 6b 70 72 69 6f 72 5f 73 63 61 6c 65 f9 3c 00 6b 70 72 69 6f 72 5f 63 6f 75 6e 74 f9 45 00");  // 1.0, 5.0
const Bytes kChi2Name = hex("64 43 68 69 32");
const Bytes kSubspaceName = hex("68 53 75 62 73 70 61 63 65");
const Bytes kDiagonalKey = hex("68 64 69 61 67 6f 6e 61 6c");
const Bytes kScaleKey = hex("6b 70 72 69 6f 72 5f 73 63 61 6c 65");
const Bytes kCountKey = hex("6b 70 72 69 6f 72 5f 63 6f 75 6e 74");

// The value of a field: its bytes after the key.
Bytes value_of(const Bytes& field, std::size_t key_size) { return Bytes(field.begin() + key_size, field.end()); }

// Checks both directions against one literal: the writer must give exactly `expected`, and reading
// `expected` without its key must lead to the same bytes. The second half would miss an error made
// alike by writer and reader; the first half catches it.
template <std::floating_point T>
void expect_gate_example(const AbsorbKind<T>& gate, const Bytes& expected) {
    EXPECT_EQ(hex_of(abs_field(gate)), hex_of(expected));
    const auto back = read_both(value_of(expected, kAbsKey.size()), reread_abs<T>);
    ASSERT_TRUE(back.ok()) << outcome(back);
    EXPECT_EQ(hex_of(*back), hex_of(expected));
}

TEST(IoGateRecord, ExamplesWriteExactlyAndReadBack) {
    EXPECT_EQ(hex_of(dist_field(RouteKind::Ward)), "64 64 69 73 74 64 57 61 72 64");
    // The caller chooses the key: "route" has five letters and so starts with 65, where "dist"
    // starts with 64.
    EXPECT_EQ(written([](RecordWriter& w) { write_route_field(w, "route", RouteKind::Euclidean); }),
              "65 72 6f 75 74 65 69 45 75 63 6c 69 64 65 61 6e");
    EXPECT_EQ(hex_of(*read_both(hex("64 57 61 72 64"), reread_dist)), "64 64 69 73 74 64 57 61 72 64");

    const Bytes ward = hex("63 61 62 73 64 57 61 72 64");
    const Bytes chi2_field = cat({kAbsKey, hex("a1"), kChi2Name, kChi2Record});
    const Bytes subspace_field = cat({kAbsKey, hex("a1"), kSubspaceName, hex("a1"), kDiagonalKey, kChi2Record});
    // Key 4, map head 1, name 5 and record 31 make 41. The subspace form has a name of 9 and adds
    // an inner map head of 1 and a `diagonal` key of 9, which makes 55.
    EXPECT_EQ(chi2_field.size(), 41u);
    EXPECT_EQ(subspace_field.size(), 55u);
    // The precision is spelled out because `Ward{}` still has to convert to the gate type, and T
    // can't be deduced through a conversion. `chi2` and `subspace` return the gate type itself, so
    // their calls need no argument.
    expect_gate_example<double>(AbsorbKind<double>::Ward{}, ward);
    expect_gate_example<float>(AbsorbKind<float>::Ward{}, ward);
    expect_gate_example(chi2<double>(1.0, 5.0), chi2_field);
    expect_gate_example(chi2<float>(1.0, 5.0), chi2_field);
    expect_gate_example(subspace<double>(1.0, 5.0), subspace_field);
    expect_gate_example(subspace<float>(1.0, 5.0), subspace_field);

    // A prior_scale of 0.1 takes the double width in a double tree and the single width in a single tree.
    const Bytes tenth_field =
        cat({kAbsKey, hex("a1"), kChi2Name, hex("a2"), kScaleKey, hex("fb 3f b9 99 99 99 99 99 9a"), kCountKey,
             hex("f9 45 00")});
    const Bytes tenth_field32 =
        cat({kAbsKey, hex("a1"), kChi2Name, hex("a2"), kScaleKey, hex("fa 3d cc cc cd"), kCountKey, hex("f9 45 00")});
    // Only the scale changes width against the 41-byte field: 3 bytes become 9 in double (41 - 3 +
    // 9 = 47) and 5 in single (43). The count of 5.0 fits half precision and stays short in both.
    EXPECT_EQ(tenth_field.size(), 47u);
    EXPECT_EQ(tenth_field32.size(), 43u);
    expect_gate_example(chi2<double>(0.1, 5.0), tenth_field);
    expect_gate_example(chi2<float>(0.1, 5.0), tenth_field32);
}

template <std::floating_point T>
void expect_every_gate_round_trips() {
    using A = AbsorbKind<T>;
    // The order is part of the test, since each index must equal the gate's `tag()`; a new variant
    // has to go in at the place of its tag. The priors are chosen for their bits: -0.0 must keep
    // its sign, and a NaN is unequal to itself, so only a comparison of bytes can confirm it.
    const A gates[] = {typename A::Euclidean{}, typename A::Manhattan{}, typename A::Average{},
                       typename A::Diameter{},  typename A::Ward{},      typename A::Radius{},
                       chi2<T>(-0.0, 1e-30),    subspace<T>(kNaN, 3.0)};
    for (std::size_t i = 0; i < std::size(gates); ++i) {
        const Bytes field = abs_field(gates[i]);
        const Bytes value = value_of(field, kAbsKey.size());
        const auto back = read_both(value, reread_abs<T>);
        ASSERT_TRUE(back.ok()) << outcome(back);
        EXPECT_EQ(hex_of(*back), hex_of(field));
        // A second read gets at the gate itself, since `back` holds only bytes. Using the result
        // unchecked relies on the assertion above having shown that this value reads.
        RecordReader r(value);
        EXPECT_EQ(static_cast<std::size_t>(read_absorb<T>(r)->tag()), i);
    }
}

TEST(IoGateRecord, EveryVariantRoundTripsInBothPrecisionsOnBothSources) {
    expect_every_gate_round_trips<double>();
    expect_every_gate_round_trips<float>();
    for (const RouteKind route : {RouteKind::Euclidean, RouteKind::Manhattan, RouteKind::Ward, RouteKind::Average}) {
        const Bytes field = dist_field(route);
        // Drops the five bytes of the "dist" key.
        const Bytes value = value_of(field, 5);
        EXPECT_EQ(hex_of(*read_both(value, reread_dist)), hex_of(field));
        RecordReader r(value);
        EXPECT_EQ(*read_route(r), route);
    }
}

// Both numbers are stored in double width, as a double-precision tree would write them. A
// single-precision read must accept that width and round to the nearest float, while a double read
// of the same bytes keeps 0.1 exactly.
TEST(IoGateRecord, SinglePrecisionNarrowsTheGateNumbers) {
    const Bytes value = cat({hex("a1"), kChi2Name, hex("a2"), kScaleKey, hex("fb 3f b9 99 99 99 99 99 9a"), kCountKey,
                             hex("fb 3f b9 99 99 99 99 99 9a")});
    RecordReader r32(value);
    const auto g32 = read_absorb<float>(r32);
    ASSERT_TRUE(g32.ok()) << outcome(g32);
    const auto& c32 = std::get<MahalanobisChi2<float>>(g32->value);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(c32.prior_scale), 0x3dcccccdu);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(c32.prior_count), 0x3dcccccdu);
    RecordReader r64(value);
    const auto g64 = read_absorb<double>(r64);
    ASSERT_TRUE(g64.ok()) << outcome(g64);
    EXPECT_EQ(std::get<MahalanobisChi2<double>>(g64->value).prior_scale, 0.1);
}

// Forms a reader accepts besides the written one; each leaves the reader on the item after the gate.
TEST(IoGateRecord, AcceptedFormsReadTheSameGate) {
    const Bytes next_key = hex("67 68 75 62 65 72 5f 6b");  // "huber_k"
    // The extra key's value is an array of two items, a map holding an empty array and an array of
    // open length closed by ff. Skipping it must follow the nesting, or the reader would take
    // inner bytes for the next key.
    const Bytes reordered = hex(
        "a3 6b 70 72 69 6f 72 5f 63 6f 75 6e 74 f9 45 00 65 65 78 74 72 61 82 a1 61 61 80 9f ff 6b 70 72 69 6f 72 5f "
        "73 63 61 6c 65 f9 3c 00");  // prior_count, an extra key with a nested value, prior_scale
    struct Case {
        Bytes value;
        std::string field;
    };
    const std::string chi2_field = hex_of(abs_field(chi2<double>(1.0, 5.0)));
    const std::string subspace_field = hex_of(abs_field(subspace<double>(1.0, 5.0)));
    const std::string ward_field = "63 61 62 73 64 57 61 72 64";
    // In the open-length case, bf starts a map without a count and ff ends it, so
    // `value_of(kChi2Record, 1)` drops the a2 head that would otherwise state two pairs.
    const Case cases[] = {
        {cat({hex("a1 44 43 68 69 32"), kChi2Record}), chi2_field},                  // a byte-string name
        {cat({hex("c1 a1 c1"), kChi2Name, hex("d8 20"), kChi2Record}), chi2_field},  // tags before map, name, record
        {cat({hex("a1"), kChi2Name, reordered}), chi2_field},
        {cat({hex("a1"), kChi2Name, hex("bf"), value_of(kChi2Record, 1), hex("ff")}), chi2_field},
        {cat({kChi2Name, kChi2Record}), chi2_field},  // a bare name takes its record from the next item
        {cat({hex("a1"), kSubspaceName, hex("a2 63 61 6e 79 a1 00 9f 80 ff"), kDiagonalKey, kChi2Record}),
         subspace_field},
        {hex("a1 44 57 61 72 64 f6"), ward_field},  // a unit variant as a one-pair map with a null value
        {hex("a1 64 57 61 72 64 f7"), ward_field},
    };
    for (const Case& c : cases) {
        const Bytes input = cat({c.value, next_key});
        // Reading the following key as text shows where the gate ended: a reader that took one
        // item too few or too many would fail here or find another text than "huber_k".
        const auto back = read_both(input, [](RecordReader& r) -> Result<Bytes> {
            Result<Bytes> field = reread_abs<double>(r);
            if (!field) return field;
            Result<std::string> next = r.read_text();  // the reader stands on the next key
            if (!next) return std::move(next).error();
            if (*next != "huber_k") return CborError::semantic("misplaced after the gate");
            return field;
        });
        ASSERT_TRUE(back.ok()) << hex_of(input) << ": " << outcome(back);
        EXPECT_EQ(hex_of(*back), c.field) << hex_of(input);
    }
}

TEST(IoGateRecord, MalformedGatesFailWithTheirTexts) {
    // Variants are listed in tag order and the text is compared whole, so adding, renaming or
    // moving a variant changes these messages. Routes know only four of the eight names, which is
    // why `Diameter` and `Radius` fail as a route.
    const std::string absorb_list =
        "expected one of `Euclidean`, `Manhattan`, `Average`, `Diameter`, `Ward`, `Radius`, `Chi2`, `Subspace`";
    const std::string route_list = "expected one of `Euclidean`, `Manhattan`, `Ward`, `Average`";
    struct Case {
        Bytes value;
        // Picks the reader for the case: a gate in double, a gate in single, or a route.
        std::string (*read)(const Bytes&);
        std::string message;
    };
    // Names match by exact case. A byte-string name is refused when it stands bare, though it is
    // accepted as a map key; its invalid byte ff shows in the message as U+FFFD, and that literal
    // is split so that "AB" isn't taken into the hex escape. Integers are refused for the priors
    // even where they would convert exactly. In the duplicate cases the second value is 1c, which
    // is not well-formed CBOR: getting the duplicate message shows that the error comes before
    // that value is read.
    const Case cases[] = {
        {hex("64 77 61 72 64"), load_abs, semantic("unknown variant `ward`, " + absorb_list)},
        {hex("a1 64 63 68 69 32 a0"), load_abs32, semantic("unknown variant `chi2`, " + absorb_list)},
        {hex("68 44 69 61 6d 65 74 65 72"), load_dist, semantic("unknown variant `Diameter`, " + route_list)},
        {hex("66 52 61 64 69 75 73"), load_dist, semantic("unknown variant `Radius`, " + route_list)},
        {hex("a1 43 ff 41 42 f6"), load_dist, semantic("unknown variant `\xef\xbf\xbd" "AB`, " + route_list)},
        {hex("44 57 61 72 64"), load_abs, semantic("invalid type: bytes, expected enum")},
        {hex("04"), load_abs, semantic("invalid type: integer `4`, expected enum")},
        {hex("f6"), load_dist, semantic("invalid type: null, expected enum")},
        {hex("a1 06 f6"), load_abs, semantic("invalid type: integer `6`, expected str or bytes")},
        {hex("a0"), load_abs, semantic("invalid type: map, expected enum")},
        {hex("a2 64 57 61 72 64 01 64 43 68 69 32 02"), load_abs32, semantic("invalid type: map, expected enum")},
        {hex("bf 64 57 61 72 64 f6 ff"), load_dist, semantic("invalid type: map, expected enum")},
        {hex("a1 64 57 61 72 64 01"), load_abs, semantic("invalid type: integer `1`, expected unit variant")},
        {hex("a1 64 57 61 72 64 01"), load_dist, semantic("invalid type: integer `1`, expected unit variant")},
        {cat({hex("a1"), kChi2Name, hex("82 f9 3c 00 f9 45 00")}), load_abs,
         semantic("invalid type: sequence, expected map")},
        {cat({hex("a1"), kChi2Name, hex("f9 3e 00")}), load_abs,
         semantic("invalid type: floating point `1.5`, expected map")},
        {cat({hex("a1"), kChi2Name, hex("a0")}), load_abs, semantic("missing field `prior_scale`")},
        {cat({hex("a1"), kChi2Name, hex("a1"), kScaleKey, hex("f9 3c 00")}), load_abs32,
         semantic("missing field `prior_count`")},
        {cat({hex("a1"), kChi2Name, hex("a2"), kScaleKey, hex("f9 3c 00"), kScaleKey, hex("1c")}), load_abs,
         semantic("duplicate field `prior_scale`")},
        {cat({hex("a1"), kChi2Name, hex("a2"), kScaleKey, hex("02"), kCountKey, hex("05")}), load_abs,
         semantic("invalid type: integer `2`, expected float")},
        {cat({hex("a1"), kChi2Name, hex("a2"), kScaleKey, hex("f9 3c 00"), kCountKey, hex("05")}), load_abs32,
         semantic("invalid type: integer `5`, expected float")},
        {cat({hex("a1"), kSubspaceName, hex("a0")}), load_abs, semantic("missing field `diagonal`")},
        {cat({hex("a1"), kSubspaceName, kChi2Record}), load_abs32, semantic("missing field `diagonal`")},
        {cat({hex("a1"), kSubspaceName, hex("a2"), kDiagonalKey, kChi2Record, kDiagonalKey, hex("1c")}), load_abs,
         semantic("duplicate field `diagonal`")},
        {cat({hex("a1"), kSubspaceName, hex("81"), kChi2Record}), load_abs,
         semantic("invalid type: sequence, expected map")},
        // A bare "Chi2" inside a tree record takes the record's next key as its payload.
        {cat({kChi2Name, hex("67 68 75 62 65 72 5f 6b f6")}), load_abs, semantic("invalid type: string, expected map")},
        {cat({hex("a1"), kChi2Name, hex("a2"), kScaleKey}), load_abs, testing::kEof},
    };
    for (const Case& c : cases) EXPECT_EQ(c.read(c.value), c.message) << hex_of(c.value);
}

// The scale is judged before the count, so a gate with two NaNs reports its scale. The limits
// differ: an infinite scale passes, an infinite count doesn't.
TEST(IoGateRecord, LoadedGatesAreCheckedForTheirDomain) {
    const std::string scale = "corrupt model: the absorption gate has a prior_scale that is not positive";
    const std::string count = "corrupt model: the absorption gate has a prior_count that is not positive and finite";
    struct Case {
        double scale;
        double count;
        // Empty when the gate passes the check.
        std::optional<std::string> message;
    };
    // A prior of 0 lets a score divide by a zero variance, and a rebuild would grow the threshold to infinity.
    const Case cases[] = {
        {1.0, 5.0, std::nullopt}, {kInf, 5.0, std::nullopt}, {1e-40, 5.0, std::nullopt},
        {0.0, 5.0, scale},        {-1.0, 5.0, scale},        {kNaN, 5.0, scale},
        {-kInf, 5.0, scale},      {1.0, 0.0, count},         {1.0, -1.0, count},
        {1.0, kInf, count},       {1.0, kNaN, count},        {kNaN, kNaN, scale},
    };
    // The same text is expected for either gate kind and precision. The scale of 1e-40 tests the
    // low end: as a float it is subnormal but still above 0, so it must pass.
    for (const Case& c : cases) {
        EXPECT_EQ(check_loaded(chi2<double>(c.scale, c.count)), c.message) << c.scale << " " << c.count;
        EXPECT_EQ(check_loaded(chi2<float>(c.scale, c.count)), c.message) << c.scale << " " << c.count;
        EXPECT_EQ(check_loaded(subspace<double>(c.scale, c.count)), c.message) << c.scale << " " << c.count;
    }
    // Each positive, their product 0 in single precision.
    EXPECT_EQ(check_loaded(chi2<float>(1e-45, 0.25)),
              "corrupt model: the absorption gate's prior_count times prior_scale rounds to 0");
    // In double the product is about 2.5e-46 and stays above 0. As a float the scale is already
    // the smallest positive value, and a quarter of it rounds to 0.
    EXPECT_EQ(check_loaded(chi2<double>(1e-45, 0.25)), std::nullopt);
    // A gate that carries no priors has nothing to check and passes.
    EXPECT_EQ(check_loaded(AbsorbKind<float>(AbsorbKind<float>::Radius{})), std::nullopt);
}

}  // namespace
}  // namespace sorvan::io
