#pragma once
// The estimator class `Sorvan`: the Python object around its record (record.hpp) and its type object.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "kit/borrow.hpp"
#include "kit/errors.hpp"
#include "kit/ref.hpp"
#include "kit/python.hpp"
#include "record.hpp"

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

// The 13 fitted attributes.
PyGetSetDef* sorvan_getters();

// validity_, summary_mmd_ and export_coreset_, in their table order (estimator_diagnostics.cpp).
std::array<PyMethodDef, 3> diagnostic_methods();

// save, the static load, and the pickle hooks (persistence.cpp).
std::vector<PyMethodDef> persistence_methods();

}  // namespace estimator

}  // namespace sorvan::python
