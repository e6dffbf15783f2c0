#pragma once
// Weighted k-means on a leaf summary: k-means++ seeding, Lloyd iterations pruned by Hamerly's bounds, restarts.
//
// Each leaf is one point at its mean with its weight; its scatter trace (the within-leaf sum of squared
// deviations) adds to the sampling mass of the seeding and to the inertia, so the inertia measures the
// within-cluster sum of squares of every row the leaves stand for. Results depend only on the inputs and the
// seed: every sum runs in index order and the parallel passes write one slot per point.
//
// The core works on the flat leaf table (`model::LeafView`, leaf_table.hpp); the feature overloads of `kmeans` and
// `cop_kmeans` build it from any clustering feature kind.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "../base/fault.hpp"
#include "head_fit.hpp"
#include "leaf_table.hpp"
#include "method.hpp"
#include "../base/random.hpp"

namespace sorvan::kmeans {

// The result of weighted k-means and of the Lloyd iterations.
template <std::floating_point T>
struct KMeans {
    std::vector<std::size_t> labels;  // one cluster index per point, in point order, each below k
    std::vector<T> centers;           // k rows of `dim` values, row-major; row j is the centre of label j
    T inertia = 0;                    // sum over points of cost + weight * squared distance to its centre
    std::size_t dim = 0;

    std::span<const T> center(std::size_t j) const noexcept {
        return std::span<const T>(centers).subspan(j * dim, dim);
    }
};

// What the Lloyd iterations did: one entry per assignment pass (entry 0 is the initial nearest-centre scan, n * k
// distances), counting squared-distance evaluations. Filled only on request.
struct LloydStats {
    std::size_t iterations = 0;
    std::vector<std::uint64_t> distance_evaluations;
};

template <std::floating_point T>
struct KMeansSteps;

// Weighted k-means of the points into k clusters: n_init restarts (0 counts as 1), each seeded by
// `kmeans_plus_plus` and refined by at most max_iter Lloyd iterations; restart r draws from the one SplitMix64
// stream started at `seed`, where restart r - 1's seeding stopped (its restart-seed scheme, random.hpp). The
// lowest inertia wins; ties keep the earlier restart and a NaN inertia never replaces a number. Faults
// "k must be >= 1" and "need at least k features".
template <std::floating_point T>
inline KMeans<T> kmeans(const model::LeafView<T>& points, std::size_t k, std::size_t max_iter, std::size_t n_init,
                        std::uint64_t seed) {
    return KMeansSteps<T>::kmeans(points, k, max_iter, n_init, seed);
}

// k centres (k rows of dim values, row-major), each a copy of a point, chosen by greedy k-means++: the first by
// weight, each further one the best of 2 + floor(ln k) candidates drawn by weight * D^2 + cost. Takes exactly
// 1 + (k - 1) * (2 + floor(ln k)) draws from `state`. Requires 1 <= k <= n.
template <std::floating_point T>
inline std::vector<T> kmeans_plus_plus(const model::LeafView<T>& points, std::size_t k, SplitMix64& state) {
    return KMeansSteps<T>::kmeans_plus_plus(points, k, state);
}

// Lloyd iterations from the given k centres (taken over), pruned by one upper and one lower bound per point. Stops
// on the first iteration that changes no label, or after max_iter iterations (0: the centres are only measured).
template <std::floating_point T>
inline KMeans<T> lloyd_hamerly(const model::LeafView<T>& points, std::vector<T> centers, std::size_t k,
                               std::size_t max_iter, LloydStats* stats = nullptr) {
    return KMeansSteps<T>::lloyd_hamerly(points, std::move(centers), k, max_iter, stats);
}

// Moves every centre (rows of dim values) to the weighted mean of the points labelled with it. A centre whose
// members weigh nothing (mass not > 0) takes a copy of the point with the largest weight * squared distance to its
// own centre, each such centre in index order taking a different point. Labels are not changed.
template <std::floating_point T>
inline void update_centers(std::span<T> centers, std::span<const T> points, std::span<const T> weights,
                           std::span<const std::size_t> labels, std::size_t dim) {
    KMeansSteps<T>::update_centers(centers, points, weights, labels, dim);
}

// Weighted k-means on a slice of leaf features (any clustering feature kind).
template <model::FeatureSlice R>
auto kmeans(const R& leaves, std::size_t k, std::size_t max_iter, std::size_t n_init, std::uint64_t seed) {
    const auto summary = model::leaf_table(leaves);
    return kmeans(summary.view(), k, max_iter, n_init, seed);
}

// Why constrained k-means gave no labels.
enum class CopError : std::uint8_t {
    Contradictory,  // a cannot-link pair lies inside one must-link group
    Infeasible,     // every restart met a group that no centre could take
};

// Two leaf indices.
using LeafPair = std::pair<std::uint64_t, std::uint64_t>;

// One label per leaf, each a centre index below max(1, min(k, number of groups)) and not renumbered (a centre may
// end without leaves), or the reason there is none.
using CopResult = std::variant<std::vector<std::size_t>, CopError>;

// COP-k-means of the leaves under must-link and cannot-link pairs. Must-linked leaves merge, transitively, into
// groups (numbered by their lowest leaf) that move as one point with their summed weight, weighted mean and total
// scatter. Each pass places the groups heaviest first, each at the nearest centre that holds no group it is
// cannot-linked to in the same pass, then moves the centres as `update_centers` does; a restart stops when a pass
// repeats the previous one, after max_iter passes (0 counts as 1), or, failing, when a group finds no centre.
// n_init restarts (0 counts as 4) draw their k-means++ seeds from one SplitMix64 stream started at `seed`, each
// where the previous one stopped, and the lowest cost (the within-cluster sum of squares of the leaves, scatter
// included) wins: ties keep the earlier restart and a NaN cost never replaces a number. A pair naming a leaf
// outside the view is ignored. The passes run on the calling thread (the seeding and the centre update keep their
// row-parallel maps from 4096 groups on, which change no result). Fault "need at least one feature" without leaves.
template <std::floating_point T>
inline CopResult cop_kmeans(const model::LeafView<T>& leaves, std::size_t k, std::span<const LeafPair> must_link,
                            std::span<const LeafPair> cannot_link, std::size_t max_iter, std::size_t n_init,
                            std::uint64_t seed) {
    return KMeansSteps<T>::cop_kmeans(leaves, k, must_link, cannot_link, max_iter, n_init, seed);
}

// The functions above and `detail::bic_score` below, compiled in kmeans.cpp.
template <std::floating_point T>
struct KMeansSteps {
    static KMeans<T> kmeans(const model::LeafView<T>& points, std::size_t k, std::size_t max_iter, std::size_t n_init,
                            std::uint64_t seed);
    static std::vector<T> kmeans_plus_plus(const model::LeafView<T>& points, std::size_t k, SplitMix64& state);
    static KMeans<T> lloyd_hamerly(const model::LeafView<T>& points, std::vector<T> centers, std::size_t k,
                                   std::size_t max_iter, LloydStats* stats = nullptr);
    static void update_centers(std::span<T> centers, std::span<const T> points, std::span<const T> weights,
                               std::span<const std::size_t> labels, std::size_t dim);
    static CopResult cop_kmeans(const model::LeafView<T>& leaves, std::size_t k, std::span<const LeafPair> must_link,
                                std::span<const LeafPair> cannot_link, std::size_t max_iter, std::size_t n_init,
                                std::uint64_t seed);
    static T bic_score(std::span<const T> cluster_weights, T inertia, std::size_t d);
    static AllocationRefused restarts_refusal(std::size_t restarts, std::size_t points, std::size_t k,
                                              std::size_t dim);
};

// The refusal of `restarts` restarts of k centres on `points` points of `dim` values whose results cannot all be
// held: they run side by side and each keeps its result until the best is chosen. It names n_init and what the
// results would hold.
template <std::floating_point T>
AllocationRefused restarts_refusal(std::size_t restarts, std::size_t points, std::size_t k, std::size_t dim) {
    return KMeansSteps<T>::restarts_refusal(restarts, points, k, dim);
}

// The same on a slice of leaf features (any clustering feature kind).
template <model::FeatureSlice R>
CopResult cop_kmeans(const R& leaves, std::size_t k, std::span<const LeafPair> must_link,
                     std::span<const LeafPair> cannot_link, std::size_t max_iter, std::size_t n_init,
                     std::uint64_t seed) {
    if (std::ranges::size(leaves) == 0) fault("need at least one feature");
    const auto summary = model::leaf_table(leaves);
    return cop_kmeans(summary.view(), k, must_link, cannot_link, max_iter, n_init, seed);
}

// The k-means head: `kmeans` with the requested count, or, for n_clusters = 0, the count from 1 to the search's
// bound whose fit scores highest by `detail::bic_score` (the smaller count on ties; no leaf is a fault). Labels
// only.
struct KMeansHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::KMeans& method);
};

namespace detail {

// The score the automatic k-means search maximises: the BIC of a spherical Gaussian model with one shared
// variance, from the cluster masses (one per cluster; j is their count), the inertia and the dimension, all in T.
template <std::floating_point T>
inline T bic_score(std::span<const T> cluster_weights, T inertia, std::size_t d) {
    return KMeansSteps<T>::bic_score(cluster_weights, inertia, d);
}

// The sum of the masses in index order from +0.0.
double total_of(std::span<const double> masses);

// One index drawn in proportion to the masses (which sum to `total`), with exactly one draw. Masses that sum to
// nothing positive give every index the same chance; a walk that rounding (or a NaN) leaves unfinished ends on the
// last index.
std::size_t weighted_pick(std::span<const double> masses, double total, SplitMix64& state);

// Whether a restart with inertia `candidate` replaces the best so far: strictly lower wins, a number always
// replaces a NaN, a NaN never replaces a number (and replaces a NaN).
template <std::floating_point T>
bool replaces_best(T candidate, T best) noexcept {
    if (best != best) return true;
    if (candidate != candidate) return false;
    return candidate < best;
}

}  // namespace detail

}  // namespace sorvan::kmeans
