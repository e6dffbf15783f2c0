#include "sorvan/streams/dbstream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "sorvan/base/random.hpp"

namespace sorvan::stream {
namespace {

using Labels = std::vector<std::int64_t>;

DbStream make(std::size_t dim, double r = 1.0, double lambda = 0.01, double alpha = 0.1, double min_weight = 2.0) {
    Expected<DbStream> s = DbStream::create(dim, r, lambda, alpha, min_weight);
    if (!s) ADD_FAILURE() << s.error();
    return std::move(*s);
}

void insert(DbStream& s, std::vector<double> row, int times = 1) {
    for (int i = 0; i < times; ++i) s.insert(row);
}

double center(const DbStream& s, std::size_t i) { return s.micros().mean(i)[0]; }

TEST(DbStream, ParametersAreCheckedInOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::size_t dim;
        double r, lambda, alpha, min_weight;
        const char* message;
    };
    for (const Case& c : {
             Case{0, -1.0, -1.0, 0.0, 0.0, "dim must be > 0"},
             Case{2, -1.0, -1.0, 0.0, 0.0, "r must be finite and > 0"},
             Case{2, 0.0, 0.01, 0.1, 2.0, "r must be finite and > 0"},
             Case{2, nan, 0.01, 0.1, 2.0, "r must be finite and > 0"},
             Case{2, 1.0, -inf, 0.1, 2.0, "lambda must be finite and > 0"},
             Case{2, 1.0, inf, 0.1, 2.0, "lambda must be finite and > 0"},
             Case{2, 1.0, 0.01, 0.0, 2.0, "alpha must be finite and in (0, 1]"},
             Case{2, 1.0, 0.01, 1.0000001, 2.0, "alpha must be finite and in (0, 1]"},
             Case{2, 1.0, 0.01, nan, 2.0, "alpha must be finite and in (0, 1]"},
             Case{2, 1.0, 0.01, 0.1, -0.0, "min_weight must be finite and > 0"},
             Case{2, 1.0, 0.01, 0.1, inf, "min_weight must be finite and > 0"},
         }) {
        const Expected<DbStream> s = DbStream::create(c.dim, c.r, c.lambda, c.alpha, c.min_weight);
        ASSERT_FALSE(s) << c.message;
        EXPECT_EQ(s.error(), c.message);
    }
    EXPECT_TRUE(DbStream::create(1, 5e-324, 5e-324, 1.0, 5e-324));
}

TEST(DbStream, CleanupPeriodAndWeakWeight) {
    struct Case {
        double lambda, t_gap, w_weak;
    };
    for (const Case& c : {
             Case{0.01, 100.0, 0.5},
             Case{1.0, 1.0, 0.5},
             Case{2.0, 1.0, 0.25},
             Case{0.3, 4.0, std::exp2(-1.2)},
             Case{5e-324, std::numeric_limits<double>::infinity(), 0.0},  // never cleans up
         }) {
        const DbStream s = make(1, 1.0, c.lambda);
        EXPECT_EQ(s.cleanup_period(), c.t_gap) << c.lambda;
        EXPECT_EQ(s.weak_weight(), c.w_weak) << c.lambda;
    }
}

TEST(DbStream, IdenticalRowsGrowOneMicroCluster) {
    DbStream s = make(2);
    insert(s, {1.0, 2.0});
    ASSERT_EQ(s.micros().size(), 1u);
    EXPECT_EQ(s.ids(), std::vector<std::uint64_t>{0});
    EXPECT_EQ(s.micros().weight(0), 1.0);
    EXPECT_EQ(s.micros().ssd(0), 0.0);
    EXPECT_EQ(s.drift().summary().window, 0u);  // nothing to measure against
    insert(s, {1.0, 2.0});
    ASSERT_EQ(s.micros().size(), 1u);
    EXPECT_EQ(s.micros().weight(0), std::exp2(-0.01) + 1.0);
    EXPECT_EQ(s.micros().mean(0)[0], 1.0);
    EXPECT_EQ(s.micros().mean(0)[1], 2.0);
    EXPECT_EQ(s.micros().ssd(0), 0.0);
    EXPECT_EQ(s.micros().updated(0), 1.0);
    EXPECT_EQ(s.clock(), 2.0);
    EXPECT_EQ(s.drift().summary().window, 1u);
    EXPECT_EQ(s.shared().size(), 0u);
}

TEST(DbStream, ARowAtExactlyRIsANeighbour) {
    DbStream s = make(1, 0.5);
    insert(s, {0.0});
    insert(s, {0.5});  // squared distance 0.25 = r * r
    ASSERT_EQ(s.micros().size(), 1u);
    // Moved by eta = 1 / (2^-0.01 + 1); the row's distance is what the drift monitor heard, over r.
    EXPECT_EQ(center(s, 0), (1.0 / (std::exp2(-0.01) + 1.0)) * 0.5);
    EXPECT_EQ(s.drift().window().sum(), 1.0);
    insert(s, {center(s, 0) + 0.50001});
    EXPECT_EQ(s.micros().size(), 2u);
}

TEST(DbStream, RowsInSeveralMicroClustersUpdateEachAndShareDensity) {
    // Three micro-clusters at 0, 1.5 and 3 on a line, r = 1.
    DbStream s = make(1);
    for (const double x : {0.0, 1.5, 3.0}) insert(s, {x});
    ASSERT_EQ(s.micros().size(), 3u);
    insert(s, {0.75});  // within r of the first two
    EXPECT_EQ(s.micros().size(), 3u);
    ASSERT_EQ(s.shared().size(), 1u);
    const SharedDensity::Entry* e = s.shared().find(0, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->weight, 1.0);
    EXPECT_EQ(e->updated, 3.0);
    EXPECT_EQ(s.shared().find(1, 0), nullptr);  // keys hold the smaller id first
    // The first moves towards the row by its own step, to 0.376; the second would then come to 1.124, within r of
    // it, so it stays at 1.5 and only its weight takes the row.
    EXPECT_EQ(center(s, 0), (1.0 / (std::exp2(3.0 * -0.01) + 1.0)) * 0.75);
    EXPECT_EQ(center(s, 1), 1.5);
    EXPECT_EQ(s.micros().weight(1), std::exp2(2.0 * -0.01) + 1.0);
    EXPECT_EQ(s.micros().updated(1), 3.0);
    EXPECT_EQ(center(s, 2), 3.0);

    insert(s, {0.75});  // the pair again, two rows later: faded, then raised by one
    EXPECT_EQ(s.shared().find(0, 1)->weight, std::exp2(-0.01) + 1.0);
    EXPECT_EQ(s.shared().find(0, 1)->updated, 4.0);

    // A row within r of all three corners of a triangle of side 1.2 raises every pair.
    DbStream wide = make(2);
    insert(wide, {0.0, 0.0});
    insert(wide, {1.2, 0.0});
    insert(wide, {0.6, 1.04});
    insert(wide, {0.6, 0.35});
    ASSERT_EQ(wide.micros().size(), 3u);
    EXPECT_EQ(wide.shared().size(), 3u);
    for (const auto& [a, b] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {0, 2}, {1, 2}}) {
        ASSERT_NE(wide.shared().find(a, b), nullptr) << a << " " << b;
        EXPECT_EQ(wide.shared().find(a, b)->weight, 1.0);
    }
}

// A move that would bring a centre within r of another is not made, so centres created more than r apart stay at
// least r apart, and a stationary stream keeps a bounded number of them: here the count after 40,000 rows is
// about the count after 10,000, some sixty (when every neighbour moved it kept growing, past a thousand).
TEST(DbStream, CentresStayAtLeastRApartAndTheirCountLevelsOff) {
    DbStream s = make(2, 0.5);
    SplitMix64 g(3);
    std::size_t after_10k = 0;
    for (int i = 0; i < 40'000; ++i) {
        insert(s, {g.normal(), g.normal()});
        if (i + 1 == 10'000) after_10k = s.micros().size();
    }
    for (std::size_t a = 0; a < s.micros().size(); ++a) {
        for (std::size_t b = a + 1; b < s.micros().size(); ++b) {
            const double dx = s.micros().mean(a)[0] - s.micros().mean(b)[0];
            const double dy = s.micros().mean(a)[1] - s.micros().mean(b)[1];
            ASSERT_GE(dx * dx + dy * dy, 0.25) << a << " " << b;
        }
    }
    EXPECT_LE(s.micros().size(), after_10k + after_10k / 4);
}

TEST(DbStream, CleanupDropsWhatFaded) {
    // decay 0.25: clean-ups after rows 4, 8, 12, ... drop weights below 2^-1.
    DbStream s = make(1, 1.0, 0.25);
    insert(s, {0.0});
    insert(s, {1.5});
    insert(s, {0.75});  // both at t = 2, the shared entry starts at 1
    insert(s, {100.0}, 5);
    // At clock 8 the entry has faded to 2^-1.5 and goes; the micro-clusters (about 1.7 and 1.8 at t = 2) stay.
    EXPECT_EQ(s.clock(), 8.0);
    EXPECT_EQ(s.micros().size(), 3u);
    EXPECT_EQ(s.shared().size(), 0u);
    insert(s, {100.0}, 4);
    // At clock 12 both have faded below 2^-1; the survivor keeps its id and moves to the front.
    EXPECT_EQ(s.ids(), std::vector<std::uint64_t>{2});
    EXPECT_EQ(center(s, 0), 100.0);
    insert(s, {0.0});
    EXPECT_EQ(s.ids(), (std::vector<std::uint64_t>{2, 3}));  // ids are never reused

    // decay 1: a clean-up after every row; a new micro-cluster's 2^-1 survives it, one row later it is gone.
    DbStream fast = make(1, 1.0, 1.0);
    for (const double x : {0.0, 10.0, 20.0}) {
        insert(fast, {x});
        ASSERT_EQ(fast.micros().size(), 1u);
        EXPECT_EQ(center(fast, 0), x);
    }
}

// Micro-clusters on a line with r = 1 and decay 0.001: `rows` rows at each position, in order; a position more
// than r from every earlier one starts a micro-cluster. A bridge row at the midpoint of two micro-clusters 1.5
// apart shares one unit of density between them and no other.
DbStream line(std::initializer_list<std::pair<double, int>> groups, double alpha = 0.1, double min_weight = 2.0) {
    DbStream s = make(1, 1.0, 0.001, alpha, min_weight);
    for (const auto& [x, rows] : groups) insert(s, {x}, rows);
    return s;
}

TEST(DbStream, OfflineStepJoinsStrongMicroClustersBySharedDensity) {
    struct Case {
        std::initializer_list<std::pair<double, int>> groups;
        Labels labels;
    };
    for (const Case& c : {
             Case{{{0.0, 5}, {1.5, 5}, {0.75, 1}}, {0, 0}},
             Case{{{0.0, 5}, {1.5, 5}}, {0, 1}},
             // A-B and B-C linked, A-C not.
             Case{{{0.0, 5}, {1.5, 5}, {3.0, 5}, {0.75, 1}, {2.25, 1}}, {0, 0, 0}},
             // Indices 0 and 2 linked, 1 apart.
             Case{{{0.0, 5}, {10.0, 5}, {1.5, 5}, {0.75, 1}}, {0, 1, 0}},
             // A weak micro-cluster (one row) takes no label and no part.
             Case{{{0.0, 5}, {20.0, 1}, {10.0, 5}}, {0, -1, 1}},
         }) {
        DbStream s = line(c.groups);
        s.cluster();
        EXPECT_EQ(s.labels(), c.labels);
        s.cluster();
        EXPECT_EQ(s.labels(), c.labels);
    }
    DbStream empty = make(1);
    empty.cluster();
    EXPECT_TRUE(empty.labels().empty());
    EXPECT_EQ(empty.label_row(std::vector<double>{0.0}), -1);
}

TEST(DbStream, ThresholdsAreInclusive) {
    // The bridge row is the last one: its entry (weight 1 at the clock before) has faded once when clustered.
    const double edge = std::exp2(-0.001);
    const double above = std::nextafter(edge, 2.0);
    for (const auto& [alpha, labels] : {std::pair{edge, Labels{0, 0}}, std::pair{above, Labels{0, 1}}}) {
        DbStream s = line({{0.0, 5}, {1.5, 5}, {0.75, 1}}, alpha, 1.0);
        s.cluster();
        EXPECT_EQ(s.labels(), labels) << alpha;
    }
    // A micro-cluster of one row made by the last row weighs 2^-0.001 when clustered.
    for (const auto& [min_weight, label] : {std::pair{edge, 0}, std::pair{above, -1}}) {
        DbStream s = line({{0.0, 1}}, 0.1, min_weight);
        s.cluster();
        EXPECT_EQ(s.labels(), Labels{label}) << min_weight;
    }
}

// The shared entries are passed in the order they were created. Two streams that create the same two edges in
// opposite orders build forests of different shapes: with (3, 4) first, the component of micro-cluster 0 has its
// root at 3, above the root 1 of the other component. The labels follow the micro-cluster order all the same.
TEST(DbStream, LabelsDoNotDependOnTheOrderOfTheSharedEntries) {
    for (const bool right_first : {true, false}) {
        const double first = right_first ? 2.25 : 0.75, second = right_first ? 0.75 : 2.25;
        DbStream s = line({{0.0, 5}, {10.0, 5}, {20.0, 1}, {1.5, 5}, {3.0, 5}, {first, 1}, {second, 1}});
        ASSERT_EQ(s.shared().size(), 2u);
        EXPECT_EQ(s.shared().entries()[0].a, right_first ? 3u : 0u);
        s.cluster();
        EXPECT_EQ(s.labels(), (Labels{0, 1, -1, 0, 0}));
        EXPECT_EQ(s.n_clusters(), 2u);
    }
}

TEST(DbStream, AWeakMicroClusterNeverBridgesNorLabels) {
    // Strong A at (0, 0) and B at (2, 0) (30 rows each, min_weight 20); a weak W near (1, 0.9) gets ten rows that
    // fall alternately within r of A and W and of W and B, so it shares heavy density with both.
    DbStream s = make(2, 1.0, 0.001, 0.1, 20.0);
    insert(s, {0.0, 0.0}, 30);
    insert(s, {2.0, 0.0}, 30);
    insert(s, {1.0, 0.9});
    for (int i = 0; i < 5; ++i) {
        insert(s, {0.5, 0.5});
        insert(s, {1.5, 0.5});
    }
    ASSERT_EQ(s.micros().size(), 3u);
    ASSERT_EQ(s.shared().size(), 2u);
    EXPECT_GE(s.shared().find(0, 2)->weight, 4.0);
    EXPECT_GE(s.shared().find(1, 2)->weight, 4.0);
    s.cluster();
    EXPECT_EQ(s.labels(), (Labels{0, 1, -1}));

    // Only the nearest micro-cluster is tried: a row nearer to W gets -1 although A lies within r too.
    const auto towards_w = [&](double f) {
        const std::span<const double> a = s.micros().mean(0), w = s.micros().mean(2);
        return std::vector<double>{a[0] + f * (w[0] - a[0]), a[1] + f * (w[1] - a[1])};
    };
    EXPECT_EQ(s.label_row(towards_w(0.45)), 0);
    EXPECT_EQ(s.label_row(towards_w(0.55)), -1);
    // Stale after one more row until the next offline step.
    insert(s, {0.0, 0.0});
    EXPECT_EQ(s.label_row(towards_w(0.0)), -1);
    EXPECT_EQ(s.n_clusters(), 0u);
    s.cluster();
    EXPECT_EQ(s.label_row(towards_w(0.0)), 0);
}

TEST(DbStream, RowsTakeTheLabelOfTheNearestWithinR) {
    DbStream s = line({{0.0, 5}, {10.0, 5}});
    s.cluster();
    ASSERT_EQ(center(s, 1), 10.0);
    EXPECT_EQ(s.label_row(std::vector<double>{11.0}), 1);  // exactly r
    EXPECT_EQ(s.label_row(std::vector<double>{std::nextafter(11.0, 12.0)}), -1);
    EXPECT_EQ(s.label_row(std::vector<double>{5.0}), -1);
}

TEST(DbStream, StatsFadeTheWeightsNotTheRadii) {
    DbStream s = line({{0.0, 3}, {0.4, 2}, {10.0, 1}});
    const MicroStats st = s.stats();
    ASSERT_EQ(st.dim, 1u);
    ASSERT_EQ(st.weights.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(st.centers[i], center(s, i));
        EXPECT_EQ(st.weights[i], s.micros().weight(i) * std::exp2((s.clock() - s.micros().updated(i)) * -0.001));
        EXPECT_EQ(st.radii[i], std::sqrt(s.micros().ssd(i) / s.micros().weight(i)));
    }
    EXPECT_GT(st.radii[0], 0.0);
    EXPECT_EQ(st.radii[1], 0.0);
}

}  // namespace
}  // namespace sorvan::stream
