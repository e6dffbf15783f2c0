/*
 * Does the arithmetic on fading micro-clusters: distances, trial merges, commits, moves between
 * lists and the figures reported from them. A micro-cluster is one index across parallel arrays,
 * with its centre at i * dim_ in a flat buffer, so adding or removing one must touch every array.
 * Merging a row takes two steps: trial computes the new weight and scatter without writing, then a
 * commit with the same index, row and clock stores them. The drift monitor feeds scaled distances
 * to an adaptive window and counts its alarms.
 */
#include "micro_cluster.hpp"

#include <limits>

#include "../base/kernels.hpp"
#include "../io/text.hpp"

namespace sorvan::stream {

using detail::sq_dist;

namespace {

// The length of a sets the loop, so b must be at least as long.
double plain_sq_dist(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        const double d = a[j] - b[j];
        s += d * d;
    }
    return s;
}

}  // namespace

namespace detail {

// The squared distance on the path chosen for the whole scan: with `vector`, the kernel answers for every pair.
double sq_dist(std::span<const double> a, std::span<const double> b, bool vector) {
    if (vector) return kernels::simd_sq_euclidean<double>(a, b);
    return plain_sq_dist(a, b);
}

}  // namespace detail

std::uint64_t as_count(double v) noexcept {
    // Written as a negation so that NaN also gives 0; converting NaN to an integer is undefined.
    // Fractions are cut off, so 2.9 gives 2.
    if (!(v >= 1.0)) return 0;
    // 2^64 is the first double beyond the range.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// ---------------------------------------------------------------------------------------------------------------
// Drift monitor
// ---------------------------------------------------------------------------------------------------------------

void DriftMonitor::observe(std::optional<double> d2, double time) {
    if (!d2) return;
    // The distance is taken in units of scale_: d2 = 9 with a scale of 1.5 gives 2.
    const double x = std::sqrt(*d2) / scale_;
    // One infinite or NaN value would spoil the window's running sum, and with it the mean.
    if (!std::isfinite(x)) return;
    if (window_.add(x)) {
        ++alarms_;
        last_alarm_ = time;
    }
}

DriftSummary DriftMonitor::summary() const {
    const double n = window_.n();
    // The count is the window's present length, not the number of distances ever observed, because
    // a cut drops old buckets.
    return {alarms_, last_alarm_, n > 0.0 ? window_.sum() / n : 0.0, as_count(n)};
}

// ---------------------------------------------------------------------------------------------------------------
// Micro-clusters
// ---------------------------------------------------------------------------------------------------------------

std::optional<Nearest> MicroList::nearest(std::span<const double> x, bool vector) const {
    if (empty()) return std::nullopt;
    Nearest best{0, sq_dist(mean(0), x, vector)};
    for (std::size_t i = 1; i < size(); ++i) {
        const double d2 = sq_dist(mean(i), x, vector);
        // The strict comparison keeps the lowest index on a tie.
        if (d2 < best.d2) best = {i, d2};
    }
    return best;
}

MicroList::Trial MicroList::trial(std::size_t i, std::span<const double> x, double t, double lambda) const {
    const double f = fade(lambda, t, updated_[i]);
    const double w = w_[i] * f + 1.0;
    const double eta = 1.0 / w;
    // The trial mean would be mean + eta (x - mean); only the spread of the differences is needed to judge it.
    const double s = plain_sq_dist(x, mean(i));
    return {w, eta, ssd_[i] * f + (1.0 - eta) * s};
}

void MicroList::commit(std::size_t i, std::span<const double> x, double t, const Trial& trial) {
    double* m = means_.data() + i * dim_;
    for (std::size_t j = 0; j < dim_; ++j) m[j] = m[j] + trial.eta * (x[j] - m[j]);
    w_[i] = trial.w;
    ssd_[i] = trial.ssd;
    // Weight and scatter are now as of t; with the old time left here, the next trial would fade
    // them again for the same span.
    updated_[i] = t;
}

// The centre stays put, while the stored scatter is the one worked out for the moved centre.
void MicroList::commit_in_place(std::size_t i, double t, const Trial& trial) {
    w_[i] = trial.w;
    ssd_[i] = trial.ssd;
    updated_[i] = t;
}

// Must stay the same formula as in commit, so that the centre a caller tests is the one later
// stored. The out span needs room for dim_ values.
void MicroList::moved_mean(std::size_t i, std::span<const double> x, const Trial& trial, std::span<double> out) const {
    const double* m = means_.data() + i * dim_;
    for (std::size_t j = 0; j < dim_; ++j) out[j] = m[j] + trial.eta * (x[j] - m[j]);
}

void MicroList::append(std::span<const double> x, double t) {
    means_.insert(means_.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(dim_));
    w_.push_back(1.0);
    ssd_.push_back(0.0);
    updated_.push_back(t);
    created_.push_back(t);
}

// The target must be another list of the same dimension: appending to this one could invalidate
// first and last before the erase. Later entries shift down by one, so indices above i held by a
// caller go stale.
void MicroList::move_to(std::size_t i, MicroList& to) {
    const auto first = means_.begin() + static_cast<std::ptrdiff_t>(i * dim_);
    const auto last = first + static_cast<std::ptrdiff_t>(dim_);
    to.means_.insert(to.means_.end(), first, last);
    to.w_.push_back(w_[i]);
    to.ssd_.push_back(ssd_[i]);
    to.updated_.push_back(updated_[i]);
    to.created_.push_back(created_[i]);
    means_.erase(first, last);
    const auto at = static_cast<std::ptrdiff_t>(i);
    w_.erase(w_.begin() + at);
    ssd_.erase(ssd_.begin() + at);
    updated_.erase(updated_.begin() + at);
    created_.erase(created_.begin() + at);
}

MicroStats micro_stats(const MicroList& micros, double lambda, double clock) {
    MicroStats out;
    out.dim = micros.dim();
    out.centers.assign(micros.means().begin(), micros.means().end());
    out.weights.reserve(micros.size());
    out.radii.reserve(micros.size());
    for (std::size_t i = 0; i < micros.size(); ++i) {
        out.weights.push_back(micros.faded_weight(i, lambda, clock));
        // The unfaded weight is right here: ssd and weight date from the same update and fade by
        // the same factor, so their ratio does not depend on the clock.
        const double w = micros.weight(i);
        out.radii.push_back(w > 0.0 ? std::sqrt(micros.ssd(i) / w) : 0.0);
    }
    return out;
}

std::string unreachable_weight(double lambda, std::string_view name, double needed, std::string_view outcome) {
    // Sums the geometric series of row weights, the newest already one step old: lambda = 1 gives
    // 1/2 + 1/4 + ... = 1. The stream's total stays below this however long it runs.
    const double bound = 1.0 / (std::exp2(lambda) - 1.0);
    if (!(bound < needed)) return {};
    return " At decay=" + io::setting_text(lambda) + " all the rows streamed weigh less than " +
           io::rounded_decimal(bound, 3) + ", below " +
           std::string(name) + "=" + io::setting_text(needed) + ", so " + std::string(outcome) + ".";
}

std::size_t count_clusters(std::span<const std::int64_t> labels) {
    std::vector<std::int64_t> seen;
    for (const std::int64_t l : labels) {
        if (l >= 0) seen.push_back(l);
    }
    // unique removes only adjacent repeats, hence the sort: labels 2, -1, 0, 2 leave 0, 2, 2 and
    // count as 2.
    std::sort(seen.begin(), seen.end());
    return static_cast<std::size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
}

}  // namespace sorvan::stream
