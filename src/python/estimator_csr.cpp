// The estimator's methods for rows in CSR form: partial_fit_csr, fit_csr, fit_predict_csr and predict_csr. Each
// copies the index arrays (csr.hpp) and hands the rows to the core estimator (sorvan/estimator/sparse.hpp); these
// methods hold the interpreter lock from start to end.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csr.hpp"
#include "estimator.hpp"
#include "kit/kit.hpp"
#include "sorvan/estimator/life_cycle.hpp"
#include "sorvan/estimator/sparse.hpp"
#include "sorvan/summary/order.hpp"

namespace sorvan::python {
using namespace estimator_class;

namespace {

constexpr std::array CSR_PARAMS{Param{"data"}, Param{"indices"}, Param{"indptr"}, Param{"n_features"}};
constexpr Signature PARTIAL_FIT_CSR_SIG{"partial_fit_csr", CSR_PARAMS, "$self"};
constexpr Signature FIT_CSR_SIG{"fit_csr", CSR_PARAMS, "$self"};
constexpr Signature FIT_PREDICT_CSR_SIG{"fit_predict_csr", CSR_PARAMS, "$self"};
constexpr Signature PREDICT_CSR_SIG{"predict_csr", CSR_PARAMS, "$self"};

// What the leaves of wide rows cost, in the docstrings of the fitting methods.
constexpr std::string_view LEAVES_DOC =
    "\n\nThe rows go in one at a time, but every leaf entry of the tree is dense: with the default\n"
    "feature=\"diagonal\" it takes about 34 bytes per feature while rows go in, and the head's tables\n"
    "come on top (a copy of the leaves, per restart tables of n_clusters x n_features, a\n"
    "n_features x n_features matrix per leaf or component for gmm-full, mppca, mfa, watson and\n"
    "gmm-toeplitz-full), so 2000 leaves of 274,434 columns need about 40 GB. Leaves that cannot fit\n"
    "with their clustering in what the process may still take (its address-space and data limits, its\n"
    "memory control groups, the memory available; every byte counted as written) are refused with\n"
    "MemoryError before the tree takes them, naming the peak, that room and a `max_leaves` below the\n"
    "one refused that fits in a fresh process, on a fresh model and on one that holds rows.";

// The summary line(s), the cost of the leaves, then what a refusal leaves.
std::string fit_doc(std::string_view summary, std::string_view refused) {
    return std::string(summary) + std::string(LEAVES_DOC) + "\n" + std::string(refused);
}

// The arrays are taken (and n_features converted) before the borrow.
CsrArgs parse_csr(const Args<4>& a) { return csr_args(a[0], a[1], a[2], a[3]); }

// What streaming the rows into the estimator's tree takes after their copy, as its check will expect it: into a new
// tree for a whole batch, else into the one it holds; before it a whole batch's canonical order where asked, whose
// permutation the tree's insertion holds.
double tree_after(const Estimator& e, const CsrArgs& csr, bool batch) {
    const std::size_t pointers = csr.indptr.size();
    if (pointers < 2 || csr.n_features > sparse::MAX_FEATURES) return double(room::PROBE_FLOOR);
    const std::size_t rows = pointers - 1;
    const std::uint64_t held = batch ? 0 : estimator::n_leaves(e.fitted);
    const double tree = room::tree_peak(estimator::leaf_clustering(e, csr.n_features, sizeof(double)),
                                        e.settings.tree.leaf_cap, held, rows, e.settings.tree.max_leaves, !batch);
    if (!batch || !e.settings.canonical_order) return tree;
    return order::peak_before(rows, csr.n_features, 0, tree);
}

Ref partial_fit_csr(Estimator& e, const CsrArgs& csr) {
    raise_if_failed(
        estimator::partial_fit_csr(e, csr.rows("partial_fit_csr", false, tree_after(e, csr, false)).view()));
    return Ref::borrow(Py_None);
}

Ref fit_csr(Estimator& e, const CsrArgs& csr) {
    const CsrRows rows = csr.rows("fit_csr", false, tree_after(e, csr, true));
    Interpreter host;
    raise_if_failed(estimator::fit_csr(e, rows.view(), host));
    return Ref::borrow(Py_None);
}

Ref fit_predict_csr(Estimator& e, const CsrArgs& csr) {
    const CsrRows rows = csr.rows("fit_predict_csr", false, tree_after(e, csr, true));
    Interpreter host;
    return to_array(value_or_raise(estimator::fit_predict_csr(e, rows.view(), host)));
}

Ref predict_csr(const Estimator& e, const CsrArgs& csr) {
    return to_array(value_or_raise(estimator::predict_csr(e, csr.rows("predict_csr").view())));
}

}  // namespace

std::vector<MethodRow> estimator_class::csr_methods() {
    return {
        Sorvan::method<PARTIAL_FIT_CSR_SIG, partial_fit_csr, WRITE, parse_csr>(
            fit_doc("Stream the rows of a CSR matrix (`data`, `indices`, `indptr`, `n_features`) into the float64\n"
                    "tree without re-clustering.",
                    "The rows before such a refusal stay in the tree, and it stops where their clustering still\n"
                    "fits: partial_fit() then clusters them. Its message then speaks of the leaves the model holds,\n"
                    "which max_leaves cannot shrink, and of a new model in its place.")),
        Sorvan::method<FIT_CSR_SIG, fit_csr, WRITE, parse_csr>(
            fit_doc("Reset, build the float64 tree from the rows of a CSR matrix, and cluster its leaves.",
                    "A refused fit keeps the fit the estimator had.")),
        Sorvan::method<FIT_PREDICT_CSR_SIG, fit_predict_csr, WRITE, parse_csr>(
            fit_doc("Reset, fit on the rows of a CSR matrix, and return their labels in one call.",
                    "A refused fit keeps the fit the estimator had.")),
        Sorvan::method<PREDICT_CSR_SIG, predict_csr, READ, parse_csr>(
            "Label the rows of a CSR matrix (requires a float64 fit)."),
    };
}

}  // namespace sorvan::python
