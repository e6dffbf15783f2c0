#include "sorvan/clustering/gmm_toeplitz.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "em_checks.hpp"
#include "sorvan/clustering/shared/covariance.hpp"
#include "sorvan/clustering/shared/stationary_cov.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/clustering/kmeans.hpp"
#include "sorvan/clustering/leaf_table.hpp"
#include "sorvan/clustering/method.hpp"
#include "sorvan/clustering/model.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

namespace gt = gmm_toeplitz;
using gt::CovKind;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

double normal(SplitMix64& g) {
    const double u = 1.0 - g.uniform();
    const double v = g.uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

// `n` stationary AR(1) series of length d with coefficient phi and unit innovations, around `level`.
std::vector<std::vector<double>> ar1_rows(std::size_t n, std::size_t d, double phi, double level, SplitMix64& g) {
    std::vector<std::vector<double>> rows(n, std::vector<double>(d));
    for (auto& r : rows) {
        double x = normal(g) / std::sqrt(1.0 - phi * phi);
        for (std::size_t t = 0; t < d; ++t) {
            if (t > 0) x = phi * x + normal(g);
            r[t] = x + level;
        }
    }
    return rows;
}

// Leaves of kind F, leaf i summarising rows group * i .. group * i + group - 1.
template <class F>
std::vector<F> grouped_leaves(const std::vector<std::vector<double>>& rows, std::size_t group) {
    using T = typename F::Scalar;
    std::vector<F> leaves;
    for (std::size_t i = 0; i < rows.size(); i += group) {
        F f = F::empty(rows[i].size());
        for (std::size_t j = i; j < std::min(rows.size(), i + group); ++j) {
            f.add_point(std::vector<T>(rows[j].begin(), rows[j].end()));
        }
        leaves.push_back(std::move(f));
    }
    return leaves;
}

// Two AR(1) groups (phi 0.8 at level 0, phi -0.5 at level 3), `per` series each, one leaf per series.
template <class F>
std::vector<F> two_groups(std::size_t per, std::size_t d, std::uint64_t seed) {
    SplitMix64 g(seed);
    auto rows = ar1_rows(per, d, 0.8, 0.0, g);
    const auto second = ar1_rows(per, d, -0.5, 3.0, g);
    rows.insert(rows.end(), second.begin(), second.end());
    return grouped_leaves<F>(rows, 1);
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Lags 1/(h + 1) + 0.3 * 0.6^h: positive definite at every order, so no reflection coefficient is clamped.
template <class T>
std::vector<T> stable_lags(std::size_t count) {
    std::vector<T> r(count);
    for (std::size_t h = 0; h < count; ++h) {
        r[h] = static_cast<T>(1.0 / static_cast<double>(h + 1) + 0.3 * std::pow(0.6, static_cast<double>(h)));
    }
    return r;
}

template <class T>
class Recursions : public ::testing::Test {};
using Scalars = ::testing::Types<double, float>;
TYPED_TEST_SUITE(Recursions, Scalars);

// ----- Levinson and step-up -----

TYPED_TEST(Recursions, LevinsonCases) {
    using T = TypeParam;
    using Rows = std::vector<std::vector<T>>;
    const T eps = static_cast<T>(1e-12);
    const T top = static_cast<T>(0.999);
    struct Case {
        std::vector<T> r;
        std::size_t p;
        Rows rows;
        std::vector<T> v;
    };
    const std::vector<Case> cases = {
        // An AR(1) sequence with coefficient 0.5.
        {{4, 2, 1}, 2, {{}, {T(0.5)}, {T(0.5), T(0)}}, {4, 3, 3}},
        {{2, 1}, 1, {{}, {T(0.5)}}, {2, T(1.5)}},
        {{0, 0, 0}, 2, {{}, {0}, {0, 0}}, {eps, eps, eps}},
        // |r_1| > r_0: the coefficient stops at the bound.
        {{1, 2}, 1, {{}, {top}}, {1, (T(1) - top * top) * T(1)}},
        {{1, -2}, 1, {{}, {-top}}, {1, (T(1) - top * top) * T(1)}},
        // A non-positive or NaN r_0 takes the floor.
        {{-1, 0}, 1, {{}, {0}}, {eps, eps}},
    };
    for (const auto& c : cases) {
        const auto out = gt::levinson_full<T>(c.r, c.p);
        EXPECT_EQ(out.phi, c.rows) << c.r[0] << " " << c.r[1];
        EXPECT_TRUE(same_bits(out.v, c.v)) << c.r[0] << " " << c.r[1];
    }
    // A NaN lag makes the coefficients NaN from its order on (the clamp keeps NaN); the variances take the floor.
    const auto nan = gt::levinson_full<T>(std::vector<T>{1, T(NaN), T(0.5)}, 2);
    EXPECT_TRUE(std::isnan(nan.phi[1][0]) && std::isnan(nan.phi[2][0]) && std::isnan(nan.phi[2][1]));
    EXPECT_EQ(nan.v, (std::vector<T>{1, eps, eps}));
    EXPECT_EQ(gt::levinson_full<T>(std::vector<T>{T(NaN), 0}, 1).v[0], eps);
    EXPECT_EQ(checks::fault_of([] { gt::levinson_full<T>(std::vector<T>{1, 0}, 2); }), "index out of range");
}

TYPED_TEST(Recursions, StepUpReproducesLevinsonAndDoesNotClamp) {
    using T = TypeParam;
    for (std::size_t p : {1u, 2u, 5u, 16u}) {
        const auto r = stable_lags<T>(p + 1);
        const auto lev = gt::levinson_full<T>(r, p);
        std::vector<T> kappa(p + 1, T(0));
        for (std::size_t m = 1; m <= p; ++m) kappa[m] = lev.phi[m].back();
        const auto up = gt::step_up<T>(kappa, p, r[0]);
        EXPECT_EQ(up.phi, lev.phi) << p;
        EXPECT_TRUE(same_bits(up.v, lev.v)) << p;
    }
    // A coefficient beyond 1 is used as given: 1 - k^2 < 0 floors that order and every later one.
    const T eps = static_cast<T>(1e-12);
    const auto out = gt::step_up<T>(std::vector<T>{T(7), T(1.5), T(0.2)}, 2, T(2));
    EXPECT_EQ(out.phi[1], std::vector<T>{T(1.5)});
    EXPECT_EQ(out.v, (std::vector<T>{2, eps, eps}));
    EXPECT_EQ(checks::fault_of([] { gt::step_up<T>(std::vector<T>{0, 1}, 2, T(1)); }), "index out of range");
}

// ----- per-sample scoring -----

// Centred samples of d values each, coordinate-major, from a fixed stream.
template <class T>
gt::detail::Samples<T> random_samples(std::size_t count, std::size_t d, std::uint64_t seed) {
    SplitMix64 g(seed);
    gt::detail::Samples<T> s;
    s.count = count;
    s.d = d;
    s.values.resize(count * d);
    for (auto& v : s.values) v = static_cast<T>(2.0 * normal(g));
    return s;
}

template <class T>
std::vector<T> sample(const gt::detail::Samples<T>& s, std::size_t i) {
    std::vector<T> x(s.d);
    for (std::size_t t = 0; t < s.d; ++t) x[t] = s.values[t * s.count + i];
    return x;
}

// The batched scorers give StationaryCov<T>::loglik bit for bit, at every count around the block widths.
TYPED_TEST(Recursions, BatchedScoresAreTheScalarLogDensities) {
    using T = TypeParam;
    const std::vector<std::size_t> counts = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100};
    for (const std::size_t d : {1u, 5u, 32u}) {
        std::vector<StationaryCov<T>> covs;
        for (const std::size_t p : {1u, 3u, 16u}) {
            const std::size_t order = std::min(p, std::max<std::size_t>(d - 1, 1));
            covs.push_back({gt::levinson_full<T>(stable_lags<T>(order + 1), order)});
        }
        const auto factor = covariance::chol_regularized<T>(
            linalg::Matrix<T>(d, d, [&] {
                const auto r = stable_lags<T>(d);
                std::vector<T> m(d * d);
                for (std::size_t a = 0; a < d; ++a)
                    for (std::size_t b = 0; b < d; ++b) m[a * d + b] = r[a > b ? a - b : b - a];
                return m;
            }()),
            T(1), static_cast<T>(1e-6));
        covs.push_back({typename StationaryCov<T>::Toeplitz{factor.chol.to_rows(), factor.logdet}});
        for (const std::size_t count : counts) {
            const auto s = random_samples<T>(count, d, 100 + count);
            for (const auto& cov : covs) {
                std::vector<T> scratch;
                std::vector<T> out;
                gt::detail::stationary_logliks(s, cov, scratch, out);
                ASSERT_EQ(out.size(), count);
                for (std::size_t i = 0; i < count; ++i) {
                    const T want = cov.loglik(sample(s, i));
                    EXPECT_TRUE(same_bits(out[i], want)) << "d " << d << " count " << count << " sample " << i;
                }
            }
        }
    }
}

// ----- component lags and covariances, every feature kind -----

template <class F>
class ByFeature : public ::testing::Test {};
TYPED_TEST_SUITE(ByFeature, checks::EmFeatures);

// The accumulation as written: per positive leaf, lag by lag, each lagged sum from 0 in increasing l, then the
// leaf's trace into lag 0; finally the per-lag or common divisor.
template <class F>
std::vector<typename F::Scalar> lags_as_written(const std::vector<F>& leaves, const std::vector<typename F::Scalar>& c,
                                                std::size_t d, typename F::Scalar lambda, std::size_t count,
                                                bool common) {
    using T = typename F::Scalar;
    std::vector<T> r(count, T(0));
    T mass = T(0);
    for (std::size_t i = 0; i < std::min(leaves.size(), c.size()); ++i) {
        const T a = c[i];
        if (a <= T(0)) continue;
        std::vector<T> x(d);
        for (std::size_t t = 0; t < d; ++t) x[t] = leaves[i].mean[t] - lambda;
        for (std::size_t h = 0; h < count; ++h) {
            T s = T(0);
            for (std::size_t l = 0; l + h < d; ++l) s = s + x[l] * x[l + h];
            r[h] = s * a + r[h];
        }
        T trace = T(0);
        for (std::size_t q = 0; q < d; ++q) trace = trace + leaves[i].var_at(q);
        r[0] = trace * a + r[0];
        mass = mass + a;
    }
    for (std::size_t h = 0; h < count; ++h) {
        const T div = static_cast<T>(common ? d : d - h) * mass;
        r[h] = r[h] / (div > static_cast<T>(1e-12) ? div : static_cast<T>(1e-12));
    }
    return r;
}

TYPED_TEST(ByFeature, LagsFollowTheWrittenOrder) {
    using F = TypeParam;
    using T = typename F::Scalar;
    SplitMix64 g(4);
    const std::size_t d = 9;
    const auto leaves = grouped_leaves<F>(ar1_rows(60, d, 0.6, 1.0, g), 3);  // 20 leaves of 3 rows
    std::vector<T> c(leaves.size() + 2);  // longer than the leaves: the tail is ignored
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<T>(g.uniform() * 3.0 - 0.5);
    c[4] = T(0);
    const T lambda = T(0.75);
    const std::span<const F> s(leaves);
    for (const std::size_t p : {1u, 4u, 8u, 9u}) {
        EXPECT_TRUE(same_bits(gt::component_autocov(s, std::span<const T>(c), d, lambda, p),
                              lags_as_written(leaves, c, d, lambda, p + 1, false)))
            << p;
    }
    EXPECT_TRUE(same_bits(gt::component_autocov_biased(s, std::span<const T>(c), d, lambda),
                          lags_as_written(leaves, c, d, lambda, d, true)));
    // A shorter weight list pairs only its prefix.
    const std::vector<T> head(c.begin(), c.begin() + 5);
    EXPECT_TRUE(same_bits(gt::component_autocov(s, std::span<const T>(head), d, lambda, 3),
                          lags_as_written(leaves, head, d, lambda, 4, false)));
    // No positive weight: every lag 0. A NaN weight: every lag NaN.
    const std::vector<T> none(leaves.size(), T(0));
    EXPECT_EQ(gt::component_autocov(s, std::span<const T>(none), d, lambda, 3), std::vector<T>(4, T(0)));
    auto with_nan = c;
    with_nan[7] = T(NaN);
    for (const T r : gt::component_autocov(s, std::span<const T>(with_nan), d, lambda, 3)) EXPECT_TRUE(std::isnan(r));
    EXPECT_EQ(checks::fault_of([&] { gt::component_autocov(s, std::span<const T>(c), d, lambda, d + 1); }),
              "index out of range");
}

TYPED_TEST(ByFeature, ComponentWithoutMassKeepsAUsableCovariance) {
    using F = TypeParam;
    using T = typename F::Scalar;
    using Ar = typename StationaryCov<T>::Ar;
    using Toeplitz = typename StationaryCov<T>::Toeplitz;
    SplitMix64 g(5);
    const std::size_t d = 4;
    const auto leaves = grouped_leaves<F>(ar1_rows(10, d, 0.3, 0.0, g), 2);
    const std::vector<T> none(leaves.size(), T(0));
    const std::span<const F> s(leaves);
    const T eps = static_cast<T>(1e-12);
    const auto ar = std::get<Ar>(gt::fit_stationary_cov(s, std::span<const T>(none), T(0), d, CovKind::Ar).form);
    EXPECT_EQ(ar.phi, (std::vector<std::vector<T>>{{}, {0}}));
    EXPECT_EQ(ar.v, (std::vector<T>{eps, eps}));
    const auto grid =
        std::get<Ar>(gt::fit_stationary_cov(s, std::span<const T>(none), T(0), d, CovKind::ArGrid).form);
    EXPECT_EQ(grid.phi, (std::vector<std::vector<T>>{{}, {0}, {0, 0}, {0, 0, 0}}));
    EXPECT_EQ(grid.v, std::vector<T>(4, eps));
    const auto full =
        std::get<Toeplitz>(gt::fit_stationary_cov(s, std::span<const T>(none), T(0), d, CovKind::Toeplitz).form);
    const T diag = std::sqrt(eps * static_cast<T>(1e-6));
    for (std::size_t a = 0; a < d; ++a) {
        for (std::size_t b = 0; b < d; ++b) EXPECT_EQ(full.chol[a][b], a == b ? diag : T(0));
    }
    EXPECT_NEAR(full.logdet, 4 * std::log(1e-18), 1e-3);
}

TYPED_TEST(ByFeature, OneCoordinateHasOrderOneWithoutCorrelation) {
    using F = TypeParam;
    using T = typename F::Scalar;
    using Ar = typename StationaryCov<T>::Ar;
    SplitMix64 g(6);
    const auto leaves = grouped_leaves<F>(ar1_rows(12, 1, 0.0, 2.0, g), 3);
    const std::vector<T> c(leaves.size(), T(1));
    const std::span<const F> s(leaves);
    const T r0 = gt::component_autocov(s, std::span<const T>(c), 1, T(2), 1)[0];
    for (const CovKind kind : {CovKind::Ar, CovKind::ArGrid}) {
        const auto ar = std::get<Ar>(gt::fit_stationary_cov(s, std::span<const T>(c), T(2), 1, kind).form);
        EXPECT_EQ(ar.phi, (std::vector<std::vector<T>>{{}, {0}}));
        EXPECT_EQ(ar.v, (std::vector<T>{r0, r0}));
    }
    const auto t = std::get<typename StationaryCov<T>::Toeplitz>(
        gt::fit_stationary_cov(s, std::span<const T>(c), T(2), 1, CovKind::Toeplitz).form);
    EXPECT_EQ(t.chol[0][0], std::sqrt(r0 + r0 * static_cast<T>(1e-6)));
}

// The two searches as written: every candidate scored by the sum, in leaf order, of c_i times the scalar
// log-density of the leaf's centred mean, each comparison made on those sums.
template <class F>
StationaryCov<typename F::Scalar> searched_as_written(const std::vector<F>& leaves,
                                                      const std::vector<typename F::Scalar>& c,
                                                      typename F::Scalar lambda, std::size_t d, CovKind kind) {
    using T = typename F::Scalar;
    using Ar = typename StationaryCov<T>::Ar;
    const std::size_t p = std::min<std::size_t>(std::max<std::size_t>(d - 1, 1), kind == CovKind::Ar ? 10 : 16);
    const auto r = gt::component_autocov(std::span<const F>(leaves), std::span<const T>(c), d, lambda, p);
    T mass = T(0);
    for (std::size_t i = 0; i < std::min(leaves.size(), c.size()); ++i) {
        if (c[i] > T(0)) mass = mass + c[i];
    }
    const auto score = [&](const Ar& model) {
        const StationaryCov<T> cov{model};
        T total = T(0);
        std::vector<T> x(d);
        for (std::size_t i = 0; i < std::min(leaves.size(), c.size()); ++i) {
            if (!(c[i] > T(0))) continue;
            for (std::size_t t = 0; t < d; ++t) x[t] = leaves[i].mean[t] - lambda;
            total = total + c[i] * cov.loglik(std::span<const T>(x));
        }
        return total;
    };
    Ar all = gt::levinson_full<T>(r, p);
    if (kind == CovKind::Ar) {
        const T g = std::log(std::max(mass * static_cast<T>(d), T(1)));
        std::size_t chosen = 1;
        T best = std::numeric_limits<T>::infinity();
        for (std::size_t m = 1; m <= p; ++m) {
            const Ar head{{all.phi.begin(), all.phi.begin() + static_cast<std::ptrdiff_t>(m + 1)},
                          {all.v.begin(), all.v.begin() + static_cast<std::ptrdiff_t>(m + 1)}};
            const T l = score(head);
            const T bic = static_cast<T>(m) * g - (l + l);
            if (bic < best) {
                best = bic;
                chosen = m;
            }
        }
        all.phi.resize(chosen + 1);
        all.v.resize(chosen + 1);
        return {all};
    }
    std::vector<T> kappa(p + 1, T(0));
    for (std::size_t m = 1; m <= p; ++m) kappa[m] = all.phi[m].back();
    const auto clamp = [](T k) { return std::min(std::max(k, static_cast<T>(-0.999)), static_cast<T>(0.999)); };
    T best = score(gt::step_up<T>(kappa, p, r[0]));
    for (std::size_t m = 1; m <= p; ++m) {
        const T k0 = kappa[m];
        T chosen = k0;
        for (const T step : {static_cast<T>(0.15), static_cast<T>(0.05)}) {
            for (const T candidate : {clamp(k0 + step), clamp(k0 - step)}) {
                kappa[m] = candidate;
                const T s = score(gt::step_up<T>(kappa, p, r[0]));
                if (s > best) {
                    best = s;
                    chosen = candidate;
                }
            }
            kappa[m] = k0;
        }
        kappa[m] = chosen;
    }
    return {gt::step_up<T>(kappa, p, r[0])};
}

// The searches settle most comparisons from bounded scores; what they choose must be what the exact scores choose,
// bit for bit, with the window sums formed at every position (d up to twice the highest order) or from the edges
// (24 and 40): soft weights, weights spanning hundreds of orders of magnitude (products below the normal range),
// one dominant leaf among near-zero ones, a level far from the data, series with a unit root, and a NaN weight.
TYPED_TEST(ByFeature, SearchesChooseWhatTheExactScoresChoose) {
    using F = TypeParam;
    using T = typename F::Scalar;
    using Ar = typename StationaryCov<T>::Ar;
    for (const std::size_t d : {1u, 2u, 5u, 12u, 20u, 24u, 40u}) {
        for (const double phi : {0.0, 0.7, -0.9, 1.0}) {
            SplitMix64 g(static_cast<std::uint64_t>(d * 10 + 3) + static_cast<std::uint64_t>(phi * 100 + 100));
            auto rows = ar1_rows(90, d, phi == 1.0 ? 0.0 : phi, 1.0, g);
            if (phi == 1.0) {  // a random walk: the innovations summed along each series
                for (auto& row : rows) {
                    for (std::size_t t = 1; t < d; ++t) row[t] += row[t - 1] - 1.0;
                }
            }
            const auto leaves = grouped_leaves<F>(rows, 2);
            for (int pattern = 0; pattern < 5; ++pattern) {
                std::vector<T> c(leaves.size());
                for (std::size_t i = 0; i < c.size(); ++i) {
                    const double u = g.uniform();
                    switch (pattern) {
                        case 0: c[i] = static_cast<T>(2.0 * u); break;
                        case 1: c[i] = static_cast<T>(std::pow(10.0, -300.0 * u)); break;
                        case 2: c[i] = i == 3 ? T(5) : static_cast<T>(1e-30 * u); break;
                        case 3: c[i] = static_cast<T>(u - 0.3); break;
                        default: c[i] = i == 7 ? T(NaN) : static_cast<T>(u); break;
                    }
                }
                for (const T lambda : {T(1), T(-40)}) {
                    for (const CovKind kind : {CovKind::Ar, CovKind::ArGrid}) {
                        const auto got = std::get<Ar>(
                            gt::fit_stationary_cov(std::span<const F>(leaves), std::span<const T>(c), lambda, d, kind)
                                .form);
                        const auto want = std::get<Ar>(searched_as_written(leaves, c, lambda, d, kind).form);
                        ASSERT_EQ(got.phi.size(), want.phi.size()) << d << " " << phi << " " << pattern;
                        for (std::size_t m = 0; m < got.phi.size(); ++m) {
                            EXPECT_TRUE(same_bits(got.phi[m], want.phi[m])) << d << " " << phi << " " << pattern;
                        }
                        EXPECT_TRUE(same_bits(got.v, want.v)) << d << " " << phi << " " << pattern;
                    }
                }
            }
        }
    }
}

// ----- one run, restarts and the automatic number of components -----

TYPED_TEST(ByFeature, RunPreconditionsAndStartingPoint) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const auto leaves = two_groups<F>(3, 6, 1);
    const std::span<const F> s(leaves);
    EXPECT_EQ(checks::fault_of([&] { gt::gmm_toeplitz_once(s, 0, CovKind::Ar, 5, 0); }), "k must be >= 1");
    EXPECT_EQ(checks::fault_of([&] { gt::gmm_toeplitz_once(s, 7, CovKind::Ar, 5, 0); }), "need at least k features");
    EXPECT_EQ(checks::fault_of([&] { gt::gmm_toeplitz_full(s, 7, 5, 0); }), "need at least k features");
    EXPECT_EQ(checks::fault_of([&] { gt::gmm_toeplitz_auto_kind(std::span<const F>(), 3, CovKind::Ar, 5, 0); }),
              "index out of range");
    EXPECT_EQ(gt::gmm_toeplitz_once(s, 6, CovKind::Ar, 5, 0).labels.size(), 6u);

    // No iteration: the random start, equal weights, level 0 and unit white noise.
    const auto start = gt::gmm_toeplitz_once(s, 2, CovKind::ArGrid, 0, 0);
    EXPECT_EQ(start.log_likelihood, -std::numeric_limits<T>::infinity());
    const T u0 = static_cast<T>(0.8833108082136426 + 0.001);
    const T u1 = static_cast<T>(0.43152799704850997 + 0.001);
    EXPECT_EQ(start.responsibilities[0], u0 / (u0 + u1));
    EXPECT_EQ(start.responsibilities[1], u1 / (u0 + u1));
    if constexpr (std::is_same_v<T, double>) {
        EXPECT_EQ(start.responsibilities[0], 0.6715406659341243);
    }
    EXPECT_EQ(start.labels[0], 0u);
    EXPECT_EQ(start.mixture.logw, std::vector<double>(2, std::log(0.5)));
    const auto& kernel = std::get<Kernel::Stationary>(start.mixture.kernel.form);
    EXPECT_EQ(kernel.means, std::vector<double>(2, 0.0));
    const auto& white = std::get<StationaryCov<double>::Ar>(kernel.covs[1].form);
    EXPECT_EQ(white.phi, std::vector<std::vector<double>>(1));
    EXPECT_EQ(white.v, std::vector<double>{1.0});
}

TYPED_TEST(ByFeature, OneComponentScoresEveryLeafUnderItsFit) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const auto leaves = two_groups<F>(10, 8, 2);
    const std::span<const F> s(leaves);
    for (const CovKind kind : {CovKind::Ar, CovKind::Toeplitz, CovKind::ArGrid}) {
        const auto fit = gt::gmm_toeplitz_once(s, 1, kind, 1, 3);
        EXPECT_EQ(fit.labels, std::vector<std::uint64_t>(leaves.size(), 0));
        EXPECT_EQ(fit.responsibilities, std::vector<T>(leaves.size(), T(1)));
        EXPECT_EQ(fit.mixture.logw, std::vector<double>{0.0});
        // The log-likelihood is the weighted sum of the leaf log-densities under the fitted component.
        const auto& kernel = std::get<Kernel::Stationary>(fit.mixture.kernel.form);
        double want = 0.0;
        for (const F& leaf : leaves) {
            std::vector<double> x(leaf.mean.begin(), leaf.mean.end());
            for (double& v : x) v -= kernel.means[0];
            want += leaf.w * kernel.covs[0].loglik(x);
        }
        const double tol = (std::is_same_v<T, float> ? 1e-5 : 1e-12) * std::abs(want);
        EXPECT_NEAR(static_cast<double>(fit.log_likelihood), want, tol);
    }
}

TYPED_TEST(ByFeature, TwoAutoregressiveGroupsAreSeparatedAndCounted) {
    using F = TypeParam;
    const auto leaves = two_groups<F>(60, 16, 3);
    const std::span<const F> s(leaves);
    for (const CovKind kind : {CovKind::Ar, CovKind::Toeplitz, CovKind::ArGrid}) {
        SCOPED_TRACE(static_cast<int>(kind));
        for (const auto& fit : {gt::gmm_toeplitz_kind(s, 2, kind, 100, 11),
                                gt::gmm_toeplitz_auto_kind(s, 5, kind, 100, 11)}) {
            ASSERT_EQ(fit.mixture.logw.size(), 2u);
            for (std::size_t i = 0; i < leaves.size(); ++i) {
                EXPECT_EQ(fit.labels[i], fit.labels[i < 60 ? 0 : 60]) << i;
            }
            EXPECT_NE(fit.labels[0], fit.labels[60]);
        }
    }
}

// The restart head is the best of its runs seeded seed + r (the first on ties); the search over k fits each k
// through that head and keeps the smallest BIC.
TEST(StationaryRestarts, BestRunAndBestCount) {
    const auto leaves = two_groups<Diagonal<double>>(12, 6, 4);
    const std::span<const Diagonal<double>> s(leaves);
    const std::uint64_t seed = std::numeric_limits<std::uint64_t>::max() - 1;  // the restart seeds wrap
    for (const CovKind kind : {CovKind::Ar, CovKind::Toeplitz, CovKind::ArGrid}) {
        const auto best = gt::gmm_toeplitz_kind(s, 3, kind, 30, seed);
        std::size_t winner = 0;
        double top = -std::numeric_limits<double>::infinity();
        std::vector<gt::GmmToeplitz<double>> runs;
        for (std::uint64_t r = 0; r < gt::restarts(kind); ++r) {
            runs.push_back(gt::gmm_toeplitz_once(s, 3, kind, 30, seed + r));
            if (runs.back().log_likelihood > top) {
                top = runs.back().log_likelihood;
                winner = r;
            }
        }
        // A winner whose components the leaves do not tell apart yields to a better run from the k-means labels.
        const auto table = gt::stationary_table(s);
        if (!gt::StationaryEm<double>::distinct(runs[winner], table.weights)) {
            const auto summary = model::leaf_table(s);
            runs.push_back(gt::StationaryEm<double>::from_kmeans(table, summary.view(), 3, kind, 30, seed));
            if (runs.back().log_likelihood > top) {
                top = runs.back().log_likelihood;
                winner = runs.size() - 1;
            }
        }
        EXPECT_EQ(best.log_likelihood, top);
        EXPECT_EQ(best.labels, runs[winner].labels);

        const double ln_n = std::log(24.0);
        const std::uint64_t p = gt::bic_parameters(kind, 6);
        double best_bic = std::numeric_limits<double>::infinity();
        double chosen = 0;
        for (std::uint64_t k = 1; k <= 4; ++k) {
            const auto fit = gt::gmm_toeplitz_kind(s, k, kind, 30, 9);
            const double bic = static_cast<double>(k * (p + 1) - 1) * ln_n - 2 * fit.log_likelihood;
            if (bic < best_bic) {
                best_bic = bic;
                chosen = fit.log_likelihood;
            }
        }
        EXPECT_EQ(gt::gmm_toeplitz_auto_kind(s, 4, kind, 30, 9).log_likelihood, chosen);
    }
    EXPECT_EQ(gt::restarts(CovKind::Ar), 8u);
    EXPECT_EQ(gt::restarts(CovKind::Toeplitz), 8u);
    EXPECT_EQ(gt::restarts(CovKind::ArGrid), 4u);
    EXPECT_EQ(gt::bic_parameters(CovKind::Ar, 2), 12u);
    EXPECT_EQ(gt::bic_parameters(CovKind::Toeplitz, 5), 6u);
    EXPECT_EQ(gt::bic_parameters(CovKind::ArGrid, 40), 18u);
}

// White-noise series of length d in two groups of `per`, the second `offset` higher in every coordinate; one leaf
// per series.
std::vector<Diagonal<double>> offset_groups(std::size_t per, std::size_t d, double offset, std::uint64_t seed) {
    SplitMix64 g(seed);
    auto rows = ar1_rows(2 * per, d, 0.0, 0.0, g);
    for (std::size_t i = per; i < 2 * per; ++i) {
        for (double& v : rows[i]) v += offset;
    }
    return grouped_leaves<Diagonal<double>>(rows, 1);
}

// In many dimensions random soft responsibilities put both components at nearly one place, the first change of the
// log-likelihood passes the stop test and every restart ends there, its components not told apart. The start from
// the k-means labels leaves that point: the head returns its fit, which separates the groups with a higher
// log-likelihood.
TEST(StationaryRestarts, TheKMeansStartLeavesTheSymmetricStart) {
    const auto leaves = offset_groups(100, 48, 2.0, 6);
    const std::span<const Diagonal<double>> s(leaves);
    const auto table = gt::stationary_table(s);
    const auto summary = model::leaf_table(s);
    const std::uint64_t seed = 3;
    for (const CovKind kind : {CovKind::Ar, CovKind::ArGrid}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const auto start = gt::StationaryEm<double>::from_kmeans(table, summary.view(), 2, kind, 100, seed);
        EXPECT_TRUE(gt::StationaryEm<double>::distinct(start, table.weights));
        for (std::uint64_t r = 0; r < gt::restarts(kind); ++r) {
            const auto run = gt::gmm_toeplitz_once(s, 2, kind, 100, seed + r);
            const auto& levels = std::get<Kernel::Stationary>(run.mixture.kernel.form).means;
            EXPECT_LT(std::abs(levels[0] - levels[1]), 0.5) << r;  // the groups are 2 apart
            EXPECT_FALSE(gt::StationaryEm<double>::distinct(run, table.weights)) << r;
            EXPECT_LT(run.log_likelihood, start.log_likelihood) << r;
        }
        const auto best = gt::gmm_toeplitz_kind(s, 2, kind, 100, seed);
        EXPECT_EQ(best.log_likelihood, start.log_likelihood);
        EXPECT_EQ(best.labels, start.labels);
        for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(best.labels[i], best.labels[i < 100 ? 0 : 100]) << i;
        EXPECT_NE(best.labels[0], best.labels[100]);
        // The start is the run from the k-means labels, each leaf wholly in its cluster's component.
        const auto km = kmeans::kmeans(s, 2, 50, 1, seed);
        const auto from_labels = gt::StationaryEm<double>::from_labels(table, km.labels, 2, kind, 100);
        EXPECT_EQ(from_labels.log_likelihood, start.log_likelihood);
        EXPECT_EQ(from_labels.responsibilities, start.responsibilities);
        const auto unmoved = gt::StationaryEm<double>::from_labels(table, km.labels, 2, kind, 0);
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            EXPECT_EQ(unmoved.responsibilities[2 * i + km.labels[i]], 1.0);
            EXPECT_EQ(unmoved.responsibilities[2 * i + 1 - km.labels[i]], 0.0);
        }
    }
}

// Components are distinct when the leaves' responsibilities carry more than half the entropy of the weights.
TEST(StationaryRestarts, DistinctComponentsAreThoseTheLeavesTellApart) {
    const auto distinct = [](std::vector<double> weights, std::vector<double> resp, std::vector<double> pi) {
        gt::GmmToeplitz<double> fit;
        for (const double p : pi) fit.mixture.logw.push_back(std::log(std::max(p, 2.2250738585072014e-308)));
        fit.responsibilities = std::move(resp);
        return gt::StationaryEm<double>::distinct(fit, weights);
    };
    const std::vector<double> w{1, 2, 1, 4};
    // Every leaf at the weights: nothing told apart. Every leaf wholly in one component: the whole entropy.
    EXPECT_FALSE(distinct(w, {0.3, 0.7, 0.3, 0.7, 0.3, 0.7, 0.3, 0.7}, {0.3, 0.7}));
    EXPECT_TRUE(distinct(w, {1, 0, 0, 1, 1, 0, 0, 1}, {0.25, 0.75}));
    // Half and half: the information is ln 2 less the binary entropy of each leaf's responsibilities, which is
    // 0.47 ln 2 at 0.9 and 0.72 ln 2 at 0.8.
    EXPECT_TRUE(distinct({1, 1}, {0.9, 0.1, 0.1, 0.9}, {0.5, 0.5}));
    EXPECT_FALSE(distinct({1, 1}, {0.8, 0.2, 0.2, 0.8}, {0.5, 0.5}));
    // One component, or all the mass in one of two, or a NaN.
    EXPECT_TRUE(distinct(w, {1, 1, 1, 1}, {1.0}));
    EXPECT_FALSE(distinct(w, {1, 0, 1, 0, 1, 0, 1, 0}, {1.0, 0.0}));
    EXPECT_FALSE(distinct(w, {NaN, NaN, 1, 0, 0, 1, 1, 0}, {0.5, 0.5}));
}

TEST(StationaryRestarts, SearchBoundsAndSingleLeaf) {
    const auto leaves = two_groups<Full<double>>(2, 5, 5);  // four leaves
    const std::span<const Full<double>> s(leaves);
    // A bound above the leaf count stops at the leaves; a bound of 0 or 1 fits k = 1 only.
    const auto wide = gt::gmm_toeplitz_auto_kind(s, 50, CovKind::Toeplitz, 20, 1);
    const auto exact = gt::gmm_toeplitz_auto_kind(s, 4, CovKind::Toeplitz, 20, 1);
    EXPECT_EQ(wide.log_likelihood, exact.log_likelihood);
    EXPECT_EQ(wide.labels, exact.labels);
    for (const std::uint64_t k_max : {0u, 1u}) {
        EXPECT_EQ(gt::gmm_toeplitz_auto_kind(s, k_max, CovKind::Ar, 20, 1).mixture.logw.size(), 1u);
    }
    // Zero iterations score nothing below +inf: the k = 1 fit is returned.
    EXPECT_EQ(gt::gmm_toeplitz_auto_kind(s, 4, CovKind::Ar, 0, 1).mixture.logw.size(), 1u);
}

// ----- through the head dispatch -----

TYPED_TEST(ByFeature, DispatchFitsTheStationaryHeads) {
    using F = TypeParam;
    const auto leaves = two_groups<F>(40, 12, 7);
    const std::span<const F> s(leaves);
    for (const Method& m : {Method{Method::GmmToeplitz{}}, Method{Method::GmmToeplitzFull{}},
                            Method{Method::GmmToeplitzGs{}}}) {
        SCOPED_TRACE(std::string(method_name(m)));
        for (const std::uint64_t n_clusters : {2u, 0u}) {
            auto r = model::fit_head(s, m, {n_clusters, 100, 1, 3, 4});
            ASSERT_TRUE(r.ok()) << r.error();
            const auto& fit = r.value();
            ASSERT_TRUE(fit.mixture && fit.posteriors);
            EXPECT_FALSE(fit.centers);
            EXPECT_EQ(fit.mixture->kernel.tag(), 2u);
            EXPECT_EQ(fit.posteriors->width, 2u);
            EXPECT_EQ(std::set<std::uint64_t>(fit.labels.begin(), fit.labels.end()).size(), 2u);
            EXPECT_NE(fit.labels[0], fit.labels[40]);
        }
    }
}

}  // namespace
}  // namespace sorvan
