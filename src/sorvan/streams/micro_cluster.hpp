#pragma once
// What both streaming clusterers build on: the clock, the fading spherical micro-clusters, the drift monitor every
// stream feeds, and a few helpers of their own files. DenStream is in denstream.hpp, DbStream in dbstream.hpp.
//
// Time is a clock of rows: one unit per streamed row, held in a double. A weight or scatter stored at clock u counts
// 2^(-lambda (t - u)) of its value at clock t; the factor is applied when a value is read, and written back only
// when a row is absorbed. The ratio ssd / w, and with it the radius, does not fade.
//
// A state is single-threaded while it streams or clusters; prediction only reads it, from any number of threads.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adwin.hpp"
#include "../base/union_find.hpp"

namespace sorvan::stream {

// What a value stored at clock `then` counts at clock `now`.
inline double fade(double lambda, double now, double then) { return std::exp2((now - then) * (-lambda)); }

// A clock value or a period as an unsigned count: NaN and values below 1 give 0, values beyond the range the
// largest count.
std::uint64_t as_count(double v) noexcept;

// ---------------------------------------------------------------------------------------------------------------
// Drift monitor
// ---------------------------------------------------------------------------------------------------------------

struct DriftSummary {
    std::uint64_t alarms = 0;
    std::optional<double> last_alarm;
    double distance = 0.0;    // mean scaled distance over the current window
    std::uint64_t window = 0;  // observations in the window
};

// Watches how far streamed rows land from the micro-clusters that existed when they arrived. A diagnostic only:
// nothing in a clustering reads it.
class DriftMonitor {
public:
    explicit DriftMonitor(double scale) : scale_(scale) {}

    // d2: squared distance from the row to the nearest micro-cluster, absent when there was none; time: the row's
    // clock. Absent and non-finite observations change nothing.
    void observe(std::optional<double> d2, double time);
    DriftSummary summary() const;

    const adwin::Window& window() const noexcept { return window_; }
    double scale() const noexcept { return scale_; }

private:
    std::optional<double> last_alarm_;
    adwin::Window window_;
    double scale_;  // every distance is divided by it before it enters the window
    std::uint64_t alarms_ = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// Micro-clusters
// ---------------------------------------------------------------------------------------------------------------

struct Nearest {
    std::size_t index;
    double d2;
};

// An ordered list of fading spherical micro-clusters in flat columns; mean i is means[i dim, (i + 1) dim).
// Removal keeps the order of the rest.
class MicroList {
public:
    // Weight, scatter and time step of one Welford insertion of a unit-weight row into a faded micro-cluster.
    struct Trial {
        double w;    // faded weight + 1
        double eta;  // 1 / w: how far the mean moves towards the row
        double ssd;  // faded scatter grown by the row
    };

    explicit MicroList(std::size_t dim) : dim_(dim) {}

    std::size_t size() const noexcept { return w_.size(); }
    bool empty() const noexcept { return w_.empty(); }
    std::size_t dim() const noexcept { return dim_; }

    std::span<const double> mean(std::size_t i) const { return {means_.data() + i * dim_, dim_}; }
    std::span<const double> means() const noexcept { return means_; }
    double weight(std::size_t i) const { return w_[i]; }
    double ssd(std::size_t i) const { return ssd_[i]; }
    double updated(std::size_t i) const { return updated_[i]; }
    double created(std::size_t i) const { return created_[i]; }
    double faded_weight(std::size_t i, double lambda, double now) const {
        return w_[i] * fade(lambda, now, updated_[i]);
    }

    // The micro-cluster whose mean is nearest to x in squared Euclidean distance: the first one, replaced only by
    // a strictly smaller distance (ties keep the earlier; a NaN never replaces). Nothing when the list is empty.
    // `vector`: whether the vector kernel serves (chosen once by the caller).
    std::optional<Nearest> nearest(std::span<const double> x, bool vector) const;

    // Absorbing the row x at clock t into micro-cluster i, computed without changing it.
    Trial trial(std::size_t i, std::span<const double> x, double t, double lambda) const;
    // Writes a trial back: the mean moves to the row by eta, weight and scatter take the trial's, updated = t.
    void commit(std::size_t i, std::span<const double> x, double t, const Trial& trial);
    // Writes a trial back without moving the mean: weight and scatter take the trial's, updated = t.
    void commit_in_place(std::size_t i, double t, const Trial& trial);
    // The mean micro-cluster i would have after commit, written to `out` (dim values).
    void moved_mean(std::size_t i, std::span<const double> x, const Trial& trial, std::span<double> out) const;

    // A micro-cluster of the single row x at clock t (weight 1, scatter 0).
    void append(std::span<const double> x, double t);
    // Removes micro-cluster i and appends it unchanged to `to`.
    void move_to(std::size_t i, MicroList& to);
    // Keeps the micro-clusters i for which keep(i) holds, in order; keep reads the list as it was.
    template <class Keep>
    void retain(Keep keep);

private:
    std::size_t dim_;
    std::vector<double> means_;
    std::vector<double> w_;        // weight as of the last update
    std::vector<double> ssd_;      // sum of squared deviations over all coordinates, as of the last update
    std::vector<double> updated_;  // clock of the row that created or last absorbed into it
    std::vector<double> created_;  // clock of the row that created it
};

template <class Keep>
void MicroList::retain(Keep keep) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < size(); ++i) {
        if (!keep(i)) continue;
        if (out != i) {
            std::copy_n(means_.begin() + static_cast<std::ptrdiff_t>(i * dim_), dim_,
                        means_.begin() + static_cast<std::ptrdiff_t>(out * dim_));
            w_[out] = w_[i];
            ssd_[out] = ssd_[i];
            updated_[out] = updated_[i];
            created_[out] = created_[i];
        }
        ++out;
    }
    means_.resize(out * dim_);
    w_.resize(out);
    ssd_.resize(out);
    updated_.resize(out);
    created_.resize(out);
}

// What the micro-cluster attributes report, in list order: centres (row-major), weights faded to the clock, and
// RMS radii sqrt(ssd / w) (0 where w is not > 0).
struct MicroStats {
    std::vector<double> centers;
    std::vector<double> weights;
    std::vector<double> radii;
    std::size_t dim = 0;
};

MicroStats micro_stats(const MicroList& micros, double lambda, double clock);

// The number of distinct labels >= 0.
std::size_t count_clusters(std::span<const std::int64_t> labels);

// The sentence of a stream's noise warning that says `outcome` when nothing can ever reach the weight `needed` (the
// keyword `name` holds it) at this decay: the faded weights of all rows streamed so far add up to less than
// 1 / (2^lambda - 1), a row absorbed j >= 1 rows ago counting 2^(-lambda j). Empty when the bound reaches it.
std::string unreachable_weight(double lambda, std::string_view name, double needed, std::string_view outcome);

// ---------------------------------------------------------------------------------------------------------------
// What the streams' own files share
// ---------------------------------------------------------------------------------------------------------------

namespace detail {

inline bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// The squared distance on the path chosen for the whole scan: with `vector`, the kernel answers for every pair.
double sq_dist(std::span<const double> a, std::span<const double> b, bool vector);

// Labels 0, 1, ... for the sets of the members for which member(i) holds, in the order a scan by index first
// meets each set, so the numbers follow the members' order and not the shape of the forest; -1 for the rest.
template <class Member>
std::vector<std::int64_t> number_sets(UnionFind& sets, Member member) {
    const std::size_t n = sets.size();
    std::vector<std::int64_t> label_of_root(n, -1);
    std::vector<std::int64_t> labels(n, -1);
    std::int64_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!member(i)) continue;
        const std::size_t root = sets.find(i);
        if (label_of_root[root] < 0) label_of_root[root] = next++;
        labels[i] = label_of_root[root];
    }
    return labels;
}

}  // namespace detail

}  // namespace sorvan::stream
