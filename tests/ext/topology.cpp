// Entry points for NumPy and SciPy cross-checks of the Mapper graph: the graph of leaves built from known rows,
// and the bridges and persistence diagrams of arbitrary graphs. Graphs cross as an (m, 2) or (m, 3) int64 edge
// array whose first two columns are node indices, with per-node lens values and per-edge overlaps as float64.

#include <cstdint>
#include <vector>

#include "sorvan/diagnostics/topology.hpp"
#include "testkit.hpp"

namespace sorvan::testkit {
namespace {

using namespace sorvan::python;

// Edges from an (m, 2) or (m, 3) integer array; the weight column, when there is one, is kept.
std::vector<MapperEdge> edges_of(PyObject* obj) {
    const auto a = in_array<std::int64_t>(obj);
    if (a.shape.size() != 2 || a.shape[1] < 2) raise_value_error("edges must be (m, 2) or (m, 3)");
    const auto cols = static_cast<std::size_t>(a.shape[1]);
    std::vector<MapperEdge> out;
    for (std::size_t e = 0; e < static_cast<std::size_t>(a.shape[0]); ++e) {
        const std::int64_t* row = a.values.data() + e * cols;
        if (row[0] < 0 || row[1] < 0) raise_value_error("node indices must be non-negative");
        out.push_back({static_cast<std::uint64_t>(row[0]), static_cast<std::uint64_t>(row[1]),
                       cols > 2 ? static_cast<std::uint64_t>(row[2]) : 1});
    }
    return out;
}

std::vector<std::int64_t> as_int64(const std::vector<std::uint64_t>& v) { return {v.begin(), v.end()}; }

// mapper_bridges(n, edges) -> positions of the bridges, ascending
PyObject* mapper_bridges(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 2, "mapper_bridges");
        const std::size_t n = to_usize(args[0], "n");
        const std::vector<MapperEdge> edges = edges_of(args[1]);
        for (const MapperEdge& e : edges) {
            if (e.a >= n || e.b >= n) raise_value_error("an edge names a node outside the graph");
        }
        return to_array(as_int64(topology::find_bridges(n, edges))).release();
    });
}

// mapper_persistence(lens, edges, overlap, by_lens) -> (n, 2) rows [birth, death]
PyObject* mapper_persistence(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 4, "mapper_persistence");
        const auto lens = in_array<double>(args[0]);
        const auto overlap = in_array<double>(args[2]);
        MapperGraph g;
        for (const double l : lens.values) g.nodes.push_back(MapperNode{{0}, {}, 1.0, 0, l});
        g.edges = edges_of(args[1]);
        g.edge_overlap.assign(overlap.values.begin(), overlap.values.end());
        for (const MapperEdge& e : g.edges) {
            if (e.a >= g.nodes.size() || e.b >= g.nodes.size()) raise_value_error("an edge names a node outside");
        }
        if (g.edge_overlap.size() != g.edges.size()) raise_value_error("one overlap per edge");
        std::vector<double> flat;
        for (const PersistencePair& p : g.persistence_diagram(to_bool(args[3], "by_lens"))) {
            flat.push_back(p.birth);
            flat.push_back(p.death);
        }
        const auto k = static_cast<npy_intp>(flat.size() / 2);
        return to_array(std::move(flat), {k, 2}).release();
    });
}

// mapper_leaves(rows, leaf_of, kind, lens, payload, resolution, gain, link_scale, bhattacharyya)
//   -> (members, edges (m, 3), overlap (m,), node_lens (n,), node_bin (n,))
// Leaf l of the named kind holds the rows i with leaf_of[i] = l; the precision follows the dtype of rows.
PyObject* mapper_leaves(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        expect_args(nargs, 9, "mapper_leaves");
        MapperParams p;
        const std::uint64_t lens = to_u64(args[3], "lens");
        if (lens > Lens::Eccentricity) raise_value_error("lens must be below 5");
        p.lens = {static_cast<Lens::Kind>(lens), to_u64(args[4], "payload")};
        p.resolution = to_u64(args[5], "resolution");
        p.gain = to_f64(args[6], "gain");
        p.link_scale = to_f64(args[7], "link_scale");
        p.link = to_bool(args[8], "bhattacharyya") ? MapperLink::Bhattacharyya : MapperLink::Centroid;
        return with_kind_of(args[0], to_str(args[2], "kind"), [&]<class F>() {
            const std::vector<F> leaves = leaves_from<F>(args[0], args[1]);
            Expected<MapperGraph> graph = topology::mapper(std::span<const F>(leaves), p);
            if (!graph) raise_value_error(graph.error());
            const MapperGraph& g = *graph;
            Ref members = Ref::steal(check(PyList_New(0)));
            std::vector<double> node_lens;
            std::vector<std::int64_t> bins, edges;
            for (const MapperNode& node : g.nodes) {
                Ref list = to_array(as_int64(node.members));
                check(PyList_Append(members.get(), list.get()));
                node_lens.push_back(node.lens);
                bins.push_back(static_cast<std::int64_t>(node.bin));
            }
            for (const MapperEdge& e : g.edges) {
                edges.insert(edges.end(), {static_cast<std::int64_t>(e.a), static_cast<std::int64_t>(e.b),
                                           static_cast<std::int64_t>(e.w)});
            }
            const auto m = static_cast<npy_intp>(g.edges.size());
            Ref edge_array = to_array(std::move(edges), {m, 3});
            Ref overlap = to_array(std::vector<double>(g.edge_overlap));
            Ref lens_array = to_array(std::move(node_lens));
            Ref bin_array = to_array(std::move(bins));
            return Py_BuildValue("(OOOOO)", members.get(), edge_array.get(), overlap.get(), lens_array.get(),
                                 bin_array.get());
        });
    });
}

}  // namespace

void add_topology_methods(Methods& m) {
    m.add("mapper_bridges", mapper_bridges, "mapper_bridges(n, edges)\n--\n\nBridges of an undirected graph.");
    m.add("mapper_persistence", mapper_persistence,
          "mapper_persistence(lens, edges, overlap, by_lens)\n--\n\n0-dimensional persistence of a graph.");
    m.add("mapper_leaves", mapper_leaves,
          "mapper_leaves(rows, leaf_of, kind, lens, payload, resolution, gain, link_scale, bhattacharyya)\n--\n\n"
          "Mapper graph of leaves built from rows.");
}

}  // namespace sorvan::testkit
