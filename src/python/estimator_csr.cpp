// The estimator's methods for rows in CSR form: partial_fit_csr, fit_csr, fit_predict_csr and predict_csr.
//
// CSR rows go into the double-precision tree one dense row at a time, so dense and CSR chunks of one width may mix
// in one tree. These methods hold the interpreter lock from start to end. Whole batches go straight from streaming
// to finalisation: no leaf refits, no refinement, and the tree's own automatic balancing instead of a second build.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "csr.hpp"
#include "estimator.hpp"
#include "kit/kit.hpp"
#include "sorvan/head_traits.hpp"
#include "sorvan/keywords.hpp"
#include "sorvan/order.hpp"
#include "sorvan/sparse.hpp"

namespace sorvan::python {
using namespace estimator;

namespace {

constexpr const char* MSG_FLOAT64_ONLY =
    "sparse (CSR) input is float64-only; this estimator was already fit on float32 data";
constexpr const char* MSG_HYPERBOLIC =
    "method='hyperbolic' needs dense rows: the sheet projection fills column 0 in every row";
constexpr const char* MSG_NOT_FINALISED = "call fit() / fit_predict() / partial_fit() (finalize) first";
constexpr const char* MSG_NO_TREE = "no fitted float64 tree for sparse predict";

constexpr std::array CSR_PARAMS{Param{"data"}, Param{"indices"}, Param{"indptr"}, Param{"n_features"}};
constexpr Signature PARTIAL_FIT_CSR_SIG{"partial_fit_csr", CSR_PARAMS, "$self"};
constexpr Signature FIT_CSR_SIG{"fit_csr", CSR_PARAMS, "$self"};
constexpr Signature FIT_PREDICT_CSR_SIG{"fit_predict_csr", CSR_PARAMS, "$self"};
constexpr Signature PREDICT_CSR_SIG{"predict_csr", CSR_PARAMS, "$self"};

CsrArgs parse_csr(const Args<4>& a) { return csr_args(a[0], a[1], a[2], a[3]); }

// The hyperbolic head reads rows lifted onto the hyperboloid, which fills column 0 of every row.
bool lifts_rows(const SorvanRecord& r) { return head_traits(r.kind).rows == rows::Mode::Sheet; }

// Checks the rows against the estimator, then ages or creates the tree and inserts them; whole batches in
// canonical order when the estimator asks for it. Every check comes before the first change.
void stream_csr(SorvanRecord& r, const sparse::Csr& csr, bool partial) {
    if (r.state32) raise_value_error(MSG_FLOAT64_ONLY);
    if (lifts_rows(r)) raise_value_error(MSG_HYPERBOLIC);
    check_dim(r.dim, csr.n_features);
    raise_if_failed(sparse::validate(csr));
    if (projection_of(r).kind == keywords::ProjectionKind::Nmf) {
        raise_if_failed(keywords::require_nonnegative(csr.data));
    }
    if (!partial && csr.rows() == 0) raise_value_error("data must have at least one row");
    order::Permutation order;
    if (!partial && r.canonical_order) {
        order = value_or_raise(order::canonical_permutation_csr(csr.data, csr.indices, csr.indptr, csr.n_features));
    }
    // A chunk without rows ages or creates the tree; the rows follow one by one.
    raise_if_failed(stream_chunk<double>(r.state64, tree_params(r), {}, 0, csr.n_features, {}));
    try {
        sparse::insert_rows(*r.state64, csr, order);
    } catch (const interrupt::Interrupted&) {
        // The rows inserted before the stop stay, as with dense chunks.
        r.dim = csr.n_features;
        r.labels.reset();
        r.proba.reset();
        throw;
    }
    r.dim = csr.n_features;
    r.labels.reset();
    r.proba.reset();
}

std::vector<std::int64_t> route_csr_labels(const SorvanRecord& r, const sparse::Csr& csr) {
    if (!r.labels) raise_value_error(MSG_NOT_FINALISED);
    check_dim(r.dim, csr.n_features);
    raise_if_failed(sparse::validate(csr));
    if (!r.state64) raise_value_error(MSG_NO_TREE);
    // The rule of a hyperbolic fit labels lifted rows, and CSR rows are never lifted.
    if (lifts_rows(r)) raise_value_error(MSG_HYPERBOLIC);
    if (r.rule) {
        return r.rule->label_csr(csr.data, sparse::unsigned_view(csr.indices), sparse::unsigned_view(csr.indptr),
                                 csr.n_features);
    }
    check_labels_fit(r, *r.state64);
    return sparse::route(*r.state64, *r.labels, csr, r.route_beam);
}

PyObject* partial_fit_csr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const CsrArgs csr = parse_csr(parse(PARTIAL_FIT_CSR_SIG, args, nargs, kwnames));
        ExclusiveBorrow borrow(flag_of(self));
        stream_csr(record_of(self), csr.rows().view(), true);
        return Py_NewRef(Py_None);
    });
}

PyObject* fit_csr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const CsrArgs csr = parse_csr(parse(FIT_CSR_SIG, args, nargs, kwnames));
        ExclusiveBorrow borrow(flag_of(self));
        SorvanRecord& r = record_of(self);
        fit_aside(r, [&] {
            const CsrRows rows = csr.rows();
            stream_csr(r, rows.view(), false);
            finalize(r);
        });
        return Py_NewRef(Py_None);
    });
}

PyObject* fit_predict_csr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const CsrArgs csr = parse_csr(parse(FIT_PREDICT_CSR_SIG, args, nargs, kwnames));
        ExclusiveBorrow borrow(flag_of(self));
        SorvanRecord& r = record_of(self);
        const CsrRows rows = csr.rows();
        std::vector<std::int64_t> labels;
        fit_aside(r, [&] {
            stream_csr(r, rows.view(), false);
            finalize(r);
            labels = route_csr_labels(r, rows.view());
        });
        return to_array(std::move(labels)).release();
    });
}

PyObject* predict_csr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const CsrArgs csr = parse_csr(parse(PREDICT_CSR_SIG, args, nargs, kwnames));
        SharedBorrow borrow(flag_of(self));
        return to_array(route_csr_labels(record_of(self), csr.rows().view())).release();
    });
}

}  // namespace

std::array<PyMethodDef, 4> estimator::csr_methods() {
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
