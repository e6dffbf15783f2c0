#pragma once
// SplitMix64: the generator behind every seeded draw of the library.
//
// Restarts take their seeds in one of three ways, each kept as it is because the results of its heads are defined
// by it: the EM heads (best_of_restarts) seed restart r with seed + r; k-means and fuzzy c-means continue one stream
// started at seed, restart r drawing where restart r - 1 stopped; hyperbolic k-means seeds restart r with
// seed ^ (r * 40503).

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sorvan {

struct SplitMix64 {
    std::uint64_t state = 0;

    constexpr explicit SplitMix64(std::uint64_t seed = 0) noexcept : state(seed) {}

    // The state steps by this constant per draw.
    static constexpr std::uint64_t INCREMENT = 0x9E3779B97F4A7C15ULL;

    // The state advances and is stored back before the output is formed.
    constexpr std::uint64_t next_u64() noexcept {
        state += INCREMENT;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // Uniform in [0, 1) with 53 random bits.
    constexpr double uniform() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

    // Skips n draws at once (the state is a counter), so independent tasks can start where a sequential run of
    // draws would have reached.
    constexpr void discard(std::uint64_t n) noexcept { state += n * INCREMENT; }

    // Index below m, taken modulo m on the full 64-bit output (m must be positive).
    constexpr std::uint64_t below(std::uint64_t m) noexcept { return next_u64() % m; }

    // A standard normal deviate from two uniforms, u1 (the radius) drawn before u2 (the angle):
    // sqrt(-2 ln max(u1, 1e-300)) cos(2 pi u2), all in double. The sine partner is never formed, so every deviate
    // costs exactly two draws.
    double normal() noexcept {
        const double u1 = uniform();
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(std::max(u1, 1e-300))) * std::cos(6.283185307179586 * u2);
    }
};

}  // namespace sorvan
