#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "sorvan/summary/feature.hpp"
#include "sorvan/diagnostics/validity.hpp"

namespace sorvan {
namespace {

template <class F>
F leaf(double w, std::vector<typename F::Scalar> mean) {
    F f = F::empty(mean.size());
    f.w = w;
    f.mean = std::move(mean);
    return f;
}

template <class F>
double ch(const std::vector<F>& leaves, const std::vector<std::uint64_t>& labels, std::size_t k) {
    return validity::calinski_harabasz(std::span<const F>(leaves), labels, k);
}

TEST(ValidityCalinskiHarabasz, WorkedValueCountsTheLeafScatter) {
    // Clusters {A, B} and {C}: sizes 4 and 4, centroids (1, 0) and (10, 0), grand mean (5.5, 0), B = 162;
    // W = (2 + 2 * 1) + (0 + 2 * 1) + 2 = 8, N - k = 6, so the index is 162 / (8 / 6) = 121.5.
    std::vector<Diagonal<double>> leaves = {leaf<Diagonal<double>>(2, {0, 0}), leaf<Diagonal<double>>(2, {2, 0}),
                                            leaf<Diagonal<double>>(4, {10, 0})};
    leaves[0].ssd = {1, 1};
    leaves[2].ssd = {2, 0};
    EXPECT_DOUBLE_EQ(ch(leaves, {0, 0, 1}, 2), 121.5);

    const std::vector<std::uint64_t> labels = {0, 0, 1};
    const auto c = validity::centroids(std::span<const Diagonal<double>>(leaves), labels, 3);
    EXPECT_EQ(c.sizes, (std::vector<double>{4, 4, 0}));
    EXPECT_EQ(c.centroids, (std::vector<double>{1, 0, 10, 0, 0, 0}));
    EXPECT_EQ(c.grand_mean, (std::vector<double>{5.5, 0}));
    EXPECT_EQ(c.total, 8.0);
    // A cluster that no leaf carries adds nothing to B or W but counts in k.
    EXPECT_DOUBLE_EQ(ch(leaves, {0, 0, 1}, 3), (162.0 / 2.0) / (8.0 / 5.0));
}

TEST(ValidityCalinskiHarabasz, EdgeValues) {
    using L = Spherical<double>;
    const std::vector<L> none;
    std::vector<L> three = {leaf<L>(1, {0}), leaf<L>(1, {1}), leaf<L>(1, {5})};
    EXPECT_EQ(ch(none, {}, 2), 0.0);
    EXPECT_EQ(ch(three, {0, 0, 0}, 1), 0.0);
    EXPECT_EQ(ch(three, {0, 1, 2}, 3), 0.0);  // N = 3 is not above k
    // Every leaf on its centroid without scatter: W = 0 and the index is +inf.
    std::vector<L> on_centroids = {leaf<L>(2, {0}), leaf<L>(3, {0}), leaf<L>(1, {7})};
    EXPECT_EQ(ch(on_centroids, {0, 0, 1}, 2), std::numeric_limits<double>::infinity());
    on_centroids[1].ssd = 3.0;
    EXPECT_TRUE(std::isfinite(ch(on_centroids, {0, 0, 1}, 2)));
    // Only the paired prefix counts, for N as well.
    std::vector<L> four = three;
    four.push_back(leaf<L>(100, {1000}));
    EXPECT_EQ(ch(four, {0, 0, 1}, 2), ch(three, {0, 0, 1}, 2));
    EXPECT_EQ(ch(three, {0, 0, 1, 1, 1}, 2), ch(three, {0, 0, 1}, 2));
    // A NaN weight propagates.
    std::vector<L> nan_weight = three;
    nan_weight[0].w = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(ch(nan_weight, {0, 0, 1}, 2)));
}

TEST(ValidityCalinskiHarabasz, TraceOfEveryFeatureKind) {
    // The same clusters with the within-leaf scatter held by each kind give the same index.
    std::vector<Spherical<double>> sph = {leaf<Spherical<double>>(2, {0, 0}), leaf<Spherical<double>>(2, {4, 0})};
    sph[0].ssd = 3.0;
    sph[1].ssd = 1.0;
    std::vector<Full<double>> full = {leaf<Full<double>>(2, {0, 0}), leaf<Full<double>>(2, {4, 0})};
    full[0].scatter = {1, 0.5, 2};  // diagonal at 0 and 2
    full[1].scatter = {0.5, -7, 0.5};
    std::vector<FdSketch<double>> sketch = {leaf<FdSketch<double>>(2, {0, 0}), leaf<FdSketch<double>>(2, {4, 0})};
    sketch[0].lost = 3.0;  // an all-zero sketch: the trace is the lost energy
    sketch[1].sketch[0] = 1.0;
    sketch[1].rows = 1;
    const double want = ch(sph, {0, 1}, 2);
    EXPECT_EQ(want, (16.0 / 1.0) / (4.0 / 2.0));
    EXPECT_EQ(ch(full, {0, 1}, 2), want);
    EXPECT_EQ(ch(sketch, {0, 1}, 2), want);
}

TEST(ValidityCalinskiHarabasz, SinglePrecisionRoundsWeightsOnce) {
    // 2^24 + 1 has no float: it enters sizes, N and W as 2^24, in a float fit only.
    using L = Diagonal<float>;
    std::vector<L> a = {leaf<L>(16777217.0, {0, 0}), leaf<L>(3, {1, 1}), leaf<L>(5, {9, 8})};
    std::vector<L> b = a;
    b[0].w = 16777216.0;
    for (auto* v : {&a, &b}) (*v)[1].ssd = {0.5f, 0.25f};
    EXPECT_EQ(ch(a, {0, 0, 1}, 2), ch(b, {0, 0, 1}, 2));
    std::vector<Diagonal<double>> ad = {leaf<Diagonal<double>>(16777217.0, {0, 0}), leaf<Diagonal<double>>(3, {1, 1}),
                                        leaf<Diagonal<double>>(5, {9, 8})};
    std::vector<Diagonal<double>> bd = ad;
    bd[0].w = 16777216.0;
    EXPECT_NE(ch(ad, {0, 0, 1}, 2), ch(bd, {0, 0, 1}, 2));
}

// ----- the four indices of a labelled leaf summary -----

template <class F>
validity::Scores scores(const std::vector<F>& leaves, const std::vector<std::int64_t>& labels, std::size_t k) {
    return validity::score_leaves(std::span<const F>(leaves), std::span<const std::int64_t>(labels), k);
}

// One-coordinate leaves of one row each (weight 1, no scatter).
template <class F>
std::vector<F> points(const std::vector<typename F::Scalar>& xs) {
    std::vector<F> out;
    for (const auto x : xs) out.push_back(leaf<F>(1, {x}));
    return out;
}

TEST(ValidityScores, WorkedSilhouettes) {
    // Cluster 0 = {0, 10}, cluster 1 = {11}: the centroids are 5 and 11, and leaf 0 (the earlier of two at
    // squared distance 25) is cluster 0's medoid. Medoid scores 1, 1 - 100 / 1, 1; centroid scores
    // 1 - 25 / 121, 1 - 25 / 1, 1.
    const auto s = scores(points<Spherical<double>>({0, 10, 11}), {0, 0, 1}, 2);
    EXPECT_DOUBLE_EQ(s.medoid_silhouette, -97.0 / 3.0);
    EXPECT_NEAR(s.centroid_silhouette, -2687.0 / 363.0, 1e-12);
    const auto f = scores(points<Spherical<float>>({0, 10, 11}), {0, 0, 1}, 2);
    EXPECT_DOUBLE_EQ(f.medoid_silhouette, -97.0 / 3.0);
    EXPECT_NEAR(f.centroid_silhouette, -2687.0 / 363.0, 1e-6);
    // Two clusters of one row each: a = 0 and b > 0 for both leaves.
    const auto two = scores(points<Spherical<double>>({-1, 4}), {0, 1}, 2);
    EXPECT_EQ(two.medoid_silhouette, 1.0);
    EXPECT_EQ(two.centroid_silhouette, 1.0);
    EXPECT_EQ(two.davies_bouldin, 0.0);  // both radii are 0
}

TEST(ValidityScores, DaviesBouldinFromClusterRadii) {
    // RMS radii 1 and 2 (scatter 4 over weight 4, scatter 8 over weight 2), centroids 3 apart: (1 + 2) / 3.
    using L = Spherical<double>;
    std::vector<L> leaves = {leaf<L>(4, {0, 0}), leaf<L>(2, {3, 0})};
    leaves[0].ssd = 4.0;
    leaves[1].ssd = 8.0;
    EXPECT_DOUBLE_EQ(scores(leaves, {0, 1}, 2).davies_bouldin, 1.0);
    // Labels {0, 2}: k = 3 for Calinski-Harabasz, while Davies-Bouldin averages over the two clusters with mass.
    const auto gap = scores(leaves, {0, 2}, 3);
    EXPECT_DOUBLE_EQ(gap.davies_bouldin, 1.0);
    EXPECT_EQ(gap.calinski_harabasz, ch(leaves, {0, 2}, 3));
    EXPECT_NE(gap.calinski_harabasz, ch(leaves, {0, 1}, 2));
    // A third cluster whose centroid coincides with cluster 0's makes the index infinite.
    leaves.push_back(leaf<L>(5, {-1, 0}));
    leaves.push_back(leaf<L>(5, {1, 0}));
    EXPECT_EQ(scores(leaves, {0, 1, 2, 2}, 3).davies_bouldin, std::numeric_limits<double>::infinity());
}

TEST(ValidityScores, LeftOutLeavesAndDegenerateLabellings) {
    using L = Diagonal<double>;
    std::vector<L> leaves = {leaf<L>(2, {0, 1}), leaf<L>(1, {5, 5}), leaf<L>(3, {1, 1}), leaf<L>(1, {6, 4}),
                             leaf<L>(4, {40, -3})};
    leaves[0].ssd = {0.5, 0.25};
    leaves[3].ssd = {1.0, 2.0};
    // Noise leaves take no part: the same as the kept leaves alone.
    const auto with_noise = scores(leaves, {0, 1, 0, 1, -1}, 2);
    const std::vector<L> kept(leaves.begin(), leaves.begin() + 4);
    const auto without = scores(kept, {0, 1, 0, 1}, 2);
    EXPECT_EQ(with_noise.calinski_harabasz, without.calinski_harabasz);
    EXPECT_EQ(with_noise.davies_bouldin, without.davies_bouldin);
    EXPECT_EQ(with_noise.medoid_silhouette, without.medoid_silhouette);
    EXPECT_EQ(with_noise.centroid_silhouette, without.centroid_silhouette);
    // Only the paired prefix counts.
    EXPECT_EQ(scores(leaves, {0, 1, 0, 1}, 2).davies_bouldin, without.davies_bouldin);

    auto zeros = [](const validity::Scores& s) {
        return s.calinski_harabasz == 0.0 && s.davies_bouldin == 0.0 && s.medoid_silhouette == 0.0 &&
               s.centroid_silhouette == 0.0;
    };
    EXPECT_TRUE(zeros(scores(leaves, {}, 0)));
    EXPECT_TRUE(zeros(scores(leaves, {-1, -1, -1, -1, -1}, 0)));
    EXPECT_TRUE(zeros(scores(leaves, {0, 0, 0, 0, 0}, 1)));
    EXPECT_TRUE(zeros(scores(std::vector<L>{}, {}, 2)));
    // k = 2 with every kept leaf in cluster 0: one cluster with mass, one medoid.
    const auto lone = scores(leaves, {0, 0, 0, 0, 0}, 2);
    EXPECT_EQ(lone.davies_bouldin, 0.0);
    EXPECT_EQ(lone.medoid_silhouette, 0.0);
    EXPECT_EQ(lone.centroid_silhouette, 0.0);
}

TEST(ValidityScores, LeafWeightsAtTheEdgeOfSinglePrecision) {
    // 2^-151 rounds to a single-precision zero: such leaves are scored on a double tree only.
    const double tiny = std::ldexp(1.0, -151);
    std::vector<Spherical<double>> wide = points<Spherical<double>>({0, 10});
    std::vector<Spherical<float>> narrow = points<Spherical<float>>({0, 10});
    for (std::size_t i = 0; i < 2; ++i) wide[i].w = narrow[i].w = tiny;
    const auto d = scores(wide, {0, 1}, 2);
    EXPECT_EQ(d.medoid_silhouette, 1.0);
    EXPECT_EQ(d.centroid_silhouette, 1.0);
    const auto f = scores(narrow, {0, 1}, 2);
    EXPECT_EQ(f.medoid_silhouette, 0.0);
    EXPECT_EQ(f.centroid_silhouette, 0.0);
}

TEST(ValidityScores, MedoidSilhouetteDetails) {
    using L = Spherical<double>;
    // A medoid with its own scatter scores a = rho (= 6 / 2 here), not 0; its cluster mate sits on the medoid's
    // mean with no scatter and a weight of 0, so it competes but is not scored.
    std::vector<L> leaves = {leaf<L>(2, {0}), leaf<L>(0, {0}), leaf<L>(1, {10})};
    leaves[0].ssd = 6.0;
    const double own = 1.0 - 3.0 / (100.0 + 3.0);
    EXPECT_DOUBLE_EQ(scores(leaves, {0, 0, 1}, 2).medoid_silhouette, (2.0 * own + 1.0) / 3.0);
    // A cluster whose leaves all weigh 0 has an all-zero centroid: its medoid is the member nearest the origin,
    // which still competes for the other leaves' b (a centroid silhouette drops such a cluster).
    std::vector<L> ghosts = {leaf<L>(1, {4}), leaf<L>(1, {6}), leaf<L>(0, {1}), leaf<L>(0, {-9})};
    const auto g = scores(ghosts, {0, 0, 1, 1}, 2);
    // Leaves at 4 and 6: medoid of cluster 0 is 4 (first of two at squared distance 1); b from the medoid at 1.
    EXPECT_DOUBLE_EQ(g.medoid_silhouette, ((1.0 - 0.0 / 9.0) + (1.0 - 4.0 / 25.0)) / 2.0);
    EXPECT_EQ(g.centroid_silhouette, 0.0);
    // A leaf on another cluster's medoid with no scatter has b = 0 and scores 0.
    EXPECT_DOUBLE_EQ(scores(points<L>({0, 5, 5}), {0, 1, 0}, 2).medoid_silhouette, 2.0 / 3.0);
}

TEST(ValidityScores, SameScoresWhicheverKindHoldsTheScatter) {
    std::vector<Spherical<double>> sph = {leaf<Spherical<double>>(2, {0, 0}), leaf<Spherical<double>>(1, {1, 2}),
                                          leaf<Spherical<double>>(2, {7, 1})};
    sph[0].ssd = 3.0;
    sph[2].ssd = 1.0;
    std::vector<Full<double>> full = {leaf<Full<double>>(2, {0, 0}), leaf<Full<double>>(1, {1, 2}),
                                      leaf<Full<double>>(2, {7, 1})};
    full[0].scatter = {1, 0.5, 2};
    full[2].scatter = {0.5, -7, 0.5};
    std::vector<FdSketch<double>> sketch = {leaf<FdSketch<double>>(2, {0, 0}), leaf<FdSketch<double>>(1, {1, 2}),
                                            leaf<FdSketch<double>>(2, {7, 1})};
    sketch[0].lost = 3.0;
    sketch[2].sketch[0] = 1.0;
    sketch[2].rows = 1;
    const std::vector<std::int64_t> labels = {0, 0, 1};
    const auto want = scores(sph, labels, 2);
    for (const auto& got : {scores(full, labels, 2), scores(sketch, labels, 2)}) {
        EXPECT_EQ(got.calinski_harabasz, want.calinski_harabasz);
        EXPECT_EQ(got.davies_bouldin, want.davies_bouldin);
        EXPECT_EQ(got.medoid_silhouette, want.medoid_silhouette);
        EXPECT_EQ(got.centroid_silhouette, want.centroid_silhouette);
    }
}

}  // namespace
}  // namespace sorvan
