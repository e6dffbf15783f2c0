#include "sorvan/labelling/hdbscan_trials.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <numeric>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "sorvan/base/random.hpp"

namespace sorvan::hdbscan {
namespace {

// Leaves projected on a line: their means, variances along it and rows.
struct Line {
    std::vector<double> at, spread, weight;
    void add(double x, double variance, double rows) {
        at.push_back(x);
        spread.push_back(variance);
        weight.push_back(rows);
    }
    bool two_modes() const { return hdbscan::two_modes(at, spread, weight); }
};

// A Gaussian group of unit deviation at `centre` as `leaves` leaves of `rows` rows in all see it: tiles of equal
// width from 4 deviations below to 4 above, each a uniform piece (its variance the width squared over 12, or
// `variance` where given: leaves of several columns reach further along a line than its tiles) weighted by the
// group's rows over it, give or take a fifth.
void group(Line& line, SplitMix64& g, double centre, std::size_t leaves, double rows, double variance = 0.0) {
    const double width = 8.0 / static_cast<double>(leaves);
    for (std::size_t i = 0; i < leaves; ++i) {
        const double lo = -4.0 + width * static_cast<double>(i), hi = lo + width;
        const double mass = 0.5 * (std::erf(hi / std::sqrt(2.0)) - std::erf(lo / std::sqrt(2.0)));
        line.add(centre + 0.5 * (lo + hi), variance > 0.0 ? variance : width * width / 12.0,
                 rows * mass * (0.8 + 0.4 * g.uniform()));
    }
}

// Half a circle tiled by `leaves` leaves of `rows` rows each, seen along its chord.
Line arc(std::size_t leaves, double rows) {
    Line line;
    for (std::size_t i = 0; i < leaves; ++i) {
        const double angle = std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(leaves);
        line.add(std::cos(angle), 0.02 * 0.02, rows);
    }
    return line;
}

TEST(TwoModes, OneGroupFromItsLeavesAgainstGroupsApart) {
    struct Case {
        const char* what;
        double gap;          // between the groups' centres, in deviations
        double share;        // of the rows in the second group
        std::size_t leaves;  // of the first group
        bool two;
    };
    const std::vector<Case> cases{
        {"one group", 0.0, 0.0, 2000, false},
        {"one group of fewer leaves", 0.0, 0.0, 200, false},
        {"two groups 2 apart, one mode between them", 2.0, 0.5, 1000, false},
        {"two groups 3.5 apart", 3.5, 0.5, 1000, true},
        {"two groups 4 apart", 4.0, 0.5, 1000, true},
        {"a group of 1 % 6 apart", 6.0, 0.01, 2000, true},
        {"a group of 0.2 % 6 apart, too light a side", 6.0, 0.002, 2000, false},
    };
    for (const Case& c : cases) {
        for (std::uint64_t seed = 1; seed <= 5; ++seed) {
            SplitMix64 g(seed);
            Line line;
            group(line, g, 0.0, c.leaves, 1.0 - c.share);
            if (c.share > 0.0) group(line, g, c.gap, std::max<std::size_t>(20, c.leaves / 4), c.share);
            EXPECT_EQ(line.two_modes(), c.two) << c.what << ", seed " << seed;
        }
    }
}

TEST(TwoModes, AFewLeavesMakeTwoModesOnlyAcrossAGap) {
    // Two neighbouring leaves that tile one group are as far apart as their own widths allow; two tight leaves of
    // groups apart leave nothing between them.
    Line tiles;
    tiles.add(0.0, 0.3 * 0.3, 50.0);
    tiles.add(1.0, 0.3 * 0.3, 60.0);
    EXPECT_FALSE(tiles.two_modes());
    Line apart;
    apart.add(0.0, 0.05 * 0.05, 50.0);
    apart.add(50.0, 0.05 * 0.05, 60.0);
    EXPECT_TRUE(apart.two_modes());
    // Nothing to part: one piece, no weight, a point.
    Line one;
    one.add(1.0, 0.0, 5.0);
    EXPECT_FALSE(one.two_modes());
    one.add(3.0, 0.0, 0.0);
    EXPECT_FALSE(one.two_modes());
    Line point;
    point.add(2.0, 0.0, 1.0);
    point.add(2.0, 0.0, 1.0);
    EXPECT_FALSE(point.two_modes());
}

TEST(TwoModes, OfDensityAtAValleyBetweenGroupsNotAtABend) {
    // A bent group (half a circle) falls in two modes along its chord, its ends piled up where it turns, but holds
    // as many rows a leaf between them; groups apart, tiled by leaves of one width, hold fewer a leaf in the valley
    // between them.
    struct Case {
        const char* what;
        Line line;
        bool two, dense;
    };
    const auto groups = [](double gap) {
        SplitMix64 g(3);
        Line line;
        group(line, g, 0.0, 400, 0.5);
        group(line, g, gap, 400, 0.5);
        return line;
    };
    std::vector<Case> cases{
        {"half a circle", arc(900, 60.0), true, false},
        {"half a circle of fewer leaves", arc(120, 500.0), true, false},
        {"two groups 4 apart", groups(4.0), true, true},
        {"two groups 6 apart", groups(6.0), true, true},
        {"two groups 2 apart, one mode between them", groups(2.0), false, false},
    };
    Line apart;
    apart.add(0.0, 0.05 * 0.05, 50.0);
    apart.add(50.0, 0.05 * 0.05, 60.0);
    cases.push_back({"two tight leaves far apart, nothing between them", apart, true, true});
    for (const Case& c : cases) {
        EXPECT_EQ(c.line.two_modes(), c.two) << c.what;
        EXPECT_EQ(hdbscan::two_dense_modes(c.line.at, c.line.spread, c.line.weight), c.dense) << c.what;
    }
}

TEST(TwoModes, AShallowValleyOfDensityBesideASmallGroup) {
    // Leaves that reach across the valley beside a group of 1 % fill it past what the mass reading takes, but hold
    // fewer rows there than about the small group's peak: a valley of density from TWO_MODES_SHALLOW. One group so
    // read, groups nearer, and a bent group keep one mode.
    struct Case {
        const char* what;
        double gap;    // of the small group from the large one, in deviations; 0 for one group
        double reach;  // the leaves' variance along the line
        bool shallow;
    };
    const std::vector<Case> cases{
        {"a group of 1 % 5 apart", 5.0, 0.1, true},
        {"a group of 1 % 5.5 apart, wider leaves", 5.5, 0.3, true},
        {"a group of 1 % 4.5 apart", 4.5, 0.1, false},
        {"one group", 0.0, 0.1, false},
        {"one group, wider leaves", 0.0, 0.3, false},
    };
    for (const Case& c : cases) {
        for (std::uint64_t seed = 1; seed <= 5; ++seed) {
            SplitMix64 g(seed);
            Line line;
            group(line, g, 0.0, 2000, c.gap > 0.0 ? 0.99 : 1.0, c.reach);
            if (c.gap > 0.0) group(line, g, c.gap, 500, 0.01, c.reach);
            EXPECT_FALSE(line.two_modes()) << c.what << ", seed " << seed;
            EXPECT_EQ(hdbscan::two_dense_modes(line.at, line.spread, line.weight, TWO_MODES_SHALLOW), c.shallow)
                << c.what << ", seed " << seed;
        }
    }
    const Line bent = arc(900, 60.0);
    EXPECT_FALSE(hdbscan::two_dense_modes(bent.at, bent.spread, bent.weight, TWO_MODES_SHALLOW));
}

using Setting = HdbscanTrial::Setting;

HdbscanTrial trial(Setting setting, std::uint64_t value, double share, std::vector<std::int64_t> labels) {
    HdbscanTrial t;
    t.setting = setting;
    t.value = value;
    t.share = share;
    t.per_leaf = 54.375;
    t.mends = true;
    t.labels = std::move(labels);
    return t;
}

std::string warning(std::span<const std::int64_t> labels, const RowsByLeaf& rows,
                    std::span<const HdbscanTrial> tried, std::uint64_t min_cluster_size = 5) {
    return hdbscan_warning(Kind::Hdbscan{0, min_cluster_size, 0}, labels, rows, tried).value_or("");
}

// Eight leaves: the answer's cluster 0 on four, clusters 1 and 2 on one each, one leaf of noise, and cluster 3 on a
// leaf no row reaches. Every count is of the rows: cluster 3 is no cluster of the caller's labels.
TEST(HdbscanWarning, CountsWhatTheRowsReceive) {
    const std::vector<std::int64_t> answer{0, 0, 0, 0, 1, 2, -1, 3};
    const RowsByLeaf rows{{100, 100, 100, 100, 10, 20, 5, 0}, true};
    // The larger min_cluster_size parts cluster 0 (its clusters 0 and 1 lie mostly in it) and gathers clusters 1 and
    // 2 into its cluster 1; the min_samples mends it too.
    HdbscanTrial size = trial(Setting::MinClusterSize, 50, 1000.0, {0, 0, 1, 1, 1, 1, -1, -1});
    size.parted = {0};
    size.gathered = {1};
    HdbscanTrial samples = trial(Setting::MinSamples, 20, 0.0, {0, 0, 0, 0, 1, 1, -1, -1});
    samples.gathered = {1};
    const std::string head = "method='hdbscan' let 2 of its 3 clusters stand on a single leaf: min_cluster_size=5 "
                             "counts rows, and a leaf holds 54.4 of the 435 rows on average";
    const std::vector<HdbscanTrial> both{size, samples};
    EXPECT_EQ(warning(answer, rows, both),
              head + ". Tried on these leaves, min_cluster_size=50 parts 1 cluster of this answer (about 400 rows) "
                     "into 2 clusters and gathers 2 clusters of this answer into 1 cluster (about 230 rows). Set "
                     "min_cluster_size=50 (n / 1,000); min_samples=20 (below the 54.4 rows a leaf holds) also mends "
                     "it.");
    // A second setting that another mends further, or one of the same keyword, is not named; nor one that does not
    // mend.
    for (const auto& [bettered, setting, mends] : {std::tuple{true, Setting::MinSamples, true},
                                                   std::tuple{false, Setting::MinClusterSize, true},
                                                   std::tuple{false, Setting::MinSamples, false}}) {
        HdbscanTrial other = samples;
        other.bettered = bettered;
        other.setting = setting;
        other.mends = mends;
        const std::vector<HdbscanTrial> pair{size, other};
        EXPECT_EQ(warning(answer, rows, pair).find("also mends"), std::string::npos);
    }
    // Without labelled rows the counts are of the rows the leaves hold, and the text says so; a setting that finds
    // a cluster where the answer calls noise says that too.
    HdbscanTrial found = trial(Setting::MinClusterSize, 55, 0.0, {0, 0, 0, 0, 0, 0, 1, -1});
    found.found = {1};
    const RowsByLeaf held{{100, 100, 100, 100, 10, 20, 5, 7}, false};
    EXPECT_EQ(warning(answer, held, std::vector{found}),
              "method='hdbscan' let 3 of its 4 clusters stand on a single leaf: min_cluster_size=5 counts rows, and a "
              "leaf holds 55.2 of the 442 rows on average. Tried on these leaves, min_cluster_size=55 finds 1 "
              "cluster (about 5 rows) in rows this answer calls noise. Set min_cluster_size=55 (the 54.4 rows a leaf "
              "holds, rounded up). These counts are of the rows the leaves hold: no rows were labelled.");
    // No cluster of one leaf: the answer is counted as given.
    const std::vector<std::int64_t> wide{0, 0, 0, 0, 1, 1, -1, -1};
    EXPECT_EQ(warning(wide, rows, std::vector{size}).substr(0, 49),
              "method='hdbscan' gave 2 clusters of the 435 rows.");
    // Nothing mends, or what mends shows nothing the rows hold: no warning.
    samples.mends = false;
    EXPECT_EQ(warning(answer, rows, std::vector{samples}), "");
    EXPECT_EQ(warning(answer, rows, {}), "");
    HdbscanTrial unseen = trial(Setting::MinClusterSize, 50, 1000.0, {0, 0, 0, 0, 1, 2, -1, 3});
    unseen.parted = {3};
    EXPECT_EQ(warning(answer, rows, std::vector{unseen}), "");
    // A setting that parts cluster 0 but calls half its rows noise is never advised: the warning says what it shows
    // and at what price, and names no setting.
    HdbscanTrial noisy = trial(Setting::MinClusterSize, 100, 100.0, {0, -1, 1, -1, -1, -1, -1, -1});
    noisy.mends = false;
    noisy.noisier = true;
    noisy.parted = {0};
    EXPECT_EQ(warning(answer, rows, std::vector{samples, noisy}),
              head + ". Tried on these leaves, min_cluster_size=100 parts 1 cluster of this answer (about 400 rows) "
                     "into 2 clusters, but calls about 235 rows noise where this answer calls about 5 rows: no setting "
                     "tried mends it and keeps its rows.");
}

// A setting that mends the answer is named only where it keeps the answer's rows, counted on the rows the caller
// receives: one that only gathers splinters into one cluster may call 8 % of them more noise than the answer, one
// that parts clusters 10 %. Else the next that keeps them is named, or what the setting parts is told at its price.
TEST(HdbscanWarning, AMendThatDropsRowsIsNotNamed) {
    const std::vector<std::int64_t> answer{0, 0, 0, 0, 1, 2, -1, 3};
    // Gathers clusters 0, 1 and 2 and calls cluster 3 noise; the min_samples keeps it.
    HdbscanTrial gathers = trial(Setting::MinClusterSize, 50, 1000.0, {0, 0, 0, 0, 0, 0, -1, -1});
    gathers.gathered = {0};
    HdbscanTrial samples = trial(Setting::MinSamples, 20, 0.0, {0, 0, 0, 0, 0, 0, -1, 1});
    samples.gathered = {0};
    // Parts cluster 0 and calls cluster 2 and half of cluster 0 noise.
    HdbscanTrial parts = trial(Setting::MinClusterSize, 100, 100.0, {0, -1, 1, -1, 1, -1, -1, -1});
    parts.parted = {0};
    for (const auto& [last, named] :
         {std::pair{10.0, "Set min_cluster_size=50"}, std::pair{45.0, "Set min_samples=20"}}) {
        const RowsByLeaf rows{{100, 100, 100, 100, 10, 20, 5, last}, true};
        EXPECT_NE(warning(answer, rows, std::vector{gathers, samples}).find(named), std::string::npos) << last;
    }
    const RowsByLeaf rows{{100, 100, 100, 100, 10, 20, 5, 30}, true};
    EXPECT_EQ(warning(answer, rows, std::vector{parts}),
              "method='hdbscan' let 3 of its 4 clusters stand on a single leaf: min_cluster_size=5 counts rows, and a "
              "leaf holds 58.1 of the 465 rows on average. Tried on these leaves, min_cluster_size=100 parts 1 cluster "
              "of this answer (about 400 rows) into 2 clusters, but calls about 255 rows noise where this answer "
              "calls about 5 rows: no setting tried mends it and keeps its rows.");
}

// min_samples with a larger min_cluster_size, tried on the same tree: named with both values where it alone mends
// the answer, never as a second advice beside a single setting, and never among the settings a warning lists as
// tried without a mend.
TEST(HdbscanWarning, APairOfSettingsIsNamedOnlyWhereItAloneMends) {
    const std::vector<std::int64_t> answer{0, 0, 0, 0, 1, 2, -1, 3};
    const RowsByLeaf rows{{100, 100, 100, 100, 10, 20, 5, 0}, true};
    HdbscanTrial pair = trial(Setting::MinSamples, 20, 100.0, {0, 0, 1, 1, 1, 1, -1, -1});
    pair.size = 100;
    pair.parted = {0};
    pair.gathered = {1};
    HdbscanTrial samples = trial(Setting::MinSamples, 20, 0.0, {0, 0, 0, 0, 1, 2, -1, -1});
    samples.mends = false;
    const std::string text = warning(answer, rows, std::vector{pair, samples});
    EXPECT_NE(text.find(". Set min_samples=20 (below the 54.4 rows a leaf holds) with min_cluster_size=100 (n / 100)."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Tried on these leaves, min_samples=20 with min_cluster_size=100 parts 1 cluster"),
              std::string::npos)
        << text;
    HdbscanTrial size = trial(Setting::MinClusterSize, 50, 1000.0, {0, 0, 1, 1, 1, 1, -1, -1});
    size.parted = {0};
    size.gathered = {1};
    EXPECT_EQ(warning(answer, rows, std::vector{size, pair}).find("with min_cluster_size"), std::string::npos);
    // An answer of one cluster a leaf that nothing tried mends: the single setting is listed, the pair is not.
    std::vector<std::int64_t> splinters(24);
    std::iota(splinters.begin(), splinters.end(), 0);
    const RowsByLeaf even{std::vector<double>(splinters.size(), 100.0), true};
    samples.labels.assign(splinters.size(), 0);
    pair.labels.assign(splinters.size(), 0);
    pair.mends = false;
    const std::string none = warning(splinters, even, std::vector{samples, pair});
    EXPECT_TRUE(none.ends_with(". min_samples=20 (below the 54.4 rows a leaf holds), tried on these leaves, does not "
                               "mend it."))
        << none;
}

TEST(HdbscanWarning, OnePerLeafAndEveryRowNoise) {
    // Fifty clusters of one leaf each among 60 leaves.
    std::vector<std::int64_t> answer(60, -1);
    for (std::int64_t i = 0; i < 50; ++i) answer[static_cast<std::size_t>(i)] = i;
    const RowsByLeaf rows{std::vector<double>(60, 10.0), true};
    const std::string head = "method='hdbscan' chose 50 clusters from 60 leaves (1.20 leaves per cluster). Below 2 "
                             "the count follows the summary rather than the data. ";
    std::vector<std::int64_t> one(60, 0);
    HdbscanTrial size = trial(Setting::MinClusterSize, 11, 0.0, one);
    size.per_leaf = 10.4;
    size.gathered = {0};
    HdbscanTrial larger = trial(Setting::MinClusterSize, 60, 100.0, one);
    EXPECT_EQ(warning(answer, rows, std::vector{size}),
              head + "Tried on these leaves, min_cluster_size=11 gathers 50 clusters of this answer into 1 cluster "
                     "(about 600 rows). Set min_cluster_size=11 (the 10.4 rows a leaf holds, rounded up).");
    size.mends = larger.mends = false;
    EXPECT_EQ(warning(answer, rows, std::vector{size, larger}),
              head + "None of min_cluster_size=11 (the 10.4 rows a leaf holds, rounded up) and min_cluster_size=60 (n "
                     "/ 100), tried on these leaves, mends it.");
    EXPECT_EQ(warning(answer, rows, std::vector{larger}),
              head + "min_cluster_size=60 (n / 100), tried on these leaves, does not mend it.");
    EXPECT_EQ(warning(answer, rows, {}, 7),
              head + "Raise min_cluster_size (currently 7) above the rows a leaf holds: it counts rows, not leaves, "
                     "so one leaf passes for a cluster.");
    // A min_cluster_size above half the rows calls every row noise, whatever was tried, and says why.
    const std::vector<std::int64_t> noise(60, -1);
    EXPECT_EQ(warning(noise, rows, {}, 1'000'000'000),
              "method='hdbscan' called every row noise: min_cluster_size=1000000000 is more than half the 600 rows, "
              "and a cluster is kept only where it splits from another that large. Set min_cluster_size below half "
              "the rows: it counts rows, and n / 1,000 to n / 100 is the guide's range.");
    // At half the rows or below, it warns too: no split left two parts that large.
    EXPECT_EQ(warning(noise, rows, {}, 300),
              "method='hdbscan' called every row noise: at min_cluster_size=300 no split of the 600 rows leaves two "
              "clusters of 300 rows or more, and a cluster is kept only where it splits from another that large. The "
              "rows may hold one group, or groups smaller than that: min_cluster_size counts rows, and n / 1,000 to "
              "n / 100 is the guide's range.");
}

}  // namespace
}  // namespace sorvan::hdbscan
