#include "sorvan/clustering/mppca.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "em_checks.hpp"
#include "sorvan/clustering/shared/covariance.hpp"
#include "sorvan/clustering/kmeans.hpp"

namespace sorvan {
namespace {

template <class F>
class MppcaByFeature : public ::testing::Test {};
TYPED_TEST_SUITE(MppcaByFeature, checks::EmFeatures);

TYPED_TEST(MppcaByFeature, PreconditionFaultsComeFirst) {
    using F = TypeParam;
    checks::expect_k_preconditions<F>([](auto s, std::uint64_t k) { return mppca::mppca_once(s, k, 2, 10, 0); },
                                      [](auto s, std::uint64_t k) { return mppca::mppca(s, k, 2, 10, 0); });
}

// No iteration: the k-means start with equal weights and min(d - 1, rank) loading vectors per component. With one
// loading vector w (a direction of the k-means cluster's scatter H scaled by sqrt(lambda - s2)) the noise takes
// the variance w leaves over, so the model's total variance |w|^2 + d s2 is tr H.
TYPED_TEST(MppcaByFeature, NoIterationKeepsTheStart) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const auto leaves = checks::blob_leaves<F>(5, 5, checks::CORRELATED);
    const std::span<const F> s(leaves);
    EXPECT_EQ(mppca::mppca_once(s, 3, 7, 0, 11).loadings[0].rows(), 2u);
    const auto fit = mppca::mppca_once(s, 3, 1, 0, 11);
    checks::expect_em_start(fit, s, 3, 11);
    const auto km = kmeans::kmeans(s, 3, 50, 1, 11);
    for (std::size_t c = 0; c < 3; ++c) {
        double model = 3.0 * static_cast<double>(fit.noise[c]);
        for (const T v : fit.loadings[c].values()) model += static_cast<double>(v) * v;
        double scatter = 0;
        for (const double v : checks::group_variances(s, km.labels, c, std::span<const T>(fit.means[c]))) scatter += v;
        EXPECT_NEAR(model, scatter, 10 * checks::em_tolerance<T>() * model) << c;
    }
    // The mixture holds these parameters.
    const auto& kernel = std::get<Kernel::LowRank>(fit.mixture.kernel.form);
    EXPECT_EQ(kernel.means[2], std::vector<double>(fit.means[2].begin(), fit.means[2].end()));
    EXPECT_EQ(kernel.inv_noise[1], 1.0 / static_cast<double>(fit.noise[1]));
}

TYPED_TEST(MppcaByFeature, RestartsKeepTheBestRunAndSeparateTheBlobs) {
    using F = TypeParam;
    const auto leaves = checks::blob_leaves<F>(6, 8, checks::CORRELATED);
    const std::span<const F> s(leaves);
    // Seeds wrap: the restarts run from 2^64 - 1, 0, 1 and 2.
    const auto best = checks::expect_best_of_restarts(
        mppca::MPPCA_N_INIT, std::numeric_limits<std::uint64_t>::max(),
        [&](std::uint64_t seed) { return mppca::mppca(s, 3, 1, 100, seed); },
        [&](std::uint64_t seed) { return mppca::mppca_once(s, 3, 1, 100, seed); },
        [](const auto& fit) { return fit.loadings; });
    checks::expect_pure_blocks(best.labels, 3, 6);
}

// One leaf per component at its mean, so the M-step sees H = S. When S is the component's own covariance
// W^T W + s2 I (dense or as low-rank rows plus iso) the update is a fixed point; for q = 1 and any S it is
// w' = y m / A and s2' = (tr S - (y . y) / A) / d, with y = S w, m = |w|^2 + s2 and A = w . y + s2 m. The
// log-likelihood scores the leaf before the step: ln pi - (ln det Sigma + d ln 2 pi + tr(Sigma^-1 S)) / 2.
TEST(Mppca, OneStepOnOneLeaf) {
    using Matrix = linalg::Matrix<double>;
    const std::vector<double> mean = {1.0, -2.0, 0.5, 3.0};
    struct Case {
        const char* name;
        Matrix w;  // loading vectors as rows
        double s2;
        SecondMoment<double> s;
        Matrix w_next;
        double s2_next;
        double ll;
    };
    // Orthogonal loadings: M = diag(|w_a|^2 + s2) = diag(4.5, 2.5), ln det Sigma = 2 ln s2 + ln 4.5 + ln 2.5.
    const Matrix w2(2, 4, {2.0, 0.0, 0.0, 0.0, 0.0, 1.0, -1.0, 0.0});
    const double fixed_ll = -0.5 * (2 * std::log(0.5) + std::log(4.5) + std::log(2.5) + 4 * LN_2PI + 4.0);
    Matrix sigma(4, 4);
    for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = 0; b < 4; ++b) sigma(a, b) = w2(0, a) * w2(0, b) + w2(1, a) * w2(1, b);
        sigma(a, a) += 0.5;
    }
    SecondMoment<double> low_rank{SecondMoment<double>::LowRank{w2, 0.5, 4}};
    // q = 1 against S = diag(2, 1, 3, 0.5) with w = (1, 1, 0, 0), s2 = 1: y = (2, 1, 0, 0), m = 3, A = 3 + 3 = 6,
    // w' = (1, 0.5, 0, 0), s2' = (6.5 - 5 / 6) / 4; before the step tr(Sigma^-1 S) = 6.5 - (w . y) / m = 5.5.
    Matrix diag(4, 4);
    const double entries[4] = {2.0, 1.0, 3.0, 0.5};
    for (std::size_t a = 0; a < 4; ++a) diag(a, a) = entries[a];
    const double q1_ll = -0.5 * (std::log(3.0) + 4 * LN_2PI + 5.5);
    const std::vector<Case> cases = {
        {"fixed point, dense", w2, 0.5, {SecondMoment<double>::Dense{sigma}}, w2, 0.5, fixed_ll},
        {"fixed point, low rank", w2, 0.5, low_rank, w2, 0.5, fixed_ll},
        {"q = 1", Matrix(1, 4, {1.0, 1.0, 0.0, 0.0}), 1.0, {SecondMoment<double>::Dense{diag}},
         Matrix(1, 4, {1.0, 0.5, 0.0, 0.0}), (6.5 - 5.0 / 6.0) / 4.0, q1_ll},
    };
    for (const Case& c : cases) {
        covariance::LeafMoments<double> moments;
        moments.d = 4;
        moments.means = mean;
        moments.weights = {1.0};
        moments.moments = {c.s};
        const auto leaves = mppca::detail::prepare(std::move(moments));
        low_rank::Params<double> p{{1.0}, mean, {c.w}, {c.s2}};
        std::vector<double> resp;
        const double ll = mppca::detail::iterate(leaves, p, resp);
        EXPECT_EQ(resp, std::vector<double>{1.0}) << c.name;
        EXPECT_NEAR(ll, c.ll, 1e-12) << c.name;
        EXPECT_EQ(p.weights, std::vector<double>{1.0}) << c.name;
        EXPECT_EQ(p.means, mean) << c.name;
        for (std::size_t e = 0; e < c.w.values().size(); ++e) {
            EXPECT_NEAR(p.loadings[0].values()[e], c.w_next.values()[e], 1e-12) << c.name << " " << e;
        }
        EXPECT_NEAR(p.noise[0], c.s2_next, 1e-12) << c.name;
    }
}

// A component of weight 0 scores -inf everywhere, takes no mass and keeps its mean, loadings and noise.
TEST(Mppca, ComponentsWithoutMassStayFrozen) {
    const auto leaves = checks::blob_leaves<Full<double>>(4, 3, checks::CORRELATED);
    const auto prepared = mppca::detail::prepare(covariance::leaf_moments(std::span<const Full<double>>(leaves)));
    low_rank::Params<double> p{{1.0, 0.0},
                               {0.0, 0.0, 0.0, 5.0, 5.0, 5.0},
                               {linalg::Matrix<double>(1, 3, {1.0, 0.0, 0.0}),
                                linalg::Matrix<double>(1, 3, {0.0, 2.0, 0.0})},
                               {1.0, 3.0}};
    std::vector<double> resp;
    const double ll = mppca::detail::iterate(prepared, p, resp);
    EXPECT_TRUE(std::isfinite(ll));
    for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(resp[i * 2 + 1], 0.0);
    EXPECT_EQ(p.weights, (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(std::vector<double>(p.means.begin() + 3, p.means.end()), (std::vector<double>{5.0, 5.0, 5.0}));
    EXPECT_EQ(p.loadings[1], linalg::Matrix<double>(1, 3, {0.0, 2.0, 0.0}));
    EXPECT_EQ(p.noise[1], 3.0);
}

// d = 1 leaves no latent direction: one isotropic Gaussian whose variance is that of everything the leaves hold.
TEST(Mppca, OneDimensionIsAGaussian) {
    std::vector<Diagonal<double>> leaves;
    for (int i = 0; i < 6; ++i) {
        leaves.push_back(Diagonal<double>{.w = 1.0 + i, .mean = {0.5 * i}, .ssd = {0.25 * i}});
    }
    const std::span<const Diagonal<double>> s(leaves);
    const auto fit = mppca::mppca_once(s, 1, 3, 20, 0);
    EXPECT_EQ(fit.loadings[0].rows(), 0u);
    const auto moments = covariance::leaf_moments(s);
    const auto pooled = covariance::global_cov(moments);
    EXPECT_NEAR(fit.noise[0], pooled(0, 0), 1e-14);
    const auto& kernel = std::get<Kernel::LowRank>(fit.mixture.kernel.form);
    EXPECT_TRUE(kernel.loads[0].empty() && kernel.m_chol[0].empty());
}

// Leaves at one point without spread: every product with the zero scatter vanishes, so the loadings are zero and
// the noise sits on its floor 1e-6 v_0, v_0 itself on its floor 1e-12.
TEST(Mppca, IdenticalLeavesGiveZeroLoadingsOnTheFloor) {
    std::vector<Full<double>> leaves(4, Full<double>::empty(3));
    for (auto& leaf : leaves) {
        leaf.w = 2.0;
        leaf.mean = {1.0, 2.0, 3.0};
    }
    const auto fit = mppca::mppca_once(std::span<const Full<double>>(leaves), 1, 2, 0, 9);
    EXPECT_EQ(fit.loadings[0], linalg::Matrix<double>(2, 3));
    EXPECT_EQ(fit.noise[0], 1e-6 * 1e-12);
}

// Numerical trouble is never an error: a leaf holding NaN still gives a complete model of k components.
TEST(Mppca, NonFiniteLeavesStillGiveAModel) {
    auto leaves = checks::blob_leaves<FdSketch<double>>(3, 4, checks::CORRELATED);
    leaves[4].mean[1] = std::numeric_limits<double>::quiet_NaN();
    leaves[7].lost = std::numeric_limits<double>::infinity();
    const auto fit = mppca::mppca(std::span<const FdSketch<double>>(leaves), 3, 2, 20, 1);
    EXPECT_EQ(fit.labels.size(), leaves.size());
    EXPECT_EQ(fit.loadings.size(), 3u);
    EXPECT_EQ(fit.mixture.logw.size(), 3u);
}

}  // namespace
}  // namespace sorvan
