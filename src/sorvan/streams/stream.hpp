#pragma once
// Streaming density clustering over fading spherical micro-clusters, and the drift monitor every stream feeds.
//
// Time is a clock of rows: one unit per streamed row, held in a double. A weight or scatter stored at clock u counts
// 2^(-lambda (t - u)) of its value at clock t; the factor is applied when a value is read, and written back only
// when a row is absorbed. The ratio ssd / w, and with it the radius, does not fade.
//
// DenStream keeps potential and outlier micro-clusters: a row joins its nearest potential micro-cluster when that
// keeps the radius within eps, else its nearest outlier micro-cluster under the same rule (which is promoted once
// heavy enough), else it starts a new outlier micro-cluster; every T_p rows the light ones are pruned. The offline
// step joins potential micro-clusters whose centres lie within 2 eps into clusters and drops components lighter
// than mu as noise; rows are labelled by their nearest potential micro-cluster when they lie within eps of it.
//
// DbStream (DBSTREAM) keeps micro-clusters of fixed radius r: a row moves every micro-cluster within r towards it,
// unless the move would leave it closer than r to another centre, and every pair of them gains one unit of shared
// density; a row within r of none starts a new one. Centres thus stay at least r apart and cannot pile up at dense
// spots, so a stationary stream keeps a bounded number of them. Every t_gap
// rows the faded-out micro-clusters and shared entries are dropped. The offline step joins strong micro-clusters
// whose shared density reaches alpha min_weight, so regions that only a few rows bridge stay apart; rows are
// labelled by their nearest micro-cluster when they lie within r of it.
//
// A state is single-threaded while it streams or clusters; prediction only reads it, from any number of threads.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "adwin.hpp"
#include "../base/expected.hpp"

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

// ---------------------------------------------------------------------------------------------------------------
// DenStream
// ---------------------------------------------------------------------------------------------------------------

class DenStream {
public:
    // Checks the parameters, in this order, and builds an empty state; the first failing check's message
    // otherwise.
    static Expected<DenStream> create(std::size_t dim, double eps, double lambda, double beta, double mu);

    // Processes one row of dim values at the current clock and advances the clock.
    void insert(std::span<const double> x);
    // The rows of an n x dim row-major buffer, in row order.
    void insert_rows(std::span<const double> values, std::size_t n);

    // Labels every potential micro-cluster: connected components at centre distance <= 2 eps, numbered by their
    // lowest member, -1 for a component whose faded weight is below mu.
    void cluster();

    // -1 while no cluster() has run since the last row; else the label of the nearest potential micro-cluster
    // when the row lies within eps of it, -1 otherwise.
    std::int64_t label_row(std::span<const double> x) const;
    // label_row for each row of an n x dim buffer, in parallel from 4096 rows on.
    std::vector<std::int64_t> predict(std::span<const double> values, std::size_t n) const;

    std::size_t dim() const noexcept { return potential_.dim(); }
    double clock() const noexcept { return clock_; }
    double lambda() const noexcept { return lambda_; }
    double prune_period() const noexcept { return t_p_; }
    const MicroList& potential() const noexcept { return potential_; }
    const MicroList& outliers() const noexcept { return outliers_; }
    const std::vector<std::int64_t>& labels() const noexcept { return labels_; }
    const DriftMonitor& drift() const noexcept { return drift_; }

    MicroStats stats() const { return micro_stats(potential_, lambda_, clock_); }
    std::size_t n_clusters() const { return count_clusters(labels_); }

private:
    DenStream(std::size_t dim, double eps, double lambda, double beta, double mu);

    // Absorbs x into a micro-cluster or starts one; returns the distance the drift monitor is told.
    std::optional<double> place(std::span<const double> x, double t);
    void prune(double t);
    std::optional<Nearest> nearest(const MicroList& list, std::span<const double> x) const {
        return list.nearest(x, vector_);
    }

    DriftMonitor drift_;
    MicroList potential_;
    MicroList outliers_;
    std::vector<std::int64_t> labels_;  // one per potential micro-cluster after cluster(); emptied by every row
    double eps2_;
    double lambda_;
    double beta_mu_;  // the weight a potential micro-cluster needs
    double mu_;       // the weight a cluster needs
    double t_p_;      // pruning period in rows, a whole number >= 1
    double clock_ = 0.0;
    bool vector_;  // the squared distances run on the vector kernel
};

// ---------------------------------------------------------------------------------------------------------------
// DbStream
// ---------------------------------------------------------------------------------------------------------------

// The density two micro-clusters share: the faded count of rows that fell within r of both, keyed by their ids
// (smaller first). Entries lie in one flat array in the order they were created, which is the order every pass
// takes, so nothing depends on how the keys hash; an open-addressed table of entry positions finds a pair.
class SharedDensity {
public:
    struct Entry {
        std::uint64_t a;  // the smaller id
        std::uint64_t b;  // the larger id
        double weight;    // as of the last update
        double updated;   // clock of the row that last raised it
    };

    std::size_t size() const noexcept { return entries_.size(); }
    std::span<const Entry> entries() const noexcept { return entries_; }

    // The entry of the pair a < b, or nullptr.
    const Entry* find(std::uint64_t a, std::uint64_t b) const;
    // One more row within reach of both a < b at clock t: the entry fades to t and gains 1, or starts at 1.
    void add(std::uint64_t a, std::uint64_t b, double t, double lambda);
    // Keeps the entries for which keep(entry) holds, in order.
    template <class Keep>
    void retain(Keep keep);

private:
    // The slot that holds the pair, or the empty slot where it goes.
    std::size_t slot_of(std::uint64_t a, std::uint64_t b) const;
    // Rebuilds the table, at most half full with `room` entries.
    void reindex(std::size_t room);

    std::vector<Entry> entries_;
    std::vector<std::size_t> slots_;  // entry position + 1, 0 when empty; a power of two long
};

template <class Keep>
void SharedDensity::retain(Keep keep) {
    if (std::erase_if(entries_, [&](const Entry& e) { return !keep(e); }) > 0) reindex(entries_.size());
}

class DbStream {
public:
    // Checks the parameters, in this order, and builds an empty state; the first failing check's message
    // otherwise.
    static Expected<DbStream> create(std::size_t dim, double r, double lambda, double alpha, double min_weight);

    // Processes one row of dim values at the current clock, advances the clock and cleans up every t_gap rows.
    void insert(std::span<const double> x);
    // The rows of an n x dim row-major buffer, in row order.
    void insert_rows(std::span<const double> values, std::size_t n);

    // Labels every micro-cluster: the strong ones (faded weight >= min_weight) joined where their faded shared
    // density reaches alpha min_weight, numbered by their lowest member; -1 for the weak ones.
    void cluster();

    // -1 while no cluster() has run since the last row; else the label of the nearest micro-cluster when the row
    // lies within r of it, -1 otherwise.
    std::int64_t label_row(std::span<const double> x) const;
    // label_row for each row of an n x dim buffer, in parallel from 4096 rows on.
    std::vector<std::int64_t> predict(std::span<const double> values, std::size_t n) const;

    std::size_t dim() const noexcept { return micros_.dim(); }
    double clock() const noexcept { return clock_; }
    double lambda() const noexcept { return lambda_; }
    double cleanup_period() const noexcept { return t_gap_; }
    double weak_weight() const noexcept { return w_weak_; }
    const MicroList& micros() const noexcept { return micros_; }
    const std::vector<std::uint64_t>& ids() const noexcept { return ids_; }
    const SharedDensity& shared() const noexcept { return shared_; }
    const std::vector<std::int64_t>& labels() const noexcept { return labels_; }
    const DriftMonitor& drift() const noexcept { return drift_; }

    MicroStats stats() const { return micro_stats(micros_, lambda_, clock_); }
    std::size_t n_clusters() const { return count_clusters(labels_); }

private:
    DbStream(std::size_t dim, double r, double lambda, double alpha, double min_weight);

    // Drops the micro-clusters and shared entries whose weight faded below w_weak by clock t.
    void cleanup(double t);
    // The index of the micro-cluster with this id, if it is still there.
    std::optional<std::size_t> index_of(std::uint64_t id) const;

    DriftMonitor drift_;
    MicroList micros_;
    std::vector<std::uint64_t> ids_;  // one per micro-cluster; increasing, since removal keeps the order
    SharedDensity shared_;
    std::vector<std::int64_t> labels_;     // one per micro-cluster after cluster(); emptied by every row
    std::vector<std::size_t> neighbours_;  // insert's scratch: the micro-clusters within r of the row
    std::vector<std::size_t> near_;        // ... within 2r, the only ones a neighbour's move can come close to
    std::vector<double> moved_;            // ... a neighbour's centre after its move
    double r_sq_;
    double lambda_;
    double alpha_;
    double min_weight_;
    double t_gap_;   // clean-up period in rows, a whole number >= 1
    double w_weak_;  // the faded weight below which the clean-up drops a micro-cluster or entry
    double clock_ = 0.0;
    std::uint64_t next_id_ = 0;
    bool vector_;  // the squared distances run on the vector kernel
};

}  // namespace sorvan::stream
