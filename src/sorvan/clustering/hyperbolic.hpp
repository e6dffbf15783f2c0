#pragma once
// Hyperbolic k-means on the upper sheet of the hyperboloid (Lorentz model).
//
// Coordinate 0 of every vector is the time coordinate, the rest are space coordinates. Points and sums are flat,
// row-major blocks of `dim` values each. `seed_centers` and `update` are the two steps; `lorentz_kmeans` runs the
// assignment loop and the restarts over a leaf summary, and draws on no generator other than the ones
// `seed_centers` starts from its seeds.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "head_fit.hpp"
#include "method.hpp"

namespace sorvan::hyperbolic {

// Below this Lorentz norm a cluster sum has no usable direction and the centre falls back to the base point.
inline constexpr double NORM_GUARD = 1e-12;

template <std::floating_point T>
struct Lorentz;

// <a, b>_L = -a0 b0 + sum_{t >= 1} a_t b_t, over the first min(len a, len b) coordinates.
template <std::floating_point T>
inline T lorentz_inner(std::span<const T> a, std::span<const T> b) {
    return Lorentz<T>::lorentz_inner(a, b);
}

// Squared Lorentz distance of a point to a centre: max(-2 - 2 <x, c>_L, 0), with NaN giving 0.
template <std::floating_point T>
inline T lorentz_sq_distance(std::span<const T> x, std::span<const T> c) {
    return Lorentz<T>::lorentz_sq_distance(x, c);
}

// sqrt(max(s0^2 - sum_{t >= 1} s_t^2, 0)); a NaN under the root gives 0.
template <std::floating_point T>
inline T lorentz_norm(std::span<const T> s) {
    return Lorentz<T>::lorentz_norm(s);
}

// k centres chosen among the n points (n * dim values), k-means++-style on the squared Lorentz distance, each a
// copy of a point, in the order chosen (k * dim values). Exactly k draws from a SplitMix64 stream started at
// `seed`. Requires dim >= 1, n >= 1 and k >= 1.
template <std::floating_point T>
inline std::vector<T> seed_centers(std::span<const T> points, std::size_t dim, std::span<const T> weights,
                                   std::size_t k, std::uint64_t seed) {
    return Lorentz<T>::seed_centers(points, dim, weights, k, seed);
}

template <std::floating_point T>
struct Update {
    std::vector<T> centers;  // k * dim values
    T cost = 0;              // within-cluster sum of squared Lorentz distances, never negative
};

// Turns the per-leaf sum vectors (n * dim values, each p_i = w_i * mean_i) into Lorentzian centroids of the
// clusters given by `labels` (each below k). A cluster without positive weight keeps its centre from `previous`
// (k * dim values).
template <std::floating_point T>
inline Update<T> update(std::span<const T> sums, std::span<const T> weights, std::span<const std::size_t> labels,
                        std::size_t k, std::size_t dim, std::span<const T> previous) {
    return Lorentz<T>::update(sums, weights, labels, k, dim, previous);
}

// The functions above, compiled in hyperbolic.cpp.
template <std::floating_point T>
struct Lorentz {
    static T lorentz_inner(std::span<const T> a, std::span<const T> b);
    static T lorentz_sq_distance(std::span<const T> x, std::span<const T> c);
    static T lorentz_norm(std::span<const T> s);
    static std::vector<T> seed_centers(std::span<const T> points, std::size_t dim, std::span<const T> weights,
                                       std::size_t k, std::uint64_t seed);
    static Update<T> update(std::span<const T> sums, std::span<const T> weights, std::span<const std::size_t> labels,
                            std::size_t k, std::size_t dim, std::span<const T> previous);
};

// The chosen restart of `lorentz_kmeans`.
template <std::floating_point T>
struct LorentzFit {
    std::vector<std::size_t> labels;  // one centre index per leaf
    std::vector<T> centers;           // k' rows of dim values
    std::size_t dim = 0;
    T cost = 0;
};

// k-means in the Lorentz model over leaves of lifted rows: every leaf sum S_i = w_i mean_i (w_i rounded to T) is
// assigned to the centre with the largest Lorentz inner product and centres move to the Lorentzian centroid of their
// sums, at most max_iter passes. Four restarts seeded seed ^ (r * 40503) (its restart-seed scheme, random.hpp); the
// lowest final cost wins (the earlier restart on ties and against NaN). Faults on no leaves and on leaves of fewer
// than two coordinates.
template <class F>
LorentzFit<typename F::Scalar> lorentz_kmeans(std::span<const F> leaves, std::size_t k, std::size_t max_iter,
                                              std::uint64_t seed);

// The hyperbolic head: `lorentz_kmeans` with k clusters (n_clusters = 0 gives one); labels and the centres of the
// clusters that kept a leaf, each with its index.
struct HyperbolicHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                  const Method::Hyperbolic& method);
};

}  // namespace sorvan::hyperbolic
