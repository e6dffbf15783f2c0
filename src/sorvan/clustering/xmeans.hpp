#pragma once
// X-means on the leaf summary: the number of clusters is chosen by splitting.
//
// Starting from one or two clusters, every cluster with room left is tried as a local 2-means; a split is kept when
// the BIC of a spherical Gaussian model is strictly higher for the two halves than for the whole. After every pass
// with a split, Lloyd iterations refine all centres, and the best-scoring clustering met on the way is returned.
// Leaves enter as weighted points whose scatter traces count in the residuals.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kmeans.hpp"

namespace sorvan::xmeans {

// Floor of the shared variance, so that leaves without spread keep finite scores.
inline constexpr double VARIANCE_FLOOR = 1e-12;

template <std::floating_point T>
struct XMeans;

// BIC of the leaves under `labels` (one per leaf, each below k) and k centres (k rows of d values): the
// log-likelihood of k spherical Gaussians with weights n_j / N and one shared variance estimated from all residuals
// (within-leaf scatter included), less (k (d + 1) / 2) ln N. Higher is better.
template <std::floating_point T>
inline T bic_score(const model::LeafView<T>& leaves, std::span<const std::size_t> labels, std::span<const T> centers,
                   std::size_t k, std::size_t d) {
    return XMeans<T>::bic_score(leaves, labels, centers, k, d);
}

// Chooses at most min(n, k_max) clusters; k_min = 1 starts from one cluster, anything larger from two. The
// dispatcher passes k_min = min(n_clusters, 2) and k_max = n_clusters, or k_min = 2 and its automatic bound.
// Every k-means call starts its own stream: `seed` for the start, seed ^ (pass << 32) ^ cluster for a trial split.
// Faults "need at least one feature" on an empty summary.
template <std::floating_point T>
inline kmeans::KMeans<T> xmeans(const model::LeafView<T>& leaves, std::size_t k_min, std::size_t k_max,
                                std::size_t max_iter, std::uint64_t seed) {
    return XMeans<T>::xmeans(leaves, k_min, k_max, max_iter, seed);
}

// The functions above, compiled in xmeans.cpp.
template <std::floating_point T>
struct XMeans {
    static T bic_score(const model::LeafView<T>& leaves, std::span<const std::size_t> labels,
                       std::span<const T> centers, std::size_t k, std::size_t d);
    static kmeans::KMeans<T> xmeans(const model::LeafView<T>& leaves, std::size_t k_min, std::size_t k_max,
                                    std::size_t max_iter, std::uint64_t seed);
};

// The x-means head: `xmeans` from min(k, 2) up to the requested count, or for n_clusters = 0 from 2 up to the
// search's bound. Labels only.
struct XMeansHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::XMeans& method);
};

}  // namespace sorvan::xmeans
