// Entry points over weighted k-means, for cross-checks against scikit-learn.

#include <cstdint>
#include <span>
#include <vector>

#include "sorvan/clustering/kmeans.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// The points of a call: means (n, d), weights (n,), costs (n,).
struct Points {
    // view() is built from the values of these arrays, so a Points object has to stay alive while
    // a view of it is in use. Both entry points keep it until their results are built.
    InArray<double> means, weights, costs;
    // Kept apart because the values are flat: with no rows, the width could not be worked out from
    // their number.
    std::size_t dim = 0;

    model::LeafView<double> view() const { return {means.values, weights.values, costs.values, dim}; }
};

// The number of dimensions is checked first, since the lines after it index the shapes. Means of
// shape (3, 2) give n = 3 and dim = 2 and need three weights and three costs. Zero rows pass these
// checks.
Points read_points(PyObject* means, PyObject* weights, PyObject* costs) {
    Points p{in_array<double>(means), in_array<double>(weights), in_array<double>(costs)};
    if (p.means.shape.size() != 2 || p.weights.shape.size() != 1 || p.costs.shape.size() != 1) {
        raise_value_error("means must be 2-D, weights and costs 1-D");
    }
    const auto n = static_cast<std::size_t>(p.means.shape[0]);
    p.dim = static_cast<std::size_t>(p.means.shape[1]);
    if (p.weights.values.size() != n || p.costs.values.size() != n) {
        raise_value_error("weights and costs need one value per row of means");
    }
    return p;
}

// (labels int64 (n,), centers (k, d), inertia, distance evaluations per assignment pass uint64)
PyObject* result_tuple(kmeans::KMeans<double>&& r, std::vector<std::uint64_t> evaluations) {
    std::vector<std::int64_t> labels(r.labels.begin(), r.labels.end());
    // The number of centres is derived from the flat buffer, so 6 values of width 2 give 3. It has
    // to be read before the centers are moved out below, and a width of 0 gives 0 instead of a
    // division by zero.
    const auto k = static_cast<npy_intp>(r.dim == 0 ? 0 : r.centers.size() / r.dim);
    const auto d = static_cast<npy_intp>(r.dim);
    Ref l = to_array(std::move(labels));
    Ref c = to_array(std::move(r.centers), {k, d});
    Ref e = to_array(std::move(evaluations));
    // The three arrays are complete before any reference is released, so a failure while making
    // one of them still frees the others through their Ref.
    return Py_BuildValue("(NNdN)", l.release(), c.release(), r.inertia, e.release());
}

constexpr Signature lloyd_sig{
    "kmeans_lloyd",
    std::array{Param{"means"}, Param{"weights"}, Param{"costs"}, Param{"centers"}, Param{"max_iter"}},
};

// Lloyd iterations with Hamerly bounds from the given centres.
PyObject* kmeans_lloyd(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto a = parse(lloyd_sig, args, nargs, kwnames);
        const Points p = read_points(a[0], a[1], a[2]);
        const auto centers = in_array<double>(a[3]);
        const std::size_t max_iter = to_usize(a[4], "max_iter");
        // The order matters: shape[0] and shape[1] may only be read once the array is known to be
        // 2-D.
        if (centers.shape.size() != 2 || centers.shape[0] == 0 ||
            static_cast<std::size_t>(centers.shape[1]) != p.dim) {
            raise_value_error("centers must hold at least one row of the means' width");
        }
        const auto k = static_cast<std::size_t>(centers.shape[0]);
        // The start centres are moved into the algorithm, so it gets a copy and the caller's array
        // is left alone. The buffer is flat, which is why k is passed along with it.
        std::vector<double> start(centers.values.begin(), centers.values.end());
        kmeans::LloydStats stats;
        auto r = without_gil([&] { return kmeans::lloyd_hamerly(p.view(), std::move(start), k, max_iter, &stats); });
        return result_tuple(std::move(r), std::move(stats.distance_evaluations));
    });
}

// The first three slots match lloyd_sig, but slot 3 is the number k here and an array of centres
// there.
constexpr Signature fit_sig{
    "kmeans_fit",
    std::array{Param{"means"}, Param{"weights"}, Param{"costs"}, Param{"k"}, Param{"max_iter"}, Param{"n_init"},
               Param{"seed"}},
};

// Weighted k-means with k-means++ seeding and restarts.
PyObject* kmeans_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        auto a = parse(fit_sig, args, nargs, kwnames);
        const Points p = read_points(a[0], a[1], a[2]);
        const std::size_t k = to_usize(a[3], "k");
        const std::size_t max_iter = to_usize(a[4], "max_iter");
        const std::size_t n_init = to_usize(a[5], "n_init");
        const std::uint64_t seed = to_u64(a[6], "seed");
        auto r = without_gil([&] { return kmeans::kmeans(p.view(), k, max_iter, n_init, seed); });
        // No evaluation counts are collected on this path. The empty vector becomes an empty
        // uint64 array, so both entry points return a tuple of the same form.
        return result_tuple(std::move(r), {});
    });
}

}  // namespace

void add_kmeans_methods(Methods& m) {
    m.add("kmeans_lloyd", kmeans_lloyd,
          docstring(lloyd_sig, "Lloyd iterations from the given centres: (labels, centers, inertia, evaluations)."));
    m.add("kmeans_fit", kmeans_fit, docstring(fit_sig, "Weighted k-means: (labels, centers, inertia, [])."));
}

}  // namespace sorvan::testkit
