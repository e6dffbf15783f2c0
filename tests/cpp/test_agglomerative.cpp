#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "hierarchy_leaves.hpp"
#include "sorvan/clustering/agglomerative.hpp"

namespace sorvan {
namespace {

using testing_leaves::leaf;
using testing_leaves::leaves_at;

template <class F>
class Agglomerative : public ::testing::Test {};
TYPED_TEST_SUITE(Agglomerative, testing_leaves::AllKinds);

template <class F>
std::vector<ward::Merge<typename F::Scalar>> merges_of(const std::vector<F>& leaves, Linkage linkage) {
    return agglomerative::dendrogram<F>(std::span<const F>(leaves), linkage);
}

struct LinkageCase {
    Linkage linkage;
    const char* name;
    double second;  // the height of the second record
};

TYPED_TEST(Agglomerative, OneDimensionalWorkedExample) {
    using F = TypeParam;
    using T = typename F::Scalar;
    // Means 0, 1, 4 with weights 3, 1, 1: 0 absorbs 1 first, then 2.
    const std::vector<F> leaves = {leaf<F>({0.0}, 3.0), leaf<F>({1.0}, 1.0), leaf<F>({4.0}, 1.0)};
    const std::vector<LinkageCase> cases = {
        {Linkage::Average, "average", 14.25},   {Linkage::Weighted, "weighted", 12.5},
        {Linkage::Centroid, "centroid", 14.0625}, {Linkage::Median, "median", 12.25},
    };
    for (const LinkageCase& c : cases) {
        const std::vector<ward::Merge<T>> want = {{0, 1, T(1)}, {0, 2, T(c.second)}};
        EXPECT_EQ(merges_of(leaves, c.linkage), want) << c.name;
    }
    const std::vector<ward::Merge<T>> ward = {{0, 1, T(1.5)}, {0, 2, T(22.5)}};
    EXPECT_EQ(merges_of(leaves, Linkage::Ward), ward);
}

TYPED_TEST(Agglomerative, TwoDimensionalWorkedExampleWithAnInversion) {
    using F = TypeParam;
    using T = typename F::Scalar;
    // All first scans cache 3.25 and cluster 0 takes 2; under "centroid" and "median" the second height is lower.
    const auto leaves = leaves_at<F>({{0.0, 0.0}, {2.0, 0.0}, {1.0, 1.5}});
    const std::vector<LinkageCase> cases = {
        {Linkage::Centroid, "centroid", 2.8125}, {Linkage::Median, "median", 2.8125},
        {Linkage::Average, "average", 3.625},    {Linkage::Weighted, "weighted", 3.625},
        {Linkage::Ward, "ward", 3.75},
    };
    for (const LinkageCase& c : cases) {
        const std::vector<ward::Merge<T>> want = {{0, 2, T(3.25)}, {0, 1, T(c.second)}};
        EXPECT_EQ(merges_of(leaves, c.linkage), want) << c.name;
    }
}

TYPED_TEST(Agglomerative, IdenticalLeavesAreAbsorbedByClusterZeroInOrder) {
    using F = TypeParam;
    using T = typename F::Scalar;
    // Spread 1.5 each: "weighted" keeps it, so every height is 2s = 3; "median" merges at 0.
    std::vector<F> leaves;
    for (int i = 0; i < 5; ++i) leaves.push_back(leaf<F>({2.0, -1.0}, 2.0, 3.0));
    for (const auto& [linkage, h] : {std::pair{Linkage::Weighted, 3.0}, std::pair{Linkage::Median, 0.0}}) {
        const auto merges = merges_of(leaves, linkage);
        ASSERT_EQ(merges.size(), 4u);
        for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(merges[r], (ward::Merge<T>{0, r + 1, T(h)}));
    }
}

TYPED_TEST(Agglomerative, UnusableDissimilaritiesStopTheList) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN leaf never merges: two records, not three.
    const auto with_nan = leaves_at<F>({{0.0}, {nan}, {1.0}, {3.0}});
    EXPECT_EQ(merges_of(with_nan, Linkage::Centroid), (std::vector<ward::Merge<T>>{{0, 2, T(1)}, {0, 3, T(6.25)}}));
    EXPECT_TRUE(merges_of(leaves_at<F>({{0.0}, {nan}}), Linkage::Average).empty());
    EXPECT_TRUE(merges_of(leaves_at<F>({{1.0}}), Linkage::Average).empty());
    EXPECT_TRUE(merges_of(std::vector<F>{}, Linkage::Average).empty());
}

TYPED_TEST(Agglomerative, WeightlessLeavesHaveNoSpreadAndHalfShares) {
    using F = TypeParam;
    using T = typename F::Scalar;
    // A trace on a weight of 0 gives spread 0, so "average" sees only the squared distance 1.
    const std::vector<F> weightless = {leaf<F>({0.0}, 0.0, 5.0), leaf<F>({1.0}, 1.0)};
    EXPECT_EQ(merges_of(weightless, Linkage::Average), (std::vector<ward::Merge<T>>{{0, 1, T(1)}}));
    // Under Ward's linkage two leaves whose weights sum to 0 compare by the squared distance alone and merge with
    // share 1/2: the merged mean is 1, at squared distance 16 from the third leaf (weight 0 again).
    const std::vector<F> zero_sum = {leaf<F>({0.0}, 0.0), leaf<F>({2.0}, 0.0), leaf<F>({7.0}, 0.0)};
    EXPECT_EQ(merges_of(zero_sum, Linkage::Ward), (std::vector<ward::Merge<T>>{{0, 1, T(4)}, {0, 2, T(36)}}));
}

TEST(AgglomerativeSpread, ComesFromTheScatterTraceOverTheWeight) {
    // Spreads 2 and 4 (traces 4 and 8 over weights 2 and 2): "average" adds both to the squared distance 9.
    using F = Diagonal<double>;
    const std::vector<F> leaves = {leaf<F>({0.0, 0.0}, 2.0, 4.0), leaf<F>({3.0, 0.0}, 2.0, 8.0)};
    const auto merges = agglomerative::dendrogram<F>(leaves, Linkage::Average);
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_EQ(merges[0].height, 15.0);
}

}  // namespace
}  // namespace sorvan
