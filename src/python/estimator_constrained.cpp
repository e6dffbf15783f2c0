// Sorvan.fit_constrained: the row pairs converted, then the constrained fit of the core estimator
// (sorvan/estimator/constrained.hpp). The whole call holds the lock and the exclusive borrow.

#include <array>
#include <string>

#include "estimator.hpp"
#include "kit/kit.hpp"
#include "sorvan/estimator/constrained.hpp"

namespace sorvan::python::estimator_class {
namespace {

// None of the three parameters has a default. Their order here is the order of `a[0]`, `a[1]` and
// `a[2]` in fit_constrained() below.
constexpr Signature FIT_CONSTRAINED_SIG{
    "fit_constrained", std::array{Param{"data"}, Param{"must_link"}, Param{"cannot_link"}}, "$self"};

constexpr const char* FIT_CONSTRAINED_DOC =
    "Reset, build the tree from a dense `data`, and cluster its leaves under pairwise constraints\n"
    "(`must_link` / `cannot_link` are `(m, 2)` int arrays of *row* indices into `data`). COP-KMeans\n"
    "only; the wrapper enforces `method=\"kmeans\"`. Returns `self`.";

// Both link arrays are taken first, so a wrong array type is reported before unsuitable settings,
// and both before the pairs are converted. DenseRows converts nothing at construction; `data` is
// read once the core asks for its rows in one precision.
Ref fit_constrained(PyObject* self, Estimator& e, const Args<3>& a) {
    const ArrayArg<std::int64_t> must_array = array_arg<std::int64_t>(a[1], "must_link", 2);
    const ArrayArg<std::int64_t> cannot_array = array_arg<std::int64_t>(a[2], "cannot_link", 2);
    raise_if_failed(estimator::check_constrained(e.settings));
    const estimator::RowPairs must_link = pairs_from(must_array);
    const estimator::RowPairs cannot_link = pairs_from(cannot_array);
    DenseRows data(a[0]);
    raise_if_failed(estimator::fit_constrained(e, data, must_link, cannot_link));
    // Hands the caller the same object back, so that further calls can be chained on it.
    return Ref::borrow(self);
}

}  // namespace

MethodRow fit_constrained_method() {
    return Sorvan::method<FIT_CONSTRAINED_SIG, fit_constrained, WRITE>(FIT_CONSTRAINED_DOC);
}

}  // namespace sorvan::python::estimator_class
