#pragma once
// The pieces that persistence messages are made of: numbers as the messages print them, UTF-8 checks, and strings
// quoted with escapes. Every text here is a format that users see, so each rule is exact.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace sorvan::io {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// The shortest decimal that reads back as `x`, positional, never an exponent: 0.1, 1e21 as a 1 and 21 zeros, 1e-7 as
// 0.0000001, 3.0 as 3, -0.0 as -0. Infinities and NaN show as inf, -inf and NaN (a NaN's sign is not shown).
std::string shortest_decimal(double x);

// A measured figure as the warnings and refusals of this library show it: `x` rounded to `digits` significant
// digits, positional as shortest_decimal writes it from 0.001 to 1e6 (1023.4 to three digits as 1020), and beyond
// that range in scientific form without trailing zeros (2.3449e-13 as 2.34e-13, 1e-12 as 1e-12, 1.5e20 as 1.5e+20).
std::string rounded_decimal(double x, int digits);

// `a` and `b` as rounded_decimal writes them, at three significant digits or, where those read alike, at the fewest
// more (up to 17) that tell them apart: a value refused beside the bound it fails, or `b` the bound itself.
std::pair<std::string, std::string> rounded_apart(double a, double b);

// A size in bytes at three significant digits, as rounded_decimal writes them: in decimal units ("8.85 GB", as
// memory is sold and limits are quoted) or binary ones ("8.24 GiB").
enum class ByteUnits { Decimal, Binary };
std::string bytes_text(double bytes, ByteUnits units);

// A setting that a message echoes: as float_text writes it from 0.001 to 1e6 (and 0, inf and NaN), where it reads as
// the caller wrote it, and as rounded_decimal writes it to three digits beyond, where its zeros would fill the line.
std::string setting_text(double x);

// The most characters of a text from a file or the environment that a message of this library echoes: every name
// such a text may hold fits, and a digit string no longer fills a line.
inline constexpr std::size_t ECHOED_MOST = 24;

// UTF-8 `text` as a message echoes it: whole up to `most` characters, else its first most - 3 and "...".
std::string echoed(std::string_view text, std::size_t most = ECHOED_MOST);

// A text the caller passed, as a message quotes it: echoed (ECHOED_MOST characters at most), then quoted with
// escapes (quote), so that neither its length nor its control characters reach the message.
std::string echoed_quote(std::string_view text);

// The refusal of a text that names none of a keyword's values: `message`, which lists them, then ", got " and the
// text as echoed_quote shows it.
std::string with_received(std::string_view message, std::string_view received);

// A float as item descriptions show it: `shortest_decimal` with ".0" appended when it has no decimal point (3.0,
// -0.0), while inf, -inf and NaN stay as they are.
std::string float_text(double x);

std::string int_text(Int128 v);
std::string uint_text(UInt128 v);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> bytes);

// The same check over bytes that arrive in pieces: a character may be split between pieces.
class Utf8Check {
public:
    // False once the bytes so far cannot begin valid UTF-8.
    bool feed(std::span<const std::uint8_t> bytes);
    // True when the bytes fed so far end on a character boundary.
    bool complete() const noexcept { return need_ == 0; }

private:
    int need_ = 0;  // continuation bytes still due
    std::uint8_t lo_ = 0x80;
    std::uint8_t hi_ = 0xbf;
};

// The bytes as text, each maximal ill-formed sequence replaced by one U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// False for the characters that quoted strings escape: the Unicode categories Cc, Cf, Cs, Co, Cn (unassigned), Zl and
// Zp, and Zs other than U+0020.
bool is_printable(char32_t c);

// `text` between double quotes, with \" \\ \t \r \n \0 for those characters and \u{...} (lower-case hexadecimal) for
// every other non-printable one. Bytes that are not UTF-8 count as U+FFFD.
std::string quote(std::string_view text);

}  // namespace sorvan::io
