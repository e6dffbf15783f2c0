/*
 * Feeds hand-written CBOR bytes to RecordReader and checks either the value that comes back or the
 * exact failure text. Inputs are spelled in hex and glued from named pieces, so an entry can be
 * moved, doubled or cut without rewriting the record around it. Successive reads on one
 * RecordReader share its position and its nesting budget, so a read has to consume its whole item
 * and give back the levels it took. The closing test reads one record twice: the first pass fills
 * a Survey, and the second is held to list sizes drawn from that Survey.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "io_bytes.hpp"
#include "io_check.hpp"
#include "io_records.hpp"
#include "sorvan/io/gzip.hpp"
#include "sorvan/io/reader.hpp"

namespace sorvan::io {
namespace {

using namespace testing;

// A read that gives its status as a value, so read_both can compare it.
template <class Step>
auto status_of(Step step) {
    return [step](RecordReader& r) -> Result<bool> {
        Status s = step(r);
        if (!s) return std::move(s).error();
        return true;
    };
}

// Comparing bit patterns catches what == on floats cannot: -0.0 equals 0.0 under ==, and a NaN is
// unequal even to itself.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// These three are bare map entries, a key followed by its value, with no map head. A test supplies
// the head itself, such as a3 for three entries or bf ... ff for an open-ended map, and must keep
// that count in step with the entries it glues on.
const Bytes kW2 = hex("61 77 f9 40 00");
const Bytes kMean = hex("64 6d 65 61 6e 82 f9 3c 00 f9 38 00");
const Bytes kSsd = hex("63 73 73 64 f9 34 00");
const Bytes kExample1 = cat({hex("a3"), kW2, kMean, kSsd});
// The value of kExample1, and of each rearrangement of its entries. All four numbers are exact in
// half precision, so comparing with == is sound.
const Spherical<double> kValue1{2.0, {1.0, 0.5}, 0.25};

TEST(IoReader, WorkedExamplesReadBackInAnyKeyOrderAndMapForm) {
    const Bytes example2 = hex(
        "a3 61 77 f9 42 00 64 6d 65 61 6e 82 fb 3f b9 99 99 99 99 99 9a fa 47 c3 50 00 63 73 73 64 fb 01 a5 6e 1f c2 "
        "f8 f3 59");
    const Bytes single = hex("a3 61 77 f9 40 00 64 6d 65 61 6e 82 fa 3d cc cc cd f9 42 00 63 73 73 64 f9 38 00");
    const auto r1 = read_both(kExample1, read_spherical<double>);
    ASSERT_TRUE(r1.ok());
    EXPECT_EQ(*r1, kValue1);
    const auto r2 = read_both(example2, read_spherical<double>);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(*r2, (Spherical<double>{3.0, {0.1, 100000.0}, 1e-300}));
    const auto r3 = read_both(single, read_spherical<float>);
    ASSERT_TRUE(r3.ok());
    EXPECT_EQ(*r3, (Spherical<float>{2.0, {0.1f, 3.0f}, 0.5}));

    // The entry count in the head grows to a4 wherever an extra entry is added. The unknown key in
    // the last form has a nested value, an array holding a map, so skipping must follow the
    // structure and not just step over one head.
    for (const Bytes& same : {cat({hex("a3"), kSsd, kW2, kMean}), cat({hex("bf"), kMean, kSsd, kW2, hex("ff")}),
                              cat({hex("c1 a3 c1"), kW2, kMean, kSsd}),            // tags before record and key
                              cat({hex("a3 41 77 f9 40 00"), kMean, kSsd}),        // a byte-string key
                              cat({hex("a4 42 61 ff 00"), kW2, kMean, kSsd}),      // raw bytes, no field
                              cat({hex("a4"), kW2, hex("61 78 82 01 a1 00 00"), kMean, kSsd})}) {  // an unknown key
        const auto r = read_both(same, read_spherical<double>);
        ASSERT_TRUE(r.ok()) << outcome(r);
        EXPECT_EQ(*r, kValue1);
    }
}

// Pins the exact message and, for syntax errors, the byte offset. Where an input is wrong in two
// ways, the expected text also fixes which fault is reported first.
TEST(IoReader, RecordFailures) {
    struct Case {
        Bytes cbor;
        std::string message;
    };
    // One byte over the longest key that is still compared with the field names. Its length 4097
    // is 0x1001, hence the head 79 10 01; dropping one character gives 4096, head 79 10 00.
    const std::string key4097 = std::string(4097, 'k');
    // A duplicate is reported as soon as its key is read: in the row ending 61 77 1c the malformed
    // value 1c is never reached. Offsets count from the start of the input. For Syntax(12), a3 is
    // byte 0, the w entry fills bytes 1 to 5, the key `mean` fills 6 to 10, the array head 82 is
    // byte 11, and the bad 1c is byte 12. A wrong key type is likewise reported before the missing
    // rest of the map is noticed, as in a2 00.
    const Case cases[] = {
        {hex("a0"), R"(deserialize failed: Semantic(None, "missing field `w`"))"},
        {cat({hex("a3 61 57 f9 40 00"), kMean, kSsd}), R"(deserialize failed: Semantic(None, "missing field `w`"))"},
        {cat({hex("a3"), kW2, kW2, hex("1c")}), R"(deserialize failed: Semantic(None, "duplicate field `w`"))"},
        {cat({hex("a3"), kW2, hex("61 77 1c")}), R"(deserialize failed: Semantic(None, "duplicate field `w`"))"},
        {hex("82 00 00"), R"(deserialize failed: Semantic(None, "invalid type: sequence, expected map"))"},
        {hex("a1 00 00"), R"(deserialize failed: Semantic(None, "invalid type: integer `0`, expected str or bytes"))"},
        {hex("a1 7f 61 77 ff 00"),
         R"(deserialize failed: Semantic(None, "invalid type: string, expected str or bytes"))"},
        {cat({hex("a1 79 10 01"), text_bytes(key4097), hex("00")}),
         R"(deserialize failed: Semantic(None, "invalid type: string, expected str or bytes"))"},
        // A key of 4096 bytes fits: it names no field, so its value is skipped.
        {cat({hex("a1 79 10 00"), text_bytes(key4097.substr(1)), hex("00")}),
         R"(deserialize failed: Semantic(None, "missing field `w`"))"},
        {hex("a1 62 61 ff 00"), "deserialize failed: Syntax(1)"},
        {hex("a1 c1 62 61 ff 00"), "deserialize failed: Syntax(2)"},  // after the tag
        {hex("bf 62 61 ff 00 ff"), "deserialize failed: Syntax(1)"},     // a head given back keeps its offset
        {cat({hex("a3 61 77 03"), kMean, kSsd}),
         R"(deserialize failed: Semantic(None, "invalid type: integer `3`, expected float"))"},
        {cat({hex("a3"), kW2, hex("64 6d 65 61 6e f9 3c 00")}),
         R"(deserialize failed: Semantic(None, "invalid type: floating point `1.0`, expected array"))"},
        {cat({hex("a3"), kW2, hex("64 6d 65 61 6e 82 1c")}), "deserialize failed: Syntax(12)"},
        {hex("a2 00"), R"(deserialize failed: Semantic(None, "invalid type: integer `0`, expected str or bytes"))"},
        {hex("a1 ff"), R"(deserialize failed: Semantic(None, "invalid type: break, expected str or bytes"))"},
        {hex("1c"), "deserialize failed: Syntax(0)"},
        {hex("a3 61 77 f9 40"), kEof},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome_of(c.cbor, read_spherical<double>), c.message);
}

// Element widths may be mixed within one array, and a byte string stands for an array with one
// float per byte. The tail of the test compares bits, since a lost zero sign or a changed NaN
// would not show otherwise.
TEST(IoReader, FloatsInEveryWidthAndFloatArrays) {
    struct Case {
        Bytes cbor;
        std::vector<double> mean;
    };
    // The byte-string rows turn each byte into a whole number: 42 01 02 gives 1.0 and 2.0. For
    // these arrays an indefinite string may itself be a chunk of another, and the bytes are joined
    // in order.
    const Case cases[] = {
        {hex("82 f9 42 00 fa 40 40 00 00"), {3.0, 3.0}},
        {hex("81 fb 40 08 00 00 00 00 00 00"), {3.0}},
        {hex("81 c1 f9 3c 00"), {1.0}},  // a tag before an element
        {hex("c1 81 f9 3c 00"), {1.0}},  // and before the array
        {hex("9f f9 3c 00 ff"), {1.0}},
        {hex("42 01 02"), {1.0, 2.0}},
        {hex("5f 41 01 5f 41 02 ff ff"), {1.0, 2.0}},  // chunks, one of them indefinite
        {hex("40"), {}},
        {hex("80"), {}},
    };
    for (const Case& c : cases) {
        // The array sits between w and ssd on purpose: if its read stopped short or ran over, the
        // ssd entry after it would fail to parse.
        const auto r = read_both(cat({hex("a3"), kW2, hex("64 6d 65 61 6e"), c.cbor, kSsd}), read_spherical<double>);
        ASSERT_TRUE(r.ok()) << outcome(r);
        EXPECT_EQ(r->mean, c.mean);
    }
    for (const char* negative_zero : {"f9 80 00", "fa 80 00 00 00", "fb 80 00 00 00 00 00 00 00"}) {
        const Bytes in = hex(negative_zero);
        RecordReader r(in);
        EXPECT_EQ(bits(*r.read_float()), bits(-0.0));
    }
    // A half NaN keeps its sign and bits and becomes quiet.
    const Bytes half_nan = hex("f9 fd 00");
    RecordReader nan(half_nan);
    // Half fd00 has its sign set and fraction bits 0x100. Widening shifts the fraction left by 42,
    // from 10 bits to 52, which puts that bit at 2^50 and gives 0xfff4000000000000. Setting the
    // quiet bit 2^51 on top makes the expected pattern 0xfffc000000000000.
    EXPECT_EQ(bits(*nan.read_float()), 0xfff4000000000000u | (std::uint64_t{1} << 51));
}

// Values too large for a float become infinity and values too small become zero, both with their
// sign kept, and neither counts as a failure. The check is on bits so that -0.0f and 0.0f stay
// distinct.
TEST(IoReader, SingleFieldsNarrow) {
    struct Case {
        const char* cbor;
        float value;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Next to 1.0 floats are 2^-23 apart. The row with 10 00 00 00 is 1 + 2^-24, exactly half a
    // step, and goes to the even neighbour 1.0. The row with 18 00 00 00 is 1 + 1.5 * 2^-24, three
    // quarters of a step, and goes up.
    const Case cases[] = {
        {"fb 3f b9 99 99 99 99 99 9a", 0.1f},
        {"fb 48 07 82 87 f4 9c 4a 1d", inf},           // 1e39
        {"fb c8 07 82 87 f4 9c 4a 1d", -inf},
        {"fb 35 8d ee 7a 4a d4 b8 1f", 0.0f},          // 1e-50
        {"fb b5 8d ee 7a 4a d4 b8 1f", -0.0f},
        {"fa 00 00 00 01", std::numeric_limits<float>::denorm_min()},
        {"fb 3f f0 00 00 10 00 00 00", 1.0f},          // halfway between 1 and its successor: ties to even
        {"fb 3f f0 00 00 18 00 00 00", std::nextafter(1.0f, 2.0f)},  // just above halfway
    };
    for (const Case& c : cases) {
        const Bytes in = hex(c.cbor);
        RecordReader r(in);
        Result<float> x = r.read_single();
        ASSERT_TRUE(x.ok()) << c.cbor;
        EXPECT_EQ(bits(*x), bits(c.value)) << c.cbor;
    }
    // The payload here is a lone low bit that a float has no room for, so only two things are
    // required after narrowing: still a NaN, and still negative.
    const Bytes double_nan = hex("fb ff f8 00 00 00 00 00 01");
    RecordReader nan(double_nan);
    const float n = *nan.read_single();
    EXPECT_TRUE(std::isnan(n));
    EXPECT_TRUE(std::signbit(n));
}

// Integers may come plain, behind an ordinary tag, or as a big number, which is tag c2 or c3 over
// a byte string. Tag c3 stands for -1 - n, so c3 41 00 is -1.
TEST(IoReader, Integers) {
    struct Case {
        const char* cbor;
        std::string value;  // the number, or the failure text
    };
    const std::string negative = R"(deserialize failed: Semantic(None, "unexpected negative integer"))";
    const std::string too_large = R"(deserialize failed: Semantic(None, "integer too large"))";
    const std::string big = R"(deserialize failed: Semantic(None, "bigint too large"))";
    // Leading zero bytes do not count towards size. The 17-byte string starting 00 ff has 16
    // significant bytes, so it passes as a 128-bit number and is refused only for exceeding 64
    // bits; the one starting 01 has 17 and is already too big as a big number. Chunks join most
    // significant first: 01 then 02 is 1 * 256 + 2 = 258. Tag c2 must be followed directly by
    // bytes, so neither an integer nor a second tag will do.
    const Case unsigned_cases[] = {
        {"00", "0"},
        {"1b ff ff ff ff ff ff ff ff", "18446744073709551615"},
        {"c1 05", "5"},
        {"c2 41 05", "5"},
        {"c2 5f 41 01 5f 41 02 ff ff", "258"},
        {"c2 51 00 ff ff ff ff ff ff ff ff 00 00 00 00 00 00 00 00", too_large},
        {"c2 49 01 00 00 00 00 00 00 00 00", too_large},
        {"c2 51 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", big},
        {"c3 41 00", negative},
        {"c3 51 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", big},  // too large before negative
        {"20", negative},
        {"c2 01", R"(deserialize failed: Semantic(None, "invalid type: integer `1`, expected bytes"))"},
        {"c2 c2 41 05", R"(deserialize failed: Semantic(None, "invalid type: tag, expected bytes"))"},
        {"f9 40 00", R"(deserialize failed: Semantic(None, "invalid type: floating point `2.0`, expected integer"))"},
        {"c2 42 01", kEof},
    };
    for (const Case& c : unsigned_cases) {
        const auto r = read_both(hex(c.cbor), [](RecordReader& rr) { return rr.read_unsigned(); });
        // Successes and failures share one string column, so a row that should fail but returns a
        // number shows that number in the mismatch.
        EXPECT_EQ(r.ok() ? std::to_string(*r) : outcome(r), c.value) << c.cbor;
    }
    // Leading zeros of a big number are read as they come, however many: nothing of them is kept.
    const auto unsigned_of = [](RecordReader& rr) { return rr.read_unsigned(); };
    // 1 << 20 zeros is 0x100000 bytes, and the declared lengths build on that: 0x100001 leaves one
    // real byte, 0x100011 leaves 17, which is one too many. The last input declares 0x100012 but
    // supplies one byte less, and must report the end of input rather than the excess size.
    const Bytes zeros(1 << 20, 0);
    EXPECT_EQ(*read_both(cat({hex("c2 5a 00 10 00 01"), zeros, hex("05")}), unsigned_of), 5u);
    EXPECT_EQ(outcome(read_both(cat({hex("c2 5a 00 10 00 11"), zeros, Bytes(17, 1)}), unsigned_of)), big);
    EXPECT_EQ(outcome(read_both(cat({hex("c2 5a 00 10 00 12"), zeros, Bytes(17, 1)}), unsigned_of)), kEof);
    // The limits are lopsided by one. 3b 7f ff ... is -1 - (2^63 - 1) = -2^63, the smallest signed
    // value, while 3b 80 00 ... is one lower and refused. On the positive side 2^63 is already out
    // of range.
    const Case signed_cases[] = {
        {"3b 7f ff ff ff ff ff ff ff", "-9223372036854775808"},
        {"1b 7f ff ff ff ff ff ff ff", "9223372036854775807"},
        {"1b 80 00 00 00 00 00 00 00", too_large},
        {"3b 80 00 00 00 00 00 00 00", too_large},
        {"c3 41 00", "-1"},
        {"c3 48 7f ff ff ff ff ff ff ff", "-9223372036854775808"},
        {"c2 48 80 00 00 00 00 00 00 00", too_large},
        {"f9 3e 00", R"(deserialize failed: Semantic(None, "invalid type: floating point `1.5`, expected integer"))"},
    };
    for (const Case& c : signed_cases) {
        const auto r = read_both(hex(c.cbor), [](RecordReader& rr) { return rr.read_signed(); });
        EXPECT_EQ(r.ok() ? std::to_string(*r) : outcome(r), c.value) << c.cbor;
    }
    // 2^32 is one past the range. The number itself reads correctly, so the message names the
    // value and the wanted type instead of saying "integer too large".
    const auto u32 = read_both(hex("1b 00 00 00 01 00 00 00 00"), [](RecordReader& r) { return r.read_u32(); });
    EXPECT_EQ(outcome(u32),
              R"(deserialize failed: Semantic(None, "invalid value: integer `4294967296`, expected u32"))");
    EXPECT_EQ(*read_both(hex("1a ff ff ff ff"), [](RecordReader& r) { return r.read_u32(); }), 4294967295u);
}

// A byte string counts as a list of numbers, so it can stand for the innermost list but not for a
// list of lists. 42 01 02 read as an outer list offers integer 1 where a sequence is wanted, and
// that is the message expected.
TEST(IoReader, ListsOfListsAndIntegers) {
    const auto two = [](RecordReader& r) { return r.read_float_array2<double>(); };
    const auto three = [](RecordReader& r) { return r.read_float_array3<double>(); };
    const auto labels = [](RecordReader& r) { return r.read_signed_array(); };
    const std::string seq1 =
        R"(deserialize failed: Semantic(None, "invalid type: integer `1`, expected a sequence"))";
    EXPECT_EQ(outcome_of(hex("42 01 02"), two), seq1);
    EXPECT_EQ(outcome_of(hex("42 01 02"), three), seq1);
    // With no bytes there is no element to have the wrong type, so an empty byte string is
    // accepted as an empty list at the outer level too.
    EXPECT_TRUE(read_both(hex("40"), two)->empty());
    EXPECT_TRUE(read_both(hex("40"), three)->empty());
    EXPECT_EQ(*read_both(hex("82 42 01 02 80"), two), (std::vector<std::vector<double>>{{1.0, 2.0}, {}}));
    // A plain integer element is not converted to a float, although a byte inside a byte string
    // is. The two spellings are deliberately not interchangeable.
    EXPECT_EQ(outcome_of(hex("81 81 01"), two),
              R"(deserialize failed: Semantic(None, "invalid type: integer `1`, expected float"))");
    // The elements are 1, -1, a tagged 2 and a big negative: c3 41 01 is -1 - 1 = -2. In the
    // byte-string form below, ff is 255, since bytes are unsigned.
    EXPECT_EQ(*read_both(hex("84 01 20 c1 02 c3 41 01"), labels), (std::vector<std::int64_t>{1, -1, 2, -2}));
    EXPECT_EQ(*read_both(hex("43 01 02 ff"), labels), (std::vector<std::int64_t>{1, 2, 255}));
    EXPECT_EQ(outcome_of(hex("82 01 f9 3c 00"), labels),
              R"(deserialize failed: Semantic(None, "invalid type: floating point `1.0`, expected integer"))");
    EXPECT_EQ(outcome_of(hex("81 1b 80 00 00 00 00 00 00 00"), labels),
              R"(deserialize failed: Semantic(None, "integer too large"))");
    EXPECT_EQ(outcome_of(hex("f6"), labels),
              R"(deserialize failed: Semantic(None, "invalid type: null, expected array"))");
    // A declared length far beyond the input reads what is there, then ends.
    EXPECT_EQ(outcome_of(hex("9b ff ff ff ff ff ff ff ff 80"), two), kEof);
    // The same for bytes: the head claims 2^64 - 1 of them and one follows. Storage reserved by
    // the claimed count would fail to allocate before the end of input could be reported.
    EXPECT_EQ(outcome_of(hex("5b ff ff ff ff ff ff ff ff 01"), labels), kEof);
}

// Covers reads whose failure carries a position, Some(n), and the look-ahead read_absent, which
// must leave a present value untouched for the read that follows it.
TEST(IoReader, BooleansOptionalsAndText) {
    const auto flag = [](RecordReader& r) { return r.read_bool(); };
    EXPECT_TRUE(*read_both(hex("f5"), flag));
    EXPECT_FALSE(*read_both(hex("c1 f4"), flag));
    EXPECT_TRUE(*read_both(hex("f8 15"), flag));  // the two-byte form of true
    // A wrong type for a boolean reports the offset of the offending head, after any tag: with c1
    // f6 that is byte 1, not the tag at byte 0.
    EXPECT_EQ(outcome_of(hex("01"), flag), R"(deserialize failed: Semantic(Some(0), "expected bool"))");
    EXPECT_EQ(outcome_of(hex("c1 f6"), flag), R"(deserialize failed: Semantic(Some(1), "expected bool"))");
    // The offset of a head given back is its first byte, whatever its width.
    const auto after_look = [](RecordReader& r) -> Result<bool> {
        (void)r.read_unsigned();
        // read_absent has to take in the head 18 01 to see that it is not null, then gives it
        // back. The read_bool after it must still report byte 1, where that two-byte head begins,
        // and not the byte after it.
        Result<bool> absent = r.read_absent();
        if (!absent || *absent) return false;
        return r.read_bool();
    };
    EXPECT_EQ(outcome_of(hex("00 18 01"), after_look), R"(deserialize failed: Semantic(Some(1), "expected bool"))");

    // Null and undefined both count as absent and map to -1.0, a marker no other row produces. A
    // tag in front of null hides it: read_absent answers false, and read_float then steps over the
    // tag and fails on the null.
    const auto optional_float = [](RecordReader& r) -> Result<double> {
        Result<bool> absent = r.read_absent();
        if (!absent) return std::move(absent).error();
        if (*absent) return -1.0;
        return r.read_float();
    };
    EXPECT_EQ(*read_both(hex("f6"), optional_float), -1.0);
    EXPECT_EQ(*read_both(hex("f7"), optional_float), -1.0);
    EXPECT_EQ(*read_both(hex("c1 f9 40 00"), optional_float), 2.0);
    EXPECT_EQ(outcome_of(hex("c1 f6"), optional_float),
              R"(deserialize failed: Semantic(None, "invalid type: null, expected float"))");

    // Each chunk of a text must be valid UTF-8 by itself. Splitting c3 a9 over two chunks fails at
    // the first chunk's head, byte 1, although the joined bytes would be valid. A chunk that is
    // itself indefinite, or is a byte string, fails there as well.
    const auto text = [](RecordReader& r) { return r.read_text(); };
    EXPECT_EQ(*read_both(hex("63 61 62 63"), text), "abc");
    EXPECT_EQ(*read_both(hex("7f 61 61 62 c3 a9 60 ff"), text), "a\xc3\xa9");
    EXPECT_EQ(outcome_of(hex("7f 61 c3 61 a9 ff"), text), "deserialize failed: Syntax(1)");  // split character
    EXPECT_EQ(outcome_of(hex("62 61 ff"), text), "deserialize failed: Syntax(0)");
    EXPECT_EQ(outcome_of(hex("7f 7f ff ff"), text), "deserialize failed: Syntax(1)");
    EXPECT_EQ(outcome_of(hex("7f 41 61 ff"), text), "deserialize failed: Syntax(1)");
    EXPECT_EQ(outcome_of(hex("01"), text),
              R"(deserialize failed: Semantic(None, "invalid type: integer `1`, expected string"))");
    EXPECT_EQ(outcome_of(hex("65 61 62"), text), kEof);
    // A text keeps at most 80 characters: past them, its first 77 and "...", every byte still checked.
    const std::string e_acute = "\xc3\xa9";
    // The expected prefix for over-long texts: 77 two-byte characters, or 154 bytes. Using a
    // two-byte character shows that the limit counts characters, not bytes.
    std::string kept;
    for (int i = 0; i < 77; ++i) kept += e_acute;
    const auto text_of = [](std::size_t chars, const Bytes& character) {
        Bytes head = hex("7a");
        // The head holds the length in bytes, not characters, as four big-endian bytes. For 81
        // two-byte characters n is 162, so 00 00 00 a2 follows 7a.
        const std::size_t n = chars * character.size();
        for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<std::uint8_t>(n >> shift));
        for (std::size_t i = 0; i < chars; ++i) head.insert(head.end(), character.begin(), character.end());
        return head;
    };
    // Exactly at the limit, so it must come back whole. One character more gives 77 plus the three
    // dots, which is 80 again.
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += e_acute;
    EXPECT_EQ(*read_both(text_of(80, hex("c3 a9")), text), eighty);
    EXPECT_EQ(*read_both(text_of(81, hex("c3 a9")), text), kept + "...");
    EXPECT_EQ(*read_both(text_of(100000, hex("c3 a9")), text), kept + "...");
    Bytes invalid_late = text_of(100000, hex("c3 a9"));
    // Breaks the very last character, far beyond the kept prefix, so a reader that stopped
    // checking once it had enough would wrongly succeed. The reported offset is the head of the
    // string, byte 0.
    invalid_late[invalid_late.size() - 1] = 0xff;
    EXPECT_EQ(outcome_of(invalid_late, text), "deserialize failed: Syntax(0)");
    // Two chunks of 50 characters are each under the limit but make 100 together; the cut applies
    // to the joined text.
    EXPECT_EQ(*read_both(cat({hex("7f"), text_of(50, hex("c3 a9")), text_of(50, hex("c3 a9")), hex("ff")}), text),
              kept + "...");
}

// A variant is either a bare text name or a map of exactly one entry from the name to null or
// undefined. The expected result is the position of the name in the list, so `Ward` is 2.
TEST(IoReader, Enumerations) {
    struct Case {
        const char* cbor;
        std::string result;  // the variant index, or the failure text
    };
    const std::string routes = "one of `Euclidean`, `Manhattan`, `Ward`, `Average`";
    // The map must have a definite length of one: a0, a2 and the open-ended bf are all refused as
    // a map. A byte string is accepted as the key but not as the bare name. Invalid UTF-8 in a
    // byte-string key is shown with a replacement character, whereas in a text key it is a syntax
    // error. The split literal before "A" is needed because A is a hex digit and would otherwise
    // extend the \xbd escape.
    const Case cases[] = {
        {"64 57 61 72 64", "2"},
        {"c0 a1 c0 64 57 61 72 64 f6", "2"},  // tags before the value and the name
        {"a1 44 57 61 72 64 f7", "2"},        // a byte-string name as the key
        {"a1 64 57 61 72 64 01",
         R"(deserialize failed: Semantic(None, "invalid type: integer `1`, expected unit variant"))"},
        {"64 77 61 72 64", R"(deserialize failed: Semantic(None, "unknown variant `ward`, expected )" + routes + "\")"},
        {"60", R"(deserialize failed: Semantic(None, "unknown variant ``, expected )" + routes + "\")"},
        {"a1 42 ff 41 f6",
         "deserialize failed: Semantic(None, \"unknown variant `\xef\xbf\xbd" "A`, expected " + routes + "\")"},
        {"44 57 61 72 64", R"(deserialize failed: Semantic(None, "invalid type: bytes, expected enum"))"},
        {"a2 64 57 61 72 64 f6 61 78 00", R"(deserialize failed: Semantic(None, "invalid type: map, expected enum"))"},
        {"a0", R"(deserialize failed: Semantic(None, "invalid type: map, expected enum"))"},
        {"bf 64 57 61 72 64 f6 ff", R"(deserialize failed: Semantic(None, "invalid type: map, expected enum"))"},
        {"02", R"(deserialize failed: Semantic(None, "invalid type: integer `2`, expected enum"))"},
        {"f6", R"(deserialize failed: Semantic(None, "invalid type: null, expected enum"))"},
        {"7f 64 57 61 72 64 ff",
         R"(deserialize failed: Semantic(None, "invalid type: string, expected str or bytes"))"},
        {"a1 01 f6", R"(deserialize failed: Semantic(None, "invalid type: integer `1`, expected str or bytes"))"},
        {"a1 62 ff 41 f6", "deserialize failed: Syntax(1)"},
    };
    for (const Case& c : cases) {
        const auto r = read_both(hex(c.cbor), read_route);
        EXPECT_EQ(r.ok() ? std::to_string(*r) : outcome(r), c.result) << c.cbor;
    }
    // Two names are joined with "or", one stands alone.
    const auto kernel = read_both(hex("a1 61 58 a0"), read_kernel);
    EXPECT_EQ(outcome(kernel),
              R"(deserialize failed: Semantic(None, "unknown variant `X`, expected `Diagonal` or `Full`"))");
    EXPECT_EQ(variant_list(std::vector<std::string_view>{"Only"}), "`Only`");
}

// Variants that carry data, one of them nested inside another. The Gate values compared here are
// the variant index followed by the two payload numbers, which stay 0.0 for a variant without
// data.
TEST(IoReader, VariantsWithPayloads) {
    using testing::Gate;
    using testing::read_gate;
    const Bytes chi2 =
        hex("a2 6b 70 72 69 6f 72 5f 73 63 61 6c 65 f9 40 00 6b 70 72 69 6f 72 5f 63 6f 75 6e 74 f9 45 00");
    const Bytes name = hex("64 43 68 69 32");
    EXPECT_EQ(*read_both(cat({hex("a1"), name, chi2}), read_gate), (Gate{6, 2.0, 5.0}));
    // A bare name of a variant with data takes its payload from the next item.
    EXPECT_EQ(*read_both(cat({name, chi2}), read_gate), (Gate{6, 2.0, 5.0}));
    // `Subspace` wraps the same payload one map deeper, under `diagonal`. The result differs from
    // the plain `Chi2` one in the index alone: 7 instead of 6.
    const Bytes subspace = cat({hex("a1 68 53 75 62 73 70 61 63 65 a1 68 64 69 61 67 6f 6e 61 6c"), chi2});
    EXPECT_EQ(*read_both(subspace, read_gate), (Gate{7, 2.0, 5.0}));
    EXPECT_EQ(outcome_of(hex("a1 68 53 75 62 73 70 61 63 65 a0"), read_gate),
              R"(deserialize failed: Semantic(None, "missing field `diagonal`"))");
    EXPECT_EQ(outcome_of(cat({hex("a1"), name, hex("f9 3e 00")}), read_gate),
              R"(deserialize failed: Semantic(None, "invalid type: floating point `1.5`, expected map"))");
    // A bare name of a variant without data must not look for a payload: the input ends right
    // after the name, so trying to read one would report the end of input.
    EXPECT_EQ(*read_both(hex("66 52 61 64 69 75 73"), read_gate), (Gate{5, 0.0, 0.0}));
}

// The head of a one-entry map and the name `Full`, with the value left open. It is not a complete
// item until a body is appended. Its length of 6 bytes is the base for the offsets expected of
// broken bodies.
const Bytes kFullName = hex("a1 64 46 75 6c 6c");
const Bytes kFullMap = hex(
    "a2 65 6d 65 61 6e 73 81 82 f9 3c 00 f9 40 00 64 63 68 6f 6c 81 82 82 f9 3c 00 f9 00 00 82 f9 38 00 f9 40 00");
// The same two values as kFullMap without their names, so here the order alone says which is
// which: means first, then chol.
const Bytes kFullArray = hex("82 81 82 f9 3c 00 f9 40 00 81 82 82 f9 3c 00 f9 00 00 82 f9 38 00 f9 40 00");
// The members are the variant index, means, the list `Diagonal` fills from `inv_var`, and the one
// `Full` fills from `chol`. The list belonging to the other variant stays empty.
const Kernel kFullValue{1, {{1.0, 2.0}}, {}, {{{1.0, 0.0}, {0.5, 2.0}}}};

TEST(IoReader, StructVariantBodiesAsMapOrArray) {
    const Bytes means = hex("65 6d 65 61 6e 73 81 82 f9 3c 00 f9 40 00");
    const Bytes chol = hex("64 63 68 6f 6c 81 82 82 f9 3c 00 f9 00 00 82 f9 38 00 f9 40 00");
    // In map form the fields are found by name, so swapping them or adding an unknown `x` with a
    // nested value changes nothing. In array form they are found by position. Both forms may be
    // open-ended, closed by ff.
    for (const Bytes& body : {kFullMap, kFullArray, cat({hex("a2"), chol, means}),
                              cat({hex("bf"), means, hex("61 78 a1 00 81 00"), chol, hex("ff")}),
                              cat({hex("9f"), hex("81 82 f9 3c 00 f9 40 00 81 82 82 f9 3c 00 f9 00 00 82 f9 38 00 f9 "
                                                   "40 00 ff")})}) {
        const auto k = read_both(cat({kFullName, body}), read_kernel);
        ASSERT_TRUE(k.ok()) << outcome(k);
        EXPECT_EQ(*k, kFullValue);
    }
    const Bytes diagonal = hex(
        "a1 68 44 69 61 67 6f 6e 61 6c a2 65 6d 65 61 6e 73 81 82 f9 00 00 f9 3e 00 67 69 6e 76 5f 76 61 72 81 82 f9 "
        "44 00 f9 34 00");
    EXPECT_EQ(*read_both(diagonal, read_kernel), (Kernel{0, {{0.0, 1.5}}, {{4.0, 0.25}}, {}}));

    struct Case {
        Bytes body;
        std::string message;
    };
    const std::string length = "expected struct variant Kernel::Full with 2 elements";
    // A short array reports how many elements it had: 81 80 has one, and the open-ended 9f 80 ff
    // is counted the same way. A map reports the first field that is lacking, so an empty one
    // names `means`. Names are case-sensitive: `Means` is skipped as unknown, and `means` is then
    // missing.
    const Case cases[] = {
        {hex("a0"), R"(deserialize failed: Semantic(None, "missing field `means`"))"},
        {cat({hex("a1"), means}), R"(deserialize failed: Semantic(None, "missing field `chol`"))"},
        {hex("80"), R"(deserialize failed: Semantic(None, "invalid length 0, )" + length + "\")"},
        {hex("81 80"), R"(deserialize failed: Semantic(None, "invalid length 1, )" + length + "\")"},
        {hex("9f 80 ff"), R"(deserialize failed: Semantic(None, "invalid length 1, )" + length + "\")"},
        {cat({hex("a2"), means, means}), R"(deserialize failed: Semantic(None, "duplicate field `means`"))"},
        {hex("a1 65 6d 65 61 6e 73 41 05"),
         R"(deserialize failed: Semantic(None, "invalid type: integer `5`, expected a sequence"))"},
        {hex("a1 65 4d 65 61 6e 73 80"), R"(deserialize failed: Semantic(None, "missing field `means`"))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome_of(cat({kFullName, c.body}), read_kernel), c.message) << testing::hex_of(c.body);
    }
    // A byte string inside `means` stands for the floats of its bytes.
    EXPECT_EQ(read_both(cat({kFullName, hex("82 81 42 01 02 80")}), read_kernel)->means,
              (std::vector<std::vector<double>>{{1.0, 2.0}}));
}

// Where a struct body is expected, anything but a map or an array is refused, and the message
// describes what was found. Producing that description means reading the item, so damaged items
// report their own error instead.
TEST(IoReader, BodyPositionRejectsEveryOtherItem) {
    struct Case {
        Bytes body;
        std::string found;  // the description, or the whole message when it starts with "deserialize"
    };
    // Integers outside 64 bits are described with a wider type: 3b 80 00 ... is -1 - 2^63, shown
    // as i128. A c2 or c3 tag over bytes is described as a number; any other tagged item is an
    // "enum", even when the tag covers a valid body. The largest c3 row is -2^128, below what i128
    // holds, so it fails as too large. For the offsets, the body starts at byte 6: in 7f 61 61 61
    // ff ff the second chunk's head is byte 9.
    const Case cases[] = {
        {hex("03"), "integer `3`"},
        {hex("22"), "integer `-3`"},
        {hex("3b 7f ff ff ff ff ff ff ff"), "integer `-9223372036854775808`"},
        {hex("3b 80 00 00 00 00 00 00 00"), "integer `-9223372036854775809` as i128"},
        {hex("f9 41 00"), "floating point `2.5`"},
        {hex("f9 40 00"), "floating point `2.0`"},
        {hex("f4"), "boolean `false`"},
        {hex("f6"), "Option value"},
        {hex("f7"), "Option value"},
        {hex("41 03"), "byte array"},
        {cat({hex("59 13 88"), Bytes(5000, 7)}), "byte array"},
        {hex("5f 41 01 5f ff ff"), "byte array"},
        {hex("61 33"), R"(string \"3\")"},
        {hex("7f 61 61 62 22 5c ff"), R"(string \"a\\\"\\\\\")"},  // a"\ quoted, then quoted again
        {cat({hex("79 01 2c"), Bytes(300, 'x')}), "string \\\"" + std::string(77, 'x') + "...\\\""},
        {hex("c1 03"), "enum"},
        {hex("c2 03"), "enum"},
        {cat({hex("d9 d9 f7"), kFullMap}), "enum"},
        {hex("c2 41 01"), "integer `1` as u128"},
        {hex("c3 41 00"), "integer `-1` as i128"},
        {hex("c2 50 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"),
         "integer `340282366920938463463374607431768211455` as u128"},
        {hex("c3 50 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"),
         R"(deserialize failed: Semantic(None, "integer too large"))"},
        {hex("f0"), R"(deserialize failed: Semantic(None, "invalid type: simple, expected known simple value"))"},
        {hex("ff"), R"(deserialize failed: Semantic(None, "invalid type: break, expected non-break"))"},
        {hex("62 61 ff"), "deserialize failed: Syntax(6)"},
        {hex("7f 61 61 61 ff ff"), "deserialize failed: Syntax(9)"},
    };
    for (const Case& c : cases) {
        // A row that starts with "deserialize" is a failure in the item itself and is compared as
        // it stands. Other rows hold just the description, which is put into the common sentence.
        const std::string expected =
            c.found.starts_with("deserialize")
                ? c.found
                : R"(deserialize failed: Semantic(None, "invalid type: )" + c.found +
                      R"(, expected struct variant Kernel::Full"))";
        EXPECT_EQ(outcome_of(cat({kFullName, c.body}), read_kernel), expected) << testing::hex_of(c.body);
    }
    // A tagged body takes its level before it is rejected.
    const auto deep = [](RecordReader& r) -> Result<Kernel> {
        // Uses up all levels but one. Reading the variant takes the last, so the tag on the body
        // finds none left and the recursion error comes before the "enum" refusal that the same
        // body gives at normal depth.
        for (int i = 0; i < RecordReader::kNestingBudget - 1; ++i) (void)r.enter();
        return read_kernel(r);
    };
    EXPECT_EQ(outcome_of(cat({kFullName, hex("c1 03")}), deep), "deserialize failed: RecursionLimitExceeded");
}

// The whole of a value is consumed, so the enclosing record reads on: the surplus elements and the break of an
// array form, and the value of a unit variant in map form.
TEST(IoReader, ValuesAreConsumedWhole) {
    static constexpr std::string_view keys[] = {"kernel", "route", "n"};
    const auto record = [](RecordReader& r) -> Result<std::uint64_t> {
        std::uint64_t n = 0;
        Kernel k;
        std::size_t route = 0;
        // Called with the position of the key in `keys`, and expected to read exactly that key's
        // value, since the next key is read from wherever it stops.
        Result<std::uint64_t> seen = r.read_record({keys}, [&](std::size_t i) -> Status {
            if (i == 0) return read_kernel(r).into(k);
            if (i == 1) return read_route(r).into(route);
            return r.read_unsigned().into(n);
        });
        if (!seen) return std::move(seen).error();
        // The decoded values are checked inside the read, so a wrong kernel or route surfaces as a
        // failed result in the assertion below. Only n is left to be returned.
        if (!(k == kFullValue) || route != 1) return CborError::semantic("wrong values");
        return n;
    };
    const Bytes kernel_key = hex("66 6b 65 72 6e 65 6c");
    const Bytes route = hex("65 72 6f 75 74 65 a1 69 4d 61 6e 68 61 74 74 61 6e f6");
    const Bytes n = hex("61 6e 07");
    // Four elements where two are wanted. The extras are a map and a text, so dropping them takes
    // real skipping rather than a fixed number of bytes.
    const Bytes surplus = hex("84 81 82 f9 3c 00 f9 40 00 81 82 82 f9 3c 00 f9 00 00 82 f9 38 00 f9 40 00 a1 00 81 00 "
                              "63 61 62 63");
    const Bytes indefinite = hex("9f 81 82 f9 3c 00 f9 40 00 81 82 82 f9 3c 00 f9 00 00 82 f9 38 00 f9 40 00 "
                                 "82 01 02 ff");
    for (const Bytes& body : {kFullMap, kFullArray, surplus, indefinite}) {
        // The kernel comes first, with route and n behind it. If any surplus element, or the
        // closing ff, were left unread, it would be taken for the next key and n would not come
        // out as 7.
        const auto r = read_both(cat({hex("a3"), kernel_key, kFullName, body, route, n}), record);
        ASSERT_TRUE(r.ok()) << outcome(r);
        EXPECT_EQ(*r, 7u);
    }
}

TEST(IoReader, SkippingValues) {
    // Each value under an unknown key is skipped whole; the record then reads as without it.
    const char* skipped[] = {
        "1b ff ff ff ff ff ff ff ff",
        "3b ff ff ff ff ff ff ff ff",
        "fb 7f f8 00 00 00 00 00 01",
        "f4",
        "f5",
        "f6",
        "f7",
        "f8 14",
        "f8 17",
        "63 61 62 63",
        "7f 61 61 60 ff",
        "5f 41 01 40 ff",
        "83 01 82 02 03 a0",
        "9f 01 bf 61 61 02 ff ff",
        "c1 c2 83 00 00 00",                                        // tag 2 over an array: an ordinary tag
        "c2 41 05",
        "c3 50 7f ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff",    // -2^127, the smallest
        "c2 51 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",  // 17 bytes: an ordinary tag
    };
    for (const char* value : skipped) {
        // The value is placed under the unknown key `x`, ahead of the real fields, so the record
        // can only succeed if skipping ends on the exact byte where w begins.
        const auto r = read_both(cat({hex("a4 61 78"), hex(value), kW2, kMean, kSsd}), read_spherical<double>);
        EXPECT_TRUE(r.ok()) << value << ": " << outcome(r);
    }
    struct Case {
        const char* value;
        std::string message;
    };
    // Skipping still checks what it passes over. The value starts at byte 3, after a4 61 78, so
    // Syntax(3) points at its own head and Syntax(4) at a first chunk inside it. Skipping is
    // stricter than the typed byte reads: 5f 5f is refused here but accepted for a float array or
    // a big number. The c3 row is -1 - 2^127, one below the smallest 128-bit value.
    const Case cases[] = {
        {"f8 10", R"(deserialize failed: Semantic(None, "invalid type: simple, expected known simple value"))"},
        {"e0", R"(deserialize failed: Semantic(None, "invalid type: simple, expected known simple value"))"},
        {"ff", R"(deserialize failed: Semantic(None, "invalid type: break, expected non-break"))"},
        {"bf 00 ff", R"(deserialize failed: Semantic(None, "invalid type: break, expected non-break"))"},
        {"c3 50 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         R"(deserialize failed: Semantic(None, "integer too large"))"},
        // Chunks of a skipped string must be definite strings of its own type.
        {"5f 5f ff ff", "deserialize failed: Syntax(4)"},
        {"7f 41 00 ff", "deserialize failed: Syntax(4)"},
        {"62 c3 28", "deserialize failed: Syntax(3)"},
        {"7f 61 c3 61 a9 ff", "deserialize failed: Syntax(4)"},
        {"1e", "deserialize failed: Syntax(3)"},
        {"3f", "deserialize failed: Syntax(3)"},
        {"df", "deserialize failed: Syntax(3)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome_of(cat({hex("a4 61 78"), hex(c.value), kW2, kMean, kSsd}), read_spherical<double>),
                  c.message)
            << c.value;
    }
}

TEST(IoReader, NestingBudget) {
    // The record takes one level, so 255 nested arrays fit in a skipped value and 256 do not.
    auto nested = [](std::size_t depth) {
        // Builds one array inside another, each with a single element, around the integer 0. The
        // record's own level plus 255 arrays makes 256 in use; one more array is refused.
        return cat({hex("a4 61 78"), repeat(hex("81"), depth), hex("00"), kW2, kMean, kSsd});
    };
    EXPECT_TRUE(read_both(nested(255), read_spherical<double>).ok());
    EXPECT_EQ(outcome_of(nested(256), read_spherical<double>), "deserialize failed: RecursionLimitExceeded");
    EXPECT_EQ(outcome_of(nested(300), read_spherical<double>), "deserialize failed: RecursionLimitExceeded");
    // A tag costs a level while skipping, and nothing in front of a typed item.
    auto tagged = [](std::size_t depth) {
        return cat({hex("a4 61 78"), repeat(hex("c1"), depth), hex("00"), kW2, kMean, kSsd});
    };
    EXPECT_TRUE(read_both(tagged(255), read_spherical<double>).ok());
    EXPECT_EQ(outcome_of(tagged(256), read_spherical<double>), "deserialize failed: RecursionLimitExceeded");
    // A thousand tags is far more than the budget holds, so this can pass only if tags ahead of a
    // typed read are stepped over without taking levels.
    EXPECT_EQ(*read_both(cat({repeat(hex("c1"), 1000), hex("f9 3c 00")}), [](RecordReader& r) {
        return r.read_float();
    }), 1.0);
    // Every level is given back: a record read after many others still has its whole budget.
    const Bytes many = repeat(kExample1, 300);
    RecordReader r(many);
    // All 300 records go through the same reader. That is more than the budget, so losing even one
    // level per record would exhaust it before the loop ends.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(read_spherical<double>(r).ok());
    EXPECT_EQ(r.budget(), RecordReader::kNestingBudget);
}

// Writes a record with many kinds of field, then cuts it at every length. Each cut must be
// reported as the end of input and never as a syntax or type error, including cuts inside a
// number, a head or a character.
TEST(IoReader, TruncationAnywhereIsTheEndOfInput) {
    using testing::Holder;
    testing::Holder h;
    h.feature = {3.0, {0.1f, -2.0f}, 1e-300};
    h.route = 2;
    h.gate = {7, 0.5, 4.0};
    h.kernel = kFullValue;
    h.labels = {3, -1, 30, std::numeric_limits<std::int64_t>::min()};
    h.count = 1u << 20;
    h.flag = true;
    // The last character takes two bytes, so one of the cuts falls in its middle. That must count
    // as missing input, not as invalid UTF-8.
    h.name = "caf\xc3\xa9";
    h.scale = 0.1;
    Bytes cbor;
    CborSink sink(cbor);
    RecordWriter w(sink);
    testing::write_holder(w, h);
    // The uncut record has to read back first. Otherwise a failure in the loop might come from the
    // written bytes and not from the cut.
    const auto whole = read_both(cbor, testing::read_holder);
    ASSERT_TRUE(whole.ok()) << outcome(whole);
    EXPECT_EQ(*whole, h);
    // Starts at 0, the empty input, and stops one byte short of the whole.
    for (std::size_t n = 0; n < cbor.size(); ++n) {
        const Bytes cut(cbor.begin(), cbor.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(outcome_of(cut, testing::read_holder), kEof) << n;
    }
}

}  // namespace
}  // namespace sorvan::io

namespace sorvan::io {
namespace {

// A record {xs: [numbers], n: count} whose list is bounded by a count that may come after it.
constexpr std::string_view kBoundedNames[] = {"xs", "n"};

// Limits a list by a number found in a Survey from an earlier pass. This is what lets the count
// come after the list in the input and still bound it.
class CountLimits final : public ListLimits {
public:
    using ListLimits::ListLimits;
    ListBound bound(std::span<const PathStep> path) const override {
        const Survey::Entry* n = survey().find("n");
        // Without a usable n, or for a path of more than one step, a default bound is returned.
        // The null test has to come before the look at n->value.
        if (path.size() != 1 || n == nullptr || !n->value) return {};
        return {*n->value};
    }
    std::string refusal(std::span<const PathStep> path, const ListBound& bound, std::uint64_t) const override {
        return "corrupt model: " + path_text(path) + " holds more than " + std::to_string(bound.most);
    }
};

// Reads the record twice, as the loader does: the list, or the first failure as the loader reports it.
std::string read_twice(const Bytes& cbor, std::vector<std::int64_t>* xs = nullptr) {
    // Both passes run this same function, so they ask for the same fields in the same way and
    // differ only in how the reader was set up beforehand.
    const auto read = [](RecordReader& r, std::vector<std::int64_t>& out) -> Status {
        Result<std::uint64_t> seen = r.read_record(Fields{kBoundedNames}, [&](std::size_t i) -> Status {
            if (i == 0) return r.read_signed_array().into(out);
            // The count is read but not kept here. The first pass leaves it in the Survey, and
            // CountLimits looks it up there.
            return r.read_unsigned().into(std::ignore);
        });
        if (!seen) return std::move(seen).error();
        return {};
    };
    // Declared outside the block of the first pass because the limits of the second are built from
    // it.
    Survey survey;
    std::vector<std::int64_t> out;
    {
        RecordReader r(cbor);
        r.survey(survey);
        // Records whether the first pass got through the whole record. The second pass relies on
        // its numbers only in that case.
        survey.complete = read(r, out).ok();
        // A surveying read walks the list without storing it, so nothing is held before its
        // permitted size is known.
        EXPECT_TRUE(out.empty());
    }
    const CountLimits limits(survey);
    RecordReader r(cbor);
    // With a complete survey the list is stored under its bound. Otherwise there is no reliable
    // bound, and the second pass runs just to reach the failure again and report it.
    if (survey.complete) r.limit(limits);
    else r.hold_nothing();
    Status s = read(r, out);
    // Copied before the status is looked at, so the caller also sees what was held when the read
    // failed.
    if (xs != nullptr) *xs = out;
    if (!s) return s.error().render();
    return "ok";
}

TEST(IoReader, TwoPassesHoldNoListBeyondTheSizesInAnyOrder) {
    // Here the list precedes its count, so a single pass would meet three items before learning
    // that two are allowed. The second input has them the other way round, and both must give the
    // same message.
    const Bytes xs_first = hex("a2 62 78 73 43 01 02 03 61 6e 02");  // {xs: h'010203', n: 2}
    const Bytes n_first = hex("a2 61 6e 02 62 78 73 83 01 02 03");   // {n: 2, xs: [1, 2, 3]}
    EXPECT_EQ(read_twice(xs_first), "corrupt model: xs holds more than 2");
    EXPECT_EQ(read_twice(n_first), "corrupt model: xs holds more than 2");
    // Within the bound the list is held.
    std::vector<std::int64_t> xs;
    EXPECT_EQ(read_twice(hex("a2 62 78 73 42 01 02 61 6e 02"), &xs), "ok");
    EXPECT_EQ(xs, (std::vector<std::int64_t>{1, 2}));
    // A list that declares more items than the input holds is a record cut off, whatever its bound.
    EXPECT_EQ(read_twice(hex("a2 61 6e 19 03 e8 62 78 73 99 03 e8 01 02 03")),
              R"(Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))");
    // After a failed first pass the record is read again holding nothing, and fails where it first goes wrong.
    EXPECT_EQ(read_twice(hex("a2 62 78 73 82 01 02 61 6e f9 3c 00"), &xs),
              R"(Semantic(None, "invalid type: floating point `1.0`, expected integer"))");
    // xs held 1 and 2 from the earlier call, so this shows that it was overwritten. The list in
    // this input is valid and precedes the bad count, yet it is still not held.
    EXPECT_TRUE(xs.empty());
}

}  // namespace
}  // namespace sorvan::io
