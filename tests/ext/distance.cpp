// Entry points that expose the CF distances to NumPy cross-checks.

#include <vector>

#include "sorvan/summary/distance.hpp"
#include "sorvan/summary/feature.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

constexpr Signature subspace_score_sig{
    "subspace_score",
    std::array{Param{"rows"}, Param{"x"}, Param{"prior_scale"}, Param{"prior_count"}},
};

// Builds a float64 sketch entry from the rows (n x d, added one by one) and scores x against it under the
// subspace gate. Returns (score, weight, mean, view rows (r x d), view iso).
PyObject* subspace_score(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto a = parse(subspace_score_sig, args, nargs, kwnames);
        const auto rows = in_array<double>(a[0]);
        const auto x = in_array<double>(a[1]);
        const SubspaceChi2<double> gate{{to_f64(a[2], "prior_scale"), to_f64(a[3], "prior_count")}};
        if (rows.shape.size() != 2) raise_type_error("rows must be 2-D");
        const auto n = static_cast<std::size_t>(rows.shape[0]);
        const auto d = static_cast<std::size_t>(rows.shape[1]);
        auto entry = FdSketch<double>::empty(d);
        for (std::size_t i = 0; i < n; ++i) entry.add_point(rows.values.subspan(i * d, d));
        const double score = gate.point(entry, x.values);
        const auto view = entry.second_moment().low_rank();
        const auto r = static_cast<npy_intp>(view.rows.rows());
        std::vector<double> view_rows(view.rows.values().begin(), view.rows.values().end());
        std::vector<double> mean = entry.mean;
        Ref rows_out = to_array(std::move(view_rows), {r, static_cast<npy_intp>(d)});
        Ref mean_out = to_array(std::move(mean));
        return Py_BuildValue("(ddNNd)", score, entry.w, mean_out.release(), rows_out.release(), view.iso);
    });
}

}  // namespace

void add_distance_methods(Methods& m) {
    m.add("subspace_score", subspace_score,
          docstring(subspace_score_sig, "Scores x against a float64 sketch entry built from rows."));
}

}  // namespace sorvan::testkit
