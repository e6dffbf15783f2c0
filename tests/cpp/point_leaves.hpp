#pragma once
// Leaves for the density-head tests: one feature per given mean and weight (the second moment stays zero, which
// those heads never read), and the same leaves as double-precision points.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sorvan/clustering/hdbscan.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan::testing {

using Means = std::vector<std::vector<double>>;

template <class F>
std::vector<F> point_leaves(const Means& means, const std::vector<double>& weights) {
    std::vector<F> leaves;
    for (std::size_t i = 0; i < means.size(); ++i) {
        F f = F::empty(means[i].size());
        f.mean.assign(means[i].begin(), means[i].end());
        f.w = weights[i];
        leaves.push_back(std::move(f));
    }
    return leaves;
}

inline hdbscan::LeafPoints points_of(const Means& means, const std::vector<double>& weights) {
    hdbscan::LeafPoints p;
    p.dim = means.empty() ? 0 : means[0].size();
    for (const auto& m : means) p.means.insert(p.means.end(), m.begin(), m.end());
    p.weights = weights;
    return p;
}

// n points of `dim` uniform coordinates in [0, 10) with weights uniform in [1, 4), from the seed.
inline hdbscan::LeafPoints random_points(std::size_t n, std::size_t dim, std::uint64_t seed) {
    SplitMix64 g(seed);
    hdbscan::LeafPoints p;
    p.dim = dim;
    for (std::size_t i = 0; i < n * dim; ++i) p.means.push_back(10.0 * g.uniform());
    for (std::size_t i = 0; i < n; ++i) p.weights.push_back(1.0 + 3.0 * g.uniform());
    return p;
}

}  // namespace sorvan::testing
