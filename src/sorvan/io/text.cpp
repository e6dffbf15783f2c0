/*
 * Turns numbers, byte sizes and untrusted text into display strings, and checks UTF-8. The number
 * functions build on two layers: shortest_decimal rearranges the digits of to_chars without an
 * exponent, and rounded_decimal first rounds to a number of significant digits and then mostly
 * hands over to it. Text goes through next_char, which quote and lossy_utf8 call in a loop,
 * advancing by the length it reports. Utf8Check applies the same byte ranges one byte at a time,
 * keeping its place between calls so that input may arrive in pieces.
 */
#include "text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>

namespace sorvan::io {
namespace {

// One step of UTF-8 decoding: a well-formed character, or the maximal ill-formed prefix at `p` (at least one byte).
struct Utf8Step {
    // U+FFFD whenever ok is false. A well-formed U+FFFD in the input gives the same value, so only
    // ok tells the two apart.
    char32_t c;
    std::size_t len;
    bool ok;
};

// Needs n of at least 1, since p[0] is read unconditionally. Lead bytes 0xc0, 0xc1 and those above
// 0xf4 can start no valid character, and a stray continuation byte is refused in the same branch.
// For e2 82 ac, c goes from 0x2 to 0x82 to 0x20ac.
Utf8Step next_char(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t b = p[0];
    if (b < 0x80) return {b, 1, true};
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xbf;
    char32_t c = 0;
    if (b >= 0xc2 && b <= 0xdf) {
        need = 1;
        c = b & 0x1fu;
    } else if (b >= 0xe0 && b <= 0xef) {
        need = 2;
        // A smaller second byte would be an overlong form, a character that fits in fewer bytes;
        // the 0xf0 case below is alike.
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;  // no surrogates
        c = b & 0x0fu;
    } else if (b >= 0xf0 && b <= 0xf4) {
        need = 3;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
        c = b & 0x07u;
    } else {
        return {0xfffd, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // The offending byte is left out of the length, so it is decoded afresh as a possible
        // lead: e2 82 41 yields an ill-formed step of 2 bytes, then 'A'.
        if (i >= n || p[i] < lo || p[i] > hi) return {0xfffd, i, false};
        c = (c << 6) | (p[i] & 0x3fu);
        // The narrowed range applies to the second byte only.
        lo = 0x80;
        hi = 0xbf;
    }
    return {c, need + 1, true};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string shortest_decimal(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // The shortest round-trip digits come from the scientific form; the fixed form of to_chars would print 1e23 as
    // 99999999999999991611392.
    char buf[64];
    // With no precision given, to_chars writes the fewest digits that read back as x.
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_at = sci.find('e');
    const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    std::string digits;
    std::string out;
    for (const char ch : sci.substr(0, e_at)) {
        if (ch == '-') {
            out += '-';
        } else if (ch != '.') {
            digits += ch;
        }
    }
    const int n = static_cast<int>(digits.size());
    // With n digits and one of them before the point, an exponent of n - 1 or more leaves no
    // fraction: 1e23 is "1" and 23 zeros. In the next branch 1.25e+01 splits after exponent + 1 =
    // 2 digits into 12.5, and in the last 1.5e-07 puts 6 zeros between "0." and 15.
    if (exponent >= n - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    } else if (exponent >= 0) {
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

// Rounds through text and back, so that shortest_decimal drops the padding zeros: 1234.5 at 3
// digits becomes 1.23e+03, then 1230.
std::string rounded_decimal(double x, int digits) {
    if (!std::isfinite(x) || digits < 1) return shortest_decimal(x);
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, digits - 1);
    // Starts as x because from_chars leaves it untouched when the rounded text is out of range, as
    // when the largest double rounds up to 1.80e+308.
    double rounded = x;
    std::from_chars(buf, res.ptr, rounded, std::chars_format::scientific);
    const double size = std::fabs(rounded);
    if (size == 0.0 || (size >= 1e-3 && size <= 1e6)) return shortest_decimal(rounded);
    // Far from 1 the zeros would have to be counted: the scientific form, without the mantissa's trailing zeros.
    const auto sci = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::scientific, digits - 1);
    const std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
    const std::size_t e_at = text.find('e');
    std::string_view mantissa = text.substr(0, e_at);
    if (mantissa.find('.') != std::string_view::npos) {
        while (mantissa.back() == '0') mantissa.remove_suffix(1);
        if (mantissa.back() == '.') mantissa.remove_suffix(1);
    }
    return std::string(mantissa) + std::string(text.substr(e_at));
}

// Adds digits until the two texts differ: 1.2341 and 1.2344 agree at 3 and 4 digits and come apart
// at 5. Equal values stop at MOST with equal texts.
std::pair<std::string, std::string> rounded_apart(double a, double b) {
    constexpr int MOST = 17;  // a double's shortest form never needs more
    for (int digits = 3;; ++digits) {
        std::string ta = rounded_decimal(a, digits);
        std::string tb = rounded_decimal(b, digits);
        if (ta != tb || digits == MOST) return {std::move(ta), std::move(tb)};
    }
}

std::string bytes_text(double bytes, ByteUnits units) {
    static constexpr const char* DECIMAL[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static constexpr const char* BINARY[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    const bool binary = units == ByteUnits::Binary;
    const double step = binary ? 1024.0 : 1000.0;
    // A decimal size moves up a unit where three digits would round it to 1000.
    const double up = binary ? 1024.0 : 999.5;
    std::size_t unit = 0;
    // 999700 decimal bytes become 999.7, still at least 999.5, then 0.9997, printed as "1 MB" and
    // not "1000 kB". Sizes past the last unit stay in it.
    while (bytes >= up && unit + 1 < std::size(DECIMAL)) {
        bytes /= step;
        ++unit;
    }
    return rounded_decimal(bytes, 3) + " " + (binary ? BINARY : DECIMAL)[unit];
}

// Counts characters as bytes that are not UTF-8 continuations, so a cut never splits a well-formed
// character. The dots count towards the limit: eight letters with most = 6 keep three and add
// "...". Below 3 there is no room for the dots and the text is returned whole.
std::string echoed(std::string_view text, std::size_t most) {
    const auto starts = [&](std::size_t i) { return (static_cast<std::uint8_t>(text[i]) & 0xc0) != 0x80; };
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) characters += starts(i);
    if (characters <= most || most < 3) return std::string(text);
    std::size_t at = 0;
    for (std::size_t kept = 0; at < text.size(); ++at) {
        // kept advances only at a character start, so the continuation bytes of the last kept
        // character are passed over before the break.
        if (starts(at) && kept++ == most - 3) break;
    }
    return std::string(text.substr(0, at)) + "...";
}

std::string echoed_quote(std::string_view text) { return quote(echoed(text)); }

std::string with_received(std::string_view message, std::string_view received) {
    return std::string(message) + ", got " + echoed_quote(received);
}

// Between 1e-3 and 1e6 the value is shown in full; outside, 1234567 becomes 1.23e+06.
std::string setting_text(double x) {
    const double size = std::fabs(x);
    if (!std::isfinite(x) || size == 0.0 || (size >= 1e-3 && size <= 1e6)) return float_text(x);
    return rounded_decimal(x, 3);
}

// The added ".0" keeps a whole number recognisable as a float: 3 gives "3.0". NaN and the
// infinities stay bare.
std::string float_text(double x) {
    std::string s = shortest_decimal(x);
    if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string uint_text(UInt128 v) {
    // The largest 128-bit value has 39 digits. They are filled in from the end, and the do loop
    // makes zero print as "0".
    char buf[40];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

std::string int_text(Int128 v) {
    if (v >= 0) return uint_text(static_cast<UInt128>(v));
    // The magnitude of the smallest value does not fit the signed type; negate in the unsigned one.
    std::string s = "-";
    s += uint_text(UInt128(0) - static_cast<UInt128>(v));
    return s;
}

bool valid_utf8(std::span<const std::uint8_t> bytes) {
    Utf8Check check;
    // feed accepts input that stops inside a character; complete must be asked as well to refuse a
    // truncated end.
    return check.feed(bytes) && check.complete();
}

// need_ counts the continuation bytes still due, and lo_ and hi_ bound the next one. All three
// outlive the call, so a character may be split between two pieces. A false return leaves them as
// they were at the offending byte.
bool Utf8Check::feed(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) {
        if (need_ > 0) {
            if (b < lo_ || b > hi_) return false;
            --need_;
            // Back to the full range after each continuation byte; leads that narrow nothing set
            // no range themselves and rely on this.
            lo_ = 0x80;
            hi_ = 0xbf;
        } else if (b >= 0x80) {
            if (b >= 0xc2 && b <= 0xdf) {
                need_ = 1;
            } else if (b >= 0xe0 && b <= 0xef) {
                need_ = 2;
                if (b == 0xe0) lo_ = 0xa0;
                if (b == 0xed) hi_ = 0x9f;
            } else if (b >= 0xf0 && b <= 0xf4) {
                need_ = 3;
                if (b == 0xf0) lo_ = 0x90;
                if (b == 0xf4) hi_ = 0x8f;
            } else {
                return false;
            }
        }
    }
    return true;
}

// Each maximal ill-formed prefix becomes one U+FFFD, not one per byte. The result can outgrow the
// reserved size, as a single bad byte turns into three.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step s = next_char(bytes.data() + i, bytes.size() - i);
        if (s.ok) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), s.len);
        } else {
            append_utf8(out, 0xfffd);
        }
        i += s.len;
    }
    return out;
}

std::string quote(std::string_view text) {
    const auto bytes = as_bytes(text);
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step s = next_char(bytes.data() + i, bytes.size() - i);
        switch (s.c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (!is_printable(s.c)) {
                    char hex[16];
                    const auto res = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(s.c), 16);
                    out += "\\u{";
                    out.append(hex, res.ptr);
                    out += '}';
                } else if (s.ok) {
                    // Well-formed characters are copied from the source bytes; ill-formed ones
                    // must not be, or the quoted text would no longer be valid UTF-8.
                    out.append(text.substr(i, s.len));
                } else {
                    append_utf8(out, 0xfffd);
                }
        }
        i += s.len;
    }
    out += '"';
    return out;
}

}  // namespace sorvan::io
