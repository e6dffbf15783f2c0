#include "sorvan/clustering/dcdist.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "point_leaves.hpp"
#include "sorvan/base/fault.hpp"

namespace sorvan::dcdist {
namespace {

using testing::Means;
using testing::point_leaves;
using testing::points_of;
using Edges = std::vector<MstEdge>;
using Labels = std::vector<std::uint64_t>;
using Centres = std::vector<std::size_t>;

// Four leaves of weight 5 at 0, 1, 10 and 11: tree edges 1 (leaves 0, 1), 9 (1, 2) and 1 (2, 3).
const Means FOUR = {{0}, {1}, {10}, {11}};
const std::vector<double> FIVES = {5, 5, 5, 5};

template <class F>
DcClustering four(std::uint64_t k, DcObjective objective) {
    const auto leaves = point_leaves<F>(FOUR, FIVES);
    return dc_clustering(std::span<const F>(leaves), k, objective, 2, 0, 0);
}

TEST(DcClustering, FourLeaves) {
    struct Case {
        std::uint64_t k;
        DcObjective objective;
        Labels labels;
        Centres centres;
        double objective_value;
    };
    const std::vector<Case> cases = {
        {2, DcObjective::Center, {0, 0, 1, 1}, {0, 2}, 1},
        {2, DcObjective::Median, {0, 0, 1, 1}, {0, 2}, 10},
        // k-center unites only (0, 1), which precedes the equal-weight edge (2, 3).
        {3, DcObjective::Center, {0, 0, 1, 2}, {0, 2, 3}, 1},
        {3, DcObjective::Median, {0, 0, 1, 2}, {0, 2, 3}, 5},
        // k = 0 is k = 1: k-center centres on the heaviest leaf (the first of equals) and reports the heaviest edge.
        {0, DcObjective::Center, {0, 0, 0, 0}, {0}, 9},
        {1, DcObjective::Median, {0, 0, 0, 0}, {0}, 95},
        // k >= n: every leaf is a cluster of its own.
        {4, DcObjective::Median, {0, 1, 2, 3}, {0, 1, 2, 3}, 0},
        {9, DcObjective::Center, {0, 1, 2, 3}, {0, 1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        for (const DcClustering& got : {four<Spherical<double>>(c.k, c.objective),
                                        four<Diagonal<float>>(c.k, c.objective),
                                        four<FdSketch<float>>(c.k, c.objective)}) {
            EXPECT_EQ(got.labels, c.labels) << c.k;
            EXPECT_EQ(got.centers, c.centres) << c.k;
            EXPECT_EQ(got.objective, c.objective_value) << c.k;
        }
    }
}

TEST(DcClustering, NoLeafAndOneLeaf) {
    const std::vector<Full<double>> none;
    const DcClustering empty = dc_clustering(std::span<const Full<double>>(none), 3, DcObjective::Median, 2, 0, 0);
    EXPECT_TRUE(empty.labels.empty());
    EXPECT_TRUE(empty.centers.empty());
    const auto one = point_leaves<Full<double>>({{1, 2}}, {4});
    for (const std::uint64_t k : {0ull, 1ull, 5ull}) {
        const DcClustering c = dc_clustering(std::span<const Full<double>>(one), k, DcObjective::Center, 2, 7, 0);
        EXPECT_EQ(c.labels, Labels{0});
        EXPECT_EQ(c.centers, Centres{0});
        EXPECT_EQ(c.objective, 0.0);
    }
}

TEST(KCenter, CutTiesNumberingAndCentres) {
    // Edges of equal weight 2 at the cut: (0, 3) precedes (1, 2), so only it is united for k = 3 of 4 leaves.
    const Edges edges = {{2, 1, 2}, {1, 3, 4}, {2, 0, 3}, {5, 0, 1}};
    const DcClustering c = k_center(5, 3, edges, std::vector<double>{1, 2, 2, 3, 3});
    EXPECT_EQ(c.labels, (Labels{0, 1, 2, 0, 0}));
    // Cluster 0 holds leaves 0, 3 and 4: leaf 3 is the first of the two heaviest.
    EXPECT_EQ(c.centers, (Centres{3, 1, 2}));
    EXPECT_EQ(c.objective, 2.0);
    // A forest of three components cannot give fewer than three clusters.
    const DcClustering forest = k_center(5, 1, Edges{{1, 0, 1}, {1, 2, 3}}, std::vector<double>{1, 1, 1, 1, 1});
    EXPECT_EQ(forest.labels, (Labels{0, 0, 1, 1, 2}));
}

TEST(Dendrogram, NodesSpansAndLeafOrder) {
    // Sorted: (1, 0, 1) -> node 4, (1, 2, 3) -> node 5, (9, 1, 2) -> node 6 = (4, 5).
    const Dendrogram t = dcdist::dendrogram(4, FIVES, Edges{{1, 0, 1}, {9, 1, 2}, {1, 2, 3}});
    EXPECT_EQ(t.root, 6u);
    EXPECT_EQ(t.height, (std::vector<double>{0, 0, 0, 0, 1, 1, 9}));
    EXPECT_EQ(t.parent, (std::vector<std::size_t>{4, 4, 5, 5, 6, 6, NONE}));
    EXPECT_EQ(t.size, (std::vector<std::size_t>{1, 1, 1, 1, 2, 2, 4}));
    EXPECT_EQ(t.weight[6], 20.0);
    EXPECT_EQ(t.leaf_order, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(t.span[5], (std::array<std::size_t, 2>{2, 4}));
    EXPECT_EQ(t.span[6], (std::array<std::size_t, 2>{0, 4}));
    // The first child is walked first: merging (2, 1) puts leaf 2's component in front.
    const Dendrogram r = dcdist::dendrogram(3, std::vector<double>{1, 1, 1}, Edges{{1, 2, 1}, {2, 0, 1}});
    EXPECT_EQ(r.leaf_order, (std::vector<std::size_t>{0, 2, 1}));
}

TEST(Assign, EqualDcDistancesGoToTheNearerMeanThenTheEarlierCentre) {
    // All leaves meet at one height, so every leaf is at the same dc-distance from both centres.
    const Edges star = {{3, 0, 1}, {3, 0, 2}, {3, 0, 3}};
    const Dendrogram t = dcdist::dendrogram(4, FIVES, star);
    const hdbscan::LeafPoints p = points_of({{0}, {4}, {1}, {2}}, FIVES);
    // Leaf 2 (at 1) is nearer to centre 0; leaf 3 (at 2) is as near to both and stays with the earlier centre.
    EXPECT_EQ(assign(t, Centres{0, 1}, p), (Labels{0, 1, 0, 0}));
    // A centre keeps its own leaf unless an earlier centre sits on the same mean at dc-distance 0.
    const Dendrogram twins = dcdist::dendrogram(3, std::vector<double>{1, 1, 1}, Edges{{0, 0, 1}, {4, 1, 2}});
    EXPECT_EQ(assign(twins, Centres{0, 1}, points_of({{2}, {2}, {9}}, {1, 1, 1})), (Labels{0, 0, 0}));
}

TEST(KMedian, ExactlyKCentresInAscendingOrder) {
    // A chain of five leaves with rising heights: one centre sits where the weighted cost is least.
    const std::vector<double> w = {1, 1, 8, 1, 1};
    const Edges chain = {{1, 0, 1}, {2, 1, 2}, {3, 2, 3}, {4, 3, 4}};
    const Dendrogram t = dcdist::dendrogram(5, w, chain);
    for (std::size_t k = 1; k < 5; ++k) {
        const auto [centres, cost] = k_median(t, k);
        ASSERT_EQ(centres.size(), k);
        EXPECT_TRUE(std::is_sorted(centres.begin(), centres.end()));
    }
    const auto [one, cost] = k_median(t, 1);
    EXPECT_EQ(one, Centres{2});  // the heavy leaf: 1*2 + 1*2 + 1*3 + 1*4 = 11
    EXPECT_EQ(cost, 11.0);
    EXPECT_THROW(k_median(t, 0), ProgramFault);
}

}  // namespace
}  // namespace sorvan::dcdist
