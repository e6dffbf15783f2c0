#include "sorvan/clustering/mfa.hpp"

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
class MfaByFeature : public ::testing::Test {};
TYPED_TEST_SUITE(MfaByFeature, checks::EmFeatures);

TYPED_TEST(MfaByFeature, PreconditionFaultsComeFirst) {
    using F = TypeParam;
    checks::expect_k_preconditions<F>([](auto s, std::uint64_t k) { return mfa::mfa_once(s, k, 2, 10, 0); },
                                      [](auto s, std::uint64_t k) { return mfa::mfa(s, k, 2, 10, 0); });
}

// No iteration: the k-means start with equal weights and min(d - 1, rank) loading vectors per component. The
// noise takes what the loadings leave of each variance of the k-means cluster's scatter, so the model's variances
// diag(W^T W) + Psi are the cluster's.
TYPED_TEST(MfaByFeature, NoIterationKeepsTheStart) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const auto leaves = checks::blob_leaves<F>(5, 5, checks::CORRELATED);
    const std::span<const F> s(leaves);
    EXPECT_EQ(mfa::mfa_once(s, 3, 7, 0, 11).loadings[0].rows(), 2u);
    const auto fit = mfa::mfa_once(s, 3, 1, 0, 11);
    checks::expect_em_start(fit, s, 3, 11);
    const auto km = kmeans::kmeans(s, 3, 50, 1, 11);
    for (std::size_t c = 0; c < 3; ++c) {
        const auto var = checks::group_variances(s, km.labels, c, std::span<const T>(fit.means[c]));
        for (std::size_t t = 0; t < 3; ++t) {
            const double w = fit.loadings[c](0, t);
            const double model = w * w + static_cast<double>(fit.noise[c][t]);
            EXPECT_NEAR(model, var[t], 10 * checks::em_tolerance<T>() * model) << c << " " << t;
        }
    }
    const auto& kernel = std::get<Kernel::FactorAnalysis>(fit.mixture.kernel.form);
    EXPECT_EQ(kernel.means[2], std::vector<double>(fit.means[2].begin(), fit.means[2].end()));
    EXPECT_EQ(kernel.inv_noise[1][0], 1.0 / static_cast<double>(fit.noise[1][0]));
}

TYPED_TEST(MfaByFeature, RestartsKeepTheBestRunAndSeparateTheBlobs) {
    using F = TypeParam;
    const auto leaves = checks::blob_leaves<F>(6, 8, checks::CORRELATED);
    const std::span<const F> s(leaves);
    // Seeds wrap: the restarts run from 2^64 - 1, 0, 1 and 2.
    const auto best = checks::expect_best_of_restarts(
        mfa::MFA_N_INIT, std::numeric_limits<std::uint64_t>::max(),
        [&](std::uint64_t seed) { return mfa::mfa(s, 3, 1, 100, seed); },
        [&](std::uint64_t seed) { return mfa::mfa_once(s, 3, 1, 100, seed); },
        [](const auto& fit) { return fit.loadings; });
    checks::expect_pure_blocks(best.labels, 3, 6);
}

// One component with w = (1, 0) and Psi = (1, 1) (so M = 2) against one leaf of weight 1; the new mean is the
// leaf mean, so the M-step sees the leaf's own S. S = 0 at m = (1, 0): quad = 1 - 1/2 and nothing is left to
// explain, so the loadings vanish and the noise falls to its floor 1e-6 v_0 (v_0 on its floor 1e-12). S = I at
// m = (1, 0): the trace term is 2 - 1/2 more; H = 2 + 1, w' = (1, 0) 2/3 and Psi' = (1 - (2/3)(1/2), 1). S = the
// component's own covariance at its mean (dense, or the loading as a low-rank row plus iso 1): a fixed point.
TEST(Mfa, WorkedStepOnOneLeaf) {
    using Matrix = linalg::Matrix<double>;
    using S = SecondMoment<double>;
    struct Case {
        const char* name;
        std::vector<double> mean;
        S s;
        double ll;
        std::vector<double> w_next;
        std::vector<double> psi_next;
    };
    const double base = std::log(2.0) + 2 * LN_2PI;
    const std::vector<Case> cases = {
        {"S = 0", {1.0, 0.0}, S{S::Dense{Matrix(2, 2)}}, -0.5 * (base + 0.5), {0.0, 0.0}, {1e-18, 1e-18}},
        {"S = I", {1.0, 0.0}, S{S::Dense{Matrix::identity(2)}}, -0.5 * (base + 0.5) - 0.75, {2.0 / 3, 0.0},
         {2.0 / 3, 1.0}},
        {"fixed point, dense", {0.0, 0.0}, S{S::Dense{Matrix(2, 2, {2.0, 0.0, 0.0, 1.0})}}, -0.5 * (base + 2.0),
         {1.0, 0.0}, {1.0, 1.0}},
        {"fixed point, low rank", {0.0, 0.0}, S{S::LowRank{Matrix(1, 2, {1.0, 0.0}), 1.0, 2}},
         -0.5 * (base + 2.0), {1.0, 0.0}, {1.0, 1.0}},
    };
    for (const Case& c : cases) {
        covariance::LeafMoments<double> moments;
        moments.d = 2;
        moments.means = c.mean;
        moments.weights = {1.0};
        moments.moments = {c.s};
        const auto leaves = mfa::detail::prepare(std::move(moments));
        low_rank::Params<double> p{{1.0}, {0.0, 0.0}, {Matrix(1, 2, {1.0, 0.0})}, {1.0, 1.0}};
        std::vector<double> resp;
        EXPECT_NEAR(mfa::detail::iterate(leaves, p, resp), c.ll, 1e-12) << c.name;
        EXPECT_EQ(resp, std::vector<double>{1.0}) << c.name;
        EXPECT_EQ(p.weights, std::vector<double>{1.0}) << c.name;
        EXPECT_EQ(p.means, c.mean) << c.name;
        for (std::size_t t = 0; t < 2; ++t) {
            EXPECT_NEAR(p.loadings[0](0, t), c.w_next[t], 1e-12) << c.name << " " << t;
            EXPECT_NEAR(p.noise[t], c.psi_next[t], 1e-12) << c.name << " " << t;
        }
    }
}

// A component of weight 0 scores -inf everywhere, takes no mass and keeps its mean, loadings and noise.
TEST(Mfa, ComponentsWithoutMassStayFrozen) {
    const auto leaves = checks::blob_leaves<Diagonal<double>>(4, 3, checks::CORRELATED);
    const auto prepared = mfa::detail::prepare(covariance::leaf_moments(std::span<const Diagonal<double>>(leaves)));
    low_rank::Params<double> p{{1.0, 0.0},
                               {0.0, 0.0, 0.0, 5.0, 5.0, 5.0},
                               {linalg::Matrix<double>(1, 3, {1.0, 0.0, 0.0}),
                                linalg::Matrix<double>(1, 3, {0.0, 2.0, 0.0})},
                               {1.0, 1.0, 1.0, 3.0, 2.0, 1.0}};
    std::vector<double> resp;
    EXPECT_TRUE(std::isfinite(mfa::detail::iterate(prepared, p, resp)));
    for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(resp[i * 2 + 1], 0.0);
    EXPECT_EQ(p.weights, (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(std::vector<double>(p.means.begin() + 3, p.means.end()), (std::vector<double>{5.0, 5.0, 5.0}));
    EXPECT_EQ(p.loadings[1], linalg::Matrix<double>(1, 3, {0.0, 2.0, 0.0}));
    EXPECT_EQ(std::vector<double>(p.noise.begin() + 3, p.noise.end()), (std::vector<double>{3.0, 2.0, 1.0}));
}

// Without loadings (rank 0) a component is a diagonal Gaussian: one component takes the per-dimension variances
// of everything the leaves hold.
TEST(Mfa, RankZeroIsADiagonalGaussian) {
    const auto leaves = checks::blob_leaves<Full<double>>(4, 6, checks::CORRELATED);
    const std::span<const Full<double>> s(leaves);
    const auto fit = mfa::mfa_once(s, 1, 0, 20, 0);
    EXPECT_EQ(fit.loadings[0].rows(), 0u);
    const auto pooled = covariance::global_cov(covariance::leaf_moments(s));
    for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(fit.noise[0][t], pooled(t, t), 1e-12 * pooled(t, t));
    const auto& kernel = std::get<Kernel::FactorAnalysis>(fit.mixture.kernel.form);
    EXPECT_TRUE(kernel.proj[0].empty() && kernel.m_chol[0].empty());
}

// Leaves at one point without spread: the loadings are zero and the noise sits on its floor 1e-6 v_0, v_0 itself
// on its floor 1e-12.
TEST(Mfa, IdenticalLeavesGiveZeroLoadingsOnTheFloor) {
    std::vector<Spherical<double>> leaves(4, Spherical<double>{.w = 2.0, .mean = {1.0, 2.0, 3.0}, .ssd = 0.0});
    const auto fit = mfa::mfa_once(std::span<const Spherical<double>>(leaves), 1, 2, 0, 9);
    EXPECT_EQ(fit.loadings[0], linalg::Matrix<double>(2, 3));
    EXPECT_EQ(fit.noise[0], std::vector<double>(3, 1e-6 * 1e-12));
}

// A cluster whose scatter is diagonal leaves nothing for the loadings to explain: its whitened scatter is I, every
// eigenvalue excess is 0 and takes the floor 1e-6, which has no unit. So each loading vector is 1e-3 D^1/2 u with u
// a unit vector, and the noise keeps all but that of each variance, whatever the unit of the data.
TEST(Mfa, UncorrelatedClusterStartsItsLoadingsOnAFloorWithoutUnit) {
    for (const double unit : {1e-8, 1.0, 1e8}) {
        const std::vector<double> var = {1.0 * unit * unit, 2.0 * unit * unit, 3.0 * unit * unit};
        const std::vector<Diagonal<double>> leaves = {
            {.w = 4.0, .mean = {unit, -unit, 0.0}, .ssd = {4.0 * var[0], 4.0 * var[1], 4.0 * var[2]}}};
        const auto fit = mfa::mfa_once(std::span<const Diagonal<double>>(leaves), 1, 2, 0, 5);
        const linalg::Matrix<double>& w = fit.loadings[0];
        ASSERT_EQ(w.rows(), 2u) << unit;
        for (std::size_t a = 0; a < 2; ++a) {
            double whitened = 0.0;
            for (std::size_t t = 0; t < 3; ++t) whitened += w(a, t) * w(a, t) / var[t];
            EXPECT_NEAR(whitened, 1e-6, 1e-15) << unit << " " << a;
        }
        for (std::size_t t = 0; t < 3; ++t) {
            const double explained = w(0, t) * w(0, t) + w(1, t) * w(1, t);
            EXPECT_NEAR(fit.noise[0][t], var[t] - explained, 1e-15 * var[t]) << unit << " " << t;
            EXPECT_LE(explained, 1e-6 * var[t] * (1.0 + 1e-12)) << unit << " " << t;
        }
    }
}

// Numerical trouble is never an error: a leaf holding NaN still gives a complete model of k components.
TEST(Mfa, NonFiniteLeavesStillGiveAModel) {
    auto leaves = checks::blob_leaves<Full<float>>(3, 4, checks::CORRELATED);
    leaves[4].mean[1] = std::numeric_limits<float>::quiet_NaN();
    leaves[7].scatter[0] = std::numeric_limits<float>::infinity();
    const auto fit = mfa::mfa(std::span<const Full<float>>(leaves), 3, 2, 20, 1);
    EXPECT_EQ(fit.labels.size(), leaves.size());
    EXPECT_EQ(fit.noise.size(), 3u);
    EXPECT_EQ(fit.mixture.logw.size(), 3u);
}

}  // namespace
}  // namespace sorvan
