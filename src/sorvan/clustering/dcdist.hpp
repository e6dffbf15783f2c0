#pragma once
// Clustering under the density-connectivity distance (dc-distance): the "dc-center" and "dc-median" heads.
//
// The dc-distance of two leaves is the largest weight on the path between them in the mutual-reachability spanning
// tree (hdbscan.hpp), the height of their lowest common ancestor in the single-linkage tree of its edges. On that
// tree k-center is exact by cutting the k - 1 heaviest edges (`k_center`), and k-median is exact by a dynamic
// programme over the dc-tree (`dendrogram`, `k_median`) followed by assigning every leaf to its nearest centre
// (`assign`). `dc_clustering` is the head. Edges are always taken by weight in total order, then a, then b.
//
// Everything is double precision whatever the leaves' precision, and runs on the calling thread apart from the
// spanning tree.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../summary/feature.hpp"
#include "method.hpp"
#include "hdbscan.hpp"

namespace sorvan::dcdist {

using hdbscan::MstEdge;
using hdbscan::NONE;

// The dc-tree: nodes 0 .. n - 1 are the leaves, the merges follow in order (2n - 1 nodes for a spanning tree).
struct Dendrogram {
    std::vector<double> height;                        // 0 for a leaf, the merging edge's weight
    std::vector<std::array<std::size_t, 2>> children;  // {NONE, NONE} for a leaf
    std::vector<std::size_t> parent;                   // NONE for the root
    std::vector<double> weight;                        // leaf weight, or the sum of the children's
    std::vector<std::size_t> size;                     // leaves under the node
    std::vector<std::size_t> leaf_order;               // the root's leaves depth first, first child first
    std::vector<std::array<std::size_t, 2>> span;      // the node's leaves: leaf_order[start, end)
    std::size_t leaf_count = 0;
    std::size_t root = 0;
};

// A partition into clusters, each with its centre leaf.
struct DcClustering {
    std::vector<std::uint64_t> labels;  // per leaf, 0 .. clusters - 1
    std::vector<std::size_t> centers;   // per cluster, its centre leaf
    double objective = 0.0;             // k-center: the largest dc-distance within a cluster; k-median: the cost
};

// The dc-tree of the spanning-tree edges (n >= 2); an edge that closes a cycle merges nothing. Rooted at leaf 0's
// component.
Dendrogram dendrogram(std::size_t n, std::span<const double> weights, std::span<const MstEdge> edges);

// Unites the ends of the n - k lightest edges (1 <= k < n): the components, numbered by their lowest leaf, are the
// clusters, each centred on its heaviest leaf (the lowest index among equals); the objective is the weight of the
// last edge taken (0 when none is). A forest of c components gives max(k, c) clusters.
DcClustering k_center(std::size_t n, std::size_t k, std::span<const MstEdge> edges, std::span<const double> weights);

// Exactly k centre leaves (1 <= k < n, ascending) with the least sum over the leaves of weight x dc-distance to the
// nearest centre, and that sum. Ties keep the first option in the order: all centres under the first child, all
// under the second, a split with the fewest centres under the first.
std::pair<std::vector<std::size_t>, double> k_median(const Dendrogram& tree, std::size_t k);

// Per leaf, the position in `centres` of the centre at the least dc-distance; between centres at equal dc-distance
// the one whose mean is strictly nearer (squared Euclidean) wins, else the earlier one.
std::vector<std::uint64_t> assign(const Dendrogram& tree, std::span<const std::size_t> centres,
                                  const hdbscan::LeafPoints& points);

template <class F>
struct DcLeaves;

// The head: k = 0 counts as 1, k >= n puts every leaf in a cluster of its own; otherwise k-center or k-median on
// the mutual-reachability tree of the leaves (min_samples arrives resolved).
template <class F>
inline DcClustering dc_clustering(std::span<const F> leaves, std::uint64_t k, DcObjective objective,
                                  std::uint64_t min_samples, std::uint64_t graph_degree, std::uint64_t seed) {
    return DcLeaves<F>::dc_clustering(leaves, k, objective, min_samples, graph_degree, seed);
}

// The function above, compiled in dcdist.cpp.
template <class F>
struct DcLeaves {
    static DcClustering dc_clustering(std::span<const F> leaves, std::uint64_t k, DcObjective objective,
                                      std::uint64_t min_samples, std::uint64_t graph_degree, std::uint64_t seed);
};

}  // namespace sorvan::dcdist
