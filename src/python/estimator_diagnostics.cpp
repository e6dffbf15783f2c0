// The diagnostics of Sorvan's leaf summary: validity indices of the finalised labelling, the kernel MMD between
// the summary and a sample, and a sensitivity-sampling coreset of the leaves (sorvan/estimator/diagnostics.hpp).
//
// Each reads the estimator under the shared borrow and changes nothing. They run on the calling thread with the
// lock held from start to end: their cost is bounded by the leaf count and by the sample the caller passes.

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "estimator.hpp"
#include "kit/kit.hpp"
#include "sorvan/estimator/diagnostics.hpp"

namespace sorvan::python::estimator_class {
namespace {

constexpr Signature VALIDITY_SIG{"validity_", std::array<Param, 0>{}, "$self"};
constexpr Signature MMD_SIG{"summary_mmd_", std::array{Param{"sample"}, Param{"bandwidth", "None", true}}, "$self"};
constexpr Signature CORESET_SIG{"export_coreset_", std::array{Param{"k"}, Param{"size"}, Param{"seed"}}, "$self"};

constexpr const char* VALIDITY_DOC =
    "`(calinski_harabasz, davies_bouldin, medoid_silhouette)` over the leaf summary; requires a\n"
    "finalized clustering.";
constexpr const char* MMD_DOC =
    "Gaussian-kernel MMD between the leaf summary and `sample`; requires a built tree only.";
constexpr const char* CORESET_DOC =
    "`(points, weights, offset, reference_cost, total_sensitivity, n_leaves, radii)` for a\n"
    "sensitivity-sampling coreset of `size` leaves aimed at `k` centres.";

// A new tuple that takes over the given new references; a null one fails the call.
template <class... R>
Ref tuple_of(R... items) {
    Ref tuple = Ref::steal(check(PyTuple_New(sizeof...(items))));
    Py_ssize_t at = 0;
    ((PyTuple_SET_ITEM(tuple.get(), at++, check(items.release()))), ...);
    return tuple;
}

Ref validity(const Estimator& e, const Args<0>&) {
    const validity::Scores s = value_or_raise(estimator::validity_scores(e));
    return tuple_of(to_python(s.calinski_harabasz), to_python(s.davies_bouldin), to_python(s.medoid_silhouette),
                    to_python(s.centroid_silhouette));
}

Ref summary_mmd(const Estimator& e, const Args<2>& a) {
    std::optional<ArrayBorrow> array = borrow_rows_of<double>(a[0]);
    if (!array) detail::raise_wrong_array(a[0], wanted_array<double>("sample", 2));
    const std::optional<double> bandwidth = optional_of(a[1], "bandwidth", to_f64);
    DenseRows sample(a[0], to_rows<double>(std::move(*array), rows::Mode::AsGiven));
    return to_python(value_or_raise(estimator::summary_mmd(e, sample, bandwidth)));
}

Ref export_coreset(const Estimator& est, const Args<3>& a) {
    const std::uint64_t k = to_u64(a[0], "k");
    const std::uint64_t size = to_u64(a[1], "size");
    const std::uint64_t seed = to_u64(a[2], "seed");
    coreset::Export e = value_or_raise(estimator::export_coreset(est, k, size, seed));
    const auto d = static_cast<npy_intp>(e.dim);
    const npy_intp m = d == 0 ? 0 : static_cast<npy_intp>(e.points.size()) / d;
    if (static_cast<std::size_t>(m * d) != e.points.size()) {
        raise_value_error("coreset points of " + std::to_string(e.points.size()) + " values do not fill rows of " +
                          std::to_string(e.dim) + " columns");
    }
    return tuple_of(to_array(std::move(e.points), {m, d}), to_array(std::move(e.weights)), to_python(e.offset),
                    to_python(e.reference_cost), to_python(e.total_sensitivity), to_python(std::uint64_t{e.n_leaves}),
                    to_array(std::move(e.radii)));
}

}  // namespace

std::vector<MethodRow> diagnostic_methods() {
    return {
        Sorvan::method<VALIDITY_SIG, validity, READ>(VALIDITY_DOC),
        Sorvan::method<MMD_SIG, summary_mmd, READ>(MMD_DOC),
        Sorvan::method<CORESET_SIG, export_coreset, READ>(CORESET_DOC),
    };
}

}  // namespace sorvan::python::estimator_class
