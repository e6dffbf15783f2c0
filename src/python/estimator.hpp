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
#include "kit/class.hpp"
#include "kit/errors.hpp"
#include "kit/gil.hpp"
#include "kit/python.hpp"
#include "kit/ref.hpp"
#include "kit/rows.hpp"
#include "sorvan/estimator/estimator.hpp"

namespace sorvan::python {

using estimator::Estimator;

// The type object, created on the first call (the lock is held) and kept for the life of the process.
PyObject* sorvan_type();

namespace estimator_class {

// The class as the kit's skeleton builds it: the object owns one core estimator, built from the constructor's
// keywords; its method and attribute rows come from the files named below.
struct SorvanClass {
    using Core = Estimator;
    using Params = Keywords;
    static constexpr const char* TYPE_NAME = "sorvan_cluster._core.Sorvan";
    static constexpr const char* CLASS_DOC = "";
    static constexpr const auto& KEYWORDS = SORVAN_KEYWORDS;
    static Estimator construct(Keywords&& k);
    static std::vector<MethodRow> methods();
    static std::vector<GetterRow> getters();
};
using Sorvan = Class<SorvanClass>;

// The rows of `data` (a 2-D float32 or float64 array) in the precision the estimator asks for, converted on the
// first request for that precision and kept for the call (the estimator asks with one row preparation per call).
// The lock is held whenever the estimator asks.
class DenseRows {
public:
    explicit DenseRows(PyObject* data) : data_(data) {}
    // Rows whose copy, where one is made, is measured with `after`, what the call takes after it.
    DenseRows(PyObject* data, AfterCopy after) : data_(data), after_(std::move(after)) {}
    // A sample already converted to double precision, rounded to single precision on request.
    explicit DenseRows(PyObject* data, Rows<double> wide) : data_(data), wide_(std::move(wide)) {}

    bool is_double() const { return is_rows_of<double>(data_); }

    template <class T>
    rows::View<T> rows(rows::Mode mode) {
        std::optional<Rows<T>>& held = slot<T>();
        if (!held) held.emplace(flat_as<T>(data_, mode, after_));
        return held->view();
    }

private:
    template <class T>
    std::optional<Rows<T>>& slot() {
        if constexpr (std::is_same_v<T, double>) return wide_;
        else return narrow_;
    }

    PyObject* data_;
    AfterCopy after_;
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

// The 13 fitted attributes (estimator_attributes.cpp).
std::vector<GetterRow> sorvan_getters();
// fit_constrained (estimator_constrained.cpp).
MethodRow fit_constrained_method();
// validity_, summary_mmd_ and export_coreset_, in their table order (estimator_diagnostics.cpp).
std::vector<MethodRow> diagnostic_methods();
// mapper (estimator_mapper.cpp).
MethodRow mapper_method();
// partial_fit_csr, fit_csr, fit_predict_csr and predict_csr, in their table order (estimator_csr.cpp).
std::vector<MethodRow> csr_methods();
// save, the static load, and the pickle hooks (persistence.cpp).
std::vector<MethodRow> persistence_methods();

}  // namespace estimator_class

}  // namespace sorvan::python
