// The streaming density clusterer DenStream: construction parameters, the stream state the first chunk builds,
// streaming, the offline step, prediction, the micro-cluster attributes and the drift diagnostic.
//
// Mutating methods hold the exclusive borrow, readers the shared one; the lock is released only while rows are
// streamed, clustered or labelled. `fit` and `fit_predict` build and fill a new state before they replace the old
// one, so a refused array or parameter leaves the previous fit in place.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "streams.hpp"

namespace sorvan::python {

namespace {

struct DenStreamRecord {
    double eps = 0.0;
    double decay = 0.25;  // lambda of the state
    double beta = 0.2;
    double mu = 10.0;
    std::optional<stream::DenStream> state;  // absent until the first chunk, and again after a refused fit
};

struct DenStreamObject {
    PyObject_HEAD
    BorrowFlag flag;
    DenStreamRecord* record;
};

DenStreamRecord& record_of(PyObject* self) { return *reinterpret_cast<DenStreamObject*>(self)->record; }
BorrowFlag& flag_of(PyObject* self) { return reinterpret_cast<DenStreamObject*>(self)->flag; }

constexpr Signature NEW_SIG{
    "DenStream",
    std::array{Param{"eps"}, Param{"decay", "0.25"}, Param{"beta", "0.2"}, Param{"mu", "10.0"}},
    "$type",
};
constexpr Signature PARTIAL_FIT_SIG{"partial_fit", std::array{Param{"data"}}, "$self"};
constexpr Signature FIT_SIG{"fit", std::array{Param{"data"}}, "$self"};
constexpr Signature PREDICT_SIG{"predict", std::array{Param{"data"}}, "$self"};
constexpr Signature FIT_PREDICT_SIG{"fit_predict", std::array{Param{"data"}}, "$self"};
constexpr Signature DIM_CHECK_SIG{"dim_check", std::array{Param{"dim"}}, "$self"};
constexpr Signature GET_PARAMS_SIG{"get_params", std::array<Param, 0>{}, "$self"};
constexpr Signature CLUSTER_SIG{"cluster", std::array<Param, 0>{}, "$self"};

// A new state for rows of `dim` values from the stored parameters; ValueError with the failing check's message.
stream::DenStream new_state(const DenStreamRecord& r, std::size_t dim) {
    Expected<stream::DenStream> state = stream::DenStream::create(dim, r.eps, r.decay, r.beta, r.mu);
    if (!state) raise_value_error(state.error());
    return std::move(*state);
}

Rows<double> rows_of(PyObject* data) { return flat_as<double>(data, rows::Mode::AsGiven); }

// ---------------------------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------------------------

PyObject* denstream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto a = parse(NEW_SIG, args, kwargs);
        auto record = std::make_unique<DenStreamRecord>();
        // Stored as given: the values are checked when the first chunk builds the state.
        record->eps = to_f64(a[0], "eps");
        record->decay = or_default(a[1], "decay", to_f64, record->decay);
        record->beta = or_default(a[2], "beta", to_f64, record->beta);
        record->mu = or_default(a[3], "mu", to_f64, record->mu);
        PyObject* self = check(type->tp_alloc(type, 0));
        auto* obj = reinterpret_cast<DenStreamObject*>(self);
        obj->flag = BorrowFlag{};
        obj->record = record.release();
        return self;
    });
}

void denstream_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<DenStreamObject*>(self)->record;
    type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------------------------------------------

PyObject* partial_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PARTIAL_FIT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        DenStreamRecord& r = record_of(self);
        const Rows<double> rows = rows_of(a[0]);
        if (r.state && rows.dim() != r.state->dim()) raise_value_error(MSG_STREAM_DIM_MISMATCH);
        if (!r.state) r.state = new_state(r, rows.dim());
        stream::DenStream& state = *r.state;
        without_gil([&] { state.insert_rows(rows.as_slice(), rows.n()); });
        Py_RETURN_NONE;
    });
}

// A new state that has streamed and clustered `rows`, and with `labels` also their labels.
stream::DenStream fit_new(const DenStreamRecord& r, const Rows<double>& rows,
                          std::vector<std::int64_t>* labels = nullptr) {
    stream::DenStream fresh = new_state(r, rows.dim());
    without_gil([&] {
        fresh.insert_rows(rows.as_slice(), rows.n());
        fresh.cluster();
        if (labels != nullptr) *labels = fresh.predict(rows.as_slice(), rows.n());
    });
    return fresh;
}

PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        DenStreamRecord& r = record_of(self);
        const Rows<double> rows = rows_of(a[0]);
        r.state = fit_new(r, rows);
        Py_RETURN_NONE;
    });
}

PyObject* fit_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_PREDICT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        DenStreamRecord& r = record_of(self);
        const Rows<double> rows = rows_of(a[0]);
        std::vector<std::int64_t> labels;
        r.state = fit_new(r, rows, &labels);
        return to_array(std::move(labels)).release();
    });
}

PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PREDICT_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const DenStreamRecord& r = record_of(self);
        if (!r.state) raise_value_error(MSG_STREAM_PREDICT_FIRST);
        const Rows<double> rows = rows_of(a[0]);
        if (rows.dim() != r.state->dim()) raise_value_error(MSG_STREAM_DIM_MISMATCH);
        const stream::DenStream& state = *r.state;
        std::vector<std::int64_t> labels = without_gil([&] { return state.predict(rows.as_slice(), rows.n()); });
        return to_array(std::move(labels)).release();
    });
}

PyObject* cluster(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        (void)parse(CLUSTER_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        DenStreamRecord& r = record_of(self);
        if (!r.state) raise_value_error(MSG_STREAM_CLUSTER_FIRST);
        stream::DenStream& state = *r.state;
        without_gil([&] { state.cluster(); });
        Py_RETURN_NONE;
    });
}

PyObject* dim_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(DIM_CHECK_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const std::uint64_t dim = to_u64(a[0], "dim");
        const DenStreamRecord& r = record_of(self);
        if (r.state && r.state->dim() != dim) raise_value_error(MSG_STREAM_DIM_MISMATCH);
        Py_RETURN_NONE;
    });
}

PyObject* get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        (void)parse(GET_PARAMS_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const DenStreamRecord& r = record_of(self);
        Ref dict = Ref::steal(check(PyDict_New()));
        for (const auto& [key, value] : {std::pair{"eps", r.eps}, std::pair{"decay", r.decay},
                                         std::pair{"beta", r.beta}, std::pair{"mu", r.mu}}) {
            Ref v = Ref::steal(check(PyFloat_FromDouble(value)));
            check(PyDict_SetItemString(dict.get(), key, v.get()));
        }
        return dict.release();
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------------------------------------

PyObject* get_drift(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        const DenStreamRecord& r = record_of(self);
        return drift_dict(r.state ? r.state->drift().summary() : stream::DriftSummary{}).release();
    });
}

PyObject* get_n_clusters(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        const DenStreamRecord& r = record_of(self);
        return check(PyLong_FromSize_t(r.state ? r.state->n_clusters() : 0));
    });
}

PyObject* get_n_microclusters(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        const DenStreamRecord& r = record_of(self);
        return check(PyLong_FromSize_t(r.state ? r.state->potential().size() : 0));
    });
}

// The micro-cluster arrays of the potential list; ValueError without a state.
stream::MicroStats stats_of(PyObject* self) {
    const DenStreamRecord& r = record_of(self);
    if (!r.state) raise_value_error(MSG_STREAM_NO_STATE);
    return r.state->stats();
}

PyObject* get_radii(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        return to_array(stats_of(self).radii).release();
    });
}

PyObject* get_centers(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        stream::MicroStats s = stats_of(self);
        const auto k = static_cast<npy_intp>(s.weights.size());
        return to_array(std::move(s.centers), {k, static_cast<npy_intp>(s.dim)}).release();
    });
}

PyObject* get_weights(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        return to_array(stats_of(self).weights).release();
    });
}

// ---------------------------------------------------------------------------------------------------------------
// The type
// ---------------------------------------------------------------------------------------------------------------

constexpr const char* CLASS_DOC =
    "Streaming density clustering (DenStream) over a flat set of decaying spherical micro-clusters in double\n"
    "precision: potential micro-clusters that the offline step joins into clusters, and outlier micro-clusters\n"
    "that are promoted once heavy enough. Kept apart from `Sorvan` because it is not a CF-tree. The model is built\n"
    "lazily on the first `partial_fit`, which fixes the number of columns.";

PyMethodDef* methods() {
    static const std::string docs[] = {
        docstring(PARTIAL_FIT_SIG, "Stream a chunk (2-D float32/float64) of points into the fading micro-clusters."),
        docstring(FIT_SIG, "Reset, stream `data`, and run the offline clustering."),
        docstring(PREDICT_SIG, "Label `data` rows by their nearest potential micro-cluster (`-1` = noise)."),
        docstring(FIT_PREDICT_SIG, "Reset, stream + cluster `data`, and return its labels."),
        docstring(DIM_CHECK_SIG, ""),
        docstring(GET_PARAMS_SIG,
                  "Construction params as a dict (read by the Python wrapper's scikit-learn `get_params`)."),
        docstring(CLUSTER_SIG, "Run the offline step (connected components of potential micro-clusters → labels)."),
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

PyGetSetDef* getters() {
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

PyObject* create_type() {
    static const std::string doc = docstring(NEW_SIG, CLASS_DOC);
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(denstream_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(denstream_dealloc)},
        {Py_tp_methods, methods()},
        {Py_tp_getset, getters()},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        "sorvan_cluster._core.DenStream",
        static_cast<int>(sizeof(DenStreamObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        slots,
    };
    return PyType_FromSpec(&type_spec);
}

}  // namespace

PyObject* denstream_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = check(create_type());
    return type;
}

}  // namespace sorvan::python
