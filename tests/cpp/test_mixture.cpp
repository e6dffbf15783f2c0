/*
 * Pins the scores a mixture gives a row: one log joint per component, made of the component's
 * stored log weight plus what its kernel adds. Models come either from the constructors, which
 * fold the normaliser into the log weight and prepare the kernel's arrays, or from literals that
 * set both by hand, so scoring can be checked apart from construction. Stationary covariances are
 * also scored directly, since they carry their own normaliser. The last part holds at compile
 * time: small probe kernels show which pieces the kernel concept demands. Most comparisons are
 * exact, so a reordered sum in the scoring code can fail them.
 */
#include "sorvan/labelling/mixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <limits>
#include <vector>

namespace sorvan {
namespace {

using Rows = std::vector<std::vector<double>>;
// The natural log of 2^-1022, the smallest normal double: -1022 * ln 2.
constexpr double LN_FLOOR = -708.3964185322641;
// The trailing underscore keeps the name clear of the NAN macro that cmath defines.
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Starts from an empty sequence, so the size of the result is entirely what log_joint made of it.
// The row is taken by value so that callers can pass a braced list.
std::vector<double> score(const Mixture& m, std::vector<double> x) {
    std::vector<double> s;
    m.log_joint<double>(x, s);
    return s;
}

TEST(MixtureDiagonal, UnitVariancesGiveMinusLogTwoPi) {
    const std::vector<double> w{1.0};
    const Mixture m = Mixture::diagonal<double>(w, Rows{{0, 0}}, Rows{{1, 1}});
    ASSERT_EQ(m.logw.size(), 1u);
    EXPECT_EQ(m.logw[0], -1.8378770664093453);
    const auto& k = std::get<Kernel::Diagonal>(m.kernel.form);
    EXPECT_EQ(k.inv_var, (Rows{{1, 1}}));
    EXPECT_EQ(m.kernel.tag(), 0u);
}

// Weights that are zero, negative or NaN are floored at 2^-1022, never -inf; no variance row keeps the
// normaliser out of the way.
class MixtureWeightFloor : public ::testing::TestWithParam<double> {};

// Each constructor gets one component of dimension 0, and the full one a log-determinant of 0, so
// the stored value is the log of the floored weight alone.
TEST_P(MixtureWeightFloor, LogWeightIsFiniteFloor) {
    const std::vector<double> w{GetParam()};
    EXPECT_EQ(Mixture::diagonal<double>(w, Rows{{}}, Rows{{}}).logw[0], LN_FLOOR);
    EXPECT_EQ(Mixture::stationary<double>(w, std::vector<double>{0.0}, {}).logw[0], LN_FLOOR);
    const std::vector<double> ld{0.0};
    EXPECT_EQ(Mixture::full<double>(w, Rows{}, {}, ld).logw[0], LN_FLOOR);
}

// 1e-320 is positive but subnormal, below 2^-1022, so it has to be raised as well; a check for
// weights <= 0 would let it through.
INSTANTIATE_TEST_SUITE_P(Weights, MixtureWeightFloor, ::testing::Values(0.0, -1.0, NAN_, 1e-320));

TEST(MixtureScoring, WorkedRows) {
    struct Case {
        const char* name;
        Mixture model;
        std::vector<double> row;
        double expected;
    };
    // The models are literals, so the first number is the log weight as scored. Diagonal: -0.5 *
    // (1 + 1) = -1. Vmf: (3, 4) has length 5, its cosine with (0.6, 0.8) is 0.36 + 0.64 = 1, and
    // the concentration 2 is added in full. Watson squares the cosine, so (2, 0) and (-2, 0) both
    // add 3. A zero row has no direction and must leave the bare log weight instead of dividing by
    // its length.
    const std::vector<Case> cases{
        {"diagonal", Mixture{{0.0}, Kernel{Kernel::Diagonal{{{0, 0}}, {{1, 1}}}}}, {1, 1}, -1.0},
        {"vmf zero row", Mixture{{-0.25}, Kernel{Kernel::Vmf{{{0.6, 0.8, 0}}, {2}}}}, {0, 0, 0}, -0.25},
        {"vmf cosine", Mixture{{-0.25}, Kernel{Kernel::Vmf{{{0.6, 0.8}}, {2}}}}, {3, 4}, -0.25 + 2.0},
        {"watson +", Mixture{{-0.5}, Kernel{Kernel::Watson{{{1, 0}}, {3}}}}, {2, 0}, -0.5 + 3.0},
        {"watson -", Mixture{{-0.5}, Kernel{Kernel::Watson{{{1, 0}}, {3}}}}, {-2, 0}, -0.5 + 3.0},
        {"watson zero row", Mixture{{-0.5}, Kernel{Kernel::Watson{{{1, 0}}, {3}}}}, {0, 0}, -0.5},
        {"full no rows", Mixture{{-2.0}, Kernel{Kernel::Full{{{}}, {{}}}}}, {}, -2.0},
    };
    for (const auto& c : cases) {
        const auto s = score(c.model, c.row);
        ASSERT_EQ(s.size(), 1u) << c.name;
        EXPECT_EQ(s[0], c.expected) << c.name;
    }
}

// With an identity factor the triangular solve returns the difference from the mean unchanged, so
// both kernels sum the same squares. For (0.5, -2, 7) and the first mean that is 0.25 + 16 + 16 =
// 32.25, giving -1.5 - 16.125 = -17.625.
TEST(MixtureScoring, FullWithIdentityFactorMatchesDiagonal) {
    const Rows eye{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const Mixture full{{-1.5, -0.5}, Kernel{Kernel::Full{{{1, 2, 3}, {-1, 0, 4}}, {eye, eye}}}};
    const Mixture diag{{-1.5, -0.5}, Kernel{Kernel::Diagonal{{{1, 2, 3}, {-1, 0, 4}}, {{1, 1, 1}, {1, 1, 1}}}}};
    for (const std::vector<double>& x : {std::vector<double>{0.5, -2, 7}, std::vector<double>{1, 2, 3}}) {
        EXPECT_EQ(score(full, x), score(diag, x));
    }
}

TEST(MixtureScoring, ScoresReplaceWhatTheSequenceHeld) {
    const Mixture m{{0.0, -1.0}, Kernel{Kernel::Diagonal{{{0}, {1}}, {{1}, {1}}}}};
    // Longer than the two components on purpose: appending or overwriting in place without
    // resizing would leave some of the nines behind.
    std::vector<double> s{9, 9, 9, 9, 9};
    const std::vector<double> x{1};
    m.log_joint<double>(x, s);
    EXPECT_EQ(s, (std::vector<double>{-0.5, -1.0}));
}

// A log weight of -inf marks a component that can win no row. Adding the finite kernel term must
// keep it at -inf and not disturb its neighbour, which scores -0.5 * 3 * 3 = -4.5.
TEST(MixtureScoring, EmptyComponentScoresMinusInfinity) {
    const Mixture m{{-INF, 0.0}, Kernel{Kernel::Diagonal{{{0}, {0}}, {{1}, {1}}}}};
    const auto s = score(m, {3});
    EXPECT_EQ(s[0], -INF);
    EXPECT_EQ(s[1], -4.5);
}

// The zero-row rule must not swallow this case: a NaN length also fails a test such as length > 0,
// and the row would then score as if it had no direction.
TEST(MixtureScoring, NanRowScoresNanForDirectionalKernels) {
    const Mixture m{{0.0}, Kernel{Kernel::Vmf{{{1, 0}}, {1}}}};
    EXPECT_TRUE(std::isnan(score(m, {NAN_, 1})[0]));
}

// Three log weights and three concentrations meet only two directions, so two scores come out and
// nothing is read past the shorter sequence.
TEST(MixtureScoring, CountIsTheShortestSequence) {
    const Mixture m{{0.0, 0.0, 0.0}, Kernel{Kernel::Vmf{{{1, 0}, {0, 1}}, {1, 1, 1}}}};
    EXPECT_EQ(score(m, {1, 0}).size(), 2u);
}

// Every kernel scores a float row exactly as the same row widened.
TEST(MixtureScoring, FloatRowScoresAsWidened) {
    // All models share two components in three dimensions. The loadings have one row for the first
    // component and two for the second, so the ranks differ within a model.
    const std::vector<double> w{0.3, 0.7};
    const Rows mu{{0.25, -1, 2}, {1, 1, 1}};
    const Rows var{{0.5, 2, 1.5}, {1, 3, 0.25}};
    const std::vector<Rows> loads{Rows{{0.5, 0.1, -0.2}}, Rows{{1, 0, 0}, {0.5, 0.5, 0}}};
    const std::vector<double> s2{0.4, 1.2};
    using SC = StationaryCov<double>;
    // One autoregressive and one Toeplitz component, so both covariance forms are scored. The 0.7
    // is not the log-determinant of the factor beside it (that would be 2 ln 0.72, about -0.66);
    // this is harmless here because both sides use the same number.
    const std::vector<SC> covs{SC{SC::Ar{{{}, {0.5}}, {1.0, 0.75}}},
                               SC{SC::Toeplitz{{{1.0, 0, 0}, {0.5, 0.8, 0}, {0.2, 0.3, 0.9}}, 0.7}}};
    const std::vector<Mixture> models{
        Mixture::diagonal<double>(w, mu, var),
        Mixture::low_rank<double>(w, mu, loads, s2),
        Mixture::factor_analysis<double>(w, mu, loads, var),
        Mixture::stationary<double>(w, std::vector<double>{0.5, -1}, covs),
        Mixture{{0.1, 0.2}, Kernel{Kernel::Watson{mu, {2, 3}}}},
    };
    const std::vector<float> xf{0.125f, -3.5f, 1.75f};
    const std::vector<double> xd(xf.begin(), xf.end());
    for (const auto& m : models) {
        std::vector<double> sf;
        std::vector<double> sd;
        m.log_joint<float>(xf, sf);
        m.log_joint<double>(xd, sd);
        // Exact equality demands that the row be widened before any arithmetic; a difference from
        // the mean taken in float could already round differently.
        EXPECT_EQ(sf, sd) << "tag " << m.kernel.tag();
    }
}

// A float fit builds the model its parameters, widened, would give.
TEST(MixtureConstructors, FloatParametersBuildTheWidenedModel) {
    const std::vector<float> wf{0.25f, 0.75f};
    const std::vector<std::vector<float>> muf{{0.5f, -1.25f}, {2, 3}};
    const std::vector<std::vector<float>> varf{{0.3f, 1.7f}, {2.5f, 0.1f}};
    const std::vector<std::vector<std::vector<float>>> loadf{{{0.3f, 0.9f}}, {{1.5f, -0.5f}}};
    const std::vector<float> s2f{0.2f, 0.6f};
    // The double parameters are widened from the float ones and not retyped, because 0.3f and 0.3
    // are different numbers. Widening is exact, so a score that differs must come from arithmetic
    // done in float during construction.
    const std::vector<double> wd(wf.begin(), wf.end());
    const std::vector<double> s2d(s2f.begin(), s2f.end());
    auto widen = [](const std::vector<std::vector<float>>& r) {
        Rows out;
        for (const auto& v : r) out.emplace_back(v.begin(), v.end());
        return out;
    };
    const std::vector<Rows> loadd{widen(loadf[0]), widen(loadf[1])};
    const std::vector<double> x{0.3, 0.4};
    EXPECT_EQ(score(Mixture::diagonal<float>(wf, muf, varf), x),
              score(Mixture::diagonal<double>(wd, widen(muf), widen(varf)), x));
    EXPECT_EQ(score(Mixture::low_rank<float>(wf, muf, loadf, s2f), x),
              score(Mixture::low_rank<double>(wd, widen(muf), loadd, s2d), x));
    EXPECT_EQ(score(Mixture::factor_analysis<float>(wf, muf, loadf, varf), x),
              score(Mixture::factor_analysis<double>(wd, widen(muf), loadd, widen(varf)), x));
}

TEST(MixtureConstructors, FullWithoutMeansUsesDimensionZero) {
    const std::vector<double> w{0.5};
    const std::vector<double> ld{3.0};
    // Without means the dimension is 0 and the ln(2 pi) term drops out, leaving ln 0.5 - 0.5 * 3.
    EXPECT_EQ(Mixture::full<double>(w, Rows{}, {}, ld).logw[0], std::log(0.5) - 1.5);
}

// The normaliser belongs to each covariance's loglik, so adding it to the log weight too would
// count it twice.
TEST(MixtureConstructors, StationaryLogWeightHasNoNormaliser) {
    const std::vector<double> w{0.25, 0.75};
    const Mixture m = Mixture::stationary<double>(w, std::vector<double>{1, 2}, {});
    EXPECT_EQ(m.logw, (std::vector<double>{std::log(0.25), std::log(0.75)}));
}

// A loading matrix whose small matrix does not factor (NaN entry) or no loadings at all leave the noise-only
// Gaussian: empty loads and factor, and the isotropic normaliser.
TEST(MixtureConstructors, LowRankFallsBackToIsotropicNoise) {
    const std::vector<double> w{0.5, 0.5};
    const Rows mu{{1, 2, 3}, {0, 0, 0}};
    const std::vector<Rows> loads{Rows{{NAN_, 1, 0}}, Rows{}};
    const std::vector<double> s2{2.0, 2.0};
    const Mixture m = Mixture::low_rank<double>(w, mu, loads, s2);
    const auto& k = std::get<Kernel::LowRank>(m.kernel.form);
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_TRUE(k.loads[c].empty());
        EXPECT_TRUE(k.m_chol[c].empty());
        EXPECT_EQ(k.inv_noise[c], 0.5);
        // The isotropic normaliser in three dimensions with noise 2: -0.5 * (3 ln 2 + 3 ln(2 pi)),
        // on top of the log weight.
        EXPECT_EQ(m.logw[c], std::log(0.5) + (-0.5) * (3 * std::log(2.0) + 3 * 1.8378770664093453));
    }
    // The squared distances are 1 + 0 + 1 = 2 and 4 + 4 + 4 = 12; with inverse noise 0.5 the
    // kernel adds -0.5 and -3.
    const auto s = score(m, {2, 2, 2});
    EXPECT_EQ(s[0], m.logw[0] + 0.5 * (-0.5 * 2.0));
    EXPECT_EQ(s[1], m.logw[1] + 0.5 * (-0.5 * 12.0));
}

TEST(MixtureConstructors, FactorAnalysisFloorsZeroNoise) {
    const std::vector<double> w{1.0};
    const Mixture m =
        Mixture::factor_analysis<double>(w, Rows{{0, 0}}, std::vector<Rows>{Rows{}}, Rows{{0.0, 4.0}});
    const auto& k = std::get<Kernel::FactorAnalysis>(m.kernel.form);
    // This is 2^1022, the inverse of the floor 2^-1022. Dividing by the zero itself would give
    // infinity, and a row exactly on the mean would then score 0 * inf = NaN.
    EXPECT_EQ(k.inv_noise[0][0], 4.49423283715579e+307);
    EXPECT_EQ(k.inv_noise[0][1], 0.25);
}

// The autoregressive likelihood through its innovations, written out term by term.
TEST(StationaryCovLoglik, AutoregressiveInnovations) {
    using SC = StationaryCov<double>;
    const double v0 = 1.5;
    // Order 0 has no coefficients, so every value is its own innovation with variance v0.
    const SC order0{SC::Ar{{{}}, {v0}}};
    const std::vector<double> c{0.5, -1.0, 2.0};
    double expect0 = 0;
    for (double ct : c) expect0 += (ct * ct / v0 + std::log(v0 * 6.283185307179586)) * -0.5;
    EXPECT_EQ(order0.loglik(c), expect0);

    const double a = 0.6;
    const double v1 = 0.8;
    const SC order1{SC::Ar{{{}, {a}}, {v0, v1}}};
    // The first value has no predecessor and uses the order-0 entry; the later ones are predicted
    // as a times the value before. With a = 0.6 the innovations are 0.5, -1 - 0.3 = -1.3 and 2 +
    // 0.6 = 2.6. Order 1 is the highest stored, so v1 serves every value from the second on.
    const double e[3] = {c[0], c[1] - a * c[0], c[2] - a * c[1]};
    const double v[3] = {v0, v1, v1};
    double expect1 = 0;
    for (int t = 0; t < 3; ++t) expect1 += (e[t] * e[t] / v[t] + std::log(v[t] * 6.283185307179586)) * -0.5;
    EXPECT_EQ(order1.loglik(c), expect1);
    // An empty row is an empty sum, not an error.
    EXPECT_EQ(order1.loglik(std::vector<double>{}), 0.0);
}

TEST(StationaryCovLoglik, EmptyToeplitzIsHalfLogdet) {
    using SC = StationaryCov<double>;
    const SC t{SC::Toeplitz{{}, 3.0}};
    // With no values there is neither a quadratic nor a ln(2 pi) term, so only -0.5 * 3 stays. The
    // mixture below adds ln 1 = 0 to it.
    EXPECT_EQ(t.loglik(std::vector<double>{}), -1.5);
    const Mixture m = Mixture::stationary<double>(std::vector<double>{1.0}, std::vector<double>{0.0}, {t});
    EXPECT_EQ(score(m, {}), (std::vector<double>{-1.5}));
}

// The single-precision form runs in float with the float constants.
TEST(StationaryCovLoglik, SinglePrecisionComputesInFloat) {
    using SF = StationaryCov<float>;
    const SF ar{SF::Ar{{{}}, {2.0f}}};
    const std::vector<float> c{0.5f, 1.5f};
    // The sum is accumulated in float, with 2 pi rounded to float. Going through double and
    // rounding at the end could differ in the last bit.
    float expect = 0.0f;
    for (float ct : c) expect += (ct * ct / 2.0f + std::log(2.0f * 6.2831854820251465f)) * -0.5f;
    EXPECT_EQ(ar.loglik(c), expect);
    const SF t{SF::Toeplitz{{{2.0f}}, std::log(4.0f)}};
    // The factor is 2, so its log-determinant is ln 4 and the solve gives z = 0.5 / 2 = 0.25.
    const float z = 0.25f;
    EXPECT_EQ(t.loglik(std::vector<float>{0.5f}), -0.5f * (std::log(4.0f) + 1.0f * 1.8378770351409912f + z * z));
}

TEST(StationaryCovLoglik, WidenedKeepsEveryValue) {
    using SF = StationaryCov<float>;
    const SF ar{SF::Ar{{{}, {0.1f}}, {1.3f, 0.7f}}};
    const auto w = ar.widened();
    const auto& a = std::get<StationaryCov<double>::Ar>(w.form);
    // The widened value is 0.1f exactly, which is not the double 0.1.
    EXPECT_EQ(a.phi[1][0], static_cast<double>(0.1f));
    EXPECT_EQ(a.v[1], static_cast<double>(0.7f));
}

// The interface a kernel is held to refuses a kernel that leaves out a piece: a test-only kernel built from every
// piece passes, and each variant below lacks exactly one.
namespace interface {

using mixture::Problem;
using mixture::SparseRow;

// Each flag removes or breaks one piece. HasSparseFlag is true wherever this primary template is
// used, since false selects the specialisation below.
template <bool HasSparseFlag, bool Splits, bool HasSparseLabel, bool HasCheck, bool FieldsMatch>
struct Probe {
    std::vector<double> values;
    std::vector<double> more;

    static constexpr std::string_view name = "Probe";
    static constexpr std::string_view fields[] = {"values", "more"};
    // The two branches return tuples of different types, which works only because if constexpr
    // discards the other one. With FieldsMatch false there are two field names but one member
    // pointer, the mismatch the concept has to refuse.
    static constexpr auto members = [] {
        if constexpr (FieldsMatch) {
            return std::tuple{&Probe::values, &Probe::more};
        } else {
            return std::tuple{&Probe::values};
        }
    }();
    static constexpr bool sparse = Splits;

    std::size_t components() const noexcept { return values.size(); }
    bool finite() const noexcept { return true; }
    template <class T>
    void log_joint(std::span<const double>, std::span<const T>, std::vector<double>&) const {}
    // The requires clause takes the function out of overload resolution when the flag is false, so
    // the concept sees it as absent instead of failing to compile.
    Problem check_loaded(std::size_t, std::size_t) const
        requires HasCheck
    {
        return {};
    }
    Problem check_values(const mixture::detail::Scale&) const
        requires HasCheck
    {
        return {};
    }
    std::vector<double> sparse_base() const { return {}; }
    std::int64_t sparse_label(std::span<const double>, std::span<const double>, SparseRow) const
        requires HasSparseLabel
    {
        return 0;
    }
    void require_covers(std::uint64_t) const {}
};

// Without a `sparse` flag the kernel does not say whether it splits over stored entries.
template <bool Splits, bool HasSparseLabel, bool HasCheck, bool FieldsMatch>
struct Probe<false, Splits, HasSparseLabel, HasCheck, FieldsMatch> {
    std::vector<double> values;
    static constexpr std::string_view name = "Probe";
    static constexpr std::string_view fields[] = {"values"};
    static constexpr auto members = std::tuple{&Probe::values};
    std::size_t components() const noexcept { return values.size(); }
    bool finite() const noexcept { return true; }
    template <class T>
    void log_joint(std::span<const double>, std::span<const T>, std::vector<double>&) const {}
    Problem check_loaded(std::size_t, std::size_t) const { return {}; }
    Problem check_values(const mixture::detail::Scale&) const { return {}; }
};

static_assert(mixture::MixtureKernel<Probe<true, true, true, true, true>>);
static_assert(mixture::MixtureKernel<Probe<true, false, false, true, true>>);  // no sparse score, and says so
static_assert(!mixture::MixtureKernel<Probe<false, false, false, true, true>>);
// Claiming to split over stored entries obliges a kernel to have sparse_label; the accepted probe
// two lines up lacks it too, but its flag is false.
static_assert(!mixture::MixtureKernel<Probe<true, true, false, true, true>>);
static_assert(!mixture::MixtureKernel<Probe<true, true, true, false, true>>);
static_assert(!mixture::MixtureKernel<Probe<true, true, true, true, false>>);

}  // namespace interface

}  // namespace
}  // namespace sorvan
