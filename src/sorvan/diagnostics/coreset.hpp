#pragma once
// A weighted coreset of the leaf summary by sensitivity sampling.
//
// A reference k-means solution on the leaves (3 initialisations of at most 100 iterations, seeded with the
// caller's seed) gives every leaf a sensitivity: 4 w / W_c + 8 cost_i / cost + 2 (w / W_c) C_c / cost, where
// cost_i is the leaf's weight times its squared distance to its centre, C_c and W_c the cost and weight of its
// cluster. The sensitivities sum to 4q + 10 for q clusters of positive weight (4q when every mean sits on its
// centre). `size` leaves are drawn with replacement in proportion to them; a leaf drawn c times is kept once with
// weight c w S / (s size), so each leaf keeps its weight in expectation. The within-leaf scatter, which the leaf
// means do not carry, is reported as one offset.
//
// Costs, sensitivities and draws are double for both precisions; means, distances, traces, the reference
// k-means and the stored weights are in the leaves' precision. A single-precision leaf's weight is rounded to
// single precision wherever it is used.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../summary/feature.hpp"

namespace sorvan::coreset {

// The draws' generator starts at seed XOR this tag.
inline constexpr std::uint64_t DRAW_TAG = 0xc0ffee15badULL;

template <std::floating_point T>
struct Coreset {
    std::vector<std::size_t> indices;  // the chosen leaves, ascending, each once
    std::vector<T> points;             // the chosen leaves' means, row-major, in the order of `indices`
    std::vector<T> weights;            // the coreset weight of each chosen leaf
    T offset = 0;                      // the sum of every leaf's scatter trace
    T reference_cost = 0;              // the inertia of the reference k-means solution
    double total_sensitivity = 0.0;    // S, the sum of the leaf sensitivities
    std::size_t dim = 0;               // the first leaf's dimension; 0 without leaves
};

template <class F>
struct Coresets;

// The coreset of `size` draws aimed at k centres (k 0 counts as 1, k above the leaf count as the leaf count).
// Every leaf is taken with its own weight when size is at least the leaf count or S is not a positive number.
// No leaves give an empty result with every number 0. Every leaf must have the first leaf's dimension.
template <class F>
inline Coreset<typename F::Scalar> sensitivity_coreset(std::span<const F> leaves, std::uint64_t k, std::uint64_t size,
                                                       std::uint64_t seed) {
    return Coresets<F>::sensitivity_coreset(leaves, k, size, seed);
}

// What the estimator hands back, every value widened to double: the coreset with each chosen leaf's RMS radius.
struct Export {
    std::vector<double> points;  // m x dim, row-major
    std::vector<double> weights;
    std::vector<double> radii;
    std::size_t dim = 0;
    double offset = 0.0;
    double reference_cost = 0.0;
    double total_sensitivity = 0.0;
    std::size_t n_leaves = 0;
};

template <class F>
inline Export export_leaves(std::span<const F> leaves, std::uint64_t k, std::uint64_t size, std::uint64_t seed) {
    return Coresets<F>::export_leaves(leaves, k, size, seed);
}

// The functions above, compiled once per leaf kind in coreset.cpp; the free functions forward to them.
template <class F>
struct Coresets {
    static Coreset<typename F::Scalar> sensitivity_coreset(std::span<const F> leaves, std::uint64_t k,
                                                           std::uint64_t size, std::uint64_t seed);
    static Export export_leaves(std::span<const F> leaves, std::uint64_t k, std::uint64_t size, std::uint64_t seed);
};

extern template struct Coresets<Spherical<float>>;
extern template struct Coresets<Spherical<double>>;
extern template struct Coresets<Diagonal<float>>;
extern template struct Coresets<Diagonal<double>>;
extern template struct Coresets<Full<float>>;
extern template struct Coresets<Full<double>>;
extern template struct Coresets<FdSketch<float>>;
extern template struct Coresets<FdSketch<double>>;

}  // namespace sorvan::coreset
