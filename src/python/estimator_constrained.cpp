// Sorvan.fit_constrained: build the tree from rows as fit does, carry the row pairs over to the leaf entries the
// rows route to, and label the leaves by COP-k-means.
//
// The whole call holds the lock and the exclusive borrow. Checks that need no tree come first; the previous fit is
// then set aside rather than dropped, so a call that fails later (bad data, an index out of range, a cannot-link
// inside one leaf, contradictory or infeasible constraints) leaves the estimator as it was.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "estimator.hpp"
#include "kit/kit.hpp"
#include "kit/rows.hpp"

namespace sorvan::python::estimator {
namespace {

constexpr const char* MSG_AUTO_K = "constrained clustering requires n_clusters >= 1 (auto-k is not supported)";
constexpr const char* MSG_NOT_KMEANS = "constraints are only supported with method='kmeans'";
constexpr const char* MSG_NO_TREE = "no data was fitted";
constexpr const char* MSG_INFEASIBLE =
    "constraints are infeasible at this n_clusters: increase n_clusters or relax cannot-links";
constexpr const char* MSG_CONTRADICTORY = "constraints are contradictory: a must-linked group is also cannot-linked";

constexpr Signature FIT_CONSTRAINED_SIG{
    "fit_constrained", std::array{Param{"data"}, Param{"must_link"}, Param{"cannot_link"}}, "$self"};

constexpr const char* FIT_CONSTRAINED_DOC =
    "Reset, build the tree from a dense `data`, and cluster its leaves under pairwise constraints\n"
    "(`must_link` / `cannot_link` are `(m, 2)` int arrays of *row* indices into `data`). COP-KMeans\n"
    "only; the wrapper enforces `method=\"kmeans\"`. Returns `self`.";

using RowPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;
using LeafPairs = std::vector<kmeans::LeafPair>;

// The leaf entry row i routes to by greedy descent, whatever route_beam says.
template <class T>
std::uint64_t leaf_of(const TreeState<T>& st, const Rows<T>& rows, std::int64_t i) {
    if (i < 0 || static_cast<std::uint64_t>(i) >= rows.n()) {
        raise_value_error("constraint row index " + std::to_string(i) + " is out of range for " +
                          std::to_string(rows.n()) + " samples");
    }
    const std::size_t dim = rows.dim();
    return st.nearest_entry(rows.as_slice().subspan(static_cast<std::size_t>(i) * dim, dim), 1);
}

// Why a cannot-link pair shares a microcluster, and what helps: lowering `threshold` only when the gate reads it
// and it is above 0.
template <class T>
std::string same_microcluster(const SorvanRecord& r, const TreeState<T>& st, const Rows<T>& rows, std::int64_t a,
                              std::int64_t b) {
    const std::string pair = "cannot-link (" + std::to_string(a) + ", " + std::to_string(b) + ") is infeasible: ";
    const bool gate_reads_threshold = r.absorb != "chi2" && r.absorb != "subspace";
    if (gate_reads_threshold && r.threshold > 0.0) {
        return pair +
               "both points fall in the same microcluster at the current threshold; lower `threshold` to keep them "
               "separable";
    }
    const std::size_t dim = rows.dim();
    const auto row = [&](std::int64_t i) { return rows.as_slice().subspan(static_cast<std::size_t>(i) * dim, dim); };
    if (std::ranges::equal(row(a), row(b))) {
        return pair + "the two rows are equal, so they share a microcluster in any tree; drop the pair";
    }
    if (!gate_reads_threshold) {
        return pair + "both points fall in the same microcluster, and absorb='" + r.absorb +
               "' takes its threshold from chi2_p, not from `threshold`; lower chi2_p to keep them separable";
    }
    if (st.threshold() > T(0)) {
        return pair + "both points fall in the same microcluster although `threshold` is 0: the tree outgrew " +
               "max_leaves=" + std::to_string(r.max_leaves) +
               " and raised its threshold; raise `max_leaves` to keep them separable";
    }
    return pair +
           "both points are routed to the same microcluster although `threshold` is 0 and each keeps an entry of "
           "its own: the descent through the tree reaches one entry from both; drop the pair";
}

void sort_unique(LeafPairs& pairs) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

// The constrained label of every leaf entry. Must-links of rows that share a leaf hold already and are dropped;
// every must-link is checked before the first cannot-link.
template <class T>
std::vector<std::int64_t> label_as(const SorvanRecord& r, const TreeState<T>& st, PyObject* data,
                                   const RowPairs& must_link, const RowPairs& cannot_link) {
    const Rows<T> rows = flat_as<T>(data, row_prep(r));
    LeafPairs must, cannot;
    for (const auto& [a, b] : must_link) {
        const std::uint64_t ea = leaf_of(st, rows, a);
        const std::uint64_t eb = leaf_of(st, rows, b);
        if (ea != eb) must.emplace_back(std::min(ea, eb), std::max(ea, eb));
    }
    for (const auto& [a, b] : cannot_link) {
        const std::uint64_t ea = leaf_of(st, rows, a);
        const std::uint64_t eb = leaf_of(st, rows, b);
        if (ea == eb) raise_value_error(same_microcluster(r, st, rows, a, b));
        cannot.emplace_back(std::min(ea, eb), std::max(ea, eb));
    }
    sort_unique(must);
    sort_unique(cannot);
    const kmeans::CopResult result =
        st.label_constrained(r.n_clusters, must, cannot, r.max_iter, r.n_init.value_or(0), r.seed);
    if (const auto* error = std::get_if<kmeans::CopError>(&result)) {
        raise_value_error(*error == kmeans::CopError::Infeasible ? MSG_INFEASIBLE : MSG_CONTRADICTORY);
    }
    const auto& labels = std::get<std::vector<std::size_t>>(result);
    return {labels.begin(), labels.end()};
}

PyObject* fit_constrained(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(FIT_CONSTRAINED_SIG, args, nargs, kwnames);
        ExclusiveBorrow borrow(flag_of(self));
        const ArrayArg<std::int64_t> must_array = array_arg<std::int64_t>(a[1], "must_link", 2);
        const ArrayArg<std::int64_t> cannot_array = array_arg<std::int64_t>(a[2], "cannot_link", 2);
        SorvanRecord& r = record_of(self);
        if (r.n_clusters == 0) raise_value_error(MSG_AUTO_K);
        const Method* method = r.kind.method();
        if (method == nullptr || !method->is<Method::KMeans>()) raise_value_error(MSG_NOT_KMEANS);
        const RowPairs must_link = pairs_from(must_array);
        const RowPairs cannot_link = pairs_from(cannot_array);

        Previous previous = reset_aside(r);
        try {
            // No leaf refit, no head, no warning: the tree as fit streams it, then the constrained labels.
            stream(r, a[0], false);
            if (r.state64) r.labels = label_as<double>(r, *r.state64, a[0], must_link, cannot_link);
            else if (r.state32) r.labels = label_as<float>(r, *r.state32, a[0], must_link, cannot_link);
            else raise_value_error(MSG_NO_TREE);
        } catch (...) {
            restore(r, std::move(previous));
            throw;
        }
        return Ref::borrow(self).release();
    });
}

}  // namespace

PyMethodDef fit_constrained_method() {
    static const std::string doc = docstring(FIT_CONSTRAINED_SIG, FIT_CONSTRAINED_DOC);
    return method_def("fit_constrained", fit_constrained, doc.c_str());
}

}  // namespace sorvan::python::estimator
