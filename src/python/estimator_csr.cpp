// The estimator's methods for rows in CSR form: partial_fit_csr, fit_csr, fit_predict_csr and predict_csr. Each
// copies the index arrays (csr.hpp) and hands the rows to the core estimator (sorvan/estimator/sparse.hpp); these
// methods hold the interpreter lock from start to end.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "csr.hpp"
#include "estimator.hpp"
#include "kit/kit.hpp"
#include "sorvan/estimator/sparse.hpp"

namespace sorvan::python {
using namespace estimator_class;

namespace {

constexpr std::array CSR_PARAMS{Param{"data"}, Param{"indices"}, Param{"indptr"}, Param{"n_features"}};
constexpr Signature PARTIAL_FIT_CSR_SIG{"partial_fit_csr", CSR_PARAMS, "$self"};
constexpr Signature FIT_CSR_SIG{"fit_csr", CSR_PARAMS, "$self"};
constexpr Signature FIT_PREDICT_CSR_SIG{"fit_predict_csr", CSR_PARAMS, "$self"};
constexpr Signature PREDICT_CSR_SIG{"predict_csr", CSR_PARAMS, "$self"};

CsrArgs parse_csr(const Args<4>& a) { return csr_args(a[0], a[1], a[2], a[3]); }

PyObject* partial_fit_csr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const CsrArgs csr = parse_csr(parse(PARTIAL_FIT_CSR_SIG, args, nargs, kwnames));
        ExclusiveBorrow borrow(flag_of(self));
        raise_if_failed(estimator::stream_csr(state_of(self), csr.rows().view(), true));
        return Py_NewRef(Py_None);
    });
}

PyObject* fit_csr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const CsrArgs csr = parse_csr(parse(FIT_CSR_SIG, args, nargs, kwnames));
        ExclusiveBorrow borrow(flag_of(self));
        Interpreter host;
        raise_if_failed(estimator::fit_csr(state_of(self), [&] { return csr.rows(); }, host));
        return Py_NewRef(Py_None);
    });
}

PyObject* fit_predict_csr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const CsrArgs csr = parse_csr(parse(FIT_PREDICT_CSR_SIG, args, nargs, kwnames));
        ExclusiveBorrow borrow(flag_of(self));
        const CsrRows rows = csr.rows();
        Interpreter host;
        return to_array(value_or_raise(estimator::fit_predict_csr(state_of(self), rows.view(), host))).release();
    });
}

PyObject* predict_csr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const CsrArgs csr = parse_csr(parse(PREDICT_CSR_SIG, args, nargs, kwnames));
        SharedBorrow borrow(flag_of(self));
        return to_array(value_or_raise(estimator::predict_csr(state_of(self), csr.rows().view()))).release();
    });
}

}  // namespace

std::array<PyMethodDef, 4> estimator_class::csr_methods() {
    static const std::string docs[] = {
        docstring(PARTIAL_FIT_CSR_SIG,
                  "Stream the rows of a CSR matrix (`data`, `indices`, `indptr`, `n_features`) into the float64\n"
                  "tree without re-clustering."),
        docstring(FIT_CSR_SIG, "Reset, build the float64 tree from the rows of a CSR matrix, and cluster its leaves."),
        docstring(FIT_PREDICT_CSR_SIG,
                  "Reset, fit on the rows of a CSR matrix, and return their labels in one call."),
        docstring(PREDICT_CSR_SIG, "Label the rows of a CSR matrix (requires a float64 fit)."),
    };
    return {
        method_def("partial_fit_csr", partial_fit_csr, docs[0].c_str()),
        method_def("fit_csr", fit_csr, docs[1].c_str()),
        method_def("fit_predict_csr", fit_predict_csr, docs[2].c_str()),
        method_def("predict_csr", predict_csr, docs[3].c_str()),
    };
}

}  // namespace sorvan::python
