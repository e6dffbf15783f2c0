/*
 * Works out how many shards a build is split into and how large each may be, and compiles
 * build_once for the supported tree types. requested turns the caller's settings into a shard
 * count, and plan turns such a count into the shards used, the rows per shard and the leaf limit
 * per shard. Both are pure functions of their arguments and fixed constants.
 */
#include "shard.hpp"

#include <algorithm>

#include "fault.hpp"

namespace sorvan::shard {

Plan plan(std::size_t n, std::size_t requested, std::uint64_t branching, std::uint64_t leaf_cap,
          std::uint64_t max_leaves) {
    require(requested >= 1, "a sharded build needs at least one shard");
    Plan p;
    // There are never more shards than rows, and zero rows still give one shard, which keeps the
    // divisions below valid.
    p.shards = std::min(std::max<std::size_t>(n, 1), requested);
    // Rounded up without computing n + shards - 1, which could overflow: 10 rows over 4 shards
    // give chunks of 3. The chunks together may reach past n, so the end of a range has to be
    // clamped to n.
    p.chunk = n / p.shards + (n % p.shards != 0 ? 1 : 0);
    // The leaf budget is shared out but never falls below branching or leaf_cap: 1000 leaves over
    // 8 shards give 125, raised to 200 if leaf_cap is 200.
    p.shard_max_leaves = std::max({branching, leaf_cap, max_leaves / p.shards});
    return p;
}

std::size_t requested(std::size_t n, std::uint64_t n_shards, bool canonical_order) noexcept {
    // The canonical count depends on n alone and ignores n_shards. It is 0 for n below SHARD_ROWS,
    // a count that plan refuses.
    if (canonical_order) return std::min(n / SHARD_ROWS, MAX_SHARDS);
    return static_cast<std::size_t>(n_shards);
}

}  // namespace sorvan::shard

namespace sorvan::pipeline {

// In each instantiation the scalar type of the tree is also that of the rows, the absorb rule and
// the optional value.
template CFTree<float, Spherical> build_once<CFTree<float, Spherical>>(
    std::span<const float>, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t, float, std::uint64_t, RouteKind,
    const AbsorbKind<float>&, std::optional<float>, std::uint64_t, std::optional<std::span<const std::uint32_t>>);
template CFTree<double, Spherical> build_once<CFTree<double, Spherical>>(
    std::span<const double>, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t, double, std::uint64_t, RouteKind,
    const AbsorbKind<double>&, std::optional<double>, std::uint64_t, std::optional<std::span<const std::uint32_t>>);
template CFTree<float, Diagonal> build_once<CFTree<float, Diagonal>>(
    std::span<const float>, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t, float, std::uint64_t, RouteKind,
    const AbsorbKind<float>&, std::optional<float>, std::uint64_t, std::optional<std::span<const std::uint32_t>>);
template CFTree<double, Diagonal> build_once<CFTree<double, Diagonal>>(
    std::span<const double>, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t, double, std::uint64_t, RouteKind,
    const AbsorbKind<double>&, std::optional<double>, std::uint64_t, std::optional<std::span<const std::uint32_t>>);
template CFTree<float, Full> build_once<CFTree<float, Full>>(
    std::span<const float>, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t, float, std::uint64_t, RouteKind,
    const AbsorbKind<float>&, std::optional<float>, std::uint64_t, std::optional<std::span<const std::uint32_t>>);
template CFTree<double, Full> build_once<CFTree<double, Full>>(
    std::span<const double>, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t, double, std::uint64_t, RouteKind,
    const AbsorbKind<double>&, std::optional<double>, std::uint64_t, std::optional<std::span<const std::uint32_t>>);
template CFTree<float, FdSketch> build_once<CFTree<float, FdSketch>>(
    std::span<const float>, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t, float, std::uint64_t, RouteKind,
    const AbsorbKind<float>&, std::optional<float>, std::uint64_t, std::optional<std::span<const std::uint32_t>>);
template CFTree<double, FdSketch> build_once<CFTree<double, FdSketch>>(
    std::span<const double>, std::size_t, std::uint64_t, std::uint64_t, std::uint64_t, double, std::uint64_t, RouteKind,
    const AbsorbKind<double>&, std::optional<double>, std::uint64_t, std::optional<std::span<const std::uint32_t>>);

}  // namespace sorvan::pipeline
