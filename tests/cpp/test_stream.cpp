#include "sorvan/streams/dbstream.hpp"
#include "sorvan/streams/denstream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "sorvan/base/pool.hpp"
#include "sorvan/base/random.hpp"
#include "sorvan/summary/feature_bounds.hpp"

namespace sorvan::stream {
namespace {

using Labels = std::vector<std::int64_t>;

DenStream make(std::size_t dim, double eps, double lambda = 0.25, double beta = 0.2, double mu = 10.0) {
    Expected<DenStream> s = DenStream::create(dim, eps, lambda, beta, mu);
    if (!s) ADD_FAILURE() << s.error();
    return std::move(*s);
}

void insert(DenStream& s, std::vector<double> row) { s.insert(row); }

TEST(DenStream, ParametersAreCheckedInOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::size_t dim;
        double eps, lambda, beta, mu;
        const char* message;
    };
    for (const Case& c : {
             Case{0, -1.0, -1.0, 0.0, 0.0, "dim must be > 0"},
             Case{2, -1.0, -1.0, 0.2, 10.0, "eps must be finite and > 0"},
             Case{2, -0.0, 0.25, 0.2, 10.0, "eps must be finite and > 0"},
             Case{2, inf, 0.25, 0.2, 10.0, "eps must be finite and > 0"},
             Case{2, nan, 0.25, 0.2, 10.0, "eps must be finite and > 0"},
             Case{2, 1.0, 0.0, 0.0, 10.0, "lambda must be finite and > 0"},
             Case{2, 1.0, nan, 0.2, 10.0, "lambda must be finite and > 0"},
             Case{2, 1.0, 0.25, 0.0, 10.0, "beta must be finite and in (0, 1]"},
             Case{2, 1.0, 0.25, 1.5, 10.0, "beta must be finite and in (0, 1]"},
             Case{2, 1.0, 0.25, 0.2, inf, "mu must be finite and > 0"},
             Case{2, 0.5, 0.25, 0.1, 10.0, "beta * mu must be > 1"},  // the product is exactly 1.0
         }) {
        const Expected<DenStream> s = DenStream::create(c.dim, c.eps, c.lambda, c.beta, c.mu);
        ASSERT_FALSE(s) << c.message;
        EXPECT_EQ(s.error(), c.message);
    }
    // Positive subnormal values pass.
    EXPECT_TRUE(DenStream::create(1, 5e-324, 0.25, 1.0, 2.0));
    EXPECT_TRUE(DenStream::create(1, 1.0, 0.25, 1.0, 2.0));
}

TEST(DenStream, PruningPeriod) {
    EXPECT_EQ(make(1, 1.0).prune_period(), 4.0);
    EXPECT_EQ(make(1, 1.0, 0.1, 0.5, 3.0).prune_period(), 16.0);
    EXPECT_EQ(make(1, 1.0, 1.0, 1.0, 2.0).prune_period(), 1.0);
    // A decay so slow that the period overflows never prunes and never divides by zero.
    DenStream slow = make(1, 1.0, 5e-324, 1.0, 2.0);
    EXPECT_EQ(slow.prune_period(), std::numeric_limits<double>::infinity());
    for (int i = 0; i < 5; ++i) insert(slow, {100.0 * i});
    EXPECT_EQ(slow.outliers().size(), 5u);
}

TEST(DenStream, IdenticalRowsGrowAnOutlierUntilItIsPromoted) {
    DenStream s = make(2, 1.0);
    insert(s, {1.0, 2.0});
    EXPECT_EQ(s.outliers().size(), 1u);
    EXPECT_EQ(s.clock(), 1.0);
    EXPECT_EQ(s.drift().summary().window, 0u);  // nothing to measure against
    insert(s, {1.0, 2.0});
    EXPECT_EQ(s.outliers().weight(0), 1.8408964152537144);
    EXPECT_EQ(s.outliers().ssd(0), 0.0);
    insert(s, {1.0, 2.0});
    ASSERT_EQ(s.potential().size(), 1u);
    EXPECT_TRUE(s.outliers().empty());
    EXPECT_EQ(s.potential().weight(0), 2.548003196440262);
    EXPECT_EQ(s.potential().created(0), 0.0);
    EXPECT_EQ(s.potential().updated(0), 2.0);
    EXPECT_EQ(s.drift().summary().window, 2u);
}

// The absorption test is on the radius after absorption: a row 2 eps from a one-row micro-cluster of the previous
// row stays within eps, one at 2.01 eps does not.
TEST(DenStream, AbsorptionKeepsTheRadiusWithinEps) {
    const double eps = 0.75;
    for (const auto& [factor, radius] : {std::pair{2.0, 0.9962581659743074}, std::pair{2.01, 1.0012394568041787}}) {
        MicroList list(1);
        const std::vector<double> first{0.0}, second{factor * eps};
        list.append(first, 0.0);
        const MicroList::Trial tr = list.trial(0, second, 1.0, 0.25);
        EXPECT_NEAR(std::sqrt(tr.ssd / tr.w) / eps, radius, 1e-15);

        DenStream s = make(1, eps);
        insert(s, first);
        insert(s, second);
        EXPECT_EQ(s.outliers().size(), factor == 2.0 ? 1u : 2u) << factor;
    }
}

TEST(DenStream, OneRowOutliersArePrunedAtTheFirstPruning) {
    // Defaults: pruning after rows 4, 8, ...; with beta 1, mu 2 and lambda 1 after every row.
    DenStream s = make(1, 1.0);
    for (int i = 0; i < 3; ++i) insert(s, {10.0 * i});
    EXPECT_EQ(s.outliers().size(), 3u);
    insert(s, {30.0});
    EXPECT_TRUE(s.outliers().empty());
    DenStream every = make(1, 1.0, 1.0, 1.0, 2.0);
    insert(every, {0.0});
    EXPECT_TRUE(every.outliers().empty());
}

TEST(DenStream, AbsorptionIntoAPotentialMicroClusterSkipsTheOutliers) {
    DenStream s = make(1, 1.0, 0.001, 0.2, 10.0);
    for (int i = 0; i < 3; ++i) insert(s, {0.0});
    s.cluster();
    insert(s, {2.4});  // too far for the potential micro-cluster of weight 3: a new outlier
    ASSERT_EQ(s.potential().size(), 1u);
    ASSERT_EQ(s.outliers().size(), 1u);
    const double before = s.drift().window().sum();
    // Nearer to the outlier, but the potential micro-cluster takes it first; the monitor hears that distance.
    insert(s, {2.3});
    EXPECT_EQ(s.outliers().weight(0), 1.0);
    EXPECT_EQ(s.potential().updated(0), 4.0);
    EXPECT_NEAR(s.drift().window().sum() - before, 2.3, 1e-12);
    EXPECT_TRUE(s.labels().empty());
    // Refused by both lists: the monitor hears the nearer of the two candidates.
    const double sum = s.drift().window().sum();
    const double nearer = s.potential().mean(0)[0] + 2.35;
    insert(s, {-2.35});
    EXPECT_EQ(s.outliers().size(), 2u);
    EXPECT_NEAR(s.drift().window().sum() - sum, nearer, 1e-12);
}

// Four rows at (x, y +- 0.9) make one potential micro-cluster centred at exactly x; groups of the same row pattern
// end with the same y, so their centres lie exactly as far apart as their x. A row of a new group is too far from
// the earlier groups to join them.
void add_group(DenStream& s, double x) {
    for (const double y : {0.9, -0.9, 0.9, -0.9}) insert(s, {x, y});
}

// beta * mu = 2.5: a group (weight about 4) is a potential micro-cluster, but a cluster needs 5, so two of them.
DenStream grouped(std::initializer_list<double> xs) {
    DenStream s = make(2, 1.0, 0.001, 0.5, 5.0);
    for (const double x : xs) add_group(s, x);
    EXPECT_EQ(s.potential().size(), xs.size());
    EXPECT_TRUE(s.outliers().empty());
    s.cluster();
    return s;
}

TEST(DenStream, OfflineStepJoinsCentersWithinTwiceEps) {
    struct Case {
        std::initializer_list<double> xs;
        Labels labels;
        std::size_t clusters;
    };
    const double beyond = std::nextafter(2.0, 3.0);
    for (const Case& c : {
             Case{{0.0, 2.0}, {0, 0}, 1},                                // exactly 2 eps apart
             Case{{0.0, beyond}, {-1, -1}, 0},                           // just beyond: two light components
             Case{{0.0, 2.0, 4.0}, {0, 0, 0}, 1},                        // a chain joins its far ends
             Case{{0.0, 50.0, 2.0, 52.0}, {0, 1, 0, 1}, 2},              // numbered by the lowest member
             Case{{0.0, 100.0, 50.0, 2.0, 52.0}, {0, -1, 1, 0, 1}, 2},  // a light component takes no number
         }) {
        DenStream s = grouped(c.xs);
        EXPECT_EQ(s.labels(), c.labels);
        EXPECT_EQ(s.n_clusters(), c.clusters);
        // Clustering again without new rows changes nothing.
        s.cluster();
        EXPECT_EQ(s.labels(), c.labels);
    }
    DenStream empty = make(2, 1.0);
    empty.cluster();
    EXPECT_TRUE(empty.labels().empty());
    EXPECT_EQ(empty.label_row(std::vector<double>{0.0, 0.0}), -1);
}

TEST(DenStream, RowsTakeTheLabelOfTheNearestCenterWithinEps) {
    DenStream s = grouped({0.0, 100.0, 50.0, 2.0, 52.0});
    const double y = s.potential().mean(0)[1];
    const auto label = [&](double x, double yy) { return s.label_row(std::vector<double>{x, yy}); };
    EXPECT_EQ(label(-1.0, y), 0);                            // exactly eps from centre 0
    EXPECT_EQ(label(std::nextafter(-1.0, -2.0), y), -1);     // just beyond
    EXPECT_EQ(label(100.0, y), -1);                          // on the light micro-cluster
    EXPECT_EQ(label(52.5, y), 1);
    EXPECT_EQ(label(1.2, y), 0);  // nearer to the centre at 2 of the same cluster
    // Stale labels after one more row: every row is noise until the next offline step.
    insert(s, {50.0, 0.0});
    EXPECT_EQ(label(52.5, y), -1);
    EXPECT_EQ(s.n_clusters(), 0u);
}

// What both density streams share: labelling a batch, and rows long enough for the vector kernel.
template <class S>
class Streams : public testing::Test {
protected:
    static S make(std::size_t dim, double radius, double lambda) {
        Expected<S> s = [&] {
            if constexpr (std::is_same_v<S, DenStream>) return S::create(dim, radius, lambda, 0.2, 10.0);
            else return S::create(dim, radius, lambda, 0.1, 2.0);
        }();
        if (!s) ADD_FAILURE() << s.error();
        return std::move(*s);
    }
};
using StreamTypes = testing::Types<DenStream, DbStream>;
TYPED_TEST_SUITE(Streams, StreamTypes);

TYPED_TEST(Streams, BatchPredictionEqualsRowByRowAcrossTheParallelThreshold) {
    SplitMix64 g(3);
    TypeParam s = this->make(3, 0.8, 0.01);
    std::vector<double> row(3);
    for (int i = 0; i < 6000; ++i) {
        const double c = (i % 3 == 0) ? 0.0 : 6.0;
        for (double& v : row) v = c + g.uniform() - 0.5;
        s.insert(row);
    }
    s.cluster();
    ASSERT_GE(s.n_clusters(), 1u);
    for (const std::size_t n : {pool::PARALLEL_MIN_ROWS - 1, pool::PARALLEL_MIN_ROWS}) {
        std::vector<double> q(n * 3);
        for (double& v : q) v = g.uniform() * 10.0 - 2.0;
        const Labels batch = s.predict(q, n);
        ASSERT_EQ(batch.size(), n);
        std::size_t labelled = 0;
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(batch[i], s.label_row(std::span<const double>(q).subspan(i * 3, 3))) << i;
            labelled += batch[i] >= 0;
        }
        EXPECT_GT(labelled, 0u);
    }
}

TYPED_TEST(Streams, SeventeenColumns) {
    // Two well separated blobs in 17 columns, where the distances may run on the vector kernel.
    SplitMix64 g(5);
    const std::size_t dim = 17;
    TypeParam s = this->make(dim, 2.0, 0.01);
    std::vector<double> row(dim);
    for (int i = 0; i < 3000; ++i) {
        for (double& v : row) v = (i % 2 == 0 ? 0.0 : 20.0) + 0.3 * (g.uniform() - 0.5);
        s.insert(row);
    }
    s.cluster();
    EXPECT_EQ(s.n_clusters(), 2u);
    EXPECT_EQ(s.label_row(std::vector<double>(dim, 0.0)), 0);
    EXPECT_EQ(s.label_row(std::vector<double>(dim, 20.0)), 1);
}

// Everything a micro-cluster list holds, in order.
std::vector<double> contents(const MicroList& m) {
    std::vector<double> out(m.means().begin(), m.means().end());
    for (std::size_t i = 0; i < m.size(); ++i) {
        out.insert(out.end(), {m.weight(i), m.ssd(i), m.updated(i), m.created(i)});
    }
    return out;
}

// The rows were checked before the call and are read in place, so another thread may have changed one since. A
// row that no check would pass stops the chunk before it: the stream holds the rows before it, exactly as a chunk
// of those rows alone leaves it, and nothing of the changed row.
TYPED_TEST(Streams, RowsChangedAfterTheirCheckStopTheChunkBeforeThem) {
    constexpr std::size_t dim = 3, n = 40;
    SplitMix64 g(11);
    std::vector<double> clean(n * dim);
    for (std::size_t i = 0; i < clean.size(); ++i) clean[i] = ((i / dim) % 2 == 0 ? 0.0 : 3.0) + g.uniform() - 0.5;
    const auto lists = [](const TypeParam& s) {
        if constexpr (std::is_same_v<TypeParam, DenStream>) {
            std::vector<double> all = contents(s.potential());
            const std::vector<double> outliers = contents(s.outliers());
            all.insert(all.end(), outliers.begin(), outliers.end());
            return all;
        } else {
            std::vector<double> all = contents(s.micros());
            for (const SharedDensity::Entry& e : s.shared().entries()) all.insert(all.end(), {e.weight, e.updated});
            return all;
        }
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const std::size_t at : {std::size_t{0}, std::size_t{27}}) {
        // Past row 20 both streams have pruned or cleaned up twice.
        TypeParam expected = this->make(dim, 1.0, 0.1);
        expected.insert_rows(clean, at);
        for (const double value : {nan, -inf, 1e300}) {
            std::vector<double> changed = clean;
            changed[at * dim + 1] = value;
            TypeParam s = this->make(dim, 1.0, 0.1);
            EXPECT_THROW(s.insert_rows(changed, n), bounds::RowsChanged) << value << " at " << at;
            EXPECT_EQ(s.clock(), static_cast<double>(at));
            EXPECT_EQ(lists(s), lists(expected)) << value << " at " << at;
            EXPECT_EQ(s.drift().summary().window, expected.drift().summary().window);
        }
    }
}

TEST(DenStream, StatsReportThePotentialList) {
    DenStream s = grouped({0.0, 2.0});
    const MicroStats st = s.stats();
    ASSERT_EQ(st.dim, 2u);
    ASSERT_EQ(st.weights.size(), 2u);
    EXPECT_EQ(st.centers[0], 0.0);
    EXPECT_EQ(st.centers[2], 2.0);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(st.weights[i], s.potential().weight(i) * std::exp2((s.clock() - s.potential().updated(i)) * -0.001));
        EXPECT_EQ(st.radii[i], std::sqrt(s.potential().ssd(i) / s.potential().weight(i)));
        EXPECT_LE(st.radii[i], 1.0);
    }
}

// At decay 0.25 a stream weighs less than 1 / (2^0.25 - 1) = 5.29 rows, so even one micro-cluster taking every row
// never reaches mu = 10: cluster() calls every row noise and its warning says why; at mu = 5 the same stream forms
// its cluster and there is nothing to say.
TEST(DenStream, NoiseWarningSaysWhyNoClusterCanForm) {
    DenStream s = make(1, 1.0);
    s.cluster();
    EXPECT_FALSE(s.noise_warning());  // no rows streamed, none called noise
    for (int i = 0; i < 2000; ++i) insert(s, {3.0});
    s.cluster();
    ASSERT_EQ(s.potential().size(), 1u);
    const double bound = 1.0 / (std::exp2(0.25) - 1.0);
    EXPECT_LT(s.stats().weights[0], bound);
    EXPECT_GT(s.stats().weights[0], bound * (1.0 - 1e-12));
    EXPECT_EQ(s.n_clusters(), 0u);
    EXPECT_EQ(s.noise_warning().value_or(""),
              "DenStream found every row noise: its potential micro-clusters (1) join into no cluster as heavy as "
              "mu=10.0, so predict labels every row -1. At decay=0.25 all the rows streamed weigh less than 5.29, "
              "below mu=10.0, so no cluster can ever form. Lower decay (currently 0.25): it counts per row, and a "
              "stationary stream of a few thousand rows keeps its micro-clusters at 0.001.");

    DenStream heavy = make(1, 1.0, 0.25, 0.4, 5.0);
    for (int i = 0; i < 2000; ++i) insert(heavy, {3.0});
    heavy.cluster();
    EXPECT_EQ(heavy.n_clusters(), 1u);
    EXPECT_FALSE(heavy.noise_warning());
}

}  // namespace
}  // namespace sorvan::stream
