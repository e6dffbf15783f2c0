#pragma once
// What a head holds at its peak while it clusters n leaves of d values, so that a call can tell before the head runs
// whether its tables fit (labelling/room.hpp asks). The figures are upper bounds of the bytes each head allocates,
// taken from its code (what it copies of the leaves, what each restart holds, which restarts run side by side) and
// checked against its measured allocations (tests/cpp/test_room.cpp) and against what whole calls take in a
// process (benchmarks/room_model.py). On wide leaves the terms that grow with d lead (with d squared for the heads
// that keep a d x d matrix per leaf or per component); on many narrow leaves the arrays each head keeps per leaf
// (labels, bounds, distances, neighbour lists, spanning trees) do. No head holds a table of every pair of leaves,
// but spectral's dense eigenvectors up to 256 leaves.

#include <cstddef>
#include <cstdint>

#include "../summary/feature.hpp"
#include "head_fit.hpp"
#include "method.hpp"

namespace sorvan::model {

// The leaves a head is given.
struct LeafShape {
    std::uint64_t n = 0;                         // leaves
    std::uint64_t d = 0;                         // their width
    std::size_t scalar = sizeof(double);         // bytes of the summary's scalar
    FeatureKind feature = FeatureKind::Diagonal; // what a leaf's covariance and a copy of a leaf cost
};

// The bytes of one leaf feature of `shape`'s kind, width and scalar (its vectors, as the tree and a copy hold them).
double feature_bytes(const LeafShape& shape) noexcept;

// The peak bytes of the head `kind` on leaves of `shape` under `params`, with `lanes` worker threads: what it copies
// of the leaves, its tables and every restart it runs side by side, and the rule and posterior rows it hands back.
double head_need(const Kind& kind, const HeadParams& params, const LeafShape& shape, std::size_t lanes);

}  // namespace sorvan::model
