#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "hierarchy_leaves.hpp"
#include "sorvan/clustering/ward.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

using testing_leaves::leaf;
using testing_leaves::leaves_at;
using Labels = std::vector<std::uint64_t>;
using M = ward::Merge<double>;

Labels cut(std::size_t n, const std::vector<M>& merges, std::size_t count) {
    return ward::labels_at<double>(n, std::span<const M>(merges), count);
}

// ----- the cut -----

TEST(WardLabelsAt, AppliesTheFirstCountRecordsAndNumbersGroupsByTheirLowestLeaf) {
    const std::vector<M> five = {{3, 4, 7.0}, {0, 2, 1.0}, {0, 3, 2.0}, {1, 0, 9.0}};
    struct Case {
        std::size_t count;
        Labels want;
    };
    const std::vector<Case> cases = {
        {0, {0, 1, 2, 3, 4}},
        {2, {0, 1, 0, 2, 2}},
        {3, {0, 1, 0, 0, 0}},
        {4, {0, 0, 0, 0, 0}},
        {100, {0, 0, 0, 0, 0}},  // beyond the list: the whole list
    };
    for (const Case& c : cases) EXPECT_EQ(cut(5, five, c.count), c.want) << "count " << c.count;

    // Neither the order of the applied records, nor which end survives, nor any height changes the labels.
    const std::vector<M> shuffled = {{2, 0, -1.0}, {4, 3, 0.0}, {3, 0, 2.0}, {1, 0, 9.0}};
    for (std::size_t count = 0; count <= 4; ++count) {
        if (count == 1) continue;  // the first records differ; from two on they are the same set
        EXPECT_EQ(cut(5, shuffled, count), cut(5, five, count)) << "count " << count;
    }
    const std::vector<ward::Merge<float>> single = {{3, 4, 7.0f}, {0, 2, 1.0f}};
    EXPECT_EQ(ward::labels_at<float>(5, std::span<const ward::Merge<float>>(single), 2), cut(5, five, 2));

    // A short list leaves more groups than asked for; one leaf is always label 0.
    EXPECT_EQ(cut(5, {{3, 4, 0.0}}, 3), (Labels{0, 1, 2, 3, 3}));
    EXPECT_EQ(cut(1, {}, 5), (Labels{0}));
}

TEST(WardLabelsAt, CutsOfOneListAreNestedWithExactlyKGroups) {
    // The merges of a random Ward tree, cut at every count.
    SplitMix64 g(3);
    std::vector<std::vector<double>> means;
    for (int i = 0; i < 40; ++i) means.push_back({g.uniform(), g.uniform()});
    const auto leaves = leaves_at<Spherical<double>>(means);
    const auto merges = ward::dendrogram<Spherical<double>>(leaves);
    Labels coarser;
    for (std::size_t k = 1; k <= 40; ++k) {
        const Labels labels = cut(40, merges, 40 - k);
        EXPECT_EQ(std::set<std::uint64_t>(labels.begin(), labels.end()).size(), k);
        if (k > 1) {
            // Every group of the finer cut lies inside one group of the coarser one.
            for (std::size_t i = 0; i < 40; ++i) {
                for (std::size_t j = 0; j < 40; ++j) {
                    if (labels[i] == labels[j]) {
                        EXPECT_EQ(coarser[i], coarser[j]);
                    }
                }
            }
        }
        coarser = labels;
    }
}

TEST(WardLabelsAt, ARecordOutsideTheLeavesIsAFault) {
    try {
        (void)cut(3, {{0, 3, 1.0}}, 1);
        FAIL() << "no fault";
    } catch (const ProgramFault& e) {
        EXPECT_STREQ(e.what(), "index out of range");
    }
}

// ----- the dendrogram -----

template <class F>
class WardDendrogram : public ::testing::Test {};
TYPED_TEST_SUITE(WardDendrogram, testing_leaves::AllKinds);

TYPED_TEST(WardDendrogram, WorkedExampleIsSortedByHeight) {
    using F = TypeParam;
    using T = typename F::Scalar;
    // Merges 1 to 3 are found as {1, 0, 0.5}, {3, 2, 0.125}, {3, 1, 9950.0625} and returned sorted by height.
    const auto leaves = leaves_at<F>({{0.0}, {1.0}, {100.0}, {100.5}});
    const std::vector<ward::Merge<T>> want = {{3, 2, T(0.125)}, {1, 0, T(0.5)}, {3, 1, T(9950.0625)}};
    EXPECT_EQ(ward::dendrogram<F>(leaves), want);
}

TYPED_TEST(WardDendrogram, SmallCases) {
    using F = TypeParam;
    using T = typename F::Scalar;
    using R = std::vector<ward::Merge<T>>;
    EXPECT_EQ(ward::dendrogram<F>(std::vector<F>{}), R{});
    EXPECT_EQ(ward::dendrogram<F>(leaves_at<F>({{2.0, 1.0}})), R{});
    // Two features: the survivor is 1 and the height ((w1 d^2) w0) / (w1 + w0) = ((3 * 25) * 2) / 5.
    const std::vector<F> two = {leaf<F>({0.0, 0.0}, 2.0), leaf<F>({3.0, 4.0}, 3.0)};
    EXPECT_EQ(ward::dendrogram<F>(two), (R{{1, 0, T(30)}}));
    // Identical means: equal heights keep the merge order.
    EXPECT_EQ(ward::dendrogram<F>(leaves_at<F>({{5.0}, {5.0}, {5.0}})), (R{{1, 0, T(0)}, {2, 1, T(0)}}));
    // Weights summing to 0 merge at height 0 wherever the means are.
    const std::vector<F> weightless = {leaf<F>({0.0}, 0.0), leaf<F>({9.0}, 0.0)};
    EXPECT_EQ(ward::dendrogram<F>(weightless), (R{{1, 0, T(0)}}));
}

TEST(WardDendrogramSingle, WeightsAreRoundedToFloatBeforeTheCost) {
    // 0.1 and 0.3 are not floats: the cost is formed from their float roundings, in float.
    const std::vector<Spherical<float>> two = {leaf<Spherical<float>>({0.0}, 0.1), leaf<Spherical<float>>({2.0}, 0.3)};
    const float w0 = 0.1f, w1 = 0.3f;
    const float want = ((w1 * 4.0f) * w0) / (w1 + w0);
    const auto merges = ward::dendrogram<Spherical<float>>(two);
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_EQ(merges[0].height, want);
    EXPECT_NE(static_cast<double>(want), ((0.3 * 4.0) * 0.1) / 0.4);
}

TEST(WardDendrogramSingle, ACycleOfNearEqualCostsEnds) {
    // Costs taken from each side differ in the last bit: here 0 -> 1 -> 2 -> 0 are each the other's nearest, a
    // cycle the chain would walk forever. The top of the chain (2) merges with its nearest (0) instead.
    using F = Spherical<float>;
    const std::vector<F> three = {
        leaf<F>({-8.276084884073498e-08, 4.3636259050572335e-08}, 3.0),
        leaf<F>({0.6770031452178955, 5.368804778527192e-08}, 8.0),
        leaf<F>({0.49236586689949036, 0.38270699977874756}, 18.0),
    };
    const std::vector<std::uint64_t> all = {0, 1, 2};
    for (std::uint64_t a = 0; a < 3; ++a) {
        EXPECT_EQ(ward::detail::nearest_active<F>(three, all, a).index, (a + 1) % 3) << "the fixture is a cycle";
    }
    const auto merges = ward::dendrogram<F>(three);
    ASSERT_EQ(merges.size(), 2u);
    EXPECT_EQ(merges[0].a, 2u);
    EXPECT_EQ(merges[0].b, 0u);
    EXPECT_EQ(merges[0].height, ward::detail::cost(three[2], three[0]));
    EXPECT_EQ(merges[1].a, 2u);
    EXPECT_EQ(merges[1].b, 1u);
}

TEST(WardNearestActive, ThePoolFindsTheLeastCostAndLowestIndexOfTheSequentialScan) {
    // 3000 active clusters of 16 values reach the parallel search; duplicated means give exact ties, and NaN
    // weights give NaN costs, which never win.
    using F = Spherical<double>;
    SplitMix64 g(11);
    std::vector<F> clusters;
    for (int i = 0; i < 3000; ++i) {
        std::vector<double> m(16);
        for (double& v : m) v = g.uniform();
        clusters.push_back(leaf<F>(m, 1.0 + static_cast<double>(i % 3)));
    }
    for (int i = 0; i < 3000; i += 7) clusters[i + 3 < 3000 ? i + 3 : i].mean = clusters[i].mean;
    for (int i = 5; i < 3000; i += 97) clusters[i].w = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::uint64_t> active;
    for (std::uint64_t i = 0; i < 3000; ++i) {
        if (i % 5 != 4) active.push_back(i);
    }
    ASSERT_GE(active.size() * 16, ward::WARD_PARALLEL_MIN);
    for (const std::uint64_t a : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{1234}, std::uint64_t{2996}}) {
        ward::detail::Candidate<double> want;
        for (const std::uint64_t j : active) {
            if (j == a) continue;
            const double c = ward::detail::cost(clusters[a], clusters[j]);
            if (c < want.cost || (c == want.cost && j < want.index)) want = {j, c};
        }
        const auto got = ward::detail::nearest_active<F>(clusters, active, a);
        EXPECT_EQ(got.index, want.index) << "a = " << a;
        EXPECT_EQ(got.cost, want.cost) << "a = " << a;
    }
}

TEST(WardNearer, LowerCostThenLowerIndexAndNaNNeverWins) {
    using C = ward::detail::Candidate<double>;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto pick = [](C x, C y) { return ward::detail::nearer(x, y).index; };
    EXPECT_EQ(pick({4, 1.0}, {9, 0.5}), 9u);
    EXPECT_EQ(pick({4, 1.0}, {2, 1.0}), 2u);
    EXPECT_EQ(pick({2, 1.0}, {4, 1.0}), 2u);
    EXPECT_EQ(pick({4, 1.0}, {2, nan}), 4u);
    EXPECT_EQ(pick(C{}, {3, std::numeric_limits<double>::infinity()}), 3u);  // +inf beats no candidate
    EXPECT_EQ(pick(C{}, {3, nan}), C{}.index);
}

}  // namespace
}  // namespace sorvan
