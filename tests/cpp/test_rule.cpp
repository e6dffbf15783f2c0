/*
 * Checks how a PointRule assigns labels and membership tables to rows, whichever variant it holds:
 * Centers, Fuzzy, Posterior, Lorentz or Projected. Small helpers build seeded rows and sample
 * rules, and the tests compare different routes to the same answer: large batches against single
 * rows, float against double, sparse against dense, a projection against its inner rule. The
 * remaining tests pin hand-worked cases, such as ties, NaN, empty input and inputs that must raise
 * ProgramFault. Single-row labelling takes a scratch vector from the caller, which the tests reuse
 * between calls, so a result must not depend on what an earlier call left there.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "sorvan/base/fault.hpp"
#include "sorvan/labelling/mixture.hpp"
#include "sorvan/base/pool.hpp"
#include "sorvan/base/random.hpp"
#include "sorvan/labelling/rule.hpp"

namespace sorvan {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Returns n rows of width d, stored row after row. Each draw u becomes 4u - 2, so 0 maps to -2 and
// 0.5 to 0, which spreads the rows around the sample centres. The fixed seed makes a failing row
// reproducible.
std::vector<double> random_rows(std::size_t n, std::size_t d, std::uint64_t seed) {
    SplitMix64 g(seed);
    std::vector<double> v(n * d);
    for (double& x : v) x = 4.0 * g.uniform() - 2.0;
    return v;
}

// Three centres in two dimensions with labels that are not 0..k-1.
// The membership table of n rows of width d, with NaN where a value was left unwritten; none where the rule has none.
std::optional<std::vector<double>> proba_of(const PointRule& rule, std::span<const double> rows, std::size_t n,
                                            std::size_t d) {
    const std::optional<std::size_t> k = rule.proba_width();
    // An absent result means the rule has no table at all. That differs from an empty vector,
    // which comes from zero rows or a rule of width zero.
    if (!k) return std::nullopt;
    std::vector<double> out(n * *k, NaN);
    rule.proba_rows<double>(rows, n, d, out);
    return out;
}

// The flat list is read two values at a time, giving the centres (-1, 0), (1, 0) and (0, 1.5).
// Labels out of order show up any code that returns a centre's index instead of its label.
PointRule centers_rule() { return PointRule::Centers{{7, 3, 5}, {-1.0, 0.0, 1.0, 0.0, 0.0, 1.5}}; }

// Row i of the means and of the variances belongs to weight i, so component 0 has weight 0.3, mean
// (-1, 0) and variances 0.5 and 1.
Mixture two_diagonal_components() {
    const std::vector<double> w{0.3, 0.7};
    const Mixture::Rows<double> means{{-1.0, 0.0}, {1.0, 0.5}};
    const Mixture::Rows<double> var{{0.5, 1.0}, {1.5, 0.25}};
    return Mixture::diagonal<double>(w, means, var);
}

// The same labels from the parallel path (4096 rows) and the sequential one (4095 rows, and row by row), for every
// variant that labels rows.
TEST(PointRule, ParallelFromFourThousandRowsMatchesSequential) {
    const std::size_t d = 2;
    const std::vector<double> data = random_rows(4096, d, 11);
    const std::vector<PointRule> rules{
        centers_rule(),
        PointRule::Fuzzy{{0, 1, 2}, {-1.0, 0.0, 1.0, 0.0, 0.0, 1.5}, 2.0},
        PointRule::Posterior{two_diagonal_components()},
        PointRule::Lorentz{{0, 1}, {1.0, 0.0, std::sqrt(2.0), 1.0}},
        PointRule::Projected{{0.5, 0.0}, {{1.0, 0.0}}, PointRule::Centers{{0, 1}, {-1.0, 1.0}}},
    };
    for (const PointRule& rule : rules) {
        const auto all = rule.label_rows<double>(data, 4096, d);
        // The span still holds 8192 values although 4095 rows use only 8190, so this call relies
        // on surplus trailing values being accepted.
        const auto head = rule.label_rows<double>(data, 4095, d);
        ASSERT_EQ(all.size(), 4096u);
        ASSERT_EQ(head.size(), 4095u);
        std::vector<double> scratch;
        for (std::size_t r = 0; r < 4095; ++r) {
            ASSERT_EQ(all[r], head[r]) << "rule " << rule.tag() << " row " << r;
            ASSERT_EQ(all[r], rule.label_of<double>(std::span<const double>(data).subspan(r * d, d), scratch));
        }
    }
}

// Likewise for the membership tables, nested projections included, with every value written (proba_of leaves NaN
// where one is not).
TEST(PointRule, MembershipTablesFromFourThousandRowsMatchRowByRow) {
    const std::size_t d = 2;
    const std::vector<double> data = random_rows(4096, d, 12);
    const PointRule fuzzy = PointRule::Fuzzy{{0, 1, 2}, {-1.0, 0.0, 1.0, 0.0, 0.0, 1.5}, 2.0};
    const std::vector<PointRule> rules{
        fuzzy,
        PointRule::Posterior{two_diagonal_components()},
        PointRule::Projected{{0.5, 0.0}, {{1.0, 0.0}, {0.0, 1.0}}, PointRule::Posterior{two_diagonal_components()}},
        PointRule::Projected{{0.0, 1.0}, {{1.0, 0.5}, {0.0, 1.0}},
                             PointRule::Projected{{0.5, 0.0}, {{1.0, 0.0}, {0.0, 1.0}}, fuzzy}},
    };
    for (const PointRule& rule : rules) {
        const std::size_t k = rule.proba_width().value();
        const auto all = proba_of(rule, data, 4096, d).value();
        const auto head = proba_of(rule, data, 4095, d).value();
        for (std::size_t r = 0; r < 4096; ++r) {
            const auto one = proba_of(rule, std::span<const double>(data).subspan(r * d, d), 1, d).value();
            for (std::size_t c = 0; c < k; ++c) {
                ASSERT_FALSE(std::isnan(one[c])) << "rule " << rule.tag() << " row " << r;
                // Comparing bits is stricter than ==, which would let 0.0 pass for -0.0.
                ASSERT_EQ(std::bit_cast<std::uint64_t>(all[r * k + c]), std::bit_cast<std::uint64_t>(one[c]))
                    << "rule " << rule.tag() << " row " << r;
                // The 4095-row table has no last row, so that row is compared only with its
                // single-row result.
                if (r < 4095) {
                    ASSERT_EQ(all[r * k + c], head[r * k + c]);
                }
            }
        }
    }
}

struct NearestCase {
    const char* name;
    std::vector<double> row;
    std::int64_t label;
};

TEST(PointRule, CentersNearestWithTiesToTheEarlierCenter) {
    // Centres (-1, 0) -> 7, (1, 0) -> 3, (0, 1.5) -> 5.
    const std::vector<NearestCase> cases{
        {"equidistant from the first two", {0.0, 0.0}, 7},
        {"nearest the second", {0.9, 0.1}, 3},
        {"nearest the third", {0.0, 1.4}, 5},
        {"every distance NaN", {NaN, 0.0}, 7},
        {"every distance infinite", {INF, 0.0}, 7},
    };
    const PointRule rule = centers_rule();
    std::vector<double> scratch;
    for (const auto& c : cases) EXPECT_EQ(rule.label_of<double>(c.row, scratch), c.label) << c.name;
}

TEST(PointRule, NanCenterNeverWins) {
    // The NaN centre comes first on purpose: falling back to the first centre is right only when
    // no distance is usable, and here the second centre's is.
    const PointRule rule = PointRule::Centers{{0, 1}, {NaN, NaN, 5.0, 5.0}};
    std::vector<double> scratch;
    const std::vector<double> x{0.0, 0.0};
    EXPECT_EQ(rule.label_of<double>(x, scratch), 1);
}

TEST(PointRule, SinglePrecisionRowsLabelAsTheirWidenedValues) {
    const std::vector<double> data = random_rows(5000, 2, 3);
    // Narrowing rounds the values, so the reference is built from the floats rather than from the
    // original doubles. Widening a float is exact, hence the labels must agree even close to a
    // boundary.
    std::vector<float> narrow(data.begin(), data.end());
    const std::vector<double> widened(narrow.begin(), narrow.end());
    const PointRule rule = centers_rule();
    EXPECT_EQ(rule.label_rows<float>(narrow, 5000, 2), rule.label_rows<double>(widened, 5000, 2));
}

TEST(PointRule, PosteriorWithoutFiniteScoreFallsBackToTheFirstFiniteWeight) {
    Mixture m = two_diagonal_components();
    // A log weight of -infinity is a weight of zero, which rules out component 0 and leaves
    // component 1 as the fallback.
    m.logw[0] = -INF;
    std::vector<double> scratch;
    // A NaN coordinate makes every score NaN.
    const std::vector<double> x{NaN, 0.0};
    const PointRule rule = PointRule::Posterior{m};
    EXPECT_EQ(rule.label_of<double>(x, scratch), 1);
    const auto proba = proba_of(rule, x, 1, 2);
    ASSERT_TRUE(proba);
    // The table must agree with the fallback label, putting the whole membership on component 1
    // rather than NaN.
    EXPECT_EQ(*proba, (std::vector<double>{0.0, 1.0}));

    Mixture none = two_diagonal_components();
    // With no finite weight left either, the label falls back to component 0.
    none.logw = {-INF, -INF};
    EXPECT_EQ(PointRule(PointRule::Posterior{none}).label_of<double>(x, scratch), 0);
}

TEST(PointRule, LorentzLiftsFromTheSpaceCoordinates) {
    // Centres at the origin and at the point of space coordinate 1.
    const PointRule rule = PointRule::Lorentz{{4, 9}, {1.0, 0.0, std::sqrt(2.0), 1.0}};
    std::vector<double> scratch;
    // The first column is ignored, even when NaN, and time is recomputed from the rest. For 0.9, t
    // is about 1.345; t times the centre's time minus the space product gives 1.345 for the origin
    // and about 1.003 for the other centre, so label 9 wins.
    for (const double x0 : {-100.0, 0.0, 1.0, NaN}) {
        EXPECT_EQ(rule.label_of<double>(std::vector<double>{x0, 0.1}, scratch), 4);
        EXPECT_EQ(rule.label_of<double>(std::vector<double>{x0, 0.9}, scratch), 9);
    }
    // Width 1: t = 1 and the centre with the smallest time coordinate wins.
    const PointRule one = PointRule::Lorentz{{0, 1}, {2.0, 1.5}};
    EXPECT_EQ(one.label_of<double>(std::vector<double>{123.0}, scratch), 1);
}

TEST(PointRule, FuzzyMembershipOnCenters) {
    // The first two centres coincide. A row lying on centres shares its membership equally among
    // them, so row (0, 0) gives 0.5, 0.5, 0 and row (3, 0) gives 0, 0, 1.
    const PointRule rule = PointRule::Fuzzy{{0, 1, 2}, {0.0, 0.0, 0.0, 0.0, 3.0, 0.0}, 2.0};
    const std::vector<double> rows{0.0, 0.0, 3.0, 0.0};
    const auto proba = proba_of(rule, rows, 2, 2);
    ASSERT_TRUE(proba);
    EXPECT_EQ(*proba, (std::vector<double>{0.5, 0.5, 0.0, 0.0, 0.0, 1.0}));

    // A fuzzy rule without centres still has a table, of width zero, whereas Centers has none.
    const auto none = proba_of(PointRule::Fuzzy{{}, {}, 2.0}, rows, 2, 2);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(proba_of(centers_rule(), rows, 2, 2));
}

TEST(PointRule, ProjectedProbaIsTheInnerTableOfTheCodes) {
    const PointRule inner = PointRule::Fuzzy{{0, 1}, {-1.0, 2.0}, 2.0};
    const PointRule rule = PointRule::Projected{{1.0, 1.0}, {{1.0, 0.0}}, inner};
    const std::vector<double> rows{1.5, 7.0, -2.0, 0.0};
    // Each code is the row minus the offset (1, 1), projected on the axis (1, 0): 1.5 - 1 = 0.5
    // and -2 - 1 = -3. The second column drops out.
    const std::vector<double> codes{0.5, -3.0};
    const auto a = proba_of(rule, rows, 2, 2);
    const auto b = proba_of(inner, codes, 2, 1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // A projection has a table only if its inner rule has one.
    EXPECT_FALSE(proba_of(PointRule::Projected{{0.0}, {{1.0}}, centers_rule()}, rows, 2, 2));
}

TEST(PointRule, EmptyInputs) {
    const PointRule rule = centers_rule();
    EXPECT_TRUE(rule.label_rows<double>({}, 0, 2).empty());
    // Row pointers number one more than the rows, so a lone 0 describes zero rows.
    EXPECT_TRUE(rule.label_csr({}, {}, std::vector<std::uint64_t>{0}, 2).empty());
    const PointRule posterior = PointRule::Posterior{two_diagonal_components()};
    EXPECT_EQ(posterior.proba_width(), 2u);
    const auto p = proba_of(posterior, {}, 0, 2);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->empty());
}

TEST(PointRule, BrokenPreconditionsAreFaults) {
    std::vector<double> scratch;
    const std::vector<double> x{0.0, 0.0};
    EXPECT_THROW(PointRule(PointRule::Centers{}).label_rows<double>(x, 1, 2), ProgramFault);
    // Two labels at width 2 need four coordinates, and only three are given.
    EXPECT_THROW(PointRule(PointRule::Centers{{0, 1}, {0.0, 0.0, 1.0}}).label_of<double>(x, scratch), ProgramFault);
    // An empty row lacks even the time column that a Lorentz row must carry.
    EXPECT_THROW(PointRule(PointRule::Lorentz{{0}, {1.0}}).label_of<double>({}, scratch), ProgramFault);
    // Two rows of width 2 need four values, but x holds two.
    EXPECT_THROW(centers_rule().label_rows<double>(x, 2, 2), ProgramFault);
    const std::vector<double> one{1.0};
    // Column indices start at 0, so 2 is the first one out of range for width 2.
    const std::vector<std::uint64_t> column_two{2};
    EXPECT_THROW(centers_rule().label_csr(one, column_two, std::vector<std::uint64_t>{0, 1}, 2), ProgramFault);
}

// CSR rows label like their dense form, a column repeated within a row counting with the sum of its values.
TEST(PointRule, CsrRowsLabelAsTheirDenseSum) {
    const std::vector<PointRule> rules{
        PointRule::Centers{{0, 1, 2}, {0.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 3.0}},
        PointRule::Posterior{Mixture::diagonal<double>(std::vector<double>{0.5, 0.5},
                                                       Mixture::Rows<double>{{0.0, 0.0, 0.0}, {0.0, 2.0, 0.0}},
                                                       Mixture::Rows<double>{{1.0, 1.0, 1.0}, {1.0, 1.0, 1.0}})},
        PointRule::Projected{{0.0, 0.5, 0.0}, {{0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}},
                             PointRule::Centers{{0, 1}, {-0.5, 0.0, 1.5, 0.0}}},
    };
    // Row 0: column 1 given as 1.25 + 0.75 (= 2); row 1: no non-zeros; row 2: column 1 once; row 3: column 1 as
    // 3 - 3.
    const std::vector<double> data{1.25, 0.75, 0.4, 3.0, -3.0};
    const std::vector<std::uint64_t> indices{1, 1, 1, 1, 1};
    // Row r owns the entries from indptr[r] up to, but not including, indptr[r + 1]. The repeated
    // 2 makes row 1 empty.
    const std::vector<std::uint64_t> indptr{0, 2, 2, 3, 5};
    const std::vector<double> dense{0.0, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.4, 0.0, 0.0, 0.0, 0.0};
    for (const PointRule& rule : rules) {
        const auto sparse = rule.label_csr(data, indices, indptr, 3);
        EXPECT_EQ(sparse, rule.label_rows<double>(dense, 4, 3)) << "rule " << rule.tag();
        // Keeping only the last entry, 0.75, would leave row 0 nearer the first centre, 0.75 away
        // against 1.25.
        EXPECT_EQ(sparse[0], 1) << "rule " << rule.tag();  // only the summed value reaches the second centre
    }
}

TEST(PointRule, CopiesOwnTheirInnerRule) {
    PointRule a = PointRule::Projected{{0.0}, {{1.0}}, PointRule::Centers{{4, 5}, {-1.0, 1.0}}};
    PointRule b = a;
    // The labels are changed after the copy and through the inner pointer, so a copy sharing its
    // inner rule would also answer 9. The value 2.0 is nearest the centre at 1, which picks the
    // second label in both rules.
    std::get<PointRule::Centers>(std::get<PointRule::Projected>(a.value).inner->value).labels = {8, 9};
    std::vector<double> scratch;
    EXPECT_EQ(b.label_of<double>(std::vector<double>{2.0}, scratch), 5);
    EXPECT_EQ(a.label_of<double>(std::vector<double>{2.0}, scratch), 9);
}

}  // namespace
}  // namespace sorvan
