#include "sorvan/clustering/community.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "sorvan/base/random.hpp"

namespace sorvan::community {
namespace {

using Labels = std::vector<std::uint64_t>;

// A symmetric graph from undirected edges (a, b, weight); lists in ascending neighbour order.
using Edges = std::vector<std::tuple<std::size_t, std::size_t, double>>;

graph::Adjacency<double> undirected(std::size_t n, const Edges& edges) {
    std::vector<std::vector<graph::Link<double>>> lists(n);
    for (const auto& [a, b, w] : edges) {
        lists[a].push_back({b, w});
        lists[b].push_back({a, w});
    }
    graph::Adjacency<double> g;
    for (auto& list : lists) {
        std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.node < y.node; });
        g.links.insert(g.links.end(), list.begin(), list.end());
        g.close_list();
    }
    return g;
}

// `cliques` cliques of `size` nodes with unit edges, clique c joined to clique c + 1 by one edge.
graph::Adjacency<double> ring_of_cliques(std::size_t cliques, std::size_t size) {
    Edges edges;
    for (std::size_t c = 0; c < cliques; ++c) {
        for (std::size_t a = 0; a < size; ++a) {
            for (std::size_t b = a + 1; b < size; ++b) edges.emplace_back(c * size + a, c * size + b, 1.0);
        }
        edges.emplace_back(c * size, ((c + 1) % cliques) * size + 1, 1.0);
    }
    return undirected(cliques * size, edges);
}

TEST(Leiden, TwoNodesJoinExactlyWhenTheGainIsPositive) {
    struct Case {
        double w, resolution;
        bool cpm;
        Labels labels;
    };
    const std::vector<Case> cases = {
        {0.5, 1.0, false, {0, 0}},   // gain w - w / 2
        {0.5, 3.0, false, {0, 1}},   // gain w - 3w / 2
        {0.5, 0.25, true, {0, 0}},   // w > resolution
        {0.5, 0.5, true, {0, 1}},    // w = resolution: no strict gain
        {0.5, 0.75, true, {0, 1}},
    };
    for (const Case& c : cases) {
        for (std::uint64_t seed : {0u, 1u, 2u}) {
            EXPECT_EQ(detect(undirected(2, {{0, 1, c.w}}), c.resolution, c.cpm, seed), c.labels)
                << c.w << " " << c.resolution << " " << c.cpm;
        }
    }
}

TEST(Leiden, GraphsWithoutEdgesAndWithoutWeight) {
    EXPECT_EQ(detect(graph::Adjacency<double>{}, 1.0, false, 0), Labels{});
    EXPECT_EQ(detect(undirected(1, {}), 1.0, false, 0), Labels{0});
    EXPECT_EQ(detect(undirected(4, {}), 1.0, true, 0), (Labels{0, 1, 2, 3}));
    // Modularity with zero total weight and a NaN resolution: every gain is NaN, nobody moves.
    EXPECT_EQ(detect(undirected(3, {{0, 1, 0.0}, {1, 2, 0.0}}), 1.0, false, 5), (Labels{0, 1, 2}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(detect(undirected(3, {{0, 1, 1.0}, {1, 2, 1.0}}), nan, true, 5), (Labels{0, 1, 2}));
}

TEST(Leiden, FindsTheCliquesOfARingAndKeepsComponentsApart) {
    const auto ring = ring_of_cliques(6, 5);
    for (std::uint64_t seed : {0u, 7u, 123u}) {
        const Labels labels = detect(ring, 1.0, false, seed);
        for (std::size_t c = 0; c < 6; ++c) {
            for (std::size_t a = 0; a < 5; ++a) EXPECT_EQ(labels[c * 5 + a], c) << seed;  // first appearance order
        }
    }
    // Two triangles without a link between them never share a label, however low the CPM resolution.
    const auto apart = undirected(6, {{0, 1, 1}, {1, 2, 1}, {0, 2, 1}, {3, 4, 1}, {4, 5, 1}, {3, 5, 1}});
    EXPECT_EQ(detect(apart, 1e-9, true, 3), (Labels{0, 0, 0, 1, 1, 1}));
}

TEST(Leiden, LabelsAreDenseFromNodeZeroAndFollowTheSeed) {
    SplitMix64 g(4);
    Edges edges;
    for (std::size_t a = 0; a < 200; ++a) {
        for (int e = 0; e < 4; ++e) {
            const std::size_t b = g.below(200);
            if (b != a) edges.emplace_back(a, b, g.uniform());
        }
    }
    // Repeated pairs stay in the lists: a neighbour listed twice counts twice.
    const auto graph = undirected(200, edges);
    const Labels labels = detect(graph, 1.0, false, 9);
    EXPECT_EQ(labels, detect(graph, 1.0, false, 9));
    EXPECT_EQ(labels[0], 0u);
    std::uint64_t top = 0;
    for (const std::uint64_t l : labels) {
        EXPECT_LE(l, top + 1);  // each new label is the next number
        top = std::max(top, l);
    }
    EXPECT_GT(top, 1u);
}

TEST(Leiden, RelabelNumbersByFirstAppearance) {
    EXPECT_EQ(relabel(Labels{5, 5, 2, 7, 2}), (Labels{0, 0, 1, 2, 1}));
    EXPECT_EQ(relabel(Labels{}), Labels{});
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(relabel(Labels{big, 3, big, 0}), (Labels{0, 1, 0, 2}));
}

TEST(Leiden, SinglePrecisionTermsWidenExactly) {
    std::vector<linalg::Matrix<float>> m(2, linalg::Matrix<float>(2, 2));
    m[0](0, 1) = 0.1f;
    m[1](1, 0) = 1e30f;
    const auto wide = to_f64_tensors(std::move(m));
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0](0, 1), static_cast<double>(0.1f));
    EXPECT_EQ(wide[1](1, 0), static_cast<double>(1e30f));
    EXPECT_EQ(wide[1].rows(), 2u);
}

}  // namespace
}  // namespace sorvan::community
