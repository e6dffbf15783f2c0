#pragma once
// The estimator class `Sorvan`: the Python object around the core estimator (sorvan/estimator/), its type object,
// and what its methods share: the rows of a call as the estimator asks for them, and the interpreter as its host.

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "kit/borrow.hpp"
#include "kit/errors.hpp"
#include "kit/gil.hpp"
#include "kit/python.hpp"
#include "kit/ref.hpp"
#include "kit/rows.hpp"
#include "sorvan/estimator/estimator.hpp"

namespace sorvan::python {

using estimator::Estimator;

// The Python object: the estimator and the borrow flag that guards it.
struct SorvanObject {
    PyObject_HEAD
    BorrowFlag flag;
    Estimator* state;
};

// The type object, created on the first call (the lock is held) and kept for the life of the process.
PyObject* sorvan_type();

namespace estimator_class {

inline Estimator& state_of(PyObject* self) { return *reinterpret_cast<SorvanObject*>(self)->state; }
inline BorrowFlag& flag_of(PyObject* self) { return reinterpret_cast<SorvanObject*>(self)->flag; }

// The rows of `data` (a 2-D float32 or float64 array) in the precision the estimator asks for, converted on the
// first request for that precision and kept for the call (the estimator asks with one row preparation per call).
// The lock is held whenever the estimator asks.
class DenseRows {
public:
    explicit DenseRows(PyObject* data) : data_(data) {}
    // A sample already converted to double precision, rounded to single precision on request.
    explicit DenseRows(PyObject* data, Rows<double> wide) : data_(data), wide_(std::move(wide)) {}

    bool is_double() const { return is_rows_of<double>(data_); }

    template <class T>
    rows::View<T> rows(rows::Mode mode) {
        std::optional<Rows<T>>& held = slot<T>();
        if (!held) held.emplace(flat_as<T>(data_, mode));
        return held->view();
    }

private:
    template <class T>
    std::optional<Rows<T>>& slot() {
        if constexpr (std::is_same_v<T, double>) return wide_;
        else return narrow_;
    }

    PyObject* data_;
    std::optional<Rows<double>> wide_;
    std::optional<Rows<float>> narrow_;
};

// The interpreter as the estimator's host: lock-free work runs with the lock released, warnings become UserWarning
// (an error when the warning filters say so).
struct Interpreter {
    void warn(std::string_view text) { python::warn(std::string(text)); }
    template <class F>
    decltype(auto) unlocked(F&& f) {
        return without_gil(std::forward<F>(f));
    }
};

// A new reference to a new Sorvan object holding `state`.
Ref new_object(PyTypeObject* type, Estimator state);

// The 13 fitted attributes (estimator_attributes.cpp).
PyGetSetDef* sorvan_getters();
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

}  // namespace estimator_class

}  // namespace sorvan::python
