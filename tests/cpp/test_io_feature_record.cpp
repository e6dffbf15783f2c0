#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "io_bytes.hpp"
#include "io_check.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/io/feature_record.hpp"
#include "sorvan/io/text.hpp"

namespace sorvan::io {
namespace {

using testing::Bytes;
using testing::cat;
using testing::hex;
using testing::hex_of;
using testing::kEof;
using testing::outcome;
using testing::outcome_of;
using testing::read_both;
using testing::semantic;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class F>
Bytes bytes_of(const F& f) {
    return hex(testing::written([&](RecordWriter& w) { write_feature(w, f); }));
}

// Reads a feature and answers with its encoding, which compares values bit for bit (-0.0 and NaN included).
template <class F>
Result<Bytes> reread(RecordReader& r) {
    Result<F> f = read_feature<F>(r);
    if (!f) return std::move(f).error();
    return bytes_of(*f);
}

template <class F>
std::string load(const Bytes& cbor) {
    return outcome_of(cbor, reread<F>);
}

template <std::floating_point T>
Spherical<T> spherical(double w, std::vector<T> mean, double ssd) {
    Spherical<T> f;
    f.w = w;
    f.mean = std::move(mean);
    f.ssd = ssd;
    return f;
}

template <std::floating_point T>
Diagonal<T> diagonal(double w, std::vector<T> mean, std::vector<T> ssd) {
    Diagonal<T> f;
    f.w = w;
    f.mean = std::move(mean);
    f.ssd = std::move(ssd);
    return f;
}

template <std::floating_point T>
Full<T> full(double w, std::vector<T> mean, std::vector<T> scatter) {
    Full<T> f;
    f.w = w;
    f.dim = mean.size();
    f.mean = std::move(mean);
    f.scatter = std::move(scatter);
    return f;
}

// The sketch feature of the worked example: two buffers of two values, the first in use.
template <std::floating_point T>
FdSketch<T> sketch_example() {
    FdSketch<T> f;
    f.w = 3.0;
    f.mean = {T(1), T(0.1)};
    f.sketch = {T(1.5), T(-0.5), T(0), T(0)};
    f.rows = 1;
    f.ell = 2;
    f.dim = 2;
    f.lost = 0.25;
    return f;
}

// `f` writes exactly `expected`, and those bytes read back (from both sources) to the same value.
template <class F>
void expect_example(const F& f, const std::string& expected) {
    EXPECT_EQ(hex_of(bytes_of(f)), expected);
    const auto back = read_both(hex(expected), reread<F>);
    ASSERT_TRUE(back.ok()) << outcome(back);
    EXPECT_EQ(hex_of(*back), expected);
}

TEST(IoFeatureRecord, ExamplesWriteExactlyAndReadBack) {
    const std::string spherical1 = "a3 61 77 f9 40 00 64 6d 65 61 6e 82 f9 3c 00 f9 38 00 63 73 73 64 f9 34 00";
    expect_example(spherical<double>(2.0, {1.0, 0.5}, 0.25), spherical1);
    expect_example(spherical<float>(2.0, {1.0f, 0.5f}, 0.25), spherical1);
    expect_example(spherical<double>(3.0, {0.1, 100000.0}, 1e-300),
                   "a3 61 77 f9 42 00 64 6d 65 61 6e 82 fb 3f b9 99 99 99 99 99 9a fa 47 c3 50 00 63 73 73 64 fb 01 "
                   "a5 6e 1f c2 f8 f3 59");
    expect_example(spherical<float>(2.0, {0.1f, 3.0f}, 0.5),
                   "a3 61 77 f9 40 00 64 6d 65 61 6e 82 fa 3d cc cc cd f9 42 00 63 73 73 64 f9 38 00");
    expect_example(Spherical<double>::empty(2),
                   "a3 61 77 f9 00 00 64 6d 65 61 6e 82 f9 00 00 f9 00 00 63 73 73 64 f9 00 00");

    expect_example(diagonal<double>(2.0, {0.1, -3.0}, {0.02, 2.0}),
                   "a3 61 77 f9 40 00 64 6d 65 61 6e 82 fb 3f b9 99 99 99 99 99 9a f9 c2 00 63 73 73 64 82 fb 3f 94 "
                   "7a e1 47 ae 14 7b f9 40 00");
    expect_example(diagonal<float>(2.0, {0.1f, -3.0f}, {0.02f, 2.0f}),
                   "a3 61 77 f9 40 00 64 6d 65 61 6e 82 fa 3d cc cc cd f9 c2 00 63 73 73 64 82 fa 3c a3 d7 0a f9 40 "
                   "00");

    const std::string full1 =
        "a4 61 77 f9 42 00 64 6d 65 61 6e 82 f9 3c 00 f9 41 00 67 73 63 61 74 74 65 72 83 f9 40 00 f9 41 00 f9 43 00 "
        "63 64 69 6d 02";
    expect_example(full<double>(3.0, {1.0, 2.5}, {2.0, 2.5, 3.5}), full1);
    expect_example(full<float>(3.0, {1.0f, 2.5f}, {2.0f, 2.5f, 3.5f}), full1);

    const std::string sketch_tail =
        "66 73 6b 65 74 63 68 82 82 f9 3e 00 f9 b8 00 82 f9 00 00 f9 00 00 64 72 6f 77 73 01 63 65 6c 6c 02 63 64 69 "
        "6d 02 64 6c 6f 73 74 f9 34 00";
    expect_example(sketch_example<double>(),
                   "a7 61 77 f9 42 00 64 6d 65 61 6e 82 f9 3c 00 fb 3f b9 99 99 99 99 99 9a " + sketch_tail);
    expect_example(sketch_example<float>(),
                   "a7 61 77 f9 42 00 64 6d 65 61 6e 82 f9 3c 00 fa 3d cc cc cd " + sketch_tail);
    EXPECT_EQ(bytes_of(sketch_example<double>()).size(), 70u);
    EXPECT_EQ(bytes_of(sketch_example<float>()).size(), 66u);
    // The empty sketch of dimension 0 keeps one empty buffer.
    expect_example(FdSketch<float>::empty(0),
                   "a7 61 77 f9 00 00 64 6d 65 61 6e 80 66 73 6b 65 74 63 68 81 80 64 72 6f 77 73 00 63 65 6c 6c 01 "
                   "63 64 69 6d 00 64 6c 6f 73 74 f9 00 00");
    // Dimension 40: 32 buffers of 40 half-width zeros.
    const std::string wide = hex_of(bytes_of(FdSketch<double>::empty(40)));
    EXPECT_NE(wide.find("66 73 6b 65 74 63 68 98 20 98 28 f9 00 00"), std::string::npos);
}

// `f` reads back from both sources bit for bit.
template <class F>
void expect_round_trip(const F& f) {
    const Bytes bytes = bytes_of(f);
    const auto back = read_both(bytes, reread<F>);
    ASSERT_TRUE(back.ok()) << outcome(back);
    EXPECT_EQ(hex_of(*back), hex_of(bytes));
}

// Features grown from rows, with a signed zero, a NaN and values of every width, in both precisions.
template <std::floating_point T>
void expect_round_trips() {
    const std::vector<std::vector<T>> rows = {
        {T(0.1), T(-3), T(1e30)}, {T(2.5), T(7), T(-1e-30)}, {T(-0.0), T(65504), T(0.3)}, {T(1), T(2), T(3)}};
    Spherical<T> s = Spherical<T>::empty(3);
    Diagonal<T> d = Diagonal<T>::empty(3);
    Full<T> f = Full<T>::empty(3);
    FdSketch<T> k = FdSketch<T>::empty(3);
    for (const auto& row : rows) {
        s.add_point(row);
        d.add_point(row);
        f.add_point(row);
        k.add_point(row);
    }
    s.mean[1] = T(-0.0);
    d.ssd[2] = std::numeric_limits<T>::quiet_NaN();
    f.w = kNaN;
    k.lost = -kInf;
    expect_round_trip(s);
    expect_round_trip(d);
    expect_round_trip(f);
    expect_round_trip(k);
}

TEST(IoFeatureRecord, EveryKindRoundTripsInBothPrecisionsOnBothSources) {
    expect_round_trips<double>();
    expect_round_trips<float>();
}

TEST(IoFeatureRecord, SinglePrecisionNarrowsOnlyThePerCoordinateValues) {
    const Bytes tenth = hex("fb 3f b9 99 99 99 99 99 9a");
    const Bytes beyond_single = hex("fb 48 07 82 87 f4 9c 4a 1d");  // 1e39
    const Bytes record =
        cat({hex("a3 61 77"), tenth, hex("64 6d 65 61 6e 82"), tenth, beyond_single, hex("63 73 73 64"), tenth});
    RecordReader r(record);
    const Result<Spherical<float>> f = read_feature<Spherical<float>>(r);
    ASSERT_TRUE(f.ok()) << outcome(f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f->mean[0]), 0x3dcccccdu);
    EXPECT_EQ(f->mean[1], std::numeric_limits<float>::infinity());
    EXPECT_EQ(f->w, 0.1);
    EXPECT_EQ(f->ssd, 0.1);

    // The sketch rows narrow as well; lost stays double.
    FdSketch<double> wide = sketch_example<double>();
    wide.sketch[1] = 0.1;
    wide.lost = 0.1;
    const Bytes narrowed = bytes_of(wide);
    RecordReader rs(narrowed);
    const Result<FdSketch<float>> k = read_feature<FdSketch<float>>(rs);
    ASSERT_TRUE(k.ok()) << outcome(k);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(k->sketch[1]), 0x3dcccccdu);
    EXPECT_EQ(k->lost, 0.1);
}

// Other spellings of a record: keys in any order, an indefinite map, byte-string keys, and keys that name no field.
TEST(IoFeatureRecord, KeysAreRecognisedByTheirExactBytes) {
    const std::string canonical_full = hex_of(bytes_of(full<double>(3.0, {1.0, 2.5}, {2.0, 2.5, 3.5})));
    const Bytes w = hex("61 77 f9 42 00");
    const Bytes mean = hex("64 6d 65 61 6e 82 f9 3c 00 f9 41 00");
    const Bytes scatter = hex("67 73 63 61 74 74 65 72 83 f9 40 00 f9 41 00 f9 43 00");
    const Bytes dim = hex("63 64 69 6d 02");
    const Bytes full_spellings[] = {
        cat({hex("a4"), dim, scatter, mean, w}),
        cat({hex("bf"), mean, w, dim, scatter, hex("ff")}),
        cat({hex("a4 c1 41 77 f9 42 00"), mean, scatter, dim}),                       // tagged byte-string key
        cat({hex("a6"), w, mean, hex("63 73 73 64 82 a1 00 80 9f ff"), scatter, hex("64 6c 6f 73 74 f6"), dim}),
    };
    for (const Bytes& b : full_spellings) {
        const auto r = read_both(b, reread<Full<double>>);
        ASSERT_TRUE(r.ok()) << outcome(r);
        EXPECT_EQ(hex_of(*r), canonical_full);
    }

    // In a Diagonal map `dim` names no field; W, MEAN, "means" and "w " name none either.
    const std::string canonical_diagonal = hex_of(bytes_of(diagonal<double>(1.0, {2.0}, {0.5})));
    const Bytes diagonal_spelling =
        hex("a8 63 64 69 6d 02 61 57 00 64 4d 45 41 4e 00 65 6d 65 61 6e 73 00 62 77 20 00 41 77 f9 3c 00 44 6d 65 61 "
            "6e 81 f9 40 00 43 73 73 64 81 f9 38 00");
    const auto d = read_both(diagonal_spelling, reread<Diagonal<double>>);
    ASSERT_TRUE(d.ok()) << outcome(d);
    EXPECT_EQ(hex_of(*d), canonical_diagonal);

    // `lost` may be absent (+0.0); "Lost" names no field; the byte string 44 6c 6f 73 74 is `lost`; tags before a key
    // are dropped.
    const Bytes sketch_head = hex("61 77 f9 3c 00 64 6d 65 61 6e 81 f9 3c 00 66 73 6b 65 74 63 68 81 81 f9 40 00 64 72 "
                                  "6f 77 73 01 63 65 6c 6c 01 63 64 69 6d 01");
    const std::string lost_zero = hex_of(cat({hex("a7"), sketch_head, hex("64 6c 6f 73 74 f9 00 00")}));
    const Bytes tagged_sketch = hex("a6 61 77 f9 3c 00 64 6d 65 61 6e 81 f9 3c 00 c1 d8 18 66 73 6b 65 74 63 68 81 81 "
                                    "f9 40 00 64 72 6f 77 73 01 63 65 6c 6c 01 63 64 69 6d 01");
    const Bytes spellings[] = {cat({hex("a6"), sketch_head}),
                               cat({hex("a7"), sketch_head, hex("64 4c 6f 73 74 f9 34 00")}),
                               cat({hex("a7"), sketch_head, hex("44 6c 6f 73 74 f9 00 00")}), tagged_sketch};
    for (const Bytes& record : spellings) {
        const auto r = read_both(record, reread<FdSketch<double>>);
        ASSERT_TRUE(r.ok()) << outcome(r);
        EXPECT_EQ(hex_of(*r), lost_zero);
    }
}

TEST(IoFeatureRecord, MalformedRecordsFailWithTheirTexts) {
    struct Case {
        Bytes cbor;
        std::string (*read)(const Bytes&);
        std::string message;
    };
    const Bytes w = hex("61 77 f9 3c 00");
    const Bytes mean = hex("64 6d 65 61 6e 81 f9 3c 00");
    const Bytes dim = hex("63 64 69 6d 01");
    const Bytes sketch = hex("66 73 6b 65 74 63 68 81 81 f9 3c 00");
    const Bytes rows = hex("64 72 6f 77 73 00");
    const Bytes ell = hex("63 65 6c 6c 01");
    const Case cases[] = {
        {hex("a0"), load<Spherical<double>>, semantic("missing field `w`")},
        {hex("a0"), load<FdSketch<float>>, semantic("missing field `w`")},
        {cat({hex("a2"), hex("61 57 f9 3c 00"), mean}), load<Diagonal<float>>, semantic("missing field `w`")},
        {cat({hex("a3"), w, mean, dim}), load<Full<double>>, semantic("missing field `scatter`")},
        {cat({hex("a3"), w, mean, hex("67 73 63 61 74 74 65 72 81 f9 3c 00")}), load<Full<float>>,
         semantic("missing field `dim`")},
        {cat({hex("a4"), mean, sketch, rows, ell}), load<FdSketch<double>>, semantic("missing field `w`")},
        {cat({hex("a5"), w, mean, sketch, rows, dim}), load<FdSketch<double>>, semantic("missing field `ell`")},
        // A repeated key fails before its second value, malformed here, is read.
        {cat({hex("a3"), w, hex("61 77 1c")}), load<Diagonal<double>>, semantic("duplicate field `w`")},
        {cat({hex("a7"), w, mean, sketch, rows, rows, ell, dim}), load<FdSketch<float>>,
         semantic("duplicate field `rows`")},
        {hex("83 f9 3c 00 81 f9 3c 00 f9 3c 00"), load<Spherical<double>>,
         semantic("invalid type: sequence, expected map")},
        {hex("84 00 80 80 00"), load<Full<float>>, semantic("invalid type: sequence, expected map")},
        {hex("f6"), load<Diagonal<double>>, semantic("invalid type: null, expected map")},
        {hex("a3 61 77 03"), load<Spherical<float>>, semantic("invalid type: integer `3`, expected float")},
        {cat({hex("a3"), w, mean, hex("63 73 73 64 81 f9 3c 00")}), load<Spherical<double>>,
         semantic("invalid type: sequence, expected float")},
        {cat({hex("a3"), w, mean, hex("63 73 73 64 f9 3c 00")}), load<Diagonal<double>>,
         semantic("invalid type: floating point `1.0`, expected array")},
        {cat({hex("a4"), w, mean, hex("63 64 69 6d 20")}), load<Full<double>>, semantic("unexpected negative integer")},
        {cat({hex("a4"), w, mean, hex("63 64 69 6d c2 49 01 00 00 00 00 00 00 00 00")}), load<Full<float>>,
         semantic("integer too large")},
        {cat({hex("a2"), w, hex("64 72 6f 77 73 20")}), load<FdSketch<double>>,
         semantic("unexpected negative integer")},
        {cat({hex("a2"), w, hex("64 6c 6f 73 74 f6")}), load<FdSketch<double>>,
         semantic("invalid type: null, expected float")},
        {cat({hex("a1 66 73 6b 65 74 63 68 42 01 02")}), load<FdSketch<float>>,
         semantic("invalid type: integer `1`, expected a sequence")},
        {cat({hex("a3"), w, mean}), load<Spherical<double>>, kEof},
    };
    for (const Case& c : cases) EXPECT_EQ(c.read(c.cbor), c.message) << hex_of(c.cbor);
}

// A record read without error is still refused by the loaded tree when its shape or its values are wrong.
TEST(IoFeatureRecord, LoadedFeaturesAreCheckedForShapeAndValues) {
    const FeaturePlace entry{"entry", 4};
    auto sketch_check = [&](const Bytes& cbor) {
        RecordReader r(cbor);
        const Result<FdSketch<double>> f = read_feature<FdSketch<double>>(r);
        EXPECT_TRUE(f.ok()) << outcome(f);
        return f.ok() ? check_loaded(*f, 2, entry) : std::nullopt;
    };
    // A sketch record of dimension 2 with the given buffers, rows and ell.
    auto sketch_record = [](const std::vector<std::vector<double>>& buffers, std::uint64_t rows, std::uint64_t ell) {
        return hex(testing::written([&](RecordWriter& w) {
            w.begin_map(6);
            w.write_key("w");
            w.write_float(1.0);
            w.write_key("mean");
            w.write_float_array(std::vector<double>{0.0, 0.0});
            w.write_key("sketch");
            w.begin_array(buffers.size());
            for (const auto& b : buffers) w.write_float_array(b);
            w.write_key("rows");
            w.write_unsigned(rows);
            w.write_key("ell");
            w.write_unsigned(ell);
            w.write_key("dim");
            w.write_unsigned(2);
        }));
    };
    const std::string wrong2 = "corrupt model: entry 4 holds a 2-dimensional feature in a 2-dimensional tree";
    EXPECT_EQ(sketch_check(sketch_record({{1, 2}, {0, 0}}, 1, 2)), std::nullopt);
    EXPECT_EQ(sketch_check(sketch_record({{1, 2}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 1, 5)), std::nullopt);
    EXPECT_EQ(sketch_check(sketch_record({{1, 2}, {0, 0}}, 3, 2)), wrong2);     // rows beyond ell
    EXPECT_EQ(sketch_check(sketch_record({}, 0, 0)), wrong2);                   // ell 0
    EXPECT_EQ(sketch_check(sketch_record({{1, 2}}, 1, 2)), wrong2);             // a buffer short
    EXPECT_EQ(sketch_check(sketch_record({{1, 2}, {0}}, 1, 2)), wrong2);        // a value short
    EXPECT_EQ(sketch_check(sketch_record({{1}, {2, 0, 0}}, 1, 2)), wrong2);     // ragged, the same count of values

    EXPECT_EQ(check_loaded(spherical<double>(1.0, {1.0, 2.0, 3.0}, 0.0), 2, {"node", 0}),
              "corrupt model: node 0 holds a 3-dimensional feature in a 2-dimensional tree");
    EXPECT_EQ(check_loaded(diagonal<float>(1.0, {1, 2}, {0}), 2, entry), wrong2);
    Full<double> full_dim = full<double>(1.0, {1.0, 2.0}, {0, 0, 0});
    full_dim.dim = 3;
    EXPECT_EQ(check_loaded(full_dim, 2, entry),
              "corrupt model: entry 4 holds a 3-dimensional feature in a 2-dimensional tree");
    EXPECT_EQ(check_loaded(full<float>(1.0, {1, 2}, {0, 0}), 2, entry), wrong2);
    EXPECT_EQ(check_loaded(FdSketch<float>::empty(3), 2, entry),
              "corrupt model: entry 4 holds a 3-dimensional feature in a 2-dimensional tree");

    const std::string bad_weight = "corrupt model: entry 4 has a weight that is negative or not finite";
    auto bad_value = [](const char* field) {
        return "corrupt model: entry 4 has a non-finite value in `" + std::string(field) + "`";
    };
    EXPECT_EQ(check_loaded(spherical<double>(-1.0, {1, 2}, 0.0), 2, entry), bad_weight);
    EXPECT_EQ(check_loaded(diagonal<float>(kNaN, {1, 2}, {0, 0}), 2, entry), bad_weight);
    EXPECT_EQ(check_loaded(full<double>(kInf, {1, 2}, {0, 0, 0}), 2, entry), bad_weight);
    EXPECT_EQ(check_loaded(spherical<float>(1.0, {1, NAN}, 0.0), 2, entry), bad_value("mean"));
    EXPECT_EQ(check_loaded(spherical<double>(1.0, {1, 2}, kInf), 2, entry), bad_value("ssd"));
    EXPECT_EQ(check_loaded(diagonal<double>(1.0, {1, 2}, {0, -kInf}), 2, entry), bad_value("ssd"));
    EXPECT_EQ(check_loaded(full<float>(1.0, {1, 2}, {0, NAN, 0}), 2, entry), bad_value("scatter"));
    FdSketch<double> k = sketch_example<double>();
    k.sketch[3] = kInf;
    EXPECT_EQ(check_loaded(k, 2, entry), bad_value("sketch"));
    k = sketch_example<double>();
    k.lost = kNaN;
    EXPECT_EQ(check_loaded(k, 2, entry), bad_value("lost"));
    // Zero weight and -0.0 spreads occur in built trees (empty roots, ageing by a decay of -0.0) and pass.
    EXPECT_EQ(check_loaded(diagonal<double>(0.0, {0, 0}, {0, -0.0}), 2, entry), std::nullopt);
}

// Spreads are sums of products of two values of one sign, scaled by a decay from -0.0 to 1, so no tree holds one
// below zero; a sketch's `lost` may fall below zero by rounding, never past the energy its rows carry; its buffers
// past the rows in use hold zeros. Values beyond these are refused with the value and what it must be.
TEST(IoFeatureRecord, LoadedSpreadsAreThoseFeaturesCanHold) {
    const FeaturePlace entry{"entry", 4};
    auto refused = [](const std::string& what) { return "corrupt model: entry 4 holds " + what; };
    const std::string not_negative = ", not a non-negative number";
    EXPECT_EQ(check_loaded(spherical<double>(1.0, {0, 0}, -0.0), 2, entry), std::nullopt);
    EXPECT_EQ(check_loaded(spherical<float>(1.0, {0, 0}, -1.0), 2, entry), refused("-1 in `ssd`" + not_negative));
    EXPECT_EQ(check_loaded(spherical<double>(2.0, {0, 0}, -1e-300), 2, entry),
              refused("-1e-300 in `ssd`" + not_negative));
    EXPECT_EQ(check_loaded(diagonal<float>(1.0, {0, 0}, {-0.0f, 0}), 2, entry), std::nullopt);
    EXPECT_EQ(check_loaded(diagonal<float>(1.0, {0, 0}, {0, -0.25f}), 2, entry),
              refused("-0.25 in `ssd`" + not_negative));
    // Off the diagonal a scatter takes either sign; on it, not below zero.
    EXPECT_EQ(check_loaded(full<double>(1.0, {0, 0}, {0.5, -3.0, -0.0}), 2, entry), std::nullopt);
    EXPECT_EQ(check_loaded(full<double>(1.0, {0, 0}, {0.5, 0.0, -2.5}), 2, entry),
              refused("-2.5 on the diagonal of `scatter`" + not_negative));
    EXPECT_EQ(check_loaded(full<float>(1.0, {0, 0}, {-1e-30f, 0, 0}), 2, entry),
              refused("-1e-30 on the diagonal of `scatter`" + not_negative));
    // A larger negative value is first a value beyond what rows give, the message it had before.
    EXPECT_EQ(check_loaded(diagonal<float>(1.0, {0, 0}, {0, -3e38f}), 2, entry),
              "corrupt model: entry 4 holds a value in `ssd` larger than rows of 2 columns can give: their squared "
              "distances would overflow");

    // The example's row in use carries 1.5^2 + 0.5^2 = 2.5.
    FdSketch<double> k = sketch_example<double>();
    k.lost = -2.5;
    EXPECT_EQ(check_loaded(k, 2, entry), std::nullopt);
    k.lost = std::nextafter(-2.5, -kInf);
    EXPECT_EQ(check_loaded(k, 2, entry),
              refused("-2.5000000000000004 in `lost`, not at least -2.5, minus the energy of its sketch rows"));
    k = sketch_example<double>();
    k.rows = 0;
    k.sketch = {0, 0, 0, 0};
    k.lost = -1.0;
    EXPECT_EQ(check_loaded(k, 2, entry),
              refused("-1 in `lost`, not at least 0, minus the energy of its sketch rows"));
    // The trace reads `lost` in the tree's precision: a value that rounds to -0.0 there leaves it at zero.
    FdSketch<float> narrow = sketch_example<float>();
    narrow.rows = 0;
    narrow.sketch = {0, 0, 0, 0};
    narrow.lost = -1e-60;
    EXPECT_EQ(check_loaded(narrow, 2, entry), std::nullopt);
    narrow.lost = -1e-30;
    EXPECT_EQ(check_loaded(narrow, 2, entry),
              refused("-1e-30 in `lost`, not at least 0, minus the energy of its sketch rows"));
    k = sketch_example<double>();
    k.sketch[3] = -0.0;
    EXPECT_EQ(check_loaded(k, 2, entry), std::nullopt);
    k.sketch[3] = 0.5;
    EXPECT_EQ(check_loaded(k, 2, entry), refused("0.5 in `sketch` past its rows in use, not 0"));
}

// Rows of two columns enter a float64 tree below 2^494 and a float32 tree below 2^46 (rows::magnitude_exponent);
// the hyperboloid lift can take coordinate 0 to sqrt(2) times that. A mean beyond it, or a spread wider than w such
// rows can have, is refused: the squared distances of later fits would overflow.
TEST(IoFeatureRecord, LoadedFeaturesStayWithinWhatRowsCanGive) {
    const FeaturePlace entry{"entry", 4};
    auto beyond = [](const char* field) {
        return "corrupt model: entry 4 holds a value in `" + std::string(field) +
               "` larger than rows of 2 columns can give: their squared distances would overflow";
    };
    const double m64 = std::sqrt(2.0) * std::ldexp(1.0, 494);
    const double m32 = std::sqrt(2.0) * std::ldexp(1.0, 46);
    EXPECT_EQ(check_loaded(diagonal<double>(1.0, {std::nextafter(m64, 0.0), -1.0}, {0, 0}), 2, entry), std::nullopt);
    EXPECT_EQ(check_loaded(diagonal<double>(1.0, {m64, -1.0}, {0, 0}), 2, entry), beyond("mean"));
    EXPECT_EQ(check_loaded(spherical<double>(1.0, {1e300, 0}, 0.0), 2, entry), beyond("mean"));
    EXPECT_EQ(check_loaded(spherical<float>(1.0, {1e13f, 0}, 0.0), 2, entry), std::nullopt);
    EXPECT_EQ(check_loaded(spherical<float>(1.0, {-1e20f, 0}, 0.0), 2, entry), beyond("mean"));
    // Per coordinate at most w (2m)^2, the room of one row for a weight below 1.
    const double spread = 4.0 * m32 * m32;
    EXPECT_EQ(check_loaded(diagonal<float>(3.0, {0, 0}, {0, static_cast<float>(2.0 * spread)}), 2, entry),
              std::nullopt);
    EXPECT_EQ(check_loaded(diagonal<float>(1.0, {0, 0}, {0, static_cast<float>(2.0 * spread)}), 2, entry),
              beyond("ssd"));
    EXPECT_EQ(check_loaded(diagonal<float>(0.5, {0, 0}, {static_cast<float>(0.9 * spread), 0}), 2, entry),
              std::nullopt);
    EXPECT_EQ(check_loaded(spherical<double>(1.0, {0, 0}, 1e290), 2, entry), std::nullopt);
    EXPECT_EQ(check_loaded(spherical<float>(1.0, {0, 0}, 1e300), 2, entry), beyond("ssd"));
    EXPECT_EQ(check_loaded(full<float>(1.0, {0, 0}, {0, -3e38f, 0}), 2, entry), beyond("scatter"));
    FdSketch<float> k = sketch_example<float>();
    k.sketch[1] = 1e30f;
    EXPECT_EQ(check_loaded(k, 2, entry), beyond("sketch"));
    k = sketch_example<float>();
    k.lost = 1e300;
    EXPECT_EQ(check_loaded(k, 2, entry), beyond("lost"));
}

}  // namespace
}  // namespace sorvan::io
