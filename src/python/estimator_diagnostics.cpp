// The diagnostics of Sorvan's leaf summary: validity indices of the finalised labelling, the kernel MMD between
// the summary and a sample, and a sensitivity-sampling coreset of the leaves.
//
// Each reads the record under the shared borrow and changes nothing. They run on the calling thread with the lock
// held from start to end: their cost is bounded by the leaf count and by the sample the caller passes.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "estimator.hpp"
#include "kit/kit.hpp"
#include "sorvan/coreset.hpp"
#include "sorvan/fidelity.hpp"
#include "sorvan/validity.hpp"

namespace sorvan::python::estimator {
namespace {

constexpr const char* MSG_UNFINALISED =
    "finalize first (fit / fit_predict / partial_fit with no args) before scoring clusters";
constexpr const char* MSG_NOT_FITTED = "not fitted";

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

// f(entries) on the tree's leaf entries as a span of its feature kind.
template <class T, class F>
auto on_entries(const TreeState<T>& st, F&& f) {
    return std::visit(
        [&](const auto& t) {
            using E = typename std::remove_cvref_t<decltype(t)>::Feature;
            return f(std::span<const E>(t.entries));
        },
        st.tree());
}

// A new tuple that takes over the given new references; a null one fails the call.
template <class... R>
Ref tuple_of(R... items) {
    Ref tuple = Ref::steal(check(PyTuple_New(sizeof...(items))));
    Py_ssize_t at = 0;
    ((PyTuple_SET_ITEM(tuple.get(), at++, check(items.release()))), ...);
    return tuple;
}

PyObject* validity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        parse(VALIDITY_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const SorvanRecord& r = record_of(self);
        if (!r.labels) raise_value_error(MSG_UNFINALISED);
        const std::span<const std::int64_t> labels = *r.labels;
        const std::size_t k = pipeline::cluster_count(labels);
        validity::Scores s;
        const bool fitted = with_tree(r, [&](const auto& st) {
            s = on_entries(st, [&](auto entries) { return validity::score_leaves(entries, labels, k); });
        });
        if (!fitted) raise_value_error(MSG_NOT_FITTED);
        return tuple_of(to_python(s.calinski_harabasz), to_python(s.davies_bouldin), to_python(s.medoid_silhouette),
                        to_python(s.centroid_silhouette))
            .release();
    });
}

template <class T>
double mmd_as(const TreeState<T>& st, const Rows<double>& sample, std::optional<double> bandwidth) {
    return on_entries(st, [&](auto entries) -> double {
        const std::size_t d = entries.empty() ? 0 : entries.front().dimension();
        if (sample.dim() != d) {
            raise_value_error("sample has " + std::to_string(sample.dim()) + " columns but the summary is " +
                              std::to_string(d) + "-dimensional");
        }
        const std::size_t n = sample.n();
        if constexpr (std::is_same_v<T, double>) {
            return fidelity::summary_mmd(entries, sample.as_slice(), n, bandwidth);
        } else {
            // A single-precision summary is compared with the sample rounded to single precision; a value beyond
            // that range would turn every kernel sum into NaN and the result into a perfect 0, and one beyond the
            // single-precision bound would overflow the squared distances.
            std::vector<float> narrow(n * d);
            const std::span<const double> wide = sample.as_slice();
            const rows::Strided layout{reinterpret_cast<const std::byte*>(wide.data()), n, d,
                                       static_cast<std::ptrdiff_t>(d * sizeof(double)), sizeof(double)};
            check_scan<float>(rows::gather_scan<double, float>(layout, narrow), narrow, d);
            const std::optional<float> width =
                bandwidth ? std::optional<float>(static_cast<float>(*bandwidth)) : std::nullopt;
            return static_cast<double>(fidelity::summary_mmd(entries, std::span<const float>(narrow), n, width));
        }
    });
}

PyObject* summary_mmd(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(MMD_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        std::optional<ArrayBorrow> array = borrow_rows_of<double>(a[0]);
        if (!array) detail::raise_wrong_array("sample", 2, dtype_name<double>());
        const std::optional<double> bandwidth = optional_of(a[1], "bandwidth", to_f64);
        const Rows<double> sample = to_rows<double>(std::move(*array), rows::Mode::AsGiven);
        const SorvanRecord& r = record_of(self);
        double mmd = 0.0;
        if (!with_tree(r, [&](const auto& st) { mmd = mmd_as(st, sample, bandwidth); })) {
            raise_value_error(MSG_NOT_FITTED);
        }
        return to_python(mmd).release();
    });
}

PyObject* export_coreset(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        const auto a = parse(CORESET_SIG, args, nargs, kwnames);
        SharedBorrow borrow(flag_of(self));
        const std::uint64_t k = to_u64(a[0], "k");
        const std::uint64_t size = to_u64(a[1], "size");
        const std::uint64_t seed = to_u64(a[2], "seed");
        coreset::Export e;
        const bool fitted = with_tree(record_of(self), [&](const auto& st) {
            e = on_entries(st, [&](auto entries) { return coreset::export_leaves(entries, k, size, seed); });
        });
        if (!fitted) raise_value_error(MSG_NOT_FITTED);
        const auto d = static_cast<npy_intp>(e.dim);
        const npy_intp m = d == 0 ? 0 : static_cast<npy_intp>(e.points.size()) / d;
        if (static_cast<std::size_t>(m * d) != e.points.size()) {
            raise_value_error("coreset points of " + std::to_string(e.points.size()) + " values do not fill rows of " +
                              std::to_string(e.dim) + " columns");
        }
        return tuple_of(to_array(std::move(e.points), {m, d}), to_array(std::move(e.weights)), to_python(e.offset),
                        to_python(e.reference_cost), to_python(e.total_sensitivity), to_python(std::uint64_t{e.n_leaves}),
                        to_array(std::move(e.radii)))
            .release();
    });
}

}  // namespace

std::array<PyMethodDef, 3> diagnostic_methods() {
    static const std::string docs[] = {
        docstring(VALIDITY_SIG, VALIDITY_DOC),
        docstring(MMD_SIG, MMD_DOC),
        docstring(CORESET_SIG, CORESET_DOC),
    };
    return {
        method_def("validity_", validity, docs[0].c_str()),
        method_def("summary_mmd_", summary_mmd, docs[1].c_str()),
        method_def("export_coreset_", export_coreset, docs[2].c_str()),
    };
}

}  // namespace sorvan::python::estimator
