#include "shard.hpp"

#include <algorithm>

#include "fault.hpp"

namespace sorvan::shard {

Plan plan(std::size_t n, std::size_t requested, std::uint64_t branching, std::uint64_t leaf_cap,
          std::uint64_t max_leaves) {
    require(requested >= 1, "a sharded build needs at least one shard");
    Plan p;
    p.shards = std::min(std::max<std::size_t>(n, 1), requested);
    p.chunk = n / p.shards + (n % p.shards != 0 ? 1 : 0);
    p.shard_max_leaves = std::max({branching, leaf_cap, max_leaves / p.shards});
    return p;
}

std::size_t requested(std::size_t n, std::uint64_t n_shards, bool canonical_order) noexcept {
    if (canonical_order) return std::min(n / SHARD_ROWS, MAX_SHARDS);
    return static_cast<std::size_t>(n_shards);
}

}  // namespace sorvan::shard
