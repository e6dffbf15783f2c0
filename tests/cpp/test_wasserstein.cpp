#include "sorvan/wasserstein.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "sorvan/fault.hpp"
#include "sorvan/random.hpp"

namespace sorvan::wasserstein {
namespace {

using Rows = std::vector<std::vector<double>>;
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();

double solve(const std::vector<double>& a, const std::vector<double>& b, const Rows& cost) {
    return transport(a, b, linalg::MatrixRef<double>(cost));
}

// ------------------------------------------------------------------ transport

struct TransportCase {
    std::string name;
    std::vector<double> a, b;
    Rows cost;
    double expected;
};

class TransportWorked : public ::testing::TestWithParam<TransportCase> {};

// Each result is exact: the plans the rules lead to are known, so the cost is compared bit for bit.
TEST_P(TransportWorked, CostOfTheFinalPlan) {
    const TransportCase& c = GetParam();
    EXPECT_EQ(solve(c.a, c.b, c.cost), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportWorked,
    ::testing::Values(
        // The corner plan ships 0.25, 0.5, 0.25 and is optimal: half the mass crosses.
        TransportCase{"OptimalCorner", {0.25, 0.75}, {0.75, 0.25}, {{0, 3}, {3, 0}}, 1.5},
        // The tie at (0, 0) moves down and leaves a degenerate basic cell.
        TransportCase{"TieMovesDown", {0.5, 0.5}, {0.5, 0.5}, {{0, 1}, {1, 0}}, 0.0},
        // The corner plan costs 1; one pivot through the degenerate cell finds 0.
        TransportCase{"OnePivot", {0.5, 0.5}, {0.5, 0.5}, {{1, 0}, {0, 1}}, 0.0},
        TransportCase{"OneSupply", {1.0}, {0.25, 0.75}, {{2, 4}}, 3.5},
        TransportCase{"OneDemand", {0.25, 0.75}, {1.0}, {{2}, {4}}, 3.5},
        // The surplus of the larger side stays unshipped.
        TransportCase{"UnequalTotals", {1.0, 1.0}, {1.0}, {{3}, {5}}, 3.0},
        TransportCase{"ZeroSupply", {0.0, 1.0}, {0.5, 0.5}, {{0, 0}, {1, 2}}, 1.5},
        // Reduced cost -5e-13 lies within the tolerance: no pivot, 0.5 instead of 0.5 - 2.5e-13.
        TransportCase{"WithinTolerance", {0.5, 0.5}, {0.5, 0.5}, {{1, 1 - 5e-13}, {0, 0}}, 0.5},
        TransportCase{"BeyondTolerance", {0.5, 0.5}, {0.5, 0.5}, {{1, 1 - 2e-12}, {0, 0}}, 0.5 * (1 - 2e-12)}),
    [](const auto& info) { return info.param.name; });

// Uniform square problems are assignment problems: the optimum is the cheapest permutation over k.
TEST(Transport, UniformSquareEqualsBestPermutation) {
    SplitMix64 rng(7);
    for (std::size_t k = 1; k <= 7; ++k) {
        for (int trial = 0; trial < 20; ++trial) {
            Rows cost(k, std::vector<double>(k));
            for (auto& row : cost) {
                for (double& c : row) c = rng.uniform() * 10.0;
            }
            std::vector<std::size_t> perm(k);
            std::iota(perm.begin(), perm.end(), 0);
            double best = std::numeric_limits<double>::infinity();
            do {
                double s = 0.0;
                for (std::size_t i = 0; i < k; ++i) s += cost[i][perm[i]];
                best = std::min(best, s);
            } while (std::next_permutation(perm.begin(), perm.end()));
            const std::vector<double> u(k, 1.0 / static_cast<double>(k));
            EXPECT_NEAR(solve(u, u, cost), best / static_cast<double>(k), 1e-12) << "k " << k << " trial " << trial;
        }
    }
}

TEST(Transport, ShortCostMatrixIsAProgramFault) {
    EXPECT_THROW(solve({0.5, 0.5}, {1.0}, {{1}}), ProgramFault);
    EXPECT_THROW(solve({1.0}, {0.5, 0.5}, {{1}}), ProgramFault);
    EXPECT_THROW(solve({}, {1.0}, {}), ProgramFault);
}

// ------------------------------------------------------------------ mixture_w2

// One mixture with its own storage: diagonal spreads when `full` is empty.
struct Mix {
    std::vector<double> w;
    Rows means;
    Rows diag;
    std::vector<Rows> full;
};

std::vector<Spread> spreads_of(const Mix& m) {
    std::vector<Spread> out;
    for (const auto& v : m.diag) out.push_back(Spread{Spread::Diagonal{v}});
    for (const auto& mat : m.full) out.push_back(Spread{Spread::Full{linalg::MatrixRef<double>(mat)}});
    return out;
}

std::optional<double> w2(const Mix& a, const Mix& b) {
    const std::vector<Spread> sa = spreads_of(a), sb = spreads_of(b);
    return mixture_w2({a.w, linalg::MatrixRef<double>(a.means), sa}, {b.w, linalg::MatrixRef<double>(b.means), sb});
}

// The same mixture with its variances as diagonal matrices.
Mix as_full(Mix m) {
    for (const auto& v : m.diag) {
        Rows mat(v.size(), std::vector<double>(v.size(), 0.0));
        for (std::size_t t = 0; t < v.size(); ++t) mat[t][t] = v[t];
        m.full.push_back(mat);
    }
    m.diag.clear();
    return m;
}

const Mix TWO{{1, 3}, {{0, 0}, {3, 4}}, {{1, 1}, {4, 9}}, {}};

TEST(MixtureW2, UnusableInputGivesNoValue) {
    const Mix good{{1}, {{0, 0}}, {{1, 1}}, {}};
    struct Case {
        const char* name;
        Mix a;
    };
    const Case cases[] = {
        {"no component", Mix{{}, {}, {}, {}}},
        {"fewer means than weights", Mix{{1, 1}, {{0, 0}}, {{1, 1}, {1, 1}}, {}}},
        {"fewer spreads than weights", Mix{{1, 1}, {{0, 0}, {0, 0}}, {{1, 1}}, {}}},
        {"ragged means", Mix{{1, 1}, {{0, 0}, {0}}, {{1, 1}, {1, 1}}, {}}},
        {"spread of another dimension", Mix{{1}, {{0, 0}}, {{1, 1, 1}}, {}}},
        {"other dimension than b", Mix{{1}, {{0, 0, 0}}, {{1, 1, 1}}, {}}},
        {"no positive weight", Mix{{0, -1, NAN_}, {{0, 0}, {0, 0}, {0, 0}}, {{1, 1}, {1, 1}, {1, 1}}, {}}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(w2(c.a, good).has_value()) << c.name;
        EXPECT_FALSE(w2(good, c.a).has_value()) << c.name;
    }
}

TEST(MixtureW2, IdenticalMixturesAreExactlyZero) {
    EXPECT_EQ(w2(TWO, TWO), 0.0);
    EXPECT_EQ(w2(as_full(TWO), TWO), 0.0);
    // A covariance whose square root carries rounding: 1e-8 of the spread without the equality shortcut.
    const Mix full{{0.3, 0.7},
                   {{0.5, -1}, {2, 0.25}},
                   {},
                   {{{2.1, 0.7}, {0.7, 1.3}}, {{0.9, -0.35}, {-0.35, 3.2}}}};
    EXPECT_EQ(w2(full, full), 0.0);
}

TEST(MixtureW2, HalfTheMassCrossesBetweenTwoComponents) {
    // Pair cost of (0, 0), var (1, 1) against (3, 4), var (4, 9): 25 + (1 - 2)^2 + (1 - 3)^2 = 30.
    Mix swapped = TWO;
    swapped.w = {3, 1};
    EXPECT_EQ(w2(TWO, swapped), std::sqrt(15.0));
    // The full path agrees to rounding.
    EXPECT_NEAR(*w2(as_full(TWO), swapped), std::sqrt(15.0), 1e-12);
    EXPECT_NEAR(*w2(TWO, as_full(swapped)), std::sqrt(15.0), 1e-12);
}

TEST(MixtureW2, WeightsAreClampedAndNormalised) {
    Mix b{{2, 1}, {{1, 0}, {0, 5}}, {{2, 3}, {1, 1}}, {}};
    const double base = *w2(TWO, b);
    for (const std::vector<double>& w : {std::vector<double>{2, 6}, {0.125, 0.375}}) {
        Mix scaled = TWO;
        scaled.w = w;
        EXPECT_EQ(*w2(scaled, b), base);
    }
    // Negative and NaN weights act as 0.
    Mix one = TWO, negative = TWO, nan = TWO;
    one.w = {1, 0};
    negative.w = {1, -1};
    nan.w = {1, NAN_};
    EXPECT_EQ(*w2(negative, b), *w2(one, b));
    EXPECT_EQ(*w2(nan, b), *w2(one, b));
}

TEST(MixtureW2, NegativeAndNaNVariancesActAsZero) {
    const Mix zero{{1}, {{0}}, {{0}}, {}};
    const Mix b{{1}, {{2}}, {{9}}, {}};
    EXPECT_EQ(w2(zero, b), std::sqrt(4.0 + 9.0));
    EXPECT_EQ(w2(Mix{{1}, {{0}}, {{-1}}, {}}, b), w2(zero, b));
    EXPECT_EQ(w2(Mix{{1}, {{0}}, {{NAN_}}, {}}, b), w2(zero, b));
}

TEST(MixtureW2, NoDimensionsCostNothing) {
    const Mix a{{1, 2}, {{}, {}}, {{}, {}}, {}};
    EXPECT_EQ(w2(a, as_full(a)), 0.0);
}

TEST(MixtureW2, FullPairMatchesTheTwoByTwoClosedForm) {
    // For 2 x 2 matrices tr (R B R)^(1/2) = sqrt(tr(AB) + 2 sqrt(det A det B)); here tr(AB) = 8, det A det B = 9.
    const Mix a{{1}, {{0, 0}}, {}, {{{2, 1}, {1, 2}}}};
    const Mix b{{1}, {{1, 0}}, {}, {{{3, 0}, {0, 1}}}};
    const double expected = std::sqrt(1.0 + (4.0 + 4.0) - 2.0 * std::sqrt(14.0));
    EXPECT_NEAR(*w2(a, b), expected, 1e-14);
    // Diagonal against full takes the dense path on one side only.
    const Mix b_diag{{1}, {{1, 0}}, {{3, 1}}, {}};
    EXPECT_NEAR(*w2(a, b_diag), expected, 1e-14);
}

TEST(MixtureW2, ShortFullRowsAreAProgramFault) {
    const Mix a{{1}, {{0, 0}}, {}, {{{2, 1}, {1}}}};
    EXPECT_THROW((void)w2(a, a), ProgramFault);
}

// Mixtures scaled to the safe magnitudes: the distance stays finite and, with power-of-two factors, scales exactly
// (means by f multiply it by f; covariances by 4^e multiply it by 2^e).
TEST(MixtureW2, SafeMagnitudesKeepTheDistanceFinite) {
    const SafeMagnitudes limit = safe_magnitudes(3, 4);
    const double f_mean = std::exp2(std::floor(std::log2(limit.mean)));
    const double f_cov = std::exp2(2.0 * std::floor(std::log2(limit.covariance) / 2.0));
    const auto scaled = [](Mix m, double mean_factor, double cov_factor) {
        for (auto& row : m.means)
            for (double& x : row) x *= mean_factor;
        for (auto& row : m.diag)
            for (double& x : row) x *= cov_factor;
        for (auto& mat : m.full)
            for (auto& row : mat)
                for (double& x : row) x *= cov_factor;
        return m;
    };
    const Mix a{{1, limit.weight},
                {{1, -1, 1}, {-1, -1, -1}},
                {},
                {{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {{1, 0.5, 0}, {0.5, 1, 0}, {0, 0, 1}}}};
    const Mix b{{limit.weight, 1}, {{-1, 1, -1}, {1, 1, 1}}, {{1, 0, 1}, {0, 1, 1}}, {}};

    const double means_only = *w2(scaled(a, 1, 0), scaled(b, 1, 0));
    EXPECT_EQ(*w2(scaled(a, f_mean, 0), scaled(b, f_mean, 0)), means_only * f_mean);
    const double spreads_only = *w2(scaled(a, 0, 1), scaled(b, 0, 1));
    EXPECT_NEAR(*w2(scaled(a, 0, f_cov), scaled(b, 0, f_cov)) / std::sqrt(f_cov), spreads_only,
                1e-12 * spreads_only);
    EXPECT_TRUE(std::isfinite(*w2(scaled(a, f_mean, f_cov), scaled(b, f_mean, f_cov))));
}

}  // namespace
}  // namespace sorvan::wasserstein
