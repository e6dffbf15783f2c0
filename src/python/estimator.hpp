#pragma once
// The estimator class `Sorvan`: the Python object around its record (record.hpp) and its type object.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/borrow.hpp"
#include "kit/errors.hpp"
#include "kit/ref.hpp"
#include "kit/python.hpp"
#include "record.hpp"
#include "sorvan/rows.hpp"

namespace sorvan::python {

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

// Refuses rows of another width than the fitted ones.
inline void check_dim(std::uint64_t fitted, std::uint64_t given) {
    if (fitted != 0 && fitted != given) raise_value_error("dimension mismatch with previously fitted data");
}

// What a whole-batch fit resets, set aside until the new fit is done; the projection results are kept in the
// record as well, since finalisation replaces them.
struct Previous {
    std::uint64_t dim;
    std::optional<TreeState<double>> state64;
    std::optional<TreeState<float>> state32;
    std::optional<std::vector<std::int64_t>> labels;
    std::optional<Proba> proba;
    std::optional<PointRule> rule;
    std::optional<std::vector<std::vector<double>>> nmf_components;
    std::optional<double> nmf_reconstruction_err;
};

// The reset of a whole-batch fit (no tree, labels, posterior table or point rule, dim 0), keeping what it drops.
inline Previous reset_aside(SorvanRecord& r) {
    return {std::exchange(r.dim, 0),
            std::exchange(r.state64, std::nullopt),
            std::exchange(r.state32, std::nullopt),
            std::exchange(r.labels, std::nullopt),
            std::exchange(r.proba, std::nullopt),
            std::exchange(r.rule, std::nullopt),
            r.nmf_components,
            r.nmf_reconstruction_err};
}

inline void restore(SorvanRecord& r, Previous&& p) noexcept {
    r.dim = p.dim;
    r.state64 = std::move(p.state64);
    r.state32 = std::move(p.state32);
    r.labels = std::move(p.labels);
    r.proba = std::move(p.proba);
    r.rule = std::move(p.rule);
    r.nmf_components = std::move(p.nmf_components);
    r.nmf_reconstruction_err = p.nmf_reconstruction_err;
}

// Runs the steps of a whole-batch fit after its reset. An interrupted fit leaves the estimator as it was before
// the call; any other failure leaves what the steps before it did, as each step's own failure rules say.
template <class Steps>
void fit_aside(SorvanRecord& r, Steps&& steps) {
    Previous previous = reset_aside(r);
    try {
        steps();
    } catch (const interrupt::Interrupted&) {
        restore(r, std::move(previous));
        throw;
    }
}

// Clusters the leaves of the present tree and stores labels, posterior table, point rule and projection results.
void finalize(SorvanRecord& r);

// The 13 fitted attributes.
PyGetSetDef* sorvan_getters();

// The row preparation of every dense reader, as the head traits name it for the method and `normalize`.
rows::Mode row_prep(const SorvanRecord& r);
// Streams `data` into the tree: a whole batch as fit streams it, or (`partial`) a partial_fit chunk.
void stream(SorvanRecord& r, PyObject* data, bool partial);

// fit_constrained (estimator_constrained.cpp).
PyMethodDef fit_constrained_method();
// validity_, summary_mmd_ and export_coreset_, in their table order (estimator_diagnostics.cpp).
std::array<PyMethodDef, 3> diagnostic_methods();
// mapper (estimator_mapper.cpp).
PyMethodDef mapper_method();

// partial_fit_csr, fit_csr, fit_predict_csr and predict_csr, in their table order (estimator_csr.cpp).
std::array<PyMethodDef, 4> csr_methods();

// save, the static load, and the pickle hooks (persistence.cpp).
std::vector<PyMethodDef> persistence_methods();

}  // namespace estimator

}  // namespace sorvan::python
