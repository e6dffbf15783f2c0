#pragma once
// The one-shot clustering driver behind `fit_predict`: one call builds a CF-tree over the rows, rebuilds it once
// when balance is "auto" and one entry dominates, refits the leaves, fits the chosen head on the leaf summary,
// turns the head's result into a rule (Lloyd-refined where asked) and labels every row.
//
// Rows are read in place for the whole call; the only allocation that grows with n is the label vector (plus the
// refits' assignment when they run). Labelling runs on the calling thread below pool::PARALLEL_MIN_ROWS rows and
// on the pool from there on, with the same labels. Nothing is kept between calls.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "distance.hpp"
#include "expected.hpp"
#include "feature.hpp"
#include "keywords.hpp"
#include "method.hpp"
#include "tree.hpp"

namespace sorvan::oneshot {

// Every setting of one call besides the rows. Counts left unset arrive as 0 and are resolved by the head.
template <std::floating_point T>
struct Params {
    std::uint64_t n_clusters = 8;           // 0: the head's automatic count
    Kind kind;                              // head selector with its parameters
    T threshold = T(0);                     // absorption threshold, in the units of the gate
    RouteKind route = RouteKind::Euclidean;  // routing distance of every build
    AbsorbKind<T> gate;                     // absorption criterion; every build gets its own copy
    std::uint64_t branching = 32;
    std::uint64_t leaf_cap = 32;
    std::uint64_t max_leaves = 2000;
    std::uint64_t max_iter = 100;
    std::uint64_t n_init = 0;      // 0: the head's own restart count
    std::uint64_t seed = 0;
    std::uint64_t auto_k_max = 0;  // 0: the head's own bound
    std::uint64_t n_shards = 1;
    keywords::ProjectionSpec projection;  // no kind: no projection
    std::uint64_t refine = 0;             // Lloyd sweeps over the rows for the plain-mean centre heads
    std::optional<T> balance;             // balance multiple of the first build
    bool balance_auto = false;            // rebuild once with balance 4 when one entry holds over half the weight
    std::uint64_t leaf_refit = 0;         // leaf-refit passes after the build
};

struct Result {
    std::vector<std::int64_t> labels;  // one per row in the caller's order; -1 only for HDBSCAN noise
    std::uint64_t leaves = 0;          // leaf entries of the final tree, after the last refit
};

// The CF-tree over feature type F (Spherical<T>, Diagonal<T>, Full<T> or FdSketch<T>).
template <class F>
struct TreeFor;
template <template <class> class K, std::floating_point T>
struct TreeFor<K<T>> {
    using type = CFTree<T, K>;
};
template <class F>
using TreeOf = typename TreeFor<F>::type;

// Clusters n rows of dim values (row-major, at least n * dim values, finite). `permutation`, when given, is the
// insertion order of the builds only; label i always belongs to row i. Returns an error only for tree sizes with
// which an insertion cannot finish and for a head this build does not carry.
template <class F>
Expected<Result> cluster(std::span<const typename F::Scalar> rows, std::uint64_t n, std::uint64_t dim,
                         const Params<typename F::Scalar>& params,
                         std::optional<std::span<const std::uint32_t>> permutation);

namespace detail {

// Whether the heaviest leaf entry holds strictly more than half of the root's weight, compared in the tree's
// precision (a weight that rounds to 0 in float counts as 0).
template <class Tree>
bool lopsided(const Tree& tree) {
    using T = typename Tree::Scalar;
    require(tree.root < tree.nodes.size(), "root outside the node arena");
    const T total = static_cast<T>(tree.nodes[tree.root].cf.w);
    if (!(total > T(0))) return false;
    T heaviest = T(0);
    for (const auto& e : tree.entries) {
        const T w = static_cast<T>(e.w);
        if (w > heaviest) heaviest = w;
    }
    const T share = heaviest / total;
    return share > static_cast<T>(tree::AUTO_BALANCE_SHARE);
}

}  // namespace detail

extern template Expected<Result> cluster<Spherical<float>>(std::span<const float>, std::uint64_t, std::uint64_t,
                                                           const Params<float>&,
                                                           std::optional<std::span<const std::uint32_t>>);
extern template Expected<Result> cluster<Diagonal<float>>(std::span<const float>, std::uint64_t, std::uint64_t,
                                                          const Params<float>&,
                                                          std::optional<std::span<const std::uint32_t>>);
extern template Expected<Result> cluster<Full<float>>(std::span<const float>, std::uint64_t, std::uint64_t,
                                                      const Params<float>&,
                                                      std::optional<std::span<const std::uint32_t>>);
extern template Expected<Result> cluster<FdSketch<float>>(std::span<const float>, std::uint64_t, std::uint64_t,
                                                          const Params<float>&,
                                                          std::optional<std::span<const std::uint32_t>>);
extern template Expected<Result> cluster<Spherical<double>>(std::span<const double>, std::uint64_t, std::uint64_t,
                                                            const Params<double>&,
                                                            std::optional<std::span<const std::uint32_t>>);
extern template Expected<Result> cluster<Diagonal<double>>(std::span<const double>, std::uint64_t, std::uint64_t,
                                                           const Params<double>&,
                                                           std::optional<std::span<const std::uint32_t>>);
extern template Expected<Result> cluster<Full<double>>(std::span<const double>, std::uint64_t, std::uint64_t,
                                                       const Params<double>&,
                                                       std::optional<std::span<const std::uint32_t>>);
extern template Expected<Result> cluster<FdSketch<double>>(std::span<const double>, std::uint64_t, std::uint64_t,
                                                           const Params<double>&,
                                                           std::optional<std::span<const std::uint32_t>>);

}  // namespace sorvan::oneshot
