#include "sorvan/clustering/gmm_full.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "em_checks.hpp"
#include "sorvan/clustering/shared/covariance.hpp"
#include "sorvan/clustering/kmeans.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

template <class T>
double tolerance() {
    return std::is_same_v<T, float> ? 2e-4 : 1e-10;
}

template <class F>
class GmmFullByFeature : public ::testing::Test {};
TYPED_TEST_SUITE(GmmFullByFeature, checks::EmFeatures);

TYPED_TEST(GmmFullByFeature, PreconditionFaultsComeFirst) {
    using F = TypeParam;
    checks::expect_k_preconditions<F>([](auto s, std::uint64_t k) { return gmm::gmm_full_once(s, k, 10, 0); },
                                      [](auto s, std::uint64_t k) { return gmm::gmm_full(s, k, 10, 0); });
}

// One component is the pooled model: every responsibility exactly 1, the weighted mean of the leaf means and,
// since the scatter about that mean is W times the pooled covariance, the pooled covariance itself.
TYPED_TEST(GmmFullByFeature, OneComponentIsThePooledModel) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const auto leaves = checks::blob_leaves<F>(5, 2, checks::CORRELATED);
    const std::span<const F> s(leaves);
    const auto fit = gmm::gmm_full_once(s, 1, 7, 3);
    for (const T r : fit.responsibilities) EXPECT_EQ(r, T(1));
    for (const auto l : fit.labels) EXPECT_EQ(l, 0u);
    EXPECT_EQ(fit.weights, std::vector<T>{T(1)});
    const auto pooled = covariance::global_cov(covariance::leaf_moments(s));
    double total = 0;
    std::vector<double> mean(3, 0.0);
    for (const F& leaf : leaves) {
        total += leaf.w;
        for (std::size_t j = 0; j < 3; ++j) mean[j] += leaf.w * static_cast<double>(leaf.mean[j]);
    }
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(fit.means[0][j], mean[j] / total, 10 * tolerance<T>()) << j;
    for (std::size_t e = 0; e < 9; ++e) {
        EXPECT_NEAR(fit.covariances[0].values()[e], pooled.values()[e], 10 * tolerance<T>()) << e;
    }
    EXPECT_TRUE(std::isfinite(fit.log_likelihood));
}

// No iteration: log-likelihood -inf, zero responsibilities and labels, equal weights, the k-means centres, and the
// scatter of every k-means cluster about its centre, per unit weight, as covariance.
TYPED_TEST(GmmFullByFeature, NoIterationKeepsTheStart) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const auto leaves = checks::blob_leaves<F>(4, 5, checks::CORRELATED);
    const std::span<const F> s(leaves);
    const auto fit = gmm::gmm_full_once(s, 3, 0, 11);
    checks::expect_em_start(fit, s, 3, 11);
    const auto km = kmeans::kmeans(s, 3, 50, 1, 11);
    for (std::size_t c = 0; c < 3; ++c) {
        double mass = 0;
        std::vector<double> scatter(9, 0.0);
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            if (km.labels[i] != c) continue;
            mass += leaves[i].w;
            const auto within = leaves[i].cov_dense();
            for (std::size_t a = 0; a < 3; ++a) {
                for (std::size_t b = 0; b < 3; ++b) {
                    const double da = static_cast<double>(leaves[i].mean[a]) - static_cast<double>(fit.means[c][a]);
                    const double db = static_cast<double>(leaves[i].mean[b]) - static_cast<double>(fit.means[c][b]);
                    scatter[a * 3 + b] += leaves[i].w * (static_cast<double>(within(a, b)) + da * db);
                }
            }
        }
        for (std::size_t e = 0; e < 9; ++e) {
            EXPECT_NEAR(fit.covariances[c].values()[e], scatter[e] / mass, 10 * tolerance<T>()) << c << " " << e;
        }
    }
    // The mixture is the one of these parameters.
    const auto& kernel = std::get<Kernel::Full>(fit.mixture.kernel.form);
    EXPECT_EQ(kernel.means[1], std::vector<double>(fit.means[1].begin(), fit.means[1].end()));
    EXPECT_EQ(fit.mixture.logw.size(), 3u);
}

// One iteration scores every leaf under the starting model: the log-joint of the leaf mean minus half the trace
// of the inverse covariance against the leaf's own covariance, normalised by log-sum-exp.
TYPED_TEST(GmmFullByFeature, FirstEStepScoresTheStartingModel) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const auto leaves = checks::blob_leaves<F>(6, 9, checks::CORRELATED);
    const std::span<const F> s(leaves);
    const auto start = gmm::gmm_full_once(s, 3, 0, 4);
    const auto one = gmm::gmm_full_once(s, 3, 1, 4);
    const auto& chol = std::get<Kernel::Full>(start.mixture.kernel.form).chol;
    std::vector<linalg::Matrix<double>> inv;
    for (const auto& l : chol) inv.push_back(linalg::inv_from_chol<double>(l));
    double ll = 0;
    std::vector<double> sc;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        start.mixture.template log_joint<T>(leaves[i].mean, sc);
        const auto within = leaves[i].cov_dense();
        for (std::size_t c = 0; c < 3; ++c) {
            double tr = 0;
            for (std::size_t a = 0; a < 3; ++a)
                for (std::size_t b = 0; b < 3; ++b) tr += inv[c](a, b) * static_cast<double>(within(b, a));
            sc[c] -= 0.5 * tr;
        }
        const double top = std::max({sc[0], sc[1], sc[2]});
        const double lse = top + std::log(std::exp(sc[0] - top) + std::exp(sc[1] - top) + std::exp(sc[2] - top));
        ll += leaves[i].w * lse;
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_NEAR(one.responsibility_row(i)[c], std::exp(sc[c] - lse), 10 * tolerance<T>()) << i;
        }
    }
    EXPECT_NEAR(one.log_likelihood, ll, 10 * tolerance<T>() * std::abs(ll));
}

TYPED_TEST(GmmFullByFeature, RestartsKeepTheBestRunAndSeparateTheBlobs) {
    using F = TypeParam;
    const auto leaves = checks::blob_leaves<F>(6, 8, checks::CORRELATED);
    const std::span<const F> s(leaves);
    // Seeds wrap: the restarts run from 2^64 - 1, 0, 1 and 2.
    const auto best = checks::expect_best_of_restarts(
        gmm::GMM_FULL_N_INIT, std::numeric_limits<std::uint64_t>::max(),
        [&](std::uint64_t seed) { return gmm::gmm_full(s, 3, 100, seed); },
        [&](std::uint64_t seed) { return gmm::gmm_full_once(s, 3, 100, seed); },
        [](const auto& fit) { return fit.covariances; });
    checks::expect_pure_blocks(best.labels, 3, 6);
}

// Leaves at one point without spread: the pooled covariance is zero, so the jitter scale sits on its floor and
// every zero covariance is factored with 1e-12 * 1e-6 on its diagonal.
TEST(GmmFull, IdenticalLeavesFactorWithTheLeastJitter) {
    std::vector<Diagonal<double>> leaves(4, Diagonal<double>{.w = 1.0, .mean = {3.0, -1.0}, .ssd = {0.0, 0.0}});
    const auto fit = gmm::gmm_full_once(std::span<const Diagonal<double>>(leaves), 1, 5, 0);
    EXPECT_EQ(fit.covariances[0], linalg::Matrix<double>(2, 2));
    const auto& chol = std::get<Kernel::Full>(fit.mixture.kernel.form).chol[0];
    EXPECT_EQ(chol[0][0], std::sqrt(1e-12 * 1e-6));
    EXPECT_EQ(chol[1][0], 0.0);
}

// Two identical components give every leaf equal responsibilities, and equal posteriors go to the lower index.
TEST(GmmFull, TiesGoToTheLowerComponent) {
    std::vector<Full<double>> leaves(2, Full<double>::empty(1));
    for (auto& leaf : leaves) {
        leaf.w = 2.0;
        leaf.mean = {1.0};
        leaf.scatter = {2.0};
    }
    const auto fit = gmm::gmm_full_once(std::span<const Full<double>>(leaves), 2, 3, 0);
    EXPECT_EQ(fit.responsibilities[0], fit.responsibilities[1]);
    EXPECT_NEAR(fit.responsibilities[0], 0.5, 1e-15);
    EXPECT_EQ(fit.labels, (std::vector<std::uint64_t>{0, 0}));
}

// Numerical trouble is never an error: a leaf holding NaN still gives a complete model of k components.
TEST(GmmFull, NonFiniteLeavesStillGiveAModel) {
    auto leaves = checks::blob_leaves<Full<double>>(3, 4, checks::CORRELATED);
    leaves[4].mean[1] = std::numeric_limits<double>::quiet_NaN();
    leaves[7].scatter[0] = std::numeric_limits<double>::infinity();
    const auto fit = gmm::gmm_full(std::span<const Full<double>>(leaves), 3, 20, 1);
    EXPECT_EQ(fit.labels.size(), leaves.size());
    EXPECT_EQ(fit.covariances.size(), 3u);
    EXPECT_EQ(fit.mixture.logw.size(), 3u);
}

}  // namespace
}  // namespace sorvan
