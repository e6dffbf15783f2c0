#pragma once
// Building blocks of hyperbolic k-means on the upper sheet of the hyperboloid (Lorentz model).
//
// Coordinate 0 of every vector is the time coordinate, the rest are space coordinates. Points and sums are flat,
// row-major blocks of `dim` values each. The head dispatch owns the assignment loop and the restarts; these two
// functions only seed and update, and draw on no generator other than the one `seed_centers` starts from its seed.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvan::hyperbolic {

// Below this Lorentz norm a cluster sum has no usable direction and the centre falls back to the base point.
inline constexpr double NORM_GUARD = 1e-12;

// <a, b>_L = -a0 b0 + sum_{t >= 1} a_t b_t, over the first min(len a, len b) coordinates.
template <std::floating_point T>
T lorentz_inner(std::span<const T> a, std::span<const T> b);

// Squared Lorentz distance of a point to a centre: max(-2 - 2 <x, c>_L, 0), with NaN giving 0.
template <std::floating_point T>
T lorentz_sq_distance(std::span<const T> x, std::span<const T> c);

// sqrt(max(s0^2 - sum_{t >= 1} s_t^2, 0)); a NaN under the root gives 0.
template <std::floating_point T>
T lorentz_norm(std::span<const T> s);

// k centres chosen among the n points (n * dim values), k-means++-style on the squared Lorentz distance, each a
// copy of a point, in the order chosen (k * dim values). Exactly k draws from a SplitMix64 stream started at
// `seed`. Requires dim >= 1, n >= 1 and k >= 1.
template <std::floating_point T>
std::vector<T> seed_centers(std::span<const T> points, std::size_t dim, std::span<const T> weights, std::size_t k,
                            std::uint64_t seed);

template <std::floating_point T>
struct Update {
    std::vector<T> centers;  // k * dim values
    T cost = 0;              // within-cluster sum of squared Lorentz distances, never negative
};

// Turns the per-leaf sum vectors (n * dim values, each p_i = w_i * mean_i) into Lorentzian centroids of the
// clusters given by `labels` (each below k). A cluster without positive weight keeps its centre from `previous`
// (k * dim values).
template <std::floating_point T>
Update<T> update(std::span<const T> sums, std::span<const T> weights, std::span<const std::size_t> labels,
                 std::size_t k, std::size_t dim, std::span<const T> previous);

}  // namespace sorvan::hyperbolic
