// Tree maintenance: leaf refits, the rebuild (sibling merges, threshold growth, compaction), re-insertion and the
// balanced refold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "sorvan/base/random.hpp"
#include "sorvan/summary/tree.hpp"
#include "tree_checks.hpp"

namespace sorvan {
namespace {

using checks::expect_valid;
using checks::insert_values;

using Index = std::vector<std::uint64_t>;
using D = CFTree<double, Diagonal>;

template <class V>
bool same_bits(const V& a, const V& b) {
    if constexpr (std::is_arithmetic_v<V>) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    } else {
        return a.size() == b.size() &&
               (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
    }
}

// Every field of two features, bit for bit.
template <class F>
bool same_feature(const F& a, const F& b) {
    using T = typename F::Scalar;
    bool same = same_bits(a.w, b.w) && same_bits(a.mean, b.mean);
    if constexpr (std::is_same_v<F, Full<T>>) same = same && same_bits(a.scatter, b.scatter) && a.dim == b.dim;
    if constexpr (std::is_same_v<F, Diagonal<T>> || std::is_same_v<F, Spherical<T>>) same = same && same_bits(a.ssd, b.ssd);
    if constexpr (std::is_same_v<F, FdSketch<T>>)
        same = same && same_bits(a.sketch, b.sketch) && a.rows == b.rows && a.ell == b.ell && a.dim == b.dim &&
               same_bits(a.lost, b.lost);
    return same;
}

// Arenas, links and counters of two trees, features bit for bit.
template <class Tree>
void expect_same_tree(const Tree& a, const Tree& b) {
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (std::size_t k = 0; k < a.nodes.size(); ++k) {
        EXPECT_TRUE(same_feature(a.nodes[k].cf, b.nodes[k].cf)) << "node " << k;
        EXPECT_EQ(a.nodes[k].children, b.nodes[k].children) << "node " << k;
        EXPECT_EQ(a.nodes[k].leaf, b.nodes[k].leaf) << "node " << k;
        EXPECT_EQ(a.nodes[k].parent, b.nodes[k].parent) << "node " << k;
    }
    for (std::size_t e = 0; e < a.entries.size(); ++e) EXPECT_TRUE(same_feature(a.entries[e], b.entries[e])) << "entry " << e;
    EXPECT_EQ(a.root, b.root);
    EXPECT_TRUE(same_bits(a.threshold, b.threshold));
    EXPECT_EQ(a.rebuilds, b.rebuilds);
    EXPECT_EQ(a.merged_since_rebalance, b.merged_since_rebalance);
}



// n rows around `blobs` centres far apart (coordinates of the centres in [-100, 100]), uniform noise of
// half-width `spread` per coordinate.
template <class T>
std::vector<T> blob_rows(std::size_t n, std::size_t d, std::size_t blobs, double spread, std::uint64_t seed,
                         std::vector<std::size_t>* blob_of = nullptr) {
    SplitMix64 rng(seed);
    std::vector<double> centers(blobs * d);
    for (auto& c : centers) c = rng.uniform() * 200.0 - 100.0;
    std::vector<T> out(n * d);
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t b = static_cast<std::size_t>(rng.below(blobs));
        if (blob_of) blob_of->push_back(b);
        for (std::size_t i = 0; i < d; ++i)
            out[r * d + i] = static_cast<T>(centers[b * d + i] + spread * (2.0 * rng.uniform() - 1.0));
    }
    return out;
}

template <class Tree>
Tree tree_from_rows(std::span<const typename Tree::Scalar> rows, std::size_t d, double threshold,
                    std::uint64_t max_leaves, std::uint64_t branching = 3, std::uint64_t leaf_cap = 4) {
    using T = typename Tree::Scalar;
    Tree tree(d, {.branching = branching,
                  .leaf_cap = leaf_cap,
                  .threshold = static_cast<T>(threshold),
                  .max_leaves = max_leaves});
    for (std::size_t r = 0; r * d < rows.size(); ++r) tree.insert(rows.subspan(r * d, d));
    return tree;
}

// ---------------------------------------------------------------------------------------------------------------
// Leaf refits

template <class Tree>
class TreeRefit : public testing::Test {};

using AllTrees =
    testing::Types<CFTree<float, Spherical>, CFTree<float, Diagonal>, CFTree<float, Full>, CFTree<float, FdSketch>,
                   CFTree<double, Spherical>, CFTree<double, Diagonal>, CFTree<double, Full>,
                   CFTree<double, FdSketch>>;
TYPED_TEST_SUITE(TreeRefit, AllTrees);

// After one refit in which every entry receives rows, entry j is the exact summary of the rows that routed to it
// before the call: bit for bit the row-order accumulation, and close to a long-double reference. Both the
// sequential (fewer than 4096 rows) and the parallel accumulation are checked.
TYPED_TEST(TreeRefit, EntriesBecomeTheFeaturesOfTheirRows) {
    using Tree = TypeParam;
    using T = typename Tree::Scalar;
    using F = typename Tree::Feature;
    const std::size_t d = std::is_same_v<F, Full<T>> ? 5 : 17;
    for (const std::size_t n : {std::size_t{3000}, std::size_t{6000}}) {
        SCOPED_TRACE(n);
        const std::vector<T> rows = blob_rows<T>(n, d, 12, 1.0, 11 + n);
        const std::span<const T> all(rows);
        // Rows of one blob lie within squared distance 4d of each other: one entry per blob, all in the root
        // leaf, so that every entry is the nearest one of its own rows.
        Tree tree = tree_from_rows<Tree>(all, d, 4.0 * static_cast<double>(d), 1000, 3, 16);
        ASSERT_EQ(tree.entries.size(), 12u);

        std::vector<std::uint64_t> assign(n);
        std::vector<F> expect(tree.entries.size(), F::empty(d));
        for (std::size_t i = 0; i < n; ++i) {
            assign[i] = tree.nearest_entry(all.subspan(i * d, d));
            expect[assign[i]].add_point(all.subspan(i * d, d));
        }
        for (const F& f : expect) ASSERT_GT(f.w, 0.0) << "fixture: every entry receives rows";
        const auto nodes_before = tree.nodes;
        const T threshold = tree.threshold;

        tree.refit_leaves(all, n);

        ASSERT_EQ(tree.entries.size(), expect.size());
        for (std::size_t k = 0; k < tree.nodes.size(); ++k) {
            EXPECT_EQ(tree.nodes[k].children, nodes_before[k].children);
            EXPECT_EQ(tree.nodes[k].parent, nodes_before[k].parent);
        }
        EXPECT_EQ(tree.nodes[tree.root].cf.w, static_cast<double>(n));
        EXPECT_TRUE(same_bits(tree.threshold, threshold));
        expect_valid(tree, std::is_same_v<T, double> ? 1e-12 : 1e-5);

        const double tol = std::is_same_v<T, double> ? 1e-12 : 2e-5;
        for (std::size_t j = 0; j < expect.size(); ++j) {
            const F& e = tree.entries[j];
            EXPECT_TRUE(same_feature(e, expect[j])) << "entry " << j;
            // Long-double reference: count, mean, per-coordinate scatter and total scatter.
            long double w = 0;
            std::vector<long double> mu(d, 0.0L), ss(d, 0.0L);
            for (std::size_t i = 0; i < n; ++i) {
                if (assign[i] != j) continue;
                w += 1;
                for (std::size_t c = 0; c < d; ++c) mu[c] += rows[i * d + c];
            }
            for (auto& m : mu) m /= w;
            for (std::size_t i = 0; i < n; ++i) {
                if (assign[i] != j) continue;
                for (std::size_t c = 0; c < d; ++c) {
                    const long double g = rows[i * d + c] - mu[c];
                    ss[c] += g * g;
                }
            }
            long double total = 0;
            for (const auto s : ss) total += s;
            EXPECT_EQ(e.w, static_cast<double>(w));
            for (std::size_t c = 0; c < d; ++c)
                EXPECT_NEAR(static_cast<double>(e.mean[c]), static_cast<double>(mu[c]), tol * 100.0) << c;
            EXPECT_NEAR(static_cast<double>(e.trace()), static_cast<double>(total), tol * static_cast<double>(total));
            if constexpr (std::is_same_v<F, Diagonal<T>> || std::is_same_v<F, Full<T>>) {
                for (std::size_t c = 0; c < d; ++c)
                    EXPECT_NEAR(static_cast<double>(e.var_at(c)) * static_cast<double>(w), static_cast<double>(ss[c]),
                                tol * static_cast<double>(total));
            }
        }
    }
}

TYPED_TEST(TreeRefit, NothingToRefitLeavesTheTreeBitIdentical) {
    using Tree = TypeParam;
    using T = typename Tree::Scalar;
    const std::size_t d = 3;
    const std::vector<T> rows = blob_rows<T>(200, d, 4, 1.0, 5);
    Tree tree = tree_from_rows<Tree>(std::span<const T>(rows), d, 0.3, 20);
    ASSERT_GT(tree.rebuilds, 0u);
    const Tree before = tree;
    tree.refit_leaves(std::span<const T>(rows), 0);  // no rows: not even the node features are refolded
    expect_same_tree(tree, before);

    Tree empty(d, {.branching = 3, .leaf_cap = 4, .threshold = T(0), .max_leaves = 20});
    const Tree empty_before = empty;
    empty.refit_leaves(std::span<const T>(rows), 200);
    expect_same_tree(empty, empty_before);

    Tree flat(0, {.branching = 3, .leaf_cap = 4, .threshold = T(0), .max_leaves = 20});
    const std::vector<T> none;
    for (int k = 0; k < 3; ++k) flat.insert(std::span<const T>(none));
    const Tree flat_before = flat;
    flat.refit_leaves(std::span<const T>(none), 3);
    expect_same_tree(flat, flat_before);
}

// Refitting against rows of only some blobs leaves the other entries without rows: they go, the tree is
// re-inserted and routed again, and what remains is a partition of the rows.
TEST(TreeRefitRemoval, EntriesWithoutRowsGoAndTheTreeIsReinserted) {
    const std::size_t d = 4, n = 2000;
    std::vector<std::size_t> blob;
    const std::vector<double> rows = blob_rows<double>(n, d, 10, 1.0, 3, &blob);
    D tree = tree_from_rows<D>(std::span<const double>(rows), d, 4.0 * d, 1000);
    ASSERT_EQ(tree.entries.size(), 10u);
    std::vector<double> some;
    for (std::size_t r = 0; r < n; ++r)
        if (blob[r] < 6) some.insert(some.end(), rows.begin() + r * d, rows.begin() + (r + 1) * d);
    const std::size_t m = some.size() / d;
    const auto threshold = tree.threshold;
    const auto rebuilds = tree.rebuilds;

    tree.refit_leaves(std::span<const double>(some), m);

    EXPECT_EQ(tree.entries.size(), 6u);
    double total = 0.0;
    for (const auto& e : tree.entries) {
        EXPECT_GT(e.w, 0.0);
        EXPECT_EQ(e.w, std::floor(e.w));
        total += e.w;
    }
    EXPECT_EQ(total, static_cast<double>(m));
    EXPECT_EQ(tree.nodes[tree.root].cf.w, static_cast<double>(m));
    EXPECT_EQ(tree.threshold, threshold);
    EXPECT_EQ(tree.rebuilds, rebuilds);
    expect_valid(tree, 1e-12);
    // Re-insertion renumbered the nodes from 0: six entries fit in two leaves of four under one root.
    EXPECT_EQ(tree.nodes.size(), 3u);
}

TEST(TreeRefitRemoval, ShortRowBufferIsAProgramFault) {
    auto tree = D(2, {.branching = 3, .leaf_cap = 4, .threshold = 0.0, .max_leaves = 10});
    const double rows[4] = {1, 2, 3, 4};
    tree.insert(std::span<const double>(rows, 2));
    EXPECT_THROW(tree.refit_leaves(std::span<const double>(rows, 4), 3), ProgramFault);
    EXPECT_EQ(tree.entries[0].w, 1.0);
}

// ---------------------------------------------------------------------------------------------------------------
// Balanced refold

// Diagonal features of 3 coordinates with arbitrary weights, means and spreads, so that every merge order leaves
// its own last bits.
std::vector<Diagonal<double>> arbitrary_features(std::size_t n, std::uint64_t seed) {
    SplitMix64 rng(seed);
    std::vector<Diagonal<double>> out;
    for (std::size_t k = 0; k < n; ++k) {
        auto f = Diagonal<double>::empty(3);
        f.w = 1.0 + 9.0 * rng.uniform();
        for (auto& m : f.mean) m = rng.uniform() * 10.0 - 5.0;
        for (auto& v : f.ssd) v = rng.uniform() * 3.0;
        out.push_back(f);
    }
    return out;
}

Diagonal<double> plus(Diagonal<double> a, const Diagonal<double>& b) {
    a.merge(b);
    return a;
}

TEST(TreeRefold, FoldShapes) {
    D tree(3, {.branching = 4, .leaf_cap = 8, .threshold = 0.0, .max_leaves = 100});
    tree.entries = arbitrary_features(7, 9);
    const auto& c = tree.entries;
    struct Case {
        std::size_t n;
        Diagonal<double> want;
    };
    const Case cases[] = {
        {2, plus(c[0], c[1])},
        {3, plus(c[0], plus(c[1], c[2]))},
        {4, plus(plus(c[0], c[1]), plus(c[2], c[3]))},
        {5, plus(plus(c[0], c[1]), plus(c[2], plus(c[3], c[4])))},
        {7, plus(plus(c[0], plus(c[1], c[2])), plus(plus(c[3], c[4]), plus(c[5], c[6])))},
    };
    for (const Case& k : cases) {
        Index run(k.n);
        for (std::size_t i = 0; i < k.n; ++i) run[i] = i;
        const auto got = tree.fold_balanced(run, true);
        EXPECT_TRUE(same_feature(got, k.want)) << k.n << " children";
        // The same features folded left to right differ in their last bits, so the shape is what was checked.
        auto chain = Diagonal<double>::empty(3);
        for (std::size_t i = 0; i < k.n; ++i) chain.merge(c[i]);
        if (k.n >= 4) {
            EXPECT_FALSE(same_feature(got, chain)) << k.n << " children";
        }
    }
}

TEST(TreeRefold, WeightZeroFeaturesContributeNothing) {
    D tree(3, {.branching = 4, .leaf_cap = 8, .threshold = 0.0, .max_leaves = 100});
    tree.entries = arbitrary_features(3, 4);
    tree.entries[0].w = 0.0;  // with a mean and spread of its own
    tree.entries[2].w = 0.0;
    EXPECT_TRUE(same_feature(tree.fold_balanced(Index{0, 1}, true), tree.entries[1]));
    EXPECT_TRUE(same_feature(tree.fold_balanced(Index{0, 2}, true), tree.entries[0]));
    EXPECT_TRUE(same_feature(tree.fold_balanced(Index{2}, true), tree.entries[2]));
    const auto none = tree.fold_balanced(Index{}, true);
    EXPECT_TRUE(same_feature(none, Diagonal<double>::empty(3)));
}

TEST(TreeRefold, EveryNodeBecomesTheBalancedFoldOfItsChildren) {
    const std::size_t d = 2;
    const std::vector<double> rows = blob_rows<double>(300, d, 5, 3.0, 8);
    D tree = tree_from_rows<D>(std::span<const double>(rows), d, 0.5, 1000);
    ASSERT_GT(tree.nodes.size(), 5u);
    const auto entries = tree.entries;
    const auto nodes = tree.nodes;
    tree.refold_node_cfs();
    const auto once = tree.nodes;
    tree.refold_node_cfs();
    for (std::size_t k = 0; k < tree.nodes.size(); ++k) {
        const auto& n = tree.nodes[k];
        EXPECT_TRUE(same_feature(n.cf, tree.fold_balanced(n.children, n.leaf))) << "node " << k;
        EXPECT_TRUE(same_feature(n.cf, once[k].cf)) << "node " << k;
        EXPECT_EQ(n.children, nodes[k].children);
        EXPECT_EQ(n.parent, nodes[k].parent);
        EXPECT_EQ(n.leaf, nodes[k].leaf);
    }
    for (std::size_t e = 0; e < entries.size(); ++e) EXPECT_TRUE(same_feature(tree.entries[e], entries[e]));
    EXPECT_EQ(tree.nodes[tree.root].cf.w, 300.0);
}

// ---------------------------------------------------------------------------------------------------------------
// Re-insertion and compaction

TEST(TreeReinsert, EntryArenaEndsInReverseCollectionOrder) {
    struct Case {
        const char* name;
        std::vector<double> rows;
        std::uint64_t leaf_cap_after;  // leaf_cap at re-insertion time
        std::size_t nodes_after;
    };
    const Case cases[] = {
        {"root leaf e0 e1 e2", {0.0, 1.0, 3.0}, 3, 1},
        // Built with leaf_cap 3: the fourth row splits into (e0, e1) and (e2, e3).
        {"two leaves, then room for four", {0.0, 1.0, 100.0, 101.0}, 4, 1},
        {"two leaves, splits again", {0.0, 1.0, 100.0, 101.0}, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        D tree(1, {.branching = 3, .leaf_cap = 3, .threshold = -1.0, .max_leaves = 100});
        insert_values(tree, c.rows);
        tree.merged_since_rebalance = 7;
        tree.rebuilds = 2;
        const auto before = tree.entries;
        const std::size_t n = before.size();
        tree.leaf_cap = c.leaf_cap_after;
        tree.reinsert();
        ASSERT_EQ(tree.entries.size(), n);
        for (std::size_t k = 0; k < n; ++k) EXPECT_TRUE(same_feature(tree.entries[k], before[n - 1 - k])) << k;
        EXPECT_EQ(tree.nodes.size(), c.nodes_after);
        if (c.nodes_after == 1) {
            EXPECT_EQ(tree.root, 0u);
            Index all(n);
            for (std::size_t k = 0; k < n; ++k) all[k] = k;
            EXPECT_EQ(tree.nodes[0].children, all);
        }
        EXPECT_EQ(tree.nodes[tree.root].cf.w, static_cast<double>(n));
        EXPECT_EQ(tree.merged_since_rebalance, 7u);
        EXPECT_EQ(tree.rebuilds, 2u);
        EXPECT_EQ(tree.threshold, -1.0);
        expect_valid(tree);
    }
}

TEST(TreeReinsert, ManyEntriesSplitWithinCapsAndKeepTheirFeatures) {
    // Every row its own entry; the first row comes twice, so two entries are identical.
    const std::size_t d = 3;
    std::vector<double> rows = blob_rows<double>(60, d, 6, 4.0, 21);
    rows.insert(rows.end(), rows.begin(), rows.begin() + d);
    D tree = tree_from_rows<D>(std::span<const double>(rows), d, -1.0, 1000, 3, 4);
    ASSERT_EQ(tree.entries.size(), 61u);
    auto key = [](const Diagonal<double>& f) { return f.mean; };
    std::vector<std::vector<double>> before, after;
    for (const auto& e : tree.entries) before.push_back(key(e));
    tree.reinsert();
    for (const auto& e : tree.entries) after.push_back(key(e));
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after);
    EXPECT_EQ(tree.nodes[tree.root].cf.w, 61.0);
    expect_valid(tree, 1e-12);  // caps, parent links, depths; incremental features agree within rounding
}

TEST(TreeReinsert, EmptyTreeEndsAsOneEmptyRootLeaf) {
    CFTree<float, FdSketch> tree(40, {.branching = 3, .leaf_cap = 4, .threshold = 0.0f, .max_leaves = 10});
    tree.reinsert();
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.root, 0u);
    EXPECT_TRUE(tree.nodes[0].leaf);
    EXPECT_TRUE(tree.entries.empty());
    EXPECT_TRUE(same_feature(tree.nodes[0].cf, FdSketch<float>::empty(40)));
}

TEST(TreeDropMerged, CompactsEntriesAndRenumbersLeaves) {
    D tree(1, {.branching = 3, .leaf_cap = 4, .threshold = 0.0, .max_leaves = 100});
    tree.entries = arbitrary_features(5, 2);
    const auto before = tree.entries;
    using N = D::Node;
    tree.nodes = {N{Diagonal<double>::empty(1), {3, 1, 0}, true, 2}, N{Diagonal<double>::empty(1), {2, 4}, true, 2},
                  N{Diagonal<double>::empty(1), {0, 1}, false, std::nullopt}};
    tree.root = 2;
    const std::uint8_t alive[5] = {1, 0, 1, 1, 0};
    tree.drop_merged(alive);
    ASSERT_EQ(tree.entries.size(), 3u);
    EXPECT_TRUE(same_feature(tree.entries[0], before[0]));
    EXPECT_TRUE(same_feature(tree.entries[1], before[2]));
    EXPECT_TRUE(same_feature(tree.entries[2], before[3]));
    EXPECT_EQ(tree.nodes[0].children, (Index{2, 0}));
    EXPECT_EQ(tree.nodes[1].children, (Index{1}));
    EXPECT_EQ(tree.nodes[2].children, (Index{0, 1}));

    const std::uint8_t short_mask[2] = {1, 1};
    EXPECT_THROW(tree.drop_merged(short_mask), ProgramFault);
}

// ---------------------------------------------------------------------------------------------------------------
// Rebuild

// A 1-D tree with every row its own entry (rows are weight-1 entries unless repeated with `weights`), built
// without rebuilds; the bound is set afterwards.
D line_tree(const std::vector<double>& rows, std::uint64_t leaf_cap, const std::vector<int>& weights = {}) {
    D tree(1, {.branching = 4, .leaf_cap = leaf_cap, .threshold = 0.0, .max_leaves = 100000});
    for (std::size_t k = 0; k < rows.size(); ++k) {
        tree.threshold = -1.0;
        insert_values(tree, {rows[k]});
        tree.threshold = 0.0;  // repeats join the entry just opened
        for (int r = 1; r < (weights.empty() ? 1 : weights[k]); ++r) insert_values(tree, {rows[k]});
    }
    return tree;
}

struct Survivor {
    double w;
    double mean;
};

// Which entries absorb which: the survivors in arena order.
TEST(TreeRebuild, MergesCheapestSiblingsFirst) {
    const double big = 1e300;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> rows;
        std::vector<int> weights;
        std::uint64_t max_leaves;
        std::optional<double> balance;
        std::vector<Survivor> survivors;
    };
    const Case cases[] = {
        // A mutually nearest pair of equal weight: two candidates at one cost, the first collected absorbs.
        {"mutual pair", {5.0, 7.0}, {}, 1, std::nullopt, {{2.0, 6.0}}},
        // Entry 2 (at -1.2) takes entry 0 after entry 0 took entry 1: the chain carries all three.
        {"chain", {0.0, 1.0, -1.2}, {}, 1, std::nullopt, {{3.0, (0.0 + 1.0 - 1.2) / 3.0}}},
        // Entry 0 (at 2) has siblings at 0 and 4 at the same cost: the earlier one in the leaf is its partner.
        {"tie to the earlier sibling", {2.0, 0.0, 4.0}, {}, 2, std::nullopt, {{2.0, 1.0}, {1.0, 4.0}}},
        // Heavy pair (10 + 10 at distance 0.1) is cheaper than the light pair (1 + 1 at distance 1).
        {"no balance: heavy pair", {0.0, 0.1, 5.0, 6.0}, {10, 10, 1, 1}, 3, std::nullopt,
         {{20.0, 0.05}, {1.0, 5.0}, {1.0, 6.0}}},
        // Cap (22 / 3) * 1 = 7.3: the light pair merges in the capped pass.
        {"balance: light pair first", {0.0, 0.1, 5.0, 6.0}, {10, 10, 1, 1}, 3, 1.0,
         {{10.0, 0.0}, {10.0, 0.1}, {2.0, 5.5}}},
        // Two merges needed: the heavy pair follows in the uncapped pass. Two merges reach max_leaves 2, so the
        // tree is re-inserted, which reverses the arena.
        {"balance: heavy pair second", {0.0, 0.1, 5.0, 6.0}, {10, 10, 1, 1}, 2, 1.0, {{2.0, 5.5}, {20.0, 0.05}}},
        // Costs of +inf (or NaN) find no partner: such entries are never merged, with themselves or others.
        {"no finite cost", {-big, big}, {}, 1, std::nullopt, {{1.0, -big}, {1.0, big}}},
        {"NaN entry (re-inserted)", {nan, 0.0, 1.0}, {}, 1, std::nullopt, {{2.0, 0.5}, {1.0, nan}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        D tree = line_tree(c.rows, 8, c.weights);
        tree.max_leaves = c.max_leaves;
        if (c.balance) tree.balance = *c.balance;
        tree.rebuild();
        ASSERT_EQ(tree.entries.size(), c.survivors.size());
        for (std::size_t k = 0; k < c.survivors.size(); ++k) {
            EXPECT_EQ(tree.entries[k].w, c.survivors[k].w) << "entry " << k;
            if (std::isnan(c.survivors[k].mean)) EXPECT_TRUE(std::isnan(tree.entries[k].mean[0])) << "entry " << k;
            else EXPECT_NEAR(tree.entries[k].mean[0], c.survivors[k].mean, 1e-15) << "entry " << k;
        }
        EXPECT_EQ(tree.rebuilds, 1u);
    }
}

TEST(TreeRebuild, EntryCountComesDownToNineTenthsOfTheBound) {
    struct Case {
        std::uint64_t max_leaves;
        std::size_t entries;
        std::size_t after;
    };
    for (const Case c : {Case{100, 101, 90}, Case{9, 10, 9}}) {
        SCOPED_TRACE(c.max_leaves);
        std::vector<double> rows;
        for (std::size_t k = 0; k < c.entries; ++k) rows.push_back(static_cast<double>((k * 37) % 101));
        // The last row arrives through insert, which starts the rebuild.
        D tree = line_tree(std::vector<double>(rows.begin(), rows.end() - 1), 10);
        tree.max_leaves = c.max_leaves;
        tree.threshold = -1.0;
        const double w_before = tree.nodes[tree.root].cf.w;
        insert_values(tree, {rows.back()});
        EXPECT_EQ(tree.entries.size(), c.after);
        EXPECT_EQ(tree.rebuilds, 1u);
        EXPECT_EQ(tree.merged_since_rebalance, c.entries - c.after);
        EXPECT_EQ(tree.nodes[tree.root].cf.w, w_before + 1.0);
        EXPECT_GT(tree.threshold, 0.0);
        expect_valid(tree, 1e-12);
    }
}

// Entries 0 and 1 (or 0 and 0.5) in one leaf, one merge needed; the Euclidean gate measures the squared
// distance of the means.
TEST(TreeRebuild, ThresholdRisesJustAboveTheLargestMergedDistance) {
    struct Case {
        double second, before, after_d;
        float after_f;
    };
    const Case cases[] = {
        {1.0, 0.5, 1.0000000000000009, 1.0000005f},
        {0.5, 0.5, 0.5, 0.5f},   // 0.25 stays below
        {0.0, 0.5, 0.5, 0.5f},   // duplicates merge at distance 0
        {0.0, -1.0, 0.0, 0.0f},  // a negative threshold rises to 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        D tree = line_tree({0.0, c.second}, 8);
        tree.max_leaves = 1;
        tree.threshold = c.before;
        tree.rebuild();
        EXPECT_EQ(tree.entries.size(), 1u);
        EXPECT_EQ(tree.threshold, c.after_d);

        CFTree<float, Spherical> f(1, {.branching = 4, .leaf_cap = 8, .threshold = -1.0f, .max_leaves = 1});
        f.max_leaves = 100;
        insert_values(f, {0.0, c.second});
        f.max_leaves = 1;
        f.threshold = static_cast<float>(c.before);
        f.rebuild();
        EXPECT_EQ(f.entries.size(), 1u);
        EXPECT_EQ(f.threshold, c.after_f);
    }
    EXPECT_EQ(tree::THRESHOLD_GROWTH<double>, 1.0 + 4.0 * std::ldexp(1.0, -52));
    EXPECT_EQ(tree::THRESHOLD_GROWTH<float>, 1.0f + 4.0f * std::ldexp(1.0f, -23));
}

TEST(TreeRebuild, SingleEntryLeavesGiveNothingToMergeButStillRefoldAndCount) {
    D tree = line_tree({0.0, 1.0, 2.0, 3.0, 4.0}, 1);
    tree.max_leaves = 3;
    tree.threshold = 0.25;
    const auto entries = tree.entries;
    tree.rebuild();
    ASSERT_EQ(tree.entries.size(), 5u);
    for (std::size_t e = 0; e < 5; ++e) EXPECT_TRUE(same_feature(tree.entries[e], entries[e]));
    EXPECT_EQ(tree.threshold, 0.25);
    EXPECT_EQ(tree.merged_since_rebalance, 0u);
    EXPECT_EQ(tree.rebuilds, 1u);
    for (const auto& n : tree.nodes) EXPECT_TRUE(same_feature(n.cf, tree.fold_balanced(n.children, n.leaf)));
}

// Rows 0, 1, 3, 6, 10, ... in one leaf: arena order follows the rows unless a re-insertion reversed it.
TEST(TreeRebuild, ReinsertsOnceMergesSinceTheLastReachMaxLeaves) {
    struct Case {
        std::size_t entries;  // max_leaves 10: target 9
        std::uint64_t merged_before;
        std::uint64_t merged_after;
        bool reinserted;
    };
    for (const Case c : {Case{12, 7, 0, true}, Case{11, 7, 9, false}, Case{12, 0, 3, false}}) {
        SCOPED_TRACE(c.entries);
        std::vector<double> rows;
        for (std::size_t k = 0; k < c.entries; ++k) rows.push_back(static_cast<double>(k * (k + 1) / 2));
        D tree = line_tree(rows, 16);
        tree.max_leaves = 10;
        tree.merged_since_rebalance = c.merged_before;
        tree.rebuild();
        ASSERT_EQ(tree.entries.size(), 9u);
        EXPECT_EQ(tree.merged_since_rebalance, c.merged_after);
        const bool ascending = tree.entries.front().mean[0] < tree.entries.back().mean[0];
        EXPECT_EQ(ascending, !c.reinserted);
        expect_valid(tree, 1e-12);
    }
}

template <class Tree>
class TreeBoundedStream : public testing::Test {};
TYPED_TEST_SUITE(TreeBoundedStream, AllTrees);

// Rows from 40 drifting blobs streamed through a tree bounded at 500 entries, starting from threshold 0.
TYPED_TEST(TreeBoundedStream, StaysWithinTheBound) {
    using Tree = TypeParam;
    using T = typename Tree::Scalar;
    using F = typename Tree::Feature;
    const std::size_t n = 100000;
    const std::size_t d = std::is_same_v<F, Full<T>> ? 4 : std::is_same_v<F, FdSketch<T>> ? 5 : 8;
    const std::vector<T> rows = [&] {
        SplitMix64 rng(77);
        const std::size_t blobs = 40;
        std::vector<double> centers(blobs * d), spread(blobs);
        for (auto& c : centers) c = rng.uniform() * 40.0 - 20.0;
        for (auto& s : spread) s = 0.2 + 2.0 * rng.uniform();
        std::vector<T> out(n * d);
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t b = static_cast<std::size_t>(rng.below(blobs));
            for (std::size_t i = 0; i < d; ++i)
                out[r * d + i] = static_cast<T>(centers[b * d + i] + spread[b] * (2.0 * rng.uniform() - 1.0));
            // The blobs drift, so new entries keep opening and the tree keeps rebuilding and re-inserting.
            out[r * d] += static_cast<T>(400.0 * static_cast<double>(r) / static_cast<double>(n));
        }
        return out;
    }();

    struct Config {
        RouteKind route;
        AbsorbKind<T> gate;
        std::optional<T> balance;
    };
    const Config configs[] = {
        {RouteKind::Euclidean, typename AbsorbKind<T>::Euclidean{}, std::nullopt},
        {RouteKind::Ward, typename AbsorbKind<T>::Radius{}, T(4)},
    };
    for (const Config& cfg : configs) {
        SCOPED_TRACE(static_cast<int>(cfg.route));
        const std::uint64_t bound = 500;
        Tree tree(d, {.branching = 8, .leaf_cap = 16, .max_leaves = bound, .route = cfg.route, .gate = cfg.gate});
        tree.balance = cfg.balance;
        std::size_t most = 0;
        T last = tree.threshold;
        bool fell = false;
        std::size_t reinsertions = 0;
        for (std::size_t r = 0; r < n; ++r) {
            const std::uint64_t merged = tree.merged_since_rebalance;
            tree.insert(std::span<const T>(rows.data() + r * d, d));
            most = std::max(most, tree.entries.size());
            fell = fell || tree.threshold < last;
            last = tree.threshold;
            if (tree.merged_since_rebalance < merged) ++reinsertions;
        }
        EXPECT_LE(most, bound + 1);
        EXPECT_FALSE(fell);
        EXPECT_GT(reinsertions, 0u);
        EXPECT_GT(tree.rebuilds, 0u);
        EXPECT_GT(tree.threshold, T(0));
        const double tol = std::is_same_v<T, double> ? 1e-9 : 1e-3;
        const Status s = tree.check_invariants(tol);
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(tree.nodes[tree.root].cf.w, static_cast<double>(n));

        // Law of total variance: the entries carry the total scatter of the rows.
        const double rel = checks::total_scatter_gap(tree, std::span<const T>(rows), n, d);
        EXPECT_LT(rel, (std::is_same_v<T, double> ? 1e-9 : 1e-4));
    }
}

}  // namespace
}  // namespace sorvan
