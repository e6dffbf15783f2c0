#pragma once
// What the streaming clusterers share on top of the kit's class skeleton: the record of stored parameters and
// optional state, the methods and the attributes. An algorithm supplies what differs in one descriptor A:
//
//   State                       the core stream: create's result, with dim, insert_rows, cluster, predict, drift,
//                               stats, n_clusters and noise_warning
//   Params, KEYWORDS            the constructor's values, stored as given and checked when a chunk builds the state,
//                               and their keyword rows (every one a float, reported under its keyword)
//   TYPE_NAME, CLASS_DOC, PREDICT_DOC, CLUSTER_DOC
//   create(params, dim)         a new state, or the message of the first failing check
//   micro_count(state)          n_microclusters_
//
// Mutating methods hold the exclusive borrow, readers the shared one; the lock is released only while rows are
// streamed, clustered or labelled. `fit` and `fit_predict` build and fill a new state before they replace the old
// one, so a refused array or parameter, or rows that changed while they were streamed, leave the previous fit in
// place; `partial_fit` keeps the rows before such a change.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "kit/kit.hpp"
#include "streams.hpp"

namespace sorvan::python {

template <class A>
struct StreamClass {
    using State = typename A::State;
    using Params = typename A::Params;

    struct Core {
        Params params;
        std::optional<State> state;  // absent until the first chunk or fit
    };

    static constexpr const char* TYPE_NAME = A::TYPE_NAME;
    static constexpr const char* CLASS_DOC = A::CLASS_DOC;
    static constexpr const auto& KEYWORDS = A::KEYWORDS;

    // Stored as given: the values are checked when the first chunk builds the state.
    static Core construct(Params&& p) { return {std::move(p), std::nullopt}; }

    using K = Class<StreamClass>;

    static constexpr Signature PARTIAL_FIT_SIG{"partial_fit", std::array{Param{"data"}}, "$self"};
    static constexpr Signature FIT_SIG{"fit", std::array{Param{"data"}}, "$self"};
    static constexpr Signature PREDICT_SIG{"predict", std::array{Param{"data"}}, "$self"};
    static constexpr Signature FIT_PREDICT_SIG{"fit_predict", std::array{Param{"data"}}, "$self"};
    static constexpr Signature DIM_CHECK_SIG{"dim_check", std::array{Param{"dim"}}, "$self"};
    static constexpr Signature GET_PARAMS_SIG{"get_params", std::array<Param, 0>{}, "$self"};
    static constexpr Signature CLUSTER_SIG{"cluster", std::array<Param, 0>{}, "$self"};

    // A new state for rows of `dim` values from the stored parameters; ValueError with the failing check's message.
    static State new_state(const Params& p, std::size_t dim) { return value_or_raise(A::create(p, dim)); }

    static Rows<double> rows_of(PyObject* data) { return flat_as<double>(data, rows::Mode::AsGiven); }

    // -----------------------------------------------------------------------------------------------------------
    // Methods
    // -----------------------------------------------------------------------------------------------------------

    static Ref partial_fit(Core& r, const Args<1>& a) {
        const Rows<double> rows = rows_of(a[0]);
        if (r.state && rows.dim() != r.state->dim()) raise_value_error(MSG_STREAM_DIM_MISMATCH);
        if (!r.state) r.state = new_state(r.params, rows.dim());
        State& state = *r.state;
        stream_chunk([&] { state.insert_rows(rows.as_slice(), rows.n()); });
        return Ref::borrow(Py_None);
    }

    // A new state that has streamed and clustered `rows`, and with `labels` also their labels. Its noise warning
    // comes before the caller stores it, so a warning the filters turn into an error leaves the previous fit.
    static State fit_new(const Core& r, const Rows<double>& rows, std::vector<std::int64_t>* labels = nullptr) {
        State fresh = new_state(r.params, rows.dim());
        without_gil([&] {
            fresh.insert_rows(rows.as_slice(), rows.n());
            fresh.cluster();
            if (labels != nullptr) *labels = fresh.predict(rows.as_slice(), rows.n());
        });
        warn(fresh.noise_warning());
        return fresh;
    }

    static Ref fit(Core& r, const Args<1>& a) {
        const Rows<double> rows = rows_of(a[0]);
        r.state = fit_new(r, rows);
        return Ref::borrow(Py_None);
    }

    static Ref fit_predict(Core& r, const Args<1>& a) {
        const Rows<double> rows = rows_of(a[0]);
        std::vector<std::int64_t> labels;
        r.state = fit_new(r, rows, &labels);
        return to_array(std::move(labels));
    }

    static Ref predict(const Core& r, const Args<1>& a) {
        if (!r.state) raise_value_error(MSG_STREAM_PREDICT_FIRST);
        const Rows<double> rows = rows_of(a[0]);
        if (rows.dim() != r.state->dim()) raise_value_error(MSG_STREAM_DIM_MISMATCH);
        const State& state = *r.state;
        std::vector<std::int64_t> labels = without_gil([&] { return state.predict(rows.as_slice(), rows.n()); });
        return to_array(std::move(labels));
    }

    static Ref cluster(Core& r, const Args<0>&) {
        if (!r.state) raise_value_error(MSG_STREAM_CLUSTER_FIRST);
        State& state = *r.state;
        without_gil([&] { state.cluster(); });
        warn(state.noise_warning());
        return Ref::borrow(Py_None);
    }

    static Ref dim_check(const Core& r, const Args<1>& a) {
        const std::uint64_t dim = to_u64(a[0], "dim");
        if (r.state && r.state->dim() != dim) raise_value_error(MSG_STREAM_DIM_MISMATCH);
        return Ref::borrow(Py_None);
    }

    static Ref get_params(const Core& r, const Args<0>&) { return params_dict(KEYWORDS, r.params); }

    static std::vector<MethodRow> methods() {
        return {
            K::template method<PARTIAL_FIT_SIG, partial_fit, WRITE>(
                "Stream a chunk (2-D float32/float64) of points into the fading micro-clusters."),
            K::template method<FIT_SIG, fit, WRITE>("Reset, stream `data`, and run the offline clustering."),
            K::template method<PREDICT_SIG, predict, READ>(A::PREDICT_DOC),
            K::template method<FIT_PREDICT_SIG, fit_predict, WRITE>(
                "Reset, stream + cluster `data`, and return its labels."),
            K::template method<DIM_CHECK_SIG, dim_check, READ>(""),
            K::template method<GET_PARAMS_SIG, get_params, READ>(GET_PARAMS_DOC),
            K::template method<CLUSTER_SIG, cluster, WRITE>(A::CLUSTER_DOC),
        };
    }

    // -----------------------------------------------------------------------------------------------------------
    // Attributes
    // -----------------------------------------------------------------------------------------------------------

    // The micro-cluster arrays; ValueError without a state.
    static stream::MicroStats stats_of(const Core& r) {
        if (!r.state) raise_value_error(MSG_STREAM_NO_STATE);
        return r.state->stats();
    }

    static Ref drift(const Core& r) {
        return drift_dict(r.state ? r.state->drift().summary() : stream::DriftSummary{});
    }
    static Ref n_clusters(const Core& r) { return to_python(std::uint64_t{r.state ? r.state->n_clusters() : 0}); }
    static Ref n_microclusters(const Core& r) {
        return to_python(std::uint64_t{r.state ? A::micro_count(*r.state) : 0});
    }
    static Ref radii(const Core& r) { return to_array(stats_of(r).radii); }
    static Ref centers(const Core& r) {
        stream::MicroStats s = stats_of(r);
        const auto k = static_cast<npy_intp>(s.weights.size());
        return to_array(std::move(s.centers), {k, static_cast<npy_intp>(s.dim)});
    }
    static Ref weights(const Core& r) { return to_array(stats_of(r).weights); }

    static std::vector<GetterRow> getters() {
        return {
            K::template getter<drift>("drift_", DRIFT_DOC),
            K::template getter<n_clusters>("n_clusters_"),
            K::template getter<n_microclusters>("n_microclusters_"),
            K::template getter<radii>("microcluster_radii_"),
            K::template getter<centers>("microcluster_centers_"),
            K::template getter<weights>("microcluster_weights_"),
        };
    }
};

}  // namespace sorvan::python
