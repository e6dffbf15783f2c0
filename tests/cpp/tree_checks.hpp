#pragma once
// Checks shared by the tree tests.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "sorvan/base/expected.hpp"

namespace sorvan::checks {

template <class Tree>
void expect_valid(const Tree& tree, double tol = 1e-9) {
    const Status s = tree.check_invariants(tol);
    EXPECT_TRUE(s.ok()) << s.error();
}

// Inserts one-dimensional rows.
template <class Tree>
void insert_values(Tree& tree, const std::vector<double>& values) {
    using T = typename Tree::Scalar;
    for (const double v : values) {
        const T row[1] = {static_cast<T>(v)};
        tree.insert(row);
    }
}

// Law of total variance: the entries' scatter traces plus their weighted squared distances to the grand mean
// equal the total scatter of the rows. Returns the relative gap, computed in long double.
template <class Tree, class T>
double total_scatter_gap(const Tree& tree, std::span<const T> rows, std::size_t n, std::size_t d) {
    std::vector<long double> mu(d, 0.0L);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t i = 0; i < d; ++i) mu[i] += static_cast<long double>(rows[r * d + i]);
    for (auto& m : mu) m /= static_cast<long double>(n);
    long double total = 0.0L;
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t i = 0; i < d; ++i) {
            const long double e = static_cast<long double>(rows[r * d + i]) - mu[i];
            total += e * e;
        }
    long double summed = 0.0L;
    for (const auto& e : tree.entries) {
        long double between = 0.0L;
        for (std::size_t i = 0; i < d; ++i) {
            const long double g = static_cast<long double>(e.mean[i]) - mu[i];
            between += g * g;
        }
        summed += static_cast<long double>(e.trace()) + static_cast<long double>(e.w) * between;
    }
    return static_cast<double>(std::fabs(summed - total) / total);
}

}  // namespace sorvan::checks
