#pragma once
// Ward's agglomerative clustering of a leaf summary by the nearest-neighbour chain, the merge record that every
// hierarchical head emits, and the cut that turns a merge list into one flat label per leaf.
//
// Clusters are whole clustering features: a merge is `ClusterFeature::merge`, so a merged cluster's weight and mean
// are those of the union of its leaves. The cost of a pair is the growth of the within-cluster sum of squared
// deviations, w_a w_b / (w_a + w_b) |m_a - m_b|^2. The search for the nearest active cluster runs on the pool once
// the active clusters times the dimension reach WARD_PARALLEL_MIN; it picks the least (cost, index), so the merge
// list is the same for any number of threads.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "../summary/feature.hpp"
#include "head_fit.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "method.hpp"
#include "../diagnostics/validity.hpp"

namespace sorvan::ward {

// One merge: cluster `b` joins cluster `a`, which goes on under index a. Both are leaf indices: a cluster is named
// by the slot of a leaf it holds.
template <std::floating_point T>
struct Merge {
    std::uint64_t a = 0;  // survivor
    std::uint64_t b = 0;  // absorbed; no cluster has this index afterwards
    T height = 0;         // the dissimilarity or cost of the merge; its meaning is the producing head's

    bool operator==(const Merge&) const = default;
};

// The nearest-active search fans out from this many (active clusters x dimension).
inline constexpr std::uint64_t WARD_PARALLEL_MIN = 32768;

template <std::floating_point T>
struct Ward;

// The labels after applying the first `count` records of `merges` (all of them when count exceeds the list) to n
// singleton clusters: groups numbered 0, 1, ... by their lowest leaf, so leaf 0 has label 0. Heights are not read.
// n >= 1; a record naming a leaf of n or more is a fault.
template <std::floating_point T>
inline std::vector<std::uint64_t> labels_at(std::size_t n, std::span<const Merge<T>> merges, std::size_t count) {
    return Ward<T>::labels_at(n, merges, count);
}

// The function above, compiled in ward.cpp.
template <std::floating_point T>
struct Ward {
    static std::vector<std::uint64_t> labels_at(std::size_t n, std::span<const Merge<T>> merges, std::size_t count);
};

template <class F>
struct WardLeaves;

// The n - 1 Ward merges of the leaves (n >= 1; no leaves give an empty list), sorted by height with a stable sort,
// so equal heights keep their merge order. Each height is the cost from the survivor's side, in the leaves'
// precision (single-precision weights rounded to float first).
template <class F>
inline std::vector<Merge<typename F::Scalar>> dendrogram(std::span<const F> features) {
    return WardLeaves<F>::dendrogram(features);
}

namespace detail {

// A candidate of the nearest-active search: no index is the largest value, with cost +inf.
template <std::floating_point T>
struct Candidate {
    std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
    T cost = std::numeric_limits<T>::infinity();
};

// The better of two candidates: y when its cost is strictly lower, or equal with a lower index; else x. A NaN cost
// never wins, so the result is the least (cost, index) over the non-NaN candidates for any grouping.
template <std::floating_point T>
Candidate<T> nearer(const Candidate<T>& x, const Candidate<T>& y) noexcept {
    if (y.cost < x.cost || (y.cost == x.cost && y.index < x.index)) return y;
    return x;
}

// The Ward cost of cluster a toward cluster b: ((w_a d^2) w_b) / (w_a + w_b) in T, 0 when the weights sum to 0 or
// less (a NaN sum is not) without computing the distance. The operands come from a's side, so cost(a, b) and
// cost(b, a) may differ in the last bit.
template <class F>
typename F::Scalar cost(const F& a, const F& b) {
    using T = typename F::Scalar;
    const T wa = static_cast<T>(a.w);
    const T wb = static_cast<T>(b.w);
    const T total = wa + wb;
    if (total <= T(0)) return T(0);
    const T d2 = kernels::sq_euclidean<T>(a.mean, b.mean);
    return ((wa * d2) * wb) / total;
}

// The nearest active cluster to cluster a (a itself excluded) under `cost`: on the pool when active.size() times a's
// dimension reaches WARD_PARALLEL_MIN (or overflows), else on the calling thread; the same answer either way.
template <class F>
inline Candidate<typename F::Scalar> nearest_active(std::span<const F> clusters,
                                                    std::span<const std::uint64_t> active, std::uint64_t a) {
    return WardLeaves<F>::nearest_active(clusters, active, a);
}

}  // namespace detail

// The functions above over a leaf type, compiled in ward.cpp.
template <class F>
struct WardLeaves {
    using T = typename F::Scalar;
    static std::vector<Merge<T>> dendrogram(std::span<const F> features);
    static detail::Candidate<T> nearest_active(std::span<const F> clusters, std::span<const std::uint64_t> active,
                                               std::uint64_t a);
};

// The labels of a merge list built once: cut into k clusters with n_clusters given; for n_clusters = 0 cut into
// every count 2, 3, ..., U = min(bound, n) and kept where the Calinski-Harabasz index is strictly highest (the
// smaller count on ties; NaN never wins), the cut into min(U, 2) clusters when no index beats -inf or U < 2. So
// auto_k_max=1 gives one cluster, the most the settings allow. The hierarchical heads share it.
template <class F>
std::vector<std::uint64_t> cut_merges(std::span<const F> leaves, const model::HeadSettings& s,
                                      std::span<const Merge<typename F::Scalar>> merges) {
    const std::size_t n = leaves.size();
    if (!s.automatic()) return labels_at(n, merges, n - s.k);
    const std::uint64_t top = s.search_top(n);
    std::vector<std::uint64_t> best = labels_at(n, merges, n - std::min<std::uint64_t>(top, 2));
    double best_index = -std::numeric_limits<double>::infinity();
    for (std::uint64_t j = 2; j <= top; ++j) {
        interrupt::poll();
        std::vector<std::uint64_t> labels = labels_at(n, merges, n - j);
        const double index = validity::calinski_harabasz(leaves, std::span<const std::uint64_t>(labels), j);
        if (index > best_index) {
            best = std::move(labels);
            best_index = index;
        }
    }
    return best;
}

// The Ward head: `dendrogram` once, then `cut_merges`. Labels only; no
// leaves give no labels.
struct WardHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                  const Method::Ward& method);
};

}  // namespace sorvan::ward
