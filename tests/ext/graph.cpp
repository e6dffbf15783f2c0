// Entry points for NumPy and SciPy cross-checks of the graph heads: the exact and approximate kNN affinities, the
// approximate kNN search, the two spectral embedding paths, spectral labels and Leiden community detection.
// Graphs cross as three arrays (offsets (n + 1,), neighbours, weights); the precision follows the dtype of the
// points or weights (float32 or float64), results come back as float64.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sorvan/clustering/community.hpp"
#include "sorvan/clustering/shared/graph.hpp"
#include "sorvan/clustering/shared/knn.hpp"
#include "sorvan/clustering/spectral.hpp"
#include "sorvan/base/kernels.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// Keeps the input array together with its sizes, so that the flat values can be cut into rows: row
// i starts at i * dim.
template <class T>
struct Points {
    InArray<T> array;
    std::size_t n = 0;
    std::size_t dim = 0;
};

// The array is read in precision T, and n and dim are set only after the rank check, since
// shape[1] exists only for a 2-D array.
template <class T>
Points<T> points_of(PyObject* obj) {
    Points<T> p{in_array<T>(obj)};
    if (p.array.shape.size() != 2) raise_value_error("points must be 2-D");
    p.n = static_cast<std::size_t>(p.array.shape[0]);
    p.dim = static_cast<std::size_t>(p.array.shape[1]);
    return p;
}

// Rebuilds the neighbour lists from their three flat arrays. Offsets [0, 2, 3] with neighbours [1,
// 2, 0] give node 0 the links to 1 and 2, and node 1 the link to 0. It is the counterpart of
// adjacency_tuple.
template <class T>
graph::Adjacency<T> adjacency_of(PyObject* offsets_obj, PyObject* neighbours_obj, PyObject* weights_obj) {
    const auto offsets = in_array<std::uint64_t>(offsets_obj);
    const auto neighbours = in_array<std::uint64_t>(neighbours_obj);
    const auto weights = in_array<T>(weights_obj);
    // The test for empty offsets must come first, because front() and back() may not be called on
    // an empty range.
    if (offsets.values.empty() || offsets.values.front() != 0 || offsets.values.back() != neighbours.values.size() ||
        weights.values.size() != neighbours.values.size()) {
        raise_value_error("offsets must run from 0 to the number of links, one weight per link");
    }
    graph::Adjacency<T> g;
    // Writing i + 1 < size() avoids subtracting from an unsigned size. Offsets holding a single 0
    // describe a graph without nodes, and the loop does not run.
    for (std::size_t i = 0; i + 1 < offsets.values.size(); ++i) {
        for (std::size_t e = offsets.values[i]; e < offsets.values[i + 1]; ++e) {
            g.links.push_back({neighbours.values[e], weights.values[e]});
        }
        // The list is closed for a node without links as well. With offsets [0, 0, 1] node 0 gets
        // an empty list; skipping it would hand its place to node 1 and shift the numbering.
        g.close_list();
    }
    return g;
}

// Splits the links into two parallel arrays that share the same offsets. Weights are widened to
// double, so float32 and float64 graphs come back in one dtype. The graph is consumed, as its
// offsets are moved out.
template <class T>
PyObject* adjacency_tuple(graph::Adjacency<T>&& g) {
    std::vector<std::uint64_t> neighbours;
    std::vector<double> weights;
    for (const graph::Link<T>& l : g.links) {
        neighbours.push_back(l.node);
        weights.push_back(static_cast<double>(l.weight));
    }
    Ref o = to_array(std::move(g.offsets));
    Ref nb = to_array(std::move(neighbours));
    Ref w = to_array(std::move(weights));
    return Py_BuildValue("(NNN)", o.release(), nb.release(), w.release());
}

// Uses the same layout as adjacency_tuple, with distances in place of weights: the entries of
// point i lie between offsets[i] and offsets[i + 1] in both arrays.
PyObject* lists_tuple(knn::NeighbourLists&& lists) {
    std::vector<std::uint64_t> indices;
    std::vector<double> distances;
    for (const knn::Neighbour& p : lists.pairs) {
        indices.push_back(p.index);
        distances.push_back(p.distance);
    }
    Ref o = to_array(std::move(lists.offsets));
    Ref i = to_array(std::move(indices));
    Ref d = to_array(std::move(distances));
    return Py_BuildValue("(NNN)", o.release(), i.release(), d.release());
}

// graph_affinity(points, seed) -> (offsets, neighbours, weights): exact when seed is None, else approximate.
template <class T>
PyObject* affinity(PyObject* const* args) {
    const Points<T> p = points_of<T>(args[0]);
    // None has to be handled before the seed is converted, so to_u64 only sees a value that is
    // meant as a number.
    if (args[1] == Py_None) return adjacency_tuple(graph::knn_affinity_impl<T>(p.array.values, p.n, p.dim));
    return adjacency_tuple(graph::knn_affinity_approx<T>(p.array.values, p.n, p.dim, to_u64(args[1], "seed")));
}

// The dtype of the points decides which instantiation runs for both the exact and the approximate
// search.
PyObject* graph_affinity(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 2, "graph_affinity");
        return is_single(args[0]) ? affinity<float>(args) : affinity<double>(args);
    });
}

// n matrices from an (n, rows, cols) array, or nothing for None.
std::vector<linalg::Matrix<double>> matrices_of(PyObject* obj, std::size_t n) {
    // An absent argument gives an empty vector, which lets the caller convert both matrix
    // arguments the same way and decide afterwards which terms to use.
    if (obj == Py_None) return {};
    const auto a = in_array<double>(obj);
    if (a.shape.size() != 3 || static_cast<std::size_t>(a.shape[0]) != n) raise_value_error("one matrix per point");
    const auto rows = static_cast<std::size_t>(a.shape[1]);
    const auto cols = static_cast<std::size_t>(a.shape[2]);
    std::vector<linalg::Matrix<double>> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Matrix i occupies rows * cols values in a row. For shape (5, 2, 3) the last one, i = 4,
        // covers values 24 to 29. The values are then copied, so each matrix has its own storage.
        const auto v = a.values.subspan(i * rows * cols, rows * cols);
        out.emplace_back(rows, cols, std::vector<double>(v.begin(), v.end()));
    }
    return out;
}

// graph_affinity_terms(points, covariances, cov_weight, bases, tangent_weight) -> (offsets, neighbours, weights)
PyObject* graph_affinity_terms(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 5, "graph_affinity_terms");
        const Points<double> p = points_of<double>(args[0]);
        // Both vectors are named locals that outlive the terms built from them, so the terms stay
        // usable during the affinity call even if they only refer to the matrices.
        const auto covs = matrices_of(args[1], p.n);
        const auto bases = matrices_of(args[3], p.n);
        std::optional<graph::MatrixTerm<double>> cov, tangent;
        // The None test looks at the argument, not at whether the vector is empty. When the
        // matrices are absent the term stays unset and its weight is not read, so that weight may
        // be anything.
        if (args[1] != Py_None) cov = graph::MatrixTerm<double>{covs, to_f64(args[2], "cov_weight")};
        if (args[3] != Py_None) tangent = graph::MatrixTerm<double>{bases, to_f64(args[4], "tangent_weight")};
        return adjacency_tuple(graph::knn_affinity_impl<double>(p.array.values, p.n, p.dim, cov, tangent));
    });
}

// knn_neighbours(points, k, seed, symmetric) -> (offsets, indices, distances): Euclidean distances in double;
// the symmetric graph of approximate_neighbours, or the raw lists of build.
PyObject* knn_neighbours(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 4, "knn_neighbours");
        const Points<double> p = points_of<double>(args[0]);
        // The search knows points only by index, and this callback turns two indices into a
        // distance. It captures p by reference and so must not outlive it. Points (0, 0) and (3,
        // 4) have squared distance 25 and give 5.
        const auto distance = [&](std::size_t a, std::size_t b) {
            return std::sqrt(kernels::sq_euclidean<double>(p.array.values.subspan(a * p.dim, p.dim),
                                                           p.array.values.subspan(b * p.dim, p.dim)));
        };
        const std::size_t k = to_usize(args[1], "k");
        const std::uint64_t seed = to_u64(args[2], "seed");
        // Both branches use the same callback, k and seed, so a check can compare the raw lists
        // with the symmetric graph made under equal settings.
        if (to_bool(args[3], "symmetric")) return lists_tuple(knn::approximate_neighbours(p.n, k, seed, distance));
        return lists_tuple(knn::build(p.n, k, seed, distance));
    });
}

// spectral_embedding(offsets, neighbours, weights, k, seed) -> (embedding (n, k), iterations, residual): the dense
// path when seed is None, else the Chebyshev path.
template <class T>
PyObject* embedding(PyObject* const* args) {
    const graph::Adjacency<T> s = adjacency_of<T>(args[0], args[1], args[2]);
    const std::size_t k = to_usize(args[3], "k");
    spectral::Embedding<T> e = args[4] == Py_None
                                   ? spectral::dense_top_eigenvectors<T>(s, k)
                                   : spectral::chebyshev_top_eigenvectors<T>(s, k, to_u64(args[4], "seed"));
    // The eigenvector entries are copied into double, whichever precision they were computed in.
    std::vector<double> values(e.values.begin(), e.values.end());
    // The vectors are laid out with one row per node and k values in each, so s.size() has to be
    // the number of nodes, not of links.
    Ref out = to_array(std::move(values), {static_cast<npy_intp>(s.size()), static_cast<npy_intp>(k)});
    // In this format N takes over an object reference while n reads a Py_ssize_t, hence the
    // explicit cast of the iteration count.
    return Py_BuildValue("(Nnd)", out.release(), static_cast<Py_ssize_t>(e.iterations),
                         static_cast<double>(e.residual));
}

PyObject* spectral_embedding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 5, "spectral_embedding");
        // The weights decide the precision here, since the offsets and neighbours are integer
        // arrays and carry no floating-point type.
        return is_single(args[2]) ? embedding<float>(args) : embedding<double>(args);
    });
}

// spectral_labels(points, k, max_iter, n_init, seed) -> labels
template <class T>
PyObject* labels(PyObject* const* args) {
    // Points go in and labels come out: the graph and the embedding are not passed in or returned,
    // unlike in the entry points that test those stages alone.
    const Points<T> p = points_of<T>(args[0]);
    return to_array(spectral::spectral_core_alpha<T>(p.array.values, p.n, p.dim, to_usize(args[1], "k"),
                                                     to_usize(args[2], "max_iter"), to_usize(args[3], "n_init"),
                                                     to_u64(args[4], "seed")))
        .release();
}

PyObject* spectral_labels(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 5, "spectral_labels");
        return is_single(args[0]) ? labels<float>(args) : labels<double>(args);
    });
}

// community_detect(offsets, neighbours, weights, resolution, cpm, seed) -> labels
PyObject* community_detect(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 6, "community_detect");
        // The graph is read in double whatever the dtype of the weights, so there is no choice of
        // precision as in the spectral entry points.
        const graph::Adjacency<double> g = adjacency_of<double>(args[0], args[1], args[2]);
        return to_array(community::detect(g, to_f64(args[3], "resolution"), to_bool(args[4], "cpm"),
                                          to_u64(args[5], "seed")))
            .release();
    });
}

}  // namespace

// Each name here has to agree with the one its entry point passes to expect_args, or errors would
// mention a function that Python does not know.
void add_graph_methods(Methods& m) {
    m.add("graph_affinity", graph_affinity,
          "graph_affinity(points, seed)\n--\n\nkNN affinity lists: exact for seed None, else approximate.");
    m.add("graph_affinity_terms", graph_affinity_terms,
          "graph_affinity_terms(points, covariances, cov_weight, bases, tangent_weight)\n--\n\n"
          "Exact kNN affinity with the covariance and tangent terms.");
    m.add("knn_neighbours", knn_neighbours,
          "knn_neighbours(points, k, seed, symmetric)\n--\n\nApproximate kNN lists over Euclidean distances.");
    m.add("spectral_embedding", spectral_embedding,
          "spectral_embedding(offsets, neighbours, weights, k, seed)\n--\n\n"
          "Top-k eigenvectors: dense for seed None, else Chebyshev.");
    m.add("spectral_labels", spectral_labels,
          "spectral_labels(points, k, max_iter, n_init, seed)\n--\n\nSpectral clustering of points.");
    m.add("community_detect", community_detect,
          "community_detect(offsets, neighbours, weights, resolution, cpm, seed)\n--\n\nLeiden communities.");
}

}  // namespace sorvan::testkit
