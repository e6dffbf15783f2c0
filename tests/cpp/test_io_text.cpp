#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sorvan/io/text.hpp"

namespace sorvan::io {
namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(IoText, FloatsAreShortestAndPositional) {
    struct Case {
        double x;
        const char* decimal;
        const char* described;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.1, "0.1", "0.1"},
        {3.0, "3", "3.0"},
        {-0.0, "-0", "-0.0"},
        {1.5, "1.5", "1.5"},
        {-2.5e-3, "-0.0025", "-0.0025"},
        {1e-7, "0.0000001", "0.0000001"},
        {1e21, "1000000000000000000000", "1000000000000000000000.0"},
        // The fixed form of to_chars gives 99999999999999991611392 here.
        {1e23, "100000000000000000000000", "100000000000000000000000.0"},
        {18446744073709551616.0, "18446744073709552000", "18446744073709552000.0"},
        {123456.789, "123456.789", "123456.789"},
        {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
        {inf, "inf", "inf"},
        {-inf, "-inf", "-inf"},
        {nan, "NaN", "NaN"},
        {-nan, "NaN", "NaN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortest_decimal(c.x), c.decimal);
        EXPECT_EQ(float_text(c.x), c.described);
    }
    // The smallest subnormal: 323 zeros after the point, then its one digit.
    EXPECT_EQ(shortest_decimal(5e-324), "0." + std::string(323, '0') + "5");
    // Every finite value reads back as itself.
    for (const double x : {0.1, 1e-300, 1.7976931348623157e308, 2.2250738585072014e-308, 1.0 / 3.0}) {
        EXPECT_EQ(std::stod(shortest_decimal(x)), x);
    }
}

// A measured figure keeps three significant digits; below 0.001 and above 1e6 it takes the scientific form, so that
// no one counts zeros. The range is judged on the rounded value (0.00099996 rounds to 0.001).
TEST(IoText, RoundedFiguresAreScientificFarFromOne) {
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {1.1234e-21, "1.12e-21"}, {2.3449e-13, "2.34e-13"}, {1e-12, "1e-12"}, {1e-18, "1e-18"},
        {-4.8449e-7, "-4.84e-07"}, {0.000999, "9.99e-04"}, {0.00099996, "0.001"}, {0.0012345, "0.00123"},
        {0.0999999, "0.1"}, {5.2878, "5.29"}, {161.26, "161"}, {1023.4, "1020"}, {999999.0, "1000000"},
        {1000400.0, "1000000"}, {1234567.0, "1.23e+06"}, {1.5e20, "1.5e+20"}, {0.0, "0"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(rounded_decimal(c.x, 3), c.text) << c.x;
}

// A value refused beside its bound keeps three digits unless they read as the bound; then the fewest more that
// tell the two apart (17 at most, as far as doubles differ).
TEST(IoText, AValueBesideItsBoundTakesTheDigitsThatTellThemApart) {
    const double edge = std::ldexp(1.0, 495);
    const struct {
        double value, bound;
        const char* value_text;
        const char* bound_text;
    } cases[] = {
        {1.5, 1.0, "1.5", "1"},
        {1.0000001, 1.0, "1.0000001", "1"},
        {-2.5000000000000004, -2.5, "-2.5000000000000004", "-2.5"},
        {std::nextafter(edge, 1e308), edge, "1.022934564967545e+149", "1.022934564967544e+149"},
        {-5e-324, 0.0, "-4.94e-324", "0"},
        {std::numeric_limits<double>::quiet_NaN(), 1.0, "NaN", "1"},
    };
    for (const auto& c : cases) {
        const auto [value, bound] = rounded_apart(c.value, c.bound);
        EXPECT_EQ(value, c.value_text) << c.value;
        EXPECT_EQ(bound, c.bound_text) << c.value;
    }
}

// Sizes at three significant digits: a decimal unit once three digits would read 1000, a binary one from 1024.
TEST(IoText, BytesInDecimalOrBinaryUnits) {
    const struct {
        double bytes;
        ByteUnits units;
        const char* text;
    } cases[] = {
        {0.0, ByteUnits::Decimal, "0 bytes"},
        {999.4, ByteUnits::Decimal, "999 bytes"},
        {999.5, ByteUnits::Decimal, "1 kB"},
        {8.85e9, ByteUnits::Decimal, "8.85 GB"},
        {2e27, ByteUnits::Decimal, "2000 YB"},
        {1023.0, ByteUnits::Binary, "1020 bytes"},
        {1024.0, ByteUnits::Binary, "1 KiB"},
        {8.85e9, ByteUnits::Binary, "8.24 GiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(bytes_text(c.bytes, c.units), c.text) << c.bytes;
}

// A text from a file or the environment is echoed whole up to 24 characters (not bytes), else by its first 21 and
// "...": no echo fills a message, and no digit string runs to 30 digits.
TEST(IoText, EchoedTextsAreCutToTheirFirstCharacters) {
    std::string wide;
    for (int i = 0; i < 30; ++i) wide += "\xe5\x9b\x9b";  // U+56DB, three bytes each
    std::string wide_head;
    for (int i = 0; i < 21; ++i) wide_head += "\xe5\x9b\x9b";
    EXPECT_EQ(echoed("sketchy"), "sketchy");
    EXPECT_EQ(echoed(std::string(24, '9')), std::string(24, '9'));
    EXPECT_EQ(echoed(std::string(100000, '9')), std::string(21, '9') + "...");
    EXPECT_EQ(echoed(wide), wide_head + "...");
    EXPECT_EQ(echoed(""), "");
}

// A setting reads as the caller wrote it where its digits are few; far from 1 it takes the figures' scientific form.
TEST(IoText, SettingsAreEchoedAsWrittenNearOneAndScientificFarFromIt) {
    const struct {
        double x;
        const char* text;
    } cases[] = {
        {10.0, "10.0"}, {0.25, "0.25"}, {0.001, "0.001"}, {1e6, "1000000.0"}, {1.2345, "1.2345"},
        {1e-300, "1e-300"}, {1.23456e12, "1.23e+12"}, {-5e-324, "-4.94e-324"}, {0.0, "0.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(setting_text(c.x), c.text) << c.x;
}

TEST(IoText, IntegersOf128Bits) {
    const Int128 min = -(Int128(1) << 126) * 2;
    const UInt128 max = ~UInt128(0);
    EXPECT_EQ(int_text(0), "0");
    EXPECT_EQ(int_text(-1), "-1");
    EXPECT_EQ(int_text(min), "-170141183460469231731687303715884105728");
    EXPECT_EQ(uint_text(max), "340282366920938463463374607431768211455");
    EXPECT_EQ(int_text(-9223372036854775807 - 2 * Int128(1)), "-9223372036854775809");
}

TEST(IoText, Utf8ChecksAreStrictAndSurvivePieces) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},
        {"\xc3\xa9", true},               // é
        {"\xf0\x9f\x98\x80", true},       // U+1F600
        {"\xc0\xaf", false},              // overlong
        {"\xed\xa0\x80", false},          // surrogate
        {"\xf4\x90\x80\x80", false},      // above U+10FFFF
        {"\xe2\x82", false},              // cut short
        {"\xff", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_utf8(as_bytes(c.bytes)), c.valid) << c.bytes;
        // The same bytes fed one at a time.
        Utf8Check check;
        bool ok = true;
        for (const std::uint8_t b : as_bytes(c.bytes)) ok = ok && check.feed({&b, 1});
        EXPECT_EQ(ok && check.complete(), c.valid) << c.bytes;
    }
}

TEST(IoText, LossyReplacesEachMaximalIllFormedSequence) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\xff" "A", fffd + "A"},
        {"\xe0\x80", fffd + fffd},               // e0 takes a0..bf next
        {"\xf0\x90\x80", fffd},                  // one cut-short character
        {"\xed\xa0\x80", fffd + fffd + fffd},    // a surrogate is three bad bytes
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(lossy_utf8(as_bytes(c.in)), c.out);
}

TEST(IoText, QuotedEscapesWhatIsNotPrintable) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {R"(a"b\c)", R"("a\"b\\c")"},
        {std::string("t\tr\rn\n0\0e", 9), R"("t\tr\rn\n0\0e")"},
        {"\x01\x7f", R"("\u{1}\u{7f}")"},
        {"a b", R"("a b")"},                              // U+0020 stands
        {"\xc2\xa0", R"("\u{a0}")"},                      // no-break space, Zs
        {"\xc2\xad", R"("\u{ad}")"},                      // soft hyphen, Cf
        {"\xe2\x80\xa8", R"("\u{2028}")"},                // line separator, Zl
        {"\xcd\xb8", R"("\u{378}")"},                     // unassigned
        {"\xee\x80\x80", R"("\u{e000}")"},                // private use
        {"e\xcc\x81", "\"e\xcc\x81\""},                   // a combining mark stands
        {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
        {"'", R"("'")"},
    };
    for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

}  // namespace
}  // namespace sorvan::io
