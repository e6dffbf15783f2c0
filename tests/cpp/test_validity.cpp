#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "sorvan/feature.hpp"
#include "sorvan/validity.hpp"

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

}  // namespace
}  // namespace sorvan
