#pragma once
// DDSketch: quantiles of a stream of doubles with a relative-error guarantee.
//
// A nonzero value falls into the bucket ceil(ln|x| / ln gamma) of a logarithmic scale, gamma = (1 + alpha) /
// (1 - alpha); positive values and negative magnitudes are counted in two stores, zeros apart. A bucket answers
// with its representative value, within relative distance alpha of every value it holds. When a store holds more
// than `max_bins` keys its lowest keys fold into the lowest key that remains, so accuracy is given up on the
// smallest magnitudes first and memory stays bounded.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "../base/expected.hpp"
#include "arith.hpp"

namespace sorvan::sketch {

inline constexpr const char* MSG_BAD_ALPHA = "alpha must be in (0, 1)";
inline constexpr const char* MSG_MERGE_ALPHA = "cannot merge DDSketches with different alpha";

struct Bucket {
    std::int32_t key;
    std::uint64_t count;
};

namespace detail {

// Counts by bucket key: open addressing with linear probing, a count of 0 marking a free slot (a present key
// always counts at least 1). No result depends on the slot order: readers sort or search the minimum.
class BucketStore {
public:
    std::size_t size() const noexcept { return size_; }
    // Adds count (>= 1) to key, inserting the key when absent.
    void add(std::int32_t key, std::uint64_t count);
    // Adds every bucket of `other`.
    void add_all(const BucketStore& other);
    // While more than max_keys keys are present, the lowest key is removed and its count added to the next
    // lowest; done in one step per removed key, since a walk key by key could take 2^32 passes.
    void fold_lowest(std::size_t max_keys);
    // The buckets in ascending key order.
    std::vector<Bucket> sorted() const;

private:
    std::size_t home(std::int32_t key) const noexcept;
    std::size_t find(std::int32_t key) const noexcept;  // the slot holding key, or the free slot where it goes
    void erase_slot(std::size_t slot) noexcept;
    void grow();

    std::vector<std::int32_t> keys_;
    std::vector<std::uint64_t> counts_;
    std::size_t size_ = 0;
    unsigned shift_ = 0;  // 64 - log2(slots), set by grow
};

}  // namespace detail

class DdSketch {
public:
    // Fails with MSG_BAD_ALPHA unless 0 < alpha < 1; a max_bins of 0 is taken as 1.
    static Expected<DdSketch> create(double alpha, std::uint64_t max_bins);

    // Adds one value: NaN is ignored; infinities land in the outermost keys and are counted. A value that counts
    // needs room() > 0.
    void update(double x);
    // Adds every value of `other` (only read), then folds both stores to this sketch's max_bins. Fails, changing
    // nothing, with MSG_MERGE_ALPHA when the two gammas differ by more than 1e-12, then with MSG_COUNT_OVERFLOW
    // when other's count exceeds room().
    Status merge(const DdSketch& other);

    // NaN while empty; the exact minimum for q <= 0 and maximum for q >= 1 (q is clamped); otherwise the value of
    // the bucket holding rank floor(q (count - 1)) in the walk negative values, zeros, positive values. A NaN q
    // answers like rank 0.
    double quantile(double q) const;
    // quantile for each q, in order; the stores are sorted once for all of them.
    std::vector<double> quantiles(std::span<const double> qs) const;

    // The key of a nonzero magnitude: ceil(ln m / ln gamma), saturated to 32 bits; a NaN quotient gives 0.
    std::int32_t key_of(double magnitude) const noexcept;
    // The representative value of a key, gamma^k * 2 / (gamma + 1), with gamma^k by repeated squaring.
    double value_of(std::int32_t key) const noexcept;

    std::uint64_t count() const noexcept { return count_; }
    // How many more values the count can take.
    std::uint64_t room() const noexcept { return UINT64_MAX - count_; }
    std::uint64_t zero_count() const noexcept { return zero_count_; }
    double min() const noexcept { return count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : min_; }
    double max() const noexcept { return count_ == 0 ? std::numeric_limits<double>::quiet_NaN() : max_; }
    double alpha() const noexcept { return alpha_; }
    double gamma() const noexcept { return gamma_; }
    double log_gamma() const noexcept { return log_gamma_; }
    std::uint64_t max_bins() const noexcept { return max_bins_; }
    // The buckets of the positive values and of the negative magnitudes, ascending by key.
    std::vector<Bucket> positive() const { return positive_.sorted(); }
    std::vector<Bucket> negative() const { return negative_.sorted(); }

private:
    DdSketch(double alpha, std::uint64_t max_bins);
    // Answers one query from the sorted stores.
    double answer(double q, std::span<const Bucket> negative, std::span<const Bucket> positive) const;

    detail::BucketStore positive_;
    detail::BucketStore negative_;  // keyed by magnitude
    double gamma_;
    double log_gamma_;
    double alpha_;
    std::uint64_t max_bins_;
    std::uint64_t zero_count_ = 0;
    std::uint64_t count_ = 0;  // values added, merged sketches included
    double min_ = std::numeric_limits<double>::infinity();
    double max_ = -std::numeric_limits<double>::infinity();
};

}  // namespace sorvan::sketch
