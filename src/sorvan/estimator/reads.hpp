#pragma once
// What the estimator answers about rows, without changing: labels, posterior rows, outlier scores and the leaf
// entry of each row; and the reachability readout of its leaves.
//
// Each checks the estimator's state first, then takes the rows in the tree's precision and checks them, then runs
// the row-parallel part through the host's `unlocked`.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../clustering/head_traits.hpp"
#include "../diagnostics/optics.hpp"
#include "../base/expected.hpp"
#include "estimator.hpp"
#include "room_check.hpp"

namespace sorvan::estimator {

inline constexpr const char* MSG_PREDICT_UNFINALISED =
    "call fit(), fit_predict(), or partial_fit() (no args, to finalize) before predict()";
inline constexpr const char* MSG_PREDICT_NO_TREE = "call fit() or fit_predict() before predict()";
inline constexpr const char* MSG_PROBA_NO_TREE = "call fit() or fit_predict() before predict_proba()";
inline constexpr auto MSG_PROBA_NONE_TEXT = fixed_text(
    [] { return "predict_proba is only available after fit with method=" + quoted_list(posterior_names(true)); });
inline constexpr const char* MSG_PROBA_NONE = MSG_PROBA_NONE_TEXT.data();
// predict_proba of a model whose head gives probabilities, without its clustering: what it needs and how to get it.
std::string proba_unclustered(const Settings& s);
inline constexpr const char* MSG_OUTLIER_UNFINALISED =
    "finalize first (fit / fit_predict / partial_fit with no args) before outlier_scores()";
inline constexpr const char* MSG_OUTLIER_NO_TREE = "call fit() before outlier_scores()";
inline constexpr const char* MSG_ASSIGN_NO_TREE = "call fit() or partial_fit() before assign_microclusters()";
inline constexpr const char* MSG_REACHABILITY_NO_TREE = "call fit() or partial_fit() before reachability()";

// n rows of k values, row-major.
struct Table {
    std::vector<double> values;
    std::size_t n = 0;
    std::size_t k = 0;
};

template <std::floating_point T>
struct Reads;

// The parts after the rows are taken: the checks of the rows against the fitted state, and the work.
template <std::floating_point T>
inline Status check_predict_rows(const Estimator& e, const TreeState<T>& state, const rows::View<T>& rows) {
    return Reads<T>::check_predict_rows(e, state, rows);
}
template <std::floating_point T>
inline std::vector<std::int64_t> label_rows(const Estimator& e, const TreeState<T>& state, const rows::View<T>& rows) {
    return Reads<T>::label_rows(e, state, rows);
}
// The rule's posterior rows, k (the rule's proba_width()) per row.
template <std::floating_point T>
inline Table rule_proba_rows(const Estimator& e, const rows::View<T>& rows, std::size_t k) {
    return Reads<T>::rule_proba_rows(e, rows, k);
}
// The leaf posterior table, present and of the tree's size; then the table's row of each row's leaf entry.
template <std::floating_point T>
inline Status check_leaf_proba(const Estimator& e, const TreeState<T>& state) {
    return Reads<T>::check_leaf_proba(e, state);
}
template <std::floating_point T>
inline Table leaf_proba_rows(const Estimator& e, const TreeState<T>& state, const rows::View<T>& rows) {
    return Reads<T>::leaf_proba_rows(e, state, rows);
}

// The scores of rows in their cluster: the cluster statistics first, then the rows.
struct OutlierModel {
    OutlierMetric metric = OutlierMetric::Radius;
    ClusterStats stats;
    // The Mahalanobis metric's: its rows routed once to learn what to factor, the cluster count, and the factors
    // held at once.
    std::vector<std::int64_t> clusters;
    std::size_t k = 0;
    std::size_t batch = 1;
};
Expected<OutlierMetric> outlier_metric(std::string_view name);
// The factors of the Mahalanobis metric, a d x d matrix for each cluster the rows reach, made a few at a time, are
// refused (AllocationRefused) when those held at once do not fit in what `available` says the process may take.
template <std::floating_point T>
inline OutlierModel outlier_model(const Estimator& e, const TreeState<T>& state, OutlierMetric metric,
                                  const rows::View<T>& rows, const room::Probe& available) {
    return Reads<T>::outlier_model(e, state, metric, rows, available);
}
template <std::floating_point T>
inline std::vector<double> outlier_rows(const Estimator& e, const TreeState<T>& state, const OutlierModel& model,
                                        const rows::View<T>& rows) {
    return Reads<T>::outlier_rows(e, state, model, rows);
}

// The labels predict returns, one per row (fit_predict's among them): refused (AllocationRefused) when they do not fit
// in what `available` says the process may take, advising the rows a call may pass.
void require_labels_room(std::size_t n, const room::Probe& available = room::probe_memory);

// predict: by the point rule when there is one, else by the label of each row's leaf entry.
template <RowSource S, Host H>
Expected<std::vector<std::int64_t>> predict(const Estimator& e, S& data, H& host) {
    if (!e.fitted.labels) return Error{MSG_PREDICT_UNFINALISED};
    return on_tree(
        e.fitted.tree,
        [&]<class T>(const TreeState<T>& state) -> Expected<std::vector<std::int64_t>> {
            const rows::View<T> rows = data.template rows<T>(row_mode(e.settings));
            if (Status st = check_predict_rows(e, state, rows); !st) return Error{st.error()};
            require_labels_room(rows.n);
            return host.unlocked([&] { return label_rows(e, state, rows); });
        },
        []() -> Expected<std::vector<std::int64_t>> { return Error{MSG_PREDICT_NO_TREE}; });
}

// The table of n rows of k posteriors that predict_proba returns: refused (AllocationRefused) when it does not fit
// in what `available` says the process may take, advising the rows a call may pass.
void require_proba_room(std::size_t n, std::size_t k, const room::Probe& available);

// predict_proba: n rows of k posterior values.
template <RowSource S, Host H>
Expected<Table> predict_proba(const Estimator& e, S& data, H& host, const room::Probe& available = room::probe_memory) {
    return on_tree(
        e.fitted.tree,
        [&]<class T>(const TreeState<T>& state) -> Expected<Table> {
            const rows::View<T> rows = data.template rows<T>(row_mode(e.settings));
            if (Status st = check_dim(e.fitted, rows.dim); !st) return Error{st.error()};
            if (e.fitted.rule) {
                if (const std::optional<std::size_t> k = e.fitted.rule->proba_width()) {
                    require_proba_room(rows.n, *k, available);
                    return host.unlocked([&] { return rule_proba_rows(e, rows, *k); });
                }
            }
            if (Status st = check_leaf_proba(e, state); !st) return Error{st.error()};
            require_proba_room(rows.n, e.fitted.proba->k, available);
            return host.unlocked([&] { return leaf_proba_rows(e, state, rows); });
        },
        []() -> Expected<Table> { return Error{MSG_PROBA_NO_TREE}; });
}

template <RowSource S, Host H>
Expected<std::vector<double>> outlier_scores(const Estimator& e, S& data, std::string_view metric_name, H& host,
                                             const room::Probe& available = room::probe_memory) {
    if (!e.fitted.labels) return Error{MSG_OUTLIER_UNFINALISED};
    const Expected<OutlierMetric> metric = outlier_metric(metric_name);
    if (!metric) return Error{metric.error()};
    return on_tree(
        e.fitted.tree,
        [&]<class T>(const TreeState<T>& state) -> Expected<std::vector<double>> {
            if (Status st = check_labels_fit(e.fitted, state); !st) return Error{st.error()};
            const rows::View<T> rows = data.template rows<T>(row_mode(e.settings));
            if (Status st = check_dim(e.fitted, rows.dim); !st) return Error{st.error()};
            return host.unlocked([&] {
                const OutlierModel model = outlier_model(e, state, *metric, rows, available);
                return outlier_rows(e, state, model, rows);
            });
        },
        []() -> Expected<std::vector<double>> { return Error{MSG_OUTLIER_NO_TREE}; });
}

// The index of the leaf entry each row routes to.
template <RowSource S, Host H>
Expected<std::vector<std::int64_t>> assign_microclusters(const Estimator& e, S& data, H& host) {
    return on_tree(
        e.fitted.tree,
        [&]<class T>(const TreeState<T>& state) -> Expected<std::vector<std::int64_t>> {
            const rows::View<T> rows = data.template rows<T>(row_mode(e.settings));
            if (Status st = check_dim(e.fitted, rows.dim); !st) return Error{st.error()};
            if (state.n_leaves() == 0) return Error{MSG_ASSIGN_NO_TREE};
            return host.unlocked([&] {
                return state.assign_microclusters(rows.values, rows.n, rows.dim, e.settings.route_beam);
            });
        },
        []() -> Expected<std::vector<std::int64_t>> { return Error{MSG_ASSIGN_NO_TREE}; });
}

// The OPTICS readout of the leaf entries, each a point of its mass.
template <std::floating_point T>
inline optics::Readout readout(const Estimator& e, const TreeState<T>& state, std::uint64_t min_samples,
                               std::uint64_t graph_degree) {
    return Reads<T>::readout(e, state, min_samples, graph_degree);
}

// The reads above, compiled once per precision in reads.cpp; the free functions forward to them.
template <std::floating_point T>
struct Reads {
    static Status check_predict_rows(const Estimator& e, const TreeState<T>& state, const rows::View<T>& rows);
    static std::vector<std::int64_t> label_rows(const Estimator& e, const TreeState<T>& state,
                                                const rows::View<T>& rows);
    static Table rule_proba_rows(const Estimator& e, const rows::View<T>& rows, std::size_t k);
    static Status check_leaf_proba(const Estimator& e, const TreeState<T>& state);
    static Table leaf_proba_rows(const Estimator& e, const TreeState<T>& state, const rows::View<T>& rows);
    static OutlierModel outlier_model(const Estimator& e, const TreeState<T>& state, OutlierMetric metric,
                                      const rows::View<T>& rows, const room::Probe& available);
    static std::vector<double> outlier_rows(const Estimator& e, const TreeState<T>& state, const OutlierModel& model,
                                            const rows::View<T>& rows);
    static optics::Readout readout(const Estimator& e, const TreeState<T>& state, std::uint64_t min_samples,
                                   std::uint64_t graph_degree);
};

template <Host H>
Expected<optics::Readout> reachability(const Estimator& e, std::uint64_t min_samples, std::uint64_t graph_degree,
                                       H& host) {
    return on_tree(
        e.fitted.tree,
        [&](const auto& state) -> Expected<optics::Readout> {
            return host.unlocked([&] { return readout(e, state, min_samples, graph_degree); });
        },
        []() -> Expected<optics::Readout> { return Error{MSG_REACHABILITY_NO_TREE}; });
}

}  // namespace sorvan::estimator
