/*
 * Checks fuzzy c-means on weighted leaves, from the rule that settles the fuzzifier to the final
 * renumbering of clusters. Whole fits run on a small table of three well-separated groups or on an
 * empty one. The membership rule and the compaction step are also called directly on hand-made
 * values, where the exact output is known. Memberships are stored leaf by leaf, one value per
 * remaining cluster.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sorvan/clustering/fuzzy.hpp"

namespace sorvan::fuzzy {
namespace {

// Leaves as weighted k-means reads them: means, weights, scatter traces and the width.
template <class T>
using Data = model::LeafTable<T>;

template <class T>
Data<T> three_groups() {
    // Six leaves in two dimensions, paired near (0, 0), (5, 5) and (-4, 6). Leaves of a group are
    // adjacent, which the expected labels rely on.
    return {{0, 0, 0.5, 0.2, 5, 5, 5.5, 4.8, -4, 6, -4.2, 6.3},
            {2, 1, 3, 1, 1, 4},
            {0.5, 0, 1, 0, 0.2, 2},
            2};
}

// Values that are not finite become 2, finite ones at or below 1 are raised to just above 1, and
// larger ones pass unchanged. The usual membership exponent divides by m - 1, so m = 1 itself
// cannot be used.
TEST(Fuzzy, FuzzifierRule) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, double>> cases = {
        {std::numeric_limits<double>::quiet_NaN(), 2.0},
        {inf, 2.0},
        {-inf, 2.0},
        {1.0, 1.000001},
        {0.5, 1.000001},
        {-3.0, 1.000001},
        {1.5, 1.5},
        {3.0, 3.0},
    };
    for (const auto& [given, m] : cases) EXPECT_EQ(fuzzifier_rule(given), m) << given;
    const Data<double> d = three_groups<double>();
    // The result reports the fuzzifier in effect, not the argument.
    EXPECT_EQ(fuzzy_cmeans<double>(d.view(), 2, 10, 0, inf).m, 2.0);
}

TEST(Fuzzy, NoLeaves) {
    const Data<double> d{{}, {}, {}, 3};
    const auto r = fuzzy_cmeans<double>(d.view(), 3, 10, 0, 1.0);
    EXPECT_TRUE(r.labels.empty());
    EXPECT_TRUE(r.memberships.empty());
    EXPECT_TRUE(r.centers.empty());
    EXPECT_EQ(r.objective, 0.0);
    EXPECT_EQ(r.m, 1.000001);
}

template <class T>
class FuzzyTyped : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FuzzyTyped, Scalars);

// One cluster: membership 1 everywhere and the centre at the weighted mean of the leaf means.
TYPED_TEST(FuzzyTyped, OneClusterIsTheWeightedMean) {
    using T = TypeParam;
    const Data<T> d = three_groups<T>();
    // A request for 0 clusters is treated as 1.
    for (std::size_t k : {0u, 1u}) {
        const FuzzyCMeans<T> r = fuzzy_cmeans<T>(d.view(), k, 20, 3, 2.0);
        ASSERT_EQ(r.k, 1u);
        double w = 0, s[2] = {0, 0};
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(r.labels[i], 0u);
            EXPECT_EQ(r.memberships[i], T(1));
            w += static_cast<double>(d.weights[i]);
            for (std::size_t t = 0; t < 2; ++t) s[t] += static_cast<double>(d.means[i * 2 + t] * d.weights[i]);
        }
        // The tolerance scales with the weighted sum, so that sum must not be 0. The first
        // coordinate sums to 0.2 over weight 12, giving a centre near 0.0167 and a tolerance of
        // 2e-7.
        for (std::size_t t = 0; t < 2; ++t) EXPECT_NEAR(r.centers[t], static_cast<T>(s[t] / w), 1e-6 * std::abs(s[t]));
    }
}

TYPED_TEST(FuzzyTyped, SameSeedSameResultAndGroupsFound) {
    using T = TypeParam;
    const Data<T> d = three_groups<T>();
    const FuzzyCMeans<T> a = fuzzy_cmeans<T>(d.view(), 3, 100, 9, 2.0);
    const FuzzyCMeans<T> b = fuzzy_cmeans<T>(d.view(), 3, 100, 9, 2.0);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.memberships, b.memberships);
    EXPECT_EQ(a.centers, b.centers);
    EXPECT_EQ(a.objective, b.objective);
    // Clusters are numbered by the first leaf that carries them, so this order does not depend on
    // which group each starting centre fell in.
    EXPECT_EQ(a.labels, (std::vector<std::size_t>{0, 0, 1, 1, 2, 2}));
    // Rows sum to 1 when no cluster was dropped.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(a.memberships[i * 3] + a.memberships[i * 3 + 1] + a.memberships[i * 3 + 2], T(1), 1e-6);
    }
}

TEST(Fuzzy, ZeroDistanceSharesMembershipAmongEqualCenters) {
    const std::vector<double> x = {1, 2};
    const std::vector<double> centers = {1, 2, 4, 4, 1, 2};
    std::vector<double> row(3);
    EXPECT_EQ(membership_point(x, 0.0, centers, row, 2.0), 0.0);
    // The point coincides with centres 0 and 2, which split the membership evenly and leave
    // nothing for centre 1.
    EXPECT_EQ(row, (std::vector<double>{0.5, 0.0, 0.5}));
    // A positive spread never meets the rule.
    EXPECT_GT(membership_point(x, 0.25, centers, row, 2.0), 0.0);
    EXPECT_GT(row[1], 0.0);
}

TEST(Fuzzy, CompactDropsClustersThatAreNoLeafsStrongest) {
    const std::vector<double> u = {
        0.1, 0.3, 0.6,  // leaf 0: cluster 2 -> number 0
        0.5, 0.2, 0.3,  // leaf 1: cluster 0 -> number 1
        0.2, 0.2, 0.6,  // leaf 2: cluster 2
    };
    const std::vector<double> centers = {0, 0, 1, 1, 2, 2};
    // Cluster 1 is dropped despite its 0.3 in leaf 0, because it is no leaf's largest membership.
    const Compacted c = compact(u, 3, centers, 2);
    EXPECT_EQ(c.k, 2u);
    EXPECT_EQ(c.labels, (std::vector<std::size_t>{0, 1, 0}));
    EXPECT_EQ(c.centers, (std::vector<double>{2, 2, 0, 0}));
    // Columns follow the new numbering, old 2 then old 0, and are not rescaled: leaf 0 now sums to
    // 0.7.
    EXPECT_EQ(c.memberships, (std::vector<double>{0.6, 0.1, 0.3, 0.5, 0.6, 0.2}));
}

}  // namespace
}  // namespace sorvan::fuzzy
