#pragma once
// Validity of a labelling of the leaf summary, every leaf counting with its weight and its within-leaf scatter.
//
// `centroids` gives the per-cluster mass and mass-weighted centroid with the grand mean; `calinski_harabasz` the
// weighted variance-ratio index (B / (k - 1)) / (W / (N - k)), whose within-cluster scatter W includes each leaf's
// own scatter trace, so a leaf summary scores as the rows it stands for would. Leaf i is paired with labels[i] for
// i < min(leaves, labels); the rest take no part. Single-precision leaves are summed in single precision (weights
// rounded once), and only B, W and the final ratio are double.
//
// `score_leaves` scores a fitted tree's labelled leaves with four indices at once: Calinski-Harabasz,
// Davies-Bouldin (from the clusters' RMS radii and centroid distances) and two weighted silhouettes that compare
// each leaf's mean squared distance to its own cluster's representative with the nearest other one (a medoid
// leaf, or the centroid). The silhouettes use squared distances and are neither clamped nor divided by
// max(a, b), so a badly placed leaf can score below -1. Per-leaf distances and radii run in the leaves'
// precision; ratios, sums and means in double.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../summary/feature.hpp"

namespace sorvan::validity {

template <std::floating_point T>
struct Centroids {
    std::vector<T> sizes;      // k summed leaf weights
    std::vector<T> centroids;  // k rows of dim values, row-major; all zeros for a cluster without positive mass
    std::vector<T> grand_mean; // dim values; zeros when the total weight is not positive
    T total = 0;               // N, the total paired weight
    std::size_t dim = 0;

    std::span<const T> centroid(std::size_t c) const noexcept {
        return std::span<const T>(centroids).subspan(c * dim, dim);
    }
};

template <class F>
struct Validity;

// Requires at least one leaf (the dimension is the first leaf's). A paired label of k or more is a fault.
template <class F>
inline Centroids<typename F::Scalar> centroids(std::span<const F> leaves, std::span<const std::uint64_t> labels,
                                               std::size_t k) {
    return Validity<F>::centroids(leaves, labels, k);
}

// 0 without leaves, for k < 2 or when N <= k; +inf when the within-cluster scatter is not positive.
template <class F>
inline double calinski_harabasz(std::span<const F> leaves, std::span<const std::uint64_t> labels, std::size_t k) {
    return Validity<F>::calinski_harabasz(leaves, labels, k);
}

// The root-mean-square distance of rows from their mean, given their summed squared distance and their weight: 0
// for a weight not above 0, and for a quotient that is negative or NaN.
inline double rms_radius(double scatter, double weight) noexcept {
    if (!(weight > 0.0)) return 0.0;
    const double q = scatter / weight;
    return q > 0.0 ? std::sqrt(q) : 0.0;
}

// The four indices of one labelling, in this order.
struct Scores {
    double calinski_harabasz = 0.0;
    double davies_bouldin = 0.0;
    double medoid_silhouette = 0.0;
    double centroid_silhouette = 0.0;
};

// Scores the leaves whose label is 0 or more (leaf i paired with labels[i] over the shorter of the two) as k
// clusters; every non-negative label must be below k. Clusters without a kept leaf count in k for
// Calinski-Harabasz only. Degenerate cases are results: no kept leaf or k < 2 give 0 for every index, fewer than
// two clusters with mass give 0 for Davies-Bouldin and the silhouettes, and two clusters whose centroids coincide
// give a Davies-Bouldin index of +inf.
template <class F>
inline Scores score_leaves(std::span<const F> leaves, std::span<const std::int64_t> labels, std::size_t k) {
    return Validity<F>::score_leaves(leaves, labels, k);
}

// The scores above over a leaf kind, compiled once per kind in validity.cpp; the free functions forward to them.
template <class F>
struct Validity {
    static Centroids<typename F::Scalar> centroids(std::span<const F> leaves, std::span<const std::uint64_t> labels,
                                                   std::size_t k);
    static double calinski_harabasz(std::span<const F> leaves, std::span<const std::uint64_t> labels, std::size_t k);
    static Scores score_leaves(std::span<const F> leaves, std::span<const std::int64_t> labels, std::size_t k);
};

}  // namespace sorvan::validity
