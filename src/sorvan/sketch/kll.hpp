#pragma once
// A KLL quantile sketch over doubles: answers quantile and rank queries of a stream with an error in rank.
//
// Values enter level 0; a level is compacted by sorting it and promoting every second item (from a random offset)
// to the level above, where each item stands for twice as many inputs. Compaction is lazy: it starts only when
// the total number of retained items reaches the sum of the level capacities, and then compacts one level, the
// lowest that is at or over its own capacity. The count, minimum and maximum are kept exactly.
//
// Results depend only on the inputs, k and the seed: the offsets come from the sketch's own xorshift64 generator,
// sorts are stable, and level capacities are computed in a fixed order of double operations.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "../base/expected.hpp"
#include "arith.hpp"

namespace sorvan::sketch {

// The capacity of a level `depth` steps below the top of a sketch of accuracy k: ceil(k (2/3)^depth) + 1, the
// power formed by squaring from the double nearest 2/3. Saturates at 2^64 - 1 instead of wrapping.
std::uint64_t level_capacity(std::uint64_t k, std::uint64_t depth) noexcept;

// One point of the weighted cumulative distribution of the retained items.
struct CdfPoint {
    double value;
    std::uint64_t weight;  // cumulative: the retained weight of every point up to and including this one
};

class KllSketch {
public:
    // k below 2 is raised to 2; the generator starts at seed | 1, so seeds 2m and 2m + 1 give the same sketch.
    explicit KllSketch(std::uint64_t k = 200, std::uint64_t seed = 0);

    // Accepts one value: NaN is ignored and not counted; infinities are ordinary values. A value that counts
    // needs room() > 0.
    void update(double x);
    // Compacts the lowest level at or over its capacity, if any (called by update and merge).
    void compress();
    // Absorbs the retained items and the count, minimum and maximum of `other`, which is only read. Its k and
    // generator play no part. Fails with MSG_COUNT_OVERFLOW, changing nothing, when other's count exceeds room().
    Status merge(const KllSketch& other);

    // The retained items as (value, cumulative weight), ascending by value; equal values keep the lower level
    // first. The last weight is the retained weight W.
    std::vector<CdfPoint> cdf() const;
    // NaN while empty; the exact minimum for q <= 0 and maximum for q >= 1 (q is clamped); otherwise the first
    // retained value whose cumulative weight reaches ceil(q count), or the maximum when none does. A NaN q answers
    // the smallest retained item.
    double quantile(double q) const;
    // quantile for each q, in order, from one cumulative distribution.
    std::vector<double> quantiles(std::span<const double> qs) const;
    // The retained weight of the items <= value (not scaled to the count), saturating at 2^64 - 1; 0 for a NaN
    // value.
    std::uint64_t rank(double value) const noexcept;

    std::uint64_t count() const noexcept { return count_; }
    // How many more values the count can take.
    std::uint64_t room() const noexcept { return UINT64_MAX - count_; }
    double min() const noexcept { return count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : min_; }
    double max() const noexcept { return count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : max_; }

    // The state, for inspection.
    std::uint64_t k() const noexcept { return k_; }
    const std::vector<std::vector<double>>& levels() const noexcept { return levels_; }
    std::uint64_t stored() const noexcept { return stored_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t generator_state() const noexcept { return rng_; }

private:
    // Appends an empty level on top; every level moves one step deeper, so all capacities are recomputed.
    void add_level();
    // Advances the xorshift64 generator (shifts 13, 7, 17) and returns the new state.
    std::uint64_t next_random() noexcept;

    std::vector<std::vector<double>> levels_;  // level 0 first; an item on level h stands for 2^h values
    std::vector<std::uint64_t> caps_;          // the capacity of each level for the current number of levels
    std::uint64_t k_;
    std::uint64_t stored_ = 0;    // items over all levels
    std::uint64_t capacity_ = 0;  // sum of caps_ (saturating)
    std::uint64_t count_ = 0;     // values accepted, merged sketches included
    double min_ = std::numeric_limits<double>::infinity();
    double max_ = -std::numeric_limits<double>::infinity();
    std::uint64_t rng_;  // never 0
};

}  // namespace sorvan::sketch
