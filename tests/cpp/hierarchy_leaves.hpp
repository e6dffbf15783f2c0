#pragma once
// Leaf features with a chosen weight, mean and scatter trace, in any of the eight feature types, for the tests of the
// hierarchical heads (which read a leaf only through those three) and of other code that builds leaves by hand.

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "sorvan/summary/feature.hpp"

namespace sorvan::testing_leaves {

using AllKinds = ::testing::Types<Spherical<double>, Spherical<float>, Diagonal<double>, Diagonal<float>,
                                  Full<double>, Full<float>, FdSketch<double>, FdSketch<float>>;

// A leaf of weight w at `mean` whose scatter trace is `trace`, all of it on the first coordinate (or, for a sketch,
// in `lost`).
template <class F>
F leaf(const std::vector<double>& mean, double w, double trace = 0.0) {
    using T = typename F::Scalar;
    F f = F::empty(mean.size());
    f.w = w;
    f.mean.assign(mean.begin(), mean.end());
    if constexpr (std::is_same_v<F, Spherical<T>>) {
        f.ssd = trace;
    } else if constexpr (std::is_same_v<F, Diagonal<T>>) {
        if (!f.ssd.empty()) f.ssd[0] = static_cast<T>(trace);
    } else if constexpr (std::is_same_v<F, Full<T>>) {
        if (!f.scatter.empty()) f.scatter[0] = static_cast<T>(trace);
    } else {
        f.lost = trace;
    }
    return f;
}

// Leaves of weight w and trace 0, one per mean.
template <class F>
std::vector<F> leaves_at(const std::vector<std::vector<double>>& means, double w = 1.0) {
    std::vector<F> out;
    for (const auto& m : means) out.push_back(leaf<F>(m, w));
    return out;
}

}  // namespace sorvan::testing_leaves
