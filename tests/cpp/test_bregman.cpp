/*
 * Tests clustering built on Bregman divergences from the bottom up: divergence values and argument
 * parsing, the mergeable feature (mean, weight, information), the tree that condenses rows into
 * entries, the heads that cluster those entries, and the whole fit. Most properties are written
 * once as a generic lambda and run for four divergences, so their inputs stay inside (0, 1), the
 * narrowest of the four domains. Larger tests take random rows from fixed seeds and compare
 * incremental results with a direct sum over the same rows. Small ones pin hand-computable values,
 * among them exact floating-point results and the full text of error messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "sorvan/bregman/divergence.hpp"
#include "sorvan/bregman/fit.hpp"
#include "sorvan/bregman/tree.hpp"
#include "sorvan/bregman/heads.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/base/random.hpp"
#include "sorvan/summary/feature_bounds.hpp"

namespace sorvan::bregman {
namespace {

using Labels = std::vector<std::uint64_t>;

// Runs fn.template operator()<D>() for each of the four divergences.
template <class Fn>
void for_each_divergence(Fn&& fn) {
    // The call operator takes no argument from which the divergence could be deduced, so it is
    // named explicitly; `template` is needed because the type of fn is itself a template
    // parameter.
    fn.template operator()<SquaredEuclidean>();
    fn.template operator()<KullbackLeibler>();
    fn.template operator()<ItakuraSaito>();
    fn.template operator()<Logistic>();
}

// n rows of dim values strictly inside (0, 1), so admitted by every divergence.
std::vector<double> unit_rows(std::size_t n, std::size_t dim, std::uint64_t seed) {
    SplitMix64 rng(seed);
    std::vector<double> v(n * dim);
    // For a draw in [0, 1) the value falls in [0.02, 0.98), clear of both ends, where the
    // logarithms and reciprocals of these divergences grow without bound.
    for (double& x : v) x = 0.02 + 0.96 * rng.uniform();
    return v;
}

// The result is a view into v, so v must outlive it and must not be resized meanwhile. With dim 3,
// row 2 covers elements 6 to 8.
std::span<const double> row(const std::vector<double>& v, std::size_t i, std::size_t dim) {
    return std::span<const double>(v).subspan(i * dim, dim);
}

// With info left at 0 the feature stands for w coincident points: all weight at the mean, no
// spread.
template <Divergence D>
BregmanCf<D> cf(std::vector<double> mean, double w, double info = 0.0) {
    return BregmanCf<D>{std::move(mean), w, info};
}

// The tolerance is relative above 1 and absolute below it: for a wanted 0.17 and rel 1e-15 the
// allowed error is 1e-15, for a wanted 50 it is 5e-14. A NaN makes the comparison false, so it
// fails the check.
bool near(double got, double want, double rel) { return std::abs(got - want) <= rel * std::max(std::abs(want), 1.0); }

// ----- divergences, texts and the domain check -----

TEST(BregmanDivergence, IsExactlyZeroOnEqualArgumentsAndAsymmetricBesidesSquaredEuclidean) {
    // The coordinate 1e-300 makes the zero hard to reach: the terms must cancel exactly even where
    // logarithms and reciprocals are extreme.
    const std::vector<double> x = {0.2, 0.7, 0.35, 1e-300};
    const std::vector<double> y = {0.5, 0.1, 0.9, 0.5};
    for_each_divergence([&]<Divergence D>() {
        EXPECT_EQ(divergence<D>(x, x), 0.0);
        EXPECT_GT(divergence<D>(x, y), 0.0);
        // Compares two booleans: the two directions must agree for squared Euclidean and must
        // differ for the other three, so an accidentally symmetrised divergence fails too.
        EXPECT_EQ(divergence<D>(x, y) == divergence<D>(y, x), (std::is_same_v<D, SquaredEuclidean>));
    });
}

TEST(BregmanParse, MatchesWholeTextsAndQuotesTheRejectedOne) {
    EXPECT_EQ(*parse_divergence("euclidean"), DivKind::SquaredEuclidean);
    EXPECT_EQ(*parse_divergence("kl"), DivKind::KullbackLeibler);
    EXPECT_EQ(*parse_divergence("itakura-saito"), DivKind::ItakuraSaito);
    EXPECT_EQ(*parse_divergence("logistic"), DivKind::Logistic);
    EXPECT_EQ(*parse_head("kmeans"), BregmanHead::KMeans);
    EXPECT_EQ(*parse_head("ward"), BregmanHead::Ward);
    EXPECT_EQ(*parse_head("mixture"), BregmanHead::Mixture);
    // Matching is exact: case, a leading space, an underscore for the hyphen and the empty text
    // each lead to refusal.
    for (const char* text : {"KL", "Euclidean", " kl", "itakura_saito", ""}) EXPECT_FALSE(parse_divergence(text));
    EXPECT_EQ(parse_divergence("foo").error(),
              "unknown divergence \"foo\": expected \"euclidean\", \"kl\", \"itakura-saito\" or \"logistic\"");
    // The input holds a quote, a backslash and a newline; each must come back escaped, so the
    // message stays on one line and its quoting stays unambiguous.
    EXPECT_EQ(parse_divergence("a\"b\\\n").error(),
              "unknown divergence \"a\\\"b\\\\\\n\": expected \"euclidean\", \"kl\", \"itakura-saito\" or "
              "\"logistic\"");
    EXPECT_EQ(parse_head("Ward").error(), "unknown method \"Ward\": expected \"kmeans\", \"ward\" or \"mixture\"");
    // A long text is cut to 24 characters before its escapes: the message stays short whatever was passed.
    EXPECT_EQ(parse_head("\x1b[31m" + std::string(100'000, 'x')).error(),
              "unknown method \"\\u{1b}[31mxxxxxxxxxxxxxxxx...\": expected \"kmeans\", \"ward\" or \"mixture\"");
}

TEST(BregmanValidate, NamesTheFirstOffenderInRowMajorOrder) {
    // The smallest positive double is accepted below for Itakura-Saito, which pins the lower bound
    // as strictly greater than zero and not some small minimum.
    constexpr double tiny = std::numeric_limits<double>::denorm_min();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        DivKind kind;
        std::vector<double> values;
        std::size_t dim;
        std::string want;  // empty: accepted
    };
    // The position is the flat index split by the dimension: in the first case the bad value has
    // index 7 and dim is 2, giving row 3, column 1. Negative zero compares equal to zero, so it
    // fails the strict bound, and the message keeps its sign. Squared Euclidean has no domain
    // limit here and lets even infinity through.
    const std::vector<Case> cases = {
        {DivKind::KullbackLeibler, {1, 2, 3, 4, 5, 6, 7, -0.5}, 2,
         "divergence requires every value > 0, but row 3 column 1 is -0.5"},
        {DivKind::Logistic, {0.5, 0.5, 1.0}, 3, "divergence requires every value in (0, 1), but row 0 column 2 is 1"},
        {DivKind::Logistic, {0.5, 0.0}, 1, "divergence requires every value in (0, 1), but row 1 column 0 is 0"},
        {DivKind::KullbackLeibler, {1.0, -0.0}, 2, "divergence requires every value > 0, but row 0 column 1 is -0"},
        {DivKind::ItakuraSaito, {1.0, -0.000001}, 1,
         "divergence requires every value > 0, but row 1 column 0 is -0.000001"},
        {DivKind::ItakuraSaito, {1.0, inf}, 1, "divergence requires every value > 0, but row 1 column 0 is inf"},
        // Row 0 column 3 comes before row 1 column 0.
        {DivKind::KullbackLeibler, {1, 1, 1, 0, -1, 1, 1, 1}, 4,
         "divergence requires every value > 0, but row 0 column 3 is 0"},
        {DivKind::ItakuraSaito, {tiny, 1e300}, 2, ""},
        {DivKind::Logistic, {0.5, 1e-300, 0.999}, 3, ""},
        {DivKind::SquaredEuclidean, {-3.0, 0.0, -0.0, inf}, 2, ""},
    };
    for (const Case& c : cases) {
        const Status s = validate(c.kind, c.values, c.dim);
        // An accepted input is mapped to the empty text, so one comparison covers both outcomes.
        EXPECT_EQ(s.ok() ? std::string() : s.error(), c.want);
    }
}

// ----- the feature -----

TEST(BregmanMergeCost, GivesTheWorkedPairs) {
    struct Case {
        double a, wa, b, wb, want;
        DivKind kind;
    };
    // The cost is the weighted divergence of both means to their merged mean. Itakura-Saito on 1
    // and 3 with unit weights merges at 2: D(1, 2) = 0.1931 and D(3, 2) = 0.0945 add up to 0.2877.
    // With weight 3 on the second side the mean moves to 2.5, and 0.3163 + 3 * 0.0177 gives
    // 0.3693.
    const std::vector<Case> cases = {
        {0.0, 1, 2.0, 1, 2.0, DivKind::SquaredEuclidean},  // Ward's cost
        {1.0, 1, 3.0, 1, 0.2876820724517809, DivKind::ItakuraSaito},
        {1.0, 1, 3.0, 1, 0.5232481437645479, DivKind::KullbackLeibler},
        {0.2, 1, 0.6, 1, 0.1726092434710686, DivKind::Logistic},
        {1.0, 1, 3.0, 3, 0.3693260614922912, DivKind::ItakuraSaito},
    };
    for (const Case& c : cases) {
        // Turns the run-time kind of the table row into the compile-time divergence that the
        // templates need.
        with_divergence(c.kind, [&]<Divergence D>() {
            const std::vector<double> a{c.a}, b{c.b};
            EXPECT_TRUE(near(merge_cost<D>(a, c.wa, b, c.wb), c.want, 1e-15)) << c.want;
            BregmanCf<D> f = cf<D>(a, c.wa, 0.25);
            f.merge(cf<D>(b, c.wb, 0.5));
            EXPECT_EQ(f.w, c.wa + c.wb);
            EXPECT_DOUBLE_EQ(f.mean[0], (c.a * c.wa + c.b * c.wb) / (c.wa + c.wb));
            // Exact equality is possible because 0.25 + 0.5 has no rounding, leaving the addition
            // of the cost as the only inexact step. A merge that added the cost between the two
            // could differ in the last bit.
            EXPECT_EQ(f.info, 0.75 + merge_cost<D>(a, c.wa, b, c.wb));
        });
    }
    // A weightless side costs nothing and merges as a copy.
    EXPECT_EQ(merge_cost<KullbackLeibler>(std::vector{1.0}, 0.0, std::vector{3.0}, 2.0), 0.0);
    // Starts from weight zero, where a weighted mean has nothing to contribute; the other side's
    // mean and information must arrive unchanged.
    BregmanCf<KullbackLeibler> empty = BregmanCf<KullbackLeibler>::empty(1);
    empty.merge(cf<KullbackLeibler>({3.0}, 2.0, 0.5));
    EXPECT_EQ(empty.mean, std::vector{3.0});
    EXPECT_EQ(empty.info, 0.5);
}

TEST(BregmanFeature, KeepsTheInformationIdentityUnderRowsAndMerges) {
    constexpr std::size_t n = 60, dim = 3;
    const std::vector<double> rows = unit_rows(n, dim, 7);
    const std::vector<double> centre = {0.3, 0.6, 0.45};
    for_each_divergence([&]<Divergence D>() {
        // The two copies are taken while the first feature is still empty, so all three start from
        // the same state.
        BregmanCf<D> whole = BregmanCf<D>::empty(dim), left = whole, right = whole;
        for (std::size_t i = 0; i < n; ++i) {
            whole.add_point(row(rows, i, dim));
            (i < n / 3 ? left : right).add_point(row(rows, i, dim));
        }
        // The parts hold 20 and 40 rows, so a merge that ignored the weights would put the mean in
        // the wrong place.
        left.merge(right);
        double to_mean = 0.0, to_centre = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            to_mean += divergence<D>(row(rows, i, dim), whole.mean);
            // For a Bregman divergence the sum to any centre equals the sum to the mean plus
            // weight times D(mean, centre). Squared Euclidean on rows 0 and 2 with centre 3: 9 + 1
            // = 10, and 2 + 2 * 4 = 10.
            to_centre += divergence<D>(row(rows, i, dim), centre);
        }
        EXPECT_TRUE(near(whole.info, to_mean, 1e-12)) << whole.info << " " << to_mean;
        EXPECT_TRUE(near(left.info, to_mean, 1e-12));
        // The summary scores against any centre without its rows.
        EXPECT_TRUE(near(whole.info + whole.w * divergence<D>(whole.mean, centre), to_centre, 1e-12));
        for (std::size_t c = 0; c < dim; ++c) EXPECT_TRUE(near(left.mean[c], whole.mean[c], 1e-14));
        // A point lying on the mean must add exactly nothing, not merely a rounding-sized amount;
        // otherwise a threshold of zero could not absorb duplicates.
        EXPECT_EQ(whole.increase(whole.mean), 0.0);
    });
}

// ----- the tree -----

// Structure, conservation and the information identity of a finished tree.
template <Divergence D>
void expect_consistent(const BregmanTree<D>& t, const std::vector<double>& rows, std::size_t n) {
    const std::size_t dim = t.dim;
    // Counts how many leaf nodes list each entry. Each count must end at 1, so an entry lost in a
    // split and one left in both halves are both caught.
    std::vector<int> seen(t.entries.size(), 0);
    // A child's depth is written before the child is pushed, so it is known by the time the node
    // is popped.
    std::vector<std::size_t> depth(t.nodes.size(), 0);
    // The first leaf reached fixes the depth and later leaves must match it, which proves the tree
    // balanced.
    std::optional<std::size_t> leaf_depth;
    std::vector<std::uint64_t> stack{t.root};
    while (!stack.empty()) {
        const std::uint64_t x = stack.back();
        stack.pop_back();
        const auto& node = t.nodes[x];
        // A fatal assertion returns only from this helper; the calling test goes on afterwards.
        ASSERT_LE(node.children.size(), node.leaf ? t.leaf_cap : t.branching);
        ASSERT_FALSE(node.children.empty());
        if (node.leaf) {
            if (leaf_depth) {
                ASSERT_EQ(*leaf_depth, depth[x]);
            }
            leaf_depth = depth[x];
            // In a leaf the children are entry indices, in an inner node they are node indices.
            // The bounds-checked access turns a stale index into an exception instead of a stray
            // write.
            for (const std::uint64_t e : node.children) ++seen.at(e);
        } else {
            for (const std::uint64_t c : node.children) {
                ASSERT_EQ(t.nodes.at(c).parent, x);
                depth[c] = depth[x] + 1;
                stack.push_back(c);
            }
        }
        // Recomputes the node's feature from its direct children. Weights are whole row counts and
        // must match exactly; the information gathers rounding along the insertion path and gets a
        // tolerance.
        const auto fold = tree::fold_balanced(t, std::span<const std::uint64_t>(node.children), node.leaf);
        EXPECT_EQ(node.cf.w, fold.w);
        EXPECT_TRUE(near(node.cf.info, fold.info, 1e-9)) << node.cf.info << " " << fold.info;
    }
    for (const int s : seen) ASSERT_EQ(s, 1);
    double weight = 0.0, to_mean = 0.0;
    for (const auto& e : t.entries) weight += e.w;
    // The root is compared with the raw rows as well, since parents and children could agree with
    // each other and still have drifted from the data.
    for (std::size_t i = 0; i < n; ++i) to_mean += divergence<D>(row(rows, i, dim), t.nodes[t.root].cf.mean);
    EXPECT_EQ(weight, static_cast<double>(n));
    EXPECT_TRUE(near(t.nodes[t.root].cf.info, to_mean, 1e-9)) << t.nodes[t.root].cf.info << " " << to_mean;
    EXPECT_LE(t.entries.size(), t.max_leaves);
}

TEST(BregmanTree, StaysConsistentThroughSplitsRebuildsAndReinsertions) {
    constexpr std::size_t n = 3000, dim = 3;
    const std::vector<double> rows = unit_rows(n, dim, 11);
    for_each_divergence([&]<Divergence D>() {
        // Tiny node limits and room for 40 entries against 3000 random rows force many splits and
        // several rebuilds.
        BregmanTree<D> t(dim, 3, 4, 0.0, 40);
        for (std::size_t i = 0; i < n; ++i) t.insert(row(rows, i, dim));
        // These three checks keep the test from passing on a tree that never split or rebuilt.
        EXPECT_GT(t.rebuilds, 5u);
        EXPECT_GT(t.threshold, 0.0);
        EXPECT_GT(t.nodes.size(), 10u);
        expect_consistent(t, rows, n);
    });
}

TEST(BregmanTree, ThresholdZeroAbsorbsExactDuplicatesAndANegativeOneNothing) {
    // Five distinct rows, each three times, interleaved; all fit in the root leaf.
    std::vector<double> rows;
    for (int rep = 0; rep < 3; ++rep)
        for (double v : {0.1, 0.4, 0.2, 0.8, 0.3}) rows.insert(rows.end(), {v, 1.0 - v});
    for_each_divergence([&]<Divergence D>() {
        BregmanTree<D> t(2, 50, 50, 0.0, 2048);
        for (std::size_t i = 0; i < 15; ++i) t.insert(row(rows, i, 2));
        ASSERT_EQ(t.entries.size(), 5u);
        for (const auto& e : t.entries) EXPECT_EQ(e.w, 3.0);
        // The first row seen makes the first entry, and absorbing two exact copies must leave its
        // mean bit for bit the same.
        EXPECT_EQ(t.entries[0].mean, (std::vector{0.1, 0.9}));

        // Even a duplicate costs 0, which is above -1, so each of the 15 rows keeps its own entry.
        BregmanTree<D> negative(2, 50, 50, -1.0, 2048);
        for (std::size_t i = 0; i < 15; ++i) negative.insert(row(rows, i, 2));
        EXPECT_EQ(negative.entries.size(), 15u);
    });
}

TEST(BregmanTree, RebuildsOnlyPastTheBoundAndRaisesTheThresholdToTheMergeCost) {
    const std::vector<double> rows = {0.0, 2.0};
    // Two entries with room for two: reaching the bound is allowed, only passing it triggers a
    // rebuild.
    BregmanTree<SquaredEuclidean> at_bound(1, 50, 50, 0.0, 2);
    for (std::size_t i = 0; i < 2; ++i) at_bound.insert(row(rows, i, 1));
    EXPECT_EQ(at_bound.rebuilds, 0u);
    EXPECT_EQ(at_bound.entries.size(), 2u);

    BregmanTree<SquaredEuclidean> past(1, 50, 50, 0.0, 1);
    for (std::size_t i = 0; i < 2; ++i) past.insert(row(rows, i, 1));
    EXPECT_EQ(past.rebuilds, 1u);
    ASSERT_EQ(past.entries.size(), 1u);
    EXPECT_EQ(past.entries[0].w, 2.0);
    EXPECT_EQ(past.entries[0].mean, std::vector{1.0});
    // Merging 0 and 2 with unit weights costs 1 * 1 / 2 * 4 = 2, which becomes the information of
    // the merged entry.
    EXPECT_EQ(past.entries[0].info, 2.0);
    // Four representable steps above the merge cost 2, so the threshold ends just over the cost
    // and not on it. The margin shrinks with the cost: further down a cost of 0 gives exactly 0.
    EXPECT_EQ(past.threshold, 2.0000000000000018);

    // A negative threshold absorbs nothing until a rebuild has raised it to the cost it merged.
    BregmanTree<SquaredEuclidean> negative(1, 50, 50, -1.0, 1);
    for (const double v : {0.0, 0.0}) negative.insert(std::vector{v});
    EXPECT_EQ(negative.rebuilds, 1u);
    EXPECT_EQ(negative.threshold, 0.0);  // raised to the merge cost 0
}

TEST(BregmanTree, ReinsertionDescendsByTheDivergenceFromTheChildMean) {
    BregmanTree<ItakuraSaito> t(1, 50, 50, 0.0, 2048);
    // Builds a two-level tree by hand: the initial node becomes an inner node, and the two leaves
    // pushed next take indices 1 and 2, as its child list already says.
    t.nodes[0].leaf = false;
    t.nodes[0].children = {1, 2};
    for (const double m : {1.0, 4.0}) t.nodes.push_back({cf<ItakuraSaito>({m}, 1.0), {}, true, 0});
    // D(1, 2) = 0.1931 < D(4, 2) = 0.3069; with the arguments swapped the child of mean 4 would win.
    EXPECT_EQ(t.descend_cf(cf<ItakuraSaito>({2.0}, 1.0)), 1u);
    EXPECT_EQ(t.descend(std::vector{2.0}), 2u);  // a row goes first: D(2, 4) < D(2, 1)
}

// ----- heads -----

template <Divergence D>
std::vector<BregmanCf<D>> entries_of(const std::vector<double>& means, std::size_t dim, double info = 0.0) {
    std::vector<BregmanCf<D>> out;
    for (std::size_t i = 0; i < means.size() / dim; ++i) {
        const auto m = row(means, i, dim);
        out.push_back(cf<D>(std::vector<double>(m.begin(), m.end()), 1.0 + static_cast<double>(i % 3), info));
    }
    return out;
}

TEST(BregmanKMeans, OneClusterCostsTheInformationPlusTheSpreadOfTheMeans) {
    const std::vector<double> means = unit_rows(30, 2, 3);
    for_each_divergence([&]<Divergence D>() {
        const auto entries = entries_of<D>(means, 2, 0.125);
        const BregmanKMeans km = bregman_kmeans<D>(entries, 1, 100, 3, 9);
        // Folding all entries gives the reference: its information holds the 30 * 0.125 = 3.75
        // already inside the entries plus the weighted spread of their means. The reported cost
        // must include both parts.
        BregmanCf<D> all = BregmanCf<D>::empty(2);
        for (const auto& e : entries) all.merge(e);
        EXPECT_EQ(km.labels, Labels(30, 0));
        EXPECT_TRUE(near(km.centres[0], all.mean[0], 1e-14) && near(km.centres[1], all.mean[1], 1e-14));
        EXPECT_TRUE(near(km.cost, all.info, 1e-12)) << km.cost << " " << all.info;
    });
}

TEST(BregmanKMeans, SeparatesGroupsRepeatablyAndRefusesImpossibleCounts) {
    // Three tight groups on the simplex.
    std::vector<double> means;
    // The group follows i % 3 and the offset i % 5, so each group of 15 meets all five offsets.
    // They reach 0.004 at most, while the group bases lie at least 0.6 apart.
    for (std::size_t i = 0; i < 45; ++i) {
        const double jitter = 0.001 * static_cast<double>(i % 5);
        const double base[3][2] = {{0.1, 0.1}, {0.7, 0.1}, {0.1, 0.7}};
        means.insert(means.end(), {base[i % 3][0] + jitter, base[i % 3][1] + jitter});
    }
    for_each_divergence([&]<Divergence D>() {
        const auto entries = entries_of<D>(means, 2);
        const BregmanKMeans a = bregman_kmeans<D>(entries, 3, 100, 4, 5);
        EXPECT_EQ(a.labels, bregman_kmeans<D>(entries, 3, 100, 4, 5).labels);
        const BregmanKMeans zero = bregman_kmeans<D>(entries, 3, 0, 0, 5), one = bregman_kmeans<D>(entries, 3, 1, 1, 5);
        EXPECT_EQ(zero.labels, one.labels);  // no passes and no restarts count as one
        EXPECT_EQ(zero.centres, one.centres);
        // Labels are compared with those of the first three entries and not with fixed numbers,
        // because the numbering depends on the seeding.
        for (std::size_t i = 3; i < 45; ++i) EXPECT_EQ(a.labels[i], a.labels[i % 3]);
        EXPECT_NE(a.labels[0], a.labels[1]);
        EXPECT_NE(a.labels[1], a.labels[2]);
        EXPECT_NE(a.labels[0], a.labels[2]);
        const Labels mixed = bregman_mixture<D>(entries, 3, 50.0, 100, 5);
        for (std::size_t i = 0; i < 45; ++i) EXPECT_EQ(mixed[i], mixed[i % 3]);
        // With a single cluster the mixture has to accept zero passes and still label everything
        // 0.
        EXPECT_EQ(bregman_mixture<D>(entries, 1, 1.0, 0, 5), Labels(45, 0));
    });
    const auto entries = entries_of<KullbackLeibler>(means, 2);
    const auto two = std::span(entries).first(2);
    struct Fault {
        std::function<void()> call;
        const char* message;
    };
    const std::vector<Fault> faults = {
        {[&] { (void)bregman_kmeans<KullbackLeibler>(entries, 0, 1, 1, 0); }, "k must be >= 1"},
        {[&] { (void)bregman_kmeans<KullbackLeibler>(two, 3, 1, 1, 0); }, "need at least k features"},
        {[&] { (void)bregman_mixture<KullbackLeibler>(entries, 0, 1.0, 1, 0); }, "k must be >= 1"},
        {[&] { (void)bregman_mixture<KullbackLeibler>(entries, 2, 0.0, 1, 0); }, "beta must be positive"},
        {[&] { (void)bregman_mixture<KullbackLeibler>(two, 3, 1.0, 1, 0); }, "need at least k features"},
    };
    for (const Fault& f : faults) {
        // Caught by hand so that the text can be compared as well as the type. An exception of
        // another type escapes the handler and fails the test.
        try {
            f.call();
            ADD_FAILURE() << "no fault: " << f.message;
        } catch (const ProgramFault& e) {
            EXPECT_STREQ(e.what(), f.message);
        }
    }
}

TEST(BregmanWard, CutsAtTheRequestedCountWithTiesToTheLowestIndex) {
    const auto one = entries_of<KullbackLeibler>({0.5}, 1);
    EXPECT_EQ(bregman_ward<KullbackLeibler>(one, 3), Labels{0});
    // At a cut of 2, 0.5 joins 0.52 and 0.1 joins 0.12, giving 0, 1, 0, 1: clusters are numbered
    // by first appearance. A count above the number of entries leaves them all separate.
    const auto four = entries_of<KullbackLeibler>({0.5, 0.1, 0.52, 0.12}, 1);
    EXPECT_EQ(bregman_ward<KullbackLeibler>(four, 4), (Labels{0, 1, 2, 3}));
    EXPECT_EQ(bregman_ward<KullbackLeibler>(four, 9), (Labels{0, 1, 2, 3}));
    EXPECT_EQ(bregman_ward<KullbackLeibler>(four, 2), (Labels{0, 1, 0, 1}));
    EXPECT_EQ(bregman_ward<KullbackLeibler>(four, 0), (Labels{0, 0, 0, 0}));  // as 1
    // Identical entries cost 0 everywhere: node 0 takes node 1, then the next lowest.
    std::vector<BregmanCf<Logistic>> same(4, cf<Logistic>({0.5}, 1.0));
    // Four entries give three merges. The merged node keeps the lower index, which is why node 0
    // appears in all three.
    const auto merges = bregman_ward_merges<Logistic>(same);
    ASSERT_EQ(merges.size(), 3u);
    EXPECT_EQ(merges[0], (ward::Merge<double>{0, 1, 0.0}));
    EXPECT_EQ(merges[1], (ward::Merge<double>{0, 2, 0.0}));
    EXPECT_EQ(merges[2], (ward::Merge<double>{0, 3, 0.0}));
}

// ----- the fit -----

TEST(BregmanFit, LabelsRowsByTheirNearestEntryOnThePoolAsInALoop) {
    for (const std::size_t n : {4095u, 4096u}) {
        const std::vector<double> rows = unit_rows(n, 2, n);
        BregmanTree<KullbackLeibler> t(2, 4, 5, 0.0, 64);
        for (std::size_t i = 0; i < n; ++i) t.insert(row(rows, i, 2));
        Labels entry_labels(t.entries.size());
        // Giving each entry its own index as label makes the output the chosen entry itself,
        // directly comparable with the row-by-row search.
        std::iota(entry_labels.begin(), entry_labels.end(), 0);
        const std::vector<std::int64_t> got = label_rows<KullbackLeibler>(t, entry_labels, rows, n);
        ASSERT_EQ(got.size(), n);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(got[i], static_cast<std::int64_t>(t.nearest_entry(row(rows, i, 2)))) << "row " << i;
    }
}

TEST(BregmanFit, FewerEntriesThanClustersAreRefusedOnlyWhereAHeadNeedsThem) {
    // Equal rows collapse into one entry, so the number of entries, not of rows, is what falls
    // short of three clusters.
    const std::vector<double> rows(20, 0.5);  // ten equal rows: one entry
    Params p;
    p.n_clusters = 3;
    for (const BregmanHead head : {BregmanHead::KMeans, BregmanHead::Mixture}) {
        p.head = head;
        const auto refused = fit(DivKind::Logistic, rows, 10, 2, p);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(),
                  "the tree holds 1 leaf entries, fewer than n_clusters=3; lower n_clusters or the threshold");
    }
    // Ward only cuts a merge sequence, so a single entry is enough: the requested three clusters
    // become one.
    p.head = BregmanHead::Ward;
    const auto f = fit(DivKind::Logistic, rows, 10, 2, p);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->n_leaves, 1u);
    EXPECT_EQ(f->labels, std::vector<std::int64_t>(10, 0));
}

// The binding checks the rows before the fit, which reads them in place, so another thread may have changed one
// since. A value that no check would pass, outside the divergence's domain included, stops the fit before the tree
// takes it; the same rows as they were fit.
TEST(BregmanFit, RowsChangedAfterTheirCheckStopTheFit) {
    constexpr std::size_t n = 40, dim = 3;
    const std::vector<double> clean = unit_rows(n, dim, 5);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        DivKind kind;
        std::vector<double> changed_to;
    };
    // Not every value here breaks a domain: validate accepts 1e300 for Itakura-Saito above, and
    // squared Euclidean has no domain limit, yet the fit must still refuse it.
    const std::vector<Case> cases = {
        {DivKind::SquaredEuclidean, {nan, -inf, 1e300}},
        {DivKind::KullbackLeibler, {nan, inf, 0.0, -0.5}},
        {DivKind::ItakuraSaito, {-0.0, -1e-300, 1e300}},
        {DivKind::Logistic, {1.0, 0.0, 1.5, nan}},
    };
    Params p;
    p.n_clusters = 3;
    // Past row 20 the tree has split and rebuilt.
    p.branching = 3;
    p.leaf_cap = 3;
    p.max_leaves = 8;
    for (const Case& c : cases) {
        // The unchanged rows must fit under the same parameters first, so that a later throw can
        // only come from the one changed value.
        const auto f = fit(c.kind, clean, n, dim, p);
        ASSERT_TRUE(f.ok()) << static_cast<int>(c.kind);
        // Row 0 meets an empty tree, row 27 one that has already split and been rebuilt, so the
        // check has to hold on both paths.
        for (const std::size_t at : {std::size_t{0}, std::size_t{27}}) {
            for (const double value : c.changed_to) {
                std::vector<double> changed = clean;
                // Column 1 of the chosen row: for row 27 that is element 82. An inner column shows
                // that more than the first value of a row is checked.
                changed[at * dim + 1] = value;
                EXPECT_THROW(fit(c.kind, changed, n, dim, p), bounds::RowsChanged)
                    << static_cast<int>(c.kind) << ": " << value << " at " << at;
            }
        }
    }
}

}  // namespace
}  // namespace sorvan::bregman
