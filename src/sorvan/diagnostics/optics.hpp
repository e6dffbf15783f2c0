#pragma once
// The OPTICS reachability order of the leaves, read off their mutual-reachability spanning tree (hdbscan.hpp).
//
// `prim_order` sweeps the tree from leaf 0, always taking next the not yet ordered leaf that is cheapest to reach
// from the ordered ones, and records the edge weight through which each leaf was reached: +inf for the first leaf
// of every component. `reachability` is the estimator's readout of it over a tree's leaf entries. Double precision,
// on the calling thread apart from the spanning tree.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../summary/feature.hpp"
#include "../clustering/hdbscan.hpp"

namespace sorvan::optics {

// The walk order (each of the n leaves once) and the reachability of each leaf in that order. Keys compare in the
// IEEE total order, ties by the smaller leaf; a component that the edges leave apart starts at its smallest leaf.
// n >= 2 and edge ends below n, or a program fault.
std::pair<std::vector<std::size_t>, std::vector<double>> prim_order(std::size_t n,
                                                                    std::span<const hdbscan::MstEdge> edges);

// The readout: walk order and reachabilities, and per leaf (leaf order) its core distance and weight.
struct Readout {
    std::vector<std::int64_t> order;
    std::vector<double> reachability;
    std::vector<double> core_distances;
    std::vector<double> weights;  // a single-precision leaf's weight as the float it reports
};

template <class F>
struct OpticsLeaves;

// Over the leaves in arena order: none gives four empty lists, one gives order [0], reachability [+inf], core
// distance [0]; more walk the spanning tree that the HDBSCAN head builds from the same arguments.
template <class F>
inline Readout reachability(std::span<const F> leaves, std::uint64_t min_samples, std::uint64_t graph_degree,
                            std::uint64_t seed) {
    return OpticsLeaves<F>::reachability(leaves, min_samples, graph_degree, seed);
}

// The function above, compiled in optics.cpp.
template <class F>
struct OpticsLeaves {
    static Readout reachability(std::span<const F> leaves, std::uint64_t min_samples, std::uint64_t graph_degree,
                                std::uint64_t seed);
};

}  // namespace sorvan::optics
