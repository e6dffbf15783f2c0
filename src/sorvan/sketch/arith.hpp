#pragma once
// The two pieces of arithmetic both quantile sketches fix exactly: an integer power by repeated squaring and the
// saturating conversion of a double to a count. Level sizes, bucket values and query ranks all pass through them,
// so their rounding decides results and must not depend on the platform's pow.

#include <cmath>
#include <cstdint>

namespace sorvan::sketch {

// The refusal of an update or merge that would take a sketch's count of values past 2^64 - 1.
inline constexpr const char* MSG_COUNT_OVERFLOW =
    "the sketch would count more than 18446744073709551615 values, the most its 64-bit count holds";

}  // namespace sorvan::sketch

namespace sorvan::sketch::detail {

// base^e by squaring from the lowest bit of e upwards: the base when e is odd, else 1.0, then for each further bit
// the base is squared and multiplied in when that bit is set.
constexpr double pow_by_squaring(double base, std::uint64_t e) noexcept {
    double r = (e & 1) != 0 ? base : 1.0;
    while ((e >>= 1) != 0) {
        base *= base;
        if ((e & 1) != 0) r *= base;
    }
    return r;
}

// A double as an unsigned 64-bit count: NaN and negative values give 0, 2^64 and above give 2^64 - 1, anything
// else is truncated toward zero.
inline std::uint64_t saturating_u64(double x) noexcept {
    constexpr double two_pow_64 = 18446744073709551616.0;
    if (!(x > 0.0)) return 0;
    if (x >= two_pow_64) return UINT64_MAX;
    return static_cast<std::uint64_t>(x);
}

}  // namespace sorvan::sketch::detail
