#pragma once
// The estimator class `Sorvan`: its record (the construction parameters in the form the methods read them, and the
// fitted state) and its type object.
//
// The record's field order is the persisted order; keep it.

#include <algorithm>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "kit/borrow.hpp"
#include "kit/errors.hpp"
#include "kit/ref.hpp"
#include "kit/python.hpp"
#include "sorvan/distance.hpp"
#include "sorvan/method.hpp"
#include "sorvan/rule.hpp"
#include "sorvan/tree_state.hpp"

namespace sorvan::python {

struct SorvanRecord {
    std::string feature = "diagonal";       // feature kind of the tree the first chunk creates
    Kind kind;                              // the head selector parsed from `method` and the head keywords
    RouteKind route = RouteKind::Euclidean;  // routing distance parsed from `distance`
    std::string method = "gmm";
    std::string distance = "euclidean";
    std::uint64_t min_samples = 0;  // 0: None or "auto"
    std::uint64_t min_cluster_size = 5;
    std::uint64_t n_clusters = 8;  // 0: the head chooses
    double threshold = 0.0;
    std::uint64_t branching = 32;
    std::uint64_t leaf_cap = 32;
    std::uint64_t max_leaves = 2000;
    std::uint64_t max_iter = 100;
    std::optional<std::uint64_t> n_init;  // absent: each head's own restart count
    std::uint64_t seed = 0;
    std::string absorb = "euclidean";
    double chi2_p = 0.95;
    double chi2_scale = 0.0;
    double decay = 1.0;  // below 1 ages the tree before every further chunk
    bool normalize = false;
    std::optional<double> huber_k;
    std::optional<double> balance;  // a fixed balance multiple
    bool balance_auto = false;      // balance="auto"
    double resolution = 1.0;
    double covariance_weight = 0.0;
    double tangent_weight = 0.0;
    std::uint64_t tangent_rank = 2;
    std::uint64_t rank = 2;
    double fuzzifier = 2.0;
    std::uint64_t graph_degree = 0;
    std::uint64_t auto_k_max = 0;
    std::optional<std::uint64_t> nmf_dim;  // present exactly when a projection is configured
    bool nmf_kl = false;
    std::uint64_t nmf_max_iter = 100;
    bool projection_svd = false;
    // Fitted state.
    std::uint64_t dim = 0;  // 0 until the first chunk
    std::optional<TreeState<double>> state64;
    std::optional<TreeState<float>> state32;
    std::optional<std::vector<std::int64_t>> labels;  // one per leaf entry; dropped by every change of the tree
    std::optional<Proba> proba;                       // leaf posterior table; dropped with `labels`
    std::optional<std::vector<std::vector<double>>> nmf_components;
    std::optional<double> nmf_reconstruction_err;
    std::optional<PointRule> rule;  // kept across streamed chunks until the next finalisation or reset
    std::uint64_t refine = 0;
    std::uint64_t route_beam = 1;
    std::uint64_t leaf_refit = 0;
    bool canonical_order = false;
};

// The Python object: the record and the borrow flag that guards it.
struct SorvanObject {
    PyObject_HEAD
    BorrowFlag flag;
    SorvanRecord* record;
};

// The type object, created on the first call (the lock is held) and kept for the life of the process.
PyObject* sorvan_type();

// Pieces shared by the methods and the fitted attributes of the class.
namespace estimator {

inline constexpr const char* MSG_LABELS_MISMATCH = "corrupt model: the per-leaf labels do not match the tree";
inline constexpr const char* MSG_PROBA_MISMATCH = "corrupt model: the leaf posterior table does not match the tree";

inline SorvanRecord& record_of(PyObject* self) { return *reinterpret_cast<SorvanObject*>(self)->record; }
inline BorrowFlag& flag_of(PyObject* self) { return reinterpret_cast<SorvanObject*>(self)->flag; }

// One past the largest non-negative label, 0 when there is none.
inline std::size_t cluster_count(std::span<const std::int64_t> labels) {
    std::int64_t top = -1;
    for (const std::int64_t l : labels) top = std::max(top, l);
    return static_cast<std::size_t>(top + 1);
}

// Runs f(state) on the present tree, double precision first; returns false when there is none.
template <class F>
bool with_tree(const SorvanRecord& r, F&& f) {
    if (r.state64) {
        f(*r.state64);
        return true;
    }
    if (r.state32) {
        f(*r.state32);
        return true;
    }
    return false;
}

// A record restored from bytes could pair a label table with another tree; never read past it.
template <class T>
void check_labels_fit(const SorvanRecord& r, const TreeState<T>& st) {
    if (r.labels->size() != st.n_leaves()) raise_value_error(MSG_LABELS_MISMATCH);
}

inline Ref py_u64(std::uint64_t v) { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
inline Ref py_f64(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

// The 13 fitted attributes.
PyGetSetDef* sorvan_getters();

// The method `mapper` and its docstring.
PyObject* mapper(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
const char* mapper_doc();

}  // namespace estimator

}  // namespace sorvan::python
