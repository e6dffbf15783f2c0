/*
 * Checks the distance functions between (feature against feature) and point (feature against a
 * row), called with a routing kind or with an absorb gate. Small features are built by adding
 * rows, by drawing them from a seeded generator or by setting fields directly, and the results are
 * compared with hand-worked numbers, with the vector kernels, or with a dense solve in long
 * double. Typed tests repeat the checks over feature kinds or over both precisions. Exact equality
 * is used where the arithmetic should give identical bits, and a tolerance where rounding differs.
 * The generator is consumed in call order, so inserting a draw changes the values that follow it.
 */
#include "sorvan/summary/distance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "sorvan/base/kernels.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

// Rows go in one at a time through add_point, so weight, mean and spread come from the feature's
// own update and not from the test. No rows leaves the empty feature.
template <class F>
F feature_of(std::size_t d, const std::vector<std::vector<scalar_of<F>>>& rows) {
    F f = F::empty(d);
    for (const auto& r : rows) f.add_point(r);
    return f;
}

template <class T>
std::vector<T> random_vector(SplitMix64& g, std::size_t d, double scale) {
    std::vector<T> v(d);
    for (auto& x : v) x = static_cast<T>((g.uniform() * 2.0 - 1.0) * scale);
    return v;
}

// Uses n * d draws of the generator, so features built in a row from one generator differ, while a
// fixed seed repeats them.
template <class F>
F random_feature(SplitMix64& g, std::size_t d, std::size_t n) {
    F f = F::empty(d);
    for (std::size_t i = 0; i < n; ++i) f.add_point(random_vector<scalar_of<F>>(g, d, 3.0));
    return f;
}

// A two-dimensional sketch entry with one stored row, set field by field.
template <class T>
FdSketch<T> sketch2(double w, std::vector<T> row, double lost) {
    FdSketch<T> f = FdSketch<T>::empty(2);
    f.w = w;
    f.sketch[0] = row[0];
    f.sketch[1] = row[1];
    // A zero weight means no row is stored, so the empty entry stays consistent with its row count
    // even though its buffer was written.
    f.rows = w > 0 ? 1 : 0;
    f.lost = lost;
    return f;
}

// The gates without parameters sit at namespace scope, so the captureless lambdas further down can
// use them and still convert to function pointers.
template <class T>
const AbsorbKind<T> kD0 = typename AbsorbKind<T>::Euclidean{};
template <class T>
const AbsorbKind<T> kD1 = typename AbsorbKind<T>::Manhattan{};
template <class T>
const AbsorbKind<T> kD2 = typename AbsorbKind<T>::Average{};
template <class T>
const AbsorbKind<T> kD3 = typename AbsorbKind<T>::Diameter{};
template <class T>
const AbsorbKind<T> kD4 = typename AbsorbKind<T>::Ward{};
template <class T>
const AbsorbKind<T> kRadius = typename AbsorbKind<T>::Radius{};

template <class T>
AbsorbKind<T> chi2_gate(T prior_scale, T prior_count) {
    return MahalanobisChi2<T>{prior_scale, prior_count};
}
// The inner braces fill a nested part that holds both prior values; the chi-square gate takes the
// same two values directly.
template <class T>
AbsorbKind<T> subspace_gate(T prior_scale, T prior_count) {
    return SubspaceChi2<T>{{prior_scale, prior_count}};
}

// ---------------------------------------------------------------------------------------------------------------
// Every feature kind in both precisions.
// ---------------------------------------------------------------------------------------------------------------

template <class F>
class DistanceAllKinds : public ::testing::Test {};
using AllKinds = ::testing::Types<Spherical<float>, Spherical<double>, Diagonal<float>, Diagonal<double>, Full<float>,
                                  Full<double>, FdSketch<float>, FdSketch<double>>;
// The type list needs its alias: commas written inside the macro call would split it into several
// arguments.
TYPED_TEST_SUITE(DistanceAllKinds, AllKinds);

// The routing kinds and the matching gates must agree, for a feature and for a bare row: 3*3 + 4*4
// = 25 and 3 + 4 = 7. These are small integers, exact in float too, so equality is fair.
TYPED_TEST(DistanceAllKinds, MeansZeroAndThreeFourGiveTwentyFiveAndSeven) {
    using F = TypeParam;
    using T = scalar_of<F>;
    const F a = feature_of<F>(2, {{0, 0}});
    const F b = feature_of<F>(2, {{3, 4}});
    const std::vector<T> x{3, 4};
    EXPECT_EQ(between(RouteKind::Euclidean, a, b), T(25));
    EXPECT_EQ(between(RouteKind::Manhattan, a, b), T(7));
    EXPECT_EQ(point(RouteKind::Euclidean, a, x), T(25));
    EXPECT_EQ(point(RouteKind::Manhattan, a, x), T(7));
    EXPECT_EQ(between(kD0<T>, a, b), T(25));
    EXPECT_EQ(between(kD1<T>, a, b), T(7));
    EXPECT_EQ(point(kD0<T>, a, x), T(25));
    EXPECT_EQ(point(kD1<T>, a, x), T(7));
}

// Two single-row features at squared distance s = 9, and a row at that distance from a single-row entry.
TYPED_TEST(DistanceAllKinds, SingleRowFeaturesGiveTheTextbookMergeValues) {
    using F = TypeParam;
    using T = scalar_of<F>;
    const F a = feature_of<F>(3, {{0, 0, 0}});
    const F b = feature_of<F>(3, {{1, 2, 2}});
    const std::vector<T> x{1, 2, 2};
    struct Case {
        const char* name;
        AbsorbKind<T> gate;
        T want;
    };
    // Two unit weights at squared distance 9 merge to a spread of 1*1/2 * 9 = 4.5, which is the
    // Ward value. Radius divides it by the merged weight, 4.5/2 = 2.25; diameter is 2 * 4.5/(2 -
    // 1) = 9; average is 9 because neither side has spread of its own.
    const Case cases[] = {
        {"diameter", kD3<T>, T(9)},
        {"radius", kRadius<T>, T(2.25)},
        {"ward", kD4<T>, T(4.5)},
        {"average", kD2<T>, T(9)},
    };
    // A bare row counts as weight 1, so the point form must give the same number as the single-row
    // feature.
    for (const auto& c : cases) {
        EXPECT_EQ(between(c.gate, a, b), c.want) << c.name;
        EXPECT_EQ(point(c.gate, a, x), c.want) << c.name;
    }
    EXPECT_EQ(between(RouteKind::Ward, a, b), T(4.5));
    EXPECT_EQ(point(RouteKind::Ward, a, x), T(4.5));
    EXPECT_EQ(between(RouteKind::Average, a, b), T(9));
    EXPECT_EQ(point(RouteKind::Average, a, x), T(9));
}

// Only the receiving entry supplies weight and covariance: the offered feature counts by its mean alone.
TYPED_TEST(DistanceAllKinds, ChiSquareBetweenIsThePointFormAtTheOfferedMean) {
    using F = TypeParam;
    using T = scalar_of<F>;
    SplitMix64 g(7);
    const F a = random_feature<F>(g, 5, 40);
    F b = random_feature<F>(g, 5, 3);
    for (const auto& gate : {chi2_gate<T>(1.5, 7), subspace_gate<T>(1.5, 7)}) {
        const T at_mean = point(gate, a, std::span<const T>(b.mean));
        EXPECT_EQ(between(gate, a, b), at_mean);
        // Doubling the offered feature's weight must leave the score alone. The scaling carries
        // over to the second gate, which meets a feature already doubled.
        b.scale(T(2));
        EXPECT_EQ(between(gate, a, b), at_mean);
        EXPECT_GT(at_mean, T(0));
    }
}

// The squared and L1 distances take the vector kernel's value from 16 coordinates on, the scalar loop below.
TYPED_TEST(DistanceAllKinds, MeansAreComparedWithTheKernelsFromSixteenCoordinates) {
    using F = TypeParam;
    using T = scalar_of<F>;
    for (const std::size_t d : {15, 16, 17, 33}) {
        SplitMix64 g(d);
        const F a = random_feature<F>(g, d, 2);
        const F b = random_feature<F>(g, d, 3);
        const std::span<const T> ma(a.mean), mb(b.mean);
        // The expected kernel is picked by the same predicate for both distances. Results are
        // compared bit for bit, since the two loops may add in a different order and round
        // differently.
        const bool vector = kernels::vector_path(d);
        const T sq = vector ? kernels::simd_sq_euclidean<T>(ma, mb) : kernels::scalar_sq_euclidean<T>(ma, mb);
        const T l1 = vector ? kernels::simd_manhattan<T>(ma, mb) : kernels::scalar_manhattan<T>(ma, mb);
        EXPECT_EQ(between(RouteKind::Euclidean, a, b), sq) << d;
        EXPECT_EQ(point(kD0<T>, a, mb), sq) << d;
        EXPECT_EQ(between(CentroidEuclidean{}, a, b), sq) << d;
        EXPECT_EQ(between(RouteKind::Manhattan, a, b), l1) << d;
        EXPECT_EQ(point(kD1<T>, a, mb), l1) << d;
        // Below 16 coordinates the scalar value is demanded whatever vector_path answers, which
        // pins the threshold from below.
        if (d < 16) {
            EXPECT_EQ(between(RouteKind::Euclidean, a, b), kernels::scalar_sq_euclidean<T>(ma, mb));
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Worked values.
// ---------------------------------------------------------------------------------------------------------------

TEST(Distance, RoutingWorkedValues) {
    using S = Spherical<double>;
    // Ward on these two: 1*3/(1 + 3) times the squared distance 4 gives 3. A row at 0 against the
    // weight-3 feature gives the same, as the row weighs 1.
    const S w1{.w = 1, .mean = {0}, .ssd = 0};
    const S w3{.w = 3, .mean = {2}, .ssd = 0};
    // Average linkage adds each side's spread per weight to the squared distance of the means: 2/2
    // + 8/4 + 1 = 4.
    const S avg2{.w = 2, .mean = {0}, .ssd = 2};
    const S avg4{.w = 4, .mean = {1}, .ssd = 8};
    // Weight 0 with a nonzero ssd exposes a missing guard: 2/0 would be infinite, where an empty
    // feature has to give 0.
    const S empty2{.w = 0, .mean = {5}, .ssd = 2};
    const S empty0{.w = 0, .mean = {0}, .ssd = 0};
    const S nan_w{.w = std::nan(""), .mean = {1}, .ssd = 0};
    const std::vector<double> two{2}, five{5};
    struct Case {
        const char* name;
        double got;
        double want;
    };
    const Case cases[] = {
        {"ward between 1 and 3, means 2 apart", between(RouteKind::Ward, w1, w3), 3},
        {"ward point, weight 3 at squared distance 4", point(RouteKind::Ward, w3, std::span<const double>(std::vector<double>{0})), 3},
        {"average between weights 2 and 4", between(RouteKind::Average, avg2, avg4), 4},
        {"average with an empty first feature", between(RouteKind::Average, empty2, avg4), 0},
        {"average with an empty second feature", between(RouteKind::Average, avg4, empty2), 0},
        {"average point on an empty feature", point(RouteKind::Average, empty2, std::span<const double>(two)), 0},
        {"ward between two empty features", between(RouteKind::Ward, empty0, empty2), 0},
        {"ward point on an empty feature", point(RouteKind::Ward, empty2, std::span<const double>(five)), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.name;
        // Negative zero compares equal to 0, so the sign bit needs its own check.
        EXPECT_FALSE(std::signbit(c.got)) << c.name;
    }
    // NaN must pass through and not be taken for an empty feature. A guard written as "not greater
    // than 0" would catch NaN as well and return 0.
    EXPECT_TRUE(std::isnan(between(RouteKind::Ward, nan_w, w3)));
    EXPECT_TRUE(std::isnan(between(RouteKind::Average, w3, nan_w)));
    EXPECT_TRUE(std::isnan(between(kD3<double>, nan_w, w1)));
    EXPECT_TRUE(std::isnan(point(kRadius<double>, nan_w, std::span<const double>(two))));
}

// Between divides by the merged weight less 1, here 0.75 - 1 = -0.25, which would turn the result
// negative, so it returns 0. A row adds weight 1, the divisor becomes the entry's own weight, and
// any positive weight will do.
TEST(Distance, DiameterGuardsBetweenOnTheMergedWeightButPointOnTheEntry) {
    using S = Spherical<double>;
    const S half{.w = 0.5, .mean = {0}, .ssd = 0};
    const S quarter{.w = 0.25, .mean = {2}, .ssd = 0};
    const std::vector<double> x{2};
    EXPECT_EQ(between(kD3<double>, half, quarter), 0.0);  // weights sum to 0.75 <= 1
    // ((0 + (4 * 0.5) / 1.5) * 2) / 0.5
    EXPECT_DOUBLE_EQ(point(kD3<double>, half, std::span<const double>(x)), 16.0 / 3.0);
}

// In single precision the weights are converted first: 1e-46 rounds to 0 and counts as empty, 1e-44 does not.
TEST(Distance, FloatWeightBelowTheSmallestSubnormalCountsAsEmpty) {
    using S = Spherical<float>;
    const std::vector<float> x{2, 0};
    const S partner{.w = 1, .mean = {2, 0}, .ssd = 0};
    struct Case {
        const char* name;
        float (*eval)(const S& a, const S& b, std::span<const float> x);
    };
    // Diameter is listed in its point form only: between would see a merged weight that rounds to
    // 1 and return 0 for both tiny weights, telling nothing apart.
    const Case cases[] = {
        {"route ward", [](const S& a, const S&, std::span<const float> x) { return point(RouteKind::Ward, a, x); }},
        {"route average", [](const S& a, const S&, std::span<const float> x) { return point(RouteKind::Average, a, x); }},
        {"route average between", [](const S& a, const S& b, std::span<const float>) { return between(RouteKind::Average, a, b); }},
        {"average", [](const S& a, const S&, std::span<const float> x) { return point(kD2<float>, a, x); }},
        {"average between", [](const S& a, const S& b, std::span<const float>) { return between(kD2<float>, a, b); }},
        {"diameter", [](const S& a, const S&, std::span<const float> x) { return point(kD3<float>, a, x); }},
        {"ward", [](const S& a, const S&, std::span<const float> x) { return point(kD4<float>, a, x); }},
        {"radius", [](const S& a, const S&, std::span<const float> x) { return point(kRadius<float>, a, x); }},
    };
    for (const auto& c : cases) {
        // The smallest float above zero is about 1.4e-45. 1e-46 is less than half of it and rounds
        // to 0, while 1e-44 stays a positive subnormal.
        const S tiny{.w = 1e-46, .mean = {0, 0}, .ssd = 0};
        const S small{.w = 1e-44, .mean = {0, 0}, .ssd = 0};
        EXPECT_EQ(c.eval(tiny, partner, x), 0.0f) << c.name;
        EXPECT_GT(c.eval(small, partner, x), 0.0f) << c.name;
        // The same weights in double precision are ordinary positive weights.
    }
    const Spherical<double> tiny_d{.w = 1e-46, .mean = {0, 0}, .ssd = 0};
    // The temporary vector lives until the end of the full expression, so the span over it is
    // still valid while point runs.
    EXPECT_GT(point(kD4<double>, tiny_d, std::span<const double>(std::vector<double>{2, 0})), 0.0);
}

template <class T>
class DistanceChi2 : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DistanceChi2, Precisions);

TYPED_TEST(DistanceChi2, DiagonalEntryScoresThree) {
    using T = TypeParam;
    using D = Diagonal<T>;
    const D a{.w = 4, .mean = {0, 0}, .ssd = {4, 12}};
    const D b1{.w = 1, .mean = {1, 2}, .ssd = {0, 0}};
    const D b2{.w = 2, .mean = {1, 2}, .ssd = {50, 1}};
    const std::vector<T> x{1, 2};
    const auto gate = chi2_gate<T>(1, 4);
    EXPECT_EQ(point(gate, a, std::span<const T>(x)), T(3));  // variances (1, 3) shrunk to (1, 2): 1/1 + 4/2
    EXPECT_EQ(between(gate, a, b1), T(3));
    EXPECT_EQ(between(gate, a, b2), T(3));
    // With the roles swapped the variances come from b2: (50 + 4)/6 = 9 and (1 + 4)/6 = 5/6, so
    // the score is 1/9 + 4.8, not 3.
    EXPECT_NE(between(gate, b2, a), between(gate, a, b2));  // only the receiving entry's variances count
    EXPECT_EQ(point(subspace_gate<T>(1, 4), a, std::span<const T>(x)), T(3));
}

// With no weight the prior carries everything: the variance is 4 * 2.5/4 = 2.5 and the score (1 +
// 4)/2.5 = 2. The terms 0.4 and 1.6 are not exact in binary, hence the small tolerance.
TYPED_TEST(DistanceChi2, EmptyEntryDividesByThePriorScale) {
    using T = TypeParam;
    const Diagonal<T> a{.w = 0, .mean = {0, 0}, .ssd = {0, 0}};
    const std::vector<T> x{1, 2};
    const T got = point(chi2_gate<T>(T(2.5), 4), a, std::span<const T>(x));
    EXPECT_NEAR(got, T(2), T(4) * std::numeric_limits<T>::epsilon());
}

// Features other than the sketch must give bit-identical scores under both gates, so a reordered
// but algebraically equal formula could already fail here.
TYPED_TEST(DistanceChi2, DenseKindsScoreTheirChiSquareValueUnderTheSubspaceGate) {
    using T = TypeParam;
    SplitMix64 g(11);
    const auto chi2 = chi2_gate<T>(T(0.7), 9);
    const auto sub = subspace_gate<T>(T(0.7), 9);
    for (const std::size_t d : {1, 4, 19}) {
        const auto x = random_vector<T>(g, d, 4.0);
        const auto s = random_feature<Spherical<T>>(g, d, 6);
        const auto dg = random_feature<Diagonal<T>>(g, d, 6);
        const auto fu = random_feature<Full<T>>(g, d, 6);
        const std::span<const T> xs(x);
        EXPECT_EQ(point(sub, s, xs), point(chi2, s, xs));
        EXPECT_EQ(point(sub, dg, xs), point(chi2, dg, xs));
        EXPECT_EQ(point(sub, fu, xs), point(chi2, fu, xs));
    }
}

// Sketch entries of dimension 2, mean (0, 0), prior scale 1 and prior count 4.
TYPED_TEST(DistanceChi2, SubspaceWorkedValues) {
    using T = TypeParam;
    const T tol = T(8) * std::numeric_limits<T>::epsilon();
    const auto sub = subspace_gate<T>(1, 4);
    const auto chi2 = chi2_gate<T>(1, 4);
    const std::vector<T> along{1, 1}, across{1, -1};
    const std::span<const T> a1(along), a2(across);
    struct Case {
        const char* name;
        FdSketch<T> entry;
        std::span<const T> x;
        T want;
    };
    // The shrunk variance in a direction is (energy + 4)/(w + 4). Row (2, 2) puts energy 8 along
    // (1, 1), giving 12/8 = 1.5 and 2/1.5 = 4/3; across it only 4/8 = 0.5 remains, giving 2/0.5 =
    // 4. Weight 1 without energy gives 4/5, so 2/0.8 = 2.5.
    const Case cases[] = {
        {"diagonal covariance", sketch2<T>(4, {2, 0}, 0), a1, T(3)},
        {"across the direction", sketch2<T>(4, {2, 2}, 0), a2, T(4)},
        {"along the direction", sketch2<T>(4, {2, 2}, 0), a1, T(4) / T(3)},
        {"new entry", sketch2<T>(1, {0, 0}, 0), a1, T(2.5)},
        {"empty entry", sketch2<T>(0, {0, 0}, 0), a1, T(2)},
        {"lost energy only", sketch2<T>(4, {0, 0}, 2), a1, T(3.2)},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(point(sub, c.entry, c.x), c.want, tol * c.want) << c.name;
    }
    // Chi-square sees the diagonal alone: row (2, 2) gives (4 + 4)/8 = 1 per coordinate, so along
    // and across both score 1 + 1 = 2.
    EXPECT_EQ(point(chi2, sketch2<T>(4, {2, 2}, 0), a1), T(2));
    EXPECT_EQ(point(chi2, sketch2<T>(4, {2, 2}, 0), a2), T(2));
    // Lost energy is spread evenly over the coordinates: 2/2 = 1 each, variance (1 + 4)/8 = 0.625,
    // score 2/0.625 = 3.2. With no stored direction both gates agree.
    EXPECT_NEAR(point(chi2, sketch2<T>(4, {0, 0}, 2), a1), T(3.2), tol * T(3.2));
}

// The score against e^T Sigma^-1 e solved densely in long double, Sigma = s2 I + (w / p) B^T B from the entry's view.
// Widths on both sides of the pieces the score works through, and a sketch holding more buffers than one built here
// (as a file may give it).
TYPED_TEST(DistanceChi2, SubspaceScoreMatchesTheDenseSolve) {
    using T = TypeParam;
    SplitMix64 g(23);
    const T scale = T(0.8), count = 6;
    const auto sub = subspace_gate<T>(scale, count);
    struct Case {
        std::size_t d, ell, rows;
    };
    for (const Case c : {Case{7, 7, 5}, Case{33, 32, 32}, Case{70, 32, 20}, Case{45, 40, 40}}) {
        FdSketch<T> f = FdSketch<T>::empty(c.d);
        // The buffer count, the row count and the buffer length are set together: the sketch has
        // to hold ell * d values, of which the first rows * d are data.
        f.ell = c.ell;
        f.rows = c.rows;
        f.sketch = random_vector<T>(g, c.ell * c.d, 1.0);
        // Buffers past the stored rows are cleared. When rows equals ell the range is empty and
        // nothing changes.
        std::fill(f.sketch.begin() + static_cast<std::ptrdiff_t>(c.rows * c.d), f.sketch.end(), T(0));
        f.mean = random_vector<T>(g, c.d, 1.0);
        f.w = 50;
        f.lost = 3;
        const auto x = random_vector<T>(g, c.d, 2.0);

        using L = long double;
        const SecondMoment<T> moment = f.second_moment();
        // The view refers into moment, which must outlive it. If the moment had another shape,
        // std::get would throw and fail the test.
        const auto& view = std::get<typename SecondMoment<T>::LowRank>(moment.shape);
        const L p = L(count) + L(f.w);
        // A weighted mean of the entry's isotropic part and the prior scale: with w = 50, count 6
        // and scale 0.8 it is (50 * iso + 4.8)/56.
        const L s2 = (L(view.iso) * L(f.w) + L(scale) * L(count)) / p;
        std::vector<L> sigma(c.d * c.d, L(0));
        for (std::size_t i = 0; i < c.d; ++i) {
            // This assignment has to come before the inner loop, which adds the low-rank part onto
            // the same diagonal element.
            sigma[i * c.d + i] = s2;
            for (std::size_t j = 0; j < c.d; ++j)
                for (std::size_t r = 0; r < view.rows.rows(); ++r)
                    sigma[i * c.d + j] += L(f.w) / p * L(view.rows(r, i)) * L(view.rows(r, j));
        }
        // Gaussian elimination on [Sigma | e], then e^T Sigma^-1 e.
        std::vector<L> e(c.d), y(c.d);
        // Elimination overwrites y with the solution, while e is kept unchanged for the final
        // product.
        for (std::size_t i = 0; i < c.d; ++i) e[i] = y[i] = L(x[i]) - L(f.mean[i]);
        // No pivoting is needed: Sigma is a positive multiple of the identity plus a positive
        // semidefinite part, so the pivots stay positive.
        for (std::size_t k = 0; k < c.d; ++k) {
            for (std::size_t i = k + 1; i < c.d; ++i) {
                const L m = sigma[i * c.d + k] / sigma[k * c.d + k];
                for (std::size_t j = k; j < c.d; ++j) sigma[i * c.d + j] -= m * sigma[k * c.d + j];
                y[i] -= m * y[k];
            }
        }
        // The test reads k before decrementing it, so the unsigned index runs from d - 1 down to 0
        // and the loop ends without using a wrapped value.
        for (std::size_t k = c.d; k-- > 0;) {
            for (std::size_t j = k + 1; j < c.d; ++j) y[k] -= sigma[k * c.d + j] * y[j];
            y[k] /= sigma[k * c.d + k];
        }
        L want = 0;
        for (std::size_t i = 0; i < c.d; ++i) want += e[i] * y[i];
        const T got = point(sub, f, std::span<const T>(x));
        // The tolerance is relative to the dense result, which is positive, and is looser for
        // float.
        EXPECT_NEAR(L(got), want, want * L(std::is_same_v<T, float> ? 1e-4 : 1e-10)) << c.d << " x " << c.ell;
    }
}

// An overflowed mean makes the score inf - inf. Reported as NaN, the gate fails, as every gate does on NaN.
TYPED_TEST(DistanceChi2, SubspaceScoreThatIsNaNStaysNaN) {
    using T = TypeParam;
    FdSketch<T> entry = sketch2<T>(4, {2, 2}, 0);
    entry.mean = {std::numeric_limits<T>::infinity(), 0};
    const std::vector<T> x{1, 1};
    const T score = point(subspace_gate<T>(1, 4), entry, std::span<const T>(x));
    EXPECT_TRUE(std::isnan(score));
    // Comparisons with NaN are false, so a gate has to ask whether the score is at most the
    // threshold; asking whether it is not above would let NaN through.
    EXPECT_FALSE(score <= T(1e30));  // never absorbed, whatever the threshold
}

// Tags are checked as integers too, so moving an alternative within the declaration shows up here.
// A default gate is Euclidean, and equality tells the two chi-square gates apart even with equal
// priors.
TEST(Distance, AbsorbKindTagsFollowTheDeclarationOrder) {
    using A = AbsorbKind<double>;
    EXPECT_EQ(A{}.tag(), A::Tag::Euclidean);
    EXPECT_EQ(A::of(A::Tag::Radius).tag(), A::Tag::Radius);
    EXPECT_EQ(static_cast<int>(chi2_gate<double>(1, 4).tag()), 6);
    EXPECT_EQ(static_cast<int>(subspace_gate<double>(1, 4).tag()), 7);
    EXPECT_EQ(subspace_gate<double>(1, 4), subspace_gate<double>(1, 4));
    EXPECT_NE(subspace_gate<double>(1, 4), chi2_gate<double>(1, 4));
    // A tag alone cannot supply the prior scale and count that this gate needs, so building it
    // from the tag is a program fault.
    EXPECT_THROW(A::of(A::Tag::Chi2), ProgramFault);
}

}  // namespace
}  // namespace sorvan
