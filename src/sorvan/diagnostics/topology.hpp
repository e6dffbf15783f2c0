#pragma once
// The Mapper graph of a leaf summary: a topological skeleton of the data the tree has seen.
//
// Every leaf gets one lens value; the range of the lens is covered by `resolution` equal intervals widened on both
// sides by `gain` of their width; the leaves of each interval are linked by single linkage at a scale taken from
// their own nearest-neighbour gaps, and every linked component becomes a node. A leaf lying in two overlapping
// intervals belongs to a node in each, which is what joins nodes by edges. The graph then carries its branch
// points (degree above 2), its bridges and, on request, two 0-dimensional persistence diagrams.
//
// Everything is computed in double precision: single-precision leaves are widened as they are read (weights are
// rounded to single precision first, as the tree works with them). Nodes are numbered by interval and, within
// one, by their smallest member leaf, so two calls on one tree give the same graph.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../base/expected.hpp"
#include "../summary/feature.hpp"

namespace sorvan {

// The filter function, with the one payload word that Density (its k) and Coordinate (its index) read.
struct Lens {
    enum Kind : std::uint64_t { Density, Radius, L2Norm, Coordinate, Eccentricity };
    Kind kind = Density;
    std::uint64_t payload = 5;
};

// How two leaves of one interval are compared when they are linked.
enum class MapperLink : std::uint8_t {
    Centroid,       // Euclidean distance of the centroids
    Bhattacharyya,  // -ln of the Bhattacharyya coefficient of the leaves' diagonal Gaussians
};

struct MapperParams {
    Lens lens;                              // the filter function
    std::uint64_t resolution = 10;          // number of cover intervals; 0 counts as 1
    double gain = 0.3;                      // overlap of neighbouring intervals as a fraction of the width,
                                            // clamped to [0, 0.999]; NaN covers nothing
    double link_scale = 1.0;                // multiplier of the median nearest-neighbour gap of an interval
    double min_node_mass = 0.0;             // components lighter than this are dropped
    MapperLink link = MapperLink::Centroid;
};

struct MapperNode {
    std::vector<std::uint64_t> members;  // leaf indices, ascending, never empty
    std::vector<double> centroid;        // mass-weighted mean of the member centroids
    double mass = 0.0;                   // sum of the member masses
    std::uint64_t bin = 0;               // the cover interval the node was formed in
    double lens = 0.0;                   // mean cover value of the members
};

// Nodes a < b sharing w >= 1 leaves.
struct MapperEdge {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t w = 0;
};

struct PersistencePair {
    double birth = 0.0;
    double death = 0.0;
};

struct MapperGraph {
    std::vector<MapperNode> nodes;            // grouped by ascending bin
    std::vector<MapperEdge> edges;            // ascending in (a, b)
    std::vector<double> edge_overlap;         // per edge: Bhattacharyya coefficient of the two node summaries
    std::vector<std::uint64_t> branch_points; // nodes of degree 3 or more, ascending
    std::vector<std::uint64_t> bridges;       // positions in `edges`, ascending

    // One (birth, death) pair per node as the filtration grows: with `by_lens` a node enters at its lens and an
    // edge at the larger lens of its ends; otherwise nodes enter at 0 and an edge at 1 - overlap. Components that
    // never merge die at +inf. Ordered by persistence, longest first, ties in merge order.
    std::vector<PersistencePair> persistence_diagram(bool by_lens) const;
};

namespace topology {

// The lens of n leaves: `centroids` holds n rows of d values, `radii` one value per leaf (read by Radius only).
std::vector<double> lens_values(std::span<const double> centroids, std::span<const double> radii, std::size_t d,
                                Lens lens);

// The Bhattacharyya distance of two Gaussians with diagonal covariances, each variance floored by adding 1e-12
// (a negative or NaN variance counts as 0). Sums over the length of `mean_a`; the other three must be as long.
double bhattacharyya_distance(std::span<const double> mean_a, std::span<const double> var_a,
                              std::span<const double> mean_b, std::span<const double> var_b);

// The nodes of degree 3 or more (edges counted, not shared leaves) of the undirected graph on nodes 0 .. n-1,
// ascending.
std::vector<std::uint64_t> branch_points(std::size_t n, std::span<const MapperEdge> edges);

// Positions of the bridges of the undirected graph on nodes 0 .. n-1, ascending. Iterative, so deep graphs do
// not exhaust the stack; a parallel edge is never a bridge.
std::vector<std::uint64_t> find_bridges(std::size_t n, std::span<const MapperEdge> edges);

namespace detail {

// One cover interval that holds leaves: its index and its members, ascending.
struct Interval {
    std::uint64_t bin = 0;
    std::vector<std::uint64_t> members;
};

struct Cover {
    std::vector<double> values;        // per leaf, its lens value, or the smallest finite one where not finite
    std::vector<Interval> intervals;   // the intervals that hold leaves, ascending by bin
};

// What a graph may hold: the width of the leaves and the bytes the process may still take (none when not known).
struct GraphRoom {
    std::size_t dim = 0;
    std::optional<std::uint64_t> bytes;
};

// The bytes a graph holds at most, over its construction and its hand-over to Python, when the leaves lie
// `memberships` times in cover intervals and `pairs` pairs of those memberships share a leaf (each node is at most
// one membership, each edge at most one pair); the leaves have `dim` values.
double graph_bytes(double memberships, double pairs, std::size_t dim);

// The most intervals a cover of a range may have: past 2^53 an interval's index has no double of its own, so over
// any range the bounds of neighbouring intervals round together.
inline constexpr std::uint64_t MAX_RESOLUTION = std::uint64_t{1} << 53;

// The overlapping cover of the lens values by max(resolution, 1) closed intervals of equal width, each widened by
// half of gain times the width on both sides. Interval bounds grow with their index, so each leaf finds its
// intervals by bisection: the cost does not grow with the resolution.
//
// Overlapping by less than a width, the intervals hold a value at most twice (three times at a tie of rounded
// bounds). A resolution past MAX_RESOLUTION over a range is refused. Below it, when the resolution is still so fine
// for a narrow range that rounding has merged the bounds of many intervals, a value lies in every one of them, and
// the graph gets a node per such interval and an edge per pair of them: the cover is refused, before any of it is
// held, when that graph (graph_bytes) would take more than `room.bytes`, or its memberships more than an address
// space.
Expected<Cover> cover(std::span<const double> lens, std::uint64_t resolution, double gain, const GraphRoom& room = {});

}  // namespace detail

template <class F>
struct Topology;

// The RMS radius of a feature, sqrt(max(trace / w, 0)); 0 when the weight, in the feature's precision, is not > 0.
template <class F>
inline double leaf_radius(const F& f) {
    return Topology<F>::leaf_radius(f);
}

// The Mapper graph of the leaves, leaf i being leaves[i]. Reads nothing else but the memory the process may still
// take; its one error is a resolution too fine for the range of the lens, whose graph that memory cannot hold (see
// detail::cover).
template <class F>
inline Expected<MapperGraph> mapper(std::span<const F> leaves, const MapperParams& params) {
    return Topology<F>::mapper(leaves, params);
}

// The functions above, compiled once per leaf kind in topology.cpp; the free functions forward to them.
template <class F>
struct Topology {
    static double leaf_radius(const F& f);
    static Expected<MapperGraph> mapper(std::span<const F> leaves, const MapperParams& params);
};

extern template struct Topology<Spherical<float>>;
extern template struct Topology<Spherical<double>>;
extern template struct Topology<Diagonal<float>>;
extern template struct Topology<Diagonal<double>>;
extern template struct Topology<Full<float>>;
extern template struct Topology<Full<double>>;
extern template struct Topology<FdSketch<float>>;
extern template struct Topology<FdSketch<double>>;

}  // namespace topology
}  // namespace sorvan
