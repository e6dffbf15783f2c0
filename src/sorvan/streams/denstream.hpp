#pragma once
// DenStream: streaming density clustering over fading micro-clusters (micro_cluster.hpp).
//
// DenStream keeps potential and outlier micro-clusters: a row joins its nearest potential micro-cluster when that
// keeps the radius within eps, else its nearest outlier micro-cluster under the same rule (which is promoted once
// heavy enough), else it starts a new outlier micro-cluster; every T_p rows the light ones are pruned. The offline
// step joins potential micro-clusters whose centres lie within 2 eps into clusters and drops components lighter
// than mu as noise; rows are labelled by their nearest potential micro-cluster when they lie within eps of it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../base/expected.hpp"
#include "micro_cluster.hpp"

namespace sorvan::stream {

class DenStream {
public:
    // Checks the parameters, in this order, and builds an empty state; the first failing check's message
    // otherwise.
    static Expected<DenStream> create(std::size_t dim, double eps, double lambda, double beta, double mu);

    // Processes one row of dim values at the current clock and advances the clock.
    void insert(std::span<const double> x);
    // The rows of an n x dim row-major buffer, in row order. A row that is not finite or reaches bounds::row_limit
    // (it changed after its check) throws bounds::RowsChanged before it goes in; the rows before it stay.
    void insert_rows(std::span<const double> values, std::size_t n);

    // Labels every potential micro-cluster: connected components at centre distance <= 2 eps, numbered by their
    // lowest member, -1 for a component whose faded weight is below mu.
    void cluster();

    // After cluster(): when rows were streamed and no cluster formed, so that predict labels every row -1, the text
    // of the warning that says why and names the decay.
    std::optional<std::string> noise_warning() const;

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

}  // namespace sorvan::stream
