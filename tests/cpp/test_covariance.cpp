/*
 * Checks the covariance helpers used on clustering leaves: the jittered Cholesky factor, the
 * covariance and variance pooled over leaves, and the products with a leaf's second moment. Most
 * suites run once for float and once for double. Features go through leaf_moments, whose result
 * then feeds global_cov or pooled_variance, while other cases build moments by hand to pin down
 * small worked numbers. Results are compared exactly, or byte for byte, where the expected value
 * follows the same rounding steps, and with a tolerance where it comes from a different formula or
 * from double arithmetic.
 */
#include "sorvan/clustering/shared/covariance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sorvan/base/fault.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

// T cannot be deduced from nested braces, so callers spell it out, as in mat<T>({{1, 0}, {0, 4}}).
template <class T>
linalg::Matrix<T> mat(const std::vector<std::vector<T>>& rows) {
    return linalg::Matrix<T>::from_rows(rows);
}

// Holds no state; it exists so that the typed suite can instantiate each test body per scalar
// type.
template <class T>
class CovarianceByScalar : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CovarianceByScalar, Scalars);

// ---------------------------------------------------------------------------------------------------------------
// chol_regularized
// ---------------------------------------------------------------------------------------------------------------

// Each case names the matrix the successful attempt factored (input plus its jitter), or none for the identity.
TYPED_TEST(CovarianceByScalar, RegularisedFactorTable) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    // The jitter of attempt a: scale * rel multiplied by 10 a times, in T.
    const auto jitter = [](T scale, T rel, int a) {
        // Multiplied step by step in T rather than through a power function, because the factor is
        // later compared with EXPECT_EQ and a differently rounded jitter would change its last
        // bits. With scale 1 and rel 1e-6, a = 7 gives about 10.
        T j = scale * rel;
        for (int i = 0; i < a; ++i) j = j * T(10);
        return j;
    };
    struct Case {
        std::string name;
        linalg::Matrix<T> input;
        T scale;
        int attempt;  // -1: the identity fallback
        linalg::Matrix<T> lower;  // lower triangle the successful attempt saw, before the jitter
    };
    // In the indefinite case a jitter of 1 gives [[2, 3], [3, 2]], whose second pivot is 2 - 9/2 =
    // -2.5, while 10 gives 11 - 9/11 > 0. Scale 0 makes each jitter 0, so the singular matrix
    // keeps its second pivot of 1 - 1 = 0 on every attempt and ends at the identity.
    const std::vector<Case> cases = {
        {"1x1 positive", mat<T>({{4}}), T(1), 0, mat<T>({{4}})},
        {"2x2 zero", mat<T>({{0, 0}, {0, 0}}), T(1), 0, mat<T>({{0, 0}, {0, 0}})},
        // Eigenvalues 4 and -2: the jitters 1e-6 .. 1 fail, 10 succeeds.
        {"indefinite", mat<T>({{1, 3}, {3, 1}}), T(1), 7, mat<T>({{1, 3}, {3, 1}})},
        {"upper triangle ignored", mat<T>({{4, 999}, {2, 5}}), T(1), 0, mat<T>({{4, 2}, {2, 5}})},
        {"scale 0, positive definite", mat<T>({{4, 2}, {2, 5}}), T(0), 0, mat<T>({{4, 2}, {2, 5}})},
        {"scale 0, singular", mat<T>({{1, 1}, {1, 1}}), T(0), -1, {}},
        {"NaN below the diagonal", mat<T>({{1, 0}, {nan, 1}}), T(1), -1, {}},
        {"infinite diagonal", mat<T>({{inf, 0}, {0, 1}}), T(1), -1, {}},
        {"empty", linalg::Matrix<T>(0, 0), T(1), 0, linalg::Matrix<T>(0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept for a comparison by bytes, since a NaN entry would compare unequal to itself under
        // ==.
        const linalg::Matrix<T> before = c.input;
        const auto f = covariance::chol_regularized<T>(c.input, c.scale, T(1e-6));
        // Unchanged bit for bit (NaN entries included).
        EXPECT_TRUE(before.empty() || std::memcmp(c.input.data(), before.data(), before.values().size_bytes()) == 0);
        const std::size_t d = c.input.rows();
        if (c.attempt < 0) {
            // The fallback stays consistent with itself: the identity has determinant 1, hence a
            // log-determinant of exactly 0.
            EXPECT_EQ(f.chol, linalg::Matrix<T>::identity(d));
            EXPECT_EQ(f.logdet, T(0));
            continue;
        }
        // Rebuilt from `lower`, not from the input. In the case with 999 above the diagonal this
        // holds 2 there, so equality shows that the upper entry had no influence.
        linalg::Matrix<T> shifted = c.lower;
        for (std::size_t j = 0; j < d; ++j) shifted(j, j) = shifted(j, j) + jitter(c.scale, T(1e-6), c.attempt);
        const auto expected = linalg::cholesky_lower<T>(shifted);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(f.chol, *expected);
        // The determinant is the product of the squared diagonal entries of the factor, so its log
        // is twice this sum. Summing in T and in index order reproduces the rounding that the
        // exact comparison needs; for the empty matrix the sum stays 0.
        T sum = T(0);
        for (std::size_t j = 0; j < d; ++j) sum = sum + std::log((*expected)(j, j));
        EXPECT_EQ(f.logdet, T(2) * sum);
    }
}

// The table above derives its expectations from cholesky_lower itself; these closed forms do not
// depend on it.
TEST(CholRegularized, WorkedValues) {
    const auto one = covariance::chol_regularized<double>(mat<double>({{4}}), 1.0, 1e-6);
    EXPECT_EQ(one.chol(0, 0), std::sqrt(4 + 1e-6));
    EXPECT_NEAR(one.logdet, std::log(4 + 1e-6), 1e-15);
    // The zero matrix becomes 1e-6 I, so each diagonal entry of the factor is sqrt(1e-6) and the
    // determinant is 1e-6 squared.
    const auto zero = covariance::chol_regularized<double>(mat<double>({{0, 0}, {0, 0}}), 1.0, 1e-6);
    EXPECT_EQ(zero.chol(0, 0), std::sqrt(1e-6));
    EXPECT_NEAR(zero.logdet, 2 * std::log(1e-6), 1e-12);
    // [[1, 3], [3, 1]] + 10 I = [[11, 3], [3, 11]], determinant 112.
    const auto bent = covariance::chol_regularized<double>(mat<double>({{1, 3}, {3, 1}}), 1.0, 1e-6);
    EXPECT_NEAR(bent.logdet, std::log(112.0), 1e-12);
    EXPECT_NEAR(bent.chol(0, 0), std::sqrt(11.0), 1e-12);
}

// ---------------------------------------------------------------------------------------------------------------
// global_cov
// ---------------------------------------------------------------------------------------------------------------

template <class T>
SecondMoment<T> dense(linalg::Matrix<T> m) {
    // The matrix is a second moment per unit of weight, not a sum of squares: global_cov
    // multiplies it by the leaf's weight.
    return {typename SecondMoment<T>::Dense{std::move(m)}};
}

// Means are passed as one flat array, leaf after leaf with d values each: V{0, 1, 2, 5} with d = 2
// is the two leaves (0, 1) and (2, 5).
TYPED_TEST(CovarianceByScalar, PooledCovarianceWorkedCases) {
    using T = TypeParam;
    using V = std::vector<T>;
    using S = std::vector<SecondMoment<T>>;
    // One leaf: the mean term vanishes.
    EXPECT_EQ(covariance::global_cov<T>(V{1, 1}, V{2}, S{dense(mat<T>({{1, 0}, {0, 4}}))}, 2),
              mat<T>({{1, 0}, {0, 4}}));
    // W = 4, mean 3: (1 (1 + 9) + 3 (1 + 1)) / 4 = 4.
    EXPECT_EQ(covariance::global_cov<T>(V{0, 4}, V{1, 3}, S{dense(mat<T>({{1}})), dense(mat<T>({{1}}))}, 1),
              mat<T>({{4}}));
    // With zero moments only the spread of the means is left: they lie at distance 1 from their
    // mean 1, so (1 + 1) / 2 = 1.
    EXPECT_EQ(covariance::global_cov<T>(V{0, 2}, V{1, 1}, S{dense(mat<T>({{0}})), dense(mat<T>({{0}}))}, 1),
              mat<T>({{1}}));
    // No mass: the identity; no dimension: an empty matrix.
    EXPECT_EQ(covariance::global_cov<T>(V{}, V{}, S{}, 3), linalg::Matrix<T>::identity(3));
    // Leaves are present here but their weights sum to 0, so there is no total to divide by and
    // the moments 1 and 2 must not show through.
    EXPECT_EQ(covariance::global_cov<T>(V{5, 7}, V{0, 0}, S{dense(mat<T>({{1}})), dense(mat<T>({{2}}))}, 1),
              linalg::Matrix<T>::identity(1));
    EXPECT_EQ(covariance::global_cov<T>(V{}, V{1}, S{dense(linalg::Matrix<T>(0, 0))}, 0), linalg::Matrix<T>(0, 0));
    // A leaf without weight changes nothing, whatever its mean and moment.
    const auto base = covariance::global_cov<T>(V{0, 1, 2, 5}, V{1, 2},
                                                S{dense(mat<T>({{1, 0.5}, {0.5, 2}})), dense(mat<T>({{3, 0}, {0, 1}}))},
                                                2);
    // The third leaf, at (90, -70), would shift both the mean and the covariance if it counted at
    // all. Exact equality also rules out a small rounding trace.
    const auto padded = covariance::global_cov<T>(
        V{0, 1, 2, 5, 90, -70}, V{1, 2, 0},
        S{dense(mat<T>({{1, 0.5}, {0.5, 2}})), dense(mat<T>({{3, 0}, {0, 1}})), dense(mat<T>({{9, 9}, {9, 9}}))}, 2);
    EXPECT_EQ(padded, base);
}

// Leaves that each hold several raw rows: the pooled covariance is the covariance of all the rows, for every
// feature kind that keeps the cross terms (a sketch keeps them up to its dropped energy, which is none here).
template <class F>
class PooledByFeature : public ::testing::Test {};
using CrossTermFeatures = ::testing::Types<Full<double>, Full<float>, FdSketch<double>, FdSketch<float>>;
TYPED_TEST_SUITE(PooledByFeature, CrossTermFeatures);

TYPED_TEST(PooledByFeature, EqualsTheCovarianceOfTheRows) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const std::size_t d = 3;
    SplitMix64 g(5);
    std::vector<std::vector<double>> rows;
    std::vector<F> leaves;
    for (std::size_t leaf = 0; leaf < 12; ++leaf) {
        F f = F::empty(d);
        // Leaves hold 1, 2 or 3 rows in turn, 24 rows in all. Single-row leaves contribute only
        // through their mean, the others through their own scatter as well.
        for (std::size_t r = 0; r < 1 + leaf % 3; ++r) {
            const double a = 4.0 * g.uniform() - 2.0;
            const double b = 4.0 * g.uniform() - 2.0;
            const std::vector<double> x{a + 3.0 * static_cast<double>(leaf % 4), a - b, 0.5 * b};
            rows.push_back(x);
            // The feature receives the row rounded to T while `rows` keeps the doubles, so the
            // reference below is free of single-precision error.
            f.add_point(std::vector<T>(x.begin(), x.end()));
        }
        leaves.push_back(std::move(f));
    }
    const auto lm = covariance::leaf_moments(std::span<const F>(leaves));
    const auto pooled = covariance::global_cov(lm);
    std::vector<double> mean(d, 0.0);
    for (const auto& x : rows)
        for (std::size_t j = 0; j < d; ++j) mean[j] += x[j] / static_cast<double>(rows.size());
    const double tol = std::is_same_v<T, float> ? 1e-5 : 1e-12;
    for (std::size_t a = 0; a < d; ++a) {
        for (std::size_t b = 0; b < d; ++b) {
            double c = 0.0;
            // Divides by the number of rows, not by one less, because the pooled covariance
            // divides by the total weight and each row added counts as weight 1.
            for (const auto& x : rows) c += (x[a] - mean[a]) * (x[b] - mean[b]) / static_cast<double>(rows.size());
            EXPECT_NEAR(static_cast<double>(pooled(a, b)), c, tol * 10.0) << a << "," << b;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// leaf_moments
// ---------------------------------------------------------------------------------------------------------------

TEST(LeafMoments, WeightsRoundOnceAndMomentsKeepTheirShape) {
    FdSketch<float> fd = FdSketch<float>::empty(2);
    fd.w = 16777217.0;  // 2^24 + 1: the nearest float is 2^24
    fd.mean = {1.0f, -1.0f};
    fd.rows = 1;
    fd.sketch = {1.0f, 1.0f};
    const std::vector<FdSketch<float>> leaves{fd};
    const auto lm = covariance::leaf_moments(std::span<const FdSketch<float>>(leaves));
    EXPECT_EQ(lm.d, 2u);
    EXPECT_EQ(lm.weights, std::vector<float>{16777216.0f});
    EXPECT_EQ(lm.means, (std::vector<float>{1.0f, -1.0f}));
    // The sketch must stay as its rows instead of being expanded to a d by d matrix, and only the
    // one row in use is carried over.
    ASSERT_FALSE(lm.moments[0].is_dense());
    EXPECT_EQ(lm.moments[0].low_rank().rows.rows(), 1u);

    // The sketch leaf with weight 4, lost energy 2 and the row (1, 1): every entry of S is 0.5; with the row
    // (0, 0) the lost energy becomes the isotropic 2 / (2 * 4).
    FdSketch<double> kept = FdSketch<double>::empty(2);
    kept.w = 4.0;
    kept.lost = 2.0;
    kept.rows = 1;
    kept.sketch = {1.0, 1.0};
    // For the row (1, 1) the row energy is 2 and the lost energy 2, so the row's outer product is
    // scaled by (2 + 2) / 2 and divided by the weight: 2 * 1 / 4 = 0.5 everywhere. An isotropic
    // share would have raised the diagonal only. A zero row has no energy to scale, so the loss
    // goes to the diagonal as 0.25.
    FdSketch<double> none = kept;
    none.sketch = {0.0, 0.0};
    const std::vector<FdSketch<double>> two{kept, none};
    const auto m2 = covariance::leaf_moments(std::span<const FdSketch<double>>(two));
    linalg::Matrix<double> s(2, 2);
    m2.moments[0].add_to_dense(s, 2, 1.0);
    for (const double v : s.values()) EXPECT_NEAR(v, 0.5, 1e-15);
    EXPECT_EQ(m2.moments[1].low_rank().iso, 0.25);
}

TEST(LeafMoments, EveryLeafSharesTheFirstDimension) {
    const std::vector<Full<double>> leaves{Full<double>::empty(2), Full<double>::empty(3)};
    // The second leaf has dimension 3 after a first of 2. Means are stored flat with a single d,
    // so a mixed set could not be indexed. An empty span is no error and gives zero leaves.
    EXPECT_THROW(covariance::leaf_moments(std::span<const Full<double>>(leaves)), ProgramFault);
    EXPECT_EQ(covariance::leaf_moments(std::span<const Full<double>>()).size(), 0u);
}

// The operations that skip a moment's zeros give the moment's own results bit for bit: on leaves of one row (zero
// throughout), Diagonal and Spherical leaves (zero off the diagonal) and Full ones, with factors holding negative
// values (so products that are -0), and with a factor that is not finite, where nothing is skipped and the NaN of
// 0 * inf must come out as it does from the full sums.
TYPED_TEST(CovarianceByScalar, SkippedZerosLeaveResultsBitForBit) {
    using T = TypeParam;
    constexpr std::size_t d = 5;
    SplitMix64 g(41);
    const auto row = [&] {
        std::vector<T> x(d);
        for (T& v : x) v = static_cast<T>(4.0 * g.uniform() - 2.0);
        return x;
    };
    Diagonal<T> one = Diagonal<T>::empty(d);
    one.add_point(row());
    Diagonal<T> diag = Diagonal<T>::empty(d);
    Spherical<T> sph = Spherical<T>::empty(d);
    Full<T> full = Full<T>::empty(d);
    for (int r = 0; r < 4; ++r) {
        const std::vector<T> x = row();
        diag.add_point(x);
        sph.add_point(x);
        full.add_point(x);
    }
    Full<T> one_full = Full<T>::empty(d);
    one_full.add_point(row());
    std::vector<SecondMoment<T>> moments{one.second_moment(), diag.second_moment(), sph.second_moment(),
                                         full.second_moment(), one_full.second_moment()};
    // Filled by hand because leaf_moments takes leaves of a single feature type and this test
    // mixes several. Entry i of moments, zeros and weights, and the i-th run of d means, must
    // describe the same leaf.
    covariance::LeafMoments<T> lm;
    lm.d = d;
    for (const auto& m : moments) {
        lm.moments.push_back(m);
        lm.zeros.push_back(covariance::zeros_of(m));
        lm.weights.push_back(T(1));
        const std::vector<T> mean = row();
        lm.means.insert(lm.means.end(), mean.begin(), mean.end());
    }
    using Z = covariance::MomentZeros;
    EXPECT_EQ(lm.zeros, (std::vector<Z>{Z::All, Z::OffDiagonal, Z::OffDiagonal, Z::Some, Z::All}));

    // Compares bytes because == would treat -0 and +0 as equal and would reject matching NaNs.
    const auto same = [](std::span<const T> a, std::span<const T> b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
    };
    const T inf = std::numeric_limits<T>::infinity();
    linalg::Matrix<T> a(d, d);
    for (T& v : a.values()) v = static_cast<T>(2.0 * g.uniform() - 1.0);
    linalg::Matrix<T> spd(d, d);
    // A times its transpose plus the identity is positive definite, so the factorisation below has
    // a value and can be dereferenced without a check.
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) spd(r, c) = covariance::dot<T>(a[r], a[c]) + (r == c ? T(1) : T(0));
    const linalg::Matrix<T> chol = *linalg::cholesky_lower<T>(spd);
    const linalg::Matrix<T> inv = linalg::inv_from_chol<T>(chol);
    linalg::Matrix<T> inv_bad = inv;
    // An off-diagonal entry, where the Diagonal and Spherical moments are zero: the full sum forms
    // 0 * inf = NaN there, and skipping the zero would lose it.
    inv_bad(1, 3) = inf;
    linalg::Matrix<T> vs(3, d);
    for (T& v : vs.values()) v = static_cast<T>(2.0 * g.uniform() - 1.0);
    linalg::Matrix<T> vs_bad = vs;
    vs_bad(2, 0) = inf;
    for (std::size_t i = 0; i < lm.size(); ++i) {
        for (const linalg::Matrix<T>* m : std::initializer_list<const linalg::Matrix<T>*>{&inv, &inv_bad}) {
            // Finiteness is passed in by the caller, so the flag must be true only for the matrix
            // without the infinity. Iterating over pointers lets the address tell the two apart.
            const bool finite = m == &inv;
            const T want = lm.moments[i].trace_under(chol, *m);
            const T got = covariance::trace_under<T>(lm, i, chol, *m, finite);
            EXPECT_TRUE(same({&want, 1}, {&got, 1})) << "trace, leaf " << i << ", finite " << finite;
        }
        // add_to_dense gets no finiteness flag, so it has to handle a NaN or infinite s itself.
        // The negative s turns zero entries into -0 products.
        for (const T s : {T(0.75), T(-1.5), T(0), std::numeric_limits<T>::quiet_NaN(), inf}) {
            linalg::Matrix<T> want(d, d);
            linalg::Matrix<T> got(d, d);
            // Starting from a nonzero entry shows that the result is added to the matrix and does
            // not replace it.
            want(0, 1) = got(0, 1) = T(3);
            lm.moments[i].add_to_dense(want, d, s);
            covariance::add_to_dense<T>(lm, i, got, d, s);
            EXPECT_TRUE(same(want.values(), got.values())) << "dense, leaf " << i << ", s " << s;
            for (const linalg::Matrix<T>* v : std::initializer_list<const linalg::Matrix<T>*>{&vs, &vs_bad}) {
                const bool finite = v == &vs;
                linalg::Matrix<T> pw(3, d);
                linalg::Matrix<T> pg(3, d);
                pw(1, 2) = pg(1, 2) = T(-2);
                lm.moments[i].add_mul_rows(*v, s, pw);
                covariance::add_mul_rows<T>(lm, i, *v, finite, s, pg);
                EXPECT_TRUE(same(pw.values(), pg.values())) << "rows, leaf " << i << ", s " << s << ", " << finite;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// pooled_variance and accumulate_scatter_rows
// ---------------------------------------------------------------------------------------------------------------

TYPED_TEST(CovarianceByScalar, PooledVarianceWorkedCases) {
    using T = TypeParam;
    const auto variance = [](std::vector<Diagonal<T>> leaves) {
        const auto lm = covariance::leaf_moments(std::span<const Diagonal<T>>(leaves));
        std::vector<T> traces;
        // One trace per leaf in leaf order, as pooled_variance takes them separately from the
        // moments.
        for (const auto& s : lm.moments) traces.push_back(s.trace());
        return covariance::pooled_variance<T>(lm, traces);
    };
    // ssd is a sum of squared deviations, not yet divided by the weight, and applies to both
    // coordinates, so a leaf's weighted trace is 2 * ssd.
    const auto leaf = [](double w, T x, T ssd) { return Diagonal<T>{.w = w, .mean = {x, T(0)}, .ssd = {ssd, ssd}}; };
    // Means (0, 0) and (2, 0) about their mean (1, 0): 2 / (2 * 2); with ssd 1 per coordinate the traces add 2 each.
    EXPECT_EQ(variance({leaf(1, 0, 0), leaf(1, 2, 0)}), T(0.5));
    // The means give 2 and the two traces 2 each, so (2 + 4) / (2 * 2) = 1.5.
    EXPECT_EQ(variance({leaf(1, 0, 1), leaf(1, 2, 1)}), T(1.5));
    // No mass: 1; no spread at all: the floor.
    EXPECT_EQ(variance({leaf(0, 0, 1), leaf(0, 2, 1)}), T(1));
    // Both means are 4 and the weighted mean (12 + 4) / 4 is exactly 4, so the spread is exactly 0
    // and the floor is what comes back.
    EXPECT_EQ(variance({leaf(3, 4, 0), leaf(1, 4, 0)}), static_cast<T>(1e-12));
}

// The product with the scatter of one leaf, S + delta delta^T, against the dense matrix, for either shape of S;
// output rows beyond the directions are left alone.
TYPED_TEST(CovarianceByScalar, ScatterRowsApplyTheLeafScatter) {
    using T = TypeParam;
    const linalg::Matrix<T> vs = mat<T>({{1, 0, 2}, {-1, 3, 0.5}});
    const std::vector<T> delta = {0.5, -2, 1};
    const linalg::Matrix<T> rows = mat<T>({{1, 2, 0}, {0, 1, -1}});
    SecondMoment<T> low{typename SecondMoment<T>::LowRank{rows, T(0.25), 3}};
    // The dense form is expanded from the low-rank one, so both shapes stand for the same S and
    // share one expected product.
    linalg::Matrix<T> s_dense(3, 3);
    low.add_to_dense(s_dense, 3, T(1));
    for (const SecondMoment<T>& s : {low, dense(s_dense)}) {
        linalg::Matrix<T> out(3, 3);
        out(2, 1) = T(7);
        // Row a of the output is 2 (S + delta delta^T) applied to direction a. For the first
        // direction, delta . (1, 0, 2) = 2.5, so the delta term adds 2 * 0.5 * 2.5 = 2.5 to out(0,
        // 0).
        covariance::accumulate_scatter_rows<T>(vs, s, delta, out, T(2));
        for (std::size_t a = 0; a < 2; ++a) {
            for (std::size_t r = 0; r < 3; ++r) {
                double expected = 0;
                for (std::size_t c = 0; c < 3; ++c) {
                    expected += 2.0 * (static_cast<double>(s_dense(r, c)) + delta[r] * delta[c]) * vs(a, c);
                }
                EXPECT_NEAR(out(a, r), expected, 1e-5) << s.is_dense() << " " << a << " " << r;
            }
        }
        // vs has two directions and out three rows, so the last row must keep both its zero and
        // the 7 planted in it.
        EXPECT_EQ(out[2][0], T(0));
        EXPECT_EQ(out[2][1], T(7));
    }
}

}  // namespace
}  // namespace sorvan
