// The estimator class Sorvan: construction, fitting and streaming, finalisation, prediction, probabilities, outlier
// scores, micro-cluster assignment, the fitted attributes and get_params.
//
// Mutating methods hold the object's exclusive borrow for the whole call, readers the shared one; the lock is
// released only around work that touches no Python object (leaf refits, the Phase-4 refinement, row labelling and
// scoring), and the borrow keeps every conflicting call off the record meanwhile.

#include "estimator.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "kit/kit.hpp"
#include "kit/rows.hpp"
#include "sorvan/clustering/optics.hpp"
#include "sorvan/head_traits.hpp"
#include "sorvan/keywords.hpp"
#include "sorvan/model.hpp"
#include "sorvan/order.hpp"
#include "sorvan/pipeline.hpp"

namespace sorvan::python {
using namespace estimator;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Messages
// ---------------------------------------------------------------------------------------------------------------

constexpr const char* MSG_NO_ROWS_YET = "partial_fit() with no data before any rows were added";
constexpr const char* MSG_PREDICT_UNFINALISED =
    "call fit(), fit_predict(), or partial_fit() (no args, to finalize) before predict()";
constexpr const char* MSG_PREDICT_NO_TREE = "call fit() or fit_predict() before predict()";
constexpr const char* MSG_PROBA_NO_TREE = "call fit() or fit_predict() before predict_proba()";
constexpr const char* MSG_PROBA_NONE =
    "predict_proba is only available after fit with method='gmm', 'gmm-full', 'mppca', 'mfa', 'vmf', 'watson', "
    "'gmm-toeplitz', 'gmm-toeplitz-full', 'gmm-toeplitz-gs' or 'fuzzy-cmeans'";
constexpr const char* MSG_OUTLIER_UNFINALISED =
    "finalize first (fit / fit_predict / partial_fit with no args) before outlier_scores()";
constexpr const char* MSG_OUTLIER_NO_TREE = "call fit() before outlier_scores()";
constexpr const char* MSG_ASSIGN_NO_TREE = "call fit() or partial_fit() before assign_microclusters()";
constexpr const char* MSG_REACHABILITY_NO_TREE = "call fit() or partial_fit() before reachability()";

// ---------------------------------------------------------------------------------------------------------------
// Signatures
// ---------------------------------------------------------------------------------------------------------------

constexpr Signature NEW_SIG = signature_of("Sorvan", SORVAN_KEYWORDS, "$type");
constexpr Signature FIT_SIG{"fit", std::array{Param{"data"}}, "$self"};
constexpr Signature PARTIAL_FIT_SIG{"partial_fit", std::array{Param{"data", "None", true}}, "$self"};
constexpr Signature PREDICT_SIG{"predict", std::array{Param{"data"}}, "$self"};
constexpr Signature PREDICT_PROBA_SIG{"predict_proba", std::array{Param{"data"}}, "$self"};
constexpr Signature FIT_PREDICT_SIG{"fit_predict", std::array{Param{"data"}}, "$self"};
constexpr Signature OUTLIER_SIG{"outlier_scores", std::array{Param{"data"}, Param{"metric", "\"radius\""}},
                                "$self"};
constexpr Signature ASSIGN_SIG{"assign_microclusters", std::array{Param{"data"}}, "$self"};
constexpr Signature REACHABILITY_SIG{"reachability", std::array{Param{"min_samples", "5"}, Param{"graph_degree", "0"}},
                                    "$self"};
constexpr Signature GET_PARAMS_SIG{"get_params", std::array{Param{"deep", "True"}}, "$self"};

// ---------------------------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------------------------

}  // namespace

rows::Mode estimator::row_prep(const SorvanRecord& r) { return estimator_rows(r.kind, r.normalize); }

namespace {

template <class T>
std::optional<TreeState<T>>& state_of(SorvanRecord& r) {
    if constexpr (std::is_same_v<T, double>) return r.state64;
    else return r.state32;
}

Ref new_self(PyObject* self) { return Ref::borrow(self); }

// ---------------------------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------------------------

PyObject* sorvan_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto a = parse(NEW_SIG, args, kwargs);
        auto record = std::make_unique<SorvanRecord>(construct(convert_keywords(SORVAN_KEYWORDS, a)));
        PyObject* self = check(type->tp_alloc(type, 0));
        auto* obj = reinterpret_cast<SorvanObject*>(self);
        obj->flag = BorrowFlag{};
        obj->record = record.release();
        return self;
    });
}

void sorvan_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<SorvanObject*>(self)->record;
    type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------------------------------
// get_params
// ---------------------------------------------------------------------------------------------------------------

PyObject* get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        const auto a = parse(GET_PARAMS_SIG, args, nargs, kwnames);
        if (a.given(0)) (void)to_bool(a[0], "deep");  // accepted and not used
        return report_keywords(record_of(self)).release();
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Streaming, leaf refits, finalisation, refinement
// ---------------------------------------------------------------------------------------------------------------

template <class T>
void stream_as(SorvanRecord& r, PyObject* data, bool partial) {
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    const std::span<const T> values = rows.as_slice();
    check_dim(r.dim, rows.dim());
    // The leaf means would be clipped at 0 before the factorisation: refused as fit_predict refuses them.
    if (projection_of(r).kind == keywords::ProjectionKind::Nmf) {
        raise_if_failed(keywords::require_nonnegative(values));
    }
    order::Permutation order;
    // Only whole batches take the canonical order; partial_fit chunks go in as given.
    if (!partial && r.canonical_order) {
        order = value_or_raise(order::canonical_permutation<T>(values, rows.n(), rows.dim()));
    }
    auto& state = state_of<T>(r);
    try {
        if (partial) {
            raise_if_failed(stream_chunk<T>(state, tree_params(r), values, rows.n(), rows.dim(), order));
        } else {
            raise_if_failed(stream_batch<T>(state, tree_params(r), values, rows.n(), rows.dim(), order));
        }
    } catch (const interrupt::Interrupted&) {
        // The tree holds the rows inserted before the stop (a whole number of interrupt::ROW_STRIDE rows) and
        // the chunk's aging: a streamed state like any other.
        if (state) {
            r.dim = rows.dim();
            r.labels.reset();
            r.proba.reset();
        }
        throw;
    }
    r.dim = rows.dim();
    r.labels.reset();
    r.proba.reset();
}

}  // namespace

void estimator::stream(SorvanRecord& r, PyObject* data, bool partial) {
    // The first chunk after a reset fixes the precision by its dtype.
    const bool wide = r.state64 || (!r.state32 && is_rows_of<double>(data));
    if (wide) stream_as<double>(r, data, partial);
    else stream_as<float>(r, data, partial);
}

namespace {

template <class T>
void refit_as(SorvanRecord& r, TreeState<T>& st, PyObject* data) {
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    const std::span<const T> values = rows.as_slice();
    without_gil([&] { st.refit_leaves(values, rows.n(), r.leaf_refit); });
}

void refit_tree(SorvanRecord& r, PyObject* data) {
    if (r.leaf_refit == 0) return;
    if (r.state64) refit_as<double>(r, *r.state64, data);
    else if (r.state32) refit_as<float>(r, *r.state32, data);
    r.labels.reset();
    r.proba.reset();
}

template <class T>
void finalize_as(SorvanRecord& r, const TreeState<T>& st) {
    const pipeline::ProjectionSpec chosen = projection_of(r);
    Expected<pipeline::LeafClustering> fitted = std::visit(
        [&](const auto& t) {
            using F = typename std::remove_cvref_t<decltype(t)>::Feature;
            return pipeline::label_features_proba<F>(std::span<const F>(t.entries), r.kind, head_params(r), chosen);
        },
        st.tree());
    if (!fitted) {
        // The components of an earlier finalisation do not outlive a failed one: the tree may have another width.
        r.nmf_components.reset();
        r.nmf_reconstruction_err.reset();
        raise_value_error(fitted.error());
    }
    pipeline::LeafClustering fit = std::move(*fitted);
    r.labels = std::move(fit.labels);
    r.proba = std::move(fit.proba);
    r.nmf_reconstruction_err = fit.nmf_components ? fit.nmf_reconstruction_err : std::nullopt;
    r.nmf_components = std::move(fit.nmf_components);

    r.rule =
        estimator_rule(st, r.kind, r.nmf_dim.has_value(), std::move(fit.rule), std::move(fit.mixture), *r.labels);

    const std::size_t leaves = st.n_leaves();
    warn_leaf_budget(r.kind, leaves, r.n_clusters, r.max_leaves);
    warn_auto_k_ceiling(r.kind, r.n_clusters, r.auto_k_max, *r.labels, leaves);
}

}  // namespace

void estimator::finalize(SorvanRecord& r) {
    if (r.state64) return finalize_as<double>(r, *r.state64);
    if (r.state32) return finalize_as<float>(r, *r.state32);
    r.labels.reset();
    r.proba.reset();
    r.nmf_components.reset();
    r.nmf_reconstruction_err.reset();
    r.rule.reset();
}

namespace {

void refine_rule(SorvanRecord& r, PyObject* data) {
    const HeadTraits& head = head_traits(r.kind);
    if (!head.plain_means) return;
    const bool spherical = head.rule == model::Rule::SphericalCenters;
    if (r.refine == 0 || !r.rule) return;
    auto* centers = std::get_if<PointRule::Centers>(&r.rule->value);
    if (centers == nullptr) return;
    // Double precision whatever the estimator's precision.
    const Rows<double> rows = flat_as<double>(data, row_prep(r));
    check_dim(r.dim, rows.dim());
    const std::span<const double> values = rows.as_slice();
    without_gil([&] {
        model::refine_centers<double>(std::span<double>(centers->rows), values, rows.n(), rows.dim(), spherical,
                                      r.refine);
    });
}

void fit_steps(SorvanRecord& r, PyObject* data) {
    stream(r, data, false);
    refit_tree(r, data);
    finalize(r);
    refine_rule(r, data);
}

// ---------------------------------------------------------------------------------------------------------------
// Prediction
// ---------------------------------------------------------------------------------------------------------------

template <class T>
Ref route_as(const SorvanRecord& r, const TreeState<T>& st, PyObject* data) {
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    check_dim(r.dim, rows.dim());
    if (!r.rule) check_labels_fit(r, st);
    const std::span<const T> values = rows.as_slice();
    std::vector<std::int64_t> labels = without_gil([&] {
        if (r.rule) return r.rule->label_rows<T>(values, rows.n(), rows.dim());
        return st.route(*r.labels, values, rows.n(), rows.dim(), r.route_beam);
    });
    return to_array(std::move(labels));
}

Ref route_data(const SorvanRecord& r, PyObject* data) {
    if (!r.labels) raise_value_error(MSG_PREDICT_UNFINALISED);
    if (r.state64) return route_as<double>(r, *r.state64, data);
    if (r.state32) return route_as<float>(r, *r.state32, data);
    raise_value_error(MSG_PREDICT_NO_TREE);
}

template <class T>
Ref proba_as(const SorvanRecord& r, const TreeState<T>& st, PyObject* data) {
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    check_dim(r.dim, rows.dim());
    const std::span<const T> values = rows.as_slice();
    const std::size_t n = rows.n();
    if (r.rule) {
        std::optional<Proba> p = without_gil([&] { return r.rule->proba_rows<T>(values, n, rows.dim()); });
        if (p) {
            const auto k = static_cast<npy_intp>(p->k);
            return to_array(std::move(p->values), {static_cast<npy_intp>(n), k});
        }
    }
    if (!r.proba) raise_value_error(MSG_PROBA_NONE);
    const Proba& table = *r.proba;
    const std::size_t k = table.k;
    if (table.values.size() != st.n_leaves() * k) raise_value_error(MSG_PROBA_MISMATCH);
    std::vector<double> out = without_gil([&] { return st.leaf_rows(table, values, n, rows.dim(), r.route_beam); });
    return to_array(std::move(out), {static_cast<npy_intp>(n), static_cast<npy_intp>(k)});
}

// ---------------------------------------------------------------------------------------------------------------
// Python methods
// ---------------------------------------------------------------------------------------------------------------

PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        SorvanRecord& r = record_of(self);
        fit_aside(r, [&] { fit_steps(r, a[0]); });
        return new_self(self).release();
    });
}

PyObject* partial_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PARTIAL_FIT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        SorvanRecord& r = record_of(self);
        if (a.given(0)) {
            stream(r, a[0], true);
        } else {
            // Empty CSR chunks leave a tree without leaf entries, which no head can cluster.
            std::size_t leaves = 0;
            const bool grown = with_tree(r, [&](const auto& st) { leaves = st.n_leaves(); });
            if (!grown || leaves == 0) raise_value_error(MSG_NO_ROWS_YET);
            finalize(r);
        }
        return new_self(self).release();
    });
}

PyObject* fit_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_PREDICT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        SorvanRecord& r = record_of(self);
        Ref labels;
        fit_aside(r, [&] {
            fit_steps(r, a[0]);
            labels = route_data(r, a[0]);
        });
        return labels.release();
    });
}

PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PREDICT_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        return route_data(record_of(self), a[0]).release();
    });
}

PyObject* predict_proba(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PREDICT_PROBA_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const SorvanRecord& r = record_of(self);
        if (r.state64) return proba_as<double>(r, *r.state64, a[0]).release();
        if (r.state32) return proba_as<float>(r, *r.state32, a[0]).release();
        raise_value_error(MSG_PROBA_NO_TREE);
    });
}

template <class T>
Ref outlier_as(const SorvanRecord& r, const TreeState<T>& st, PyObject* data, OutlierMetric metric) {
    check_labels_fit(r, st);
    const std::span<const std::int64_t> labels = *r.labels;
    const std::size_t k = pipeline::cluster_count(labels);
    const ClusterStats stats = st.cluster_stats(labels, k);
    ClusterFactors factors;
    if (metric == OutlierMetric::Mahalanobis) factors = st.cluster_chol(labels, k, stats.centers);
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    check_dim(r.dim, rows.dim());
    const std::span<const T> values = rows.as_slice();
    std::vector<double> scores = without_gil(
        [&] { return st.outlier_scores(values, rows.n(), rows.dim(), labels, stats, metric, factors, r.route_beam); });
    return to_array(std::move(scores));
}

PyObject* outlier_scores(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(OUTLIER_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const std::string_view metric_text = a.given(1) ? to_str(a[1], "metric") : "radius";
        const SorvanRecord& r = record_of(self);
        if (!r.labels) raise_value_error(MSG_OUTLIER_UNFINALISED);
        OutlierMetric metric = OutlierMetric::Radius;
        if (metric_text == "mahalanobis") {
            metric = OutlierMetric::Mahalanobis;
        } else if (metric_text != "radius") {
            raise_value_error("metric must be 'radius' or 'mahalanobis', got '" + std::string(metric_text) + "'");
        }
        if (r.state64) return outlier_as<double>(r, *r.state64, a[0], metric).release();
        if (r.state32) return outlier_as<float>(r, *r.state32, a[0], metric).release();
        raise_value_error(MSG_OUTLIER_NO_TREE);
    });
}

template <class T>
Ref assign_as(const SorvanRecord& r, const TreeState<T>& st, PyObject* data) {
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    check_dim(r.dim, rows.dim());
    const std::span<const T> values = rows.as_slice();
    if (st.n_leaves() == 0) raise_value_error(MSG_ASSIGN_NO_TREE);
    std::vector<std::int64_t> idx =
        without_gil([&] { return st.assign_microclusters(values, rows.n(), rows.dim(), r.route_beam); });
    return to_array(std::move(idx));
}

PyObject* assign_microclusters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(ASSIGN_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const SorvanRecord& r = record_of(self);
        if (r.state64) return assign_as<double>(r, *r.state64, a[0]).release();
        if (r.state32) return assign_as<float>(r, *r.state32, a[0]).release();
        raise_value_error(MSG_ASSIGN_NO_TREE);
    });
}

template <class T>
optics::Readout readout_as(const SorvanRecord& r, const TreeState<T>& st, std::uint64_t min_samples,
                           std::uint64_t graph_degree) {
    return without_gil([&] {
        return std::visit(
            [&](const auto& t) {
                using F = typename std::remove_cvref_t<decltype(t)>::Feature;
                return optics::reachability<F>(std::span<const F>(t.entries), min_samples, graph_degree, r.seed);
            },
            st.tree());
    });
}

PyObject* reachability(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(REACHABILITY_SIG, args, nargs, kwnames);
        const std::uint64_t min_samples = or_default(a[0], "min_samples", to_u64, std::uint64_t{5});
        const std::uint64_t graph_degree = or_default(a[1], "graph_degree", to_u64, std::uint64_t{0});
        SharedBorrow borrow(flag_of(self));
        const SorvanRecord& r = record_of(self);
        optics::Readout out;
        if (r.state64) {
            out = readout_as<double>(r, *r.state64, min_samples, graph_degree);
        } else if (r.state32) {
            out = readout_as<float>(r, *r.state32, min_samples, graph_degree);
        } else {
            raise_value_error(MSG_REACHABILITY_NO_TREE);
        }
        Ref d = Ref::steal(check(PyDict_New()));
        set_item(d.get(), "order", to_array(std::move(out.order)));
        set_item(d.get(), "reachability", to_array(std::move(out.reachability)));
        set_item(d.get(), "core_distances", to_array(std::move(out.core_distances)));
        set_item(d.get(), "weights", to_array(std::move(out.weights)));
        return d.release();
    });
}

// ---------------------------------------------------------------------------------------------------------------
// The type
// ---------------------------------------------------------------------------------------------------------------

constexpr const char* PARTIAL_FIT_DOC =
    "With `data`, stream a chunk of rows into the tree without re-clustering; without data, run the global\n"
    "clustering over everything accumulated so far. Returns `self`. A chunk stopped by Ctrl-C keeps the rows\n"
    "streamed before the stop, in whole blocks of 256 from its first row.";
constexpr const char* PREDICT_PROBA_DOC =
    "Per-row posterior `p(c | x)` — `(n, k)`, columns aligned with `predict`, so\n"
    "`predict_proba(X).argmax(1) == predict(X)`. A mixture head scores the point itself; when a\n"
    "projection replaced the space the head clustered, the row's microcluster responsibilities are\n"
    "the closest defined answer. Raises for a head with no posterior at all.";
constexpr const char* OUTLIER_DOC =
    "Per-row outlier score: the distance from the centre of the cluster of the row's nearest leaf, over the\n"
    "cluster's RMS radius (`metric=\"radius\"`) or through its pooled covariance (`metric=\"mahalanobis\"`).\n"
    "Rows whose leaf is noise score `inf`. Requires a finalized clustering.";
constexpr const char* ASSIGN_DOC =
    "Index of the leaf micro-cluster each row routes to, aligned with `microcluster_centers_`.";
constexpr const char* REACHABILITY_DOC =
    "OPTICS reachability plot over the leaf micro-clusters, as a dict of arrays: \"order\" (leaf indices in walk\n"
    "order), \"reachability\" (aligned with \"order\"; `inf` where a component starts), \"core_distances\" and\n"
    "\"weights\" (leaf order, aligned with `microcluster_centers_`). Each leaf counts as a point of its mass, and\n"
    "the walk follows the mutual-reachability spanning tree that `method=\"hdbscan\"` builds from the same\n"
    "`min_samples` and `graph_degree`. Needs a tree, not a finalized clustering.";
constexpr const char* GET_PARAMS_DOC =
    "Construction parameters as a dict. Internal: the `sorvan_cluster.Sorvan` Python wrapper reads\n"
    "this to recover the parameter set after `load`, exposing the scikit-learn `get_params` itself.";

PyMethodDef* methods() {
    static const std::string docs[] = {
        docstring(PARTIAL_FIT_SIG, PARTIAL_FIT_DOC),
        docstring(FIT_SIG, "Reset, build the tree from `data`, and cluster its leaves. Returns `self`."),
        docstring(PREDICT_SIG,
                   "Label new rows by their nearest leaf (requires a prior `fit` / `fit_predict`)."),
        docstring(PREDICT_PROBA_SIG, PREDICT_PROBA_DOC),
        docstring(FIT_PREDICT_SIG, "Reset, fit on `data`, and return the training labels in one call."),
        docstring(OUTLIER_SIG, OUTLIER_DOC),
        docstring(ASSIGN_SIG, ASSIGN_DOC),
        docstring(REACHABILITY_SIG, REACHABILITY_DOC),
        docstring(GET_PARAMS_SIG, GET_PARAMS_DOC),
    };
    static const auto diagnostics = diagnostic_methods();
    static std::vector<PyMethodDef> table = [] {
        std::vector<PyMethodDef> t{
            method_def("partial_fit", partial_fit, docs[0].c_str()),
            method_def("fit", fit, docs[1].c_str()),
            method_def("predict", predict, docs[2].c_str()),
            method_def("predict_proba", predict_proba, docs[3].c_str()),
            method_def("fit_predict", fit_predict, docs[4].c_str()),
            fit_constrained_method(),
            diagnostics[0],
            diagnostics[1],
            diagnostics[2],
            method_def("outlier_scores", outlier_scores, docs[5].c_str()),
            method_def("assign_microclusters", assign_microclusters, docs[6].c_str()),
            method_def("reachability", reachability, docs[7].c_str()),
            mapper_method(),
            method_def("get_params", get_params, docs[8].c_str()),
        };
        for (const PyMethodDef& m : csr_methods()) t.push_back(m);
        for (const PyMethodDef& m : persistence_methods()) t.push_back(m);
        t.push_back({nullptr, nullptr, 0, nullptr});
        return t;
    }();
    return table.data();
}

PyObject* create_type() {
    static const std::string doc = docstring(NEW_SIG, "");
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(sorvan_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(sorvan_dealloc)},
        {Py_tp_methods, methods()},
        {Py_tp_getset, sorvan_getters()},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        "sorvan_cluster._core.Sorvan",
        static_cast<int>(sizeof(SorvanObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        slots,
    };
    return PyType_FromSpec(&type_spec);
}

}  // namespace

PyObject* sorvan_type() {
    // Created once per process with the lock held and kept for its lifetime.
    static PyObject* type = nullptr;
    if (type == nullptr) type = check(create_type());
    return type;
}

}  // namespace sorvan::python
