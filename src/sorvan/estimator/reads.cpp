#include "reads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "../io/text.hpp"

namespace sorvan::estimator {

template <std::floating_point T>
Status Reads<T>::check_predict_rows(const Estimator& e, const TreeState<T>& state, const rows::View<T>& rows) {
    if (Status st = check_dim(e.fitted, rows.dim); !st) return st;
    if (!e.fitted.rule) return check_labels_fit(e.fitted, state);
    return {};
}

template <std::floating_point T>
std::vector<std::int64_t> Reads<T>::label_rows(const Estimator& e, const TreeState<T>& state,
                                               const rows::View<T>& rows) {
    if (e.fitted.rule) return e.fitted.rule->label_rows<T>(rows.values, rows.n, rows.dim);
    return state.route(*e.fitted.labels, rows.values, rows.n, rows.dim, e.settings.route_beam);
}

namespace {

// n rows of k values that write(values) writes, on a table zero-filled first; what a stop leaves of it is given
// back aside, so that the stop does not wait for its pages.
template <class F>
Table written_table(std::size_t n, std::size_t k, F&& write) {
    Table t{interrupt::filled<std::vector<double>>(n * k), n, k};
    interrupt::or_release_aside(t.values, [&] { write(std::span<double>(t.values)); });
    return t;
}

// The Mahalanobis factors held at once: as many as fill this (one at least), their rows scored before the next are
// made. Wide enough that narrow models factor every cluster in one pass and score their rows in one parallel pass.
constexpr double FACTOR_BATCH = double(std::uint64_t{64} << 20);

}  // namespace

void require_proba_room(std::size_t n, std::size_t k, const room::Probe& available) {
    const double row = static_cast<double>(k) * sizeof(double);
    const double bytes = static_cast<double>(n) * row;
    require_room(bytes, "predict_proba",
                 "the posteriors of " + std::to_string(n) + " rows in " + std::to_string(k) + " clusters take",
                 [&](double room) {
                     // A tenth spare, for what the caller's next rows and the interpreter take meanwhile.
                     const auto rows = room > 0.0 ? static_cast<std::uint64_t>(0.9 * room / row) : 0;
                     const std::string more = give_more(bytes - room);
                     return rows > 0 ? "pass at most " + std::to_string(rows) + " rows a call, or " + more : more;
                 },
                 available);
}

void require_labels_room(std::size_t n, const room::Probe& available) {
    const double row = sizeof(std::int64_t);
    const double bytes = static_cast<double>(n) * row;
    require_room(bytes, "predict", "the labels of " + std::to_string(n) + " rows take",
                 [&](double room) {
                     // A tenth spare, as for the posteriors.
                     const auto rows = room > 0.0 ? static_cast<std::uint64_t>(0.9 * room / row) : 0;
                     const std::string more = give_more(bytes - room);
                     return rows > 0 ? "pass at most " + std::to_string(rows) + " rows a call, or " + more : more;
                 },
                 available);
}

template <std::floating_point T>
Table Reads<T>::rule_proba_rows(const Estimator& e, const rows::View<T>& rows, std::size_t k) {
    return written_table(rows.n, k, [&](std::span<double> out) {
        e.fitted.rule->proba_rows<T>(rows.values, rows.n, rows.dim, out);
    });
}

std::string proba_unclustered(const Settings& s) {
    return "predict_proba needs the clustering of method='" + s.method +
           "', which this model does not hold (rows were streamed since its last finalisation, or its saved "
           "clustering was dropped at load); call partial_fit() with no data to cluster its tree, or fit()";
}

template <std::floating_point T>
Status Reads<T>::check_leaf_proba(const Estimator& e, const TreeState<T>& state) {
    if (!e.fitted.proba) {
        // A head that gives probabilities has none only while its clustering is missing; the other heads never do.
        const HeadTraits& head = head_traits(e.settings.kind);
        const bool gives = head.rule == model::Rule::Posterior || head.memberships;
        return Error{gives && !e.fitted.labels ? proba_unclustered(e.settings) : std::string(MSG_PROBA_NONE)};
    }
    const Proba& table = *e.fitted.proba;
    if (table.values.size() != state.n_leaves() * table.k) return Error{MSG_PROBA_MISMATCH};
    return {};
}

template <std::floating_point T>
Table Reads<T>::leaf_proba_rows(const Estimator& e, const TreeState<T>& state, const rows::View<T>& rows) {
    const Proba& table = *e.fitted.proba;
    return written_table(rows.n, table.k, [&](std::span<double> out) {
        state.leaf_rows(table, rows.values, rows.n, rows.dim, e.settings.route_beam, out);
    });
}

Expected<OutlierMetric> outlier_metric(std::string_view name) {
    if (name == "radius") return OutlierMetric::Radius;
    if (name == "mahalanobis") return OutlierMetric::Mahalanobis;
    return Error{io::with_received("metric must be 'radius' or 'mahalanobis'", name)};
}

template <std::floating_point T>
OutlierModel Reads<T>::outlier_model(const Estimator& e, const TreeState<T>& state, OutlierMetric metric,
                                     const rows::View<T>& rows, const room::Probe& available) {
    const std::span<const std::int64_t> labels = *e.fitted.labels;
    OutlierModel model;
    model.metric = metric;
    const std::size_t k = pipeline::cluster_count(labels);
    model.stats = state.cluster_stats(labels, k);
    if (metric != OutlierMetric::Mahalanobis) return model;
    // A factor for each cluster the rows reach that has spread (one whose rows all coincide, or without weight, has
    // none): the scores read no other. They are made a few at a time, as many as fill FACTOR_BATCH (one at least),
    // and while one is made its scatter and a leaf's covariance are held besides (TreeState::cluster_chol).
    model.clusters = state.route(labels, rows.values, rows.n, rows.dim, e.settings.route_beam);
    std::vector<std::uint8_t> reached(k, 0);
    for (const std::int64_t c : model.clusters) {
        if (c >= 0) reached[static_cast<std::size_t>(c)] = 1;
    }
    std::size_t spread = 0;
    for (std::size_t c = 0; c < k; ++c) {
        if (reached[c] && model.stats.sizes[c] > 0.0 && !(model.stats.radii[c] <= 0.0)) ++spread;
    }
    const double d = static_cast<double>(e.fitted.dim);
    const double factor = d * d * sizeof(double);
    model.batch = static_cast<std::size_t>(std::max(1.0, std::floor(FACTOR_BATCH / std::max(factor, 1.0))));
    const std::size_t held = std::min(spread, model.batch);
    const double bytes = (static_cast<double>(held) + 2.0) * factor;
    require_room(bytes, "outlier_scores(metric='mahalanobis')",
                 "the covariance factors of " + std::to_string(held) + (held == 1 ? " cluster" : " clusters") +
                     " of " + std::to_string(e.fitted.dim) + " columns take",
                 [&](double room) { return "use metric='radius', or " + give_more(bytes - room); }, available);
    model.k = k;
    return model;
}

template <std::floating_point T>
std::vector<double> Reads<T>::outlier_rows(const Estimator& e, const TreeState<T>& state, const OutlierModel& model,
                                           const rows::View<T>& rows) {
    if (model.metric == OutlierMetric::Mahalanobis) {
        return state.mahalanobis_scores(rows.values, rows.n, rows.dim, model.clusters, *e.fitted.labels, model.k,
                                        model.stats, model.batch);
    }
    return state.outlier_scores(rows.values, rows.n, rows.dim, *e.fitted.labels, model.stats, model.metric,
                                ClusterFactors{}, e.settings.route_beam);
}

template <std::floating_point T>
optics::Readout Reads<T>::readout(const Estimator& e, const TreeState<T>& state, std::uint64_t min_samples,
                                  std::uint64_t graph_degree) {
    return std::visit(
        [&](const auto& t) {
            using F = typename std::remove_cvref_t<decltype(t)>::Feature;
            return optics::reachability<F>(std::span<const F>(t.entries), min_samples, graph_degree, e.settings.seed);
        },
        state.tree());
}

template struct Reads<float>;
template struct Reads<double>;

}  // namespace sorvan::estimator
