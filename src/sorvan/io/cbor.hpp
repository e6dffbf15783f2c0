#pragma once
// CBOR (RFC 8949) item heads and floats, shared by the record writer and reader.

#include <array>
#include <cstddef>
#include <cstdint>

namespace sorvan::io {

enum class Major : std::uint8_t {
    Unsigned = 0,
    Negative = 1,
    Bytes = 2,
    Text = 3,
    Array = 4,
    Map = 5,
    Tag = 6,
    Simple = 7,  // simple values, floats and the break
};

inline constexpr std::uint8_t kIndefinite = 31;
inline constexpr std::uint64_t kFalse = 20;
inline constexpr std::uint64_t kTrue = 21;
inline constexpr std::uint64_t kNull = 22;
inline constexpr std::uint64_t kUndefined = 23;

// One head as read: the initial byte split into major type and additional information, the argument decoded, and
// where it stood. For a float the argument holds the bits of its own width; for a simple value in the two-byte form
// (f8 xx) it holds xx.
struct Head {
    Major major = Major::Unsigned;
    std::uint8_t info = 0;
    std::uint64_t arg = 0;
    std::uint64_t offset = 0;  // of the initial byte, in CBOR bytes from the first byte of the input
    std::uint8_t size = 1;     // bytes the head took

    bool indefinite() const noexcept { return info == kIndefinite; }
    bool is(Major m) const noexcept { return major == m; }
    bool is_break() const noexcept { return major == Major::Simple && info == kIndefinite; }
    bool is_float() const noexcept { return major == Major::Simple && info >= 25 && info <= 27; }
    // A simple value (false, true, null, undefined and the others); not a float or a break.
    bool is_simple() const noexcept { return major == Major::Simple && info <= 24; }
    std::uint64_t simple() const noexcept { return arg; }
    bool is_null_or_undefined() const noexcept {
        return is_simple() && (arg == kNull || arg == kUndefined);
    }
    bool is_bool() const noexcept { return is_simple() && (arg == kFalse || arg == kTrue); }
    // The float's value widened exactly to double; a half or single NaN keeps its sign and significand bits and
    // becomes quiet. Only for is_float().
    double as_double() const noexcept;
};

// The narrowest encoding (f9 + 2, fa + 4 or fb + 8 bytes) whose value, widened back to double, has exactly the 64
// bits of `x`. A NaN goes to half or single width only when it is quiet and the bits that width drops are zero.
struct FloatBytes {
    std::array<std::uint8_t, 9> bytes{};
    std::size_t size = 0;
};
FloatBytes encode_float(double x) noexcept;

double half_to_double(std::uint16_t h) noexcept;
double single_to_double(std::uint32_t s) noexcept;

}  // namespace sorvan::io
