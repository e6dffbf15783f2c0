#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "hierarchy_leaves.hpp"
#include "sorvan/clustering/scalespace.hpp"
#include "sorvan/base/kernels.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

using testing_leaves::leaf;
using testing_leaves::leaves_at;
using Labels = std::vector<std::uint64_t>;
using scalespace::Blobs;
using scalespace::Step;

Blobs blobs(const std::vector<std::vector<double>>& means, double w = 1.0, double variance = 0.0) {
    Blobs b;
    b.dim = means.empty() ? 0 : means.front().size();
    for (const auto& m : means) {
        b.means.insert(b.means.end(), m.begin(), m.end());
        b.weights.push_back(w);
        b.variances.push_back(variance);
    }
    return b;
}

// ----- the bandwidth range and the blobs -----

TEST(ScaleSpaceRange, FromTheMedianNearestNeighbourAndTheLargestDistance) {
    // Two leaves at distance 5: both nearest distances are 5, so lo = 2.5 and hi = 5.
    auto r = scalespace::bandwidth_range(std::vector<double>{0.0, 0.0, 3.0, 4.0}, 2, 2);
    EXPECT_EQ(r.lo, 2.5);
    EXPECT_EQ(r.hi, 5.0);
    // Identical means: the floor 1e-12 gives lo = 5e-13 and hi = 1e-12.
    r = scalespace::bandwidth_range(std::vector<double>{1.0, 1.0, 1.0}, 3, 1);
    EXPECT_EQ(r.lo, 0.5e-12);
    EXPECT_EQ(r.hi, 1e-12);
    // Means 0, 1, 3, 10: nearest distances 1, 1, 2, 7, the upper middle is 2; hi = max(10 / 2, 2).
    r = scalespace::bandwidth_range(std::vector<double>{0.0, 1.0, 3.0, 10.0}, 4, 1);
    EXPECT_EQ(r.lo, 1.0);
    EXPECT_EQ(r.hi, 5.0);
}

template <class F>
class ScaleSpaceKinds : public ::testing::Test {};
TYPED_TEST_SUITE(ScaleSpaceKinds, testing_leaves::AllKinds);

TYPED_TEST(ScaleSpaceKinds, BlobVarianceIsTheTracePerWeightAndDimension) {
    using F = TypeParam;
    const std::vector<F> leaves = {leaf<F>({0.0, 1.0}, 2.0, 8.0), leaf<F>({2.0, 3.0}, 0.0, 8.0),
                                   leaf<F>({4.0, 5.0}, 4.0, 0.0)};
    const Blobs b = scalespace::blobs_of<F>(leaves);
    EXPECT_EQ(b.dim, 2u);
    EXPECT_EQ(b.means, (std::vector<double>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(b.weights, (std::vector<double>{2, 0, 4}));
    EXPECT_EQ(b.variances, (std::vector<double>{2, 0, 0}));  // weight 0 and trace 0 both give 0
}

TEST(ScaleSpaceBlobs, SinglePrecisionRoundsTheWeightAndTheTraceToFloat) {
    using F = Spherical<float>;
    const Blobs b = scalespace::blobs_of<F>(std::vector<F>{leaf<F>({0.0}, 0.1, 0.3)});
    EXPECT_EQ(b.weights[0], static_cast<double>(0.1f));
    EXPECT_EQ(b.variances[0], static_cast<double>(0.3f) / static_cast<double>(0.1f));
}

// ----- the sweep -----

TEST(ScaleSpaceSweep, OneLeafAndNoCoordinatesGiveOneStep) {
    auto steps = scalespace::sweep(blobs({{4.0, 2.0}}), 0.5, 8.0, 100);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_DOUBLE_EQ(steps[0].h, 0.5);
    EXPECT_EQ(steps[0].labels, (Labels{0}));
    EXPECT_EQ(steps[0].count, 1u);
    steps = scalespace::sweep(blobs({{}, {}, {}}), 0.5, 8.0, 100);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].labels, (Labels{0, 0, 0}));
}

TEST(ScaleSpaceSweep, GeometricGridEndingAtTheFirstSingleCluster) {
    // Two far leaves stay apart while 4 h is below their distance and merge once the bandwidth swallows them.
    const auto steps = scalespace::sweep(blobs({{0.0}, {10.0}}), 0.5, 40.0, 100);
    ASSERT_GE(steps.size(), 2u);
    const double ratio = std::exp((std::log(40.0) - std::log(0.5)) / 14.0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_NEAR(steps[i].h, 0.5 * std::pow(ratio, static_cast<double>(i)), 1e-12 * steps[i].h);
        if (i + 1 < steps.size()) {
            EXPECT_EQ(steps[i].labels, (Labels{0, 1}));
        }
    }
    EXPECT_EQ(steps.back().labels, (Labels{0, 0}));
    EXPECT_EQ(steps.back().count, 1u);
    // A sweep that never reaches one cluster visits all fifteen bandwidths.
    EXPECT_EQ(scalespace::sweep(blobs({{0.0}, {1000.0}}), 0.5, 40.0, 100).size(), 15u);
}

TEST(ScaleSpaceSweep, ModesJoinUnlessADensityValleySeparatesThem) {
    // Unit kernels (h = 1, no spread) 3 apart: two modes with a dip to about 0.64 of their density, kept apart.
    // 2.2 apart: still two modes after mean shift, but the dip is too shallow to separate them.
    const auto apart = scalespace::sweep(blobs({{0.0}, {3.0}}), 1.0, 1.0, 100);
    EXPECT_EQ(apart.front().labels, (Labels{0, 1}));
    const auto shallow = scalespace::sweep(blobs({{0.0}, {2.2}}), 1.0, 1.0, 100);
    EXPECT_EQ(shallow.front().labels, (Labels{0, 0}));
}

TEST(ScaleSpaceSweep, ZeroAndOnePassAreTheSame) {
    SplitMix64 g(5);
    std::vector<std::vector<double>> means;
    for (int i = 0; i < 30; ++i) means.push_back({g.uniform() * 4.0, g.uniform()});
    const Blobs b = blobs(means, 1.0, 0.01);
    const auto zero = scalespace::sweep(b, 0.05, 2.0, 0);
    const auto one = scalespace::sweep(b, 0.05, 2.0, 1);
    ASSERT_EQ(zero.size(), one.size());
    for (std::size_t i = 0; i < zero.size(); ++i) EXPECT_EQ(zero[i].labels, one[i].labels);
}

TEST(ScaleSpaceSweep, LabelsRunInOrderOfFirstAppearance) {
    // Three tight groups visited out of order: the group of leaf 0 is 0, the next new group 1, and so on.
    const auto steps =
        scalespace::sweep(blobs({{50.0}, {0.0}, {50.02}, {100.0}, {0.02}, {100.02}}), 0.05, 0.2, 100);
    EXPECT_EQ(steps.front().labels, (Labels{0, 1, 0, 2, 1, 2}));
    EXPECT_EQ(steps.front().count, 3u);
}

// ----- the mean shift and the density, against the one-point sums written out -----

// Leaf j's position after the passes at bandwidth h: every pass moves every leaf to num / den over all blobs in
// order, k = 2 c e a with e = exp(-D a), no term left out.
std::vector<double> shifted_by_hand(const Blobs& b, double h, std::uint64_t max_iter) {
    const std::size_t n = b.size(), d = b.dim;
    std::vector<double> x = b.means;
    std::vector<double> num(d);
    for (std::uint64_t pass = 0;;) {
        bool moved = false;
        for (std::size_t j = 0; j < n; ++j) {
            std::fill(num.begin(), num.end(), 0.0);
            double den = 0.0;
            const std::span<const double> xj(x.data() + j * d, d);
            for (std::size_t i = 0; i < n; ++i) {
                const std::span<const double> mi(b.means.data() + i * d, d);
                const double v = b.variances[i] + h * h;
                const double a = 0.5 / v;
                const double c = std::pow(v, static_cast<double>(d) * -0.5) * b.weights[i];
                const double e = std::exp(-kernels::sq_euclidean<double>(xj, mi) * a);
                const double k = 2.0 * c * e * a;
                for (std::size_t t = 0; t < d; ++t) num[t] = num[t] + k * mi[t];
                den = den + k;
            }
            if (d == 0 || !(den > 0.0)) continue;
            for (std::size_t t = 0; t < d; ++t) {
                const double next = num[t] / den;
                if (std::abs(next - x[j * d + t]) > 1e-4 * h) moved = true;
                x[j * d + t] = next;
            }
        }
        if (!moved || ++pass >= max_iter) break;
    }
    return x;
}

double density_by_hand(const Blobs& b, double h, std::span<const double> p) {
    double f = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double v = b.variances[i] + h * h;
        const double c = std::pow(v, static_cast<double>(b.dim) * -0.5) * b.weights[i];
        const std::span<const double> mi(b.means.data() + i * b.dim, b.dim);
        f = f + c * std::exp(-(0.5 / v) * kernels::sq_euclidean<double>(p, mi));
    }
    return f;
}

// The same bits, or NaN on both sides (which NaN is of no consequence).
::testing::AssertionResult same_values(const std::vector<double>& got, const std::vector<double>& want) {
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool same = std::memcmp(&got[i], &want[i], sizeof(double)) == 0 ||
                          (std::isnan(got[i]) && std::isnan(want[i]));
        if (!same) return ::testing::AssertionFailure() << "value " << i << ": " << got[i] << " against " << want[i];
    }
    return ::testing::AssertionSuccess();
}

// Clumps of leaves in d dimensions with mixed weights (some 0) and spreads.
Blobs clumps(std::size_t n, std::size_t d, std::uint64_t seed, double variance) {
    SplitMix64 g(seed);
    std::vector<double> centres(4 * d);
    for (double& v : centres) v = 12.0 * (g.uniform() - 0.5);
    Blobs b;
    b.dim = d;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = g.below(4);
        for (std::size_t t = 0; t < d; ++t) b.means.push_back(centres[c * d + t] + g.normal());
        b.weights.push_back(i % 9 == 4 ? 0.0 : std::floor(1.0 + 20.0 * g.uniform()));
        b.variances.push_back(variance * g.uniform());
    }
    return b;
}

TEST(ScaleSpaceSums, MeanShiftAndDensityGiveTheOnePointSumsBitForBit) {
    // Small bandwidths leave most blobs out of reach (exp exactly 0) or faint (subnormal exp) for most leaves; wide
    // ones reach everything. Dimensions 1 to 4 are summed in registers, 5 at run time, from 16 on in the vector
    // kernel's order; 301 blobs fill the lanes unevenly. At d = 300 and a tiny bandwidth c overflows to infinity.
    struct Case {
        const char* name;
        std::size_t n, d;
        double variance, h;
        std::uint64_t max_iter;
    };
    const std::vector<Case> cases = {
        {"one dimension", 301, 1, 0.0, 0.05, 100},       {"two, small bandwidth", 301, 2, 0.0, 0.06, 100},
        {"two, wide bandwidth", 301, 2, 0.5, 2.0, 100},  {"three with spreads", 150, 3, 0.3, 0.2, 100},
        {"four", 150, 4, 0.0, 0.4, 30},                  {"five, at run time", 150, 5, 0.1, 0.3, 30},
        {"seventeen, vector order", 120, 17, 0.2, 0.8, 20}, {"thirty-seven", 90, 37, 0.0, 1.5, 20},
        {"infinite constants", 20, 300, 0.0, 1e-3, 5},
    };
    for (const Case& c : cases) {
        const Blobs b = clumps(c.n, c.d, 7 + c.d, c.variance);
        EXPECT_TRUE(same_values(scalespace::detail::shifted(b, c.h, c.max_iter), shifted_by_hand(b, c.h, c.max_iter)))
            << c.name;
        // The density at the leaf means and at points between them.
        std::vector<double> points = b.means;
        for (std::size_t i = 0; i + 1 < c.n; i += 7) {
            for (std::size_t t = 0; t < c.d; ++t) {
                points.push_back(0.5 * b.means[i * c.d + t] + 0.5 * b.means[(i + 1) * c.d + t]);
            }
        }
        std::vector<double> want;
        for (std::size_t p = 0; p < points.size() / c.d; ++p) {
            want.push_back(density_by_hand(b, c.h, std::span<const double>(points).subspan(p * c.d, c.d)));
        }
        EXPECT_TRUE(same_values(scalespace::detail::densities_at(b, c.h, points), want)) << c.name;
    }
    // A leaf at the origin whose other terms are all faint (exp below 2^-1022 at h = 1): its num is made of them
    // alone, so none may be lost.
    std::vector<std::vector<double>> ring = {{0.0, 0.0}};
    for (int k = 0; k < 8; ++k) {
        const double r = 37.8 + 0.08 * k, angle = 0.785 * k;
        ring.push_back({r * std::cos(angle), r * std::sin(angle)});
    }
    const Blobs faint = blobs(ring);
    EXPECT_TRUE(same_values(scalespace::detail::shifted(faint, 1.0, 100), shifted_by_hand(faint, 1.0, 100)));
    EXPECT_NE(scalespace::detail::shifted(faint, 1.0, 100)[0], 0.0);
    // Four light leaves side by side and a heavy one at exponent 36.5 from them (exp about 2^-52.7): its term is
    // small next to its own constants but several last places of the light leaves' sums, so it must be added.
    Blobs light = blobs({{1.0}, {1.001}, {1.002}, {1.003}, {1.0 + std::sqrt(73.0)}}, 0.05);
    light.weights.back() = 1.0;
    const std::vector<double> moved = scalespace::detail::shifted(light, 1.0, 1);
    EXPECT_TRUE(same_values(moved, shifted_by_hand(light, 1.0, 1)));
}

bool glibc_table_exp() {
#if defined(__GLIBC__)
    const std::string v = gnu_get_libc_version();
    const auto dot = v.find('.');
    return std::atoi(v.c_str()) > 2 || (std::atoi(v.c_str()) == 2 && std::atoi(v.c_str() + dot + 1) >= 28);
#else
    return false;
#endif
}

TEST(ScaleSpaceSums, TheVectorExpGivesTheLibraryBits) {
    std::vector<double> x = {0.0, -0.0, 1e-300, -1e-300, -0x1p-54, std::nextafter(-0x1p-54, 0.0), -0.5, -1.0, -511.9999,
                             -512.0, -512.0001, -708.39, -708.4, -745.13, -745.14, -1023.99, -1024.0, -1e6, 0.5, 700.0,
                             800.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    SplitMix64 g(11);
    for (int i = 0; i < 1 << 20; ++i) x.push_back(-1100.0 * g.uniform());
    for (int i = 0; i < 1 << 16; ++i) x.push_back(-std::ldexp(1.0 + g.uniform(), -static_cast<int>(g.below(80))));
    std::vector<double> got(x.size());
    if (!scalespace::detail::vector_exp(x, got)) GTEST_SKIP() << "no vector path";
    // With another C library exp the sums keep to the one-point path, which the test above covers.
    if (!glibc_table_exp()) GTEST_SKIP() << "not the table-driven exp of glibc";
    EXPECT_TRUE(scalespace::detail::vector_exp_agrees());
    std::vector<double> want(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) want[i] = std::exp(x[i]);
    EXPECT_TRUE(same_values(got, want));
}

// ----- the choice -----

std::vector<Step> counted(const std::vector<std::uint64_t>& counts) {
    std::vector<Step> steps;
    for (std::size_t i = 0; i < counts.size(); ++i) steps.push_back({1.0 + static_cast<double>(i), {}, counts[i]});
    return steps;
}

TEST(ScaleSpaceChoice, LongestRunOfEqualCountsAndTheNarrowingRule) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> counts;
        std::optional<double> narrowed;  // with lo = 1, the first step's h
        std::size_t chosen;
    };
    const std::vector<Case> cases = {
        {"a lone split: the one-cluster step", {2, 1}, std::nullopt, 1},
        {"two splits then one: narrowed; every run is single", {3, 2, 1}, 3.0, 2},
        {"the middle of the longest multi-cluster run", {5, 3, 3, 3, 2, 2, 1}, 7.0, 2},
        {"never one cluster: the first longest, later middle", {4, 4, 2, 2}, std::nullopt, 1},
        {"only single-step runs and no one-cluster step: the last", {4, 3, 2}, std::nullopt, 2},
        {"a multi-cluster run of two beats any one-cluster run", {3, 3, 1}, 3.0, 1},
        {"one step", {1}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const auto steps = counted(c.counts);
        EXPECT_EQ(scalespace::detail::narrowed_hi(steps, 1.0), c.narrowed) << c.name;
        EXPECT_EQ(scalespace::detail::chosen_step(steps), c.chosen) << c.name;
    }
    // The last step's h must exceed lo for the range to narrow.
    EXPECT_EQ(scalespace::detail::narrowed_hi(counted({3, 2, 1}), 3.0), std::nullopt);
}

// ----- the head -----

TYPED_TEST(ScaleSpaceKinds, FewerThanTwoLeaves) {
    using F = TypeParam;
    auto r = scalespace::scale_space<F>(std::vector<F>{}, 100);
    EXPECT_TRUE(r.labels.empty());
    EXPECT_EQ(r.bandwidth, 0.0);
    EXPECT_EQ(r.count, 0u);
    r = scalespace::scale_space<F>(leaves_at<F>({{3.0, 1.0}}), 100);
    EXPECT_EQ(r.labels, (Labels{0}));
    EXPECT_EQ(r.bandwidth, 0.0);
    EXPECT_EQ(r.count, 1u);
}

TYPED_TEST(ScaleSpaceKinds, FindsThreeSeparatedGroups) {
    using F = TypeParam;
    // 3 x 20 leaves of spread 0.25 around centres far apart, interleaved in leaf order.
    SplitMix64 g(2);
    const std::vector<std::vector<double>> centers = {{0.0, 0.0}, {8.0, 0.0}, {0.0, 8.0}};
    std::vector<F> leaves;
    Labels truth;
    for (int i = 0; i < 60; ++i) {
        const std::size_t c = static_cast<std::size_t>(i) % 3;
        const double u = g.uniform() - 0.5, v = g.uniform() - 0.5;
        leaves.push_back(leaf<F>({centers[c][0] + u, centers[c][1] + v}, 4.0, 0.5));
        truth.push_back(c);
    }
    const auto r = scalespace::scale_space<F>(leaves, 100);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.labels, truth);
    EXPECT_GT(r.bandwidth, 0.0);
}

}  // namespace
}  // namespace sorvan
