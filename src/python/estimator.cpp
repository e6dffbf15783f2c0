// The estimator class Sorvan: construction, fitting and streaming, finalisation, prediction, probabilities, outlier
// scores, micro-cluster assignment and get_params. Each method parses its arguments, takes the object's borrow and
// hands the call to the core estimator (sorvan/estimator/), which asks for the rows in the precision it needs and
// runs its lock-free parts through the interpreter host.
//
// Mutating methods hold the object's exclusive borrow for the whole call, readers the shared one; the lock is
// released only around work that touches no Python object (leaf refits, the refinement, row labelling and
// scoring), and the borrow keeps every conflicting call off the estimator meanwhile.

#include "estimator.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "kit/kit.hpp"
#include "sorvan/estimator/life_cycle.hpp"
#include "sorvan/estimator/reads.hpp"

namespace sorvan::python {
using namespace estimator_class;

namespace {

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

Ref table_array(estimator::Table t) {
    return to_array(std::move(t.values), {static_cast<npy_intp>(t.n), static_cast<npy_intp>(t.k)});
}

PyObject* sorvan_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto a = parse(NEW_SIG, args, kwargs);
        return new_object(type, Estimator{construct(convert_keywords(SORVAN_KEYWORDS, a)), {}}).release();
    });
}

void sorvan_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<SorvanObject*>(self)->state;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        const auto a = parse(GET_PARAMS_SIG, args, nargs, kwnames);
        if (a.given(0)) (void)to_bool(a[0], "deep");  // accepted and not used
        return report_keywords(state_of(self).settings).release();
    });
}

PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        DenseRows data(a[0]);
        Interpreter host;
        raise_if_failed(estimator::fit(state_of(self), data, host));
        return Ref::borrow(self).release();
    });
}

PyObject* partial_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PARTIAL_FIT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        Interpreter host;
        if (a.given(0)) {
            DenseRows data(a[0]);
            raise_if_failed(estimator::stream(state_of(self), data, true));
        } else {
            raise_if_failed(estimator::finalize_stream(state_of(self), host));
        }
        return Ref::borrow(self).release();
    });
}

PyObject* fit_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_PREDICT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        DenseRows data(a[0]);
        Interpreter host;
        return to_array(value_or_raise(estimator::fit_predict(state_of(self), data, host))).release();
    });
}

PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PREDICT_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        DenseRows data(a[0]);
        Interpreter host;
        return to_array(value_or_raise(estimator::predict(state_of(self), data, host))).release();
    });
}

PyObject* predict_proba(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PREDICT_PROBA_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        DenseRows data(a[0]);
        Interpreter host;
        return table_array(value_or_raise(estimator::predict_proba(state_of(self), data, host))).release();
    });
}

PyObject* outlier_scores(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(OUTLIER_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const std::string_view metric = a.given(1) ? to_str(a[1], "metric") : "radius";
        DenseRows data(a[0]);
        Interpreter host;
        return to_array(value_or_raise(estimator::outlier_scores(state_of(self), data, metric, host))).release();
    });
}

PyObject* assign_microclusters(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(ASSIGN_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        DenseRows data(a[0]);
        Interpreter host;
        return to_array(value_or_raise(estimator::assign_microclusters(state_of(self), data, host))).release();
    });
}

PyObject* reachability(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(REACHABILITY_SIG, args, nargs, kwnames);
        const std::uint64_t min_samples = or_default(a[0], "min_samples", to_u64, std::uint64_t{5});
        const std::uint64_t graph_degree = or_default(a[1], "graph_degree", to_u64, std::uint64_t{0});
        SharedBorrow borrow(flag_of(self));
        Interpreter host;
        optics::Readout out =
            value_or_raise(estimator::reachability(state_of(self), min_samples, graph_degree, host));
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

Ref estimator_class::new_object(PyTypeObject* type, Estimator state) {
    auto owned = std::make_unique<Estimator>(std::move(state));
    PyObject* self = check(type->tp_alloc(type, 0));
    auto* obj = reinterpret_cast<SorvanObject*>(self);
    obj->flag = BorrowFlag{};
    obj->state = owned.release();
    return Ref::steal(self);
}

PyObject* sorvan_type() {
    // Created once per process with the lock held and kept for its lifetime.
    static PyObject* type = nullptr;
    if (type == nullptr) type = check(create_type());
    return type;
}

}  // namespace sorvan::python
