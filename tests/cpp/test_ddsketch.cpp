/*
 * Tests a quantile sketch that counts values in logarithmically spaced buckets, with one store for
 * positive values, one for the magnitudes of negative values and a separate count of zeros. Most
 * tests build a sketch through make or fed, then compare its buckets, as an ordered map, or its
 * quantiles with constants worked out for a given alpha. The collapse tests lower the bucket bound
 * so that low keys fold into higher ones, and check this against a slow reference driven by the
 * same random operations. Merging and the relative error on signed data come last.
 */
#include "sorvan/sketch/ddsketch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "sorvan/base/random.hpp"

namespace sorvan::sketch {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::int32_t KEY_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t KEY_MIN = std::numeric_limits<std::int32_t>::min();

DdSketch make(double alpha = 0.01, std::uint64_t max_bins = 2048) {
    auto s = DdSketch::create(alpha, max_bins);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
}

DdSketch fed(const std::vector<double>& values, double alpha = 0.01, std::uint64_t max_bins = 2048) {
    DdSketch s = make(alpha, max_bins);
    for (const double v : values) s.update(v);
    return s;
}

using Buckets = std::map<std::int32_t, std::uint64_t>;

Buckets as_map(const std::vector<Bucket>& buckets) {
    Buckets m;
    for (const Bucket& b : buckets) m[b.key] = b.count;
    return m;
}

TEST(DdSketch, AlphaMustLieStrictlyInsideTheUnitInterval) {
    for (const double alpha : {0.0, 1.0, -0.5, 1.5, NaN, INF}) {
        const auto s = DdSketch::create(alpha, 10);
        ASSERT_FALSE(s.ok()) << alpha;
        EXPECT_EQ(s.error(), "alpha must be in (0, 1)");
    }
    // A bound of 0 buckets is accepted and raised to 1.
    EXPECT_EQ(make(0.5, 0).max_bins(), 1u);
}

TEST(DdSketch, KeysAndBucketValues) {
    const DdSketch s = make(0.01);
    // gamma is (1 + alpha) / (1 - alpha) = 1.01 / 0.99. A key is ln x / ln gamma rounded up: for
    // 2.0 that is 0.6931 / 0.0200 = 34.66, so 35, and for 0.5 it is -34.66, so -34.
    EXPECT_EQ(s.gamma(), 1.02020202020202);
    EXPECT_EQ(s.log_gamma(), 0.020000666706669435);
    const struct {
        double x;
        std::int32_t key;
        double value;
    } table[] = {
        {1.0, 0, 0.9900000000000001},         {2.0, 35, 1.993661701417341},   {4.0, 70, 4.0148353330285715},
        {100.0, 231, 100.4945677085636},      {0.5, -34, 0.5015394534033271}, {5.0, 81, 5.002829575110683},
        {INF, KEY_MAX, INF},                  {5e-324, -37220, 0.0},
    };
    for (const auto& row : table) {
        EXPECT_EQ(s.key_of(row.x), row.key) << row.x;
        EXPECT_EQ(s.value_of(row.key), row.value) << row.x;
    }
}

TEST(DdSketch, QuantilesWalkNegativesZerosPositives) {
    const DdSketch s = fed({-2.0, 0.0, 1.0, 2.0, 4.0});
    const std::vector<double> qs = {0.1, 0.25, 0.5, 0.75, 0.0, 1.0, NaN, -3.0, 7.0};
    // With five values the rank is 4q: 0.1 gives rank 0.4 and lands on -2, 0.25 gives rank 1 and
    // lands on the zero. At q = 0 and 1, and beyond them, the exact minimum and maximum come back
    // instead of a bucket value. NaN is answered from the lowest bucket, not with the exact
    // minimum.
    const std::vector<double> want = {-1.993661701417341, 0.0, 0.9900000000000001, 1.993661701417341, -2.0, 4.0,
                                      -1.993661701417341, -2.0, 4.0};
    EXPECT_EQ(s.quantiles(qs), want);
    for (std::size_t i = 0; i < qs.size(); ++i) EXPECT_EQ(s.quantile(qs[i]), want[i]) << qs[i];

    const DdSketch one = fed({5.0});
    EXPECT_EQ(one.quantile(0.0), 5.0);
    EXPECT_EQ(one.quantile(1.0), 5.0);
    EXPECT_EQ(one.quantile(0.5), 5.002829575110683);
}

TEST(DdSketch, EmptyAnswersNaN) {
    const DdSketch s = fed({NaN, NaN});
    EXPECT_EQ(s.count(), 0u);
    for (const double q : {-1.0, 0.0, 0.5, 1.0, 2.0, NaN}) EXPECT_TRUE(std::isnan(s.quantile(q))) << q;
    EXPECT_TRUE(std::isnan(s.min()));
    EXPECT_TRUE(std::isnan(s.max()));
    EXPECT_TRUE(s.quantiles({}).empty());
}

TEST(DdSketch, SignedZerosAndInfinities) {
    const DdSketch zeros = fed({-0.0, 0.0, -0.0});
    EXPECT_EQ(zeros.zero_count(), 3u);
    EXPECT_FALSE(std::signbit(zeros.quantile(0.5)));

    const DdSketch s = fed({1.0, INF, INF, -INF});
    EXPECT_EQ(s.count(), 4u);
    EXPECT_EQ(s.max(), INF);
    // Both stores are keyed by magnitude, so -INF sits under KEY_MAX of the negative store, not
    // under KEY_MIN.
    EXPECT_EQ(as_map(s.positive()), (Buckets{{0, 1}, {KEY_MAX, 2}}));
    EXPECT_EQ(as_map(s.negative()), (Buckets{{KEY_MAX, 1}}));
    EXPECT_EQ(s.quantile(0.9), INF);
    EXPECT_EQ(s.quantile(0.1), -INF);
}

TEST(DdSketch, GammaOfOneSaturatesEveryKey) {
    // 1 + 1e-17 and 1 - 1e-17 both round to 1, so ln gamma is 0. Dividing by it sends ln 2 to plus
    // infinity and ln 0.5 to minus infinity, which saturate, while 1.0 gives 0 / 0 and must still
    // get key 0.
    const DdSketch s = fed({2.0, 0.5, 1.0}, 1e-17);
    EXPECT_EQ(s.gamma(), 1.0);
    EXPECT_EQ(s.log_gamma(), 0.0);
    EXPECT_EQ(as_map(s.positive()), (Buckets{{KEY_MIN, 1}, {0, 1}, {KEY_MAX, 1}}));
    for (const double q : {0.2, 0.5, 0.8}) EXPECT_EQ(s.quantile(q), 1.0);
}

TEST(DdSketchCollapse, LowestKeysFoldUpwards) {
    const DdSketch s = fed({1.0, 2.0, 4.0}, 0.01, 2);
    EXPECT_EQ(as_map(s.positive()), (Buckets{{35, 2}, {70, 1}}));
    // Key 0 has folded into 35, which now counts two values. Even q = 0.99 has rank 1.98, below 2,
    // and so stays in that bucket; the exact ends checked next do not suffer from folding.
    for (const double q : {0.25, 0.5, 0.99}) EXPECT_EQ(s.quantile(q), 1.993661701417341) << q;
    EXPECT_EQ(s.quantile(0.0), 1.0);
    EXPECT_EQ(s.quantile(1.0), 4.0);

    // Negative values fold at their small magnitudes, towards more negative values.
    const DdSketch n = fed({-1.0, -4.0}, 0.01, 1);
    EXPECT_EQ(as_map(n.negative()), (Buckets{{70, 2}}));
    for (const double q : {0.01, 0.5, 0.99}) EXPECT_EQ(n.quantile(q), -4.0148353330285715) << q;
}

TEST(DdSketchCollapse, KeysFarApartFoldInOneStep) {
    // Key by key these would take about 2^31 and 2^32 passes.
    const DdSketch far = fed({1.0, INF}, 0.01, 1);
    EXPECT_EQ(as_map(far.positive()), (Buckets{{KEY_MAX, 2}}));
    const DdSketch farthest = fed({0.5, 2.0}, 1e-17, 1);
    EXPECT_EQ(as_map(farthest.positive()), (Buckets{{KEY_MAX, 2}}));
}

// The folding as first described: the lowest key climbs one key per pass until the store is small enough.
void fold_key_by_key(Buckets& m, std::size_t max_keys) {
    // max_keys must be at least 1, or the last key would climb without end. The size shrinks only
    // when the climbing key meets an existing one: {0: 1, 3: 2} with one key allowed passes
    // through 1 and 2 and ends as {3: 3}.
    while (m.size() > max_keys) {
        // The pair is copied, not bound by reference, because the next line erases its node.
        const auto [key, count] = *m.begin();
        m.erase(m.begin());
        m[key + 1] += count;
    }
}

TEST(DdSketchCollapse, OneStepPerKeyMatchesTheWalk) {
    SplitMix64 g(5);
    for (int round = 0; round < 200; ++round) {
        detail::BucketStore store;
        Buckets reference;
        const std::size_t adds = 1 + g.below(300);
        const std::int64_t span = 1 + static_cast<std::int64_t>(g.below(400));
        for (std::size_t i = 0; i < adds; ++i) {
            // The cast to a signed type comes before the subtraction, so keys cover -span to span
            // - 1. A small span gives many repeated keys, a large one leaves gaps for the fold to
            // cross.
            const auto key = static_cast<std::int32_t>(static_cast<std::int64_t>(g.below(2 * span)) - span);
            const std::uint64_t count = 1 + g.below(5);
            store.add(key, count);
            reference[key] += count;
            // Fold now and then, as updates do, so erasures and later inserts interleave.
            if (g.below(4) == 0) {
                const std::size_t max_keys = 1 + g.below(60);
                store.fold_lowest(max_keys);
                fold_key_by_key(reference, max_keys);
            }
        }
        EXPECT_EQ(as_map(store.sorted()), reference) << "round " << round;
        EXPECT_EQ(store.size(), reference.size());
    }
}

TEST(DdSketchMerge, AddsValuesAndKeepsThisSketchsBound) {
    DdSketch a = fed({-3.0, 0.0, 1.0, 5.0}, 0.01, 3);
    const DdSketch b = fed({-0.25, 0.0, 2.0, 8.0, 50.0, 900.0}, 0.01 + 1e-15, 100);
    ASSERT_TRUE(a.merge(b).ok());
    EXPECT_EQ(a.count(), 10u);
    EXPECT_EQ(a.zero_count(), 2u);
    EXPECT_EQ(a.min(), -3.0);
    EXPECT_EQ(a.max(), 900.0);
    EXPECT_LE(a.positive().size(), 3u);
    // The union has six positive keys, for 1, 2, 5, 8, 50 and 900. With this sketch's bound of 3
    // the lowest three fold into the key of 8.0, which then counts 4; the other sketch's bound of
    // 100 plays no part.
    EXPECT_EQ(as_map(a.positive()), (Buckets{{a.key_of(8.0), 4}, {a.key_of(50.0), 1}, {a.key_of(900.0), 1}}));
    EXPECT_EQ(b.count(), 6u);

    // Self-merge doubles every count.
    DdSketch self = fed({1.0, 2.0, -2.0, 0.0});
    ASSERT_TRUE(self.merge(self).ok());
    EXPECT_EQ(self.count(), 8u);
    EXPECT_EQ(as_map(self.positive()), (Buckets{{0, 2}, {35, 2}}));
}

TEST(DdSketchMerge, RefusedOrEmptyChangesNothing) {
    DdSketch a = fed({1.0, 2.0, 3.0});
    const std::vector<Bucket> before = a.positive();
    const Status refused = a.merge(fed({7.0}, 0.02));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "cannot merge DDSketches with different alpha");
    // The empty sketch has a bound of 1 and NaN as its minimum; neither may reach the receiving
    // sketch.
    ASSERT_TRUE(a.merge(make(0.01, 1)).ok());
    EXPECT_EQ(a.count(), 3u);
    EXPECT_EQ(as_map(a.positive()), as_map(before));
    EXPECT_EQ(a.min(), 1.0);
}

TEST(DdSketch, RelativeErrorHoldsOnSignedData) {
    SplitMix64 g(9);
    std::vector<double> values(20000);
    DdSketch s = make(0.02);
    for (double& v : values) {
        v = std::exp(4.0 * (g.uniform() - 0.5)) * (g.uniform() < 0.3 ? -1.0 : 1.0);
        s.update(v);
    }
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // About 30% of the values are negative, so 0.29 and 0.31 fall on either side of the change of
    // sign.
    for (const double q : {0.01, 0.1, 0.29, 0.31, 0.5, 0.9, 0.999}) {
        const double exact = sorted[static_cast<std::size_t>(std::floor(q * static_cast<double>(sorted.size() - 1)))];
        EXPECT_LE(std::abs(s.quantile(q) - exact), 0.02 * (1 + 1e-12) * std::abs(exact)) << q;
    }
}

}  // namespace
}  // namespace sorvan::sketch
