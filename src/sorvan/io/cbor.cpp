/*
 * Converts floating-point values between double and the three widths CBOR stores, choosing the
 * shortest exact form when writing. Encoding tries half, then single, and falls back to all 64
 * bits; decoding widens according to the width the head recorded. NaNs are handled as integer bit
 * patterns in both directions, so that sign and payload do not depend on a floating-point
 * conversion.
 */
#include "cbor.hpp"

#include <bit>
#include <cmath>

namespace sorvan::io {
namespace {

// The top bit of the 52-bit fraction, which is set in a quiet NaN.
constexpr std::uint64_t kQuiet = std::uint64_t{1} << 51;
constexpr std::uint64_t kFracMask = (std::uint64_t{1} << 52) - 1;

// The fraction bits that half (10 kept) and single (23 kept) precision drop.
constexpr std::uint64_t kHalfDropped = (std::uint64_t{1} << 42) - 1;
constexpr std::uint64_t kSingleDropped = (std::uint64_t{1} << 29) - 1;

// Writes the low n bytes of bits most significant first, as CBOR requires: with(0xf9, 0x3c00, 2)
// gives f9 3c 00 and size 3. n is at most 8, since the array holds nine bytes.
FloatBytes with(std::uint8_t initial, std::uint64_t bits, std::size_t n) {
    FloatBytes out;
    out.bytes[0] = initial;
    for (std::size_t i = 0; i < n; ++i) out.bytes[1 + i] = static_cast<std::uint8_t>(bits >> (8 * (n - 1 - i)));
    out.size = n + 1;
    return out;
}

FloatBytes half(std::uint64_t h) { return with(0xf9, h, 2); }
FloatBytes single(std::uint64_t s) { return with(0xfa, s, 4); }

}  // namespace

double half_to_double(std::uint16_t h) noexcept {
    const std::uint64_t sign = std::uint64_t{h} >> 15;
    const unsigned exp = (h >> 10) & 0x1fu;
    const std::uint64_t frac = h & 0x3ffu;
    if (exp == 0) {
        // Exponent 0 means zero or a subnormal, worth frac * 2^-24. The sign is applied
        // afterwards, so 0x8000 becomes -0.0.
        const double v = std::ldexp(static_cast<double>(frac), -24);
        return sign ? -v : v;
    }
    std::uint64_t bits = sign << 63;
    if (exp == 31) {
        bits |= std::uint64_t{0x7ff} << 52 | frac << 42;
        if (frac != 0) bits |= kQuiet;
    } else {
        // Moves the exponent from bias 15 to bias 1023. exp is unsigned, so below 15 the
        // subtraction wraps and the addition brings it back: 1 gives 1009.
        bits |= std::uint64_t{exp - 15 + 1023} << 52 | frac << 42;
    }
    return std::bit_cast<double>(bits);
}

double single_to_double(std::uint32_t s) noexcept {
    if ((s & 0x7f800000u) == 0x7f800000u && (s & 0x7fffffu) != 0) {
        const std::uint64_t sign = std::uint64_t{s} >> 31;
        return std::bit_cast<double>(sign << 63 | std::uint64_t{0x7ff} << 52 | std::uint64_t{s & 0x7fffffu} << 29 |
                                     kQuiet);
    }
    return static_cast<double>(std::bit_cast<float>(s));
}

double Head::as_double() const noexcept {
    if (info == 25) return half_to_double(static_cast<std::uint16_t>(arg));
    if (info == 26) return single_to_double(static_cast<std::uint32_t>(arg));
    return std::bit_cast<double>(arg);
}

FloatBytes encode_float(double x) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t sign = bits >> 63;
    const std::uint64_t biased = (bits >> 52) & 0x7ff;
    const std::uint64_t frac = bits & kFracMask;
    if (biased == 0x7ff) {
        if (frac == 0) return half(sign << 15 | 0x7c00);
        // A signalling NaN is never narrowed: the widening functions set the quiet bit, so its 64
        // bits would not come back.
        if ((frac & kQuiet) && (frac & kHalfDropped) == 0) return half(sign << 15 | 0x7c00 | frac >> 42);
        if ((frac & kQuiet) && (frac & kSingleDropped) == 0) return single(sign << 31 | 0x7f800000 | frac >> 29);
        return with(0xfb, bits, 8);
    }
    if (biased == 0 && frac == 0) return half(sign << 15);
    if (biased != 0) {
        const int e = static_cast<int>(biased) - 1023;
        // The exponents of normal halves, with no fraction bit lost: 1.5 has e = 0 and only the
        // top fraction bit set, giving 0x3e00.
        if (e >= -14 && e <= 15 && (frac & kHalfDropped) == 0) {
            return half(sign << 15 | static_cast<std::uint64_t>(e + 15) << 10 | frac >> 42);
        }
        if (e >= -24 && e < -14) {
            // A half subnormal: the value is h * 2^-24 with h < 1024.
            const std::uint64_t m = (std::uint64_t{1} << 52) | frac;
            // m * 2^(e-52) must equal h * 2^-24, so h is m shifted right by 28 - e. For 2^-15 the
            // shift is 43 and h is 512; a set bit among those shifted out rules half out.
            const int shift = 28 - e;
            if ((m & ((std::uint64_t{1} << shift) - 1)) == 0) return half(sign << 15 | m >> shift);
        }
    }
    const float f = static_cast<float>(x);
    // Comparing bits after the round trip proves single is exact: 65536.0 is too large for half
    // but fits here, while 0.1 changes and takes eight bytes.
    if (std::bit_cast<std::uint64_t>(static_cast<double>(f)) == bits) return single(std::bit_cast<std::uint32_t>(f));
    return with(0xfb, bits, 8);
}

}  // namespace sorvan::io
