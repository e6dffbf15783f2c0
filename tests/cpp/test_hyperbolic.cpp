#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "sorvan/clustering/hyperbolic.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/base/random.hpp"

#include "leaf_fixtures.hpp"

namespace sorvan::hyperbolic {
namespace {

// Rows of `dim - 1` space coordinates lifted onto the upper sheet, flat in precision T.
template <class T>
std::vector<T> lifted(const std::vector<std::vector<double>>& rows) {
    std::vector<T> out;
    for (const auto& x : fixtures::lifted(rows)) out.insert(out.end(), x.begin(), x.end());
    return out;
}

const std::vector<std::vector<double>> kRows = {{0.0, 0.0}, {1.0, 0.5}, {-2.0, 1.0}, {0.3, -1.5}, {4.0, 4.0}};

template <class T>
class HyperbolicTyped : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(HyperbolicTyped, Scalars);

// Without weight every pick is the uniform index of its draw, so the centres spell out the stream: exactly one draw
// per centre.
TYPED_TEST(HyperbolicTyped, SeedingTakesOneDrawPerCenter) {
    using T = TypeParam;
    const auto pts = lifted<T>(kRows);
    const std::vector<T> zero(kRows.size(), T(0));
    for (std::size_t k : {1u, 2u, 5u, 9u}) {
        const auto centers = seed_centers<T>(pts, 3, zero, k, 77);
        ASSERT_EQ(centers.size(), k * 3);
        SplitMix64 g(77);
        for (std::size_t j = 0; j < k; ++j) {
            const std::size_t i = g.next_u64() % kRows.size();
            EXPECT_TRUE(std::equal(centers.begin() + j * 3, centers.begin() + (j + 1) * 3, pts.begin() + i * 3))
                << "k " << k << " centre " << j;
        }
    }
}

// With positive weights a chosen point has cost 0 and is never drawn again while others carry mass.
TYPED_TEST(HyperbolicTyped, SeedingWithMassChoosesDistinctPoints) {
    using T = TypeParam;
    const auto pts = lifted<T>(kRows);
    const std::vector<T> w = {T(1), T(2), T(0.5), T(3), T(1)};
    for (std::uint64_t seed : {0ULL, 1ULL, 12345ULL}) {
        const auto centers = seed_centers<T>(pts, 3, w, kRows.size(), seed);
        std::vector<std::size_t> picked;
        for (std::size_t j = 0; j < kRows.size(); ++j) {
            for (std::size_t i = 0; i < kRows.size(); ++i) {
                if (std::equal(centers.begin() + j * 3, centers.begin() + (j + 1) * 3, pts.begin() + i * 3)) {
                    picked.push_back(i);
                }
            }
        }
        std::sort(picked.begin(), picked.end());
        std::vector<std::size_t> all(kRows.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        EXPECT_EQ(picked, all) << "seed " << seed;
        EXPECT_EQ(seed_centers<T>(pts, 3, w, 3, seed), seed_centers<T>(pts, 3, w, 3, seed));
    }
}

struct UpdateCase {
    const char* name;
    std::vector<double> sums;  // rows of 3
    std::vector<double> weights;
    std::vector<std::size_t> labels;
    std::size_t k;
    std::vector<double> previous;
    std::vector<double> centers;  // expected
    double cost;
};

TEST(Hyperbolic, UpdateEdgeCases) {
    const double s5 = std::sqrt(5.0);
    const double s17 = std::sqrt(17.0);
    // Two rows (1, 0, 0) and (sqrt 17, 4, 0) in one cluster: S = (1 + sqrt 17, 4, 0).
    const double h = std::sqrt(2 + 2 * s17);
    const std::vector<UpdateCase> cases = {
        // p = w x for x = (sqrt 5, 2, 0) on the sheet: centre x, cost 0.
        {"single leaf on the scaled sheet", {3 * s5, 6, 0}, {3}, {0}, 1, {1, 0, 0}, {s5, 2, 0}, 0.0},
        {"empty cluster keeps its centre", {1, 0, 0}, {1}, {0}, 2, {9, 9, 9, 7, 7, 7}, {1, 0, 0, 7, 7, 7}, 0.0},
        // A sum outside the future cone has norm 0: the base point, and its term 2 (0 - 1) still counts.
        {"spacelike sum gives the base point and still costs",
         {1, 0, 0, s17, 4, 0, 0, 3, 0},
         {1, 1, 1},
         {0, 0, 1},
         2,
         {},
         {(1 + s17) / h, 4 / h, 0, 1, 0, 0},
         2 * (h - 2) + 2 * (0.0 - 1)},
        {"a negative total is returned as 0", {1, 0, 0}, {2}, {0}, 1, {5, 5, 5}, {1, 0, 0}, 0.0},
    };
    for (const auto& c : cases) {
        const auto u = update<double>(c.sums, c.weights, c.labels, c.k, 3, c.previous);
        ASSERT_EQ(u.centers.size(), c.centers.size()) << c.name;
        for (std::size_t t = 0; t < c.centers.size(); ++t) EXPECT_NEAR(u.centers[t], c.centers[t], 1e-14) << c.name;
        EXPECT_NEAR(u.cost, c.cost, 1e-14) << c.name;
        EXPECT_GE(u.cost, 0.0) << c.name;
    }
}

TEST(Hyperbolic, UpdateCostIsTheSumOfSquaredLorentzDistances) {
    const auto pts = lifted<double>(kRows);
    const std::vector<double> w = {1, 2, 0.5, 3, 1};
    const std::vector<std::size_t> labels = {0, 0, 1, 1, 1};
    std::vector<double> sums(pts.size());
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        for (std::size_t t = 0; t < 3; ++t) sums[i * 3 + t] = w[i] * pts[i * 3 + t];
    }
    const auto u = update<double>(sums, w, labels, 2, 3, {});
    double expected = 0;
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        const std::span<const double> x(pts.data() + i * 3, 3);
        const std::span<const double> c(u.centers.data() + labels[i] * 3, 3);
        expected += w[i] * lorentz_sq_distance(x, c);
        // Every centre lies on the sheet.
        EXPECT_NEAR(lorentz_inner(c, c), -1.0, 1e-12);
    }
    EXPECT_NEAR(u.cost, expected, 1e-10 * expected);
}

TEST(Hyperbolic, LabelOutsideTheClustersIsAFault) {
    const std::vector<double> sums = {1, 0, 0};
    const std::vector<double> w = {1};
    const std::vector<std::size_t> labels = {2};
    EXPECT_THROW(update<double>(sums, w, labels, 2, 3, {}), ProgramFault);
}

}  // namespace
}  // namespace sorvan::hyperbolic
