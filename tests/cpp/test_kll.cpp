/*
 * Exact and statistical tests for a quantile sketch that keeps a thinned sample of a stream.
 * Values enter at level 0; when the stored items reach the total capacity, a level is sorted and
 * every second item moves up one level, where it counts double. A seeded generator picks whether
 * the odd or the even positions survive, so fixed seeds let the small cases compare whole levels
 * and generator states. Other cases cover NaN, infinities, signed zeros, empty sketches and
 * merging, and a long stream checks accuracy within tolerances.
 */
#include "sorvan/sketch/kll.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "sorvan/base/random.hpp"

namespace sorvan::sketch {
namespace {

using Levels = std::vector<std::vector<double>>;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Compaction happens inside update, so the result depends on the order of values as well as on k
// and seed.
KllSketch fed(std::uint64_t k, std::uint64_t seed, const std::vector<double>& values) {
    KllSketch s(k, seed);
    for (const double v : values) s.update(v);
    return s;
}

// Weights in cdf() are cumulative, so the last point holds the total W. W may differ from count(),
// because compacting an odd number of items cannot preserve their weight exactly.
std::uint64_t retained_weight(const KllSketch& s) {
    const auto points = s.cdf();
    return points.empty() ? 0 : points.back().weight;
}

// The item count and its bookkeeping agree, and an update always leaves the sketch below its capacity.
void expect_consistent(const KllSketch& s) {
    std::uint64_t items = 0;
    for (const auto& level : s.levels()) items += level.size();
    EXPECT_EQ(s.stored(), items);
    EXPECT_LT(s.stored(), s.capacity());
}

// The totals fit ceil(k * (2/3)^d) + 1 per depth d: for k = 200, depth 0 gives 201 and depth 1
// gives ceil(133.3) + 1 = 135, together 336. The + 1 keeps deep levels at 2 or more, as the k = 2
// checks below show.
TEST(KllCapacity, LevelSizesFollowTheRoundedPowers) {
    // Total capacity for 1 to 8 levels with k = 200, then 9 and 13 levels.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> totals = {
        {1, 201}, {2, 336}, {3, 426}, {4, 487}, {5, 528}, {6, 556}, {7, 575}, {8, 588}, {9, 597}, {13, 616}};
    for (const auto& [height, total] : totals) {
        std::uint64_t sum = 0;
        for (std::uint64_t d = 0; d < height; ++d) sum += level_capacity(200, d);
        EXPECT_EQ(sum, total) << height << " levels";
    }
    EXPECT_EQ(level_capacity(2, 0), 3u);
    EXPECT_EQ(level_capacity(2, 1), 3u);
    EXPECT_EQ(level_capacity(2, 2), 2u);
    EXPECT_EQ(level_capacity(2, 40), 2u);
    // Saturates instead of wrapping to 0, so a huge k never compacts rather than compacting on every value.
    EXPECT_EQ(level_capacity(UINT64_MAX, 0), UINT64_MAX);
}

TEST(Kll, ThreeValuesWithTheSmallestK) {
    // One level holds 3 at k = 2, so the third value triggers compaction. Offset 1 keeps only the
    // 2, now with weight 2, and the new level raises the capacity to 3 + 3 = 6.
    const KllSketch s = fed(2, 0, {1, 2, 3});
    EXPECT_EQ(s.generator_state(), 1082269761u);
    EXPECT_EQ(s.levels(), (Levels{{}, {2}}));
    EXPECT_EQ(s.capacity(), 6u);
    EXPECT_EQ(s.stored(), 1u);
    EXPECT_EQ(s.count(), 3u);
    EXPECT_EQ(s.quantile(0.5), 2.0);
    EXPECT_EQ(s.rank(2.0), 2u);
    EXPECT_EQ(s.rank(1.9), 0u);
    EXPECT_EQ(s.min(), 1.0);
    EXPECT_EQ(s.max(), 3.0);
}

TEST(Kll, TenValuesWithTheSmallestK) {
    // The first compaction leaves {2} in level 1. Values 4 to 8 then bring the stored count to 6,
    // the capacity, and offset 1 promotes 5 and 7 out of those five. 9 and 10 stay in level 0.
    const KllSketch s = fed(2, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(s.generator_state(), 1152992998833853505u);
    EXPECT_EQ(s.levels(), (Levels{{9, 10}, {2, 5, 7}}));
    EXPECT_EQ(s.stored(), 5u);
    EXPECT_EQ(s.count(), 10u);
    // Two items of weight 1 and three of weight 2 give 8: compacting 3 and then 5 items lost one
    // unit each time.
    EXPECT_EQ(retained_weight(s), 8u);
    // Targets scale with the count of 10, not with W. For q = 0.25 the target is 2.5, past the 2
    // with cumulative weight 2, so the answer is 5; scaling by W = 8 would ask for 2 and answer 2.
    // q = 0 returns the tracked minimum 1, which no level still holds.
    const std::vector<double> qs = {0, 0.1, 0.25, 0.5, 0.75, 0.9, 1, NaN};
    // 0.9 asks for weight 9, beyond W = 8: the maximum. A NaN q answers the smallest retained item.
    const std::vector<double> want = {1, 2, 5, 7, 10, 10, 10, 2};
    EXPECT_EQ(s.quantiles(qs), want);
    for (std::size_t i = 0; i < qs.size(); ++i) EXPECT_EQ(s.quantile(qs[i]), want[i]) << qs[i];
    EXPECT_EQ(s.rank(5), 4u);
    EXPECT_EQ(s.rank(0), 0u);
    // Ranks sum retained weight, so even a value above every item gets W = 8 rather than the count
    // of 10.
    EXPECT_EQ(s.rank(100), 8u);
    EXPECT_EQ(s.rank(NaN), 0u);
}

TEST(Kll, SeedsShareTheirOddNeighbour) {
    std::vector<double> values(5000);
    SplitMix64 g(7);
    for (double& v : values) v = g.uniform();
    const KllSketch a = fed(20, 0, values), b = fed(20, 1, values), c = fed(20, 2, values);
    EXPECT_EQ(a.levels(), b.levels());
    EXPECT_EQ(a.generator_state(), b.generator_state());
    EXPECT_NE(a.levels(), c.levels());

    // Seed 2 starts at 3: the first offset is 1, the second 0.
    const KllSketch s = fed(2, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(s.levels(), (Levels{{}, {2, 4, 6, 8}}));
    EXPECT_EQ(s.generator_state(), 3458978961873255618u);
}

TEST(Kll, KBelowTwoActsAsTwo) {
    std::vector<double> values(300);
    std::iota(values.begin(), values.end(), 0.0);
    // Both sides use the same seed, so any difference in levels would come from k alone.
    const KllSketch two = fed(2, 3, values);
    for (const std::uint64_t k : {0u, 1u}) {
        const KllSketch s = fed(k, 3, values);
        EXPECT_EQ(s.k(), 2u);
        EXPECT_EQ(s.levels(), two.levels());
        EXPECT_EQ(s.capacity(), two.capacity());
    }
}

TEST(Kll, NanIsIgnoredAndInfinitiesAreValues) {
    KllSketch s(2, 0);
    s.update(NaN);
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.stored(), 0u);
    // With no value accepted yet the extremes are NaN, which equals nothing, itself included;
    // hence isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(s.min()));
    EXPECT_TRUE(std::isnan(s.max()));
    s.update(1.0);
    s.update(INF);
    s.update(NaN);
    EXPECT_EQ(s.count(), 2u);
    EXPECT_EQ(s.max(), INF);
    EXPECT_EQ(s.quantile(1.0), INF);
}

TEST(Kll, SignedZerosKeepTheirArrivalOrderWhenSorted) {
    // -0.0 == +0.0, so only a stable sort fixes which zero is promoted. Seed 0 gives offset 1 first.
    const KllSketch small = fed(2, 0, {0.0, -0.0, 0.0});
    ASSERT_EQ(small.levels()[1].size(), 1u);
    EXPECT_TRUE(std::signbit(small.levels()[1][0]));

    // A level of 41 items: 20 positive zeros, then 18 negative ones with three ones among them; sorted, the odd
    // positions hold 10 positive zeros, 9 negative zeros and a one.
    std::vector<double> values(20, 0.0);
    for (int i = 0; i < 21; ++i) values.push_back(i % 7 == 3 ? 1.0 : -0.0);
    // Depth 0 at k = 40 holds 41, so the last of the 41 values triggers the only compaction.
    const KllSketch large = fed(40, 0, values);
    ASSERT_EQ(large.levels().size(), 2u);
    const std::vector<double>& promoted = large.levels()[1];
    ASSERT_EQ(promoted.size(), 20u);
    for (std::size_t i = 0; i < promoted.size(); ++i) {
        // The sign bit is checked separately because the equality below cannot tell -0.0 from
        // +0.0.
        EXPECT_EQ(std::signbit(promoted[i]), i >= 10 && i < 19) << i;
        EXPECT_EQ(promoted[i], i < 19 ? 0.0 : 1.0) << i;
    }
}

TEST(Kll, ExtremesAreExactAfterCompaction) {
    std::vector<double> values(1000);
    std::iota(values.begin(), values.end(), -500.0);
    // The minimum and maximum are tracked apart from the levels, and q outside [0, 1] answers with
    // the nearer one.
    const KllSketch s = fed(8, 4, values);
    EXPECT_EQ(s.quantile(-0.5), -500.0);
    EXPECT_EQ(s.quantile(0.0), -500.0);
    EXPECT_EQ(s.quantile(1.5), 499.0);
    // The extremes were long dropped from the levels.
    EXPECT_GT(s.cdf().front().value, -500.0);
}

TEST(Kll, EmptySketchAnswersNothing) {
    const KllSketch s;
    for (const double q : {-1.0, 0.0, 0.5, 1.0, NaN}) EXPECT_TRUE(std::isnan(s.quantile(q))) << q;
    // The batch form still returns one NaN per requested q, so results line up with the input even
    // when the sketch is empty.
    const auto qs = s.quantiles(std::vector<double>{0.0, 0.5});
    ASSERT_EQ(qs.size(), 2u);
    EXPECT_TRUE(std::isnan(qs[0]) && std::isnan(qs[1]));
    EXPECT_TRUE(s.quantiles({}).empty());
    EXPECT_EQ(s.rank(1.0), 0u);
    EXPECT_EQ(s.capacity(), 201u);
}

TEST(KllMerge, TallerSketchAddsLevelsFirst) {
    KllSketch a = fed(2, 0, {1, 2, 3});
    const KllSketch b = fed(2, 5, {10, 20, 30, 40});
    EXPECT_EQ(b.generator_state(), 5411348805u);
    EXPECT_EQ(b.levels(), (Levels{{40}, {20}}));
    ASSERT_TRUE(a.merge(b).ok());
    // Items join the level of the same index, which keeps their weights: 40 stays at weight 1, and
    // 2 and 20 at weight 2. The minimum 1 survives although neither sketch still stores it.
    EXPECT_EQ(a.levels(), (Levels{{40}, {2, 20}}));
    EXPECT_EQ(a.count(), 7u);
    EXPECT_EQ(a.min(), 1.0);
    EXPECT_EQ(a.max(), 40.0);
    EXPECT_EQ(a.stored(), 3u);
    EXPECT_EQ(a.capacity(), 6u);
    EXPECT_EQ(a.generator_state(), 1082269761u);  // no compaction
    EXPECT_EQ(b.count(), 4u);
}

TEST(KllMerge, EmptyOtherChangesNothing) {
    KllSketch a = fed(2, 0, {1, 2, 3, 4});
    const Levels before = a.levels();
    const std::uint64_t state = a.generator_state();
    // The other sketch has a different k, yet an empty one leaves even the capacity as it was.
    ASSERT_TRUE(a.merge(KllSketch(50, 9)).ok());
    EXPECT_EQ(a.levels(), before);
    EXPECT_EQ(a.generator_state(), state);
    EXPECT_EQ(a.count(), 4u);
    EXPECT_EQ(a.capacity(), 6u);
}

TEST(KllMerge, CompactsUntilBelowCapacity) {
    SplitMix64 g(11);
    KllSketch total(16, 0);
    std::uint64_t count = 0;
    for (int part = 0; part < 20; ++part) {
        // Even seeds give each part its own generator start, since 2m and 2m + 1 behave alike.
        KllSketch s(16, static_cast<std::uint64_t>(part) * 2);
        for (int i = 0; i < 700; ++i) s.update(g.uniform());
        count += s.count();
        ASSERT_TRUE(total.merge(s).ok());
        expect_consistent(total);
    }
    EXPECT_EQ(total.count(), count);
    // Merging a sketch into itself doubles it, as merging a copy would.
    KllSketch twice = total, copy = total;
    ASSERT_TRUE(twice.merge(twice).ok());
    ASSERT_TRUE(total.merge(copy).ok());
    EXPECT_EQ(twice.levels(), total.levels());
    EXPECT_EQ(twice.count(), 2 * count);
}

TEST(Kll, StaysBoundedAndAccurateOverALongStream) {
    KllSketch s(200, 0);
    SplitMix64 g(3);
    const std::uint64_t n = 1'000'000;
    for (std::uint64_t i = 0; i < n; ++i) {
        s.update(g.uniform());
        if (i % 9973 == 0) expect_consistent(s);
    }
    expect_consistent(s);
    // The retained weight tracks the count, and uniform ranks come back within 1% of n.
    EXPECT_NEAR(static_cast<double>(retained_weight(s)), static_cast<double>(n), 0.01 * static_cast<double>(n));
    // For uniform values on [0, 1) the true q-quantile is q itself, so the error in value is also
    // the error in rank.
    for (const double q : {0.01, 0.1, 0.5, 0.9, 0.99}) EXPECT_NEAR(s.quantile(q), q, 0.01) << q;
}

}  // namespace
}  // namespace sorvan::sketch
