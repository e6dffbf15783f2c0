#pragma once
// The one-shot clustering driver behind `fit_predict`: one call builds a CF-tree over the rows, rebuilds it once
// when balance is "auto" and one entry dominates, refits the leaves, fits the chosen head on the leaf summary,
// turns the head's result into a rule (Lloyd-refined where asked) and labels every row.
//
// Rows are read in place for the whole call; the only allocation that grows with n is the label vector (plus the
// refits' assignment when they run). Labelling runs on the calling thread below pool::PARALLEL_MIN_ROWS rows and
// on the pool from there on, with the same labels. Nothing is kept between calls.
//
// Another thread may write the rows during the call, after the caller checked them. The builds take each row
// through a checked copy (bounds::RowCopy), so a row changed into values no checked row holds throws
// bounds::RowsChanged as soon as a build reads it. The leaf refits and the Lloyd sweeps read the rows in place, and
// what each leaves (the entries, the centres) is checked before anything reads it. The labelling takes whatever it
// reads.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../summary/distance.hpp"
#include "../base/expected.hpp"
#include "../summary/feature.hpp"
#include "../clustering/head_fit.hpp"
#include "../clustering/keywords.hpp"
#include "../clustering/method.hpp"
#include "../summary/tree.hpp"

namespace sorvan::oneshot {

// Every setting of one call besides the rows. Counts left unset arrive as 0 and are resolved by the head.
template <std::floating_point T>
struct Params {
    Kind kind;                            // head selector with its parameters
    model::HeadParams head;               // n_clusters, max_iter, n_init, seed and auto_k_max of the head
    TreeConfig<T> tree;                   // every build's configuration (no Huber clip, no automatic balance)
    std::uint64_t n_shards = 1;           // shard trees of a build; below 2 the build is sequential
    keywords::ProjectionSpec projection;  // no kind: no projection
    std::uint64_t refine = 0;             // Lloyd sweeps over the rows for the plain-mean centre heads
    bool balance_auto = false;            // rebuild once with balance 4 when one entry holds over half the weight
    std::uint64_t leaf_refit = 0;         // leaf-refit passes after the build
};

struct Result {
    std::vector<std::int64_t> labels;  // one per row in the caller's order; -1 only for HDBSCAN noise
    std::uint64_t leaves = 0;          // leaf entries of the final tree, after the last refit
    std::uint64_t clusters = 0;        // one past the largest label the head gave a leaf
    std::optional<keywords::AutoCount> auto_count;  // what n_clusters = 0 came to, for a head that searched
    std::vector<std::string> warnings;  // what the head's result calls for (pipeline::fit_warnings), in order
};

template <class F>
struct OneShot;

// Clusters n rows of dim values (row-major, at least n * dim values, finite). `permutation`, when given, is the
// insertion order of the builds only; label i always belongs to row i. Returns an error only for tree sizes with
// which an insertion cannot finish and for a head this build does not carry; throws bounds::RowsChanged for rows
// changed during the call, as above.
template <class F>
inline Expected<Result> cluster(std::span<const typename F::Scalar> rows, std::uint64_t n, std::uint64_t dim,
                                const Params<typename F::Scalar>& params,
                                std::optional<std::span<const std::uint32_t>> permutation) {
    return OneShot<F>::cluster(rows, n, dim, params, permutation);
}

// The function above, compiled in oneshot.cpp.
template <class F>
struct OneShot {
    static Expected<Result> cluster(std::span<const typename F::Scalar> rows, std::uint64_t n, std::uint64_t dim,
                                    const Params<typename F::Scalar>& params,
                                    std::optional<std::span<const std::uint32_t>> permutation);
};


}  // namespace sorvan::oneshot
