/*
 * Feeds seeded random rows to four summaries of a point set (spherical, diagonal, full and
 * frequent-directions sketch) and compares weight, mean and scatter with a two-pass long-double
 * reference or with values worked out by hand. Typed tests put the same adding, merging, scaling
 * and reading rules to each kind in double and float. Later tests cover the sketch's shrinking,
 * where scatter dropped from its rows moves into `lost`, and the second-moment view that the
 * summaries return. Exact comparisons are used where the arithmetic should agree to the last bit,
 * and relative tolerances where rounding may differ.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "sorvan/base/fault.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/base/linalg.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

// ----- helpers -----

// n rows of d values, uniform in [-5, 5) around an offset so the mean is far from 0.
template <class T>
std::vector<std::vector<T>> random_rows(std::size_t n, std::size_t d, std::uint64_t seed, double offset = 3.0) {
    SplitMix64 g(seed);
    std::vector<std::vector<T>> rows(n, std::vector<T>(d));
    // The 0.5 * k term gives each column its own centre, so mixed-up columns show in the means.
    // With the default offset, column 0 lies in [-2, 8) and column 4 in [0, 10).
    for (auto& r : rows)
        for (std::size_t k = 0; k < d; ++k) r[k] = static_cast<T>(offset + 10.0 * g.uniform() - 5.0 + 0.5 * k);
    return rows;
}

// Exact-enough reference: mean and centred scatter in long double, two passes.
struct Reference {
    std::vector<long double> mean;
    std::vector<long double> scatter;  // d x d
    long double trace = 0;
};

// Needs at least one row, since the mean divides by the row count. The scatter is a plain sum of
// products, not divided by n, which is the form the features store.
template <class T>
Reference reference(const std::vector<std::vector<T>>& rows, std::size_t d) {
    Reference ref;
    ref.mean.assign(d, 0.0L);
    ref.scatter.assign(d * d, 0.0L);
    for (const auto& r : rows)
        for (std::size_t k = 0; k < d; ++k) ref.mean[k] += r[k];
    for (auto& m : ref.mean) m /= static_cast<long double>(rows.size());
    // The second pass must wait for the finished mean: centring on a partial mean would give a
    // different sum.
    for (const auto& r : rows)
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j) ref.scatter[i * d + j] += (r[i] - ref.mean[i]) * (r[j] - ref.mean[j]);
    for (std::size_t i = 0; i < d; ++i) ref.trace += ref.scatter[i * d + i];
    return ref;
}

// The allowed error is relative to the larger of |want| and scale. Off-diagonal entries can lie
// near zero, where a purely relative bound would be too strict: with rel 1e-12, want 1e-3 and
// scale 10 the tolerance is 1e-11 instead of 1e-15. With want and scale both 0, only an exact
// match passes, and a NaN fails because the comparison is false.
void expect_rel(long double got, long double want, long double rel, long double scale = 0) {
    const long double tol = rel * std::max(std::fabs(want), scale);
    EXPECT_LE(std::fabs(got - want), tol) << "got " << static_cast<double>(got) << " want " << static_cast<double>(want);
}

// Adds the half-open range [from, to) in order. The default `to` is clamped to the row count, so
// from = 137 on 301 rows takes rows 137 to 300, and an empty range returns the empty feature.
template <class F>
F feature_of(const std::vector<std::vector<typename F::Scalar>>& rows, std::size_t d, std::size_t from = 0,
             std::size_t to = SIZE_MAX) {
    F f = F::empty(d);
    for (std::size_t i = from; i < std::min(to, rows.size()); ++i) f.add_point(rows[i]);
    return f;
}

// Stricter than ==: it tells -0 from +0, and it accepts two NaNs with the same bits.
template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// ----- Welford addition against the long-double reference -----

TEST(Feature, WelfordAdditionMatchesTheReference) {
    // The offset of 1e3 puts the mean far from zero compared with the spread. Subtracting large
    // raw sums of squares would lose digits here, which the 1e-12 bounds would reveal.
    const std::size_t d = 7;
    const auto rows = random_rows<double>(500, d, 11, 1e3);
    const Reference ref = reference(rows, d);
    // Average diagonal entry of the scatter, used as the yardstick for the off-diagonal ones.
    const long double scale = ref.trace / d;

    const auto full = feature_of<Full<double>>(rows, d);
    const auto diag = feature_of<Diagonal<double>>(rows, d);
    const auto sph = feature_of<Spherical<double>>(rows, d);
    // With d = 7 the sketch has 7 row slots for 500 rows, so it shrinks many times. Its mean and
    // trace are still held to the same bound as the others, because the trace counts what the
    // shrinks moved into `lost`.
    const auto fd = feature_of<FdSketch<double>>(rows, d);
    for (double w : {full.w, diag.w, sph.w, fd.w}) EXPECT_EQ(w, 500.0);
    for (std::size_t k = 0; k < d; ++k) {
        for (const auto* m : {&full.mean, &diag.mean, &sph.mean, &fd.mean}) expect_rel((*m)[k], ref.mean[k], 1e-12L);
        expect_rel(diag.ssd[k], ref.scatter[k * d + k], 1e-12L);
        // Full stores one triangle in packed form, so the loop visits j >= k and finds each slot
        // through packed_index.
        for (std::size_t j = k; j < d; ++j)
            expect_rel(full.scatter[full.packed_index(k, j)], ref.scatter[k * d + j], 1e-12L, scale);
    }
    expect_rel(sph.ssd, ref.trace, 1e-12L);
    for (double t : {full.trace(), diag.trace(), sph.trace(), fd.trace()}) expect_rel(t, ref.trace, 1e-12L);
}

// At the second row the new mean is x + diff / 2 and the scatter is (diff / 2) * diff. For the
// first coordinate, 1 then 4, diff is 3, the mean 2.5 and the squared deviation 4.5, the same as
// 1.5² + 1.5². Comparisons are exact, so a change in the order of operations inside add_point can
// fail this test.
TEST(Feature, SecondRowGivesTheHalfwayMeanAndTheOuterProduct) {
    const std::vector<double> x = {1.0, -2.0, 0.1}, y = {4.0, 0.5, 0.3};
    std::vector<double> diff(3), mean(3);
    for (int k = 0; k < 3; ++k) {
        diff[k] = y[k] - x[k];
        mean[k] = x[k] + diff[k] * 0.5;
    }
    Full<double> full = Full<double>::empty(3);
    Diagonal<double> diag = Diagonal<double>::empty(3);
    Spherical<double> sph = Spherical<double>::empty(3);
    for (const auto* r : {&x, &y}) {
        full.add_point(*r);
        diag.add_point(*r);
        sph.add_point(*r);
    }
    double q = 0.0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(full.mean[i], mean[i]);
        EXPECT_EQ(diag.mean[i], mean[i]);
        EXPECT_EQ(diag.ssd[i], (diff[i] * 0.5) * diff[i]);
        for (int j = i; j < 3; ++j) EXPECT_EQ(full.scatter[full.packed_index(i, j)], (diff[j] * 0.5) * diff[i]);
        q += diff[i] * diff[i];
    }
    EXPECT_EQ(full.w, 2.0);
    EXPECT_EQ(sph.ssd, 0.5 * q);
}

TEST(Feature, FloatWeightCountsBeyondSinglePrecision) {
    // 16,777,217 is the first integer float cannot hold; the weight is double in both precisions.
    Spherical<float> sph = Spherical<float>::empty(1);
    Diagonal<float> diag = Diagonal<float>::empty(1);
    const float row[1] = {2.0f};
    // A float counter would stick at 16,777,216, because adding 1 rounds back to the same value.
    // Repeating one row keeps the mean and the deviation exact, so the weight is the only thing
    // under strain.
    for (std::uint32_t i = 0; i < 16777217u; ++i) {
        sph.add_point(row);
        diag.add_point(row);
    }
    EXPECT_EQ(sph.w, 16777217.0);
    EXPECT_EQ(diag.w, 16777217.0);
    EXPECT_EQ(sph.mean[0], 2.0f);
    EXPECT_EQ(diag.ssd[0], 0.0f);
}

// ----- properties every kind shares -----

template <class F>
class FeatureKinds : public ::testing::Test {};

using AllKinds = ::testing::Types<Spherical<double>, Spherical<float>, Diagonal<double>, Diagonal<float>, Full<double>,
                                  Full<float>, FdSketch<double>, FdSketch<float>>;
// Instantiates every TYPED_TEST below once per listed type; a new feature kind gets these checks
// by being added to AllKinds.
TYPED_TEST_SUITE(FeatureKinds, AllKinds);

template <class T>
constexpr long double tolerance() {
    return std::is_same_v<T, float> ? 2e-5L : 1e-12L;
}

// Splits 301 rows into 137 and 164 and merges them in both directions, since the result must not
// depend on which side is the target.
TYPED_TEST(FeatureKinds, MergingHalvesEqualsTheWhole) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const std::size_t d = 5;
    const auto rows = random_rows<T>(301, d, 5);
    const F whole = feature_of<F>(rows, d);
    F left = feature_of<F>(rows, d, 0, 137);
    const F right = feature_of<F>(rows, d, 137);
    F other_way = right;
    left.merge(right);
    other_way.merge(feature_of<F>(rows, d, 0, 137));

    for (const F* m : {&left, &other_way}) {
        EXPECT_EQ(m->w, whole.w);
        for (std::size_t k = 0; k < d; ++k) expect_rel(m->mean[k], whole.mean[k], tolerance<T>());
        expect_rel(m->trace(), whole.trace(), tolerance<T>());
        // The sketch's covariance is left out: its shrinks fall at different rows in the split and
        // the whole run, so different directions are dropped. Weight, mean and trace do not depend
        // on that.
        if constexpr (!std::is_same_v<F, FdSketch<T>>) {
            const auto a = m->cov_dense();
            const auto b = whole.cov_dense();
            for (std::size_t i = 0; i < d * d; ++i) expect_rel(a.data()[i], b.data()[i], tolerance<T>(), whole.trace() / whole.w);
        }
    }
}

// Scaling multiplies weight and scatter by the same factor, so S/w and the mean stay put while 9
// rows come to weigh 4.5.
TYPED_TEST(FeatureKinds, ScaleKeepsTheMeanAndHalvesTheMass) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const std::size_t d = 4;
    const auto rows = random_rows<T>(9, d, 7);
    F f = feature_of<F>(rows, d);
    const F before = f;
    f.scale(T(0.5));
    EXPECT_EQ(f.w, before.w * 0.5);
    for (std::size_t k = 0; k < d; ++k) EXPECT_TRUE(same_bits(f.mean[k], before.mean[k]));
    // Halving is exact in binary; the FD rows scale by sqrt(0.5), so only its trace is checked to rounding.
    if constexpr (std::is_same_v<F, FdSketch<T>>) {
        expect_rel(f.trace(), before.trace() * T(0.5), tolerance<T>());
    } else {
        EXPECT_EQ(f.trace(), before.trace() * T(0.5));
        const auto a = f.cov_dense();
        const auto b = before.cov_dense();
        for (std::size_t i = 0; i < d * d; ++i) EXPECT_EQ(a.data()[i], b.data()[i]);  // S/w unchanged
    }
}

TYPED_TEST(FeatureKinds, EmptyAndNonPositiveWeightsAtTheMerge) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const std::size_t d = 3;
    const auto rows = random_rows<T>(6, d, 3);
    const F full = feature_of<F>(rows, d);
    for (double w : {0.0, -1.0}) {
        // The operand holds a real mean and scatter from two rows before its weight is
        // overwritten, so the merge must decide by the weight alone and leave the target exactly
        // as it was.
        F nothing = feature_of<F>(rows, d, 0, 2);
        nothing.w = w;
        F target = full;
        target.merge(nothing);
        EXPECT_EQ(target.w, full.w);
        EXPECT_EQ(target.mean, full.mean);
        EXPECT_EQ(target.trace(), full.trace());
    }
    F empty = F::empty(d);
    // Merging into an empty feature has to reproduce the operand exactly, hence equality rather
    // than a tolerance; going through the mean update could round.
    empty.merge(full);
    EXPECT_EQ(empty.w, full.w);
    EXPECT_EQ(empty.mean, full.mean);
    EXPECT_EQ(empty.dimension(), full.dimension());
    EXPECT_EQ(empty.trace(), full.trace());
    EXPECT_EQ(empty.cov_dense(), full.cov_dense());
}

TYPED_TEST(FeatureKinds, DimensionZeroOnlyCountsWeight) {
    using F = TypeParam;
    using T = typename F::Scalar;
    F f = F::empty(0);
    f.add_point(std::span<const T>());
    f.add_point(std::span<const T>());
    F g = F::empty(0);
    g.add_point(std::span<const T>());
    f.merge(g);
    EXPECT_EQ(f.w, 3.0);
    EXPECT_EQ(f.dimension(), 0u);
    EXPECT_EQ(f.cov_dense().rows(), 0u);
    const T t = f.trace();
    EXPECT_EQ(t, T(0));
    if constexpr (std::is_same_v<F, Full<T>> || std::is_same_v<F, Diagonal<T>>) {
        // These two kinds give -0 for the trace over no coordinates. The equality above cannot see
        // the sign, as -0 == +0, so the sign bit is read directly.
        EXPECT_TRUE(std::signbit(t));
    }
}

TYPED_TEST(FeatureKinds, ZeroWeightReadsZeroAndNaNWeightPropagates) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const std::size_t d = 3;
    F f = feature_of<F>(random_rows<T>(5, d, 9), d);
    // Scatter and weight both become zero, so an unguarded division would give 0/0; the readers
    // must return 0 instead.
    f.scale(T(0));
    EXPECT_EQ(f.w, 0.0);
    const auto cov = f.cov_dense();
    for (T v : cov.values()) EXPECT_EQ(v, T(0));
    for (std::size_t i = 0; i < d; ++i) EXPECT_EQ(f.var_at(i), T(0));
    // NaN must not be taken for an empty weight: returning 0 here would hide a corrupted feature
    // from its callers.
    f.w = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < d; ++i) EXPECT_TRUE(std::isnan(f.var_at(i)));
}

// The bulk and the single-coordinate reader must agree in every bit, so callers can swap one for
// the other. The dense diagonal may be summed differently and gets a tolerance.
TYPED_TEST(FeatureKinds, VariancesMatchVarAtBitForBit) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const std::size_t d = 6;
    const F f = feature_of<F>(random_rows<T>(40, d, 13), d);
    std::vector<T> all(d);
    f.variances(all);
    const auto cov = f.cov_dense();
    for (std::size_t i = 0; i < d; ++i) {
        EXPECT_TRUE(same_bits(all[i], f.var_at(i)));
        expect_rel(f.var_at(i), cov(i, i), tolerance<T>());
    }
}

TYPED_TEST(FeatureKinds, SecondMomentStandsForTheDenseCovariance) {
    using F = TypeParam;
    using T = typename F::Scalar;
    const std::size_t d = 6;
    const F f = feature_of<F>(random_rows<T>(45, d, 17), d);
    const auto cov = f.cov_dense();
    const SecondMoment<T> view = f.second_moment();
    linalg::Matrix<T> rebuilt(d, d);
    // Adds 1 times the view to a zero matrix, which yields the view's own dense form. The sketch's
    // view stays in low-rank form and rounds differently from cov_dense, while the dense views
    // must match it exactly.
    view.add_to_dense(rebuilt, d, T(1));
    if constexpr (std::is_same_v<F, FdSketch<T>>) {
        EXPECT_FALSE(view.is_dense());
        const T scale = f.trace() / static_cast<T>(f.w);
        for (std::size_t i = 0; i < d * d; ++i) expect_rel(rebuilt.data()[i], cov.data()[i], tolerance<T>(), scale);
    } else {
        EXPECT_TRUE(view.is_dense());
        EXPECT_EQ(rebuilt, cov);
    }
    expect_rel(view.trace(), f.trace() / static_cast<T>(f.w), tolerance<T>());
}

TEST(Feature, RowsLongerThanTheMeanUpdateItsPrefix) {
    Diagonal<double> diag = Diagonal<double>::empty(2);
    Spherical<double> sph = Spherical<double>::empty(2);
    // The third value lies beyond the mean's two coordinates and must be ignored. Coordinates 1, 3
    // give mean 2 and deviation 2²/2 = 2; 2, 6 give mean 4 and 4²/2 = 8; the spherical sum is 10.
    for (const std::vector<double>& r : {std::vector<double>{1, 2, 100}, std::vector<double>{3, 6, -100}}) {
        diag.add_point(r);
        sph.add_point(r);
    }
    EXPECT_EQ(diag.mean, (std::vector<double>{2, 4}));
    EXPECT_EQ(diag.ssd, (std::vector<double>{2, 8}));
    EXPECT_EQ(sph.ssd, 10.0);
}

// A row shorter than the mean must raise ProgramFault in these two kinds instead of being read
// past its end.
TEST(Feature, FullFaultsOnAShortRow) {
    Full<double> full = Full<double>::empty(3);
    const std::vector<double> row = {1, 2};
    EXPECT_THROW(full.add_point(row), ProgramFault);
    FdSketch<double> fd = FdSketch<double>::empty(3);
    EXPECT_THROW(fd.add_point(row), ProgramFault);
}

// ----- frequent-directions sketch -----

TEST(FdSketch, EmptyAndFirstRow) {
    // The number of row slots is d held within 1 to 32: d = 0 still gets one slot, though with no
    // storage, and d = 40 gets 32.
    for (std::size_t d : {0u, 1u, 5u, 32u, 40u}) {
        const auto f = FdSketch<double>::empty(d);
        EXPECT_EQ(f.ell, std::min<std::size_t>(std::max<std::size_t>(d, 1), 32));
        EXPECT_EQ(f.sketch.size(), f.ell * d);
        EXPECT_EQ(f.rows, 0u);
    }
    FdSketch<double> f = FdSketch<double>::empty(3);
    const std::vector<double> x = {1, 2, 3};
    f.add_point(x);
    EXPECT_EQ(f.w, 1.0);
    EXPECT_EQ(f.mean, x);
    EXPECT_EQ(f.rows, 1u);
    // The first point equals the new mean, so its residual is zero, yet it takes up a sketch row.
    for (double v : f.row(0)) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(f.lost, 0.0);
    const auto cov = f.cov_dense();
    for (double v : cov.values()) EXPECT_EQ(v, 0.0);
}

template <class T>
void check_33_rows(std::size_t d, long double rel) {
    // Callers pass d >= 32, which gives 32 slots. The 33rd row finds them full, the shrink keeps
    // at most 16, and the append makes 17.
    const auto rows = random_rows<T>(33, d, 23 + d);
    const auto f = feature_of<FdSketch<T>>(rows, d);
    EXPECT_LE(f.rows, 17u);
    EXPECT_GT(f.lost, 0.0);
    expect_rel(f.trace(), reference(rows, d).trace, rel);
    // The rows left beyond `rows` are cleared.
    for (std::size_t i = f.rows * d; i < f.sketch.size(); ++i) EXPECT_EQ(f.sketch[i], T(0));
}

TEST(FdSketch, ThirtyThreeRowsKeepAtMostSeventeenAndTheTrace) {
    for (std::size_t d : {32u, 33u, 64u}) {
        check_33_rows<double>(d, 1e-12L);
        check_33_rows<float>(d, 1e-5L);
    }
}

TEST(FdSketch, LowRankDataSurvivesTheShrinksExactly) {
    // Rows in a 3-dimensional affine subspace of R^40: every shrink drops only rounding-level directions, so the
    // sketch keeps the whole scatter and the covariance matches the reference, also after a merge.
    const std::size_t d = 40, n = 90;
    const auto basis = random_rows<double>(3, d, 51, 0.0);
    const auto coef = random_rows<double>(n, 3, 52, 0.0);
    std::vector<std::vector<double>> rows(n, std::vector<double>(d));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < d; ++k)
            rows[i][k] = 7.0 + coef[i][0] * basis[0][k] + coef[i][1] * basis[1][k] + coef[i][2] * basis[2][k];
    const Reference ref = reference(rows, d);
    // Mean variance per coordinate, so that small covariance entries are judged against the size
    // of the data.
    const long double scale = ref.trace / n / d;
    auto whole = feature_of<FdSketch<double>>(rows, d);
    // Both parts, 50 and 40 rows, exceed the 32 slots, so each has already shrunk before the
    // merge.
    auto merged = feature_of<FdSketch<double>>(rows, d, 0, 50);
    merged.merge(feature_of<FdSketch<double>>(rows, d, 50));
    for (const auto* f : {&whole, &merged}) {
        const auto cov = f->cov_dense();
        for (std::size_t i = 0; i < d * d; ++i) expect_rel(cov.data()[i], ref.scatter[i] / n, 1e-9L, scale);
    }
}

// One slot means each further row first pushes the old one into `lost`. The mean is 2.5 and the
// total 2.25 + 0.25 + 30.25 + 20.25 = 53: the first three rows leave 26 in `lost`, and the last, 6
// away from their mean 4, keeps 36 * 3/4 = 27.
TEST(FdSketch, DimensionOneMovesTheEnergyIntoLost) {
    const std::vector<std::vector<double>> rows = {{1.0}, {3.0}, {8.0}, {-2.0}};
    const auto f = feature_of<FdSketch<double>>(rows, 1);
    EXPECT_EQ(f.ell, 1u);
    EXPECT_EQ(f.rows, 1u);
    const long double total = reference(rows, 1).trace;
    expect_rel(f.trace(), total, 1e-15L);
    expect_rel(f.cov_dense()(0, 0), total / 4, 1e-15L);
}

TEST(FdSketch, ZeroRowsWithLostSpreadIsotropically) {
    // d = 1: a row equal to the mean leaves an all-zero sketch row while lost holds the earlier scatter.
    FdSketch<double> f = FdSketch<double>::empty(1);
    // Rows 0 and 2 give mean 1 and scatter 2²/2 = 2. The third row equals that mean, so shrinking
    // moves the 2 into `lost` and a zero row takes the slot. With w = 3 and d = 1 the isotropic
    // part is 2/3.
    for (double v : {0.0, 2.0}) f.add_point(std::vector<double>{v});
    f.add_point(std::vector<double>{1.0});
    EXPECT_EQ(f.rows, 1u);
    EXPECT_EQ(f.row(0)[0], 0.0);
    EXPECT_DOUBLE_EQ(f.lost, 2.0);
    EXPECT_EQ(f.cov_dense()(0, 0), f.lost / 3.0);
    const auto view = f.second_moment();
    EXPECT_EQ(view.low_rank().rows.rows(), 1u);
    EXPECT_EQ(view.low_rank().iso, f.lost / 3.0);
}

TEST(FdSketch, ScaleByAQuarterHalvesRowsAndKeepsTheCovariance) {
    const std::size_t d = 4;
    FdSketch<double> f = feature_of<FdSketch<double>>(random_rows<double>(11, d, 31), d);
    const FdSketch<double> before = f;
    // Scatter is quadratic in the sketch rows, so they scale by sqrt(0.25) = 0.5 while `lost` and
    // the weight scale by 0.25 itself.
    f.scale(0.25);
    EXPECT_EQ(f.w, before.w * 0.25);
    EXPECT_EQ(f.lost, before.lost * 0.25);
    for (std::size_t i = 0; i < f.sketch.size(); ++i) EXPECT_EQ(f.sketch[i], before.sketch[i] * 0.5);
    const auto a = f.cov_dense(), b = before.cov_dense();
    for (std::size_t i = 0; i < d * d; ++i) expect_rel(a.data()[i], b.data()[i], 1e-15L, 1.0L);
}

TEST(FdSketch, MergeOfEqualMeansAppendsAZeroRow) {
    FdSketch<double> a = FdSketch<double>::empty(3), b = FdSketch<double>::empty(3);
    for (const std::vector<double>& r : {std::vector<double>{1, 1, 1}, std::vector<double>{3, 3, 3}}) {
        a.add_point(r);
        b.add_point(r);
    }
    // A merge also appends a row for the gap between the two means. Here both are 2 in each
    // coordinate, so that row is zero, but it still takes a slot and ends up last.
    a.merge(b);
    EXPECT_EQ(a.rows, 3u);
    for (double v : a.row(2)) EXPECT_EQ(v, 0.0);
    EXPECT_EQ(a.w, 4.0);
}

TEST(FdSketch, SelfMergeDoublesTheMass) {
    const std::size_t d = 3;
    FdSketch<double> f = feature_of<FdSketch<double>>(random_rows<double>(2, d, 41), d);
    const double t = f.trace();
    // Target and operand are the same object, so merge must not read operand fields it has already
    // changed. The means coincide, so the trace simply doubles.
    f.merge(f);
    EXPECT_EQ(f.w, 4.0);
    expect_rel(f.trace(), 2.0L * t, 1e-15L);
}

TEST(FdSketch, ShrinkFreesARowEvenWhenTheGramOverflows) {
    // Products of 1e200 overflow, the eigen-decomposition of an infinite Gram gives NaN; the shrink still frees
    // at least half the rows and the next append finds a buffer.
    for (std::size_t d : {2u, 4u, 9u}) {
        FdSketch<double> f = FdSketch<double>::empty(d);
        std::vector<double> row(d, 1e200);
        // Fills every slot without triggering a shrink; the sign flips keep the rows from being
        // identical. Each square would be 1e400, past the largest double.
        for (std::size_t r = 0; r < f.ell; ++r) {
            row[r % d] = -row[r % d];
            f.insert_row(row);
        }
        ASSERT_EQ(f.rows, f.ell);
        EXPECT_NO_THROW(f.insert_row(row));
        // The bound is what a shrink may keep plus the row just appended: 6 when ell is 9.
        EXPECT_LE(f.rows, (f.ell - 1) / 2 + 1 + 1);
    }
}

TEST(FdSketch, SecondMomentIsExactWhenTheScaleIsAPowerOfTwo) {
    // w = 4 and nothing lost: the view's rows are the sketch rows times 1/2, so products carry no extra rounding.
    const std::size_t d = 5;
    const auto f = feature_of<FdSketch<double>>(random_rows<double>(4, d, 43), d);
    // Four rows fit in five slots, so no shrink takes place. The exact comparison below relies on
    // this.
    ASSERT_EQ(f.lost, 0.0);
    linalg::Matrix<double> rebuilt(d, d);
    f.second_moment().add_to_dense(rebuilt, d, 1.0);
    EXPECT_EQ(rebuilt, f.cov_dense());
}

// ----- second-moment view operations -----

template <class T>
SecondMoment<T> low_rank(std::vector<std::vector<double>> rows, double iso, std::size_t d) {
    // Builds the view for S = RᵀR + iso * I, with the given vectors as the rows of R.
    typename SecondMoment<T>::LowRank lr;
    lr.rows = linalg::Matrix<T>(rows.size(), d);
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t k = 0; k < d; ++k) lr.rows(r, k) = static_cast<T>(rows[r][k]);
    lr.iso = static_cast<T>(iso);
    // The dimension is stored on its own because the isotropic part needs it even when there are
    // no rows.
    lr.dim = d;
    return {lr};
}

TEST(SecondMoment, LowRankReadsAgreeWithItsDenseMatrix) {
    const std::size_t d = 4;
    const auto view = low_rank<double>({{1, 2, 0, -1}, {0.5, 0, 3, 1}}, 0.25, d);
    linalg::Matrix<double> dense_m(d, d);
    view.add_to_dense(dense_m, d, 1.0);
    // The dense twin comes from the view's own add_to_dense, so the checks below show that the
    // readers agree with it; the literal trace is an independent anchor.
    const SecondMoment<double> dense{typename SecondMoment<double>::Dense{dense_m}};

    EXPECT_DOUBLE_EQ(view.trace(), dense.trace());
    // Squared row lengths 1 + 4 + 0 + 1 = 6 and 0.25 + 0 + 9 + 1 = 10.25, plus iso once per
    // coordinate: 17.25.
    EXPECT_EQ(view.trace(), 6.0 + 10.25 + 4 * 0.25);
    const auto dv = view.diagonal(d), dd = dense.diagonal(d);
    for (std::size_t k = 0; k < d; ++k) EXPECT_DOUBLE_EQ(dv[k], dd[k]);

    linalg::Matrix<double> vs(2, d);
    for (std::size_t k = 0; k < d; ++k) {
        vs(0, k) = 1.0 + k;
        vs(1, k) = -0.5 * k;
    }
    linalg::Matrix<double> out_a(2, d), out_b(2, d);
    view.add_mul_rows(vs, 2.0, out_a);
    dense.add_mul_rows(vs, 2.0, out_b);
    for (std::size_t i = 0; i < 2 * d; ++i) EXPECT_NEAR(out_a.data()[i], out_b.data()[i], 1e-12);

    // Under Sigma = I the trace is tr(S); under a diagonal Sigma both shapes give tr(Sigma^-1 S).
    const auto eye = linalg::Matrix<double>::identity(d);
    EXPECT_DOUBLE_EQ(view.trace_under(eye, eye), view.trace());
    // The Cholesky factor and the inverse must describe the same Sigma, here diag(2, 3, 4, 5). The
    // diagonal of S is 1.5, 4.25, 9.25, 2.25, so both shapes should give about 4.929.
    linalg::Matrix<double> chol(d, d), inv(d, d);
    for (std::size_t k = 0; k < d; ++k) {
        chol(k, k) = std::sqrt(2.0 + k);
        inv(k, k) = 1.0 / (2.0 + k);
    }
    EXPECT_NEAR(view.trace_under(chol, inv), dense.trace_under(chol, inv), 1e-12);
}

// The dense product runs blocks of rows side by side; every entry must still be its row's dot product summed
// from +0 in index order, bit for bit, on both sides of a block boundary.
TEST(SecondMoment, DenseProductIsEachRowsDotInIndexOrder) {
    SplitMix64 g(3);
    // The sizes fall on both sides of 64 and just past 128, and go down to 1, so left-over groups
    // of rows are covered as well.
    for (const std::size_t d : {1, 7, 63, 64, 65, 130}) {
        linalg::Matrix<float> m(d, d);
        for (std::size_t r = 0; r < d; ++r) {
            for (std::size_t c = 0; c <= r; ++c) m(r, c) = m(c, r) = static_cast<float>(g.uniform() - 0.5);
        }
        // `out` has one row more than `vs`; `expected` starts as a copy, so the test also fails if
        // that third row is touched.
        linalg::Matrix<float> vs(2, d), out(3, d);
        for (float& v : vs.values()) v = static_cast<float>(g.uniform() * 4.0 - 2.0);
        // Non-zero starting values show that the product is added to `out` and does not overwrite
        // it.
        for (float& v : out.values()) v = static_cast<float>(g.uniform());
        linalg::Matrix<float> expected = out;
        for (std::size_t i = 0; i < 2; ++i) {
            for (std::size_t r = 0; r < d; ++r) {
                // Float addition is not associative, so this plain left-to-right loop fixes the
                // one permitted order; regrouping the terms within a row could change the last
                // bits.
                float p = 0.0f;
                for (std::size_t k = 0; k < d; ++k) p = p + m(r, k) * vs(i, k);
                expected(i, r) = p * 0.75f + expected(i, r);
            }
        }
        SecondMoment<float>{typename SecondMoment<float>::Dense{m}}.add_mul_rows(vs, 0.75f, out);
        EXPECT_EQ(out, expected) << d;
    }
}

TEST(SecondMoment, EmptyShapes) {
    const std::size_t d = 3;
    const auto eye = linalg::Matrix<double>::identity(d);
    const auto none = low_rank<double>({}, 0.5, d);
    // With no rows only the isotropic part counts: 0.5 * 3 = 1.5.
    EXPECT_EQ(none.trace_under(eye, eye), 1.5);
    const SecondMoment<double> empty_dense{typename SecondMoment<double>::Dense{}};
    EXPECT_EQ(empty_dense.trace_under(eye, eye), 0.0);
    const auto view = FdSketch<double>::empty(d).second_moment();
    EXPECT_EQ(view.low_rank().rows.rows(), 0u);
    // Zero weight must give an isotropic part of 0, not the NaN of 0/0.
    EXPECT_EQ(view.low_rank().iso, 0.0);
    EXPECT_EQ(view.low_rank().dim, d);
    // s = 0 with finite rows leaves the accumulator as it was.
    linalg::Matrix<double> acc = eye;
    low_rank<double>({{1, 2, 3}}, 1.0, d).add_to_dense(acc, d, 0.0);
    EXPECT_EQ(acc, eye);
}

}  // namespace
}  // namespace sorvan
