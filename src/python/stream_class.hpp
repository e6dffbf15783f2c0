#pragma once
// The class skeleton the streaming clusterers share: the object with its borrow flag, stored parameters and
// optional state, the methods, the attributes and the type. A class supplies what differs in one descriptor C:
//
//   State                       the core stream: create's result, with dim, insert_rows, cluster, predict, drift,
//                               stats and n_clusters
//   Params                      the constructor's values, stored as given and checked when a chunk builds the state
//   TYPE_NAME, NEW_SIG          the qualified type name and the constructor's signature
//   FIELDS                      the Params member of each constructor parameter, in the signature's order
//   CLASS_DOC, PREDICT_DOC, CLUSTER_DOC
//   create(params, dim)         a new state, or the message of the first failing check
//   micro_count(state)          n_microclusters_
//
// Every parameter is a float, converted by Python's float conversion; get_params reports them under their
// keywords, in the signature's order.
//
// Mutating methods hold the exclusive borrow, readers the shared one; the lock is released only while rows are
// streamed, clustered or labelled. `fit` and `fit_predict` build and fill a new state before they replace the old
// one, so a refused array or parameter leaves the previous fit in place.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "streams.hpp"

namespace sorvan::python {

template <class C>
class StreamClass {
public:
    using State = typename C::State;
    using Params = typename C::Params;
    static_assert(C::FIELDS.size() == C::NEW_SIG.params.size());

    // The type object, created on first use (the lock is held) and kept for the life of the process.
    static PyObject* type() {
        static PyObject* type = nullptr;
        if (type == nullptr) type = check(create_type());
        return type;
    }

private:
    struct Record {
        Params params;
        std::optional<State> state;  // absent until the first chunk, and again after a refused fit
    };

    struct Object {
        PyObject_HEAD
        BorrowFlag flag;
        Record* record;
    };

    static Record& record_of(PyObject* self) { return *reinterpret_cast<Object*>(self)->record; }
    static BorrowFlag& flag_of(PyObject* self) { return reinterpret_cast<Object*>(self)->flag; }

    static constexpr Signature PARTIAL_FIT_SIG{"partial_fit", std::array{Param{"data"}}, "$self"};
    static constexpr Signature FIT_SIG{"fit", std::array{Param{"data"}}, "$self"};
    static constexpr Signature PREDICT_SIG{"predict", std::array{Param{"data"}}, "$self"};
    static constexpr Signature FIT_PREDICT_SIG{"fit_predict", std::array{Param{"data"}}, "$self"};
    static constexpr Signature DIM_CHECK_SIG{"dim_check", std::array{Param{"dim"}}, "$self"};
    static constexpr Signature GET_PARAMS_SIG{"get_params", std::array<Param, 0>{}, "$self"};
    static constexpr Signature CLUSTER_SIG{"cluster", std::array<Param, 0>{}, "$self"};

    // A new state for rows of `dim` values from the stored parameters; ValueError with the failing check's message.
    static State new_state(const Params& p, std::size_t dim) {
        Expected<State> state = C::create(p, dim);
        if (!state) raise_value_error(state.error());
        return std::move(*state);
    }

    static Rows<double> rows_of(PyObject* data) { return flat_as<double>(data, rows::Mode::AsGiven); }

    // -----------------------------------------------------------------------------------------------------------
    // Construction
    // -----------------------------------------------------------------------------------------------------------

    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            const auto a = parse(C::NEW_SIG, args, kwargs);
            // Stored as given: the values are checked when the first chunk builds the state.
            auto record = std::make_unique<Record>();
            for (std::size_t i = 0; i < C::FIELDS.size(); ++i) {
                double& field = record->params.*C::FIELDS[i];
                field = or_default(a[i], C::NEW_SIG.params[i].name, to_f64, field);
            }
            PyObject* self = check(type->tp_alloc(type, 0));
            auto* obj = reinterpret_cast<Object*>(self);
            obj->flag = BorrowFlag{};
            obj->record = record.release();
            return self;
        });
    }

    static void tp_dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        delete reinterpret_cast<Object*>(self)->record;
        type->tp_free(self);
        Py_DECREF(type);
    }

    // -----------------------------------------------------------------------------------------------------------
    // Methods
    // -----------------------------------------------------------------------------------------------------------

    static PyObject* partial_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&] {
            const auto a = parse(PARTIAL_FIT_SIG, args, nargs, kwnames);
            ExclusiveBorrow borrow(flag_of(self));
            Record& r = record_of(self);
            const Rows<double> rows = rows_of(a[0]);
            if (r.state && rows.dim() != r.state->dim()) raise_value_error(MSG_STREAM_DIM_MISMATCH);
            if (!r.state) r.state = new_state(r.params, rows.dim());
            State& state = *r.state;
            without_gil([&] { state.insert_rows(rows.as_slice(), rows.n()); });
            Py_RETURN_NONE;
        });
    }

    // A new state that has streamed and clustered `rows`, and with `labels` also their labels.
    static State fit_new(const Record& r, const Rows<double>& rows, std::vector<std::int64_t>* labels = nullptr) {
        State fresh = new_state(r.params, rows.dim());
        without_gil([&] {
            fresh.insert_rows(rows.as_slice(), rows.n());
            fresh.cluster();
            if (labels != nullptr) *labels = fresh.predict(rows.as_slice(), rows.n());
        });
        return fresh;
    }

    static PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&] {
            const auto a = parse(FIT_SIG, args, nargs, kwnames);
            ExclusiveBorrow borrow(flag_of(self));
            Record& r = record_of(self);
            const Rows<double> rows = rows_of(a[0]);
            r.state = fit_new(r, rows);
            Py_RETURN_NONE;
        });
    }

    static PyObject* fit_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&] {
            const auto a = parse(FIT_PREDICT_SIG, args, nargs, kwnames);
            ExclusiveBorrow borrow(flag_of(self));
            Record& r = record_of(self);
            const Rows<double> rows = rows_of(a[0]);
            std::vector<std::int64_t> labels;
            r.state = fit_new(r, rows, &labels);
            return to_array(std::move(labels)).release();
        });
    }

    static PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&] {
            const auto a = parse(PREDICT_SIG, args, nargs, kwnames);
            SharedBorrow borrow(flag_of(self));
            const Record& r = record_of(self);
            if (!r.state) raise_value_error(MSG_STREAM_PREDICT_FIRST);
            const Rows<double> rows = rows_of(a[0]);
            if (rows.dim() != r.state->dim()) raise_value_error(MSG_STREAM_DIM_MISMATCH);
            const State& state = *r.state;
            std::vector<std::int64_t> labels = without_gil([&] { return state.predict(rows.as_slice(), rows.n()); });
            return to_array(std::move(labels)).release();
        });
    }

    static PyObject* cluster(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&] {
            (void)parse(CLUSTER_SIG, args, nargs, kwnames);
            ExclusiveBorrow borrow(flag_of(self));
            Record& r = record_of(self);
            if (!r.state) raise_value_error(MSG_STREAM_CLUSTER_FIRST);
            State& state = *r.state;
            without_gil([&] { state.cluster(); });
            Py_RETURN_NONE;
        });
    }

    static PyObject* dim_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&] {
            const auto a = parse(DIM_CHECK_SIG, args, nargs, kwnames);
            SharedBorrow borrow(flag_of(self));
            const std::uint64_t dim = to_u64(a[0], "dim");
            const Record& r = record_of(self);
            if (r.state && r.state->dim() != dim) raise_value_error(MSG_STREAM_DIM_MISMATCH);
            Py_RETURN_NONE;
        });
    }

    static PyObject* get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&] {
            (void)parse(GET_PARAMS_SIG, args, nargs, kwnames);
            SharedBorrow borrow(flag_of(self));
            Ref dict = Ref::steal(check(PyDict_New()));
            const Params& p = record_of(self).params;
            for (std::size_t i = 0; i < C::FIELDS.size(); ++i) {
                Ref v = Ref::steal(check(PyFloat_FromDouble(p.*C::FIELDS[i])));
                check(PyDict_SetItemString(dict.get(), C::NEW_SIG.params[i].name, v.get()));
            }
            return dict.release();
        });
    }

    // -----------------------------------------------------------------------------------------------------------
    // Attributes
    // -----------------------------------------------------------------------------------------------------------

    static PyObject* get_drift(PyObject* self, void*) {
        return guarded([&] {
            SharedBorrow borrow(flag_of(self));
            const Record& r = record_of(self);
            return drift_dict(r.state ? r.state->drift().summary() : stream::DriftSummary{}).release();
        });
    }

    static PyObject* get_n_clusters(PyObject* self, void*) {
        return guarded([&] {
            SharedBorrow borrow(flag_of(self));
            const Record& r = record_of(self);
            return check(PyLong_FromSize_t(r.state ? r.state->n_clusters() : 0));
        });
    }

    static PyObject* get_n_microclusters(PyObject* self, void*) {
        return guarded([&] {
            SharedBorrow borrow(flag_of(self));
            const Record& r = record_of(self);
            return check(PyLong_FromSize_t(r.state ? C::micro_count(*r.state) : 0));
        });
    }

    // The micro-cluster arrays; ValueError without a state.
    static stream::MicroStats stats_of(PyObject* self) {
        const Record& r = record_of(self);
        if (!r.state) raise_value_error(MSG_STREAM_NO_STATE);
        return r.state->stats();
    }

    static PyObject* get_radii(PyObject* self, void*) {
        return guarded([&] {
            SharedBorrow borrow(flag_of(self));
            return to_array(stats_of(self).radii).release();
        });
    }

    static PyObject* get_centers(PyObject* self, void*) {
        return guarded([&] {
            SharedBorrow borrow(flag_of(self));
            stream::MicroStats s = stats_of(self);
            const auto k = static_cast<npy_intp>(s.weights.size());
            return to_array(std::move(s.centers), {k, static_cast<npy_intp>(s.dim)}).release();
        });
    }

    static PyObject* get_weights(PyObject* self, void*) {
        return guarded([&] {
            SharedBorrow borrow(flag_of(self));
            return to_array(stats_of(self).weights).release();
        });
    }

    // -----------------------------------------------------------------------------------------------------------
    // The type
    // -----------------------------------------------------------------------------------------------------------

    static PyMethodDef* methods() {
        static const std::string docs[] = {
            docstring(PARTIAL_FIT_SIG,
                      "Stream a chunk (2-D float32/float64) of points into the fading micro-clusters."),
            docstring(FIT_SIG, "Reset, stream `data`, and run the offline clustering."),
            docstring(PREDICT_SIG, C::PREDICT_DOC),
            docstring(FIT_PREDICT_SIG, "Reset, stream + cluster `data`, and return its labels."),
            docstring(DIM_CHECK_SIG, ""),
            docstring(GET_PARAMS_SIG, GET_PARAMS_DOC),
            docstring(CLUSTER_SIG, C::CLUSTER_DOC),
        };
        static PyMethodDef table[] = {
            method_def("partial_fit", partial_fit, docs[0].c_str()),
            method_def("fit", fit, docs[1].c_str()),
            method_def("predict", predict, docs[2].c_str()),
            method_def("fit_predict", fit_predict, docs[3].c_str()),
            method_def("dim_check", dim_check, docs[4].c_str()),
            method_def("get_params", get_params, docs[5].c_str()),
            method_def("cluster", cluster, docs[6].c_str()),
            {nullptr, nullptr, 0, nullptr},
        };
        return table;
    }

    static PyGetSetDef* getters() {
        static PyGetSetDef table[] = {
            {"drift_", get_drift, nullptr, DRIFT_DOC, nullptr},
            {"n_clusters_", get_n_clusters, nullptr, nullptr, nullptr},
            {"n_microclusters_", get_n_microclusters, nullptr, nullptr, nullptr},
            {"microcluster_radii_", get_radii, nullptr, nullptr, nullptr},
            {"microcluster_centers_", get_centers, nullptr, nullptr, nullptr},
            {"microcluster_weights_", get_weights, nullptr, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
        };
        return table;
    }

    static PyObject* create_type() {
        static const std::string doc = docstring(C::NEW_SIG, C::CLASS_DOC);
        PyType_Slot slots[] = {
            {Py_tp_new, reinterpret_cast<void*>(tp_new)},
            {Py_tp_dealloc, reinterpret_cast<void*>(tp_dealloc)},
            {Py_tp_methods, methods()},
            {Py_tp_getset, getters()},
            {Py_tp_doc, const_cast<char*>(doc.c_str())},
            {0, nullptr},
        };
        PyType_Spec type_spec = {
            C::TYPE_NAME,
            static_cast<int>(sizeof(Object)),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
            slots,
        };
        return PyType_FromSpec(&type_spec);
    }
};

}  // namespace sorvan::python
