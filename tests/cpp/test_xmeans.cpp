/*
 * Runs xmeans on small hand-built leaf tables and checks the labels, centres and inertia it
 * returns. Each test fills a table, through blobs or from literals, and passes a view of it
 * together with the lower and upper cluster counts, so the table has to stay alive during the
 * call. Typed tests repeat for float and double, while the others use double only. Plain kmeans
 * serves as the reference where no split is allowed, and bic_score is also called directly on
 * leaves that have no spread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "sorvan/clustering/xmeans.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan::xmeans {
namespace {

// Leaves as weighted k-means reads them: means, weights, scatter traces and the width.
template <class T>
using Data = model::LeafTable<T>;

// `per` single-row leaves around each of the given 2-D centres, jittered by +-0.5.
template <class T>
Data<T> blobs(const std::vector<std::pair<double, double>>& centers, std::size_t per, std::uint64_t seed) {
    Data<T> d{{}, {}, {}, 2};
    SplitMix64 g(seed);
    for (const auto& [x, y] : centers) {
        for (std::size_t i = 0; i < per; ++i) {
            // x and y are drawn in separate statements, which fixes the order of the draws, so one
            // seed gives one table.
            d.means.push_back(static_cast<T>(x + g.uniform() - 0.5));
            d.means.push_back(static_cast<T>(y + g.uniform() - 0.5));
            d.weights.push_back(T(1));
            d.costs.push_back(T(0));
        }
    }
    return d;
}

// Neighbouring centres are 20 apart and the jitter is at most 0.5, so different blobs stay at
// least 19 apart.
const std::vector<std::pair<double, double>> kFour = {{0, 0}, {20, 0}, {0, 20}, {20, 20}};

std::size_t clusters_used(const std::vector<std::size_t>& labels) {
    return std::set<std::size_t>(labels.begin(), labels.end()).size();
}

template <class T>
class XMeansTyped : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(XMeansTyped, Scalars);

TYPED_TEST(XMeansTyped, AutomaticModeFindsFourBlobs) {
    using T = TypeParam;
    const Data<T> d = blobs<T>(kFour, 15, 3);
    // The ceiling is the leaf count, 60, so it cannot be what stops the search at four.
    const auto r = xmeans<T>(d.view(), 2, d.weights.size(), 50, 7);
    EXPECT_EQ(clusters_used(r.labels), 4u);
    EXPECT_EQ(r.centers.size(), 8u);
    // Leaves are stored blob by blob, so blob b owns labels b * 15 to b * 15 + 14. Four labels in
    // use and one label per blob together prove that no two blobs share a cluster.
    for (std::size_t b = 0; b < 4; ++b) {
        for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(r.labels[b * 15 + i], r.labels[b * 15]);
    }
    const auto again = xmeans<T>(d.view(), 2, d.weights.size(), 50, 7);
    EXPECT_EQ(again.labels, r.labels);
    EXPECT_EQ(again.centers, r.centers);
}

struct CeilingCase {
    const char* name;
    std::size_t k_min, k_max, expected;
};

// The requested count is a ceiling: with 1 no trial runs, with 2 the start is the result, with 3 one split is
// accepted at most.
TEST(XMeans, CeilingOnTheClusterCount) {
    const Data<double> d = blobs<double>(kFour, 10, 5);
    // The last case starts at 5 and still expects 4, so k_min is no lower bound on the result.
    const std::vector<CeilingCase> cases = {
        {"n_clusters 1", 1, 1, 1},
        {"n_clusters 2", 2, 2, 2},
        {"n_clusters 3", 2, 3, 3},
        {"k_min above 2", 5, 8, 4},
    };
    for (const auto& c : cases) {
        const auto r = xmeans<double>(d.view(), c.k_min, c.k_max, 50, 1);
        EXPECT_EQ(r.centers.size() / 2, c.expected) << c.name;
    }
    const auto two = xmeans<double>(d.view(), 2, 2, 50, 1);
    const auto start = kmeans::kmeans<double>(d.view(), 2, 50, 4, 1);
    EXPECT_EQ(two.labels, start.labels);
    EXPECT_EQ(two.centers, start.centers);
    EXPECT_EQ(two.inertia, start.inertia);
}

TEST(XMeans, OneLeafAndNoLeaf) {
    const Data<double> one{{3, 4}, {2}, {1}, 2};
    const auto r = xmeans<double>(one.view(), 2, 10, 10, 0);
    EXPECT_EQ(r.labels, std::vector<std::size_t>{0});
    const Data<double> none{{}, {}, {}, 2};
    EXPECT_THROW(xmeans<double>(none.view(), 2, 10, 10, 0), ProgramFault);
}

// Identical leaves without spread: the variance floor keeps the score finite.
TYPED_TEST(XMeansTyped, ScoreStaysFiniteWithoutSpread) {
    using T = TypeParam;
    // All three leaves sit at (1, 1) with zero scatter, and both centres below do too, so every
    // squared distance is 0.
    const Data<T> d{{1, 1, 1, 1, 1, 1}, {1, 2, 3}, {0, 0, 0}, 2};
    const std::vector<std::size_t> labels = {0, 0, 1};
    const std::vector<T> centers = {1, 1, 1, 1};
    EXPECT_TRUE(std::isfinite(bic_score<T>(d.view(), labels, centers, 2, 2)));
    const auto r = xmeans<T>(d.view(), 2, 3, 10, 0);
    EXPECT_EQ(r.labels.size(), 3u);
}

}  // namespace
}  // namespace sorvan::xmeans
