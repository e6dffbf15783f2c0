#pragma once
// Leiden community detection, and the "leiden" and "leiden-cpm" heads built on it.
//
// `detect` partitions a weighted graph by repeated levels of local moving (each node, in a shuffled order, joins
// the neighbouring community of largest gain), refinement (within each community, singletons merge greedily into
// refined sub-communities) and aggregation (each refined community becomes one node of the next level, starting in
// its community). It stops when a refinement merges nothing. The quality is modularity with a resolution, or the
// constant Potts model (CPM) when `cpm` is set. A local move needs a gain above the current one by more than a
// relative 1e-12, and a level stops after MAX_SWEEPS sweeps, so rounding cannot make nodes move back and forth for
// ever. Everything is double precision and runs on the calling thread; the same graph, settings and seed give the
// same labels.
//
// `leiden` is the head: the exact kNN affinity of the leaf means (graph.hpp), optionally widened by the leaves'
// log-covariances and tangent subspaces, partitioned by `detect`. It decides the number of clusters itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../summary/feature.hpp"
#include "head_fit.hpp"
#include "../base/linalg.hpp"
#include "method.hpp"
#include "shared/graph.hpp"

namespace sorvan::community {

// Sweeps of local moving on one level at most.
inline constexpr std::size_t MAX_SWEEPS = 1000;
// A move must beat staying by more than this fraction of the larger of the two gains.
inline constexpr double MOVE_TOLERANCE = 1e-12;

// Labels of the graph's nodes, dense from 0 in order of first appearance (node 0 has label 0). Every neighbour
// index must be below the node count (a program fault otherwise); a neighbour listed twice counts twice and a
// self-loop counts as weight to the node's own community. `resolution` is used as given: with modularity and no
// positive weight, or a NaN resolution, every gain is NaN and every node keeps a label of its own.
std::vector<std::uint64_t> detect(const graph::Adjacency<double>& graph, double resolution, bool cpm,
                                  std::uint64_t seed);

// The ids renumbered densely in order of first appearance: the first id met becomes 0, the next new one 1, ...
std::vector<std::uint64_t> relabel(std::span<const std::uint64_t> ids);

// The matrices widened exactly to double precision; each single-precision matrix is released once converted.
std::vector<linalg::Matrix<double>> to_f64_tensors(std::vector<linalg::Matrix<float>>&& matrices);
std::vector<linalg::Matrix<double>> to_f64_tensors(std::vector<linalg::Matrix<double>>&& matrices);

template <class F>
struct LeidenLeaves;

// The Leiden head on leaf features: n < 2 leaves give n zeros; otherwise the labels of `detect` over the exact
// affinity of the leaf means (widened to double), with the log-covariance term when cov_weight > 0 and the tangent
// term when tangent_weight > 0 (each computed in the leaves' precision, then widened). n_clusters plays no part.
template <class F>
inline std::vector<std::uint64_t> leiden(std::span<const F> leaves, const Method::Leiden& method, std::uint64_t seed) {
    return LeidenLeaves<F>::leiden(leaves, method, seed);
}

// The function above, compiled in community.cpp.
template <class F>
struct LeidenLeaves {
    static std::vector<std::uint64_t> leiden(std::span<const F> leaves, const Method::Leiden& method,
                                             std::uint64_t seed);
};

// The Leiden heads ("leiden", "leiden-cpm"): `leiden` with the caller's seed; n_clusters is not read. Labels only.
struct LeidenHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                  const Method::Leiden& method);
};

}  // namespace sorvan::community
