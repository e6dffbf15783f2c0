/*
 * Checks weighted k-medoids clustering on tables of a few leaves, each with a mean, a weight and a
 * scatter trace. A table is first turned into a wide view, which is then passed with a seed to the
 * seeding step, to the fit for a given k, or to the search that picks k itself. The tests fix the
 * numbering of clusters, the use of the random stream, the handling of leaves without weight and
 * the behaviour when distances overflow.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "sorvan/clustering/medoid.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan::medoid {
namespace {

// model::WideLeaves as weighted k-means reads them: means, weights, scatter traces and the width.
using Data = model::LeafTable<double>;

// The fits accept only the wide view, so each double table passes through here first.
model::WideLeaves view_of(const Data& d) {
    return model::WideLeaves::of<double>(d.view(), model::SpreadIn::Scalar);
}

// Six leaves in two groups along a line, with spread.
Data two_groups() {
    // Means are stored leaf by leaf in two dimensions: leaves 0 to 2 lie near (0, 0) and leaves 3
    // to 5 near (9, 9). Weights, traces and the dimension follow. Tests below rely on this leaf
    // order in the labels they expect.
    return {{0.0, 0.0, 0.5, 0.1, 0.2, 0.4, 9.0, 9.0, 9.5, 9.2, 8.8, 9.4},
            {3, 1, 2, 2, 5, 1},
            {0.3, 0.0, 1.0, 0.2, 0.5, 0.0},
            2};
}

TEST(Medoid, ViewFormsSpreadsInTheScalarType) {
    const std::vector<float> means = {1, 2, 3};
    const std::vector<float> weights = {3, 0, 1e-30f};
    const std::vector<float> traces = {1, 5, 1};
    const model::WideLeaves v =
        model::WideLeaves::of<float>(model::LeafView<float>{means, weights, traces, 1}, model::SpreadIn::Scalar);
    // A spread is trace / weight, divided in float and only then widened. The float quotient 1/3
    // differs from the double one, so dividing after widening would fail this check.
    EXPECT_EQ(v.spreads[0], static_cast<double>(1.0f / 3.0f));
    // The trace is 5 here, so an unguarded division by the zero weight would give infinity.
    EXPECT_EQ(v.spreads[1], 0.0);  // no weight, no spread
    EXPECT_EQ(v.spreads[2], static_cast<double>(1.0f / 1e-30f));
    EXPECT_EQ(v.total, 3.0 + static_cast<double>(1e-30f));
}

TEST(Medoid, OneLeaf) {
    const Data d{{4.0, 2.0}, {2}, {1}, 2};
    const model::WideLeaves v = view_of(d);
    const MedoidFit f = fit_k(v, 1, 10, 3);
    EXPECT_EQ(f.labels, std::vector<std::size_t>{0});
    EXPECT_EQ(f.medoids, std::vector<std::size_t>{0});
    // The second argument is the largest k to try. With one leaf a bound of 20 has to come down to
    // k = 1.
    const MedoidClustering a = fit_auto(v, 20, 10, 3);
    EXPECT_EQ(a.labels, std::vector<std::size_t>{0});
    EXPECT_EQ(a.medoids, std::vector<std::size_t>{0});
    EXPECT_EQ(a.k, 1u);
}

TEST(Medoid, EveryLeafIsAMedoidWhenKIsTheLeafCount) {
    const Data d = two_groups();
    const model::WideLeaves v = view_of(d);
    for (std::uint64_t seed : {0ULL, 5ULL, 99ULL}) {
        const MedoidFit f = fit_k(v, v.size(), 10, seed);
        // Sorting first shows that no leaf is chosen twice. The unsorted comparison further down
        // is stricter: clusters must be numbered in leaf order whatever order the seed drew them
        // in.
        std::vector<std::size_t> sorted = f.medoids;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::size_t> all(v.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        EXPECT_EQ(sorted, all);
        // Each leaf is its own cluster, numbered in leaf order.
        EXPECT_EQ(f.labels, all);
        EXPECT_EQ(f.medoids, all);
    }
}

// With no weight every draw is a uniform index; a leaf drawn twice gives way to the last leaf not yet chosen.
TEST(Medoid, SeedingWithoutWeightFollowsTheStream) {
    Data d = two_groups();
    std::fill(d.weights.begin(), d.weights.end(), 0.0);
    const model::WideLeaves v = view_of(d);
    const std::size_t n = v.size();
    SplitMix64 state(11);
    const auto medoids = seed_medoids(v, n, state);
    // A second generator with the same seed replays the expected draws independently of the code
    // under test.
    SplitMix64 g(11);
    std::vector<std::size_t> expected;
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t a = g.next_u64() % n;
        if (std::find(expected.begin(), expected.end(), a) != expected.end()) {
            // There is no break, so the last match stays: if 2 is drawn twice in a row among six
            // leaves, the second draw becomes 5.
            for (std::size_t c = 0; c < n; ++c) {
                if (std::find(expected.begin(), expected.end(), c) == expected.end()) a = c;
            }
        }
        expected.push_back(a);
    }
    EXPECT_EQ(medoids, expected);
    // Equal end states show that seeding takes exactly one draw per medoid, with no redraw after a
    // duplicate. An extra draw would shift whatever uses the stream next.
    EXPECT_EQ(state.state, g.state);
}

TEST(Medoid, SameSeedSameResult) {
    const model::WideLeaves v = view_of(two_groups());
    const MedoidFit a = fit_k(v, 2, 10, 42);
    const MedoidFit b = fit_k(v, 2, 10, 42);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.medoids, b.medoids);
    // Literal labels also fix the numbering: the group that contains leaf 0 is cluster 0.
    EXPECT_EQ(a.labels, (std::vector<std::size_t>{0, 0, 0, 1, 1, 1}));
}

// Without weight every k scores 0; the tie keeps the largest k.
TEST(Medoid, AutomaticKTiesKeepTheLargerK) {
    Data d = two_groups();
    std::fill(d.weights.begin(), d.weights.end(), 0.0);
    // The bound of 5 is below the leaf count of 6, so the expected k is the bound itself.
    const MedoidClustering a = fit_auto(view_of(d), 5, 10, 0);
    EXPECT_EQ(a.k, 5u);
    EXPECT_EQ(a.silhouette, 0.0);
}

TEST(Medoid, AutomaticKFindsTheGroups) {
    // The bound of 6 would allow each leaf its own cluster, so k = 2 has to win on its score.
    // Labels are compared with each other, which leaves the numbering open.
    const MedoidClustering a = fit_auto(view_of(two_groups()), 6, 50, 7);
    EXPECT_EQ(a.k, 2u);
    EXPECT_EQ(a.labels[0], a.labels[1]);
    EXPECT_EQ(a.labels[0], a.labels[2]);
    EXPECT_EQ(a.labels[3], a.labels[4]);
    EXPECT_EQ(a.labels[3], a.labels[5]);
    EXPECT_NE(a.labels[0], a.labels[3]);
}

// Distances that overflow give infinite and NaN corrections and losses: they never win, and nothing faults.
TEST(Medoid, HugeFiniteInputNeverFaults) {
    const double big = 1e200;
    // The inputs overflow in different places: squared distances of about 1e400, a trace of 1e200
    // over a weight of 1e-300, and three weights of 1e308 whose sum exceeds the double range. The
    // second table mixes in leaves without weight.
    const std::vector<Data> cases = {
        {{-big, big, 0.0, big, -big, 1.0}, {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, 1},
        {{-big, big, 0.0, big, -big, 1.0}, {0, 1, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0}, 1},
        {{-big, big, -big, big, 0.0, 0.0, 1.0, 1.0}, {1e-300, 1e300, 0, 2}, {big, big, 0, 1}, 2},
        {{1.0, 2.0, 3.0}, {1e308, 1e308, 1e308}, {1e308, 0, 1e308}, 1},
    };
    for (const Data& d : cases) {
        const model::WideLeaves v = view_of(d);
        // Covers each valid k from one cluster up to one per leaf, with k doubling as the seed.
        // Only the label count is checked, as overflowed distances define no meaningful grouping.
        for (std::size_t k = 1; k <= v.size(); ++k) {
            EXPECT_NO_THROW({
                const MedoidFit f = fit_k(v, k, 10, k);
                EXPECT_EQ(f.labels.size(), v.size());
            });
        }
        EXPECT_NO_THROW({
            const MedoidClustering a = fit_auto(v, v.size(), 10, 1);
            EXPECT_EQ(a.labels.size(), v.size());
        });
    }
}

}  // namespace
}  // namespace sorvan::medoid
