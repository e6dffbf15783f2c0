/*
 * Pins the exact bytes a RecordWriter emits, using CBOR encodings spelled as lower-case hex pairs
 * separated by spaces. Each check hands a callback to written, which supplies the writer and
 * returns its output as that text. The float cases also turn the text back into bytes and run it
 * through a RecordReader, so both directions must agree bit for bit. The tests build up from
 * single floats and integers, through keys and variants, to whole nested records.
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
#include "sorvan/io/reader.hpp"
#include "sorvan/io/writer.hpp"

namespace sorvan::io {
namespace {

using testing::Bytes;
using testing::hex;
using testing::hex_of;
using testing::written;

// Builds a double from its raw bits, because a decimal literal cannot spell a NaN's sign and
// payload.
double from_bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// Every float the format documents, in its narrowest exact width; read back, each gives the same 64 bits.
TEST(IoWriter, FloatsTakeTheNarrowestExactWidth) {
    struct Case {
        double x;
        const char* bytes;
    };
    // The rows sit on both sides of each width limit. 65504 is the largest finite half, while
    // 65520 would round to infinity there and so moves up to single. 2^-24 is the smallest half
    // subnormal, so 2^-25 needs single as well. For NaNs the payload decides: bit 29 of the double
    // is the lowest bit a single keeps, so 0x7ff8000020000000 fits in fa, while bit 0 forces fb.
    // The signalling NaN stays at full width although its set bits would fit a half.
    const Case cases[] = {
        {0.0, "f9 00 00"},
        {-0.0, "f9 80 00"},
        {1.0, "f9 3c 00"},
        {1.5, "f9 3e 00"},
        {2.0, "f9 40 00"},
        {0.25, "f9 34 00"},
        {0.5, "f9 38 00"},
        {-2.0, "f9 c0 00"},
        {65504.0, "f9 7b ff"},
        {65520.0, "fa 47 7f f0 00"},
        {100000.0, "fa 47 c3 50 00"},
        {1e10, "fa 50 15 02 f9"},
        {std::ldexp(1.0, -24), "f9 00 01"},
        {std::ldexp(3.0, -24), "f9 00 03"},
        {std::ldexp(1.0, -25), "fa 33 00 00 00"},
        {std::ldexp(1.0, -149), "fa 00 00 00 01"},
        {3.4028234663852886e38, "fa 7f 7f ff ff"},
        {1e39, "fb 48 07 82 87 f4 9c 4a 1d"},
        {0.1, "fb 3f b9 99 99 99 99 99 9a"},
        {static_cast<double>(0.1f), "fa 3d cc cc cd"},
        {0.95, "fb 3f ee 66 66 66 66 66 66"},
        {1e300, "fb 7e 37 e4 3c 88 00 75 9c"},
        {1e-300, "fb 01 a5 6e 1f c2 f8 f3 59"},
        {std::numeric_limits<double>::infinity(), "f9 7c 00"},
        {-std::numeric_limits<double>::infinity(), "f9 fc 00"},
        // NaNs: quiet with nothing below the kept bits, then single, then every bit.
        {from_bits(0x7ff8000000000000), "f9 7e 00"},
        {from_bits(0xfff8000000000000), "f9 fe 00"},
        {from_bits(0x7ffc000000000000), "f9 7f 00"},
        {from_bits(0x7ff8000020000000), "fa 7f c0 00 01"},
        {from_bits(0x7ff8000000000001), "fb 7f f8 00 00 00 00 00 01"},
        {from_bits(0x7ff4000000000000), "fb 7f f4 00 00 00 00 00 00"},  // signalling
    };
    for (const Case& c : cases) {
        const std::string bytes = written([&](RecordWriter& w) { w.write_float(c.x); });
        EXPECT_EQ(bytes, c.bytes) << c.bytes;
        const Bytes in = hex(bytes);
        RecordReader r(in);
        Result<double> back = r.read_float();
        // Must be fatal: the next line dereferences the result, which holds a value only on
        // success.
        ASSERT_TRUE(back.ok());
        // Compares bits, not values, since a NaN never equals itself and -0.0 == 0.0 would hide a
        // lost sign.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(c.x)) << c.bytes;
    }
    // A single-precision value is widened first, so it never needs the double width.
    EXPECT_EQ(written([](RecordWriter& w) { w.write_float(0.1f); }), "fa 3d cc cc cd");
    // 2^-149 is subnormal as a float but normal once widened, so narrowing has to produce a
    // subnormal again.
    EXPECT_EQ(written([](RecordWriter& w) { w.write_float(std::numeric_limits<float>::denorm_min()); }),
              "fa 00 00 00 01");
}

TEST(IoWriter, HeadsTakeTheShortestForm) {
    struct Case {
        std::uint64_t n;
        const char* bytes;
    };
    // Arguments up to 23 sit in the low five bits of the head byte; 24 to 27 there announce 1, 2,
    // 4 or 8 big-endian bytes. So 23 is 17, while 24 is 18 18: a marker, then the value.
    const Case cases[] = {
        {0, "00"},
        {23, "17"},
        {24, "18 18"},
        {255, "18 ff"},
        {256, "19 01 00"},
        {65535, "19 ff ff"},
        {65536, "1a 00 01 00 00"},
        {4294967295, "1a ff ff ff ff"},
        {4294967296, "1b 00 00 00 01 00 00 00 00"},
        {18446744073709551615u, "1b ff ff ff ff ff ff ff ff"},
    };
    for (const Case& c : cases) EXPECT_EQ(written([&](RecordWriter& w) { w.write_unsigned(c.n); }), c.bytes);

    struct Signed {
        std::int64_t n;
        const char* bytes;
    };
    // A negative n is stored as -1 - n under the 0x20 type bits: -25 becomes 24, giving 38 18. The
    // minimum becomes 2^63 - 1, which still fits eight bytes.
    const Signed signed_cases[] = {
        {0, "00"},
        {24, "18 18"},
        {-1, "20"},
        {-24, "37"},
        {-25, "38 18"},
        {-256, "38 ff"},
        {-257, "39 01 00"},
        {std::numeric_limits<std::int64_t>::min(), "3b 7f ff ff ff ff ff ff ff"},
    };
    for (const Signed& c : signed_cases) EXPECT_EQ(written([&](RecordWriter& w) { w.write_signed(c.n); }), c.bytes);

    // Only the head is written: 0x80 for an array plus 25 for two bytes gives 99, then 300 as 01
    // 2c.
    EXPECT_EQ(written([](RecordWriter& w) { w.begin_array(300); }), "99 01 2c");
    EXPECT_EQ(written([](RecordWriter& w) { w.begin_map(47); }), "b8 2f");
    EXPECT_EQ(written([](RecordWriter& w) {
                  w.write_bool(false);
                  w.write_bool(true);
                  w.write_null();
              }),
              "f4 f5 f6");
}

TEST(IoWriter, KeysVariantsAndFields) {
    EXPECT_EQ(written([](RecordWriter& w) { w.write_key("w"); }), "61 77");
    EXPECT_EQ(written([](RecordWriter& w) { w.write_key("mean"); }), "64 6d 65 61 6e");
    // A variant without data is just its name as a text string, encoded like a key: 0x60 plus the
    // length, then the characters.
    EXPECT_EQ(written([](RecordWriter& w) { w.write_unit_variant("Ward"); }), "64 57 61 72 64");
    // The last field of a LowRank body.
    EXPECT_EQ(written([](RecordWriter& w) {
                  w.write_key("inv_noise");
                  // Writes its own array head (82 for two elements), then picks a width for each
                  // element separately.
                  w.write_float_array(std::vector<double>{0.5, 0.125});
              }),
              "69 69 6e 76 5f 6e 6f 69 73 65 82 f9 38 00 f9 30 00");
    // A newtype variant holding a record of two floats.
    EXPECT_EQ(written([](RecordWriter& w) {
                  // Emits a one-entry map head (a1) and the name as its key, so exactly one value
                  // must follow, here the map.
                  w.begin_newtype_variant("Chi2");
                  w.begin_map(2);
                  w.write_key("prior_scale");
                  w.write_float(2.0);
                  w.write_key("prior_count");
                  w.write_float(5.0);
              }),
              "a1 64 43 68 69 32 a2 6b 70 72 69 6f 72 5f 73 63 61 6c 65 f9 40 00 6b 70 72 69 6f 72 5f 63 6f 75 6e 74 "
              "f9 45 00");
}

// The worked records: two Spherical features and a Full kernel, byte for byte.
TEST(IoWriter, WorkedRecords) {
    auto spherical = [](double w, auto mean, double ssd) {
        return written([&](RecordWriter& wr) {
            // The count is fixed up front and no call closes the map, so it must match the number
            // of key and value pairs written below.
            wr.begin_map(3);
            wr.write_key("w");
            wr.write_float(w);
            wr.write_key("mean");
            wr.write_float_array(mean);
            wr.write_key("ssd");
            wr.write_float(ssd);
        });
    };
    EXPECT_EQ(spherical(2.0, std::vector<double>{1.0, 0.5}, 0.25),
              "a3 61 77 f9 40 00 64 6d 65 61 6e 82 f9 3c 00 f9 38 00 63 73 73 64 f9 34 00");
    // One array may mix widths: 0.1 takes a double and 100000.0 a single.
    EXPECT_EQ(spherical(3.0, std::vector<double>{0.1, 100000.0}, 1e-300),
              "a3 61 77 f9 42 00 64 6d 65 61 6e 82 fb 3f b9 99 99 99 99 99 9a fa 47 c3 50 00 63 73 73 64 fb 01 a5 "
              "6e 1f c2 f8 f3 59");
    // Single precision: the mean is float, w and ssd stay double.
    EXPECT_EQ(spherical(2.0, std::vector<float>{0.1f, 3.0f}, 0.5),
              "a3 61 77 f9 40 00 64 6d 65 61 6e 82 fa 3d cc cc cd f9 42 00 63 73 73 64 f9 38 00");

    const std::string full = written([](RecordWriter& w) {
        // Unlike begin_newtype_variant, this also writes the inner map head (a2) from the count,
        // so the keys follow directly.
        w.begin_struct_variant("Full", 2);
        w.write_key("means");
        w.begin_array(1);
        w.write_float_array(std::vector<double>{1.0, 2.0});
        w.write_key("chol");
        // One matrix of two rows, each row its own array; the zero above the diagonal is written
        // out too, as f9 00 00.
        w.begin_array(1);
        w.begin_array(2);
        w.write_float_array(std::vector<double>{1.0, 0.0});
        w.write_float_array(std::vector<double>{0.5, 2.0});
    });
    EXPECT_EQ(full,
              "a1 64 46 75 6c 6c a2 65 6d 65 61 6e 73 81 82 f9 3c 00 f9 40 00 64 63 68 6f 6c 81 82 82 f9 3c 00 f9 "
              "00 00 82 f9 38 00 f9 40 00");
}

}  // namespace
}  // namespace sorvan::io
