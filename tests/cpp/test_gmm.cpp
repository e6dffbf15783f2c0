#include "sorvan/clustering/gmm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "em_checks.hpp"
#include "sorvan/clustering/kmeans.hpp"
#include "sorvan/clustering/leaf_table.hpp"
#include "sorvan/clustering/model.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

template <class F>
class GmmByFeature : public ::testing::Test {};
TYPED_TEST_SUITE(GmmByFeature, checks::EmFeatures);

TYPED_TEST(GmmByFeature, PreconditionFaults) {
    const auto leaves = checks::blob_leaves<TypeParam>(1, 1);
    const std::span<const TypeParam> s(leaves);
    EXPECT_EQ(checks::fault_of([&] { gmm::gmm_diagonal_once(s, 0, 10, 0); }), "k must be >= 1");
    EXPECT_EQ(checks::fault_of([&] { gmm::gmm_diagonal_once(s, 4, 10, 0); }), "need at least k features");
    EXPECT_EQ(checks::fault_of([&] { gmm::gmm_diagonal(s, 4, 10, 0); }), "need at least k features");
    EXPECT_EQ(gmm::gmm_diagonal_once(s, 3, 10, 0).labels.size(), 3u);
}

// The head takes the within-leaf variances from the fit's leaf table, which forms them only when asked, and fits
// what the functions on the features fit, for a given count and for the automatic one.
TYPED_TEST(GmmByFeature, HeadFitsOnTheLeafTable) {
    using F = TypeParam;
    const auto leaves = checks::blob_leaves<F>(5, 2);
    const std::span<const F> s(leaves);
    EXPECT_TRUE(model::leaf_table(s).variances.empty());
    const auto table = model::leaf_table(s, model::Moments::Variances);
    ASSERT_EQ(table.variances.size(), leaves.size() * table.dim);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const auto own = gmm::detail::within_variances(leaves[i], table.dim);
        EXPECT_TRUE(std::equal(own.begin(), own.end(), table.variances.begin() + i * table.dim)) << i;
    }
    const auto head = [&](std::uint64_t n_clusters) {
        auto r = model::fit_head(s, Method(Method::Gmm{}), {n_clusters, 40, 0, 9, 4});
        EXPECT_TRUE(r.ok());
        return std::move(r).value();
    };
    EXPECT_EQ(head(3).labels, gmm::gmm_diagonal(s, 3, 40, 9).labels);
    const auto chosen = head(0);
    const std::uint64_t k = *std::max_element(chosen.labels.begin(), chosen.labels.end()) + 1;
    EXPECT_EQ(chosen.labels, gmm::gmm_diagonal_once(s, k, 40, 9).labels);
}

// One component: every responsibility is exactly 1, the mean is the weighted mean of the leaf means and the
// variance the prior-smoothed pooled scatter, floored.
TYPED_TEST(GmmByFeature, OneComponentIsTheWeightedMoments) {
    using T = typename TypeParam::Scalar;
    const auto leaves = checks::blob_leaves<TypeParam>(5, 2);
    const auto fit = gmm::gmm_diagonal_once(std::span<const TypeParam>(leaves), 1, 7, 3);
    const std::size_t d = 3;
    for (const T r : fit.responsibilities) EXPECT_EQ(r, T(1));
    for (const auto l : fit.labels) EXPECT_EQ(l, 0u);
    EXPECT_EQ(fit.weights, std::vector<T>{T(1)});

    T mass = 0;
    std::vector<T> b(d, T(0));
    for (const auto& leaf : leaves) {
        const T w = static_cast<T>(leaf.w);
        mass += w;
        for (std::size_t j = 0; j < d; ++j) b[j] += w * leaf.mean[j];
    }
    std::vector<T> mean(d);
    for (std::size_t j = 0; j < d; ++j) mean[j] = b[j] / mass;
    EXPECT_EQ(fit.means[0], mean);

    std::vector<T> m, w, s;
    for (const auto& leaf : leaves) {
        m.insert(m.end(), leaf.mean.begin(), leaf.mean.end());
        w.push_back(static_cast<T>(leaf.w));
        const auto sv = gmm::detail::within_variances(leaf, d);
        s.insert(s.end(), sv.begin(), sv.end());
    }
    const auto g = gmm::global_variance<T>(m, w, s, d);
    for (std::size_t j = 0; j < d; ++j) {
        T v = 0;
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            const T dm = m[i * d + j] - mean[j];
            v += w[i] * (dm * dm + s[i * d + j]);
        }
        EXPECT_EQ(fit.variances[0][j], (T(0.001) * g[j] + v) / (mass + T(0.001))) << j;
    }
    EXPECT_TRUE(std::isfinite(fit.log_likelihood));
}

// No iteration: log-likelihood -inf, zero responsibilities, label 0, and the model of the initial parameters.
TYPED_TEST(GmmByFeature, NoIterationKeepsTheStart) {
    const auto leaves = checks::blob_leaves<TypeParam>(4, 5);
    const std::span<const TypeParam> s(leaves);
    const auto fit = gmm::gmm_diagonal_once(s, 3, 0, 11);
    checks::expect_em_start(fit, s, 3, 11);
    const auto& ker = std::get<Kernel::Diagonal>(fit.mixture.kernel.form);
    EXPECT_EQ(ker.inv_var[0][0], 1.0 / static_cast<double>(fit.variances[0][0]));
}

// One iteration scores every leaf under the initial parameters: the responsibilities are the softmax of the
// initial model's log-joint of the leaf mean (single-row leaves carry no within-leaf term), and the
// log-likelihood their weighted log-sum-exp.
TYPED_TEST(GmmByFeature, FirstEStepAgreesWithTheInitialModel) {
    using T = typename TypeParam::Scalar;
    std::vector<TypeParam> leaves;
    SplitMix64 g(9);
    for (int i = 0; i < 30; ++i) {
        TypeParam f = TypeParam::empty(2);
        const std::vector<T> x{static_cast<T>(4.0 * (i % 2) + g.uniform()), static_cast<T>(g.uniform())};
        f.add_point(x);
        leaves.push_back(std::move(f));
    }
    const std::span<const TypeParam> s(leaves);
    const auto start = gmm::gmm_diagonal_once(s, 2, 0, 4);
    const auto one = gmm::gmm_diagonal_once(s, 2, 1, 4);
    const double tol = std::is_same_v<T, float> ? 1e-5 : 1e-12;
    double ll = 0;
    std::vector<double> sc;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        start.mixture.template log_joint<T>(leaves[i].mean, sc);
        const double top = std::max(sc[0], sc[1]);
        const double lse = top + std::log(std::exp(sc[0] - top) + std::exp(sc[1] - top));
        ll += lse;
        for (std::size_t c = 0; c < 2; ++c) {
            EXPECT_NEAR(one.responsibility_row(i)[c], std::exp(sc[c] - lse), tol) << i;
        }
    }
    EXPECT_NEAR(one.log_likelihood, ll, tol * std::abs(ll));
}

TYPED_TEST(GmmByFeature, RestartsAreReproducible) {
    const auto leaves = checks::blob_leaves<TypeParam>(6, 8);
    const std::span<const TypeParam> s(leaves);
    const auto a = gmm::gmm_diagonal(s, 3, 100, 21);
    const auto b = gmm::gmm_diagonal(s, 3, 100, 21);
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.responsibilities, b.responsibilities);
    EXPECT_EQ(a.means, b.means);
    EXPECT_EQ(a.variances, b.variances);
    EXPECT_EQ(a.mixture.logw, b.mixture.logw);
    EXPECT_EQ(a.log_likelihood, b.log_likelihood);
    // Well-separated blobs come out as three pure clusters.
    checks::expect_pure_blocks(a.labels, 3, 6);
}

// The diagonal of each feature's covariance, as the EM reads it.
TEST(GmmWithinVariance, EachFeatureKind) {
    const Diagonal<double> diag{.w = 4.0, .mean = {0, 0}, .ssd = {2.0, 6.0}};
    EXPECT_EQ(gmm::detail::within_variances(diag, 2), (std::vector<double>{0.5, 1.5}));

    Full<double> full = Full<double>::empty(2);
    full.w = 2.0;
    full.scatter = {3.0, 9.0, 5.0};  // (0,0), (0,1), (1,1)
    EXPECT_EQ(gmm::detail::within_variances(full, 2), (std::vector<double>{1.5, 2.5}));

    const Spherical<double> sph{.w = 2.0, .mean = {0, 0, 0, 0}, .ssd = 8.0};
    EXPECT_EQ(gmm::detail::within_variances(sph, 4), (std::vector<double>(4, 1.0)));

    FdSketch<double> fd = FdSketch<double>::empty(2);
    fd.w = 2.0;
    fd.rows = 1;
    fd.sketch[0] = 1.0;
    fd.sketch[1] = 2.0;
    EXPECT_EQ(gmm::detail::within_variances(fd, 2), (std::vector<double>{0.5, 2.0}));
    fd.lost = 5.0;  // energy 5 kept, 5 lost: every direction scaled by 2
    EXPECT_EQ(gmm::detail::within_variances(fd, 2), (std::vector<double>{1.0, 4.0}));
    fd.rows = 0;  // nothing kept: the lost energy spreads evenly
    EXPECT_EQ(gmm::detail::within_variances(fd, 2), (std::vector<double>{1.25, 1.25}));

    const Diagonal<double> empty{.w = 0.0, .mean = {1, 1}, .ssd = {2.0, 2.0}};
    EXPECT_EQ(gmm::detail::within_variances(empty, 2), (std::vector<double>{0.0, 0.0}));
}

TEST(GmmGlobalVariance, TotalVarianceAndDegenerateWeights) {
    // Two leaves at 0 and 2 with weights 1 and 3: mean 1.5, between spread (1 * 2.25 + 3 * 0.25) / 4 = 0.75, plus
    // the within-leaf variances (1 * 1 + 3 * 2) / 4 = 1.75.
    const std::vector<double> m{0.0, 2.0};
    const std::vector<double> w{1.0, 3.0};
    const std::vector<double> s{1.0, 2.0};
    EXPECT_EQ(gmm::global_variance<double>(m, w, s, 1), (std::vector<double>{2.5}));
    const std::vector<double> zero{0.0, 0.0};
    EXPECT_EQ(gmm::global_variance<double>(m, zero, s, 1), (std::vector<double>{1.0}));
    EXPECT_TRUE(gmm::global_variance<double>({}, w, {}, 0).empty());
}

// Identical leaves with no spread: the pooled variance is zero and every variance sits on the 1e-12 floor.
TEST(GmmFloor, IdenticalLeavesSitOnTheFloor) {
    std::vector<Diagonal<double>> leaves(4, Diagonal<double>{.w = 1.0, .mean = {3.0, -1.0}, .ssd = {0.0, 0.0}});
    const auto fit = gmm::gmm_diagonal_once(std::span<const Diagonal<double>>(leaves), 1, 5, 0);
    EXPECT_EQ(fit.variances[0], (std::vector<double>{1e-12, 1e-12}));
}

// Two identical components give every leaf equal responsibilities, and equal posteriors go to the lower index.
TEST(GmmLabels, TiesGoToTheLowerComponent) {
    std::vector<Diagonal<double>> leaves(2, Diagonal<double>{.w = 2.0, .mean = {1.0}, .ssd = {1.0}});
    const auto fit = gmm::gmm_diagonal_once(std::span<const Diagonal<double>>(leaves), 2, 3, 0);
    EXPECT_EQ(fit.responsibilities[0], fit.responsibilities[1]);
    EXPECT_EQ(fit.responsibilities[2], fit.responsibilities[3]);
    EXPECT_NEAR(fit.responsibilities[0], 0.5, 1e-15);
    EXPECT_EQ(fit.labels, (std::vector<std::uint64_t>{0, 0}));
}

// Sums that overflow single precision give no new mean: the component keeps the one it had; an infinite mass gives
// no new weights (inf / inf): all keep theirs. Finite updates are made as before.
// Float scores in the millions (a leaf far from every component): the normaliser rounds by up to a quarter, or
// loses ln 3 altogether, and exp(score - lse) leaves the row off 1 by as much. Within the room the plain row stays.
TEST(GmmNormalise, FarScoresGiveARowThatSumsToOne) {
    struct Case {
        std::vector<float> scores;
        float off;  // how far the plain row's sum lies from 1, at least
    };
    const std::vector<Case> cases = {
        {{-4371999.5f, -4371998.0f, -4371998.5f}, 0.1f},
        {{-1e8f, -1e8f, -1e8f}, 1.9f},
    };
    for (const Case& c : cases) {
        std::vector<float> plain(3), row(3);
        const float lse_plain = gmm::normalise_scores<float>(c.scores, plain.data());
        const float lse = gmm::normalise_scores<float>(c.scores, row.data(), 1e-4f);
        EXPECT_EQ(lse, lse_plain);
        EXPECT_GE(std::abs(double(plain[0]) + plain[1] + plain[2] - 1.0), c.off);
        EXPECT_NEAR(double(row[0]) + row[1] + row[2], 1.0, 1e-6);
        for (float r : row) EXPECT_TRUE(r >= 0.0f && r <= 1.0f);
    }
    const std::vector<float> near = {-3.25f, -1.5f, -7.0f};
    std::vector<float> plain(3), row(3);
    gmm::normalise_scores<float>(near, plain.data());
    gmm::normalise_scores<float>(near, row.data(), 1e-4f);
    EXPECT_EQ(row, plain);
}

TEST(GmmUpdate, AnUpdateThatIsNotFiniteKeepsThePreviousValue) {
    const float big = 3e38f;
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> weights = {0.5f, 0.5f};
    std::vector<float> means = {1.0f, 2.0f, 3.0f, 4.0f};
    gmm::update_weights_and_means<float>(std::vector<float>{0.5f, 1.5f}, std::vector<float>{big, 1.0f, 3.0f, 6.0f},
                                         2, weights, means);
    EXPECT_EQ(weights, (std::vector<float>{0.25f, 0.75f}));
    EXPECT_EQ(means, (std::vector<float>{1.0f, 2.0f, 2.0f, 4.0f}));
    gmm::update_weights_and_means<float>(std::vector<float>{inf, 1.0f}, std::vector<float>{1.0f, 1.0f, 5.0f, 7.0f}, 2,
                                         weights, means);
    EXPECT_EQ(weights, (std::vector<float>{0.25f, 0.75f}));
    EXPECT_EQ(means, (std::vector<float>{0.0f, 0.0f, 5.0f, 7.0f}));
}

// ---------------------------------------------------------------------------------------------------------------
// The restart driver
// ---------------------------------------------------------------------------------------------------------------

struct Model {
    std::uint64_t restart = 0;
    double score = 0;
};

std::uint64_t winner(const std::vector<double>& scores) {
    const auto m = best_of_restarts(
        scores.size(), 100, [&](std::uint64_t seed) { return Model{seed - 100, scores[seed - 100]}; },
        [](const Model& m) { return m.score; });
    return m.restart;
}

TEST(BestOfRestarts, SelectionTable) {
    struct Case {
        std::vector<double> scores;
        std::uint64_t expected;
    };
    const std::vector<Case> cases{
        {{-4.0}, 0},
        {{-2.0, -2.0, -2.0, -2.0}, 0},
        {{-5.0, -2.0, -2.0, -3.0}, 1},
        {{-1.0, NaN, 3.0, 2.0}, 2},
        {{-INF, -INF, -INF, -INF}, 0},
        {{-INF, -7.5, -INF, -7.5}, 1},
        {{INF, 1.0, INF}, 0},
        // A NaN never replaces a number, and any number replaces a NaN.
        {{NaN, -1.0, 0.0, 1.0}, 3},
        {{NaN, NaN, -INF, -1.0}, 3},
        {{NaN, NaN}, 0},
        {{2.0, NaN, NaN, 1.0}, 0},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (double s : c.scores) shown += std::to_string(s) + " ";
        EXPECT_EQ(winner(c.scores), c.expected) << shown;
    }
}

TEST(BestOfRestarts, FloatScoresTieInFloat) {
    // Distinct in double, equal once rounded to float: the lower restart wins.
    const float a = static_cast<float>(1.0 + 1e-12);
    const float b = static_cast<float>(1.0 + 2e-12);
    const std::vector<float> scores{0.5f, a, b};
    const auto m = best_of_restarts(
        3, 0, [&](std::uint64_t seed) { return std::pair<std::uint64_t, float>{seed, scores[seed]}; },
        [](const std::pair<std::uint64_t, float>& p) { return p.second; });
    EXPECT_EQ(m.first, 1u);
}

TEST(BestOfRestarts, SeedsWrapAround) {
    std::mutex mu;
    std::vector<std::uint64_t> seen;
    const auto m = best_of_restarts(
        4, std::numeric_limits<std::uint64_t>::max(),
        [&](std::uint64_t seed) {
            std::lock_guard lock(mu);
            seen.push_back(seed);
            return Model{seed, 0.0};
        },
        [](const Model& m) { return m.score; });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, std::numeric_limits<std::uint64_t>::max()}));
    EXPECT_EQ(m.restart, std::numeric_limits<std::uint64_t>::max());
}

TEST(BestOfRestarts, ZeroRestartsFaultWithoutFitting) {
    std::atomic<int> calls{0};
    const auto msg = checks::fault_of([&] {
        best_of_restarts(
            0, 0, [&](std::uint64_t) { ++calls; return Model{}; }, [](const Model& m) { return m.score; });
    });
    EXPECT_EQ(msg, "n_init >= 1");
    EXPECT_EQ(calls.load(), 0);
}

TEST(BestOfRestarts, FaultInsideAFitReachesTheCaller) {
    const auto msg = checks::fault_of([&] {
        best_of_restarts(
            4, 0,
            [&](std::uint64_t seed) {
                if (seed == 2) fault("need at least k features");
                return Model{seed, 0.0};
            },
            [](const Model& m) { return m.score; });
    });
    EXPECT_EQ(msg, "need at least k features");
}

// The head keeps the restart with the highest log-likelihood among seed, seed + 1, ...
TEST(BestOfRestarts, DiagonalHeadPicksTheBestOnceFit) {
    const auto leaves = checks::blob_leaves<Diagonal<double>>(5, 3);
    const std::span<const Diagonal<double>> s(leaves);
    const auto best = gmm::gmm_diagonal(s, 4, 50, 77);
    double top = -INF;
    std::vector<std::uint64_t> labels;
    for (std::uint64_t r = 0; r < gmm::GMM_N_INIT; ++r) {
        const auto once = gmm::gmm_diagonal_once(s, 4, 50, 77 + r);
        if (top < once.log_likelihood) {
            top = once.log_likelihood;
            labels = once.labels;
        }
    }
    EXPECT_EQ(best.log_likelihood, top);
    EXPECT_EQ(best.labels, labels);
}

// A sketch leaf of many rows far from 1, yet inside the row limit (2^46 for two float32 columns, 2^494 for two
// float64 ones): the variances the table reads scale with the square of the rows, as they do at scale 1, where the
// product of the two scatter sums they are formed from would overflow.
template <class T>
void check_sketch_variances_at_scale(int exponent, double tolerance) {
    constexpr std::size_t d = 2;
    const auto leaf_of = [&](int e) {
        SplitMix64 g(5);
        FdSketch<T> f = FdSketch<T>::empty(d);
        for (int r = 0; r < 2000; ++r) {
            const T x[d] = {static_cast<T>(std::ldexp(3.0 * g.normal(), e)), static_cast<T>(std::ldexp(g.normal(), e))};
            f.add_point(x);
        }
        return f;
    };
    const std::vector<FdSketch<T>> leaves{leaf_of(0), leaf_of(exponent)};
    ASSERT_GT(leaves[1].lost, 0.0);
    const auto table = model::leaf_table(std::span<const FdSketch<T>>(leaves), model::Moments::Variances);
    for (std::size_t j = 0; j < d; ++j) {
        const double plain = table.variances[j];
        const double scaled = std::ldexp(static_cast<double>(table.variances[d + j]), -2 * exponent);
        EXPECT_TRUE(std::isfinite(static_cast<double>(table.variances[d + j]))) << exponent << " " << j;
        EXPECT_NEAR(scaled, plain, tolerance * plain) << exponent << " " << j;
    }
}

TEST(GmmLeafTable, SketchVariancesScaleWithTheSquareOfTheRows) {
    for (const int e : {30, 40}) check_sketch_variances_at_scale<float>(e, 1e-4);
    for (const int e : {260, 480}) check_sketch_variances_at_scale<double>(e, 1e-12);
}

}  // namespace
}  // namespace sorvan
