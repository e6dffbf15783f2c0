#pragma once
// DbStream: streaming density clustering over fading micro-clusters (micro_cluster.hpp).
//
// DbStream (DBSTREAM) keeps micro-clusters of fixed radius r: a row moves every micro-cluster within r towards it,
// unless the move would leave it closer than r to another centre, and every pair of them gains one unit of shared
// density; a row within r of none starts a new one. Centres thus stay at least r apart and cannot pile up at dense
// spots, so a stationary stream keeps a bounded number of them. Every t_gap
// rows the faded-out micro-clusters and shared entries are dropped. The offline step joins strong micro-clusters
// whose shared density reaches alpha min_weight, so regions that only a few rows bridge stay apart; rows are
// labelled by their nearest micro-cluster when they lie within r of it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../base/expected.hpp"
#include "micro_cluster.hpp"

namespace sorvan::stream {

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
    // The rows of an n x dim row-major buffer, in row order. A row that is not finite or reaches bounds::row_limit
    // (it changed after its check) throws bounds::RowsChanged before it goes in; the rows before it stay.
    void insert_rows(std::span<const double> values, std::size_t n);

    // Labels every micro-cluster: the strong ones (faded weight >= min_weight) joined where their faded shared
    // density reaches alpha min_weight, numbered by their lowest member; -1 for the weak ones.
    void cluster();

    // After cluster(): when rows were streamed and no micro-cluster is strong, so that predict labels every row -1,
    // the text of the warning that says why and names the decay and r.
    std::optional<std::string> noise_warning() const;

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
    double r_;  // as given, for the warning texts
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
