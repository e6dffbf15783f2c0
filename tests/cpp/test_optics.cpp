/*
 * Checks the ordering of leaves by reachability at two levels. prim_order is first driven with
 * small hand-written edge lists, then with a real mutual-reachability tree, where the order and
 * weights can be verified without knowing them in advance. The readout tests then run the whole
 * path from weighted leaves to order, reachability, core distances and weights. Results are
 * compared exactly.
 */
#include "sorvan/diagnostics/optics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "point_leaves.hpp"
#include "sorvan/base/fault.hpp"

namespace sorvan::optics {
namespace {

using testing::point_leaves;
using testing::random_points;
using Edges = std::vector<hdbscan::MstEdge>;
using Order = std::vector<std::size_t>;
using Reach = std::vector<double>;

constexpr double INF = std::numeric_limits<double>::infinity();

// Edges are written as weight and two leaves. In the first case leaf 0 offers leaf 1 at 3 and leaf
// 2 at 1; taking leaf 2 uncovers leaf 3 at 2, which also precedes leaf 1.
TEST(PrimOrder, Sweeps) {
    struct Case {
        const char* name;
        std::size_t n;
        Edges edges;
        Order order;
        Reach reach;
    };
    const std::vector<Case> cases = {
        // A lighter edge is taken before heavier frontier edges pushed earlier.
        {"lighter first", 4, {{3, 0, 1}, {1, 0, 2}, {2, 2, 3}}, {0, 2, 3, 1}, {INF, 1, 2, 3}},
        {"equal keys: the smaller leaf", 3, {{1, 0, 2}, {1, 0, 1}}, {0, 1, 2}, {INF, 1, 1}},
        // A forest: every further component starts at its smallest leaf, in increasing order, at +inf.
        {"forest", 5, {{2, 3, 4}, {1, 1, 0}}, {0, 1, 2, 3, 4}, {INF, 1, INF, INF, 2}},
    };
    for (const Case& c : cases) {
        const auto [order, reach] = prim_order(c.n, c.edges);
        EXPECT_EQ(order, c.order) << c.name;
        EXPECT_EQ(reach, c.reach) << c.name;
    }
    // With two leaves the valid indices are 0 and 1, so an edge that names leaf 2 must raise a
    // fault.
    EXPECT_THROW(prim_order(2, Edges{{1, 0, 2}}), ProgramFault);
}

// Each leaf after the first enters through one tree edge, so the 199 finite reachabilities are the
// 199 edge weights in another order. Sorting both sides removes the order.
TEST(PrimOrder, ASpanningTreeGivesEachEdgeWeightOnce) {
    const hdbscan::LeafPoints p = random_points(200, 3, 5);
    const hdbscan::ReachabilityMst tree = hdbscan::mutual_reachability(p, 4, 0, 0);
    const auto [order, reach] = prim_order(200, tree.edges);
    Order sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(sorted[i], i);
    EXPECT_EQ(order[0], 0u);
    EXPECT_EQ(reach[0], INF);
    Reach finite(reach.begin() + 1, reach.end()), weights;
    for (const auto& e : tree.edges) weights.push_back(e.weight);
    std::sort(finite.begin(), finite.end());
    std::sort(weights.begin(), weights.end());
    EXPECT_EQ(finite, weights);
}

TEST(Readout, NoneOneAndMoreLeaves) {
    const std::vector<Diagonal<float>> none;
    const Readout empty = reachability(std::span<const Diagonal<float>>(none), 5, 0, 0);
    EXPECT_TRUE(empty.order.empty() && empty.reachability.empty() && empty.core_distances.empty() &&
                empty.weights.empty());

    // A float tree reports its weights as floats.
    const double w = 1.0 / 3.0;
    const auto one = point_leaves<Diagonal<float>>({{2, 2}}, {w});
    const Readout single = reachability(std::span<const Diagonal<float>>(one), 5, 3, 0);
    EXPECT_EQ(single.order, std::vector<std::int64_t>{0});
    EXPECT_EQ(single.reachability, Reach{INF});
    EXPECT_EQ(single.core_distances, Reach{0.0});
    // One third has no exact binary form, so its float rounding differs from the double and
    // reveals which precision was reported.
    EXPECT_EQ(single.weights, Reach{static_cast<float>(w)});

    // The three leaves at 0, 1 and 3 (weights 2, 1, 4, min_samples 3): tree edges (1, 0, 1) and (2, 1, 2).
    const auto three = point_leaves<Spherical<double>>({{0}, {1}, {3}}, {2, 1, 4});
    for (const std::uint64_t degree : {0ull, 1ull}) {
        const Readout r = reachability(std::span<const Spherical<double>>(three), 3, degree, 0);
        EXPECT_EQ(r.order, (std::vector<std::int64_t>{0, 1, 2}));
        EXPECT_EQ(r.reachability, (Reach{INF, 1, 2}));
        // Leaf 2 weighs 4 and meets min_samples alone, hence 0. Leaves 0 and 1 weigh 2 and 1 and
        // reach 3 only together, at distance 1.
        EXPECT_EQ(r.core_distances, (Reach{1, 1, 0}));
        EXPECT_EQ(r.weights, (Reach{2, 1, 4}));
    }
}

}  // namespace
}  // namespace sorvan::optics
