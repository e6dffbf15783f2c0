#include "sorvan/diagnostics/wasserstein.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "sorvan/base/fault.hpp"
#include "sorvan/base/random.hpp"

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

// The method as first written: dense basis flags, potentials from a walk of the whole tree and a scan of every cell
// at every iteration, the cycle by a search from the entering column. Slow and plainly faithful to the rules; the
// solver, which recomputes only what a pivot changes and passes over cells that cannot enter, must match it bit for
// bit, because the pivot sequence decides the rounding of every flow.
double textbook_transport(const std::vector<double>& a, const std::vector<double>& b, const Rows& cost) {
    const std::size_t na = a.size(), nb = b.size(), n = na + nb;
    std::vector<double> flow(na * nb, 0.0), s = a, d = b;
    std::vector<char> basic(na * nb, 0);
    for (std::size_t i = 0, j = 0;;) {
        const double x = std::isnan(s[i]) ? d[j] : std::isnan(d[j]) ? s[i] : (d[j] < s[i] ? d[j] : s[i]);
        flow[i * nb + j] = x;
        basic[i * nb + j] = 1;
        s[i] -= x;
        d[j] -= x;
        if (i + 1 == na && j + 1 == nb) break;
        if (j + 1 == nb || (s[i] <= d[j] && i + 1 < na)) {
            ++i;
        } else {
            ++j;
        }
    }
    // Nodes: rows 0..na-1, columns na..n-1, joined by the basic cells.
    const auto neighbours = [&](std::size_t x) {
        std::vector<std::size_t> out;
        for (std::size_t y = 0; y < (x < na ? nb : na); ++y) {
            if (x < na ? basic[x * nb + y] : basic[y * nb + (x - na)]) out.push_back(x < na ? na + y : y);
        }
        return out;
    };
    const auto at = [&](std::size_t x, std::size_t y) { return x < na ? x * nb + (y - na) : y * nb + (x - na); };
    const std::uint64_t cap = 64 * (std::uint64_t{na} * nb + na + nb);
    for (std::uint64_t iteration = 1;; ++iteration) {
        std::vector<double> pot(n, 0.0);
        std::vector<char> seen(n, 0);
        std::vector<std::size_t> stack{0};
        seen[0] = 1;
        while (!stack.empty()) {
            const std::size_t x = stack.back();
            stack.pop_back();
            for (const std::size_t y : neighbours(x)) {
                if (seen[y]) continue;
                seen[y] = 1;
                pot[y] = cost[x < na ? x : y][(x < na ? y : x) - na] - pot[x];
                stack.push_back(y);
            }
        }
        std::size_t ie = na, je = 0;
        for (std::size_t i = 0; i < na && ie == na; ++i) {
            for (std::size_t j = 0; j < nb; ++j) {
                if (!basic[i * nb + j] && (cost[i][j] - pot[i]) - pot[na + j] < -1e-12) {
                    ie = i;
                    je = j;
                    break;
                }
            }
        }
        if (ie == na) break;
        std::vector<std::size_t> parent(n, n);
        std::fill(seen.begin(), seen.end(), 0);
        stack.assign(1, na + je);
        seen[na + je] = 1;
        while (!stack.empty() && stack.back() != ie) {
            const std::size_t x = stack.back();
            stack.pop_back();
            for (const std::size_t y : neighbours(x)) {
                if (seen[y]) continue;
                seen[y] = 1;
                parent[y] = x;
                stack.push_back(y);
            }
        }
        std::vector<std::size_t> cycle{ie * nb + je};
        for (std::size_t x = ie; x != na + je; x = parent[x]) cycle.push_back(at(x, parent[x]));
        double theta = std::numeric_limits<double>::infinity();
        std::size_t leaving = cycle.size();
        for (std::size_t p = 1; p < cycle.size(); p += 2) {
            if (flow[cycle[p]] < theta) {
                theta = flow[cycle[p]];
                leaving = p;
            }
        }
        if (leaving == cycle.size()) break;
        for (std::size_t p = 0; p < cycle.size(); ++p) flow[cycle[p]] += p % 2 == 0 ? theta : -theta;
        basic[cycle[0]] = 1;
        basic[cycle[leaving]] = 0;
        flow[cycle[leaving]] = 0.0;
        if (iteration >= cap) break;
    }
    double total = -0.0;
    for (std::size_t c = 0; c < na * nb; ++c) total = total + flow[c] * cost[c / nb][c % nb];
    return total;
}

struct Family {
    std::string name;
    std::size_t na, nb;
};

class TransportPivots : public ::testing::TestWithParam<Family> {};

// Problems of each kind where passing over cells could go wrong: many degenerate pivots and reduced costs of exactly
// 0, rounding in the potentials above the entering tolerance (for "Far", many cells tie at the lowest cost, and which
// of them enter depends on the last bits of the potentials), flows tying on the cycle so that the leaving rule decides
// (weights on a coarse grid for "Dyadic"), rows of several runs with a short tail, negative and non-finite costs,
// costs too large for bounds.
TEST_P(TransportPivots, SameResultBitsAsTheTextbookMethod) {
    const Family& f = GetParam();
    SplitMix64 rng(f.na * 1000 + f.nb);
    std::vector<double> a(f.na), b(f.nb), x(f.na), y(f.nb);
    const bool equal = f.name == "Ties" || f.name == "EqualWeights";
    for (double& w : a) w = equal ? 1.0 : rng.uniform() + 0.05;
    for (double& w : b) w = equal ? 1.0 : rng.uniform() + 0.05;
    if (f.name == "EmptySupplies") {
        for (std::size_t i = 0; i < f.na; i += 3) a[i] = 0.0;
    }
    const double ta = std::accumulate(a.begin(), a.end(), 0.0), tb = std::accumulate(b.begin(), b.end(), 0.0);
    for (double& w : a) w /= ta;
    for (double& w : b) w /= tb;
    if (f.name == "UnequalTotals") a[0] += 0.25;
    if (f.name == "Dyadic") {
        for (double& w : a) w = std::round(w * 16.0 * f.na) / (16.0 * f.na);
        for (double& w : b) w = std::round(w * 16.0 * f.nb) / (16.0 * f.nb);
    }
    if (f.name == "NaNSupply") a[1] = NAN_;
    for (double& t : x) t = rng.uniform() * 8.0;
    for (double& t : y) t = rng.uniform() * 8.0;
    Rows cost(f.na, std::vector<double>(f.nb));
    for (std::size_t i = 0; i < f.na; ++i) {
        for (std::size_t j = 0; j < f.nb; ++j) {
            double c = rng.uniform() * 10.0;
            if (f.name == "Ties") c = std::floor(c / 2.5);
            if (f.name == "SquaredDistances" || f.name == "EqualWeights") c = (x[i] - y[j]) * (x[i] - y[j]);
            if (f.name == "Far") c = rng.uniform() < 0.3 ? 1e6 : 1e6 * (1.0 + 0.1 * c);
            if (f.name == "Negative") c -= 5.0;
            if (f.name == "NonFinite" && rng.uniform() < 0.02) c = rng.uniform() < 0.5 ? INFINITY : NAN_;
            if (f.name == "Huge") c *= 1e305;
            cost[i][j] = c;
        }
    }
    const double want = textbook_transport(a, b, cost), got = solve(a, b, cost);
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got));
    } else {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << got << " vs " << want;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, TransportPivots,
    ::testing::Values(Family{"Continuous", 40, 40}, Family{"Continuous", 45, 97}, Family{"Continuous", 130, 20},
                      Family{"Ties", 60, 60}, Family{"SquaredDistances", 80, 80}, Family{"EqualWeights", 64, 65},
                      Family{"Far", 30, 30}, Family{"Far", 50, 45}, Family{"Dyadic", 40, 40},
                      Family{"EmptySupplies", 40, 45}, Family{"UnequalTotals", 30, 40}, Family{"Negative", 45, 40},
                      Family{"NonFinite", 30, 30}, Family{"NaNSupply", 20, 25}, Family{"Huge", 25, 25}),
    [](const auto& info) {
        return info.param.name + std::to_string(info.param.na) + "x" + std::to_string(info.param.nb);
    });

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
