#pragma once
// Points the graph-head tests share: n rows of `dim` values uniform in [0, 1), row-major, drawn from the seed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sorvan/base/random.hpp"

namespace sorvan::testing {

template <class T>
std::vector<T> uniform_points(std::size_t n, std::size_t dim, std::uint64_t seed) {
    SplitMix64 g(seed);
    std::vector<T> p(n * dim);
    for (T& v : p) v = static_cast<T>(g.uniform());
    return p;
}

}  // namespace sorvan::testing
