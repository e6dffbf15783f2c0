/*
 * Builds one tree from an array of rows, directly or through shards. build_once asks requested()
 * for a count; below 2 it inserts the rows straight into the result, otherwise build_sharded,
 * which cuts the rows by plan(), returns one tree per shard and their entries are added to the
 * result one by one.
 */
#include "shard.hpp"

#include <algorithm>

#include "../base/fault.hpp"

namespace sorvan::shard {

// With n = 5 and requested = 4 the chunk is 2, so the shards take 2, 2, 1 and 0 rows: a shard can
// be empty. For n = 0 there is still one shard, which keeps the divisions defined.
Plan plan(std::size_t n, std::size_t requested, std::uint64_t branching, std::uint64_t leaf_cap,
          std::uint64_t max_leaves) {
    require(requested >= 1, "a sharded build needs at least one shard");
    Plan p;
    p.shards = std::min(std::max<std::size_t>(n, 1), requested);
    p.chunk = n / p.shards + (n % p.shards != 0 ? 1 : 0);
    p.shard_max_leaves = std::max({branching, leaf_cap, max_leaves / p.shards});
    return p;
}

// The division rounds down: 49999 rows give 1, a sequential build, and 50000 give 2.
std::size_t requested(std::size_t n, std::uint64_t n_shards, bool canonical_order) noexcept {
    if (canonical_order) return std::min(n / SHARD_ROWS, MAX_SHARDS);
    return static_cast<std::size_t>(n_shards);
}

}  // namespace sorvan::shard

namespace sorvan::pipeline {

template <class Tree>
Tree ShardBuild<Tree>::build_once(std::span<const typename Tree::Scalar> rows, std::size_t n, std::uint64_t dim,
                                  const TreeConfig<typename Tree::Scalar>& config, std::uint64_t n_shards,
                                  std::optional<std::span<const std::uint32_t>> order) {
    using T = typename Tree::Scalar;
    Tree merged(dim, config);
    const std::size_t requested = shard::requested(n, n_shards, order.has_value());
    if (requested < 2) {
        bounds::RowCopy<T> row(dim);
        {
            const tree::InsertRun run(merged);
            const interrupt::RowPolls polls(tree::row_values(merged));
            for (std::size_t i = 0; i < n; ++i) {
                polls(i);
                merged.insert(row.take(tree::row_at<T>(rows, dim, i, order)));
            }
        }
        return merged;
    }
    std::vector<Tree> shards = tree::build_sharded<Tree>(rows, n, dim, config, order, requested);
    // Shard after shard, entries in arena order; a shard is released once it has been added. An entry merges into
    // the features on its path.
    interrupt::Work work;
    const std::size_t values = tree::feature_values(merged);
    for (Tree& s : shards) {
        for (auto& entry : s.entries) {
            work(values);
            tree::insert_cf(merged, std::move(entry));
        }
        // The entries have been moved from by now; dropping both arenas here keeps finished shards
        // from holding memory while later ones merge.
        s.entries = {};
        s.nodes = {};
    }
    return merged;
}

SORVAN_INSTANTIATE_FOR_TREES(ShardBuild)

}  // namespace sorvan::pipeline
