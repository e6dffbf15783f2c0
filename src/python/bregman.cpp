// The class BregmanSorvan: eleven construction parameters, `fit_predict`, `get_params`, and the results of the last
// fit (`labels`, `n_leaves`).
//
// `fit_predict` holds the exclusive borrow, readers the shared one. The texts, n_clusters, beta and the tree sizes
// are checked before the input is converted, the row count before the domain scan; the fit runs without the lock,
// and the object changes only once it has succeeded.

#include "bregman.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.hpp"
#include "sorvan/bregman/fit.hpp"
#include "sorvan/clustering/keywords.hpp"

namespace sorvan::python {
namespace {

namespace bg = sorvan::bregman;

constexpr const char* MSG_FIT_FIRST = "call fit_predict() first";
constexpr const char* MSG_ZERO_ITER =
    "max_iter must be >= 1: a zero-iteration fit returns its own initialisation, which for the mixture heads is "
    "every point in cluster 0";

// The construction parameters as given: the texts are parsed at each fit, so a text a fit would refuse is still
// reported back unchanged.
struct BregmanSettings {
    std::uint64_t n_clusters = 8;
    std::string divergence = "kl";
    std::string method = "kmeans";
    double beta = 1.0;
    double threshold = 0.0;
    std::uint64_t branching = 50;
    std::uint64_t leaf_cap = 50;
    std::uint64_t max_leaves = 2048;
    std::uint64_t max_iter = 100;
    std::uint64_t n_init = 4;
    std::uint64_t seed = 0;
};

struct BregmanRecord {
    BregmanSettings settings;
    std::optional<std::vector<std::int64_t>> labels;  // absent until the first successful fit
    std::uint64_t n_leaves = 0;
};

struct BregmanObject {
    PyObject_HEAD
    BorrowFlag flag;
    BregmanRecord* record;
};

BregmanRecord& record_of(PyObject* self) { return *reinterpret_cast<BregmanObject*>(self)->record; }
BorrowFlag& flag_of(PyObject* self) { return reinterpret_cast<BregmanObject*>(self)->flag; }

// The keywords, each described once; the signature, the constructor and get_params read these rows.
constexpr std::array KEYWORDS{
    member_keyword<&BregmanSettings::n_clusters>({"n_clusters", "8"}),
    member_keyword<&BregmanSettings::divergence>({"divergence", "..."}),
    member_keyword<&BregmanSettings::method>({"method", "..."}),
    member_keyword<&BregmanSettings::beta>({"beta", "1.0"}),
    member_keyword<&BregmanSettings::threshold>({"threshold", "0.0"}),
    member_keyword<&BregmanSettings::branching>({"branching", "50"}),
    member_keyword<&BregmanSettings::leaf_cap>({"leaf_cap", "50"}),
    member_keyword<&BregmanSettings::max_leaves>({"max_leaves", "2048"}),
    member_keyword<&BregmanSettings::max_iter>({"max_iter", "100"}),
    member_keyword<&BregmanSettings::n_init>({"n_init", "4"}),
    member_keyword<&BregmanSettings::seed>({"seed", "0"}),
};

constexpr Signature NEW_SIG = signature_of("BregmanSorvan", KEYWORDS, "$type");
constexpr Signature FIT_PREDICT_SIG{"fit_predict", std::array{Param{"data"}}, "$self"};
constexpr Signature GET_PARAMS_SIG{"get_params", std::array<Param, 0>{}, "$self"};

template <class T>
T value_or_raise(Expected<T> v) {
    if (!v) raise_value_error(v.error());
    return std::move(*v);
}

// The checks that need no data, in their order: the divergence, the head, n_clusters, beta and the tree sizes.
// ValueError for the first that fails.
bg::Params checked_params(const BregmanSettings& s) {
    bg::Params p{.n_clusters = s.n_clusters,
                 .beta = s.beta,
                 .threshold = s.threshold,
                 .branching = s.branching,
                 .leaf_cap = s.leaf_cap,
                 .max_leaves = s.max_leaves,
                 .max_iter = s.max_iter,
                 .n_init = s.n_init,
                 .seed = s.seed};
    p.head = value_or_raise(bg::parse_head(s.method));
    if (p.n_clusters == 0) raise_value_error("n_clusters must be >= 1");
    if (!(std::isfinite(p.beta) && p.beta > 0.0)) raise_value_error("beta must be positive and finite");
    if (const Status sizes = keywords::check_tree_sizes(p.branching, p.leaf_cap, p.max_leaves); !sizes)
        raise_value_error(sizes.error());
    return p;
}

PyObject* bregman_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        const auto a = parse(NEW_SIG, args, kwargs);
        auto record = std::make_unique<BregmanRecord>();
        // Converted in parameter order; only max_iter is checked here, the rest at each fit.
        convert_given(KEYWORDS, a, record->settings);
        if (record->settings.max_iter == 0) raise_value_error(MSG_ZERO_ITER);
        PyObject* self = check(type->tp_alloc(type, 0));
        auto* obj = reinterpret_cast<BregmanObject*>(self);
        obj->flag = BorrowFlag{};
        obj->record = record.release();
        return self;
    });
}

void bregman_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<BregmanObject*>(self)->record;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* fit_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_PREDICT_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        BregmanRecord& r = record_of(self);
        const bg::DivKind kind = value_or_raise(bg::parse_divergence(r.settings.divergence));
        const bg::Params p = checked_params(r.settings);
        bg::Fit fit;
        {
            const Rows<double> rows = flat_as<double>(a[0], rows::Mode::AsGiven);
            if (rows.n() < p.n_clusters) raise_value_error("need at least n_clusters rows to fit");
            if (const Status domain = bg::validate(kind, rows.as_slice(), rows.dim()); !domain)
                raise_value_error(domain.error());
            fit = value_or_raise(without_gil([&] { return bg::fit(kind, rows.as_slice(), rows.n(), rows.dim(), p); }));
        }
        r.labels = fit.labels;
        r.n_leaves = fit.n_leaves;
        return to_array(std::move(fit.labels)).release();
    });
}

PyObject* get_params(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        (void)parse(GET_PARAMS_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        return params_dict(KEYWORDS, record_of(self).settings).release();
    });
}

PyObject* get_labels(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        const BregmanRecord& r = record_of(self);
        if (!r.labels) raise_value_error(MSG_FIT_FIRST);
        return to_array(std::vector<std::int64_t>(*r.labels)).release();
    });
}

PyObject* get_n_leaves(PyObject* self, void*) {
    return guarded([&] {
        SharedBorrow borrow(flag_of(self));
        return check(PyLong_FromUnsignedLongLong(record_of(self).n_leaves));
    });
}

constexpr const char* CLASS_DOC =
    "Clustering for data whose natural geometry is a Bregman divergence rather than squared Euclidean: KL on the\n"
    "simplex, Itakura-Saito on spectra, logistic loss on probabilities. Rows stream into a CF-tree whose entries\n"
    "keep mean, weight and Bregman information; a head (\"kmeans\", \"ward\" or \"mixture\") clusters the entries\n"
    "and every row takes the label of its nearest entry.\n\n"
    "It is a separate estimator rather than a divergence keyword on `Sorvan` because combinations that would be\n"
    "legal to write there would not be legal to run: a Gaussian head reading a Bregman information as a variance,\n"
    "a chi-square gate applying a variance prior to a quantity that is not one.";

PyMethodDef* methods() {
    static const std::string docs[] = {
        docstring(FIT_PREDICT_SIG, "Fit and return the training-row labels."),
        docstring(GET_PARAMS_SIG,
                  "Construction params as a dict (read by the Python wrapper's scikit-learn `get_params`)."),
    };
    static PyMethodDef table[] = {
        method_def("fit_predict", fit_predict, docs[0].c_str()),
        method_def("get_params", get_params, docs[1].c_str()),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

PyGetSetDef* getters() {
    static PyGetSetDef table[] = {
        {"labels", get_labels, nullptr, "Training-row labels from the last fit.", nullptr},
        {"n_leaves", get_n_leaves, nullptr, "Leaf count of the fitted tree.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return table;
}

PyObject* create_type() {
    static const std::string doc = docstring(NEW_SIG, CLASS_DOC);
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(bregman_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(bregman_dealloc)},
        {Py_tp_methods, methods()},
        {Py_tp_getset, getters()},
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        "sorvan_cluster._core.BregmanSorvan",
        static_cast<int>(sizeof(BregmanObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        slots,
    };
    return PyType_FromSpec(&type_spec);
}

}  // namespace

PyObject* bregman_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = check(create_type());
    return type;
}

}  // namespace sorvan::python
