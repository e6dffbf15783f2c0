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

#include "sorvan/random.hpp"
#include "sorvan/tree.hpp"

namespace sorvan {
namespace {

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

template <class Tree>
void expect_valid(const Tree& tree, double tol = 1e-9) {
    const Status s = tree.check_invariants(tol);
    EXPECT_TRUE(s.ok()) << s.error();
}

template <class Tree>
void insert_values(Tree& tree, const std::vector<double>& values) {
    using T = typename Tree::Scalar;
    for (const double v : values) {
        const T row[1] = {static_cast<T>(v)};
        tree.insert(row);
    }
}

// n rows around `blobs` centres far apart (coordinates of the centres in [-100, 100]), uniform noise of
// half-width `spread` per coordinate.
template <class T>
std::vector<T> blob_rows(std::size_t n, std::size_t d, std::size_t blobs, double spread, std::uint64_t seed,
                         std::vector<std::size_t>* blob_of = nullptr) {
    SplitMix64 rng(seed);
    std::vector<double> centres(blobs * d);
    for (auto& c : centres) c = rng.uniform() * 200.0 - 100.0;
    std::vector<T> out(n * d);
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t b = static_cast<std::size_t>(rng.below(blobs));
        if (blob_of) blob_of->push_back(b);
        for (std::size_t i = 0; i < d; ++i)
            out[r * d + i] = static_cast<T>(centres[b * d + i] + spread * (2.0 * rng.uniform() - 1.0));
    }
    return out;
}

template <class Tree>
Tree tree_from_rows(std::span<const typename Tree::Scalar> rows, std::size_t d, double threshold,
                    std::uint64_t max_leaves, std::uint64_t branching = 3, std::uint64_t leaf_cap = 4) {
    using T = typename Tree::Scalar;
    Tree tree(d, branching, leaf_cap, static_cast<T>(threshold), max_leaves, RouteKind::Euclidean,
              typename AbsorbKind<T>::Euclidean{});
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

    Tree empty(d, 3, 4, T(0), 20, RouteKind::Euclidean, typename AbsorbKind<T>::Euclidean{});
    const Tree empty_before = empty;
    empty.refit_leaves(std::span<const T>(rows), 200);
    expect_same_tree(empty, empty_before);

    Tree flat(0, 3, 4, T(0), 20, RouteKind::Euclidean, typename AbsorbKind<T>::Euclidean{});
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
    auto tree = D(2, 3, 4, 0.0, 10, RouteKind::Euclidean, AbsorbKind<double>::Euclidean{});
    const double rows[4] = {1, 2, 3, 4};
    tree.insert(std::span<const double>(rows, 2));
    EXPECT_THROW(tree.refit_leaves(std::span<const double>(rows, 4), 3), ProgramFault);
    EXPECT_EQ(tree.entries[0].w, 1.0);
}

}  // namespace
}  // namespace sorvan
