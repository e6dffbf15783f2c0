// The class KPrototypes: construction parameters, the fit into mixed micro-clusters, prediction, parameters and
// the prototype attributes.
//
// `fit` and `fit_predict` hold the exclusive borrow, readers the shared one. The fit checks and splits the rows with
// the lock held, releases it for the leader pass and the k-prototypes restarts, and stores the new model only once
// it is complete, warning included, so a refused fit leaves the previous model in use. Prediction releases the lock
// while rows are labelled.

#include "kprototypes.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "kit/kit.hpp"
#include "sorvan/kprototypes/kprototypes.hpp"

namespace sorvan::python {
namespace {

namespace kp = sorvan::kprototypes;

constexpr const char* MSG_FIT_FIRST = "call fit() or fit_predict() first";
constexpr const char* MSG_DIM_MISMATCH = "dimension mismatch with previously fitted data";
// A NaN or infinite weight makes every cost the same, and a negative one rewards mismatches.
constexpr const char* MSG_BAD_GAMMA = "gamma must be a finite number >= 0";
constexpr const char* MSG_BAD_GAMMA_DIR = "gamma_dir must be a finite number >= 0";

bool weight_ok(double w) { return std::isfinite(w) && w >= 0.0; }
constexpr const char* MSG_ZERO_ITER =
    "max_iter must be >= 1: a zero-iteration fit returns its own initialisation, which for the mixture heads is "
    "every point in cluster 0";

struct KPrototypesRecord {
    kp::Params params;
    std::optional<kp::KpModel> model;  // absent until the first successful fit
};

struct KPrototypesObject {
    PyObject_HEAD
    BorrowFlag flag;
    KPrototypesRecord* record;
};

KPrototypesRecord& record_of(PyObject* self) { return *reinterpret_cast<KPrototypesObject*>(self)->record; }
BorrowFlag& flag_of(PyObject* self) { return reinterpret_cast<KPrototypesObject*>(self)->flag; }

// The keywords of KPrototypes, each the member of kp::Params it is converted into and reported from.
constexpr std::array KEYWORDS{
    member_keyword<&kp::Params::n_clusters>({"n_clusters", "8"}),
    member_keyword<&kp::Params::categorical>({"categorical", "..."}),
    member_keyword<&kp::Params::directional>({"directional", "..."}),
    member_keyword<&kp::Params::gamma>({"gamma", "None", true}),
    member_keyword<&kp::Params::gamma_dir>({"gamma_dir", "None", true}),
    member_keyword<&kp::Params::threshold>({"threshold", "0.0"}),
    member_keyword<&kp::Params::max_leaves>({"max_leaves", "2048"}),
    member_keyword<&kp::Params::max_iter>({"max_iter", "100"}),
    member_keyword<&kp::Params::n_init>({"n_init", "4"}),
    member_keyword<&kp::Params::seed>({"seed", "0"}),
};

constexpr Signature NEW_SIG = signature_of("KPrototypes", KEYWORDS, "$type");
constexpr Signature FIT_SIG{"fit", std::array{Param{"data"}}, "$self"};
constexpr Signature FIT_PREDICT_SIG{"fit_predict", std::array{Param{"data"}}, "$self"};
constexpr Signature PREDICT_SIG{"predict", std::array{Param{"data"}}, "$self"};
constexpr Signature GET_PARAMS_SIG{"get_params", std::array<Param, 0>{}, "$self"};

// The three blocks of `rows` under `roles`; ValueError for a categorical value that is not a code.
kp::SplitRows split_mixed(const Rows<double>& rows, std::span<const kp::Role> roles) {
    Expected<kp::SplitRows> split = kp::split(rows.as_slice(), rows.n(), rows.dim(), roles);
    if (!split) raise_value_error(split.error());
    return std::move(*split);
}

struct Built {
    kp::KpModel model;
    kp::SplitRows rows;  // the training rows, split, for fit_predict's labels
};

// The fit: checks and split with the lock held, the leader pass and the restarts without it, then the leaf-budget
// warning. Nothing of the estimator changes here.
Built build(const kp::Params& p, PyObject* data) {
    if (p.n_clusters == 0) raise_value_error(kp::MSG_NO_CLUSTERS);
    kp::SplitRows split;
    std::vector<kp::Role> roles;
    {
        const Rows<double> rows = flat_as<double>(data, rows::Mode::AsGiven);
        Expected<std::vector<kp::Role>> assigned = kp::assign_roles(rows.dim(), p.categorical, p.directional);
        if (!assigned) raise_value_error(assigned.error());
        roles = std::move(*assigned);
        split = split_mixed(rows, roles);
    }
    Expected<kp::KpModel> model = without_gil([&] { return kp::fit(split, std::move(roles), p); });
    if (!model) raise_value_error(model.error());
    warn_leaf_budget(model->leaves.size(), p.n_clusters, p.max_leaves);
    return {std::move(*model), std::move(split)};
}

std::vector<std::int64_t> label(const kp::KpModel& model, const kp::SplitRows& rows) {
    return without_gil([&] { return kp::predict(model, rows); });
}

// ---------------------------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------------------------

PyObject* kprototypes_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto a = parse(NEW_SIG, args, kwargs);
        auto record = std::make_unique<KPrototypesRecord>();
        kp::Params& p = record->params;
        // Converted in parameter order; every value but the two weights and max_iter is checked by the fit.
        convert_given(KEYWORDS, a, p);
        if (p.gamma && !weight_ok(*p.gamma)) raise_value_error(MSG_BAD_GAMMA);
        if (p.gamma_dir && !weight_ok(*p.gamma_dir)) raise_value_error(MSG_BAD_GAMMA_DIR);
        if (p.max_iter == 0) raise_value_error(MSG_ZERO_ITER);
        PyObject* self = check(type->tp_alloc(type, 0));
        auto* obj = reinterpret_cast<KPrototypesObject*>(self);
        obj->flag = BorrowFlag{};
        obj->record = record.release();
        return self;
    });
}

void kprototypes_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<KPrototypesObject*>(self)->record;
    type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------------------------------------------

PyObject* fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        KPrototypesRecord& r = record_of(self);
        r.model = build(r.params, a[0]).model;
        return Py_NewRef(self);
    });
}

PyObject* fit_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_PREDICT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        KPrototypesRecord& r = record_of(self);
        Built built = build(r.params, a[0]);
        r.model = std::move(built.model);
        // The training rows split under the model's roles are exactly what predict(data) would label.
        return to_array(label(*r.model, built.rows)).release();
    });
}

PyObject* predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(PREDICT_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const KPrototypesRecord& r = record_of(self);
        if (!r.model) raise_value_error(MSG_FIT_FIRST);
        const kp::KpModel& model = *r.model;
        kp::SplitRows split;
        {
            const Rows<double> rows = flat_as<double>(a[0], rows::Mode::AsGiven);
            if (rows.dim() != model.dim) raise_value_error(MSG_DIM_MISMATCH);
            split = split_mixed(rows, model.roles);
        }
        return to_array(label(model, split)).release();
    });
}

PyObject* get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        (void)parse(GET_PARAMS_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        return params_dict(KEYWORDS, record_of(self).params).release();
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------------------------------------

PyObject* get_n_clusters(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        const KPrototypesRecord& r = record_of(self);
        return check(PyLong_FromSize_t(r.model ? r.model->n_clusters_found : 0));
    });
}

// One of the three prototype tables, its row width, and the fault message when its length disagrees with it.
template <class T>
struct Table {
    std::vector<T> values;
    std::size_t width;
    const char* invariant;
};

// One table of freshly rebuilt prototypes as a (rows, width) array; `pick` chooses the table, the other two are
// dropped.
template <class Pick>
PyObject* prototype_table(PyObject* self, Pick pick) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        const KPrototypesRecord& r = record_of(self);
        if (!r.model) raise_value_error(MSG_FIT_FIRST);
        kp::Protos protos = kp::protos(*r.model);
        auto [table, width, what] = pick(protos, *r.model);
        require(table.size() == protos.rows * width, what);
        return to_array(std::move(table), {static_cast<npy_intp>(protos.rows), static_cast<npy_intp>(width)})
            .release();
    });
}

PyObject* get_centroids(PyObject* self, void*) {
    return prototype_table(self, [](kp::Protos& p, const kp::KpModel& m) {
        return Table<double>{std::move(p.centroids), m.n_num, "centroids length is rows*n_num"};
    });
}

PyObject* get_modes(PyObject* self, void*) {
    return prototype_table(self, [](kp::Protos& p, const kp::KpModel& m) {
        return Table<std::int64_t>{std::move(p.modes), m.n_cat, "modes length is rows*n_cat"};
    });
}

PyObject* get_directions(PyObject* self, void*) {
    return prototype_table(self, [](kp::Protos& p, const kp::KpModel& m) {
        return Table<double>{std::move(p.directions), m.n_dir, "directions length is rows*n_dir"};
    });
}

// ---------------------------------------------------------------------------------------------------------------
// The type
// ---------------------------------------------------------------------------------------------------------------

constexpr const char* CLASS_DOC =
    "K-prototypes clustering for mixed numeric, categorical and directional data: the classic\n"
    "numeric-plus-categorical method extended by a third block. `categorical` lists the column indices that hold\n"
    "integer category codes, and `directional` the columns that together form one direction, which is\n"
    "L2-normalised per row; the remaining columns are numeric. Rows are summarised into bounded mixed\n"
    "micro-clusters by a flat leader pass, then k-prototypes clusters those. Computation is in double precision.";

PyMethodDef* methods() {
    static const std::string docs[] = {
        docstring(FIT_SIG, "Summarise `data` into mixed micro-clusters and cluster them; returns `self`."),
        docstring(FIT_PREDICT_SIG, "Fit `data` and return the labels of its rows in one call."),
        docstring(PREDICT_SIG, "Label the rows of `data` by their nearest mixed micro-cluster."),
        docstring(GET_PARAMS_SIG,
                  "Construction params as a dict (read by the Python wrapper's scikit-learn `get_params`)."),
    };
    static PyMethodDef table[] = {
        method_def("fit", fit, docs[0].c_str()),
        method_def("fit_predict", fit_predict, docs[1].c_str()),
        method_def("predict", predict, docs[2].c_str()),
        method_def("get_params", get_params, docs[3].c_str()),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

PyGetSetDef* getters() {
    static PyGetSetDef table[] = {
        {"n_clusters_", get_n_clusters, nullptr, nullptr, nullptr},
        {"cluster_centroids_", get_centroids, nullptr,
         "Numeric cluster centroids, shape (n_clusters, n_numeric), in the input order of the numeric columns with\n"
         "the other columns removed.",
         nullptr},
        {"cluster_modes_", get_modes, nullptr,
         "Categorical cluster modes as integer codes, shape (n_clusters, n_categorical).", nullptr},
        {"cluster_directions_", get_directions, nullptr,
         "Directional cluster prototypes, shape (n_clusters, n_directional): each the normalised resultant R/|R|\n"
         "of its cluster. A cluster whose directions cancelled to (near) zero has no direction: an all-zero row.",
         nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return table;
}

PyObject* create_type() {
    static const std::string doc = docstring(NEW_SIG, CLASS_DOC);
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(kprototypes_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(kprototypes_dealloc)},
        {Py_tp_methods, methods()},
        {Py_tp_getset, getters()},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        "sorvan_cluster._core.KPrototypes",
        static_cast<int>(sizeof(KPrototypesObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        slots,
    };
    return PyType_FromSpec(&type_spec);
}

}  // namespace

PyObject* kprototypes_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = check(create_type());
    return type;
}

}  // namespace sorvan::python
