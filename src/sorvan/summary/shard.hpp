#pragma once
// The one-shot tree build: a whole array becomes one CF-tree, inserted row by row, or cut into contiguous shards
// whose trees are built in parallel and then added entry by entry into a fresh tree, shard after shard.
//
// The shard count is a model parameter, not a degree of parallelism: each shard summarises only its own rows, so
// the tree depends on the count and never on the number of worker threads. Under the canonical row order the
// count follows from the row count alone, so the order's guarantee cannot hinge on a caller's choice.
//
// The functions are templates over the tree type (a `CFTree<T, Kind>`): they read and extend its public arenas
// and use its constructor, `insert`, `descend_cf` and `split_up`. `build_once`, a static of `ShardBuild`, is compiled
// once for every precision and feature kind.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "distance.hpp"
#include "../base/fault.hpp"
#include "feature_bounds.hpp"
#include "../base/interrupt.hpp"
#include "../base/pool.hpp"
#include "tree.hpp"

namespace sorvan {

namespace shard {

// Rows per shard when the canonical order derives the count, and the most shards it derives.
inline constexpr std::size_t SHARD_ROWS = 25000;
inline constexpr std::size_t MAX_SHARDS = 64;

// How a sharded build cuts n insertion positions: shard s takes [s * chunk, min((s + 1) * chunk, n)).
struct Plan {
    std::size_t shards = 1;            // trees built, min(max(n, 1), requested)
    std::size_t chunk = 0;             // ceil(n / shards)
    std::uint64_t shard_max_leaves = 0;  // max(branching, leaf_cap, max_leaves / shards)

    std::size_t begin(std::size_t s, std::size_t n) const noexcept { return std::min(s * chunk, n); }
    std::size_t end(std::size_t s, std::size_t n) const noexcept { return std::min((s + 1) * chunk, n); }
};

Plan plan(std::size_t n, std::size_t requested, std::uint64_t branching, std::uint64_t leaf_cap,
          std::uint64_t max_leaves);

// The shard count a one-shot build asks for; below 2 the build is sequential. Under the canonical order it is
// min(n / SHARD_ROWS, MAX_SHARDS) and n_shards is not read.
std::size_t requested(std::size_t n, std::uint64_t n_shards, bool canonical_order) noexcept;

}  // namespace shard

namespace tree {

// The row at insertion position i: order[i] when an order is given, else i. Out of range is a fault.
template <class T>
std::span<const T> row_at(std::span<const T> rows, std::size_t dim, std::size_t i,
                          const std::optional<std::span<const std::uint32_t>>& order) {
    std::size_t r = i;
    if (order) {
        require(i < order->size(), "order shorter than the insertion sequence");
        r = (*order)[i];
    }
    require(dim == 0 || r < rows.size() / dim, "row index beyond the rows");
    return rows.subspan(r * dim, dim);
}

// Adds one whole feature: descent by the routing criterion, path update, then the route-nearest entry of the leaf
// within the balance cap absorbs it when the gate passes, or it becomes a new entry. Never rebuilds, never changes
// the threshold or a counter.
template <class Tree>
void insert_cf(Tree& tree, typename Tree::Feature cf) {
    using T = typename Tree::Scalar;
    const std::uint64_t leaf = tree.descend_cf(cf);
    for (std::optional<std::uint64_t> n = leaf; n; n = tree.nodes[*n].parent) tree.nodes[*n].cf.merge(cf);

    const std::vector<std::uint64_t>& children = tree.nodes[leaf].children;
    if (!children.empty()) {
        std::optional<T> cap = tree.balance_cap();
        if (cap) *cap -= static_cast<T>(cf.w);
        std::optional<std::uint64_t> best;
        T best_d = std::numeric_limits<T>::infinity();
        for (const std::uint64_t e : children) {
            require(e < tree.entries.size(), "leaf child outside the entry arena");
            if (cap && static_cast<T>(tree.entries[e].w) > *cap) continue;
            const T d = between(tree.dist, tree.entries[e], cf);
            if (d < best_d) {
                best = e;
                best_d = d;
            }
        }
        if (best && between(tree.abs, tree.entries[*best], cf) <= tree.threshold) {
            tree.entries[*best].merge(cf);
            tree.split_up(leaf);
            return;
        }
    }
    const std::uint64_t index = tree.entries.size();
    tree.entries.push_back(std::move(cf));
    tree.nodes[leaf].children.push_back(index);
    tree.split_up(leaf);
}

// The trees of the shards of the insertion sequence (row order, or `order`), built in parallel and returned in
// shard order. Each shard tree is configured as `config` says, with its share of the leaf bound, and takes its rows
// through a checked copy of its own, as build_once says. `requested` is at least 1.
template <class Tree>
std::vector<Tree> build_sharded(std::span<const typename Tree::Scalar> rows, std::size_t n, std::uint64_t dim,
                                const TreeConfig<typename Tree::Scalar>& config,
                                std::optional<std::span<const std::uint32_t>> order, std::size_t requested) {
    using T = typename Tree::Scalar;
    require(requested >= 1, "a sharded build needs at least one shard");
    const shard::Plan p = shard::plan(n, requested, config.branching, config.leaf_cap, config.max_leaves);
    TreeConfig<T> shard_config = config;
    shard_config.max_leaves = p.shard_max_leaves;
    std::vector<std::optional<Tree>> built(p.shards);
    pool::for_each(p.shards, [&](std::size_t s) {
        Tree t(dim, shard_config);
        bounds::RowCopy<T> row(dim);
        {
            const InsertRun run(t);
            const interrupt::RowPolls polls(tree::row_values(t));
            for (std::size_t i = p.begin(s, n); i < p.end(s, n); ++i) {
                polls(i);
                t.insert(row.take(row_at<T>(rows, dim, i, order)));
            }
        }
        built[s].emplace(std::move(t));
    });
    std::vector<Tree> out;
    out.reserve(p.shards);
    for (auto& t : built) out.push_back(std::move(*t));
    return out;
}

}  // namespace tree

namespace pipeline {

template <class Tree>
struct ShardBuild;

// The CF-tree of n rows of `dim` values, inserted in row order or in `order` (the canonical permutation), configured
// as `config` says (the one-shot road passes no Huber clip and no automatic balance). With an order the shard count
// follows from n (sequential below 2 * SHARD_ROWS rows); without one `n_shards` >= 2 shards the build. A sharded
// tree keeps the configured threshold and may hold more than max_leaves entries.
//
// The rows are the caller's, read in place after their check, and another thread may write them meanwhile: every
// row is read once, into a checked copy (bounds::RowCopy), so a row that changed so that no checked row holds it
// throws bounds::RowsChanged as soon as it is read, before any tree takes it.
template <class Tree>
inline Tree build_once(std::span<const typename Tree::Scalar> rows, std::size_t n, std::uint64_t dim,
                       const TreeConfig<typename Tree::Scalar>& config, std::uint64_t n_shards,
                       std::optional<std::span<const std::uint32_t>> order) {
    return ShardBuild<Tree>::build_once(rows, n, dim, config, n_shards, order);
}

// The function above, compiled in shard.cpp.
template <class Tree>
struct ShardBuild {
    static Tree build_once(std::span<const typename Tree::Scalar> rows, std::size_t n, std::uint64_t dim,
                           const TreeConfig<typename Tree::Scalar>& config, std::uint64_t n_shards,
                           std::optional<std::span<const std::uint32_t>> order);
};

}  // namespace pipeline

}  // namespace sorvan
