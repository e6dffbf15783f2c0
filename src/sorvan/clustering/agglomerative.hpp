#pragma once
// Agglomerative clustering of a leaf summary under the "average", "weighted", "centroid" and "median" linkages (and
// Ward's, which only a stored head selector names), without a pairwise distance matrix.
//
// Every cluster is a moment summary: mean, weight and spread (the mean squared deviation of its rows from the
// mean). The dissimilarity of two clusters is computed from their summaries when needed, and a merge combines them
// with the linkage's share for the survivor. Each cluster caches its nearest neighbour, so a merge rescans only the
// clusters whose neighbour took part in it. The result is a merge list in merge order, cut by `labels_at`.
//
// With spread included, "average" is the weight-averaged squared distance between the rows of two clusters and
// "weighted" its WPGMA form; "centroid" and "median" compare weighted means and midpoints.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../summary/feature.hpp"
#include "head_fit.hpp"
#include "method.hpp"
#include "ward.hpp"

namespace sorvan::agglomerative {

template <class F>
struct AgglomerativeLeaves;

// The merges of the leaves under `linkage`, in merge order (not sorted by height), each record holding the
// dissimilarity at which its pair was chosen. A pair whose dissimilarity is NaN or +inf is never chosen: the list
// stops early, with fewer than n - 1 records, when no remaining pair has a usable one. Single-precision leaves are
// merged in single precision throughout. No leaves, or one, give an empty list.
template <class F>
inline std::vector<ward::Merge<typename F::Scalar>> dendrogram(std::span<const F> leaves, Linkage linkage) {
    return AgglomerativeLeaves<F>::dendrogram(leaves, linkage);
}

// The function above, compiled in agglomerative.cpp.
template <class F>
struct AgglomerativeLeaves {
    static std::vector<ward::Merge<typename F::Scalar>> dendrogram(std::span<const F> leaves, Linkage linkage);
};

// The cut of an agglomerative merge list: the same as `ward::labels_at`.
template <std::floating_point T>
std::vector<std::uint64_t> labels_at(std::size_t n, std::span<const ward::Merge<T>> merges, std::size_t count) {
    return ward::labels_at<T>(n, merges, count);
}

// The agglomerative head: `dendrogram` under the method's linkage once, then `ward::cut_merges` as the Ward head
// cuts its own (one cluster with a bound of 1). Labels only; no leaves give no labels.
struct AgglomerativeHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                  const Method::Agglomerative& method);
};

}  // namespace sorvan::agglomerative
