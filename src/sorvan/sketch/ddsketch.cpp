/*
 * Estimates quantiles of a stream from counts in logarithmically spaced buckets. update maps a
 * value's magnitude to an integer key and counts it in the positive or negative store, with zeros
 * counted apart; merge adds another sketch's counts. Both then fold the lowest keys together to
 * stay within the bin limit. Queries sort the buckets and walk them from the most negative value
 * to the most positive until the wanted rank is passed. Each store is an open-addressing hash
 * table in which a zero count marks a free slot.
 */
#include "ddsketch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "../base/fault.hpp"
#include "arith.hpp"

namespace sorvan::sketch {
namespace detail {

std::size_t BucketStore::home(std::int32_t key) const noexcept {
    // Fibonacci hashing: consecutive keys, the usual pattern here, spread over the whole table.
    const std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) * 0x9E3779B97F4A7C15ULL;
    // Keeps the top bits of the product: 16 slots give a shift of 60 and indices 0 to 15.
    return static_cast<std::size_t>(h >> shift_);
}

// Returns the slot holding the key, or the free slot where it belongs. The table must be allocated
// and have a free slot, or the probe would not end; add ensures both by growing first.
std::size_t BucketStore::find(std::int32_t key) const noexcept {
    const std::size_t mask = keys_.size() - 1;
    std::size_t i = home(key);
    while (counts_[i] != 0 && keys_[i] != key) i = (i + 1) & mask;
    return i;
}

void BucketStore::grow() {
    // The size stays a power of two, which the probe mask and the shift in home rely on.
    const std::size_t slots = keys_.empty() ? 16 : keys_.size() * 2;
    std::vector<std::int32_t> old_keys(slots);
    std::vector<std::uint64_t> old_counts(slots, 0);
    // After the swaps the old_ vectors hold the previous table and the members hold the empty new
    // one.
    old_keys.swap(keys_);
    old_counts.swap(counts_);
    // Must be set before the reinsertion below, because find hashes with it.
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
        if (old_counts[i] == 0) continue;
        const std::size_t s = find(old_keys[i]);
        keys_[s] = old_keys[i];
        counts_[s] = old_counts[i];
    }
}

void BucketStore::add(std::int32_t key, std::uint64_t count) {
    // At most half full, so probe runs stay short.
    if ((size_ + 1) * 2 > keys_.size()) grow();
    // The slot is looked up after any growth, since growing moves the entries. With 16 slots, an
    // add that finds 8 keys present doubles the table first.
    const std::size_t s = find(key);
    // The count must be nonzero: adding 0 to a new key would raise size_ while the slot still read
    // as free.
    if (counts_[s] == 0) {
        keys_[s] = key;
        ++size_;
    }
    counts_[s] += count;
}

// The other store must not be this one, as add may replace the arrays being walked.
void BucketStore::add_all(const BucketStore& other) {
    for (std::size_t i = 0; i < other.keys_.size(); ++i) {
        if (other.counts_[i] != 0) add(other.keys_[i], other.counts_[i]);
    }
}

void BucketStore::erase_slot(std::size_t slot) noexcept {
    // Backward-shift deletion: later members of the probe run move up, so no tombstones are needed.
    const std::size_t mask = keys_.size() - 1;
    counts_[slot] = 0;
    --size_;
    // Both distances are measured back from j and wrap with the mask. With the gap at 3 and an
    // entry at 5, home 4 gives 1 < 2 and the entry stays; home 3 gives 2, so it moves to 3 and the
    // gap becomes 5.
    for (std::size_t j = (slot + 1) & mask; counts_[j] != 0; j = (j + 1) & mask) {
        // An entry whose home lies after the gap, up to j, must stay where it is.
        if (((j - home(keys_[j])) & mask) < ((j - slot) & mask)) continue;
        keys_[slot] = keys_[j];
        counts_[slot] = counts_[j];
        counts_[j] = 0;
        slot = j;
    }
}

// Needs max_keys of at least 1 so that a key remains to take the counts; the sketch's constructor
// guarantees that. Keys 1, 2, 5, 9 with counts 3, 1, 4, 2 and a limit of 2 become 5 and 9 with
// counts 8 and 2.
void BucketStore::fold_lowest(std::size_t max_keys) {
    if (size_ <= max_keys) return;
    // Removing the lowest key into the next lowest, repeatedly, leaves the counts of the `excess` lowest keys in
    // the lowest key that remains.
    const std::size_t excess = size_ - max_keys;
    std::vector<std::int32_t> present;
    present.reserve(size_);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (counts_[i] != 0) present.push_back(keys_[i]);
    }
    // A full sort is not needed: the excess lowest keys end up in front in some order, and
    // position excess holds the lowest survivor.
    std::nth_element(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(excess), present.end());
    std::uint64_t moved = 0;
    for (std::size_t i = 0; i < excess; ++i) {
        // Looked up afresh each time, because erase_slot may have moved the remaining entries.
        const std::size_t s = find(present[i]);
        moved += counts_[s];
        erase_slot(s);
    }
    add(present[excess], moved);
}

std::vector<Bucket> BucketStore::sorted() const {
    std::vector<Bucket> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (counts_[i] != 0) out.push_back({keys_[i], counts_[i]});
    }
    std::sort(out.begin(), out.end(), [](const Bucket& a, const Bucket& b) { return a.key < b.key; });
    return out;
}

}  // namespace detail

// An alpha of 0.01 gives gamma 1.01 / 0.99, about 1.0202. The bin limit applies to each store
// separately, and 0 is raised to 1.
DdSketch::DdSketch(double alpha, std::uint64_t max_bins)
    : gamma_((1.0 + alpha) / (1.0 - alpha)),
      log_gamma_(std::log(gamma_)),
      alpha_(alpha),
      max_bins_(std::max<std::uint64_t>(max_bins, 1)) {}

Expected<DdSketch> DdSketch::create(double alpha, std::uint64_t max_bins) {
    // Written as a negated range test so that a NaN alpha is refused too.
    if (!(alpha > 0.0 && alpha < 1.0)) return Error{MSG_BAD_ALPHA};
    return DdSketch(alpha, max_bins);
}

std::int32_t DdSketch::key_of(double magnitude) const noexcept {
    // Divided, not multiplied by a reciprocal: the last bit decides keys at bucket boundaries.
    const double k = std::ceil(std::log(magnitude) / log_gamma_);
    // 0 / 0 arises for magnitude 1 when alpha is so small that gamma rounds to 1. The limits below
    // come before the cast, which is undefined for values outside the int32 range; an infinite
    // magnitude takes the largest key.
    if (std::isnan(k)) return 0;
    if (k <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (k >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(k);
}

double DdSketch::value_of(std::int32_t key) const noexcept {
    // Widened first, since negating the smallest int32 would overflow.
    const std::int64_t k = key;
    double power = detail::pow_by_squaring(gamma_, static_cast<std::uint64_t>(k < 0 ? -k : k));
    if (k < 0) power = 1.0 / power;
    // This point is off by the same relative error alpha at both bucket ends: it is (1 - alpha)
    // times gamma^k and (1 + alpha) times gamma^(k-1).
    return power * 2.0 / (gamma_ + 1.0);
}

void DdSketch::update(double x) {
    if (std::isnan(x)) return;
    // Checked before anything changes, so a refused update leaves the sketch as it was.
    require(count_ < UINT64_MAX, "update of a sketch whose count is full");
    ++count_;
    min_ = std::min(min_, x);
    max_ = std::max(max_, x);
    if (x > 0.0) {
        positive_.add(key_of(x), 1);
        positive_.fold_lowest(max_bins_);
    } else if (x < 0.0) {
        negative_.add(key_of(-x), 1);
        // Keys come from magnitudes, so in both stores folding merges the values nearest zero and
        // keeps detail in the tails.
        negative_.fold_lowest(max_bins_);
    } else {
        ++zero_count_;
    }
}

Status DdSketch::merge(const DdSketch& other) {
    // Equal keys mean equal ranges only under the same gamma. The error returns all come before
    // the first change.
    if (std::abs(gamma_ - other.gamma_) > 1e-12) return Error{MSG_MERGE_ALPHA};
    if (other.count_ == 0) return {};
    // Every bucket count is at most the count, so no bucket can wrap either.
    if (other.count_ > room()) return Error{MSG_COUNT_OVERFLOW};
    if (&other == this) {
        // Merging with itself goes through a copy, so the stores are not walked while they are
        // being added to.
        const DdSketch copy = other;
        return merge(copy);
    }
    positive_.add_all(other.positive_);
    negative_.add_all(other.negative_);
    positive_.fold_lowest(max_bins_);
    negative_.fold_lowest(max_bins_);
    zero_count_ += other.zero_count_;
    count_ += other.count_;
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
    return {};
}

double DdSketch::answer(double q, std::span<const Bucket> negative, std::span<const Bucket> positive) const {
    if (q < 0.0) q = 0.0;
    if (q > 1.0) q = 1.0;
    if (q <= 0.0) return min_;
    if (q >= 1.0) return max_;
    // A NaN q gives rank 0.
    const std::uint64_t rank = detail::saturating_u64(std::floor(q * static_cast<double>(count_ - 1)));
    std::uint64_t seen = 0;
    // Most negative values first: the largest magnitudes.
    for (auto it = negative.rbegin(); it != negative.rend(); ++it) {
        seen += it->count;
        if (seen > rank) return -value_of(it->key);
    }
    seen += zero_count_;
    if (seen > rank) return 0.0;
    for (const Bucket& b : positive) {
        seen += b.count;
        if (seen > rank) return value_of(b.key);
    }
    return max_;
}

double DdSketch::quantile(double q) const {
    // answer needs at least one value, because count_ - 1 would wrap for an empty sketch.
    if (count_ == 0) return std::numeric_limits<double>::quiet_NaN();
    return answer(q, negative_.sorted(), positive_.sorted());
}

std::vector<double> DdSketch::quantiles(std::span<const double> qs) const {
    std::vector<double> out(qs.size(), std::numeric_limits<double>::quiet_NaN());
    if (count_ == 0 || qs.empty()) return out;
    // Sorted once and shared by all the queries.
    const std::vector<Bucket> negative = negative_.sorted();
    const std::vector<Bucket> positive = positive_.sorted();
    for (std::size_t i = 0; i < qs.size(); ++i) out[i] = answer(qs[i], negative, positive);
    return out;
}

}  // namespace sorvan::sketch
