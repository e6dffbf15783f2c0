#pragma once
// HDBSCAN over leaf micro-clusters: the mutual-reachability minimum spanning tree, its condensed hierarchy and the
// selection of the most stable clusters.
//
// Every leaf is a point at its mean that counts with its weight (the rows it holds), so core distances and cluster
// sizes are masses of rows, not counts of leaves. A leaf's core distance is the distance at which the weights of
// the leaf itself and then of its nearest leaves first add up to min_samples; two leaves are joined at the largest
// of their two core distances and their distance. `mutual_reachability` builds the minimum spanning tree of that
// graph: exactly (Prim over all pairs, on the worker pool from 512 leaves) or over an approximate kNN graph of the
// leaves (Kruskal) when `graph_degree` > 0. `from_mst` turns the tree into labels: the single-linkage dendrogram,
// condensed with a least cluster mass, clusters selected by excess of mass, -1 for leaves in no selected cluster.
// `hdbscan_with` is the head: both steps on the leaf features (`hdbscan_run` keeps the tree besides).
//
// Everything is double precision, whatever the leaves' precision; results never depend on the number of threads.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "../summary/feature.hpp"
#include "shared/knn.hpp"

namespace sorvan::hdbscan {

// From this many leaves the core distances and Prim's relaxation sweeps run on the worker pool.
inline constexpr std::size_t PARALLEL_MIN_LEAVES = 512;

// An absent node or leaf index.
inline constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// One edge of the spanning tree: the mutual-reachability weight of leaves a and b.
struct MstEdge {
    double weight = 0.0;
    std::size_t a = 0;
    std::size_t b = 0;
    bool operator==(const MstEdge&) const = default;
};

// The spanning tree's edges and each leaf's core distance. The exact path lists the edges in the order the leaves
// join the tree (a is the leaf that gave b its key), the kNN-graph path ascending by weight with a < b.
struct ReachabilityMst {
    std::vector<MstEdge> edges;
    std::vector<double> core_distances;
};

// The leaves as double-precision points: n means of `dim` values, row-major, and n weights.
struct LeafPoints {
    std::vector<double> means;
    std::vector<double> weights;
    std::size_t dim = 0;

    std::size_t size() const noexcept { return weights.size(); }
    std::span<const double> mean(std::size_t i) const noexcept {
        return std::span<const double>(means).subspan(i * dim, dim);
    }
};

template <class F>
struct HdbscanLeaves;

// Means widened element by element; a single-precision leaf's weight is read as the float it reports, then widened.
template <class F>
inline LeafPoints leaf_points(std::span<const F> leaves) {
    return HdbscanLeaves<F>::leaf_points(leaves);
}

// Euclidean distances between leaf means, the kernel chosen once: the vector body from 16 coordinates when the
// processor has it, else the sum of squared differences in coordinate order.
class LeafDistance {
public:
    explicit LeafDistance(const LeafPoints& points);

    std::size_t size() const noexcept { return points_->size(); }
    // The values one distance reads from each leaf.
    std::size_t dim() const noexcept { return points_->dim; }
    double squared(std::size_t a, std::size_t b) const;
    double operator()(std::size_t a, std::size_t b) const { return std::sqrt(squared(a, b)); }

private:
    const LeafPoints* points_;
    bool vector_;
};

// Weight in the IEEE total order, then a, then b: the edge order of Kruskal, the dc-tree and the k-center cut.
bool edge_before(const MstEdge& x, const MstEdge& y) noexcept;

// max(core_a, core_b, d), where a NaN operand gives way to the other one.
inline double mutual_weight(double core_a, double core_b, double d) noexcept {
    return std::fmax(std::fmax(core_a, core_b), d);
}

// The mutual-reachability spanning tree of n >= 2 leaves with m = max(min_samples, 1). graph_degree 0: exact, from
// every pair of leaves (seed unread). graph_degree > 0: over the approximate kNN graph of degree
// min(max(graph_degree, ceil(min_samples / mean weight)), n - 1) grown from seed; should the graph fall apart, each
// further component is joined to leaf 0 at the heaviest weight of the graph. Leaf distances that overflow to +inf
// can leave the exact path with fewer than n - 1 edges.
ReachabilityMst mutual_reachability(const LeafPoints& points, std::uint64_t min_samples, std::uint64_t graph_degree,
                                    std::uint64_t seed);

// Per leaf, the distance at which the weights of the leaves nearest to it (itself first, at distance 0) first reach
// m; the distance of the farthest leaf when all of them stay below m.
std::vector<double> core_distances(const LeafDistance& distance, std::span<const double> weights, double m);

// Prim from leaf 0 over the complete graph under the mutual-reachability weight: the unvisited leaf of least key
// joins next (the lowest index on ties; a key of +inf or NaN never joins), and only a strictly smaller weight
// replaces a key, so on ties the earlier tree leaf stays the parent.
std::vector<MstEdge> prim_complete(const LeafDistance& distance, std::span<const double> core);

// Per leaf, the core distance over its graph neighbours (nearest first), 0 when its own weight reaches m.
std::vector<double> graph_core_distances(const knn::NeighbourLists& lists, std::span<const double> weights, double m);

// Kruskal over the graph's edges (each pair once, a < b), by weight in total order, then a, then b.
std::vector<MstEdge> mst_over_graph(const knn::NeighbourLists& lists, const LeafDistance& distance,
                                    std::span<const double> core);

// Adds, for every component of the forest other than leaf 0's, an edge of the given weight from leaf 0 to the
// component's lowest leaf, components in ascending order of that leaf. A spanning tree is left as it is.
void join_components(std::size_t n, std::vector<MstEdge>& edges, double weight);

// The single-linkage dendrogram of edges merged in the order given: nodes 0 .. n - 1 are the leaves, node n + i
// the i-th merge, whose first child stands for the component of the edge's a and second child for b's. An edge
// whose ends are already joined merges nothing and is counted in `skipped`.
struct Dendrogram {
    std::vector<std::array<std::size_t, 2>> children;  // {NONE, NONE} for a leaf
    std::vector<double> height;                        // 0 for a leaf, the edge weight for a merge
    std::vector<double> weight;                        // the leaf weight, or the sum of the children's
    std::size_t skipped = 0;

    std::size_t size() const noexcept { return height.size(); }
};

Dendrogram dendrogram(std::size_t n, std::span<const double> weights, std::span<const MstEdge> ordered);

// HDBSCAN labels: one per leaf, -1 for noise, selected clusters numbered from 0 in the order the condensed
// hierarchy creates them.
struct Hdbscan {
    std::vector<std::int64_t> labels;
    std::size_t n_clusters = 0;
    double min_cluster_weight = 0.0;  // min_cluster_size as the mass a cluster must reach
    // Per selected cluster, how long it holds together: its stability over its mass times the lambda of its birth,
    // the mean over its mass of lambda_leave / lambda_birth - 1 (0.5: its rows stay in it, on average, down to two
    // thirds of the distance at which it parted from the rest). 0 for a cluster of one leaf, which never loses a
    // leaf, and where the birth lambda is 0 or infinite.
    std::vector<double> persistence;
};

// The hierarchy of the spanning tree of n >= 2 leaves (the edges are taken over): the dendrogram of the edges by
// ascending weight (equal weights in list order), condensed so that a node splits into two clusters only when both
// children weigh at least min_cluster_size, stabilities measured in lambda = 1 / height, and every cluster but the
// root selected unless its children's summed stability is strictly greater. At least n weights, endpoints below n,
// no cycle and no NaN weight, or a program fault.
Hdbscan from_mst(std::size_t n, std::span<const double> weights, std::vector<MstEdge>&& edges,
                 std::uint64_t min_cluster_size);

// The head's answer with what it was computed from, for other settings tried on the same leaves: the leaves as
// points and their spanning tree (both empty below two leaves).
struct HdbscanRun {
    Hdbscan fit;
    LeafPoints points;
    ReachabilityMst tree;
};

// The head: no leaves give no labels, one leaf is cluster 0, otherwise `from_mst` of `mutual_reachability`.
// min_samples arrives resolved (the caller replaces an automatic 0).
template <class F>
inline HdbscanRun hdbscan_run(std::span<const F> leaves, std::uint64_t min_samples, std::uint64_t min_cluster_size,
                              std::uint64_t graph_degree, std::uint64_t seed) {
    return HdbscanLeaves<F>::hdbscan_run(leaves, min_samples, min_cluster_size, graph_degree, seed);
}

// The head's answer alone.
template <class F>
inline Hdbscan hdbscan_with(std::span<const F> leaves, std::uint64_t min_samples, std::uint64_t min_cluster_size,
                            std::uint64_t graph_degree, std::uint64_t seed) {
    return hdbscan_run(leaves, min_samples, min_cluster_size, graph_degree, seed).fit;
}

// The functions above, compiled in hdbscan.cpp.
template <class F>
struct HdbscanLeaves {
    static LeafPoints leaf_points(std::span<const F> leaves);
    static HdbscanRun hdbscan_run(std::span<const F> leaves, std::uint64_t min_samples, std::uint64_t min_cluster_size,
                                  std::uint64_t graph_degree, std::uint64_t seed);
};

}  // namespace sorvan::hdbscan
