// Sorvan.mapper: the Mapper graph of the fitted tree's leaf micro-clusters (sorvan/estimator/diagnostics.hpp), as a
// dict of lists and arrays.
//
// Arguments are converted and checked in parameter order under the shared borrow; the graph and its two
// persistence diagrams are built with the lock released; the dict is assembled once the lock is held again.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "estimator.hpp"
#include "kit/kit.hpp"
#include "sorvan/estimator/diagnostics.hpp"

namespace sorvan::python::estimator_class {
namespace {

// Positions in the argument array, from LENS at 0 to LINK at 7. They must follow the order of the
// parameters in MAPPER_SIG; moving an entry in one place alone would make mapper() read another
// parameter's value.
enum : std::size_t { LENS, RESOLUTION, GAIN, LINK_SCALE, MIN_NODE_MASS, DENSITY_K, COORDINATE, LINK };

// The defaults here are text. The values used for an omitted argument come from the initial values
// of MapperParams and MapperArgs in mapper(), so a default has to be changed in both places.
constexpr Signature MAPPER_SIG{
    "mapper",
    std::array{
        Param{"lens", "\"density\""},
        Param{"resolution", "10"},
        Param{"gain", "0.3"},
        Param{"link_scale", "1.0"},
        Param{"min_node_mass", "0.0"},
        Param{"density_k", "5"},
        Param{"coordinate", "0"},
        Param{"link", "\"centroid\""},
    },
    "$self",
};

constexpr const char* MAPPER_DOC =
    "Mapper topological-skeleton graph over the leaf microclusters, as a dict of arrays.\n"
    "\n"
    "`lens` selects the filter function (`density` / `radius` / `l2norm` / `coordinate` /\n"
    "`eccentricity`); `resolution` × `gain` set the overlapping cover; `link_scale` the within-bin\n"
    "single-linkage scale (× the median NN gap); nodes lighter than `min_node_mass` are dropped. Returns node\n"
    "members / mass / bin / lens / centroids, weighted `edges`, `branch_points` and `bridges`.";

// Nodes differ in their number of members, so these become a list of lists rather than a
// rectangular array. Each list is owned by a Ref while it is filled: if making a number fails, the
// exception releases the partly filled lists, whose empty slots Python accepts on deallocation.
Ref member_lists(const std::vector<MapperNode>& nodes) {
    Ref outer = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(nodes.size()))));
    for (std::size_t v = 0; v < nodes.size(); ++v) {
        const std::vector<std::uint64_t>& members = nodes[v].members;
        Ref inner = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(members.size()))));
        for (std::size_t i = 0; i < members.size(); ++i) {
            PyList_SET_ITEM(inner.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(members[i])));
        }
        // PyList_SET_ITEM takes over the reference it is given, so `inner` has to let go of it;
        // otherwise the list would be released twice.
        PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(v), inner.release());
    }
    return outer;
}

// One value per node, in node order.
template <class V, class Get>
Ref node_column(const std::vector<MapperNode>& nodes, Get get) {
    // V is named by the caller and sets the type of the array's elements, whatever type the field
    // itself has: node_bin is asked for as int64, the masses and lens values as double.
    std::vector<V> column;
    column.reserve(nodes.size());
    for (const MapperNode& node : nodes) column.push_back(static_cast<V>(get(node)));
    return to_array(std::move(column));
}

Ref int64_array(const std::vector<std::uint64_t>& values) {
    return to_array(std::vector<std::int64_t>(values.begin(), values.end()));
}

// Lays the pairs out row by row: (0.9, 0.2) and (0.5, 0.1) become 0.9, 0.2, 0.5, 0.1 with shape
// (2, 2). No pairs give shape (0, 2), so callers can still index the two columns.
Ref pairs_array(const std::vector<PersistencePair>& pairs) {
    std::vector<double> flat;
    flat.reserve(2 * pairs.size());
    for (const PersistencePair& p : pairs) {
        flat.push_back(p.birth);
        flat.push_back(p.death);
    }
    require(flat.size() == 2 * pairs.size(), "persistence points length is k*2");
    return to_array(std::move(flat), {static_cast<npy_intp>(pairs.size()), 2});
}

// Creates Python objects throughout, so it must run with the interpreter lock held. The node
// columns, the member lists and the centroids all follow the order of `nodes`, so one index
// selects the same node in each.
Ref result_dict(const estimator::MapperReadout& b) {
    const std::vector<MapperNode>& nodes = b.graph.nodes;
    const std::size_t n = nodes.size();
    // The first node sets the width. With no nodes the readout's own `dim` is used, which keeps
    // the empty centroid array at shape (0, dim).
    const std::size_t d = n == 0 ? static_cast<std::size_t>(b.dim) : nodes.front().centroid.size();
    // Every row starts as zeros and the copy takes at most `d` values, so a centroid of another
    // length can neither overrun its row nor shift the next one. With d = 3, node 2 is written at
    // offset 6.
    std::vector<double> centroids(n * d, 0.0);
    for (std::size_t v = 0; v < n; ++v) {
        const std::vector<double>& c = nodes[v].centroid;
        std::copy_n(c.begin(), std::min(c.size(), d), centroids.begin() + static_cast<std::ptrdiff_t>(v * d));
    }
    require(centroids.size() == n * d, "centroids length is n_nodes*dim");
    const std::size_t m = b.graph.edges.size();
    // Both end points and the weight share one int64 table of three columns, so two edges take six
    // values, and the weight of edge 1 is at position 5.
    std::vector<std::int64_t> edges;
    edges.reserve(3 * m);
    for (const MapperEdge& e : b.graph.edges) {
        edges.push_back(static_cast<std::int64_t>(e.a));
        edges.push_back(static_cast<std::int64_t>(e.b));
        edges.push_back(static_cast<std::int64_t>(e.w));
    }
    require(edges.size() == 3 * m, "edges length is n_edges*3");

    Ref dict = Ref::steal(check(PyDict_New()));
    set_item(dict.get(), "node_members", member_lists(nodes));
    set_item(dict.get(), "node_mass", node_column<double>(nodes, [](const MapperNode& v) { return v.mass; }));
    set_item(dict.get(), "node_bin", node_column<std::int64_t>(nodes, [](const MapperNode& v) { return v.bin; }));
    set_item(dict.get(), "node_lens", node_column<double>(nodes, [](const MapperNode& v) { return v.lens; }));
    set_item(dict.get(), "node_centroids",
             to_array(std::move(centroids), {static_cast<npy_intp>(n), static_cast<npy_intp>(d)}));
    set_item(dict.get(), "edges", to_array(std::move(edges), {static_cast<npy_intp>(m), 3}));
    set_item(dict.get(), "branch_points", int64_array(b.graph.branch_points));
    set_item(dict.get(), "bridges", int64_array(b.graph.bridges));
    // The readout is const, so the overlaps are copied into a vector of their own that the array
    // can take over.
    set_item(dict.get(), "edge_overlap", to_array(std::vector<double>(b.graph.edge_overlap)));
    set_item(dict.get(), "persistence_overlap", pairs_array(b.by_overlap));
    set_item(dict.get(), "persistence_lens", pairs_array(b.by_lens));
    return dict;
}

Ref mapper(const Estimator& e, const Args<8>& a) {
    // Conversion, in parameter order: the first failure is raised.
    estimator::MapperArgs given;
    // An omitted `lens`, like an omitted `link` below, leaves the text that MapperArgs starts
    // with.
    if (a[LENS]) given.lens = to_str(a[LENS], "lens");
    MapperParams params;
    params.resolution = or_default(a[RESOLUTION], "resolution", to_u64, params.resolution);
    params.gain = or_default(a[GAIN], "gain", to_f64, params.gain);
    params.link_scale = or_default(a[LINK_SCALE], "link_scale", to_f64, params.link_scale);
    params.min_node_mass = or_default(a[MIN_NODE_MASS], "min_node_mass", to_f64, params.min_node_mass);
    given.density_k = or_default(a[DENSITY_K], "density_k", to_u64, given.density_k);
    given.coordinate = or_default(a[COORDINATE], "coordinate", to_u64, given.coordinate);
    if (a[LINK]) given.link = to_str(a[LINK], "link");

    // Combines the converted numbers with the texts and with what the estimator holds. An invalid
    // choice is raised here, before any work on the graph starts.
    params = value_or_raise(estimator::mapper_params(e, params, given));
    Interpreter host;
    return result_dict(value_or_raise(estimator::mapper(e, params, host)));
}

}  // namespace

// READ keeps the shared borrow for the whole call, including the stretch without the interpreter
// lock, when other Python threads can run and might otherwise change the tree being read.
MethodRow mapper_method() { return Sorvan::method<MAPPER_SIG, mapper, READ>(MAPPER_DOC); }

}  // namespace sorvan::python::estimator_class
