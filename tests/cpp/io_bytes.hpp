/*
 * Converts between hex text and byte vectors, and builds larger inputs by joining, repeating or
 * gzipping them. Expected and actual bytes can thus be compared as text, since hex_of prints the
 * form that hex parses.
 */
#pragma once
// Byte strings for the codec tests, written as hex ("a3 61 77") so they read like the format's documentation.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sorvan/io/gzip.hpp"

namespace sorvan::io::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) {
    Bytes out;
    int digit = -1;
    // Characters other than 0-9 and a-f are skipped, capitals included, and do not break a pair:
    // "a 3" is the same as "a3". The first digit waits in digit until its partner arrives, so a
    // lone last digit yields no byte. For "a3", 10 * 16 + 3 = 163.
    for (const char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) continue;
        if (digit < 0) {
            digit = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(digit * 16 + v));
            digit = -1;
        }
    }
    return out;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes repeat(const Bytes& b, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A complete gzip member holding `content`, from our own encoder.
inline Bytes gzip_of(const Bytes& content) {
    GzipEncoder gz;
    (void)gz.write(content);
    return std::move(gz.finish()).value();
}

inline std::string hex_of(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0) s += ' ';
        // The high half comes first: 163 >> 4 is 10, 'a', and 163 & 15 is 3, '3'.
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

}  // namespace sorvan::io::testing
