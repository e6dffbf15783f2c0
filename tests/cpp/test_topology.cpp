#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "sorvan/summary/feature.hpp"
#include "sorvan/diagnostics/topology.hpp"
#include "sorvan/io/text.hpp"
#include "sorvan/summary/tree_state.hpp"
#include "sorvan/base/union_find.hpp"

#include "hierarchy_leaves.hpp"

namespace sorvan {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
using Members = std::vector<std::vector<std::uint64_t>>;

using testing_leaves::leaf;

// Unit-weight spherical leaves on a line.
std::vector<Spherical<double>> on_line(const std::vector<double>& xs) {
    std::vector<Spherical<double>> out;
    for (const double x : xs) out.push_back(leaf<Spherical<double>>({x}, 1.0));
    return out;
}

template <class F>
MapperGraph mapper_of(const std::vector<F>& leaves, const MapperParams& p) {
    Expected<MapperGraph> g = topology::mapper(std::span<const F>(leaves), p);
    EXPECT_TRUE(g.ok()) << g.error();
    return std::move(*g);
}

Members members_of(const MapperGraph& g) {
    Members out;
    for (const MapperNode& n : g.nodes) out.push_back(n.members);
    return out;
}

MapperParams one_interval(double link_scale = 1.0) {
    MapperParams p;
    p.lens = {Lens::Coordinate, 0};
    p.resolution = 1;
    p.link_scale = link_scale;
    return p;
}

std::vector<double> lens_of(const std::vector<double>& xs, Lens lens) {
    const std::vector<double> radii(xs.size(), 0.0);
    return topology::lens_values(xs, radii, 1, lens);
}

// ---------------------------------------------------------------------------------------------------------------
// Lenses
// ---------------------------------------------------------------------------------------------------------------

TEST(MapperLens, LeavesAtZeroOneAndThree) {
    const std::vector<double> xs = {0, 1, 3};
    struct Case {
        Lens lens;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {{Lens::Density, 1}, {1.0, 1.0, 0.5}},
        {{Lens::Density, 0}, {1.0, 1.0, 0.5}},  // k = 0 counts as 1
        {{Lens::Density, 2}, {0.5, 1.0 / 1.5, 0.4}},
        {{Lens::Density, 9}, {0.5, 1.0 / 1.5, 0.4}},  // k beyond n - 1 averages all others
        {{Lens::Eccentricity, 0}, {2.0, 1.5, 2.5}},
        {{Lens::L2Norm, 0}, {0.0, 1.0, 3.0}},
        {{Lens::Coordinate, 0}, {0.0, 1.0, 3.0}},
        {{Lens::Coordinate, 1}, {0.0, 0.0, 0.0}},  // an index at the dimension reads 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lens_of(xs, c.lens), c.expected) << "kind " << c.lens.kind << " payload " << c.lens.payload;
    }
}

TEST(MapperLens, FewLeavesAndCoincidentLeaves) {
    for (const Lens::Kind kind : {Lens::Density, Lens::Radius, Lens::L2Norm, Lens::Coordinate, Lens::Eccentricity}) {
        EXPECT_TRUE(lens_of({}, {kind, 1}).empty());
    }
    EXPECT_EQ(lens_of({4.0}, {Lens::Density, 5}), std::vector<double>{0.0});
    EXPECT_EQ(lens_of({4.0}, {Lens::Eccentricity, 0}), std::vector<double>{0.0});
    // Two leaves on one centroid have nearest distance 0; the third sees them at 1.
    EXPECT_EQ(lens_of({2.0, 2.0, 3.0}, {Lens::Density, 1}), (std::vector<double>{INF, INF, 1.0}));
    // Radius copies the radii it is given.
    EXPECT_EQ(topology::lens_values(std::vector<double>{0, 1}, std::vector<double>{0.25, 7}, 1, {Lens::Radius, 0}),
              (std::vector<double>{0.25, 7}));
}

TEST(MapperLens, RadiusOfEachFeatureKind) {
    auto spherical = leaf<Spherical<double>>({0, 0, 0, 0}, 2.0);
    spherical.ssd = 8.0;
    EXPECT_EQ(topology::leaf_radius(spherical), 2.0);
    auto fd = leaf<FdSketch<double>>({0, 0, 0}, 4.0);
    fd.lost = 9.0;  // an all-zero sketch with lost energy
    EXPECT_EQ(topology::leaf_radius(fd), 1.5);
    auto full = leaf<Full<double>>({0, 0}, 2.0);
    full.scatter = {2.0, 5.0, 6.0};  // the off-diagonal 5 is not part of the trace
    EXPECT_EQ(topology::leaf_radius(full), 2.0);
    auto weightless = leaf<Diagonal<double>>({1, 1}, 0.0);
    weightless.ssd = {3.0, 3.0};
    EXPECT_EQ(topology::leaf_radius(weightless), 0.0);
    // A weight that rounds to 0 in single precision gives radius 0 there, not in double precision.
    auto tiny32 = leaf<Spherical<float>>({0.0f}, 1e-46);
    tiny32.ssd = 1e-46;
    EXPECT_EQ(topology::leaf_radius(tiny32), 0.0);
    auto tiny64 = leaf<Spherical<double>>({0.0}, 1e-46);
    tiny64.ssd = 1e-46;
    EXPECT_EQ(topology::leaf_radius(tiny64), 1.0);
}

// ---------------------------------------------------------------------------------------------------------------
// Cover
// ---------------------------------------------------------------------------------------------------------------

// The cover as written: every leaf against every interval.
topology::detail::Cover cover_by_scan(const std::vector<double>& lens, std::uint64_t resolution, double gain) {
    topology::detail::Cover out;
    double lo = INF, hi = -INF;
    for (const double v : lens) {
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    if (lo > hi) lo = hi = 0.0;
    const std::uint64_t r = std::max<std::uint64_t>(resolution, 1);
    const double width = hi > lo ? (hi - lo) / static_cast<double>(r) : 1.0;
    const double g = std::isnan(gain) ? gain : std::min(0.999, std::max(gain, 0.0));
    const double half = (g * width) * 0.5;
    for (const double v : lens) out.values.push_back(std::isfinite(v) ? v : lo);
    for (std::uint64_t k = 0; k < r; ++k) {
        const double low = (k == 0 ? lo : static_cast<double>(k) * width + lo) - half;
        const double high = (k == r - 1 ? hi : static_cast<double>(k + 1) * width + lo) + half;
        topology::detail::Interval interval{k, {}};
        for (std::size_t i = 0; i < lens.size(); ++i) {
            if (low <= out.values[i] && out.values[i] <= high) interval.members.push_back(i);
        }
        if (!interval.members.empty()) out.intervals.push_back(std::move(interval));
    }
    return out;
}

TEST(MapperCover, BisectionFindsTheIntervalsOfTheScan) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> uniform(-3.0, 5.0);
    std::vector<std::vector<double>> lens_sets = {
        {},
        {2.5},
        {1.0, 1.0, 1.0},                                     // one value: width 1, interval 0 only
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},                  // values on the bounds of gain 0
        {INF, 3.0, -INF, std::nan(""), 4.0, 3.5},           // non-finite values sit at lo
        {-1e308, 1e308, 0.0},                               // the width overflows
        {1e16, 1e16 + 2, 1e16 + 4},                         // the width is below the spacing of lo
        {1e6, 1e6 + 1e-4, 1e6 + 2e-4},                      // fine intervals, still told apart
        {1.0, 1.0 + 0x1p-52, 1.0 + 0x1p-51},                // a range of two ulps: bounds round together
    };
    std::vector<double> random(300);
    for (double& v : random) v = uniform(gen);
    lens_sets.push_back(random);
    for (const auto& lens : lens_sets) {
        for (const std::uint64_t r : {0, 1, 2, 3, 7, 10, 64, 1000}) {
            for (const double gain : {-1.0, 0.0, 0.3, 0.5, 0.999, 2.0, std::nan("")}) {
                const auto covered = topology::detail::cover(lens, r, gain);
                const auto scan = cover_by_scan(lens, r, gain);
                ASSERT_TRUE(covered.ok()) << covered.error();
                const auto& fast = *covered;
                ASSERT_EQ(fast.values.size(), scan.values.size());
                for (std::size_t i = 0; i < fast.values.size(); ++i) EXPECT_EQ(fast.values[i], scan.values[i]);
                ASSERT_EQ(fast.intervals.size(), scan.intervals.size()) << "r " << r << " gain " << gain;
                for (std::size_t k = 0; k < fast.intervals.size(); ++k) {
                    EXPECT_EQ(fast.intervals[k].bin, scan.intervals[k].bin);
                    EXPECT_EQ(fast.intervals[k].members, scan.intervals[k].members);
                }
            }
        }
    }
}

TEST(MapperCover, ResolutionsPastDoublesAndMembershipsThatCannotBeHeldAreRefused) {
    // Past 2^53 intervals neighbouring bounds round together over any range: refused before anything is placed.
    const std::vector<double> unit = {0.0, 0.5, 1.0};
    for (const std::uint64_t r : {topology::detail::MAX_RESOLUTION + 1, std::uint64_t{1} << 62,
                                  std::numeric_limits<std::uint64_t>::max()}) {
        const auto past = topology::detail::cover(unit, r, 0.3);
        ASSERT_FALSE(past.ok());
        EXPECT_EQ(past.error(), "resolution " + std::to_string(r) +
                                    " is past 2^53 = 9007199254740992 intervals, beyond which the bounds of "
                                    "neighbouring cover intervals round to the same values and cannot be told "
                                    "apart; use a smaller resolution");
    }
    EXPECT_TRUE(topology::detail::cover(unit, topology::detail::MAX_RESOLUTION, 0.3).ok());
    // A range of one ulp and 2^53 intervals: their bounds round to the two values, so each of 128 values lies in
    // every interval, 2^60 memberships in all.
    std::vector<double> ulp_apart(128);
    for (std::size_t i = 0; i < ulp_apart.size(); ++i) ulp_apart[i] = i % 2 == 0 ? 1.0 : 1.0 + 0x1p-52;
    const auto refused = topology::detail::cover(ulp_apart, topology::detail::MAX_RESOLUTION, 0.3);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "resolution 9007199254740992 places the leaves in more cover intervals than can be held in memory; "
              "use a smaller resolution");
    // 100 intervals over the same range: each value lies in the intervals whose bounds hold it, many of them.
    const auto narrow = topology::detail::cover(std::vector<double>{1.0, 1.0 + 0x1p-52}, 100, 0.3);
    ASSERT_TRUE(narrow.ok()) << narrow.error();
    EXPECT_GT(narrow->intervals.size(), 3u);
    const std::vector<double> lens = {0.0, 0.5, 1.0};
    // A billion intervals of a unit range are told apart: each value lies in one or two of them, at no cost.
    const std::uint64_t r = 1'000'000'000;
    const auto fine = topology::detail::cover(lens, r, 0.3);
    ASSERT_TRUE(fine.ok()) << fine.error();
    EXPECT_EQ(fine->intervals.front().bin, 0u);
    EXPECT_EQ(fine->intervals.back().bin, r - 1);
    EXPECT_LE(fine->intervals.size(), 6u);
    // One lens value: width 1 and a single interval, however many there are.
    const auto flat = topology::detail::cover(std::vector<double>{2.0, 2.0}, std::numeric_limits<std::uint64_t>::max(),
                                              0.5);
    ASSERT_TRUE(flat.ok());
    ASSERT_EQ(flat->intervals.size(), 1u);
    EXPECT_EQ(flat->intervals[0].members, (std::vector<std::uint64_t>{0, 1}));
}

TEST(MapperCover, AGraphBeyondTheRoomIsRefusedAtItsSize) {
    // Three values two ulps apart under 2^12 intervals: rounding merges the bounds of neighbouring intervals, so each
    // value lies in thousands of them, and every two of those that hold one value give an edge.
    const std::vector<double> lens = {1.0, 1.0 + 0x1p-52, 1.0 + 0x1p-51};
    const std::uint64_t r = 4096;
    const std::size_t dim = 5;
    const auto unbounded = topology::detail::cover(lens, r, 0.3);
    ASSERT_TRUE(unbounded.ok()) << unbounded.error();
    std::vector<double> per_leaf(lens.size(), 0.0);
    for (const auto& interval : unbounded->intervals) {
        for (const std::uint64_t leaf : interval.members) per_leaf[leaf] += 1.0;
    }
    double memberships = 0.0, pairs = 0.0;
    for (const double c : per_leaf) {
        memberships += c;
        pairs += c * (c - 1.0) / 2.0;
    }
    ASSERT_GT(pairs, 1e5);
    const double need = topology::detail::graph_bytes(memberships, pairs, dim);
    const auto room = static_cast<std::uint64_t>(need);
    EXPECT_TRUE(topology::detail::cover(lens, r, 0.3, {dim, room}).ok());
    const auto refused = topology::detail::cover(lens, r, 0.3, {dim, room - 1});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "resolution 4096 gives the 3 leaves a graph of up to " +
                                   io::rounded_decimal(memberships, 3) + " nodes and " +
                                   io::rounded_decimal(pairs, 3) + " edges, which would take " +
                                   io::bytes_text(need, io::ByteUnits::Decimal) + ", more than the " +
                                   io::bytes_text(need - 1.0, io::ByteUnits::Decimal) +
                                   " this process may take; use a smaller resolution");
    // Ordinary intervals hold each value once or twice: a little room is enough.
    EXPECT_TRUE(topology::detail::cover(std::vector<double>{0.0, 0.5, 1.0}, 10, 0.3, {dim, 10'000}).ok());
}

// ---------------------------------------------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------------------------------------------

TEST(MapperNodes, LinkageAtTheMedianGap) {
    struct Case {
        std::vector<double> xs;
        double link_scale;
        Members expected;
    };
    const Case cases[] = {
        // Gaps [1, 1, 2]: the median is 1.
        {{0, 1, 3}, 1.0, {{0, 1}, {2}}},
        {{0, 1, 3}, 2.0, {{0, 1, 2}}},
        {{0, 1, 3}, 0.5, {{0}, {1}, {2}}},
        // Gaps 1, 1, 2, 5: the threshold is the gap at index 2 of the sorted four, not the mean of the middle two.
        {{0, 1, 3, 8}, 1.0, {{0, 1, 2}, {3}}},
        // Two leaves at distance d link exactly when link_scale is at least 1.
        {{0, 2.5}, 1.0, {{0, 1}}},
        {{0, 2.5}, 0.999, {{0}, {1}}},
        // Components come out by their smallest leaf, whatever order the links were made in.
        {{9, 0, 10, 1}, 1.0, {{0, 2}, {1, 3}}},
        // A negative or NaN scale links nothing when the gap is positive.
        {{0, 1}, -1.0, {{0}, {1}}},
        {{0, 1}, std::nan(""), {{0}, {1}}},
    };
    for (const Case& c : cases) {
        const MapperGraph g = mapper_of(on_line(c.xs), one_interval(c.link_scale));
        EXPECT_EQ(members_of(g), c.expected) << "scale " << c.link_scale;
        EXPECT_TRUE(g.edges.empty());  // one interval: no leaf lies in two nodes
    }
}

TEST(MapperNodes, MassCentroidAndLens) {
    std::vector<Spherical<double>> leaves = {leaf<Spherical<double>>({0, 4}, 1.0), leaf<Spherical<double>>({1, 0}, 3.0),
                                             leaf<Spherical<double>>({10, 10}, 2.0)};
    MapperParams p = one_interval(1e9);  // everything links
    const MapperGraph g = mapper_of(leaves, p);
    ASSERT_EQ(g.nodes.size(), 1u);
    EXPECT_EQ(g.nodes[0].mass, 6.0);
    EXPECT_EQ(g.nodes[0].centroid, (std::vector<double>{23.0 / 6.0, 24.0 / 6.0}));
    EXPECT_EQ(g.nodes[0].lens, 11.0 / 3.0);
    EXPECT_EQ(g.nodes[0].bin, 0u);

    // The threshold is inclusive: a component of exactly min_node_mass survives.
    p.min_node_mass = 6.0;
    EXPECT_EQ(mapper_of(leaves, p).nodes.size(), 1u);
    p.min_node_mass = std::nextafter(6.0, INF);
    EXPECT_TRUE(mapper_of(leaves, p).nodes.empty());
    p.min_node_mass = std::nan("");
    EXPECT_EQ(mapper_of(leaves, p).nodes.size(), 1u);

    // Weightless leaves make a node of mass 0 whose centroid stays the unnormalised sum, all zeros.
    for (auto& f : leaves) f.w = 0.0;
    p.min_node_mass = 0.0;
    const MapperGraph weightless = mapper_of(leaves, p);
    ASSERT_EQ(weightless.nodes.size(), 1u);
    EXPECT_EQ(weightless.nodes[0].mass, 0.0);
    EXPECT_EQ(weightless.nodes[0].centroid, (std::vector<double>{0.0, 0.0}));
}

TEST(MapperNodes, SingleLeafAndNoLeaf) {
    const std::vector<Diagonal<double>> none;
    const MapperGraph empty = mapper_of(none, MapperParams{});
    EXPECT_TRUE(empty.nodes.empty() && empty.edges.empty() && empty.edge_overlap.empty() &&
                empty.branch_points.empty() && empty.bridges.empty());

    // A single-precision leaf reports its weight rounded to single precision; the density lens of one leaf is 0.
    const std::vector<Diagonal<float>> one = {leaf<Diagonal<float>>({1.0f, 2.0f}, 0.1)};
    const MapperGraph g = mapper_of(one, MapperParams{});
    ASSERT_EQ(g.nodes.size(), 1u);
    EXPECT_EQ(g.nodes[0].members, std::vector<std::uint64_t>{0});
    EXPECT_EQ(g.nodes[0].mass, 0.10000000149011612);
    EXPECT_EQ(g.nodes[0].lens, 0.0);
    EXPECT_EQ(g.nodes[0].bin, 0u);
    const auto diagram = g.persistence_diagram(true);
    ASSERT_EQ(diagram.size(), 1u);
    EXPECT_EQ(diagram[0].birth, 0.0);
    EXPECT_EQ(diagram[0].death, INF);
}

TEST(MapperNodes, NaNGainCoversNothing) {
    MapperParams p;
    p.gain = std::nan("");
    const MapperGraph g = mapper_of(on_line({0, 1, 2, 5}), p);
    EXPECT_TRUE(g.nodes.empty());
}

TEST(MapperNodes, BhattacharyyaLink) {
    // Equal means and variances: distance 0, so the two link even at a threshold of 0.
    std::vector<Diagonal<double>> twins = {leaf<Diagonal<double>>({1, 1}, 2.0), leaf<Diagonal<double>>({1, 1}, 2.0),
                                           leaf<Diagonal<double>>({1, 4}, 2.0)};
    for (auto& f : twins) f.ssd = {2.0, 8.0};
    MapperParams p = one_interval(0.0);
    p.link = MapperLink::Bhattacharyya;
    EXPECT_EQ(members_of(mapper_of(twins, p)), (Members{{0, 1}, {2}}));

    // The distance itself: equal variances (1, 4) with means 3 apart in the first coordinate give
    // (9 / 8) / (1 + 1e-12), the log terms cancelling exactly; variances 1 and 4 alone give 0.5 ln(2.5 / 2).
    const std::vector<double> m0 = {0, 0}, m1 = {3, 0}, v = {1, 4};
    EXPECT_EQ(topology::bhattacharyya_distance(m0, v, m1, v), (3.0 * (3.0 * 0.125)) / (1.0 + 1e-12));
    EXPECT_NEAR(topology::bhattacharyya_distance(std::vector<double>{0}, std::vector<double>{1},
                                                      std::vector<double>{0}, std::vector<double>{4}),
                0.5 * std::log(2.5 / 2.0), 1e-11);
    // Negative and NaN variances count as 0 and are floored at 1e-12.
    EXPECT_EQ(topology::bhattacharyya_distance(std::vector<double>{0}, std::vector<double>{-1},
                                               std::vector<double>{0}, std::vector<double>{std::nan("")}),
              0.0);
}

// ---------------------------------------------------------------------------------------------------------------
// Edges, branch points and bridges
// ---------------------------------------------------------------------------------------------------------------

std::vector<MapperEdge> edges_of(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> pairs) {
    std::vector<MapperEdge> out;
    for (const auto& [a, b] : pairs) out.push_back({a, b, 1});
    return out;
}

TEST(MapperBridges, SmallGraphs) {
    struct Case {
        std::size_t n;
        std::vector<MapperEdge> edges;
        std::vector<std::uint64_t> bridges;
        std::vector<std::uint64_t> branch_points;
    };
    const Case cases[] = {
        {4, edges_of({{0, 1}, {1, 2}, {1, 3}, {2, 3}}), {0}, {1}},  // the cycle 1-2-3 holds no bridge
        {3, edges_of({{0, 1}, {1, 2}}), {0, 1}, {}},                // degree 2 is no branch point
        {5, edges_of({{3, 4}}), {0}, {}},                           // isolated nodes start searches of their own
        {6, edges_of({{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}}), {6}, {2, 3}},
        {2, edges_of({{0, 1}, {0, 1}}), {}, {}},                    // a parallel edge is never a bridge
        {0, {}, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(topology::find_bridges(c.n, c.edges), c.bridges);
        EXPECT_EQ(topology::branch_points(c.n, c.edges), c.branch_points);
    }

    // A path of 100000 nodes: every edge is a bridge, and the search does not recurse.
    std::vector<MapperEdge> path;
    for (std::uint64_t v = 0; v + 1 < 100000; ++v) path.push_back({v, v + 1, 1});
    EXPECT_EQ(topology::find_bridges(100000, path).size(), path.size());
}

// Leaves around a noisy circle of radius 5 (n leaves, unit weight, some scatter) and, with `tail`, a line of
// leaves leaving it.
std::vector<Diagonal<double>> circle_leaves(std::size_t n, std::uint64_t seed, bool tail) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::vector<Diagonal<double>> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
        auto f = leaf<Diagonal<double>>({5 * std::cos(t) + noise(gen), 5 * std::sin(t) + noise(gen)},
                                        1.0 + static_cast<double>(i % 3));
        f.ssd = {0.01 * f.w, 0.02 * f.w};
        out.push_back(std::move(f));
    }
    if (tail) {
        for (std::size_t i = 1; i <= n / 4; ++i) {
            auto f = leaf<Diagonal<double>>({5.0 + 0.3 * static_cast<double>(i), noise(gen)}, 1.0);
            f.ssd = {0.01, 0.01};
            out.push_back(std::move(f));
        }
    }
    return out;
}

// Every structural promise of a graph, checked against brute force.
void expect_consistent(const MapperGraph& g, std::size_t n_leaves) {
    const std::size_t n = g.nodes.size();
    std::vector<std::set<std::uint64_t>> sets(n);
    for (std::size_t v = 0; v < n; ++v) {
        const MapperNode& node = g.nodes[v];
        ASSERT_FALSE(node.members.empty());
        for (std::size_t i = 0; i < node.members.size(); ++i) {
            ASSERT_LT(node.members[i], n_leaves);
            if (i > 0) {
                EXPECT_LT(node.members[i - 1], node.members[i]);
            }
        }
        sets[v].insert(node.members.begin(), node.members.end());
        if (v > 0) {
            const MapperNode& prev = g.nodes[v - 1];
            EXPECT_LE(prev.bin, node.bin);
            if (prev.bin == node.bin) {
                EXPECT_LT(prev.members.front(), node.members.front());  // by smallest member within a bin
                for (const std::uint64_t l : node.members) EXPECT_EQ(sets[v - 1].count(l), 0u);
            }
        }
    }
    // Edges are exactly the pairs that share leaves, with their counts, ascending.
    std::vector<MapperEdge> expected;
    for (std::uint64_t a = 0; a < n; ++a) {
        for (std::uint64_t b = a + 1; b < n; ++b) {
            std::uint64_t w = 0;
            for (const std::uint64_t l : sets[a]) w += sets[b].count(l);
            if (w > 0) expected.push_back({a, b, w});
        }
    }
    ASSERT_EQ(g.edges.size(), expected.size());
    for (std::size_t e = 0; e < expected.size(); ++e) {
        EXPECT_EQ(g.edges[e].a, expected[e].a);
        EXPECT_EQ(g.edges[e].b, expected[e].b);
        EXPECT_EQ(g.edges[e].w, expected[e].w);
    }
    ASSERT_EQ(g.edge_overlap.size(), g.edges.size());
    for (const double o : g.edge_overlap) {
        EXPECT_GE(o, 0.0);
        EXPECT_LE(o, 1.0);
    }
    std::vector<std::uint64_t> degree(n, 0), branch;
    for (const MapperEdge& e : g.edges) {
        ++degree[e.a];
        ++degree[e.b];
    }
    for (std::uint64_t v = 0; v < n; ++v)
        if (degree[v] > 2) branch.push_back(v);
    EXPECT_EQ(g.branch_points, branch);
    // A bridge is an edge whose removal adds a component.
    auto components_without = [&](std::size_t skip) {
        UnionFind uf(n);
        for (std::size_t e = 0; e < g.edges.size(); ++e)
            if (e != skip) uf.unite(g.edges[e].a, g.edges[e].b);
        std::set<std::size_t> roots;
        for (std::size_t v = 0; v < n; ++v) roots.insert(uf.find(v));
        return roots.size();
    };
    const std::size_t components = components_without(g.edges.size());
    std::vector<std::uint64_t> bridges;
    for (std::size_t e = 0; e < g.edges.size(); ++e)
        if (components_without(e) > components) bridges.push_back(e);
    EXPECT_EQ(g.bridges, bridges);
    for (const bool by_lens : {false, true}) {
        const auto diagram = g.persistence_diagram(by_lens);
        EXPECT_EQ(diagram.size(), n);
        std::size_t infinite = 0;
        for (const PersistencePair& p : diagram) infinite += p.death == INF;
        EXPECT_EQ(infinite, components);
    }
}

TEST(MapperGraphs, CircleWithATailAgainstBruteForce) {
    const auto leaves = circle_leaves(120, 3, true);
    for (const Lens lens : {Lens{Lens::Coordinate, 0}, Lens{Lens::Coordinate, 1}, Lens{Lens::Density, 5},
                            Lens{Lens::Eccentricity, 0}, Lens{Lens::L2Norm, 0}}) {
        for (const MapperLink link : {MapperLink::Centroid, MapperLink::Bhattacharyya}) {
            MapperParams p;
            p.lens = lens;
            p.link = link;
            p.resolution = 8;
            p.gain = 0.4;
            p.link_scale = 2.0;
            const MapperGraph g = mapper_of(leaves, p);
            SCOPED_TRACE(testing::Message() << "lens " << lens.kind << " link " << static_cast<int>(link));
            ASSERT_FALSE(g.edges.empty());
            expect_consistent(g, leaves.size());
        }
    }
    // The first coordinate cuts the circle into arcs: the loop shows as a cycle (edges not all bridges) and the
    // tail hangs off it at a branch point.
    MapperParams p;
    p.lens = {Lens::Coordinate, 0};
    p.resolution = 8;
    p.gain = 0.4;
    p.link_scale = 3.0;
    const MapperGraph g = mapper_of(leaves, p);
    EXPECT_LT(g.bridges.size(), g.edges.size());
    EXPECT_FALSE(g.branch_points.empty());
}

TEST(MapperGraphs, EdgesCountSharedLeaves) {
    struct Case {
        std::vector<double> xs;
        double gain;
        Members nodes;
        std::vector<std::uint64_t> weights;  // of the one edge (0, 1), if any
    };
    // Two intervals over a line, everything within one interval linked.
    const Case cases[] = {
        // [0, 3.75] and [2.25, 6] share the leaves at 2.5, 3 and 3.5: one edge of weight 3.
        {{0, 1, 2, 2.5, 3, 3.5, 4, 6}, 0.5, {{0, 1, 2, 3, 4, 5}, {3, 4, 5, 6, 7}}, {3}},
        // With gain 0 the intervals only touch: only a leaf on the shared bound lies in both.
        {{0, 1, 2, 3.5, 6}, 0.0, {{0, 1, 2}, {3, 4}}, {}},
        {{0, 1, 2, 3, 4, 6}, 0.0, {{0, 1, 2, 3}, {3, 4, 5}}, {1}},
    };
    MapperParams p = one_interval(100.0);
    p.resolution = 2;
    for (const Case& c : cases) {
        p.gain = c.gain;
        const MapperGraph g = mapper_of(on_line(c.xs), p);
        ASSERT_EQ(members_of(g), c.nodes) << "gain " << c.gain;
        std::vector<std::uint64_t> weights;
        for (const MapperEdge& e : g.edges) {
            EXPECT_EQ(std::make_pair(e.a, e.b), std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
            weights.push_back(e.w);
        }
        EXPECT_EQ(weights, c.weights);
        EXPECT_EQ(g.bridges, std::vector<std::uint64_t>(c.weights.size(), 0));
        EXPECT_TRUE(g.branch_points.empty());
    }
}

TEST(MapperGraphs, OverlapOfIdenticalSummariesIsOne) {
    // Two coincident leaves at 0.5 between leaves at 0 and 1, two intervals overlapping on them: each interval
    // links only the coincident pair (threshold 0), so nodes 0 and 2 hold the same two leaves.
    std::vector<Diagonal<double>> leaves = {leaf<Diagonal<double>>({0.5}, 1.0), leaf<Diagonal<double>>({0.5}, 1.0),
                                            leaf<Diagonal<double>>({0.0}, 1.0), leaf<Diagonal<double>>({1.0}, 1.0)};
    for (auto& f : leaves) f.ssd = {0.5};
    MapperParams p = one_interval();
    p.resolution = 2;
    p.gain = 0.999;
    const MapperGraph g = mapper_of(leaves, p);
    ASSERT_EQ(members_of(g), (Members{{0, 1}, {2}, {0, 1}, {3}}));
    ASSERT_EQ(g.edges.size(), 1u);
    EXPECT_EQ(g.edges[0].a, 0u);
    EXPECT_EQ(g.edges[0].b, 2u);
    EXPECT_EQ(g.edges[0].w, 2u);
    EXPECT_EQ(g.edge_overlap[0], 1.0);
}

TEST(MapperGraphs, FeatureKindsAgreeOnTheStructure) {
    // Leaves of the four kinds built from the same rows share centroids and weights, so every lens but the radius
    // and the centroid link give the same nodes, edges, branch points and bridges.
    std::mt19937_64 gen(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::size_t n_leaves = 60, per_leaf = 4, d = 3;
    std::vector<double> rows;
    for (std::size_t l = 0; l < n_leaves; ++l) {
        const double t = 2.0 * M_PI * static_cast<double>(l) / static_cast<double>(n_leaves);
        for (std::size_t r = 0; r < per_leaf; ++r) {
            rows.push_back(4 * std::cos(t) + 0.2 * normal(gen));
            rows.push_back(4 * std::sin(t) + 0.2 * normal(gen));
            rows.push_back(0.2 * normal(gen));
        }
    }
    auto build = [&]<class F>() {
        using T = typename F::Scalar;
        std::vector<F> leaves(n_leaves, F::empty(d));
        std::vector<T> row(d);
        for (std::size_t i = 0; i < rows.size() / d; ++i) {
            for (std::size_t j = 0; j < d; ++j) row[j] = static_cast<T>(rows[i * d + j]);
            leaves[i / per_leaf].add_point(row);
        }
        MapperParams p;
        p.lens = {Lens::Coordinate, 0};
        p.resolution = 6;
        p.link_scale = 2.0;
        return mapper_of(leaves, p);
    };
    auto same_structure = [](const MapperGraph& x, const MapperGraph& y) {
        EXPECT_EQ(members_of(x), members_of(y));
        ASSERT_EQ(x.edges.size(), y.edges.size());
        for (std::size_t e = 0; e < x.edges.size(); ++e) {
            EXPECT_EQ(x.edges[e].a, y.edges[e].a);
            EXPECT_EQ(x.edges[e].b, y.edges[e].b);
            EXPECT_EQ(x.edges[e].w, y.edges[e].w);
        }
        EXPECT_EQ(x.branch_points, y.branch_points);
        EXPECT_EQ(x.bridges, y.bridges);
    };
    const MapperGraph reference = build.operator()<Spherical<double>>();
    ASSERT_FALSE(reference.edges.empty());
    same_structure(reference, build.operator()<Diagonal<double>>());
    same_structure(reference, build.operator()<Full<double>>());
    same_structure(reference, build.operator()<FdSketch<double>>());
    const MapperGraph reference32 = build.operator()<Spherical<float>>();
    same_structure(reference32, build.operator()<Diagonal<float>>());
    same_structure(reference32, build.operator()<Full<float>>());
    same_structure(reference32, build.operator()<FdSketch<float>>());
}

// ---------------------------------------------------------------------------------------------------------------
// Persistence
// ---------------------------------------------------------------------------------------------------------------

MapperGraph bare_graph(std::vector<double> lens, std::vector<MapperEdge> edges, std::vector<double> overlap = {}) {
    MapperGraph g;
    for (const double l : lens) g.nodes.push_back(MapperNode{{0}, {}, 1.0, 0, l});
    g.edges = std::move(edges);
    g.edge_overlap = overlap.empty() ? std::vector<double>(g.edges.size(), 0.5) : std::move(overlap);
    return g;
}

std::vector<std::pair<double, double>> pairs_of(const std::vector<PersistencePair>& diagram) {
    std::vector<std::pair<double, double>> out;
    for (const PersistencePair& p : diagram) out.emplace_back(p.birth, p.death);
    return out;
}

TEST(MapperPersistence, Examples) {
    using Pairs = std::vector<std::pair<double, double>>;
    struct Case {
        MapperGraph graph;
        bool by_lens;
        Pairs expected;
    };
    const Case cases[] = {
        {bare_graph({}, {}), true, {}},
        {bare_graph({2.0, 7.0}, {}), true, {{2.0, INF}, {7.0, INF}}},
        {bare_graph({2.0, 7.0}, {}), false, {{0.0, INF}, {0.0, INF}}},
        // The component born at 3 dies at once when the edge enters at 3: the zero-length pair stays.
        {bare_graph({1.0, 3.0}, edges_of({{0, 1}})), true, {{1.0, INF}, {3.0, 3.0}}},
        // Both edges enter at 4: the first kills node 1, the second the component born at 2.
        {bare_graph({1.0, 4.0, 2.0}, edges_of({{0, 1}, {1, 2}})), true, {{1.0, INF}, {2.0, 4.0}, {4.0, 4.0}}},
        {bare_graph({1.0, 3.0}, edges_of({{0, 1}}), {0.25}), false, {{0.0, INF}, {0.0, 0.75}}},
        {bare_graph({1.0, 3.0}, edges_of({{0, 1}}), {1.0}), false, {{0.0, INF}, {0.0, 0.0}}},
        // The strongest overlaps join first; the edge that closes the triangle adds nothing.
        {bare_graph({0, 0, 0}, edges_of({{0, 1}, {0, 2}, {1, 2}}), {0.2, 0.9, 0.6}), false,
         {{0.0, INF}, {0.0, 0.4}, {0.0, 0.09999999999999998}}},
    };
    for (const Case& c : cases) EXPECT_EQ(pairs_of(c.graph.persistence_diagram(c.by_lens)), c.expected);
}

TEST(MapperPersistence, NaNNeitherCrashesNorLosesAPair) {
    MapperGraph g = bare_graph({std::nan(""), 1.0, std::nan(""), 2.0}, edges_of({{0, 1}, {1, 2}, {2, 3}, {0, 2}}),
                               {std::nan(""), 0.5, std::nan(""), 0.1});
    for (const bool by_lens : {false, true}) {
        const auto diagram = g.persistence_diagram(by_lens);
        EXPECT_EQ(diagram.size(), 4u);
    }
    // A component whose nodes all have a NaN lens survives with birth +inf.
    const auto lonely = bare_graph({std::nan("")}, {}).persistence_diagram(true);
    ASSERT_EQ(lonely.size(), 1u);
    EXPECT_EQ(lonely[0].birth, INF);
}

// ---------------------------------------------------------------------------------------------------------------
// Over the estimator's tree
// ---------------------------------------------------------------------------------------------------------------

TEST(MapperTreeState, EmptyTreesAndStreamedTrees) {
    for (const FeatureKind kind : {FeatureKind::Spherical, FeatureKind::Diagonal, FeatureKind::Full, FeatureKind::Fd}) {
        const auto st64 = TreeState<double>::make(kind, 2, {.branching = 8, .leaf_cap = 8, .max_leaves = 100});
        const auto st32 = TreeState<float>::make(kind, 2, {.branching = 8, .leaf_cap = 8, .max_leaves = 100});
        EXPECT_TRUE(st64.mapper(MapperParams{})->nodes.empty());
        EXPECT_TRUE(st32.mapper(MapperParams{})->nodes.empty());

        // The leaves are the arena's entries in arena order.
        std::vector<double> rows;
        for (int i = 0; i < 200; ++i) {
            const double t = 0.0314 * i;
            rows.push_back(3 * std::cos(t));
            rows.push_back(3 * std::sin(t));
        }
        TreeParams tp;
        tp.feature = kind;
        tp.threshold = 0.05;
        std::optional<TreeState<double>> st;
        ASSERT_TRUE(stream_chunk<double>(st, tp, rows, 200, 2, {}).ok());
        const MapperGraph g = *st->mapper(MapperParams{});
        ASSERT_FALSE(g.nodes.empty());
        const MapperGraph direct =
            std::visit([](const auto& t) { return mapper_of(t.entries, MapperParams{}); }, st->tree());
        EXPECT_EQ(members_of(g), members_of(direct));
        EXPECT_EQ(members_of(g), members_of(*st->mapper(MapperParams{})));
        expect_consistent(g, st->n_leaves());
    }
}

}  // namespace
}  // namespace sorvan
