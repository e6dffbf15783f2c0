// Entry points for NumPy and SciPy cross-checks of the density heads: the mutual-reachability spanning tree and
// the two dc-distance objectives on weighted points. Points are float64 (n, d), weights float64 (n,).

#include <cstdint>
#include <string_view>
#include <vector>

#include "sorvan/clustering/dcdist.hpp"
#include "sorvan/clustering/hdbscan.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// Both arrays are read as double and checked before any value is copied. Points of shape (3, 2)
// give n = 3 and dim = 2, with six mean values and three weights. The result owns its copies, so
// it does not depend on the Python arrays afterwards.
hdbscan::LeafPoints points_of(PyObject* points_obj, PyObject* weights_obj) {
    const auto points = in_array<double>(points_obj);
    const auto weights = in_array<double>(weights_obj);
    // The rank has to be known before shape[0] and shape[1] are read, since both exist only for a
    // 2-D array.
    if (points.shape.size() != 2) raise_value_error("points must be 2-D");
    const auto n = static_cast<std::size_t>(points.shape[0]);
    if (weights.values.size() != n) raise_value_error("one weight per point");
    hdbscan::LeafPoints p;
    p.dim = static_cast<std::size_t>(points.shape[1]);
    p.means.assign(points.values.begin(), points.values.end());
    p.weights.assign(weights.values.begin(), weights.values.end());
    return p;
}

// mutual_reachability(points, weights, min_samples, graph_degree, seed) -> (edges (m, 3): weight, a, b; core)
PyObject* mutual_reachability(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 5, "mutual_reachability");
        const hdbscan::LeafPoints p = points_of(args[0], args[1]);
        // With fewer than two points a spanning tree has no edge to return.
        if (p.size() < 2) raise_value_error("need two points");
        hdbscan::ReachabilityMst t = hdbscan::mutual_reachability(
            p, to_u64(args[2], "min_samples"), to_u64(args[3], "graph_degree"), to_u64(args[4], "seed"));
        std::vector<double> edges;
        for (const hdbscan::MstEdge& e : t.edges) {
            // Edges are flattened row by row into one float64 array, so node ids become doubles,
            // exact up to 2^53. An edge of weight 0.5 between nodes 2 and 7 adds 0.5, 2.0, 7.0.
            edges.insert(edges.end(), {e.weight, static_cast<double>(e.a), static_cast<double>(e.b)});
        }
        Ref e = to_array(std::move(edges), {static_cast<npy_intp>(t.edges.size()), 3});
        Ref core = to_array(std::move(t.core_distances));
        // The N format takes over a reference instead of adding one, so each Ref has to give its
        // own up through release().
        return Py_BuildValue("(NN)", e.release(), core.release());
    });
}

// dc_clustering(points, weights, k, objective, min_samples, graph_degree, seed) -> (labels, centres, objective)
PyObject* dc_clustering(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 7, "dc_clustering");
        const hdbscan::LeafPoints p = points_of(args[0], args[1]);
        const std::string_view objective = to_str(args[3], "objective");
        // The choice further down only tests for center, so any other word must be stopped here or
        // it would run as median.
        if (objective != "center" && objective != "median") raise_value_error("objective must be center or median");
        std::vector<Spherical<double>> leaves;
        for (std::size_t i = 0; i < p.size(); ++i) {
            // Only the mean and the weight are set; the rest of the leaf stays as empty() leaves
            // it.
            Spherical<double> f = Spherical<double>::empty(p.dim);
            const auto m = p.mean(i);
            f.mean.assign(m.begin(), m.end());
            f.w = p.weights[i];
            leaves.push_back(std::move(f));
        }
        dcdist::DcClustering c = dcdist::dc_clustering(
            std::span<const Spherical<double>>(leaves), to_u64(args[2], "k"),
            objective == "center" ? DcObjective::Center : DcObjective::Median, to_u64(args[4], "min_samples"),
            to_u64(args[5], "graph_degree"), to_u64(args[6], "seed"));
        std::vector<std::uint64_t> centres(c.centers.begin(), c.centers.end());
        Ref labels = to_array(std::move(c.labels));
        Ref centre_array = to_array(std::move(centres));
        return Py_BuildValue("(NNd)", labels.release(), centre_array.release(), c.objective);
    });
}

}  // namespace

void add_density_methods(Methods& m) {
    // CPython shows the text before the two dashes as the signature, so it must keep this form and
    // match the argument order above.
    m.add("mutual_reachability", mutual_reachability,
          "mutual_reachability(points, weights, min_samples, graph_degree, seed)\n--\n\n"
          "The mutual-reachability spanning tree: edges (weight, a, b) and core distances.");
    m.add("dc_clustering", dc_clustering,
          "dc_clustering(points, weights, k, objective, min_samples, graph_degree, seed)\n--\n\n"
          "The dc-center or dc-median head on weighted points: labels, centres and objective.");
}

}  // namespace sorvan::testkit
