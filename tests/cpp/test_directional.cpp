/*
 * Tests clustering of directions: the von Mises-Fisher and Watson mixtures, spherical k-means, and
 * the numerics under them. Normalisers are checked by integrating densities over the sphere, and
 * series, solvers and the k-means iteration against plain reference versions, often bit for bit.
 * Synthetic unit rows are grouped into leaves, which the clustering heads take as input. Several
 * tests replay the random stream from the same seed, so they depend on how many values each
 * seeding draws. The last test runs the heads through the common dispatch and compares them with
 * direct calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "em_checks.hpp"
#include "sorvan/clustering/vmf.hpp"
#include "sorvan/clustering/watson.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/clustering/method.hpp"
#include "sorvan/clustering/model.hpp"
#include "sorvan/base/random.hpp"
#include "sorvan/base/stats.hpp"

namespace sorvan {
namespace {

using checks::fault_of;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double PI = 3.141592653589793;

// Unit rows around the given directions (each normalised), `per` rows each with noise `sd`, and `sign` flipping
// every second row (x and -x, for axial data). Rows are grouped into leaves of three consecutive rows.
template <class F>
std::vector<F> direction_leaves(const std::vector<std::vector<double>>& dirs, std::size_t per, double sd,
                                bool flip, std::uint64_t seed) {
    using T = typename F::Scalar;
    const std::size_t d = dirs.front().size();
    SplitMix64 g(seed);
    std::vector<F> leaves;
    for (const auto& dir : dirs) {
        for (std::size_t i = 0; i < per; ++i) {
            // The row counter restarts for each direction, so no leaf mixes two directions. When
            // per is not a multiple of three, the last leaf of each direction holds fewer rows.
            if (i % 3 == 0) leaves.push_back(F::empty(d));
            std::vector<double> x(d);
            double q = 0.0;
            for (std::size_t j = 0; j < d; ++j) {
                // The noise is uniform in [-sd, sd] for each coordinate, not normal. With sd above
                // 1 it can outweigh the direction itself.
                x[j] = dir[j] + sd * (2.0 * g.uniform() - 1.0);
                q += x[j] * x[j];
            }
            // With flip, rows of a leaf alternate in sign, for example +, -, +, so its mean
            // shrinks to about a third of the axis and the next leaf's mean points the other way.
            // The axis then shows in the second moment rather than in the mean.
            const double s = (flip && i % 2 == 1 ? -1.0 : 1.0) / std::sqrt(q);
            std::vector<T> row(d);
            // Normalising is done in double and narrowed last, so float rows have unit length only
            // to float precision.
            for (std::size_t j = 0; j < d; ++j) row[j] = static_cast<T>(x[j] * s);
            leaves.back().add_point(row);
        }
    }
    return leaves;
}

const std::vector<std::vector<double>> THREE_DIRECTIONS = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0.5}};

std::size_t distinct(const std::vector<std::uint64_t>& labels) {
    // Counts the labels in use, which can be fewer than the components fitted.
    return std::set<std::uint64_t>(labels.begin(), labels.end()).size();
}

// Simpson's rule over t in [-1, 1] of 2 pi f(t): the integral over the unit sphere in three dimensions of a
// function of the cosine t to a fixed axis.
template <class Fn>
double sphere_integral(Fn&& f) {
    // Simpson's rule needs an even number of intervals. The inner weights alternate 4, 2, ..., 4
    // and both ends count once; for f = 1 the sum times h / 3 is 2, and the result is the sphere's
    // area 4 pi.
    const int m = 20000;
    const double h = 2.0 / m;
    double s = f(-1.0) + f(1.0);
    for (int i = 1; i < m; ++i) s += (i % 2 == 1 ? 4.0 : 2.0) * f(-1.0 + i * h);
    return 2.0 * PI * s * h / 3.0;
}

// ---------------------------------------------------------------------------------------------------------------
// von Mises-Fisher normaliser and concentration
// ---------------------------------------------------------------------------------------------------------------

TEST(VmfNorm, FlatLimitIsTheUniformDensity) {
    // As kappa -> 0 the density tends to one over the sphere's area: ln Gamma(d/2) - ln 2 - (d/2) ln pi.
    for (const std::size_t d : {1u, 2u, 3u, 4u, 7u, 50u}) {
        const vmf::VmfNorm norm(d);
        // For d = 1 the expression is -ln 2, since the sphere is two points with density 1/2 each;
        // for d = 3 it is -ln(4 pi).
        const double h = 0.5 * static_cast<double>(d);
        const double uniform = stats::ln_gamma(h) - std::log(2.0) - h * std::log(PI);
        EXPECT_NEAR(vmf::vmf_log_norm(norm, 0.0), uniform, 1e-7) << d;  // floored at kappa = 1e-8
    }
    EXPECT_NEAR(vmf::vmf_log_norm(vmf::VmfNorm(3), 1e-12), -std::log(4.0 * PI), 1e-12);
}

TEST(VmfNorm, DensityIntegratesToOneAndPathsMeet) {
    const vmf::VmfNorm three(3);
    for (const double kappa : {0.5, 4.0, 60.0, 200.0}) {
        // The normaliser is for three dimensions because sphere_integral covers just that case.
        // Other dimensions are tied to it through the uniform limit above and the meeting of the
        // two paths below.
        const double c = vmf::vmf_log_norm(three, kappa);
        EXPECT_NEAR(sphere_integral([&](double t) { return std::exp(c + kappa * t); }), 1.0, 1e-9) << kappa;
    }
    // The series below 1e4 and Debye's expansion from 1e4 on describe one smooth function.
    for (const std::size_t d : {4u, 10u, 100u}) {
        const vmf::VmfNorm norm(d);
        // nextafter gives the largest double below 1e4, so the two calls take different paths at
        // practically the same kappa. Any gap beyond the tolerance is then a disagreement between
        // the paths, not a real change of the function.
        const double below = vmf::vmf_log_norm(norm, std::nextafter(1e4, 0.0));
        const double at = vmf::vmf_log_norm(norm, 1e4);
        EXPECT_NEAR(at, below, 1e-8 * std::abs(at)) << d;
    }
}

TEST(VmfNorm, ConcentrationEstimateClamps) {
    EXPECT_EQ(vmf::VmfNorm(3).kappa_cap, 1e4);
    EXPECT_EQ(vmf::VmfNorm(4).kappa_cap, 1e6);
    for (const std::size_t d : {1u, 3u, 4u, 20u}) {
        const vmf::VmfNorm norm(d);
        const double dd = static_cast<double>(d);
        // The estimate is r (d - r^2) / (1 - r^2) with r held between 1e-8 and 0.999999999. Zero,
        // negative and NaN input all land on the lower end, which gives about d * 1e-8 instead of
        // zero or NaN.
        const double at_zero = (dd - 1e-16) * 1e-8 / (1.0 - 1e-16);
        EXPECT_EQ(vmf::kappa_estimate(norm, 0.0), at_zero);
        EXPECT_EQ(vmf::kappa_estimate(norm, NaN), at_zero);
        EXPECT_EQ(vmf::kappa_estimate(norm, -3.0), at_zero);
        const double r = 0.999999999;
        // At the upper end 1 - r^2 is about 2e-9, so d = 3 gives about 1e9 and is cut to the cap
        // of 1e4.
        const double top = std::min(norm.kappa_cap, (dd - r * r) * r / (1.0 - r * r));
        EXPECT_EQ(vmf::kappa_estimate(norm, 1.0), top);
        EXPECT_EQ(vmf::kappa_estimate(norm, 1.5), top);
        // For d = 1 the factor 1 - r^2 cancels and the estimate is r itself, just below 1, so the
        // cap is not reached.
        if (d >= 2) {
            EXPECT_EQ(top, norm.kappa_cap);
        }
        EXPECT_NEAR(vmf::kappa_estimate(norm, 0.5), (dd - 0.25) * 0.5 / 0.75, 1e-12);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Spherical k-means
// ---------------------------------------------------------------------------------------------------------------

struct Points {
    // Rows are stored one after another: leaf i occupies means[i * dim] up to, but not including,
    // means[(i + 1) * dim].
    std::vector<double> means;
    std::vector<double> weights;
    std::size_t dim;

    model::LeafView<double> view() const { return {means, weights, {}, dim}; }
};

TEST(SphericalSeeding, DrawsOneValuePerCenter) {
    const Points p{{1, 0, 0, 1, -1, 0, 0, -1, 0.6, 0.8}, {1, 2, 3, 4, 5}, 2};
    for (const std::size_t k : {1u, 3u, 5u}) {
        SplitMix64 state(11);
        const auto centers = vmf::spherical_pp<double>(p.view(), k, state);
        EXPECT_EQ(centers.size(), k * 2);
        // The generator moves by INCREMENT per draw, so its final state counts the draws: one per
        // centre, the first included. The restarts of spherical k-means rely on this count to
        // place their streams.
        EXPECT_EQ(state.state, 11 + k * SplitMix64::INCREMENT);
    }
    // Without mass every centre is the leaf z mod n of its own draw.
    const Points zero{{1, 0, 0, 1, -1, 0, 0, -1, 0.6, 0.8}, {0, 0, 0, 0, 0}, 2};
    SplitMix64 state(5);
    // A second generator with the same seed repeats the draws the seeding consumed. The draws are
    // independent, so the same leaf may be chosen twice.
    SplitMix64 replay(5);
    const auto centers = vmf::spherical_pp<double>(zero.view(), 3, state);
    for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t i = replay.next_u64() % 5;
        EXPECT_EQ(centers[2 * c], zero.means[2 * i]);
        EXPECT_EQ(centers[2 * c + 1], zero.means[2 * i + 1]);
    }
}

TEST(SphericalLloyd, EdgeCases) {
    // A zero mean joins centre 0; equal inner products go to the lower index.
    {
        const Points p{{0, 0, 1, 1, 1, 0, 0, 1}, {1, 1, 1, 1}, 2};
        // The zero row has inner product 0 with both centres and the row (1, 1) has 1 with both,
        // so both go to centre 0. After the update centre 0 is (2, 1) / sqrt(5), where (1, 1)
        // scores 1.34 against 1, and the labels settle.
        const auto r = vmf::spherical_lloyd<double>(p.view(), {1, 0, 0, 1}, 2, 10);
        EXPECT_EQ(r.labels, (std::vector<std::uint64_t>{0, 0, 0, 1}));
    }
    // Every leaf prefers centre 0, so clusters 1 and 2 empty in the first update: they take the leaves least similar
    // to centre 0, the least similar first.
    {
        const Points p{{1, 0, 0.9, 0.1, 0.8, -0.2, 0.3, 0.9, 0.1, -1}, {1, 1, 1, 1, 1}, 2};
        const auto r = vmf::spherical_lloyd<double>(p.view(), {1, 0, 0.5, 0, 0.5, 0}, 3, 1);
        // The single iteration ends after the update, so the labels remain those of the
        // assignment. The refilled centres 1 and 2 could attract leaves only in a further
        // assignment.
        EXPECT_EQ(r.labels, (std::vector<std::uint64_t>(5, 0)));
        // The inner products with centre 0 are 1, 0.9, 0.8, 0.3 and 0.1. Centre 1 therefore takes
        // the last leaf, of length sqrt(0.01 + 1), and centre 2 the one before it, of length
        // sqrt(0.09 + 0.81).
        EXPECT_EQ(r.centers[2], 0.1 / std::sqrt(1.01));
        EXPECT_EQ(r.centers[3], -1 / std::sqrt(1.01));
        EXPECT_EQ(r.centers[4], 0.3 / std::sqrt(0.9));
        EXPECT_EQ(r.centers[5], 0.9 / std::sqrt(0.9));
    }
    // max_iter 1: one assignment and one update; the objective comes from that assignment.
    {
        const Points p{{1, 0, 0.8, 0.6, 0, 1, -0.6, 0.8}, {1, 2, 1, 1}, 2};
        const auto r = vmf::spherical_lloyd<double>(p.view(), {1, 0, 0, 1}, 2, 1);
        EXPECT_EQ(r.labels, (std::vector<std::uint64_t>{0, 0, 1, 1}));
        const double sx = 1 + 1.6, sy = 1.2, tx = -0.6, ty = 1.8;
        // The objective is the sum of the lengths of the weighted cluster sums: (2.6, 1.2) and
        // (-0.6, 1.8) give 2.864 + 1.897 = 4.761. It does not use the updated centres.
        EXPECT_NEAR(r.objective, std::hypot(sx, sy) + std::hypot(tx, ty), 1e-14);
        EXPECT_NEAR(r.centers[0], sx / std::hypot(sx, sy), 1e-15);
    }
}

// The bounds only skip work: a full scan in every iteration gives the same labels, centres and objective, bit for
// bit, also in single precision.
template <class T>
vmf::SphericalKMeans<T> brute_force_lloyd(const model::LeafView<T>& p, std::vector<T> c, std::size_t k,
                                          std::size_t max_iter) {
    const std::size_t n = p.size(), d = p.dim;
    // Sums run in index order and in T, because the results are compared exactly and another order
    // could round differently.
    const auto dot = [&](std::span<const T> a, std::span<const T> b) {
        T s = T(0);
        for (std::size_t j = 0; j < d; ++j) s = s + a[j] * b[j];
        return s;
    };
    const auto center = [&](std::size_t j) { return std::span<T>(c).subspan(j * d, d); };
    const auto unit = [&](std::span<const T> x, std::span<T> out) {
        const T q = dot(x, x);
        // A zero vector is copied as it is, since dividing by its length would give NaN.
        for (std::size_t j = 0; j < d; ++j) out[j] = q > T(0) ? x[j] / std::sqrt(q) : x[j];
    };
    // Labels start at 0, so a first assignment that puts every leaf into cluster 0 counts as no
    // change. The test t > 1 below keeps that from ending the run before its first update.
    std::vector<std::uint64_t> labels(n, 0);
    std::vector<T> own(n);
    std::vector<T> sums(k * d);
    std::vector<std::size_t> counts(k);
    const auto accumulate = [&] {
        std::fill(sums.begin(), sums.end(), T(0));
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            counts[labels[i]] += 1;
            T* s = sums.data() + labels[i] * d;
            for (std::size_t j = 0; j < d; ++j) s[j] = p.weights[i] * p.row(i)[j] + s[j];
        }
    };
    for (std::size_t t = 1; t <= max_iter; ++t) {
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t at = 0;
            T best = dot(p.row(i), center(0));
            for (std::size_t j = 1; j < k; ++j) {
                const T s = dot(p.row(i), center(j));
                // The strict comparison leaves ties with the lower index.
                if (s > best) {
                    best = s;
                    at = j;
                }
            }
            changed = changed || at != labels[i];
            labels[i] = at;
            own[i] = best;
        }
        // Leaving before the update keeps the centres that produced these labels.
        if (t > 1 && !changed) break;
        accumulate();
        for (std::size_t j = 0; j < k; ++j) {
            const std::span<const T> s(sums.data() + j * d, d);
            if (counts[j] == 0) {
                // An empty cluster takes the leaf that fits its own centre worst. The leaf keeps
                // its label, and setting its similarity to infinity afterwards makes the next
                // empty cluster choose another one.
                const std::size_t far = static_cast<std::size_t>(std::min_element(own.begin(), own.end()) - own.begin());
                unit(p.row(far), center(j));
                own[far] = std::numeric_limits<T>::infinity();
            } else if (dot(s, s) > T(0)) {
                unit(s, center(j));
            }
        }
    }
    // The sums are rebuilt from the last assignment for the objective; no new assignment is made
    // against centres updated after it.
    accumulate();
    vmf::SphericalKMeans<T> out;
    for (std::size_t j = 0; j < k; ++j) {
        const std::span<const T> s(sums.data() + j * d, d);
        out.objective = out.objective + std::sqrt(dot(s, s));
    }
    out.labels = std::move(labels);
    out.centers = std::move(c);
    return out;
}

template <class T>
class SphericalByPrecision : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SphericalByPrecision, Precisions);

TYPED_TEST(SphericalByPrecision, BoundsNeverChangeTheResult) {
    using T = TypeParam;
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        const auto leaves =
            direction_leaves<Spherical<T>>(THREE_DIRECTIONS, 60 + 7 * seed, 0.6 + 0.05 * seed, false, seed);
        const auto summary = model::leaf_table(leaves);
        const std::size_t k = 2 + seed % 5;
        SplitMix64 state(seed);
        // Both versions get the same starting centres, so any difference comes from the iteration
        // alone.
        const auto start = vmf::spherical_pp<T>(summary.view(), k, state);
        const auto got = vmf::spherical_lloyd<T>(summary.view(), start, k, 100);
        const auto want = brute_force_lloyd<T>(summary.view(), start, k, 100);
        EXPECT_EQ(got.labels, want.labels) << seed;
        EXPECT_EQ(got.centers, want.centers) << seed;
        EXPECT_EQ(got.objective, want.objective) << seed;
    }
}

TYPED_TEST(SphericalByPrecision, RestartsRunOnOneStream) {
    using T = TypeParam;
    const auto leaves = direction_leaves<Diagonal<T>>(THREE_DIRECTIONS, 90, 0.9, false, 3);
    const std::span<const Diagonal<T>> s(leaves);
    EXPECT_EQ(fault_of([&] { vmf::spherical_kmeans(s, leaves.size() + 1, 10, 1, 0); }), "need at least k features");
    // No leaves with k = 0 still meets the demand for at least k features, so this call isolates
    // the check on k.
    EXPECT_EQ(fault_of([&] { vmf::spherical_kmeans(s.first(0), 0, 10, 1, 0); }), "k must be >= 1");
    // Zero restarts count as one.
    EXPECT_EQ(vmf::spherical_kmeans(s, 4, 50, 0, 9).labels, vmf::spherical_kmeans(s, 4, 50, 1, 9).labels);
    // Restart r seeds from seed + r k INCREMENT, so more restarts only add candidates, and the kept one has the
    // greatest objective of all.
    const auto summary = model::leaf_table(leaves);
    T best = -std::numeric_limits<T>::infinity();
    for (std::uint64_t m = 1; m <= 5; ++m) {
        // One seeding for k = 4 draws four values, so restart m - 1 begins 4 (m - 1) increments
        // after the seed, where the previous restart stopped. The iteration itself is given no
        // generator.
        SplitMix64 state(9 + (m - 1) * 4 * SplitMix64::INCREMENT);
        const auto one = vmf::spherical_lloyd<T>(summary.view(), vmf::spherical_pp<T>(summary.view(), 4, state), 4, 50);
        const auto all = vmf::spherical_kmeans(s, 4, 50, m, 9);
        // Labels are compared only when the new restart strictly wins. On a tie the earlier
        // restart is kept, and its labels were compared in its own round.
        if (one.objective > best) {
            best = one.objective;
            EXPECT_EQ(all.labels, one.labels) << m;
        }
        EXPECT_EQ(all.objective, best) << m;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// von Mises-Fisher mixture
// ---------------------------------------------------------------------------------------------------------------

template <class F>
class DirectionalByFeature : public ::testing::Test {};
TYPED_TEST_SUITE(DirectionalByFeature, checks::EmFeatures);

TYPED_TEST(DirectionalByFeature, PreconditionFaults) {
    const auto leaves = direction_leaves<TypeParam>(THREE_DIRECTIONS, 3, 0.1, false, 1);  // three leaves
    const std::span<const TypeParam> s(leaves);
    EXPECT_EQ(fault_of([&] { vmf::movmf(s.first(0), 0, 10, 0); }), "k must be >= 1");
    EXPECT_EQ(fault_of([&] { vmf::movmf(s, 4, 10, 0); }), "need at least k features");
    EXPECT_EQ(fault_of([&] { watson::watson(s.first(0), 0, 10, 0); }), "k must be >= 1");
    EXPECT_EQ(fault_of([&] { watson::watson_once(s, 4, 10, 0); }), "need at least k features");
    // As many components as leaves is still allowed; the fault starts one above.
    EXPECT_EQ(vmf::movmf(s, 3, 10, 0).labels.size(), 3u);
    EXPECT_EQ(watson::watson(s, 3, 10, 0).labels.size(), 3u);
}

TYPED_TEST(DirectionalByFeature, OneVmfComponentTakesEveryLeaf) {
    using T = typename TypeParam::Scalar;
    const auto leaves = direction_leaves<TypeParam>(THREE_DIRECTIONS, 30, 0.3, false, 2);
    const auto fit = vmf::movmf(std::span<const TypeParam>(leaves), 1, 30, 4);
    EXPECT_EQ(distinct(fit.labels), 1u);
    // With one component the posterior has nothing to be divided among, so it must be exactly 1,
    // without a tolerance.
    for (const T r : fit.responsibilities) EXPECT_EQ(r, T(1));
    EXPECT_EQ(fit.weights, std::vector<T>{T(1)});
    // The mixture carries the normaliser in its log-weight and the widened parameters in its kernel.
    const auto& kernel = std::get<Kernel::Vmf>(fit.mixture.kernel.form);
    // Widening float to double is exact, so these comparisons can ask for equality in both
    // precisions.
    EXPECT_EQ(kernel.kappas[0], static_cast<double>(fit.kappas[0]));
    EXPECT_EQ(kernel.means[0], std::vector<double>(fit.means.begin(), fit.means.end()));
    // The component weight is 1 and its logarithm 0, which leaves the normaliser alone.
    EXPECT_EQ(fit.mixture.logw[0], vmf::vmf_log_norm(vmf::VmfNorm(4), static_cast<double>(fit.kappas[0])));
}

TYPED_TEST(DirectionalByFeature, VmfSearchStopsAtTheLeaves) {
    const auto leaves = direction_leaves<TypeParam>(THREE_DIRECTIONS, 9, 0.05, false, 5);  // nine leaves
    const std::span<const TypeParam> s(leaves);
    // An upper bound of 1 leaves a single candidate, so the search must equal the direct fit with
    // the same seed.
    const auto one = vmf::movmf_auto(s, 1, 40, 3);
    const auto alone = vmf::movmf(s, 1, 40, 3);
    EXPECT_EQ(one.log_likelihood, alone.log_likelihood);
    EXPECT_EQ(one.means, alone.means);
    EXPECT_EQ(vmf::movmf_auto(s, 3, 40, 3).k(), 3u);
}

TEST(VmfMixture, DensityIntegratesToOne) {
    const auto leaves = direction_leaves<Full<double>>({{1, 0, 0}, {0, 0, 1}}, 60, 0.4, false, 6);
    const auto fit = vmf::movmf(std::span<const Full<double>>(leaves), 2, 100, 1);
    const auto& kernel = std::get<Kernel::Vmf>(fit.mixture.kernel.form);
    double total = 0.0;
    for (std::size_t j = 0; j < 2; ++j) {
        // Each component is integrated about its own axis, which is allowed because the sphere
        // looks the same from every axis. Each integral is that component's weight, so the total
        // is 1.
        total += sphere_integral([&](double t) { return std::exp(fit.mixture.logw[j] + kernel.kappas[j] * t); });
    }
    EXPECT_NEAR(total, 1.0, 1e-9);
}

// ---------------------------------------------------------------------------------------------------------------
// Watson numerics
// ---------------------------------------------------------------------------------------------------------------

TEST(Kummer, ValuesAndIdentities) {
    EXPECT_EQ(watson::log_kummer(0.5, 1.5, 0.0), 0.0);
    EXPECT_EQ(watson::log_kummer(3.0, 9.0, 0.0), 0.0);
    // For these parameters the function is the integral of exp(kappa t^2) over t from 0 to 1:
    // 1.46265 for kappa = 1, whose logarithm is 0.380251.
    EXPECT_NEAR(watson::log_kummer(0.5, 1.5, 1.0), 0.380251, 1e-6);
    EXPECT_NEAR(watson::log_kummer(0.5, 1.5, -1.0), -0.291926, 1e-6);
    EXPECT_NEAR(watson::log_kummer(0.5, 1.5, 1e4), 9990.0966, 1e-4);  // the sum is rescaled many times
    // At kappa = 0 directions are uniform, and the mean squared cosine to any axis is 1/d.
    for (const double d : {1.0, 2.0, 3.0, 17.0}) EXPECT_EQ(watson::kummer_ratio(d, 0.0), 1.0 / d);
    // Inputs where the series would never end give NaN instead.
    EXPECT_TRUE(std::isnan(watson::log_kummer(0.5, 1.5, NaN)));
    // b = 0 puts a zero into the denominator of the first term.
    EXPECT_TRUE(std::isnan(watson::log_kummer(0.5, 0.0, 2.0)));
}

TEST(Kummer, SolverTable) {
    struct Case {
        std::uint64_t d;
        double r, kappa, tol;
    };
    // The solver inverts kummer_ratio: r above 1/d gives a positive kappa, r below it a negative
    // one, and r within about 1e-12 of 1/d gives 0. Results are held to [-1e4, 1e4]. For d = 1 the
    // ratio is 1 at every kappa, so r = 0.5 has no solution and ends at the lower bound. NaN ends
    // about 2.9e-7 above that bound rather than as NaN. A tolerance of 0 asks for equality.
    const Case cases[] = {
        {3, 0.9, 10.6594, 5e-5},   {3, 0.5, 1.69203, 5e-6},   {3, 0.1, -4.90746, 5e-6},
        {3, 0.01, -50.0000, 5e-5}, {3, 0.999, 1000.50, 5e-3}, {10, 0.5, 10.0059, 5e-5},
        {3, 1.0 / 3.0, 0.0, 0.0},  {3, 1.0 / 3.0 + 5e-13, 0.0, 0.0},
        {3, 1.0, 1e4, 0.0},        {3, 0.0, -1e4, 0.0},      {2, 1.0, 1e4, 0.0},
        {1, 0.999999999999, 0.0, 0.0}, {1, 1.0, 0.0, 0.0},   {1, 0.5, -1e4, 0.0},
        {3, NaN, -1e4 + 1e4 * std::ldexp(1.0, -35), 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(watson::solve_kappa(c.d, c.r), c.kappa, c.tol) << c.d << " " << c.r;
    }
    // The starting concentration of a three-dimensional head.
    EXPECT_NEAR(watson::solve_kappa(3, 2.0 / 3.0), 3.48599, 1e-5);
}

// The series summed term by term with both tests after every term, as first written: the reference for the sums
// that test only the last term of a block.
double series_by_terms(double p, double q, double z) {
    double sum = 1.0, term = 1.0, offset = 0.0;
    for (double m = 0.0;;) {
        // Each term follows from the one before. For p = 0.5, q = 1.5 and z = 1 the terms are 1,
        // 1/3, 1/10 and so on, towards 1.46265.
        term = (((p + m) * z) / ((q + m) * (m + 1.0))) * term;
        sum = sum + term;
        m = m + 1.0;
        // Past 2^512 the sum and the term are scaled down together, which keeps their ratio, and
        // 512 ln 2 = 354.891 is added to the logarithm. Without this, exp(1e4) would overflow.
        if (sum > 0x1.0p512) {
            sum = sum * 0x1.0p-512;
            term = term * 0x1.0p-512;
            offset = offset + 354.891356446692;
        }
        // Terms may still grow while m is below z, so a small term alone does not end the sum. NaN
        // satisfies neither condition, so callers must pass numbers for which the series
        // converges.
        if (m > z && term < sum * 1e-18) break;
    }
    return offset + std::log(sum);
}

double log_kummer_by_terms(double a, double b, double kappa) {
    if (kappa == 0.0) return 0.0;
    if (kappa > 0.0) return series_by_terms(a, b, kappa);
    // Kummer's transformation, M(a, b, kappa) = exp(kappa) M(b - a, b, -kappa), turns an
    // alternating series into one of positive terms for the parameters used here, so no digits are
    // lost to cancellation.
    return series_by_terms(b - a, b, -kappa) + kappa;
}

// Comparing bit patterns tells 0.0 from -0.0 and lets identical NaNs match, neither of which ==
// does.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Concentrations of both signs from below the smallest normal to the bound, dense enough that the series stop and
// rescale at every place within a block of terms.
std::vector<double> concentrations() {
    std::vector<double> out = {5e-324, 1e-300, 1e-9, 354.891356446692, 9999.999, 1e4};
    for (int i = 1; i <= 200; ++i) out.push_back(0.731 * i);
    for (int u = -24; u <= 32; ++u) out.push_back(std::pow(10.0, u / 8.0));
    // The size is fixed before the loop because the loop appends to the same vector; 263 positive
    // values become 526.
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) out.push_back(-out[i]);
    return out;
}

TEST(Kummer, BlockedSumsAreTheTermByTermSums) {
    const std::vector<double> kappas = concentrations();
    for (const double e : {0.5, 1.0, 1.5, 5.0, 28.5}) {
        for (const double kappa : kappas) {
            const double half = log_kummer_by_terms(0.5, e, kappa);
            ASSERT_EQ(bits(watson::log_kummer(0.5, e, kappa)), bits(half)) << e << " " << kappa;
            // The ratio is the derivative of log M(1/2, d/2, kappa), that is M(3/2, d/2 + 1) /
            // M(1/2, d/2) divided by d, with d = 2e. The logarithms are subtracted before exp,
            // since either function alone may be too large for a double.
            const double ratio = std::exp(log_kummer_by_terms(1.5, e + 1.0, kappa) - half) / (2.0 * e);
            ASSERT_EQ(bits(watson::kummer_ratio(2.0 * e, kappa)), bits(ratio)) << e << " " << kappa;
        }
    }
    // Parameters outside 0 <= a <= b take the term-by-term sum itself.
    EXPECT_EQ(bits(watson::log_kummer(3.0, 1.0, 7.5)), bits(log_kummer_by_terms(3.0, 1.0, 7.5)));
}

// Solves at concentrations across the whole bracket (r = g(kappa) for kappa = +-1e-9 .. +-9999.9999), at g(+-1e4)
// and one step inside, next to 1/d and at the clamps, with the results of the solver as first written, bit for bit.
TEST(Kummer, SolverBitsAcrossTheBracket) {
    struct Case {
        std::uint64_t d;
        double r, kappa;
    };
    // Hexadecimal literals hold the doubles exactly. For d = 57 the ratio is so flat around 0 that
    // r for kappa = 1e-9 lies within 1e-12 of 1/57, and the solver returns 0 there, while the
    // smaller dimensions still resolve it.
    const Case cases[] = {
        {2, 0x1.0000000112e0cp-1, 0x1.12d9b115a0400p-30},
        {2, 0x1.fffffffdda3e8p-2, -0x1.12d9c1138b8bbp-30},
        {2, 0x1.0010624dca5abp-1, 0x1.061a2c5e06b6ap-10},
        {2, 0x1.ffdf3b646b4afp-2, -0x1.061a2c5e04b98p-10},
        {2, 0x1.2c20b2109ea10p-1, 0x1.66666bf51e1f0p-1},
        {2, 0x1.a7be9bdec2be1p-2, -0x1.66666bf51e1e2p-1},
        {2, 0x1.ea25210508f52p-1, 0x1.899999df11cf2p+3},
        {2, 0x1.5dadefaf70ab9p-5, -0x1.899999df11d48p+3},
        {2, 0x1.fef953d4b4874p-1, 0x1.f40000033537ep+7},
        {2, 0x1.06ac2b4b6d0f5p-9, -0x1.f400000341944p+7},
        {2, 0x1.ffcae431bb432p-1, 0x1.34a0000103516p+10},
        {2, 0x1.a8de72267dbb0p-12, -0x1.349fffffa63efp+10},
        {2, 0x1.fff2e4389c6dbp-1, 0x1.387ffffb9085cp+12},
        {2, 0x1.a378ec92dce58p-14, -0x1.387fffffdec1ep+12},
        {2, 0x1.fff8b7c2e26fcp-1, 0x1.193fff455a252p+13},
        {2, 0x1.d20f46d09878ep-15, -0x1.193ffffff364cp+13},
        {2, 0x1.fff97206d2133p-1, 0x1.3877fef77fafep+13},
        {2, 0x1.a37e4ab0168b4p-15, -0x1.387800000e2fep+13},
        {2, 0x1.fff97231c9866p-1, 0x1.3880000000000p+13},
        {2, 0x1.a3738da243f86p-15, -0x1.387fffcbb7590p+13},
        {2, 0x1.fff97231c9866p-1, 0x1.3880000000000p+13},
        {2, 0x1.fff97231c9865p-1, 0x1.387fffb16c410p+13},
        {2, 0x1.a3738d5bdff22p-15, -0x1.3880000000000p+13},
        {2, 0x1.a3738d5bdff23p-15, -0x1.387fffffd8f00p+13},
        {2, 0x1.0000000001198p-1, 0x0.0p+0},
        {2, 0x1.fffffffff7343p-2, -0x1.57a239267ca56p-26},
        {2, 0x1.56e1fc2f8f359p-997, -0x1.3880000000000p+13},
        {2, 0x1.fffffffffdcd1p-1, 0x1.3880000000000p+13},
        {3, 0x1.55555556dc455p-2, 0x1.12d37c0769600p-30},
        {3, 0x1.55555553ce655p-2, -0x1.12da2e0573a18p-30},
        {3, 0x1.556ca3223c291p-2, 0x1.062ab53db54aep-10},
        {3, 0x1.553e08ab4ec84p-2, -0x1.061c380ebe7ccp-10},
        {3, 0x1.98d15b1b57149p-2, 0x1.6666624e5eb9bp-1},
        {3, 0x1.1a2dbbe026a13p-2, -0x1.66666a6674ebep-1},
        {3, 0x1.d4256ae6e35a0p-1, 0x1.899999c9d7d60p+3},
        {3, 0x1.4d008bb2788eep-5, -0x1.8999994847ed6p+3},
        {3, 0x1.fdf2a71c9761bp-1, 0x1.f4000002f5ecep+7},
        {3, 0x1.0624dd2f1a9fbp-9, -0x1.f4000003125fap+7},
        {3, 0x1.ff95c862509cdp-1, 0x1.34a000009a5ccp+10},
        {3, 0x1.a8b256e37c6c4p-12, -0x1.34a00000846b3p+10},
        {3, 0x1.ffe5c87132c0bp-1, 0x1.387ffff84551cp+12},
        {3, 0x1.a36e2eb1c3230p-14, -0x1.3880000018f55p+12},
        {3, 0x1.fff16f85c85a1p-1, 0x1.193fffec7ea6ap+13},
        {3, 0x1.d208a5a912b7cp-15, -0x1.193ffffff39d5p+13},
        {3, 0x1.fff2e40daac4dp-1, 0x1.3877ffd38950cp+13},
        {3, 0x1.a378ebbf949bdp-15, -0x1.3877fffff4c3ep+13},
        {3, 0x1.fff2e4639091cp-1, 0x1.387fff887d13fp+13},
        {3, 0x1.a36e2ef8244f9p-15, -0x1.387fffcb921eap+13},
        {3, 0x1.fff2e4639491bp-1, 0x1.3880000000000p+13},
        {3, 0x1.fff2e4639491ap-1, 0x1.387ffffd9e47ep+13},
        {3, 0x1.a36e2eb1c476fp-15, -0x1.3880000000000p+13},
        {3, 0x1.a36e2eb1c4770p-15, -0x1.387fffffd8f00p+13},
        {3, 0x1.5555555557884p-2, 0x0.0p+0},
        {3, 0x1.555555554c898p-2, -0x1.01bcf76b4afb2p-25},
        {3, 0x1.56e1fc2f8f359p-997, -0x1.3880000000000p+13},
        {3, 0x1.fffffffffdcd1p-1, 0x1.3880000000000p+13},
        {10, 0x1.9999999aa17bap-4, 0x1.6618000000000p-24},
        {10, 0x1.9999999891b7ap-4, -0x1.12d4fd70d0182p-30},
        {10, 0x1.99a9549790d22p-4, 0x1.062ab5d3d2de8p-10},
        {10, 0x1.9989df873e725p-4, -0x1.061a2352691dep-10},
        {10, 0x1.c841b8ec96ff5p-4, 0x1.666662b55b11bp-1},
        {10, 0x1.71d69a70f797bp-4, -0x1.666662fb0644ap-1},
        {10, 0x1.332cf0299c8a5p-1, 0x1.899999d5d8b5fp+3},
        {10, 0x1.fa50748d12b08p-6, -0x1.899999573f2e2p+3},
        {10, 0x1.f6c3de6335248p-1, 0x1.f4000003e2bb2p+7},
        {10, 0x1.0280da174c434p-9, -0x1.f4000003944e4p+7},
        {10, 0x1.fe2205962b922p-1, 0x1.349fffff7ff08p+10},
        {10, 0x1.a77e980d74723p-12, -0x1.349fffff8151cp+10},
        {10, 0x1.ff8a05fcd8602p-1, 0x1.387ffffe918a3p+12},
        {10, 0x1.a3230ceff396ep-14, -0x1.387fffffdffe1p+12},
        {10, 0x1.ffbe75d9eee00p-1, 0x1.193ffff9de2f1p+13},
        {10, 0x1.d1da42dc04d03p-15, -0x1.193ffffff30f9p+13},
        {10, 0x1.ffc5023d6b812p-1, 0x1.3877fff1fb84bp+13},
        {10, 0x1.a35357059bf1ap-15, -0x1.3877fffff318cp+13},
        {10, 0x1.ffc503c002f1bp-1, 0x1.387fffc8efd70p+13},
        {10, 0x1.a3489c2a9c072p-15, -0x1.387fffcb94102p+13},
        {10, 0x1.ffc503c00af0dp-1, 0x1.3880000000000p+13},
        {10, 0x1.ffc503c00af0cp-1, 0x1.387ffff4d92dap+13},
        {10, 0x1.a3489be44c500p-15, -0x1.3880000000000p+13},
        {10, 0x1.a3489be44c501p-15, -0x1.387fffffd8f00p+13},
        {10, 0x1.99999999a2657p-4, 0x0.0p+0},
        {10, 0x1.99999999766a7p-4, -0x1.adb600c752b94p-24},
        {10, 0x1.56e1fc2f8f359p-997, -0x1.3880000000000p+13},
        {10, 0x1.fffffffffdcd1p-1, 0x1.3880000000000p+13},
        {57, 0x1.1f7047dc3b146p-6, 0x0.0p+0},
        {57, 0x1.1f7047dbe8d9bp-6, 0x0.0p+0},
        {57, 0x1.1f72bb3d11a48p-6, 0x1.061b08d8d8ee4p-10},
        {57, 0x1.1f6dd4853bbaap-6, -0x1.062ab3f45f6f2p-10},
        {57, 0x1.264a852292fc8p-6, 0x1.666662f3ca8dcp-1},
        {57, 0x1.18e20d38f1250p-6, -0x1.666660fe5c2eap-1},
        {57, 0x1.dcaed6bfb9d6ep-6, 0x1.899999d4b495ep+3},
        {57, 0x1.960a3e754cf2bp-7, -0x1.899999ced636fp+3},
        {57, 0x1.c6869e2464604p-1, 0x1.f3fffffcbad0cp+7},
        {57, 0x1.d8eeb3d8cd5e1p-10, -0x1.f3fffffc90b0cp+7},
        {57, 0x1.f461e3d2d9bd8p-1, 0x1.349fffff6cc44p+10},
        {57, 0x1.9f98a1df2d11bp-12, -0x1.349fffff53e8ep+10},
        {57, 0x1.fd21ec475cf37p-1, 0x1.387fffffaa730p+12},
        {57, 0x1.a12d4e067cff9p-14, -0x1.387fffffd925bp+12},
        {57, 0x1.fe68329d7bd9dp-1, 0x1.193ffffdf91c0p+13},
        {57, 0x1.d0a3be9bd2226p-15, -0x1.194000000d46ap+13},
        {57, 0x1.fe90f17b573eep-1, 0x1.3877fffff6e2cp+13},
        {57, 0x1.a257b0b9aac56p-15, -0x1.3877fffff0a65p+13},
        {57, 0x1.fe90fae0be09ep-1, 0x1.387fffc7e01f4p+13},
        {57, 0x1.a24d02bbd232bp-15, -0x1.387fffcb93506p+13},
        {57, 0x1.fe90fae0fddc1p-1, 0x1.3880000000000p+13},
        {57, 0x1.fe90fae0fddc0p-1, 0x1.387fffff60e4ep+13},
        {57, 0x1.a24d0275d7288p-15, -0x1.3880000000000p+13},
        {57, 0x1.a24d0275d7289p-15, -0x1.387fffffd8f00p+13},
        {57, 0x1.1f7047dc35263p-6, 0x0.0p+0},
        {57, 0x1.1f7047db853a3p-6, -0x1.d61c4c73554abp-29},
        {57, 0x1.56e1fc2f8f359p-997, -0x1.3880000000000p+13},
        {57, 0x1.fffffffffdcd1p-1, 0x1.3880000000000p+13},
    };
    for (const Case& c : cases) EXPECT_EQ(bits(watson::solve_kappa(c.d, c.r)), bits(c.kappa)) << c.d << " " << c.r;
}

// The choice between the bipolar and the girdle candidate is that of solving both and comparing their scores,
// whichever is solved first, also where the scores differ by 1e-3 down to 1e-13, tie, sit at a bound or are NaN.
TEST(Kummer, ChoiceIsThatOfSolvingBoth) {
    struct Case {
        std::uint64_t d;
        double r_b, r_g;
    };
    const Case cases[] = {
        {3, 0.98, 0x1.7266862d9a293p-13},  {3, 0.98, 0x1.726686212c293p-13},  {3, 0.98, 0x1.7266863a077e8p-13},
        {3, 0.98, 0x1.726655a109836p-13},  {3, 0.98, 0x1.7266b6ba30cefp-13},  {3, 0.98, 0x1.71a91190033b8p-13},
        {3, 0.98, 0x1.73245be45a629p-13},  {3, 0.9, 0x1.3d8890932ae40p-8},    {3, 0.9, 0x1.3d88908883496p-8},
        {3, 0.9, 0x1.3d88909dd27ebp-8},    {3, 0.9, 0x1.3ce6266bf6e80p-8},    {3, 0.9, 0x1.3e2b4df7aff78p-8},
        {10, 0.6, 0x1.4267f8abd8dcep-15},  {10, 0.6, 0x1.4267c1b21c229p-15},  {10, 0.6, 0x1.42682fa598ca5p-15},
        {10, 0.6, 0x1.41913917041eep-15},  {10, 0.6, 0x1.433eb840b0ce0p-15},  {3, 0.995, 0.0025},
        {3, 0.4, 0.3},                     {3, 0.2, 0.2},                     {3, 1.0 / 3.0, 1.0 / 3.0},
        {3, 1.0, 0.0},                     {3, 1.0, 0.01},                    {3, 0.999, 0.0},
        {2, 1.0, 0.0},                     {1, 1.0, 0.5},                     {3, NaN, 0.01},
        {3, 0.9, NaN},                     {3, NaN, NaN},
    };
    for (const Case& c : cases) {
        const double half_d = 0.5 * static_cast<double>(c.d);
        const double kappa_b = watson::solve_kappa(c.d, c.r_b);
        const double kappa_g = watson::solve_kappa(c.d, c.r_g);
        const double log_b = watson::log_kummer(0.5, half_d, kappa_b);
        const double log_g = watson::log_kummer(0.5, half_d, kappa_g);
        // The score is r kappa - log M. For d = 3 with r_b = 1 and r_g = 0 it is 1e4 - 9990.10 =
        // 9.90 against 4.73, so the bipolar candidate wins. The strict comparison gives ties, and
        // scores that are NaN, to the bipolar candidate too.
        const bool girdle = c.r_g * kappa_g - log_g > c.r_b * kappa_b - log_b;
        const watson::KappaSolver solver(c.d);
        for (const bool girdle_first : {false, true}) {
            // Solving order may change the work done, not the answer: both orders must return the
            // same choice, kappa and log value, bit for bit.
            const auto got = solver.choose(c.r_b, c.r_g, girdle_first);
            EXPECT_EQ(got.girdle, girdle) << c.d << " " << c.r_b << " " << c.r_g << " " << girdle_first;
            EXPECT_EQ(bits(got.kappa), bits(girdle ? kappa_g : kappa_b)) << c.r_b << " " << c.r_g;
            EXPECT_EQ(bits(got.log_kummer), bits(girdle ? log_g : log_b)) << c.r_b << " " << c.r_g;
        }
    }
}

TEST(PowerIterate, ExtremeEigenpairsAndDraws) {
    linalg::Matrix<double> s(2, 2);
    s(0, 0) = 3.0;
    s(1, 1) = 1.0;
    SplitMix64 state(1);
    const auto top = watson::power_iterate<double>(s, state, 0.0);
    EXPECT_NEAR(top.value, 3.0, 1e-12);
    EXPECT_NEAR(std::abs(top.vector[0]), 1.0, 1e-12);
    // A non-zero shift iterates on shift * I - S. With 4 its eigenvalues are 1 and 3, and the
    // largest, 3, belongs to the smallest eigenvalue of S, recovered as 4 - 3 = 1.
    const auto low = watson::power_iterate<double>(s, state, 4.0);
    EXPECT_NEAR(4.0 - low.value, 1.0, 1e-12);
    // An eigenvector is fixed only up to its sign, hence the absolute value.
    EXPECT_NEAR(std::abs(low.vector[1]), 1.0, 1e-12);
    EXPECT_EQ(state.state, 1 + 4 * SplitMix64::INCREMENT);  // d draws per call
    // A zero matrix gives 0 and the normalised start vector.
    SplitMix64 again(7);
    SplitMix64 replay(7);
    const auto zero = watson::power_iterate<double>(linalg::Matrix<double>(2, 2), again, 0.0);
    EXPECT_EQ(zero.value, 0.0);
    // The declarators are evaluated from left to right, so a is the first draw and b the second,
    // as in the start vector.
    const double a = replay.uniform() - 0.5, b = replay.uniform() - 0.5;
    EXPECT_NEAR(zero.vector[0], a / std::hypot(a, b), 1e-15);
}

TEST(AxialSeeding, OppositeAxesAreOneAxis) {
    // Axes e0, -e0 and e1: once e0 or -e0 is chosen, the other has distance 0 and only e1 can follow.
    const std::vector<double> axes = {1, 0, -1, 0, 0, 1};
    const std::vector<double> weights = {1, 1, 1};
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        SplitMix64 state(seed);
        SplitMix64 replay(seed);
        const auto c = watson::axial_pp<double>(model::LeafView<double>{axes, weights, {}, 2}, 2, state);
        EXPECT_EQ(state.state, seed + 2 * SplitMix64::INCREMENT);
        const std::size_t first = replay.next_u64() % 3;
        EXPECT_EQ(c[0], axes[2 * first]);
        // When e1 comes first, both e0 and -e0 are at full distance and either may follow, so the
        // second centre is checked only in the other case.
        if (first < 2) {
            EXPECT_EQ(c[3], 1.0);  // e1
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Watson mixture
// ---------------------------------------------------------------------------------------------------------------

// With one iteration the log-likelihood is that of the start: equal weights, the solver's concentration for 2/d,
// axes from the seeding, and each leaf scored through its second moment about the origin.
TYPED_TEST(DirectionalByFeature, WatsonStartLikelihood) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const auto leaves = direction_leaves<F>({{1, 0, 0}, {0, 1, 1}}, 30, 0.4, true, 8);
    const auto fit = watson::watson_once(std::span<const F>(leaves), 1, 1, 21);
    SplitMix64 replay(21);
    // The single axis is the normalised mean of the leaf picked by the first draw.
    const F& seed_leaf = leaves[replay.next_u64() % leaves.size()];
    std::vector<double> mu(seed_leaf.mean.begin(), seed_leaf.mean.end());
    const double len = std::sqrt(mu[0] * mu[0] + mu[1] * mu[1] + mu[2] * mu[2]);
    for (double& v : mu) v /= len;
    // The round trip through T reproduces the rounding of a concentration held in the leaf's own
    // precision; in float the likelihood would otherwise differ slightly.
    const double kappa0 = static_cast<double>(static_cast<T>(watson::solve_kappa(3, 2.0 / 3.0)));
    // This is the log-normaliser in three dimensions: the uniform density 1 / (4 pi) divided by
    // M(1/2, 3/2, kappa0).
    const double c = -std::log(4.0 * PI) - watson::log_kummer(0.5, 1.5, kappa0);
    double ll = 0.0;
    for (const F& leaf : leaves) {
        const auto cov = leaf.cov_dense();
        double q = 0.0, along = 0.0;
        for (std::size_t a = 0; a < 3; ++a) {
            along += static_cast<double>(leaf.mean[a]) * mu[a];
            for (std::size_t b = 0; b < 3; ++b) q += mu[a] * static_cast<double>(cov(a, b)) * mu[b];
        }
        // The mean squared cosine of a leaf is its squared mean along the axis plus its variance
        // along it. Rows +e, -e, +e have mean 1/3 and variance 8/9, which add up to 1, as for
        // three rows on the axis; the mean alone would give 1/9.
        ll += static_cast<double>(static_cast<T>(leaf.w)) * ((along * along + q) * kappa0 + c);
    }
    EXPECT_NEAR(static_cast<double>(fit.log_likelihood), ll, (std::is_same_v<T, float> ? 1e-4 : 1e-11) * std::abs(ll));
}

TEST(WatsonMixture, DensityIntegratesToOneAndSearchIsBounded) {
    const auto leaves = direction_leaves<Full<double>>({{1, 0, 0}, {0, 0, 1}}, 60, 0.4, true, 9);
    const std::span<const Full<double>> s(leaves);
    const auto fit = watson::watson(s, 2, 100, 2);
    const auto& kernel = std::get<Kernel::Watson>(fit.mixture.kernel.form);
    double total = 0.0;
    for (std::size_t j = 0; j < 2; ++j) {
        // The exponent uses t squared, so x and -x have the same density.
        total += sphere_integral([&](double t) { return std::exp(fit.mixture.logw[j] + kernel.kappas[j] * t * t); });
    }
    EXPECT_NEAR(total, 1.0, 1e-9);
    EXPECT_EQ(distinct(fit.labels), 2u);
    // With bound 1 the search is the one-component fit.
    const auto one = watson::watson_auto(s, 1, 100, 2);
    EXPECT_EQ(one.log_likelihood, watson::watson(s, 1, 100, 2).log_likelihood);
    EXPECT_EQ(watson::watson_auto(s, 6, 100, 2).k(), 2u);
}

// ---------------------------------------------------------------------------------------------------------------
// The heads in the dispatch
// ---------------------------------------------------------------------------------------------------------------

TYPED_TEST(DirectionalByFeature, DispatchBranches) {
    using F = TypeParam;
    const auto leaves = direction_leaves<F>(THREE_DIRECTIONS, 45, 0.1, false, 10);
    const std::span<const F> s(leaves);
    const auto fit = [&](std::uint64_t n_clusters, const Method& m) {
        // The direct calls below show how these settings are read: 100 iterations, seed 5 and at
        // most 6 clusters when the count is automatic, which n_clusters = 0 asks for.
        auto r = model::fit_head(s, m, {n_clusters, 100, 0, 5, 6});
        EXPECT_TRUE(r.ok());
        return std::move(r).value();
    };
    // Spherical k-means takes its automatic count from the vMF search and leaves labels only.
    const auto skm = fit(0, Method::SphericalKMeans{});
    EXPECT_EQ(distinct(skm.labels), vmf::movmf_auto(s, 6, 100, 5).k());
    EXPECT_FALSE(skm.mixture || skm.posteriors || skm.centers);
    // With a given count the dispatch runs four restarts and keeps the best.
    EXPECT_EQ(fit(3, Method::SphericalKMeans{}).labels, vmf::spherical_kmeans(s, 3, 100, 4, 5).labels);
    // The mixture heads hand over their mixture with unlabelled components masked, and their responsibilities.
    for (const Method& m : {Method{Method::Movmf{}}, Method{Method::Watson{}}}) {
        const auto f = fit(8, m);
        // This must be fatal, because both optionals are dereferenced below.
        ASSERT_TRUE(f.mixture && f.posteriors);
        EXPECT_EQ(f.posteriors->width, 8u);
        std::set<std::uint64_t> used(f.labels.begin(), f.labels.end());
        // A component that labels no leaf gets an infinite log-weight but keeps its place, so
        // component indices still agree with the labels and with the eight posterior columns.
        for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(std::isinf(f.mixture->logw[j]), used.count(j) == 0) << j;
        EXPECT_EQ(distinct(fit(0, m).labels), 3u);
    }
}

}  // namespace
}  // namespace sorvan
