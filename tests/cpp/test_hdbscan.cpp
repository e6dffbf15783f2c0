#include "sorvan/clustering/hdbscan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "point_leaves.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/base/union_find.hpp"

namespace sorvan::hdbscan {
namespace {

using testing::Means;
using testing::point_leaves;
using testing::points_of;
using testing::random_points;
using Edges = std::vector<MstEdge>;
using Labels = std::vector<std::int64_t>;

constexpr double INF = std::numeric_limits<double>::infinity();

double total_weight(const Edges& edges) {
    double s = 0.0;
    for (const MstEdge& e : edges) s += e.weight;
    return s;
}

// The exact path as written out plainly: a full stable sort of every leaf's distance list, and Prim scanning the
// leaves in index order. Distances as the scalar loop forms them (fewer than 16 coordinates).
ReachabilityMst plain_exact(const LeafPoints& p, double m) {
    const std::size_t n = p.size();
    const auto d = [&](std::size_t a, std::size_t b) {
        double s = -0.0;
        for (std::size_t k = 0; k < p.dim; ++k) {
            const double e = p.means[a * p.dim + k] - p.means[b * p.dim + k];
            s += e * e;
        }
        return std::sqrt(s);
    };
    ReachabilityMst out;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::pair<double, double>> list;
        for (std::size_t j = 0; j < n; ++j) list.emplace_back(j == i ? 0.0 : d(i, j), p.weights[j]);
        std::stable_sort(list.begin(), list.end(), [](auto x, auto y) { return x.first < y.first; });
        double sum = 0.0, core = list.back().first;
        for (const auto& [dist, w] : list) {
            sum += w;
            if (sum >= m) {
                core = dist;
                break;
            }
        }
        out.core_distances.push_back(core);
    }
    const auto& core = out.core_distances;
    std::vector<double> key(n, INF);
    std::vector<std::size_t> parent(n, NONE);
    std::vector<bool> in(n, false);
    key[0] = 0.0;
    for (;;) {
        std::size_t u = NONE;
        double best = INF;
        for (std::size_t j = 0; j < n; ++j) {
            if (!in[j] && key[j] < best) best = key[j], u = j;
        }
        if (u == NONE) break;
        in[u] = true;
        if (parent[u] != NONE) out.edges.push_back({key[u], parent[u], u});
        for (std::size_t j = 0; j < n; ++j) {
            const double w = std::max({core[u], core[j], d(u, j)});
            if (!in[j] && w < key[j]) key[j] = w, parent[j] = u;
        }
    }
    return out;
}

TEST(MutualReachability, SmallTreesOnBothPaths) {
    struct Case {
        const char* name;
        Means means;
        std::vector<double> weights;
        std::uint64_t min_samples, graph_degree;
        std::vector<double> core;
        Edges edges;
    };
    const std::vector<Case> cases = {
        // Core distances [1, 1, 0]; w(0, 1) = 1, w(1, 2) = 2, w(0, 2) = 3.
        {"three leaves, exact", {{0}, {1}, {3}}, {2, 1, 4}, 3, 0, {1, 1, 0}, {{1, 0, 1}, {2, 1, 2}}},
        {"three leaves, kNN graph", {{0}, {1}, {3}}, {2, 1, 4}, 3, 1, {1, 1, 0}, {{1, 0, 1}, {2, 1, 2}}},
        {"two leaves", {{0, 0}, {3, 4}}, {1, 1}, 3, 0, {5, 5}, {{5, 0, 1}}},
        {"two leaves, kNN graph", {{0, 0}, {3, 4}}, {1, 1}, 3, 1, {5, 5}, {{5, 0, 1}}},
        // min_samples 0 is 1: every core distance is 0 and the tree is the Euclidean one.
        {"min_samples 0", {{0}, {4}, {1}}, {1, 1, 1}, 0, 0, {0, 0, 0}, {{1, 0, 2}, {3, 2, 1}}},
        // Less weight in all than m: each core distance is the distance to the farthest leaf.
        {"too little weight", {{0}, {1}, {3}}, {1, 1, 1}, 4, 0, {3, 2, 3}, {{3, 0, 1}, {3, 0, 2}}},
        // A leaf of weight 5 reaches 5 alone and needs its nearest neighbour for 6.
        {"own weight 5, m 5", {{0}, {2}, {7}}, {5, 1, 1}, 5, 0, {0, 2, 7}, {{2, 0, 1}, {7, 0, 2}}},
        {"own weight 5, m 6", {{0}, {2}, {7}}, {5, 1, 1}, 6, 0, {2, 2, 7}, {{2, 0, 1}, {7, 0, 2}}},
        // Equal means are at distance 0 and join at the larger core distance.
        {"equal means", {{1}, {1}, {9}}, {1, 2, 1}, 2, 0, {0, 0, 8}, {{0, 0, 1}, {8, 0, 2}}},
        // Equal keys: the lowest index joins first.
        {"equal keys", {{0}, {-1}, {1}}, {1, 1, 1}, 1, 0, {0, 0, 0}, {{1, 0, 1}, {1, 0, 2}}},
    };
    for (const Case& c : cases) {
        for (const std::uint64_t seed : {0ull, 7ull, 12345ull}) {
            const ReachabilityMst t =
                mutual_reachability(points_of(c.means, c.weights), c.min_samples, c.graph_degree, seed);
            EXPECT_EQ(t.core_distances, c.core) << c.name;
            EXPECT_EQ(t.edges, c.edges) << c.name;
        }
    }
}

TEST(MutualReachability, PoolSectionsGiveThePlainRulesBitForBit) {
    // 600 leaves: the core distances and the relaxation sweeps run on the worker pool in several blocks, and the
    // core distances sort only a prefix; none of it may change a bit. Small integer weights make many equal
    // partial sums.
    LeafPoints p = random_points(600, 3, 11);
    for (double& w : p.weights) w = std::floor(w);
    for (const std::uint64_t min_samples : {1ull, 7ull, 40ull, 5000ull}) {
        const ReachabilityMst got = mutual_reachability(p, min_samples, 0, 0);
        const ReachabilityMst want = plain_exact(p, static_cast<double>(min_samples));
        EXPECT_EQ(got.core_distances, want.core_distances) << min_samples;
        EXPECT_EQ(got.edges, want.edges) << min_samples;
    }
}

TEST(MutualReachability, KnnGraphPathGivesASortedSpanningTree) {
    const LeafPoints p = random_points(300, 4, 3);
    for (const std::uint64_t degree : {1ull, 5ull}) {
        const ReachabilityMst t = mutual_reachability(p, 6, degree, 21);
        ASSERT_EQ(t.edges.size(), 299u);
        for (std::size_t e = 0; e < t.edges.size(); ++e) {
            EXPECT_LT(t.edges[e].a, t.edges[e].b);
            if (e > 0) {
                EXPECT_LE(t.edges[e - 1].weight, t.edges[e].weight);
            }
        }
        UnionFind sets(300);
        for (const MstEdge& e : t.edges) sets.unite(e.a, e.b);
        for (std::size_t i = 1; i < 300; ++i) EXPECT_EQ(sets.find(i), sets.find(0));
        const ReachabilityMst again = mutual_reachability(p, 6, degree, 21);
        EXPECT_EQ(again.edges, t.edges);
        EXPECT_EQ(again.core_distances, t.core_distances);
    }
}

TEST(MutualReachability, ACompleteKnnGraphGivesTheExactTree) {
    // With degree n - 1 and n <= 65 every search finds every earlier leaf, so the graph is complete: the core
    // distances are the exact ones and the tree weighs what the exact minimum spanning tree weighs.
    const LeafPoints p = random_points(40, 2, 8);
    const ReachabilityMst exact = mutual_reachability(p, 9, 0, 0);
    for (const std::uint64_t seed : {1ull, 2ull}) {
        const ReachabilityMst knn = mutual_reachability(p, 9, 100, seed);
        EXPECT_EQ(knn.core_distances, exact.core_distances);
        EXPECT_NEAR(total_weight(knn.edges), total_weight(exact.edges), 1e-12);
    }
}

TEST(JoinComponents, EachFurtherComponentHangsOnLeafZero) {
    Edges edges = {{1.0, 1, 2}, {2.0, 3, 4}};
    join_components(6, edges, 9.0);
    EXPECT_EQ(edges, (Edges{{1.0, 1, 2}, {2.0, 3, 4}, {9.0, 0, 1}, {9.0, 0, 3}, {9.0, 0, 5}}));
    Edges tree = {{1.0, 0, 1}};
    join_components(2, tree, 9.0);
    EXPECT_EQ(tree, (Edges{{1.0, 0, 1}}));
}

TEST(FromMst, CondensedSelection) {
    struct Case {
        const char* name;
        std::vector<double> weights;
        Edges edges;
        std::uint64_t min_cluster_size;
        Labels labels;
        std::size_t n_clusters;
    };
    // The tree of four leaves of weight 5 at 0, 1, 10 and 11, in Prim order.
    const Edges four = {{1, 0, 1}, {9, 1, 2}, {1, 2, 3}};
    const std::vector<double> fives = {5, 5, 5, 5};
    const std::vector<Case> cases = {
        {"two pairs, size 5", fives, four, 5, {0, 0, 1, 1}, 2},
        {"two pairs, size 10", fives, four, 10, {0, 0, 1, 1}, 2},
        {"no split reaches size 11", fives, four, 11, {-1, -1, -1, -1}, 0},
        // Two leaves heavy enough: both clusters born at 1 / height, both selected, leaf 0 under the first child.
        {"two leaves", {3, 3}, {{2, 0, 1}}, 3, {0, 1}, 2},
        {"two leaves, reversed edge", {3, 3}, {{2, 1, 0}}, 3, {1, 0}, 2},
        // Size 0 makes every child big; the pairs outweigh their single leaves (which stay at stability 0).
        {"size 0", fives, four, 0, {0, 0, 1, 1}, 2},
        // A light leaf falls out of its pair's cluster and keeps that cluster's label.
        {"a leaf falls out of a selected cluster", {5, 5, 1, 5, 5}, {{1, 0, 1}, {2, 1, 2}, {9, 2, 3}, {1, 3, 4}}, 5,
         {0, 0, 0, 1, 1}, 2},
        // Height 0 gives lambda +inf, and cluster 1, born at +inf, splits at +inf again: its stability is NaN, so
        // its children win.
        {"zero heights", {5, 5, 5}, {{0, 0, 1}, {0, 1, 2}}, 5, {1, 2, 0}, 3},
        // Equal weights keep the list order: the edge listed first merges first.
        {"equal weights", {1, 1, 1}, {{1, 1, 2}, {1, 0, 1}}, 1, {0, 1, 1}, 2},
        {"equal weights, swapped", {1, 1, 1}, {{1, 0, 1}, {1, 1, 2}}, 1, {0, 0, 1}, 2},
    };
    for (const Case& c : cases) {
        const Hdbscan h = from_mst(c.weights.size(), c.weights, Edges(c.edges), c.min_cluster_size);
        EXPECT_EQ(h.labels, c.labels) << c.name;
        EXPECT_EQ(h.n_clusters, c.n_clusters) << c.name;
        EXPECT_EQ(h.min_cluster_weight, static_cast<double>(c.min_cluster_size)) << c.name;
    }
}

TEST(FromMst, PersistenceIsHowLongASelectedClusterHoldsTogether) {
    struct Case {
        const char* name;
        std::vector<double> weights;
        Edges edges;
        std::uint64_t min_cluster_size;
        std::vector<double> persistence;
    };
    const std::vector<Case> cases = {
        // Each pair is born at lambda 1/9 and splits into its two leaves at lambda 1: (1 - 1/9) * 10 / (10 / 9) = 8.
        {"two pairs", {5, 5, 5, 5}, {{1, 0, 1}, {9, 1, 2}, {1, 2, 3}}, 5, {8.0, 8.0}},
        // The light leaf falls out of the first pair at lambda 1/2 and stays with it: mass 11, stability
        // (1/2 - 1/9) * 1 + (1 - 1/9) * 10.
        {"a leaf falls out", {5, 5, 1, 5, 5}, {{1, 0, 1}, {2, 1, 2}, {9, 2, 3}, {1, 3, 4}}, 5,
         {((0.5 - 1.0 / 9.0) + (1.0 - 1.0 / 9.0) * 10.0) / (11.0 / 9.0), 8.0}},
        // A cluster of one leaf never loses a leaf.
        {"two leaves", {3, 3}, {{2, 0, 1}}, 3, {0.0, 0.0}},
        // Born at lambda +inf: no range to hold together over.
        {"zero heights", {5, 5, 5}, {{0, 0, 1}, {0, 1, 2}}, 5, {0.0, 0.0, 0.0}},
    };
    for (const Case& c : cases) {
        const Hdbscan h = from_mst(c.weights.size(), c.weights, Edges(c.edges), c.min_cluster_size);
        ASSERT_EQ(h.persistence.size(), h.n_clusters) << c.name;
        for (std::size_t l = 0; l < c.persistence.size(); ++l) {
            EXPECT_NEAR(h.persistence[l], c.persistence[l], 1e-12) << c.name << " cluster " << l;
        }
    }
}

TEST(FromMst, BrokenTreesAreProgramFaults) {
    const std::vector<double> w = {1, 1, 1};
    EXPECT_THROW(from_mst(3, w, Edges{{std::nan(""), 0, 1}, {1, 1, 2}}, 1), ProgramFault);
    EXPECT_THROW(from_mst(3, std::vector<double>{1, 1}, Edges{{1, 0, 1}, {1, 1, 2}}, 1), ProgramFault);
    EXPECT_THROW(from_mst(3, w, Edges{{1, 0, 1}, {1, 1, 0}}, 1), ProgramFault);
    EXPECT_THROW(from_mst(3, w, Edges{{1, 0, 3}}, 1), ProgramFault);
}

template <class F>
Hdbscan four_leaves(std::uint64_t min_cluster_size, std::uint64_t seed) {
    const auto leaves = point_leaves<F>({{0}, {1}, {10}, {11}}, {5, 5, 5, 5});
    return hdbscan_with(std::span<const F>(leaves), 2, min_cluster_size, 0, seed);
}

TEST(HdbscanHead, FourLeavesInEveryKindAndPrecision) {
    for (const std::uint64_t seed : {0ull, 99ull}) {  // the exact path does not read the seed
        EXPECT_EQ(four_leaves<Spherical<double>>(5, seed).labels, (Labels{0, 0, 1, 1}));
        EXPECT_EQ(four_leaves<Diagonal<float>>(10, seed).labels, (Labels{0, 0, 1, 1}));
        EXPECT_EQ(four_leaves<Full<double>>(10, seed).labels, (Labels{0, 0, 1, 1}));
        EXPECT_EQ(four_leaves<FdSketch<float>>(11, seed).labels, (Labels{-1, -1, -1, -1}));
        EXPECT_EQ(four_leaves<FdSketch<float>>(11, seed).n_clusters, 0u);
    }
}

TEST(HdbscanHead, NoLeafAndOneLeaf) {
    const std::vector<Diagonal<double>> none;
    const Hdbscan empty = hdbscan_with(std::span<const Diagonal<double>>(none), 2, 5, 0, 0);
    EXPECT_TRUE(empty.labels.empty());
    EXPECT_EQ(empty.n_clusters, 0u);
    const auto one = point_leaves<Diagonal<double>>({{3, 4}}, {1});
    const Hdbscan single = hdbscan_with(std::span<const Diagonal<double>>(one), 2, 50, 3, 0);
    EXPECT_EQ(single.labels, Labels{0});
    EXPECT_EQ(single.n_clusters, 1u);
}

TEST(HdbscanHead, SinglePrecisionIsTheWidenedDoubleRun) {
    // Weights and means that float rounds: the double run on the rounded values must give the float labels.
    SplitMix64 g(4);
    Means means;
    std::vector<double> weights, rounded_w;
    Means rounded_m;
    for (std::size_t i = 0; i < 120; ++i) {
        const double c = (i % 3) * 5.0;
        means.push_back({c + g.uniform() / 3.0, c * 0.5 + g.uniform() / 3.0});
        weights.push_back(1.0 + 3.1 * g.uniform());
        rounded_m.push_back({static_cast<float>(means.back()[0]), static_cast<float>(means.back()[1])});
        rounded_w.push_back(static_cast<float>(weights.back()));
    }
    const auto single = point_leaves<Spherical<float>>(means, weights);
    const auto wide = point_leaves<Spherical<double>>(rounded_m, rounded_w);
    for (const std::uint64_t degree : {0ull, 4ull}) {
        const Hdbscan a = hdbscan_with(std::span<const Spherical<float>>(single), 6, 20, degree, 1);
        const Hdbscan b = hdbscan_with(std::span<const Spherical<double>>(wide), 6, 20, degree, 1);
        EXPECT_EQ(a.labels, b.labels);
        EXPECT_EQ(a.n_clusters, 3u);
    }
}

}  // namespace
}  // namespace sorvan::hdbscan
