/*
 * Tests clustering of rows that mix numeric, categorical and directional columns, from one
 * micro-cluster feature up to a fitted model. The tests follow the data: split turns raw rows into
 * numeric values, codes and unit directions, leader_pass gathers those into MixedCf leaves,
 * cluster_leaves labels the leaves, and protos and predict read a model made of leaves and labels.
 * Small helpers build rows, leaves and parameters, so each case states only the numbers that
 * matter. Many comparisons are exact, which pins down tie rules, the order of additions and the
 * number of random draws as well as the arithmetic.
 */
#include "sorvan/kprototypes/kprototypes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sorvan/base/fault.hpp"
#include "sorvan/base/pool.hpp"
#include "sorvan/base/random.hpp"
#include "sorvan/summary/feature_bounds.hpp"

namespace sorvan::kprototypes {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr Role N = Role::Numeric;
constexpr Role C = Role::Categorical;
constexpr Role D = Role::Directional;

using Codes = std::vector<std::uint64_t>;
using Values = std::vector<double>;

// Values are given row by row with one value per role, so the row count is the number of values
// divided by the number of roles.
SplitRows split_ok(const Values& values, const std::vector<Role>& roles) {
    const std::size_t dim = roles.size();
    Expected<SplitRows> s = split(values, values.size() / dim, dim, roles);
    if (!s) ADD_FAILURE() << s.error();
    return std::move(*s);
}

// Leaving out dir suits layouts without directional columns; with n_dir above 0 the caller passes
// that many components.
MixedCf one_row(const MixedLayout& layout, const Values& num, const Codes& codes, const Values& dir = {}) {
    MixedCf f(layout);
    f.add_point(num, codes, dir);
    return f;
}

// ----- the mixed feature -----

TEST(MixedCf, FirstRowBecomesTheFeature) {
    // The layout lists the number of codes of each categorical column, then the numeric and the
    // directional column counts. Here codes run from 0 to 3 in the first categorical column and
    // from 0 to 2 in the second.
    const MixedLayout layout{{4, 3}, 2, 2};
    const MixedCf f = one_row(layout, {1.5, -2.0}, {3, 0}, {0.6, 0.8});
    EXPECT_EQ(f.mean, (Values{1.5, -2.0}));
    EXPECT_EQ(f.ssd, (Values{0.0, 0.0}));
    EXPECT_EQ(f.w, 1.0);
    EXPECT_EQ(f.modes, (Codes{3, 0}));
    EXPECT_EQ(f.direction, (Values{0.6, 0.8}));
    // One slot for each of the four codes: the single row with code 3 puts its weight in the last.
    EXPECT_EQ(f.counts[0], (Values{0, 0, 0, 1}));

    // A zero direction has no length to divide by and has to stay zero; a NaN would fail the
    // comparison, since NaN equals nothing.
    const MixedCf zero = one_row(layout, {0.0, 0.0}, {0, 2}, {0.0, 0.0});
    EXPECT_EQ(zero.direction, (Values{0.0, 0.0}));
    EXPECT_EQ(zero.modes, (Codes{0, 2}));
    const MixedLayout shape = f.layout();
    EXPECT_EQ(shape.cards, (std::vector<std::size_t>{4, 3}));
    EXPECT_EQ(shape.n_num, 2u);
    EXPECT_EQ(shape.n_dir, 2u);
}

TEST(MixedCf, RowsKeepTheEarlierModeOnATieWhileMergesTakeTheLowestCode) {
    const MixedLayout layout{{3}, 1, 0};
    MixedCf grown(layout);
    // After both rows codes 2 and 0 have one count each. A new code has to exceed the current
    // mode's count to replace it, so 2 stays.
    grown.add_point(Values{0.0}, Codes{2}, {});
    grown.add_point(Values{0.0}, Codes{0}, {});
    EXPECT_EQ(grown.modes[0], 2u);

    const MixedCf two = one_row(layout, {0.0}, {2});
    const MixedCf zero = one_row(layout, {0.0}, {0});
    // Both merge orders give the counts 1, 0, 1, and the tie goes to code 0 each time, so the mode
    // of a merged leaf does not depend on which side came first.
    for (const bool two_first : {true, false}) {
        MixedCf merged(layout);
        merged.merge(two_first ? two : zero);
        merged.merge(two_first ? zero : two);
        EXPECT_EQ(merged.modes[0], 0u) << two_first;
        EXPECT_EQ(merged.counts[0], (Values{1, 0, 1}));
    }
}

TEST(MixedCf, OpposedDirectionsCancel) {
    const MixedLayout layout{{1}, 1, 2};
    MixedCf f(layout);
    f.add_point(Values{0.0}, Codes{0}, Values{1.0, 0.0});
    f.add_point(Values{0.0}, Codes{0}, Values{-1.0, 0.0});
    // 1 and -1 add up to exactly 0, so the resultant has no length and the direction becomes zero
    // rather than the NaN of 0 / 0.
    EXPECT_EQ(f.resultant, (Values{0.0, 0.0}));
    EXPECT_EQ(f.direction, (Values{0.0, 0.0}));

    // The same cancelling has to hold when the directions meet through merge instead of add_point.
    MixedCf m(layout);
    m.merge(one_row(layout, {0.0}, {0}, {0.0, 1.0}));
    m.merge(one_row(layout, {0.0}, {0}, {0.0, -1.0}));
    EXPECT_EQ(m.direction, (Values{0.0, 0.0}));
}

TEST(MixedCf, MergeMomentsAndEmptySides) {
    const MixedLayout layout{{2}, 1, 0};
    MixedCf a = one_row(layout, {0.0}, {0});
    MixedCf b(layout);
    for (int i = 0; i < 3; ++i) b.add_point(Values{4.0}, Codes{1}, {});
    a.merge(b);
    // One row at 0 and three at 4: the mean is 12 / 4 = 3. Neither side has any spread of its own,
    // so ssd is only the part between the means, 1 * 3 / 4 * 4^2 = 12. Code 1 wins by three counts
    // to one.
    EXPECT_EQ(a.w, 4.0);
    EXPECT_EQ(a.mean, Values{3.0});
    EXPECT_EQ(a.ssd, Values{12.0});
    EXPECT_EQ(a.modes[0], 1u);

    // Empty into full: the moments stay as they are; full into empty: copied exactly.
    MixedCf full(layout);
    // None of these values has an exact binary form, so a merge that recomputed the moments
    // instead of keeping or copying them could differ in the last bit and fail the exact
    // comparisons below.
    for (const double x : {0.1, 0.7, 0.3}) full.add_point(Values{x}, Codes{0}, {});
    MixedCf kept = full;
    kept.merge(MixedCf(layout));
    EXPECT_EQ(kept.mean, full.mean);
    EXPECT_EQ(kept.ssd, full.ssd);
    EXPECT_EQ(kept.w, full.w);
    MixedCf copied(layout);
    copied.merge(full);
    EXPECT_EQ(copied.mean, full.mean);
    EXPECT_EQ(copied.ssd, full.ssd);
    EXPECT_EQ(copied.w, full.w);
}

// ----- splitting rows and assigning roles -----

TEST(Split, CodesAndDirections) {
    // Row 0 has direction (3, 4) of length 5, which is stored as (0.6, 0.8). In row 1 the code
    // -0.0 is accepted as 0, and the zero direction is kept as it is.
    const SplitRows s = split_ok({1.0, 3.0, 3.0, 4.0,  //
                                  2.0, -0.0, 0.0, 0.0},
                                 {N, C, D, D});
    EXPECT_EQ(s.n, 2u);
    EXPECT_EQ(s.num, (Values{1.0, 2.0}));
    EXPECT_EQ(s.codes, (Codes{3, 0}));
    EXPECT_EQ(s.dir, (Values{0.6, 0.8, 0.0, 0.0}));

    // Whole numbers beyond every unsigned code saturate.
    EXPECT_EQ(split_ok({1.0, 0x1p64, 1.0, 0x1p63}, {N, C, N, C}).codes,
              (Codes{std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63}));

    // A fraction, a negative number and NaN are all refused as codes. -0.5 is the subtle one: a
    // cast to an integer would drop its fraction and give the valid code 0, so the check must come
    // before any conversion.
    for (const double bad : {2.5, -1.0, NaN, -0.5}) {
        const Expected<SplitRows> s2 = split(Values{0.0, 1.0, 0.0, bad}, 2, 2, std::vector<Role>{N, C});
        ASSERT_FALSE(s2) << bad;
        EXPECT_EQ(s2.error(), MSG_BAD_CODES);
    }
}

// The rows are checked before the split, which reads them in place, so another thread may have changed one since.
// A numeric or directional value that no check would pass stops the split; a code is checked as it is read.
TEST(Split, ValuesChangedAfterTheirCheckStopIt) {
    const std::vector<Role> roles{N, C, D, D, N};
    const Values clean{1.0, 2.0, 3.0, 4.0, -1.0,  //
                       0.5, 0.0, 0.0, 0.0, 2.5};
    // The numeric columns 0 and 4 are packed side by side for each row: 1 and -1 from the first,
    // 0.5 and 2.5 from the second.
    ASSERT_EQ(split_ok(clean, roles).num, (Values{1.0, -1.0, 0.5, 2.5}));
    // Column 1 is left out because it holds the code, and a bad code comes back as an error value,
    // not as an exception.
    for (const std::size_t column : {0u, 2u, 3u, 4u}) {
        // 1e300 is finite and still stops the split, so the test is on magnitude as well as on
        // being a finite number.
        for (const double value : {NaN, -INF, 1e300}) {
            Values changed = clean;
            // The offset of one whole row places the changed value in the second row, after a
            // first row that is still good.
            changed[roles.size() + column] = value;
            EXPECT_THROW((void)split(changed, 2, roles.size(), roles), bounds::RowsChanged)
                << value << " in column " << column;
        }
    }
}

TEST(Roles, ChecksComeInOrder) {
    struct Case {
        std::size_t dim;
        Codes categorical, directional;
        std::string message;
    };
    // Entries are taken in list order: in {1, 1, 9} the repeated 1 is reported before 9 is
    // reached. The last three cases have only valid indices and fail on the overall mix: no
    // numeric column left, no categorical or directional column at all, and a single directional
    // column.
    const Case cases[] = {
        {4, {5}, {}, "categorical column index 5 is out of range for 4 features"},
        {4, {2, 2}, {}, "column 2 is listed in more than one block"},
        {4, {2}, {2, 3}, "column 2 is listed in more than one block"},
        {4, {1}, {7}, "directional column index 7 is out of range for 4 features"},
        // Range before repetition, categorical before directional.
        {4, {1, 1, 9}, {}, "column 1 is listed in more than one block"},
        {4, {9}, {0, 0}, "categorical column index 9 is out of range for 4 features"},
        {3, {0, 1}, {2}, MSG_NO_NUMERIC},
        {3, {}, {}, MSG_NO_MIXED},
        {4, {}, {3}, MSG_ONE_DIRECTION},
    };
    for (const Case& c : cases) {
        const auto roles = assign_roles(c.dim, c.categorical, c.directional);
        ASSERT_FALSE(roles) << c.message;
        EXPECT_EQ(roles.error(), c.message);
    }
    // The order inside a list does not matter: {4, 0} marks columns 0 and 4 alike, and columns in
    // neither list become numeric.
    const auto roles = assign_roles(5, Codes{3}, Codes{4, 0});
    ASSERT_TRUE(roles);
    EXPECT_EQ(*roles, (std::vector<Role>{D, N, N, C, D}));
}

// ----- weights -----

TEST(Weights, DefaultsFromTheNumericBlock) {
    // Numeric columns (0, 2) and (5, 5): standard deviations 1 and 0, variances 1 and 0.
    const SplitRows rows = split_ok({0.0, 5.0, 1.0, 2.0, 5.0, 0.0}, {N, N, C});
    // Averaged over the two numeric columns, 1 and 0 give 0.5. That is gamma_dir, and gamma is
    // half of it, 0.25.
    const Metric m = resolve_weights(rows, std::nullopt, std::nullopt);
    EXPECT_EQ(m.gamma, 0.25);
    EXPECT_EQ(m.gamma_dir, 0.5);
    // Each is settled on its own; a given value is used unchanged.
    EXPECT_EQ(resolve_weights(rows, 3.0, std::nullopt).gamma_dir, 0.5);
    EXPECT_EQ(resolve_weights(rows, std::nullopt, -2.0).gamma, 0.25);
    EXPECT_EQ(resolve_weights(rows, -2.0, 0.0).gamma, -2.0);

    // The only numeric column is constant, so its spread is 0. A default weight of 0 would make
    // mismatches and directions cost nothing, so both weights fall back to 1.
    const SplitRows flat = split_ok({7.0, 1.0, 7.0, 0.0}, {N, C});
    const Metric f = resolve_weights(flat, std::nullopt, std::nullopt);
    EXPECT_EQ(f.gamma, 1.0);
    EXPECT_EQ(f.gamma_dir, 1.0);
}

TEST(Metric, PointCostAddsItsTermsInOrder) {
    const MixedLayout layout{{3, 3}, 2, 2};
    const MixedCf leaf = one_row(layout, {1.0, 1.0}, {1, 2}, {0.0, 1.0});
    const SplitRows rows = split_ok({2.0, 3.0, 1.0, 0.0, 1.0, 0.0}, {N, N, C, C, D, D});
    // gamma comes first and gamma_dir second. The row below costs 5 + 0.5 + 6 = 11.5, and the
    // expected value is written with the same grouping because the comparison is exact.
    const Metric m(0.5, 3.0, 2);
    // |(2,3) - (1,1)|^2 = 5, one mismatch, orthogonal directions: 2 - 0.
    EXPECT_EQ(m.point_cost(rows.row(0), leaf.point()), (5.0 + 0.5 * 1.0) + 3.0 * 2.0);
    // Against itself a leaf with a unit direction costs nothing; a cancelled one costs 2 gamma_dir.
    EXPECT_EQ(m.point_cost(leaf.point(), leaf.point()), 0.0);
    MixedCf cancelled = leaf;
    cancelled.add_point(Values{1.0, 1.0}, Codes{1, 2}, Values{0.0, -1.0});
    EXPECT_EQ(m.point_cost(cancelled.point(), cancelled.point()), 6.0);
    // A leaf of w rows against a prototype: w times the squared distance, one mismatch per row and column.
    const MixedCf proto = one_row(layout, {1.0, 2.0}, {1, 0}, {0.0, 1.0});
    // The leaf has two rows with mean (1, 1) and the prototype has mean (1, 2), so the numeric
    // part is 2 * 1. The second code, 2 against 0, differs for both rows and adds 0.5 * 2. The
    // resultant is zero, so the directions cost the full 2 per row, 3 * 4. In all 2 + 1 + 12 = 15.
    EXPECT_EQ(m.leaf_cost(cancelled, proto), (2.0 * 1.0 + 0.5 * 2.0) + 3.0 * (4.0 - 0.0));
}

// ----- leader pass -----

TEST(LeaderPass, BudgetThresholdAndSharedLeaves) {
    const MixedLayout layout{{2}, 1, 0};
    const Metric m(1.0, 1.0, 1);
    Values distinct;
    for (int i = 0; i < 10; ++i) {
        distinct.push_back(i * 1.5);
        distinct.push_back(i % 2);
    }
    const SplitRows rows = split_ok(distinct, {N, C});
    // The last two arguments are the cost threshold and the leaf budget. With threshold 0 only a
    // row that costs nothing may join a leaf, so ten distinct rows make ten leaves.
    EXPECT_EQ(leader_pass(rows, layout, m, 0.0, 2048).size(), 10u);

    // Three leaves from the first three rows; the later rows join their nearest.
    const auto three = leader_pass(rows, layout, m, 0.0, 3);
    // The leaves start at 0, 1.5 and 3. Row 3 at 4.5 with code 1 costs 2.25 + 1 against the third
    // leaf and 9 against the second, although the second has its code. Every later row lies
    // further right, so the third leaf ends with 1 + 7 = 8 rows.
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0].w + three[1].w + three[2].w, 10.0);
    EXPECT_EQ(three[0].w, 1.0);
    EXPECT_EQ(three[1].w, 1.0);
    EXPECT_EQ(three[2].w, 8.0);
    // A budget of 0 still gives one leaf, since the rows need somewhere to go.
    EXPECT_EQ(leader_pass(rows, layout, m, 0.0, 0).size(), 1u);

    // Rows 0, 2 and 3 are equal and cost exactly 0 against each other. They share a leaf only
    // because a cost equal to the threshold counts as within it.
    const SplitRows repeated = split_ok({1.0, 1.0, 2.0, 0.0, 1.0, 1.0, 1.0, 1.0}, {N, C});
    const auto shared = leader_pass(repeated, layout, m, 0.0, 2048);
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[0].w, 3.0);
}

TEST(LeaderPass, ZeroDirectionsNeverMatchBelowTheBudget) {
    const MixedLayout layout{{1}, 1, 2};
    // The two rows are identical, yet a zero direction costs 2 * gamma_dir = 2 even against
    // itself. That is above threshold 0, giving two leaves, and just meets threshold 2, giving
    // one.
    const SplitRows rows = split_ok({1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0}, {N, C, D, D});
    EXPECT_EQ(leader_pass(rows, layout, Metric(1.0, 1.0, 1), 0.0, 2048).size(), 2u);
    EXPECT_EQ(leader_pass(rows, layout, Metric(1.0, 1.0, 1), 2.0, 2048).size(), 1u);
}

TEST(LeaderPass, TheBudgetHoldsWhenNoCostIsFinite) {
    const MixedLayout layout{{3}, 1, 0};
    Values values;
    for (int i = 0; i < 20; ++i) {
        values.push_back(i);
        values.push_back(i % 3);
    }
    const SplitRows rows = split_ok(values, {N, C});
    // Infinity times zero mismatches is NaN, so with either weight even a row whose code matches
    // has no finite cost. A search that accepts only costs below some best value would find no
    // leaf here.
    for (const double gamma : {NaN, INF}) {
        const auto leaves = leader_pass(rows, layout, Metric(gamma, 1.0, 1), 0.0, 4);
        ASSERT_EQ(leaves.size(), 4u) << gamma;
        double w = 0.0;
        // The total weight shows that each of the 20 rows was put in some leaf once the four were
        // open, and none was dropped.
        for (const MixedCf& l : leaves) w += l.w;
        EXPECT_EQ(w, 20.0);
    }
}

// ----- clustering the leaves -----

// Leaves of single rows in `groups` well separated numeric groups, each with its own code.
std::vector<MixedCf> grouped_leaves(std::size_t per_group, std::size_t groups, std::uint64_t seed) {
    const MixedLayout layout{{groups}, 2, 0};
    SplitMix64 g(seed);
    std::vector<MixedCf> leaves;
    for (std::size_t i = 0; i < per_group * groups; ++i) {
        // Groups take turns, so the first `groups` leaves hold one leaf of each group. The
        // recovery test relies on this when it uses leaves 0 to 3 as samples of its four groups.
        const std::size_t k = i % groups;
        leaves.push_back(one_row(layout, {10.0 * static_cast<double>(k) + g.uniform(), g.uniform()}, {k}));
    }
    return leaves;
}

TEST(ClusterLeaves, RecoversSeparatedGroupsAndRepeatsItself) {
    const auto leaves = grouped_leaves(30, 4, 7);
    const Metric m(1.0, 1.0, 2);
    const auto labels = cluster_leaves(leaves, 4, m, 100, 4, 11);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        // Same group, same label; different groups, different labels.
        for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(labels[i] == labels[j], i % 4 == j) << i << " " << j;
    }
    EXPECT_EQ(cluster_leaves(leaves, 4, m, 100, 4, 11), labels);
    // Zero in the two count arguments gives the same labels as one.
    EXPECT_EQ(cluster_leaves(leaves, 4, m, 0, 0, 11), cluster_leaves(leaves, 4, m, 1, 1, 11));
}

TEST(ClusterLeaves, DegenerateInputs) {
    const MixedLayout layout{{2}, 1, 0};
    const Metric m(1.0, 1.0, 1);
    const std::vector<MixedCf> one{one_row(layout, {3.0}, {1})};
    EXPECT_EQ(cluster_leaves(one, 1, m, 10, 3, 0), std::vector<std::size_t>{0});
    const auto leaves = grouped_leaves(5, 3, 1);
    EXPECT_EQ(cluster_leaves(leaves, 1, m, 10, 3, 0), std::vector<std::size_t>(leaves.size(), 0));

    // Identical leaves: every later pick is uniform and may repeat, but every leaf lands with prototype 0.
    const std::vector<MixedCf> same(6, one_row(layout, {1.0}, {0}));
    // Picks among equal leaves give equal prototypes, so every cost ties and the earliest
    // prototype has to win for all labels to be 0.
    EXPECT_EQ(cluster_leaves(same, 3, m, 10, 2, 5), std::vector<std::size_t>(6, 0));

    // Asking for more clusters than there are leaves, or passing no leaves, is a fault of the
    // caller. fit has to lower the number itself, as the test with eight clusters and two leaves
    // shows.
    EXPECT_THROW((void)cluster_leaves(one, 2, m, 1, 1, 0), ProgramFault);
    EXPECT_THROW((void)cluster_leaves({}, 1, m, 1, 1, 0), ProgramFault);
}

TEST(SeedPrototypes, PicksByWeightThenUniformlyWithoutMass) {
    const MixedLayout layout{{2}, 1, 0};
    const Metric m(1.0, 1.0, 1);
    // All weight on leaf 1: it is the first pick; it then coincides with every leaf, so the next pick is z mod n.
    std::vector<MixedCf> leaves(3, MixedCf(layout));
    // The other two leaves stay empty with weight 0. They add nothing to any cost, and leaf 1
    // costs nothing against itself, so no mass is left for the second pick.
    leaves[1] = one_row(layout, {2.0}, {1});
    // replay starts from the same seed and is advanced by hand, one draw per expected pick. Equal
    // states at the end prove that seeding took exactly two draws; an extra or missing one would
    // shift all later random choices.
    SplitMix64 state(99), replay(99);
    const auto protos = seed_prototypes(leaves, 2, m, state);
    (void)replay.next_u64();
    const std::size_t second = static_cast<std::size_t>(replay.next_u64() % 3);
    ASSERT_EQ(protos.size(), 2u);
    EXPECT_EQ(protos[0].mean, Values{2.0});
    // Weight tells the picks apart: 1 for leaf 1, 0 for an empty one.
    EXPECT_EQ(protos[1].w, leaves[second].w);
    EXPECT_EQ(state.state, replay.state);

    // All weights 0: the first pick is z mod n as well.
    const std::vector<MixedCf> empty(5, MixedCf(layout));
    SplitMix64 s(3), r(3);
    (void)seed_prototypes(empty, 1, m, s);
    (void)r.next_u64();
    EXPECT_EQ(s.state, r.state);
}

// ----- the fit and its read-outs -----

Params mixed_params(std::uint64_t n_clusters) {
    // Column 1 is the categorical one, matching the roles {N, C, N} and {N, C} that the fit tests
    // pass along with these parameters.
    Params p;
    p.n_clusters = n_clusters;
    p.categorical = {1};
    return p;
}

KpModel fit_ok(const SplitRows& rows, std::vector<Role> roles, const Params& p) {
    Expected<KpModel> m = fit(rows, std::move(roles), p);
    if (!m) ADD_FAILURE() << m.error();
    return std::move(*m);
}

TEST(Fit, ModelShapeAndRepeatability) {
    const std::vector<Role> roles{N, C, N};
    Values values;
    SplitMix64 g(4);
    for (int i = 0; i < 300; ++i) {
        const int k = i % 3;
        values.insert(values.end(), {8.0 * k + g.uniform(), static_cast<double>(k), g.uniform()});
    }
    const SplitRows rows = split_ok(values, roles);
    const KpModel model = fit_ok(rows, roles, mixed_params(3));
    // Each row keeps its own leaf, so the default parameters join none of these 300 rows.
    EXPECT_EQ(model.leaves.size(), 300u);
    EXPECT_EQ(model.labels.size(), 300u);
    EXPECT_EQ(model.n_clusters_found, 3u);
    EXPECT_EQ((std::vector<std::size_t>{model.dim, model.n_num, model.n_cat, model.n_dir}),
              (std::vector<std::size_t>{3, 2, 1, 0}));
    EXPECT_EQ(fit_ok(rows, roles, mixed_params(3)).labels, model.labels);

    // More clusters than leaves: one per leaf at most.
    const SplitRows few = split_ok({0.0, 0.0, 0.0, 5.0, 1.0, 0.0}, roles);
    const KpModel small = fit_ok(few, roles, mixed_params(8));
    EXPECT_EQ(small.leaves.size(), 2u);
    EXPECT_LE(small.n_clusters_found, 2u);
}

TEST(Fit, CodesTooLargeForCountListsAreRefused) {
    const std::vector<Role> roles{N, C};
    // Code 3e8 needs 300000001 counts in each micro-cluster, above the limit even for one. The
    // refusal has to come before such lists are allocated.
    const SplitRows big = split_ok({0.0, 1.0, 1.0, 3e8}, roles);
    const Expected<KpModel> m = fit(big, roles, mixed_params(2));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(),
              "categorical code 300000000 is too large: micro-clusters keep one count per code value from 0 to the "
              "largest, and 2 of them would need more than 268435456 counts; recode each categorical column as 0, "
              "1, 2, ... or lower max_leaves");
    // The bound is on all micro-clusters together: four rows may make four.
    Values four;
    // Here one micro-cluster needs 100000001 counts, which fits, and so do two. Four need
    // 400000004, which is over 268435456.
    for (int i = 0; i < 4; ++i) four.insert(four.end(), {static_cast<double>(i), 1e8});
    const Expected<KpModel> m4 = fit(split_ok(four, roles), roles, mixed_params(2));
    ASSERT_FALSE(m4);
    EXPECT_NE(m4.error().find("code 100000000 is too large"), std::string::npos);
    EXPECT_NE(m4.error().find("and 4 of them"), std::string::npos);
}

TEST(Protos, RebuiltFromLabels) {
    const MixedLayout layout{{3}, 1, 2};
    KpModel model;
    model.leaves = {one_row(layout, {1.0}, {2}, {1.0, 0.0}), one_row(layout, {3.0}, {0}, {0.0, 1.0}),
                    one_row(layout, {5.0}, {2}, {0.0, 1.0})};
    model.n_num = 1;
    model.n_cat = 1;
    model.n_dir = 2;
    // With all leaves in one cluster the mean is (1 + 3 + 5) / 3 = 3 and code 2 wins by two to
    // one. The directions add up to (1, 2), of length sqrt(5).
    model.labels = {0, 0, 0};
    Protos all = protos(model);
    EXPECT_EQ(all.rows, 1u);
    EXPECT_EQ(all.centroids, Values{3.0});
    EXPECT_EQ(all.modes, std::vector<std::int64_t>{2});
    const double h = 1.0 / std::sqrt(5.0);
    EXPECT_DOUBLE_EQ(all.directions[0], h);
    EXPECT_DOUBLE_EQ(all.directions[1], 2.0 * h);

    // The highest label sets the row count, so there are three rows although no leaf has label 1.
    // Row 1 is filled with zeros, and as 0 is also a valid mode, only the labels tell that the
    // cluster is empty. Row 2 joins the leaves at 1 and 5, whose directions add up to (1, 1).
    model.labels = {2, 0, 2};
    const Protos gap = protos(model);
    EXPECT_EQ(gap.rows, 3u);
    EXPECT_EQ(gap.centroids, (Values{3.0, 0.0, 3.0}));
    EXPECT_EQ(gap.modes, (std::vector<std::int64_t>{0, 0, 2}));
    const double r = 1.0 / std::sqrt(2.0);
    EXPECT_EQ(gap.directions, (Values{0.0, 1.0, 0.0, 0.0, r, r}));
}

TEST(Predict, NearestMicroClusterEarliestOnTies) {
    const MixedLayout layout{{3}, 1, 0};
    KpModel model;
    model.leaves = {one_row(layout, {0.0}, {0}), one_row(layout, {2.0}, {0}), one_row(layout, {2.0}, {1})};
    // Each leaf has its own index as label, so a predicted label names the leaf that was chosen.
    model.labels = {0, 1, 2};
    model.roles = {N, C};
    model.dim = 2;
    model.n_num = 1;
    model.n_cat = 1;
    model.gamma = 1.0;
    const SplitRows rows = split_ok({2.0, 1.0,   // equal to leaf 2
                                     1.0, 0.0,   // halfway between leaves 0 and 1
                                     2.0, 7.0},  // an unseen code: a mismatch everywhere, so leaf 1 (earlier)
                                    model.roles);
    // The first row costs 1 against leaf 1 and 0 against leaf 2. The second costs 1 against both
    // leaf 0 and leaf 1, and the earlier wins. Code 7 lies beyond the three codes of the layout
    // and must count as a mismatch: costs 5, 1 and 1, so leaf 1.
    EXPECT_EQ(predict(model, rows), (std::vector<std::int64_t>{2, 0, 1}));
}

TEST(Predict, ParallelFromTheThresholdLikeRowByRow) {
    // One numeric column, and 17: the second takes the vector kernel where the processor has it.
    for (const std::size_t n_num : {1, 17}) {
        std::vector<Role> roles{C, D, D};
        roles.insert(roles.end(), n_num, N);
        const std::size_t dim = roles.size();
        SplitMix64 g(12);
        const auto random_rows = [&](std::size_t n) {
            Values v;
            for (std::size_t i = 0; i < n; ++i) {
                // The elements of a braced list are evaluated from left to right, so the draws
                // reach the columns in a fixed order and the rows repeat from run to run.
                v.insert(v.end(), {static_cast<double>(g.below(4)), g.uniform() - 0.5, g.uniform() - 0.5});
                for (std::size_t j = 0; j < n_num; ++j) v.push_back(g.uniform() * 6.0);
            }
            return v;
        };
        Params p;
        p.n_clusters = 5;
        p.categorical = {0};
        p.directional = {1, 2};
        // 500 rows with at most 64 leaves force rows to share, so predict meets leaves of more
        // than one row.
        p.max_leaves = 64;
        const KpModel model = fit_ok(split_ok(random_rows(500), roles), roles, p);
        // One batch is a row short of the parallel threshold and the other just reaches it, so the
        // labels are compared on both sides of the switch.
        for (const std::size_t n : {pool::PARALLEL_MIN_ROWS - 1, pool::PARALLEL_MIN_ROWS}) {
            const Values values = random_rows(n);
            const auto labels = predict(model, split_ok(values, roles));
            ASSERT_EQ(labels.size(), n);
            // Every 97th row is predicted again on its own, and its label must equal the one from
            // the batch, however the batch was divided.
            for (std::size_t i = 0; i < n; i += 97) {
                const auto row = values.begin() + static_cast<std::ptrdiff_t>(i * dim);
                const Values one(row, row + static_cast<std::ptrdiff_t>(dim));
                EXPECT_EQ(predict(model, split_ok(one, roles))[0], labels[i]) << n_num << " " << i;
            }
        }
    }
}

}  // namespace
}  // namespace sorvan::kprototypes
