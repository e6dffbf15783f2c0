#include "sorvan/clustering/shared/knn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "sorvan/base/random.hpp"

namespace sorvan::knn {
namespace {

// Points on a line: the distance of a and b is |x_a - x_b|.
struct Line {
    std::vector<double> x;
    std::size_t calls = 0;
    double operator()(std::size_t a, std::size_t b) {
        ++calls;
        return std::abs(x[a] - x[b]);
    }
};

std::vector<std::size_t> indices(std::span<const Neighbour> list) {
    std::vector<std::size_t> out;
    for (const Neighbour& p : list) out.push_back(p.index);
    return out;
}

TEST(KnnGraph, NearListsKeepTheKNearestWithTiesBeforeAndNoRepeats) {
    Graph g(5, 3);
    g.insert_near(0, {1, 2.0});
    g.insert_near(0, {2, 1.0});
    g.insert_near(0, {3, 3.0});
    EXPECT_EQ(indices(g.near(0)), (std::vector<std::size_t>{2, 1, 3}));
    g.insert_near(0, {4, 5.0});  // farther than all k links of a full list: nowhere
    EXPECT_EQ(indices(g.near(0)), (std::vector<std::size_t>{2, 1, 3}));
    g.insert_near(0, {4, 2.0});  // a tie goes first and pushes the last link out
    EXPECT_EQ(indices(g.near(0)), (std::vector<std::size_t>{2, 4, 1}));
    g.insert_near(0, {1, 0.5});  // an index already listed is not moved
    EXPECT_EQ(indices(g.near(0)), (std::vector<std::size_t>{2, 4, 1}));
    EXPECT_EQ(g.near(0)[2].distance, 2.0);
}

TEST(KnnBuild, TwoNodesLinkOnceAfterSymmetrising) {
    Line line{{0.0, 3.0}};
    const NeighbourLists raw = build(2, 1, 99, line);
    // The near link and the three long links all join 0 and 1.
    ASSERT_EQ(raw.list(0).size(), 4u);
    ASSERT_EQ(raw.list(1).size(), 4u);
    for (const Neighbour& p : raw.list(1)) EXPECT_EQ(p, (Neighbour{0, 3.0}));
    const NeighbourLists sym = symmetrise(raw);
    ASSERT_EQ(sym.list(0).size(), 1u);
    EXPECT_EQ(sym.list(0)[0], (Neighbour{1, 3.0}));
    EXPECT_EQ(sym.list(1)[0], (Neighbour{0, 3.0}));
}

TEST(KnnBuild, EveryNewNodeTakesFourDrawsEntryFirst) {
    // With k = 1 and ef = 2 node 2 links to its nearest of {0, 1}; its long links are draws 6 to 8 of the stream.
    Line line{{0.0, 10.0, 1.0}};
    const std::uint64_t seed = 12345;
    const NeighbourLists raw = build(3, 1, seed, line);
    SplitMix64 g(seed);
    for (int i = 0; i < 5; ++i) g.next_u64();  // node 1: entry and three links; node 2: entry
    std::vector<std::size_t> links;
    for (int i = 0; i < 3; ++i) links.push_back(static_cast<std::size_t>(g.below(2)));
    const auto list = raw.list(2);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (Neighbour{0, 1.0}));
    for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(list[1 + t].index, links[t]);
}

TEST(KnnSearch, StopsAfterSixtyFourExpansions) {
    // A path 0 - 1 - ... - 199 and a query beyond its far end: every expansion finds one nearer node.
    const std::size_t n = 201;
    Line line;
    for (std::size_t i = 0; i < n; ++i) line.x.push_back(static_cast<double>(i));
    line.x.back() = 1000.0;
    Graph g(n, 2);
    for (std::size_t i = 0; i + 1 < n - 1; ++i) {
        g.insert_near(i, {i + 1, 1.0});
        g.insert_near(i + 1, {i, 1.0});
    }
    Scratch scratch(n);
    const auto found = search(g, n - 1, 0, 4, line, scratch);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].index, MAX_EXPANSIONS);  // nodes 0 .. 63 expanded, 64 seen last
    EXPECT_EQ(found[3].index, MAX_EXPANSIONS - 3);
    EXPECT_EQ(line.calls, MAX_EXPANSIONS + 1);
    for (const char v : scratch.visited) EXPECT_EQ(v, 0);
    EXPECT_TRUE(scratch.touched.empty());
}

TEST(KnnSearch, StopsWhenTheNearestCandidateIsFartherThanEveryResult) {
    // The query at 0.5 meets 2 (at 100) before 1 (at 1); once 0 and 1 fill the results, candidate 2 ends the
    // search unexpanded. Stored near distances only set the list order.
    Line line{{0.0, 1.0, 100.0, 101.0, 0.5}};
    Graph g(5, 3);
    g.insert_near(0, {2, 1.0});
    g.insert_near(0, {1, 2.0});
    g.insert_near(2, {3, 1.0});
    Scratch scratch(5);
    const auto found = search(g, 4, 0, 2, line, scratch);
    EXPECT_EQ(indices(found), (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(line.calls, 3u);  // node 3 is never measured
}

TEST(KnnSymmetrise, OrdersByDistanceInTotalOrderThenIndexWithoutRepeats) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    NeighbourLists in;
    in.pairs = {{2, 5.0}, {3, nan}, {1, 5.0}, {2, 5.0}, {3, 0.5}};
    in.offsets = {0, 5, 5, 5, 5};
    const NeighbourLists out = symmetrise(in);
    // Node 0 lists 3 at 0.5, then 1 and 2 at 5 (by index), then 3 again at NaN: not next to its first copy.
    EXPECT_EQ(indices(out.list(0)), (std::vector<std::size_t>{3, 1, 2, 3}));
    EXPECT_EQ(indices(out.list(2)), (std::vector<std::size_t>{0}));
    EXPECT_EQ(indices(out.list(3)), (std::vector<std::size_t>{0}));  // 0 at 0.5, its NaN copy right behind
}

TEST(KnnNeighbours, ClampKAndConnectEveryNode) {
    SplitMix64 g(5);
    Line line;
    for (int i = 0; i < 300; ++i) line.x.push_back(g.uniform());
    const NeighbourLists lists = approximate_neighbours(300, 0, 3, line);  // k 0 counts as 1
    for (std::size_t i = 0; i < lists.size(); ++i) {
        EXPECT_FALSE(lists.list(i).empty());
        for (const Neighbour& p : lists.list(i)) {
            bool back = false;
            for (const Neighbour& q : lists.list(p.index)) back = back || (q.index == i && q.distance == p.distance);
            EXPECT_TRUE(back);
        }
    }
    EXPECT_EQ(approximate_neighbours(1, 10, 3, line).list(0).size(), 0u);
    EXPECT_EQ(approximate_neighbours(0, 10, 3, line).size(), 0u);
}

}  // namespace
}  // namespace sorvan::knn
