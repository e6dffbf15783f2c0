#include "sorvan/diagnostics/coreset.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "sorvan/clustering/kmeans.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan::coreset {
namespace {

// n diagonal leaves in `blobs` groups of two coordinates, with weights in [1, 4) and some scatter.
template <class T>
std::vector<Diagonal<T>> leaves(std::size_t n, std::size_t blobs, std::uint64_t seed) {
    SplitMix64 g(seed);
    std::vector<Diagonal<T>> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double centre = 20.0 * static_cast<double>(i % blobs);
        Diagonal<T> f = Diagonal<T>::empty(2);
        f.w = 1.0 + 3.0 * g.uniform();
        f.mean = {static_cast<T>(centre + g.uniform()), static_cast<T>(g.uniform() - 0.5)};
        f.ssd = {static_cast<T>(g.uniform()), static_cast<T>(2.0 * g.uniform())};
        out.push_back(std::move(f));
    }
    return out;
}

template <class F>
Export run(const std::vector<F>& ls, std::uint64_t k, std::uint64_t size, std::uint64_t seed) {
    return export_leaves(std::span<const F>(ls), k, size, seed);
}

void expect_same(const Export& a, const Export& b) {
    EXPECT_EQ(a.points, b.points);
    EXPECT_EQ(a.weights, b.weights);
    EXPECT_EQ(a.radii, b.radii);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.reference_cost, b.reference_cost);
    EXPECT_EQ(a.total_sensitivity, b.total_sensitivity);
}

TEST(Coreset, EnoughDrawsTakeEveryLeafWithItsOwnWeight) {
    const auto ls = leaves<double>(60, 4, 1);
    for (const std::uint64_t size : {60ULL, 61ULL, 1ULL << 40}) {
        const Export e = run(ls, 4, size, 7);
        ASSERT_EQ(e.weights.size(), ls.size());
        EXPECT_EQ(e.dim, 2u);
        EXPECT_EQ(e.n_leaves, ls.size());
        double offset = 0.0;
        for (std::size_t i = 0; i < ls.size(); ++i) {
            EXPECT_EQ(e.weights[i], ls[i].w);
            EXPECT_EQ(e.points[2 * i], ls[i].mean[0]);
            EXPECT_EQ(e.points[2 * i + 1], ls[i].mean[1]);
            EXPECT_DOUBLE_EQ(e.radii[i], std::sqrt(ls[i].trace() / ls[i].w));
            offset += ls[i].trace();
        }
        EXPECT_EQ(e.offset, offset);
        // Four clusters of positive weight: 4 q + 10.
        EXPECT_NEAR(e.total_sensitivity, 26.0, 1e-9);
        // The reference is the k-means of the leaves with the caller's seed.
        const auto reference = kmeans::kmeans(std::span<const Diagonal<double>>(ls), 4, 100, 3, 7);
        EXPECT_EQ(e.reference_cost, reference.inertia);
    }
}

TEST(Coreset, ClusterCountIsClampedToTheLeaves) {
    const auto ls = leaves<double>(12, 3, 2);
    expect_same(run(ls, 0, 5, 3), run(ls, 1, 5, 3));
    expect_same(run(ls, 12, 5, 3), run(ls, 1000, 5, 3));
    // One cluster per leaf of unit weight: every mean sits exactly on its centre, so each leaf has sensitivity 4.
    auto unit = ls;
    for (auto& l : unit) l.w = 1.0;
    EXPECT_EQ(run(unit, 12, 5, 3).total_sensitivity, 48.0);
    EXPECT_NEAR(run(ls, 1, 5, 3).total_sensitivity, 14.0, 1e-9);
}

TEST(Coreset, SampledLeavesAreDistinctAscendingAndUnbiasedInWeight) {
    const auto ls = leaves<double>(300, 5, 3);
    double total = 0.0;
    for (const auto& l : ls) total += l.w;
    const std::uint64_t size = 40;
    double mean_total = 0.0;
    const int seeds = 300;
    for (int seed = 0; seed < seeds; ++seed) {
        const Export e = run(ls, 5, size, static_cast<std::uint64_t>(seed));
        EXPECT_LE(e.weights.size(), size);
        EXPECT_EQ(e.points.size(), 2 * e.weights.size());
        EXPECT_EQ(e.radii.size(), e.weights.size());
        // Rows come once each in ascending leaf order: their means are the leaves' in that order.
        std::size_t next = 0;
        for (std::size_t r = 0; r < e.weights.size(); ++r) {
            auto is_row = [&](std::size_t i) {
                return ls[i].mean[0] == e.points[2 * r] && ls[i].mean[1] == e.points[2 * r + 1];
            };
            while (next < ls.size() && !is_row(next)) ++next;
            ASSERT_LT(next, ls.size()) << "row " << r << " is not a later leaf's mean";
            ++next;
        }
        for (const double w : e.weights) mean_total += w;
    }
    // Each draw keeps the total weight in expectation.
    mean_total /= seeds;
    EXPECT_NEAR(mean_total / total, 1.0, 0.03);
    // Deterministic for the same arguments; seed 0 is an ordinary seed.
    expect_same(run(ls, 5, size, 0), run(ls, 5, size, 0));
    EXPECT_NE(run(ls, 5, size, 0).weights, run(ls, 5, size, 1).weights);
}

TEST(Coreset, EdgeCases) {
    const auto ls = leaves<double>(20, 2, 4);
    // No draws: no rows, the numbers still reported.
    const Export none = run(ls, 2, 0, 1);
    EXPECT_TRUE(none.points.empty() && none.weights.empty() && none.radii.empty());
    EXPECT_EQ(none.dim, 2u);
    EXPECT_NEAR(none.total_sensitivity, 18.0, 1e-9);
    EXPECT_EQ(none.offset, run(ls, 2, 50, 9).offset);
    // Every weight 0: S = 0, so every leaf is taken with weight and radius 0.
    auto weightless = ls;
    for (auto& l : weightless) l.w = 0.0;
    const Export zero = run(weightless, 2, 3, 1);
    EXPECT_EQ(zero.total_sensitivity, 0.0);
    EXPECT_EQ(zero.weights, std::vector<double>(20, 0.0));
    EXPECT_EQ(zero.radii, std::vector<double>(20, 0.0));
    // No leaves at all.
    const Export empty = run(std::vector<Diagonal<double>>{}, 3, 3, 3);
    EXPECT_TRUE(empty.points.empty() && empty.weights.empty() && empty.radii.empty());
    EXPECT_EQ(empty.dim, 0u);
    EXPECT_EQ(empty.n_leaves, 0u);
    EXPECT_EQ(empty.offset + empty.reference_cost + empty.total_sensitivity, 0.0);
}

TEST(Coreset, SinglePrecisionLeavesRoundTheirWeights) {
    // 2^24 + 1 has no float: the take-all weight is the rounded one, and so is the radius' divisor.
    auto ls = leaves<float>(8, 2, 5);
    ls[3].w = 16777217.0;
    const Export e = run(ls, 2, 8, 1);
    EXPECT_EQ(e.weights[3], 16777216.0);
    EXPECT_EQ(e.radii[3], std::sqrt(static_cast<double>(ls[3].trace()) / 16777216.0));
    EXPECT_EQ(e.points[6], static_cast<double>(ls[3].mean[0]));
    float offset = 0.0f;
    for (const auto& l : ls) offset += l.trace();
    EXPECT_EQ(e.offset, static_cast<double>(offset));
    // Sampled weights are stored in single precision too.
    const auto many = leaves<float>(100, 3, 6);
    for (const double w : run(many, 3, 10, 2).weights) EXPECT_EQ(w, static_cast<double>(static_cast<float>(w)));
}

}  // namespace
}  // namespace sorvan::coreset
