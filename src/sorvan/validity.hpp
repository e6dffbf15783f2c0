#pragma once
// Validity of a labelling of the leaf summary, every leaf counting with its weight and its within-leaf scatter.
//
// `centroids` gives the per-cluster mass and mass-weighted centroid with the grand mean; `calinski_harabasz` the
// weighted variance-ratio index (B / (k - 1)) / (W / (N - k)), whose within-cluster scatter W includes each leaf's
// own scatter trace, so a leaf summary scores as the rows it stands for would. Leaf i is paired with labels[i] for
// i < min(leaves, labels); the rest take no part. Single-precision leaves are summed in single precision (weights
// rounded once), and only B, W and the final ratio are double.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "feature.hpp"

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

// Requires at least one leaf (the dimension is the first leaf's). A paired label of k or more is a fault.
template <class F>
Centroids<typename F::Scalar> centroids(std::span<const F> leaves, std::span<const std::uint64_t> labels,
                                        std::size_t k);

// 0 without leaves, for k < 2 or when N <= k; +inf when the within-cluster scatter is not positive.
template <class F>
double calinski_harabasz(std::span<const F> leaves, std::span<const std::uint64_t> labels, std::size_t k);

}  // namespace sorvan::validity
