// Entry points for NumPy cross-checks of the centroid heads: x-means, fuzzy c-means, k-medoids, hyperbolic steps.
// Double precision only; leaves come as (means (n, d), weights (n,), scatter traces (n,)).

#include <cstdint>
#include <vector>

#include "sorvan/clustering/fuzzy.hpp"
#include "sorvan/clustering/hyperbolic.hpp"
#include "sorvan/clustering/medoid.hpp"
#include "sorvan/clustering/xmeans.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// Label vectors of size_t are filled from uint64 arrays and moved straight into to_array, so the
// two types must be identical. On platforms where they are distinct types, even of equal width,
// the build stops here with a clear message.
static_assert(std::is_same_v<std::size_t, std::uint64_t>, "labels cross as uint64");

// The costs are the scatter traces, one per leaf. The arrays are kept next to the width because
// view() is built from their values, so a LeafInput has to stay alive while its view is in use.
struct LeafInput {
    InArray<double> means, weights, costs;
    std::size_t dim;

    model::LeafView<double> view() const { return {means.values, weights.values, costs.values, dim}; }
};

// Reads the first three arguments, which is why each entry point on leaves starts with means,
// weights and traces, and why expect_args has to run first: it ensures that those slots exist.
LeafInput leaves_of(PyObject* const* args) {
    LeafInput in{in_array<double>(args[0]), in_array<double>(args[1]), in_array<double>(args[2]), 0};
    in.dim = cols(in.means, "means");
    // The row count is checked by multiplication, without a division by the width. Four weights
    // with width 3 need exactly 12 mean values, and the traces must match the weights in number.
    if (in.weights.values.size() * in.dim != in.means.values.size() ||
        in.costs.values.size() != in.weights.values.size()) {
        raise_value_error("one weight and one trace per mean row");
    }
    return in;
}

// The braces in the return hold two iterators, not two labels, so the vector is built from the
// whole range. The copy also frees the labels from the lifetime of the Python array.
std::vector<std::size_t> labels_of(PyObject* obj) {
    auto a = in_array<std::uint64_t>(obj);
    return {a.values.begin(), a.values.end()};
}

// The vector must hold rows * cols_ values in row order. The trailing underscore keeps the
// parameter from hiding the cols() helper.
Ref matrix(std::vector<double>&& v, std::size_t rows, std::size_t cols_) {
    return to_array(std::move(v), {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols_)});
}

// xmeans_bic(means, weights, traces, labels, centers) -> float
PyObject* xmeans_bic(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 5, "xmeans_bic");
        const LeafInput in = leaves_of(args);
        const auto labels = labels_of(args[3]);
        const auto centers = in_array<double>(args[4]);
        // The number of clusters follows from the size of the centres: 12 values with width 3 make
        // k = 4. A width of 0 gives k = 0 instead of a division by zero.
        const std::size_t k = in.dim == 0 ? 0 : centers.values.size() / in.dim;
        return PyFloat_FromDouble(xmeans::bic_score<double>(in.view(), labels, centers.values, k, in.dim));
    });
}

// xmeans(means, weights, traces, k_min, k_max, max_iter, seed) -> (labels, centers, inertia)
PyObject* xmeans_fit(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 7, "xmeans");
        const LeafInput in = leaves_of(args);
        auto r = xmeans::xmeans<double>(in.view(), to_usize(args[3], "k_min"), to_usize(args[4], "k_max"),
                                        to_usize(args[5], "max_iter"), to_u64(args[6], "seed"));
        // The head picks k itself within the given bounds, so it is worked out from the returned
        // centres, and this must happen before they are moved out below.
        const std::size_t k = r.centers.size() / in.dim;
        Ref labels = to_array(std::move(r.labels));
        Ref centers = matrix(std::move(r.centers), k, in.dim);
        return Py_BuildValue("(NNd)", labels.release(), centers.release(), r.inertia);
    });
}

// fuzzy_fcm_from(means, weights, traces, centers, max_iter, m) -> (memberships, centers, objective)
PyObject* fuzzy_fcm_from(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 6, "fuzzy_fcm_from");
        const LeafInput in = leaves_of(args);
        const auto c0 = in_array<double>(args[3]);
        // This path asks for SpreadIn::Double, whereas both medoid entry points ask for
        // SpreadIn::Scalar.
        const model::WideLeaves view = model::WideLeaves::of<double>(in.view(), model::SpreadIn::Double);
        // Starts from centres given by the caller, copied into a new vector, so there is no seed
        // and a check can follow the passes from a known state.
        fuzzy::Fcm r = fuzzy::fcm_from(view, {c0.values.begin(), c0.values.end()}, to_usize(args[4], "max_iter"),
                                       to_f64(args[5], "m"));
        // The cluster count is needed for the shape of both matrices, so it is taken while
        // r.centers still holds its values.
        const std::size_t c = r.centers.size() / in.dim;
        // Memberships have one row per leaf and one column per cluster: 10 leaves and 3 centres
        // give shape (10, 3).
        Ref u = matrix(std::move(r.memberships), view.size(), c);
        Ref centers = matrix(std::move(r.centers), c, in.dim);
        return Py_BuildValue("(NNd)", u.release(), centers.release(), r.objective);
    });
}

// fuzzy_cmeans(means, weights, traces, k, max_iter, seed, fuzzifier) -> (labels, memberships, centers, objective, m)
PyObject* fuzzy_cmeans(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 7, "fuzzy_cmeans");
        const LeafInput in = leaves_of(args);
        auto r = fuzzy::fuzzy_cmeans<double>(in.view(), to_usize(args[3], "k"), to_usize(args[4], "max_iter"),
                                             to_u64(args[5], "seed"), to_f64(args[6], "fuzzifier"));
        // The row count of the memberships comes from the labels and has to be read before they
        // are moved on the next line.
        const std::size_t n = r.labels.size();
        Ref labels = to_array(std::move(r.labels));
        Ref u = matrix(std::move(r.memberships), n, r.k);
        Ref centers = matrix(std::move(r.centers), r.k, r.dim);
        // The last number is the m stored in the result, not the argument passed back, so a check
        // sees the value the head reports.
        return Py_BuildValue("(NNNdd)", labels.release(), u.release(), centers.release(), r.objective, r.m);
    });
}

// medoid_fit_k(means, weights, traces, k, max_iter, seed) -> (labels, medoids, cost)
PyObject* medoid_fit_k(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 6, "medoid_fit_k");
        const LeafInput in = leaves_of(args);
        const model::WideLeaves view = model::WideLeaves::of<double>(in.view(), model::SpreadIn::Scalar);
        auto r = medoid::fit_k(view, to_usize(args[3], "k"), to_usize(args[4], "max_iter"), to_u64(args[5], "seed"));
        Ref labels = to_array(std::move(r.labels));
        // Medoids go out without a (k, dim) shape, unlike the centres of the other heads.
        Ref medoids = to_array(std::move(r.medoids));
        return Py_BuildValue("(NNd)", labels.release(), medoids.release(), r.cost);
    });
}

// medoid_fit_auto(means, weights, traces, kmax, max_iter, seed) -> (labels, medoids, silhouette)
PyObject* medoid_fit_auto(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 6, "medoid_fit_auto");
        const LeafInput in = leaves_of(args);
        const model::WideLeaves view = model::WideLeaves::of<double>(in.view(), model::SpreadIn::Scalar);
        // Only an upper bound for the number of clusters goes in, and the tuple ends with the
        // silhouette where medoid_fit_k returns the cost.
        auto r = medoid::fit_auto(view, to_usize(args[3], "kmax"), to_usize(args[4], "max_iter"),
                                  to_u64(args[5], "seed"));
        Ref labels = to_array(std::move(r.labels));
        Ref medoids = to_array(std::move(r.medoids));
        return Py_BuildValue("(NNd)", labels.release(), medoids.release(), r.silhouette);
    });
}

// hyperbolic_seed(points, weights, k, seed) -> centers
PyObject* hyperbolic_seed(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 4, "hyperbolic_seed");
        const auto points = in_array<double>(args[0]);
        const auto weights = in_array<double>(args[1]);
        // There are no traces here, so the arrays are read one by one instead of through
        // leaves_of, and the width comes from the points.
        const std::size_t dim = cols(points, "points");
        const std::size_t k = to_usize(args[2], "k");
        auto c = hyperbolic::seed_centers<double>(points.values, dim, weights.values, k, to_u64(args[3], "seed"));
        // The shape uses the requested k, so it relies on the seeding returning exactly k centres
        // of width dim.
        return matrix(std::move(c), k, dim).release();
    });
}

// hyperbolic_update(sums, weights, labels, k, previous) -> (centers, cost)
PyObject* hyperbolic_update(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 5, "hyperbolic_update");
        const auto sums = in_array<double>(args[0]);
        const auto weights = in_array<double>(args[1]);
        const auto labels = labels_of(args[2]);
        const std::size_t k = to_usize(args[3], "k");
        const auto previous = in_array<double>(args[4]);
        const std::size_t dim = cols(sums, "sums");
        // This is a single step: the labels are taken as given and not reassigned, and the
        // previous centres are passed in, so a check can repeat the update from fixed input.
        auto u = hyperbolic::update<double>(sums.values, weights.values, labels, k, dim, previous.values);
        Ref centers = matrix(std::move(u.centers), k, dim);
        return Py_BuildValue("(Nd)", centers.release(), u.cost);
    });
}

}  // namespace

void add_heads_methods(Methods& m) {
    m.add("xmeans_bic", xmeans_bic, "xmeans_bic(means, weights, traces, labels, centers)\n--\n\nBIC of a clustering.");
    // Python sees this as xmeans although the C++ function is xmeans_fit; the argument check in
    // that function uses the Python name too.
    m.add("xmeans", xmeans_fit, "xmeans(means, weights, traces, k_min, k_max, max_iter, seed)\n--\n\nX-means.");
    m.add("fuzzy_fcm_from", fuzzy_fcm_from,
          "fuzzy_fcm_from(means, weights, traces, centers, max_iter, m)\n--\n\nFuzzy c-means passes.");
    m.add("fuzzy_cmeans", fuzzy_cmeans,
          "fuzzy_cmeans(means, weights, traces, k, max_iter, seed, fuzzifier)\n--\n\nFuzzy c-means head.");
    m.add("medoid_fit_k", medoid_fit_k,
          "medoid_fit_k(means, weights, traces, k, max_iter, seed)\n--\n\nK-medoids for a given k.");
    m.add("medoid_fit_auto", medoid_fit_auto,
          "medoid_fit_auto(means, weights, traces, kmax, max_iter, seed)\n--\n\nK-medoids with automatic k.");
    m.add("hyperbolic_seed", hyperbolic_seed, "hyperbolic_seed(points, weights, k, seed)\n--\n\nHyperbolic seeding.");
    m.add("hyperbolic_update", hyperbolic_update,
          "hyperbolic_update(sums, weights, labels, k, previous)\n--\n\nHyperbolic centre update.");
}

}  // namespace sorvan::testkit
