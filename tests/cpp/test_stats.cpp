/*
 * Compares the chi-square quantile and the log-gamma function with reference tables, then checks
 * the quantile at the edges of its domain. Both tables are walked row by row, and a failure prints
 * its arguments. Invalid arguments must raise a ProgramFault with an exact message, while a result
 * too small for a double is a plain zero.
 */
#include "sorvan/base/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "sorvan/base/fault.hpp"

namespace sorvan {
namespace {

struct QuantileCase {
    std::uint64_t df;
    double p;
    double expected;
};

struct LnGammaCase {
    double x;
    double expected;
};

// Printed by tests/cpp/data/make_stats_ref.py (scipy.stats.chi2.ppf and math.lgamma).
const QuantileCase QUANTILE_CASES[] = {
    {1, 0.95, 3.841458820694124},
    {2, 0.95, 5.991464547107979},
    {3, 0.95, 7.814727903251179},
    {10, 0.95, 18.307038053275146},
    {100, 0.95, 124.34211340400407},
    {1, 0.5, 0.454936423119572},
    {2, 0.5, 1.386294361119891},
    {4, 0.5, 3.3566939800333224},
    {4, 0.49999999, 3.356693916200348},
    {1, 0.01, 0.00015708785790970184},
    {2, 0.01, 0.020100671707002873},
    {7, 0.01, 1.2390423055679298},
    {7, 0.99, 18.475306906582357},
    {1, 0.999999, 23.92812697687947},
    {5, 1e-12, 5.124643496830541e-05},
    {1, 1e-12, 1.5707963267948931e-24},
    {30, 1e-06, 6.200293738343595},
    {30, 0.999, 59.70306430442994},
    {64, 0.9, 78.8596424991116},
    {1000, 0.95, 1074.679448803441},
    {100000, 0.999, 101387.69553252945},
};

// At 171.5 the result, 709.14, is just below the log of the largest double, 709.78; at 10000 gamma
// itself would overflow.
const LnGammaCase LN_GAMMA_CASES[] = {
    {10.0, 12.801827480081467},
    {1.0, 0.0},
    {2.0, 0.0},
    {0.25, 1.2880225246980772},
    {0.5, 0.5723649429247004},
    {0.75, 0.203280951431295},
    {1.5, -0.12078223763524543},
    {3.7, 1.4280723266653883},
    {30.0, 71.257038967168},
    {171.5, 709.1431630309282},
    {10000.0, 82099.71749644238},
    {0.001, 6.907178885383854},
    {-1.5, 0.8600470153764812},
};

TEST(Stats, Chi2QuantileMatchesScipy) {
    for (const auto& c : QUANTILE_CASES) {
        const double got = stats::chi2_quantile(c.df, c.p);
        // The tolerance is purely relative, as an absolute one would accept 0 for the expected
        // 1.57e-24.
        EXPECT_NEAR(got, c.expected, 1e-11 * c.expected) << "df=" << c.df << " p=" << c.p;
    }
}

TEST(Stats, Chi2QuantileReturnsZeroWhenTheStartUnderflows) {
    // For df 1 and small p the quantile is near p^2 * pi / 2, here about 1.6e-400, below the
    // smallest positive double.
    EXPECT_EQ(stats::chi2_quantile(1, 1e-200), 0.0);
}

TEST(Stats, Chi2QuantileOutsideItsDomainIsAProgramFault) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Bad {
        std::uint64_t df;
        double p;
        const char* message;
    };
    const Bad cases[] = {
        {0, 0.95, "degrees of freedom must be >= 1"},
        {0, nan, "degrees of freedom must be >= 1"},  // df is checked first
        {2, 0.0, "p must be in (0, 1)"},
        {2, 1.0, "p must be in (0, 1)"},
        {2, -0.5, "p must be in (0, 1)"},
        {2, 1.5, "p must be in (0, 1)"},
        {2, nan, "p must be in (0, 1)"},
        {2, inf, "p must be in (0, 1)"},
    };
    for (const auto& c : cases) {
        try {
            stats::chi2_quantile(c.df, c.p);
            // ADD_FAILURE does not return, so the remaining cases still run.
            ADD_FAILURE() << "no fault for df=" << c.df << " p=" << c.p;
        } catch (const ProgramFault& f) {
            EXPECT_EQ(std::string(f.what()), c.message) << "df=" << c.df << " p=" << c.p;
        }
    }
}

TEST(Stats, LnGammaMatchesLgamma) {
    for (const auto& c : LN_GAMMA_CASES) {
        // The absolute part is needed at x = 1 and x = 2, where the expected value is 0 and a
        // relative tolerance would vanish.
        EXPECT_NEAR(stats::ln_gamma(c.x), c.expected, 1e-14 + 1e-14 * std::abs(c.expected)) << "x=" << c.x;
    }
}

}  // namespace
}  // namespace sorvan
