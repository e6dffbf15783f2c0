#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

#include "sorvan/base/interrupt.hpp"
#include "sorvan/base/random.hpp"
#include "sorvan/summary/tree.hpp"
#include "tree_checks.hpp"

namespace sorvan {
namespace {

using checks::expect_valid;
using checks::insert_values;

using Index = std::vector<std::uint64_t>;

template <class Tree>
Tree make_tree(std::uint64_t dim, std::uint64_t branching, std::uint64_t leaf_cap, double threshold,
               std::uint64_t max_leaves, RouteKind route = RouteKind::Euclidean,
               AbsorbKind<typename Tree::Scalar> gate = typename AbsorbKind<typename Tree::Scalar>::Euclidean{}) {
    using T = typename Tree::Scalar;
    return Tree(dim, TreeConfig<T>{.branching = branching,
                                   .leaf_cap = leaf_cap,
                                   .threshold = static_cast<T>(threshold),
                                   .max_leaves = max_leaves,
                                   .route = route,
                                   .gate = gate});
}



using D = CFTree<double, Diagonal>;

// ---------------------------------------------------------------------------------------------------------------
// Construction and sizes

TEST(TreeNew, EmptyTreeHoldsOneRootLeafAndTheGivenSettings) {
    const CFTree<double, Full> tree(3, {.branching = 7,
                                        .leaf_cap = 5,
                                        .threshold = 0.25,
                                        .max_leaves = 11,
                                        .route = RouteKind::Ward,
                                        .gate = AbsorbKind<double>::Radius{}});
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_TRUE(tree.nodes[0].leaf);
    EXPECT_TRUE(tree.nodes[0].children.empty());
    EXPECT_FALSE(tree.nodes[0].parent.has_value());
    EXPECT_EQ(tree.nodes[0].cf.w, 0.0);
    EXPECT_EQ(tree.nodes[0].cf.mean, std::vector<double>(3, 0.0));
    EXPECT_EQ(tree.nodes[0].cf.scatter, std::vector<double>(6, 0.0));
    EXPECT_TRUE(tree.entries.empty());
    EXPECT_EQ(tree.root, 0u);
    EXPECT_EQ(tree.dim, 3u);
    EXPECT_EQ(tree.branching, 7u);
    EXPECT_EQ(tree.leaf_cap, 5u);
    EXPECT_EQ(tree.threshold, 0.25);
    EXPECT_EQ(tree.max_leaves, 11u);
    EXPECT_EQ(tree.rebuilds, 0u);
    EXPECT_EQ(tree.dist, RouteKind::Ward);
    EXPECT_EQ(tree.abs.tag(), AbsorbKind<double>::Tag::Radius);
    EXPECT_FALSE(tree.huber_k.has_value());
    EXPECT_EQ(tree.merged_since_rebalance, 0u);
    EXPECT_FALSE(tree.balance.has_value());
    EXPECT_FALSE(tree.auto_balance);
    EXPECT_EQ(tree.inserts_since_auto_check, 0u);
    expect_valid(tree);
}

TEST(TreeNew, SketchRootHasEllRowsForItsDimension) {
    struct Case {
        std::uint64_t dim;
        std::uint64_t ell;
    };
    for (const Case c : {Case{0, 1}, Case{5, 5}, Case{40, 32}}) {
        const auto tree = make_tree<CFTree<float, FdSketch>>(c.dim, 4, 4, 0.0, 10);
        const auto& cf = tree.nodes[0].cf;
        EXPECT_EQ(cf.ell, c.ell) << "dim " << c.dim;
        EXPECT_EQ(cf.rows, 0u);
        EXPECT_EQ(cf.sketch.size(), c.ell * c.dim);
        EXPECT_EQ(cf.lost, 0.0);
    }
}

TEST(TreeSizes, InsertIntoATreeWithSizesThatCannotTerminateIsAProgramFault) {
    struct Case {
        std::uint64_t branching, leaf_cap, max_leaves;
    };
    for (const Case c : {Case{1, 4, 10}, Case{4, 0, 10}, Case{4, 4, 0}}) {
        auto tree = make_tree<D>(1, c.branching, c.leaf_cap, 0.0, c.max_leaves);
        const double row[1] = {1.0};
        try {
            tree.insert(row);
            ADD_FAILURE() << "no fault for branching " << c.branching;
        } catch (const ProgramFault& f) {
            EXPECT_EQ(std::string(f.what()), "branching " + std::to_string(c.branching) + ", leaf_cap " +
                                                 std::to_string(c.leaf_cap) + ", max_leaves " +
                                                 std::to_string(c.max_leaves) + ": an insert cannot terminate");
        }
        EXPECT_TRUE(tree.entries.empty());
        EXPECT_EQ(tree.nodes[0].cf.w, 0.0);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Insertion

TEST(TreeInsert, FirstRowOpensEntryZeroUnderTheRootLeaf) {
    auto tree = make_tree<CFTree<double, FdSketch>>(3, 4, 4, 0.0, 10);
    const double row[3] = {1.0, -2.0, 3.5};
    tree.insert(row);
    EXPECT_EQ(tree.root, 0u);
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_TRUE(tree.nodes[0].leaf);
    EXPECT_EQ(tree.nodes[0].children, Index{0});
    EXPECT_EQ(tree.nodes[0].cf.w, 1.0);
    ASSERT_EQ(tree.entries.size(), 1u);
    const auto& e = tree.entries[0];
    EXPECT_EQ(e.w, 1.0);
    EXPECT_EQ(e.mean, (std::vector<double>{1.0, -2.0, 3.5}));
    EXPECT_EQ(e.rows, 1u);  // one all-zero sketch row
    EXPECT_EQ(e.row_energy(), 0.0);
    EXPECT_EQ(tree.rebuilds, 0u);
    expect_valid(tree);
}

TEST(TreeInsert, FirstRootSplitMakesLeafOneAndRootTwo) {
    auto tree = make_tree<D>(1, 4, 1, 0.0, 10);
    insert_values(tree, {0.0, 3.0});
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_EQ(tree.root, 2u);
    EXPECT_EQ(tree.nodes[2].children, (Index{0, 1}));
    EXPECT_FALSE(tree.nodes[2].leaf);
    EXPECT_FALSE(tree.nodes[2].parent.has_value());
    EXPECT_EQ(tree.nodes[0].parent, 2u);
    EXPECT_EQ(tree.nodes[1].parent, 2u);
    EXPECT_EQ(tree.nodes[0].children, Index{0});
    EXPECT_EQ(tree.nodes[1].children, Index{1});
    // The new root is the merge of the new sibling into a copy of the old root.
    EXPECT_EQ(tree.nodes[2].cf.w, 2.0);
    EXPECT_EQ(tree.nodes[2].cf.mean[0], 1.5);
    EXPECT_EQ(tree.nodes[2].cf.ssd[0], 4.5);
    expect_valid(tree);
}

// Splits of one leaf: `leaf_cap` is one less than the number of rows, and a negative threshold keeps every row
// its own entry, so the last row splits the root leaf.
TEST(TreeSplit, SeedPairAndAssignment) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> rows;
        Index kept, moved;
    };
    std::vector<double> equal(33, 2.5);
    Index even, odd;
    for (std::uint64_t k = 0; k < 33; ++k) (k % 2 == 0 ? even : odd).push_back(k);
    const Case cases[] = {
        {"33 equal children alternate, 17 stay", equal, even, odd},
        {"leaf_cap 1: one entry each", {1.0, 4.0}, {0}, {1}},
        // Seeds are the third and fourth; the first ties and stays, the second ties and moves to the smaller group.
        {"seeds behind ties", {0.0, 0.0, -1.0, 1.0}, {0, 2}, {1, 3}},
        // A later pair at the largest distance does not replace the first one.
        {"first farthest pair", {0.0, 0.0, 5.0}, {0, 1}, {2}},
        // NaN pairs never seed; a child at NaN distance from a seed moves.
        {"NaN child", {0.0, 1.0, nan}, {0}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tree = make_tree<D>(1, 4, c.rows.size() - 1, -1.0, 100);
        insert_values(tree, c.rows);
        ASSERT_EQ(tree.entries.size(), c.rows.size());
        ASSERT_EQ(tree.nodes.size(), 3u);
        EXPECT_EQ(tree.nodes[0].children, c.kept);
        EXPECT_EQ(tree.nodes[1].children, c.moved);
        EXPECT_EQ(tree.nodes[2].children, (Index{0, 1}));
        EXPECT_EQ(tree.nodes[0].cf.w, static_cast<double>(c.kept.size()));
        EXPECT_EQ(tree.nodes[1].cf.w, static_cast<double>(c.moved.size()));
    }
}

TEST(TreeSplit, CascadeRelinksMovedChildrenAndGrowsOneLevelPerRootSplit) {
    auto tree = make_tree<D>(1, 2, 2, -1.0, 1000);
    std::size_t levels = 1;
    for (int k = 0; k < 40; ++k) {
        const std::uint64_t old_root = tree.root;
        const double row[1] = {static_cast<double>((k * 37) % 41)};
        tree.insert(row);
        if (tree.root != old_root) {
            ++levels;
            EXPECT_EQ(tree.root, tree.nodes.size() - 1);
            EXPECT_EQ(tree.nodes[old_root].parent, tree.root);
        }
        const Status s = tree.check_invariants(1e-12);
        ASSERT_TRUE(s.ok()) << "after row " << k << ": " << s.error();
    }
    std::size_t depth = 1;
    for (std::uint64_t n = tree.root; !tree.nodes[n].leaf; n = tree.nodes[n].children[0]) ++depth;
    EXPECT_EQ(depth, levels);
    EXPECT_GE(depth, 5u);
}

// ---------------------------------------------------------------------------------------------------------------
// Nodes wider than their cap + 1, as a loaded tree may hold them

// The children's points: three clusters in the plane, all equal, the clusters with one far outlier, or on a line at
// 1.02^k, where the children nearer the farthest one than the first are always a few dozen.
enum class Spread { Clusters, Equal, Outlier, Geometric };

std::vector<double> wide_points(std::size_t n, Spread spread) {
    SplitMix64 rng(11);
    std::vector<double> p(2 * n, 1.0);
    if (spread == Spread::Equal) return p;
    if (spread == Spread::Geometric) {
        for (std::size_t k = 0; k < n; ++k) p[2 * k] = std::pow(1.02, static_cast<double>(k));
        return p;
    }
    for (std::size_t k = 0; k < 2 * n; ++k) p[k] = static_cast<double>(k / 2 % 3) * 8.0 + rng.normal();
    if (spread == Spread::Outlier) p[n] = 1e6;
    return p;
}

// A root leaf listing w children, child k the entry k / repeats (a loaded leaf may list an entry more than once),
// or, with `inner`, a root over w leaves of leaf_cap entries each: the next insertion splits a full leaf, and the
// root takes one child more. Node features are the folds of their children.
D wide_tree(std::size_t w, Spread spread, std::size_t repeats, std::uint64_t leaf_cap, std::uint64_t branching,
            bool inner) {
    D tree = make_tree<D>(2, branching, leaf_cap, -1.0, 1u << 30);
    const std::size_t n = inner ? w * leaf_cap : (w + repeats - 1) / repeats;
    const std::vector<double> p = wide_points(n, spread);
    for (std::size_t e = 0; e < n; ++e) {
        Diagonal<double> f = Diagonal<double>::empty(2);
        f.add_point(std::span<const double>(p.data() + 2 * e, 2));
        tree.entries.push_back(std::move(f));
    }
    if (!inner) {
        for (std::uint64_t k = 0; k < w; ++k) tree.nodes[0].children.push_back(k / repeats);
    } else {
        tree.nodes[0].leaf = false;
        for (std::uint64_t l = 0; l < w; ++l) {
            Index entries;
            for (std::uint64_t j = 0; j < leaf_cap; ++j) entries.push_back(l * leaf_cap + j);
            tree.nodes.push_back(D::Node{Diagonal<double>::empty(2), entries, true, 0});
            tree.nodes[0].children.push_back(l + 1);
            tree.recompute_cf(l + 1);
        }
    }
    tree.recompute_cf(0);
    return tree;
}

// How often each entry is listed by the tree's leaves.
std::vector<std::size_t> listings(const D& tree) {
    std::vector<std::size_t> count(tree.entries.size(), 0);
    for (const auto& node : tree.nodes)
        if (node.leaf)
            for (const std::uint64_t e : node.children) ++count[e];
    return count;
}

// check_invariants, on a copy whose leaves list copies of their entries of their own where an entry is listed more
// than once (the check refuses that, which only a loaded tree does).
void expect_sound(const D& tree) {
    D own = tree;
    own.entries.clear();
    for (auto& node : own.nodes)
        if (node.leaf)
            for (std::uint64_t& e : node.children) {
                own.entries.push_back(tree.entries[e]);
                e = own.entries.size() - 1;
            }
    expect_valid(own);
}

TEST(TreeWide, AnInsertionCutsEveryNodeOnItsWayWithinItsCaps) {
    struct Case {
        const char* name;
        Spread spread;
        std::size_t repeats;
        std::uint64_t leaf_cap, branching;
        bool inner;
    };
    const Case cases[] = {
        {"clusters", Spread::Clusters, 1, 8, 4, false},
        {"equal children", Spread::Equal, 1, 8, 4, false},
        {"one far outlier", Spread::Outlier, 1, 8, 4, false},
        {"each entry listed three times", Spread::Clusters, 3, 8, 4, false},
        {"leaf_cap 1, branching 2: many new levels", Spread::Clusters, 1, 1, 2, false},
        {"a wide root over full leaves", Spread::Clusters, 1, 4, 3, true},
    };
    const double row[2] = {4.0, 4.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        D single = wide_tree(3000, c.spread, c.repeats, c.leaf_cap, c.branching, c.inner);
        D run = single;
        std::vector<std::size_t> listed = listings(single);
        listed.push_back(1);  // the row's own entry
        single.insert(row);
        {
            const tree::InsertRun guard(run);
            run.insert(row);
            EXPECT_TRUE(run.run_blocks_consistent());
        }
        expect_sound(single);
        EXPECT_EQ(listings(single), listed);
        EXPECT_GT(single.nodes.size(), 3000 / std::max<std::uint64_t>(c.leaf_cap, c.branching));
        // The packed blocks of a run change nothing.
        ASSERT_EQ(run.nodes.size(), single.nodes.size());
        EXPECT_EQ(run.root, single.root);
        for (std::size_t k = 0; k < run.nodes.size(); ++k) {
            EXPECT_EQ(run.nodes[k].children, single.nodes[k].children);
            EXPECT_EQ(run.nodes[k].parent, single.nodes[k].parent);
            EXPECT_EQ(run.nodes[k].cf.w, single.nodes[k].cf.w);
            EXPECT_EQ(run.nodes[k].cf.mean, single.nodes[k].cf.mean);
        }
    }
}

TEST(TreeWide, DistancesGrowAboutLinearlyWithTheWidth) {
    struct Case {
        const char* name;
        Spread spread;
        std::size_t repeats;
    };
    const Case cases[] = {
        {"clusters", Spread::Clusters, 1},
        {"equal children", Spread::Equal, 1},
        {"one far outlier", Spread::Outlier, 1},
        {"a geometric line", Spread::Geometric, 1},
        {"each entry listed four times", Spread::Clusters, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t distances[2] = {0, 0};
        const std::size_t widths[2] = {2000, 16000};
        for (int i = 0; i < 2; ++i) {
            D tree = wide_tree(widths[i], c.spread, c.repeats, 8, 8, false);
            tree::SplitScratch<Diagonal<double>> scratch;
            tree::split_up(tree, 0,
                           [&](const Diagonal<double>& a, const Diagonal<double>& b) {
                               ++distances[i];
                               return between(RouteKind::Euclidean, a, b);
                           },
                           scratch);
            expect_sound(tree);
        }
        // Eight times the children: W log W gives about 12 times the distances, all the pairs 64 times.
        EXPECT_LT(distances[1], 14 * distances[0]) << distances[0] << " then " << distances[1];
        EXPECT_LT(distances[1], 40 * widths[1]);
    }
}

TEST(TreeWide, TheCutPollsAndAStopLeavesTheTreeAsLoadedWithTheRow) {
    D tree = wide_tree(3000, Spread::Clusters, 1, 8, 4, false);
    auto narrow = make_tree<D>(1, 4, 4, -1.0, 100);
    const double row[2] = {4.0, 4.0};
    {
        const interrupt::Scope stop([] { return true; });
        std::this_thread::sleep_for(interrupt::CHECK_INTERVAL + std::chrono::milliseconds(5));
        // A split one child over the cap, the only one a writer makes, measures too few values to poll.
        insert_values(narrow, {0.0, 1.0, 2.0, 3.0, 4.0});
        EXPECT_EQ(narrow.nodes.size(), 3u);
        EXPECT_THROW(tree.insert(row), interrupt::Interrupted);
    }
    // Nothing was cut: the row is in, and the leaf is as the loader left it, one entry wider.
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.nodes[0].children.size(), 3001u);
    EXPECT_EQ(tree.nodes[0].cf.w, 3001.0);
    EXPECT_EQ(tree.entries.size(), 3001u);
    tree.insert(row);
    expect_valid(tree);
}

// Rows of 2^19 columns: the split of a leaf of five such entries, or a rebuild's measure of them, reads millions of
// values, and polls within.
constexpr std::size_t WIDE_ROW = std::size_t{1} << 19;

// Rows of 1,024 columns under full features: an entry keeps 524,800 values of scatter beside its mean, so two of its
// merges make a million, though a distance between two entries reads a few thousand. The split of a leaf of such
// entries, a rebuild's merges and the refold poll between merges.
using Fu = CFTree<double, Full>;
constexpr std::size_t FULL_WIDE = 1024;

// Inserts rows of the tree's width, zeros but for `first` + r in column 0 and r in column 1, r = 0 .. count - 1.
template <class Tree>
void insert_wide_rows(Tree& tree, double first, int count) {
    std::vector<double> row(static_cast<std::size_t>(tree.dim), 0.0);
    for (int r = 0; r < count; ++r) {
        row[0] = first + r;
        row[1] = r;
        tree.insert(row);
    }
}

// Whether f() stops under a scope that asks to stop from its first check on.
template <class F>
bool stopped(F&& f) {
    const interrupt::Scope stop([] { return true; });
    std::this_thread::sleep_for(interrupt::CHECK_INTERVAL + std::chrono::milliseconds(5));
    try {
        f();
    } catch (const interrupt::Interrupted&) {
        return true;
    }
    return false;
}

// A leaf of four entries of the tree's width and a cap of four takes a fifth row under a stop.
template <class Tree>
void expect_a_stopped_split_to_keep_the_row(Tree tree) {
    insert_wide_rows(tree, 0.0, 4);
    EXPECT_TRUE(stopped([&] { insert_wide_rows(tree, 4.0, 1); }));
    // The row is in; its leaf, the root, was not split and holds one entry over its cap.
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.nodes[0].children.size(), 5u);
    EXPECT_EQ(tree.nodes[0].cf.w, 5.0);
    EXPECT_EQ(tree.entries.size(), 5u);
    insert_wide_rows(tree, 5.0, 1);
    EXPECT_GT(tree.nodes.size(), 1u);
    expect_valid(tree);
}

TEST(TreeWideRows, AStopInTheSplitOfWideEntriesKeepsTheRowAndTheNextInsertionSplitsTheLeaf) {
    expect_a_stopped_split_to_keep_the_row(make_tree<D>(WIDE_ROW, 4, 4, -1.0, 100));
    expect_a_stopped_split_to_keep_the_row(make_tree<Fu>(FULL_WIDE, 4, 4, -1.0, 100));
}

// A tree filled to its bound of `bound` entries takes a row under a stop, which sets off a rebuild, and then a row
// beyond any threshold that rebuild raised: the entries and rebuilds after each.
template <class Tree>
void expect_a_stopped_rebuild(Tree tree, int bound, std::size_t entries_stopped, std::uint64_t rebuilds_stopped,
                              std::size_t entries_after) {
    insert_wide_rows(tree, 0.0, bound);
    EXPECT_TRUE(stopped([&] { insert_wide_rows(tree, bound, 1); }));
    EXPECT_EQ(tree.entries.size(), entries_stopped);
    EXPECT_EQ(tree.rebuilds, rebuilds_stopped);
    // The threshold rose with the merges made, and only then.
    EXPECT_EQ(tree.threshold > 0.0, rebuilds_stopped > 0);
    EXPECT_EQ(tree.nodes[tree.root].cf.w, bound + 1.0);
    expect_valid(tree);
    insert_wide_rows(tree, 100.0, 1);
    EXPECT_EQ(tree.rebuilds, rebuilds_stopped + 1);
    EXPECT_EQ(tree.entries.size(), entries_after);
    expect_valid(tree);
}

TEST(TreeWideRows, AStoppedRebuildKeepsTheMergesMadeAndLeavesTheRestToTheNextInsertion) {
    // Measuring five wide entries polls before any merge: the rebuild is left whole to the next insertion.
    expect_a_stopped_rebuild(make_tree<D>(WIDE_ROW, 8, 8, -1.0, 4), 4, 5, 0, 4);
    // Eleven entries of full scatter over a bound of ten need two merges: the stop comes before the second, and
    // the first is kept.
    expect_a_stopped_rebuild(make_tree<Fu>(FULL_WIDE, 16, 16, -1.0, 10), 10, 10, 1, 9);
}

TEST(TreeWideRows, AReinsertionStoppedMidwayPutsTheStructureBack) {
    // A tree whose split_up stops at its third call: the re-insertion has then built part of a new structure.
    struct Stopping : D {
        using D::D;
        int splits = 0;
        void split_up(std::uint64_t node) {
            if (++splits == 3) throw interrupt::Interrupted{};
            D::split_up(node);
        }
    };
    Stopping tree(1, TreeConfig<double>{.branching = 2, .leaf_cap = 2, .threshold = -1.0, .max_leaves = 100});
    insert_values(tree, {0.0, 5.0, 1.0, 6.0, 2.0, 7.0, 3.0});
    const D before = tree;
    tree.splits = 0;
    EXPECT_THROW(tree::reinsert(tree), interrupt::Interrupted);
    EXPECT_EQ(tree.root, before.root);
    ASSERT_EQ(tree.nodes.size(), before.nodes.size());
    for (std::size_t k = 0; k < tree.nodes.size(); ++k) {
        EXPECT_EQ(tree.nodes[k].children, before.nodes[k].children);
        EXPECT_EQ(tree.nodes[k].parent, before.nodes[k].parent);
        EXPECT_EQ(tree.nodes[k].cf.mean, before.nodes[k].cf.mean);
    }
    ASSERT_EQ(tree.entries.size(), before.entries.size());
    for (std::size_t e = 0; e < tree.entries.size(); ++e) EXPECT_EQ(tree.entries[e].mean, before.entries[e].mean);
    expect_valid(tree);
}

TEST(TreeWideRows, ARefoldStoppedWithinANodeOfFullScatterLeavesItsFeatureAsItWas) {
    auto tree = make_tree<Fu>(FULL_WIDE, 16, 16, -1.0, 100);
    insert_wide_rows(tree, 0.0, 3);
    const Full<double> before = tree.nodes[tree.root].cf;
    EXPECT_TRUE(stopped([&] { tree.refold_node_cfs(); }));
    const Full<double>& after = tree.nodes[tree.root].cf;
    EXPECT_EQ(after.w, before.w);
    EXPECT_EQ(after.mean, before.mean);
    EXPECT_EQ(after.scatter, before.scatter);
    tree.refold_node_cfs();
    expect_valid(tree);
}

TEST(TreeAbsorb, GateAgainstThreshold) {
    using G = AbsorbKind<double>;
    const double one_up = std::nextafter(1.0, 2.0);
    struct Case {
        const char* name;
        G gate;
        double threshold;
        double second;  // the row offered to the entry holding the row 0.0
        bool absorbed;
    };
    const Case cases[] = {
        {"threshold 0 absorbs an exact duplicate", G::Euclidean{}, 0.0, 0.0, true},
        {"threshold 0 refuses any other row", G::Euclidean{}, 0.0, 1e-100, false},
        {"a value equal to the threshold absorbs", G::Euclidean{}, 1.0, 1.0, true},
        {"a value above the threshold does not", G::Euclidean{}, 1.0, one_up, false},
        {"manhattan reads L1 units", G::Manhattan{}, 2.0, -1.5, true},
        {"euclidean reads squared units", G::Euclidean{}, 2.0, -1.5, false},
        {"NaN threshold never absorbs", G::Euclidean{}, std::numeric_limits<double>::quiet_NaN(), 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tree = make_tree<D>(1, 4, 8, c.threshold, 100, RouteKind::Euclidean, c.gate);
        insert_values(tree, {0.0, c.second});
        EXPECT_EQ(tree.entries.size(), c.absorbed ? 1u : 2u);
        EXPECT_EQ(tree.entries[0].w, c.absorbed ? 2.0 : 1.0);
        EXPECT_EQ(tree.nodes[tree.root].cf.w, 2.0);
    }
}

TEST(TreeAbsorb, OnlyTheRouteNearestEntryIsOffered) {
    // Entry A (weight 10 at 0) is nearest by the Euclidean route but fails the Ward gate (1 * 10 / 11 > 0.8);
    // entry B (weight 1 at 2.2) would pass it (1.44 / 2 = 0.72) and is not tried.
    auto tree = make_tree<D>(1, 4, 8, 0.0, 100, RouteKind::Euclidean, AbsorbKind<double>::Ward{});
    insert_values(tree, std::vector<double>(10, 0.0));
    tree.threshold = -1.0;
    insert_values(tree, {2.2});
    ASSERT_EQ(tree.entries.size(), 2u);
    tree.threshold = 0.8;
    insert_values(tree, {1.0});
    ASSERT_EQ(tree.entries.size(), 3u);
    EXPECT_EQ(tree.entries[0].w, 10.0);
    EXPECT_EQ(tree.entries[1].w, 1.0);
    expect_valid(tree);
}

TEST(TreeAbsorb, BalanceCapPassesOverHeavyEntries) {
    // With balance b and (W / max_leaves) b at most 2 the cap is 2: only entries of weight 1 take a row.
    auto tree = make_tree<D>(1, 4, 8, 0.0, 100);
    tree.balance = 4.0;
    insert_values(tree, {0.0, 0.0});  // the second row sees W = 2, cap 2 and the entry of weight 1
    ASSERT_EQ(tree.entries.size(), 1u);
    EXPECT_EQ(tree.entries[0].w, 2.0);
    insert_values(tree, {0.0});  // the entry now weighs 2 > cap - 1
    ASSERT_EQ(tree.entries.size(), 2u);
    EXPECT_EQ(tree.entries[1].w, 1.0);
    insert_values(tree, {0.0});  // the nearest admissible entry is the second one
    ASSERT_EQ(tree.entries.size(), 2u);
    EXPECT_EQ(tree.entries[1].w, 2.0);
    expect_valid(tree);
}

TEST(TreeAutoBalance, DominantEntrySetsBalanceOnTheMaxLeavesThCall) {
    const std::uint64_t m = 6;
    auto tree = make_tree<D>(1, 4, 8, 0.0, m);
    tree.auto_balance = true;
    insert_values(tree, std::vector<double>(m - 1, 1.0));
    ASSERT_EQ(tree.entries.size(), 1u);
    EXPECT_EQ(tree.entries[0].w, static_cast<double>(m - 1));
    EXPECT_EQ(tree.inserts_since_auto_check, m - 1);
    EXPECT_FALSE(tree.balance.has_value());
    // The m-th call sees a share of 1, sets balance 4, and the row already meets the cap 4: a second entry.
    insert_values(tree, {1.0});
    EXPECT_EQ(tree.balance, 4.0);
    EXPECT_EQ(tree.inserts_since_auto_check, 0u);
    ASSERT_EQ(tree.entries.size(), 2u);
    EXPECT_EQ(tree.entries[1].w, 1.0);
    // Once balance is present the counter stays.
    insert_values(tree, {1.0, 1.0});
    EXPECT_EQ(tree.inserts_since_auto_check, 0u);
    expect_valid(tree);
}

TEST(TreeAutoBalance, HalfShareDoesNotSetBalance) {
    // Rows 0, 0, 5, 5 in two entries: the heaviest holds exactly half when the fifth call checks.
    auto tree = make_tree<D>(1, 4, 8, 0.0, 5);
    tree.auto_balance = true;
    insert_values(tree, {0.0, 0.0, 5.0, 5.0});
    EXPECT_EQ(tree.entries.size(), 2u);
    insert_values(tree, {5.0});
    EXPECT_FALSE(tree.balance.has_value());
    EXPECT_EQ(tree.inserts_since_auto_check, 0u);
    EXPECT_EQ(tree.entries[1].w, 3.0);
}

// The entry built from rows (1, 3), (-1, 3), (1, 3), (-1, 3), (0, 3) has spread in the first coordinate only
// (Spherical spreads it over both). The weight is then set directly, since only the weight test is at stake.
template <class Tree>
void huber_case(double entry_weight, bool clips) {
    using T = typename Tree::Scalar;
    auto tree = make_tree<Tree>(2, 4, 8, 1e30, 100);
    tree.huber_k = T(1.5);
    const T rows[5][2] = {{1, 3}, {-1, 3}, {1, 3}, {-1, 3}, {0, 3}};
    for (const auto& r : rows) tree.insert(r);
    ASSERT_EQ(tree.entries.size(), 1u);
    tree.entries[0].w = entry_weight;
    const auto e = tree.entries[0];
    tree.threshold = T(-1);  // the row opens an entry whose mean is the row as clipped
    const T far[2] = {T(10), T(100)};
    tree.insert(far);
    ASSERT_EQ(tree.entries.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const T v = e.var_at(i);
        const T want = clips && v > T(0) ? e.mean[i] + std::sqrt(v) * T(1.5) : far[i];
        EXPECT_EQ(tree.entries[1].mean[i], want) << "weight " << entry_weight << ", coordinate " << i;
    }
}

TEST(TreeHuber, ClipsOnlyAgainstEntriesOfWeightFive) {
    huber_case<CFTree<double, Diagonal>>(5.0, true);
    huber_case<CFTree<double, Diagonal>>(4.999, false);
    huber_case<CFTree<double, Spherical>>(5.0, true);
    huber_case<CFTree<double, Full>>(5.0, true);
    huber_case<CFTree<double, FdSketch>>(5.0, true);
    // Single precision compares the weight rounded to float.
    huber_case<CFTree<float, Diagonal>>(4.9999999, true);
    huber_case<CFTree<float, Diagonal>>(4.999, false);
}

TEST(TreeHuber, ZeroVarianceCoordinatePassesUnclipped) {
    auto tree = make_tree<D>(2, 4, 8, 1e30, 100);
    tree.huber_k = 1.0;
    const double rows[5][2] = {{1, 3}, {-1, 3}, {1, 3}, {-1, 3}, {0, 3}};
    for (const auto& r : rows) tree.insert(r);
    ASSERT_EQ(tree.entries[0].var_at(1), 0.0);
    tree.threshold = -1.0;
    const double far[2] = {0.0, -1e6};
    tree.insert(far);
    EXPECT_EQ(tree.entries[1].mean[1], -1e6);
}

TEST(TreeHuber, ClippedRowEntersTheFeaturesOnItsPath) {
    // Rows 0, 0, 0, 4, -4 leave the mean at exactly 0; with k = 0 the row 50 collapses onto it.
    auto tree = make_tree<D>(1, 4, 8, 1e30, 100);
    tree.huber_k = 0.0;
    insert_values(tree, {0.0, 0.0, 0.0, 4.0, -4.0});
    ASSERT_EQ(tree.entries[0].mean[0], 0.0);
    const double ssd = tree.entries[0].ssd[0];
    const double root_ssd = tree.nodes[tree.root].cf.ssd[0];
    insert_values(tree, {50.0});
    ASSERT_EQ(tree.entries.size(), 1u);
    EXPECT_EQ(tree.entries[0].w, 6.0);
    EXPECT_EQ(tree.entries[0].mean[0], 0.0);
    EXPECT_EQ(tree.entries[0].ssd[0], ssd);
    EXPECT_EQ(tree.nodes[tree.root].cf.w, 6.0);
    EXPECT_EQ(tree.nodes[tree.root].cf.mean[0], 0.0);
    EXPECT_EQ(tree.nodes[tree.root].cf.ssd[0], root_ssd);
}

TEST(TreeRebuild, StartsOnceAnInsertLeavesMoreThanMaxLeavesEntries) {
    // With one entry per leaf there is no sibling to merge, so the tree stays above its bound.
    auto tree = make_tree<CFTree<float, Spherical>>(2, 3, 1, -1.0, 4);
    const float rows[6][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {5, 5}, {6, 5}};
    for (int k = 0; k < 4; ++k) tree.insert(rows[k]);
    EXPECT_EQ(tree.rebuilds, 0u);  // exactly max_leaves entries
    tree.insert(rows[4]);
    EXPECT_EQ(tree.rebuilds, 1u);
    tree.threshold = 0.0f;
    tree.insert(rows[4]);  // absorbed, still above the bound
    EXPECT_EQ(tree.entries.size(), 5u);
    EXPECT_EQ(tree.rebuilds, 2u);
    tree.insert(rows[5]);
    EXPECT_EQ(tree.rebuilds, 3u);
    expect_valid(tree, 1e-6);
}

TEST(TreeRefold, BalancedFoldShapes) {
    // Three features fold as c0 + (c1 + c2): the larger half is the right one.
    auto tree = make_tree<D>(1, 4, 8, -1.0, 100);
    insert_values(tree, {1.0, 2.0, 4.0, 8.0, 16.0});
    const Index run3{0, 1, 2};
    const auto f3 = tree.fold_balanced(run3, true);
    auto expected = tree.entries[1];
    expected.merge(tree.entries[2]);
    auto left = tree.entries[0];
    left.merge(expected);
    EXPECT_EQ(f3.w, 3.0);
    EXPECT_EQ(f3.mean, left.mean);
    EXPECT_EQ(f3.ssd, left.ssd);
    EXPECT_EQ(tree.fold_balanced(Index{}, true).w, 0.0);
    EXPECT_EQ(tree.fold_balanced(Index{3}, true).mean, tree.entries[3].mean);
    tree.refold_node_cfs();
    EXPECT_EQ(tree.nodes[0].cf.w, 5.0);
    expect_valid(tree);
}

// ---------------------------------------------------------------------------------------------------------------
// Routing

TEST(TreeRoute, EmptyTreeDescendsToTheRootAndHasNoNearestEntry) {
    const auto tree = make_tree<CFTree<float, Full>>(2, 4, 4, 0.0, 10);
    const float row[2] = {1.0f, 2.0f};
    EXPECT_EQ(tree.descend(row), 0u);
    EXPECT_THROW((void)tree.nearest_entry(row), ProgramFault);
}

TEST(TreeRoute, NearestEntryKeepsTheFirstOfEqualCandidatesAndNeverPicksNaN) {
    auto tree = make_tree<D>(1, 4, 8, -1.0, 100);
    insert_values(tree, {3.0, 1.0, 1.0, 7.0});
    const double near_one[1] = {1.2};
    EXPECT_EQ(tree.nearest_entry(near_one), 1u);
    const double middle[1] = {5.0};
    EXPECT_EQ(tree.nearest_entry(middle), 0u);  // 3 and 7 tie
    const double nan_row[1] = {std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(tree.nearest_entry(nan_row), 0u);
}

TEST(TreeRoute, DescendCfFollowsTheNearestChild) {
    auto tree = make_tree<D>(1, 2, 2, -1.0, 100);
    insert_values(tree, {0.0, 0.5, 100.0, 101.0, 0.25});
    ASSERT_FALSE(tree.nodes[tree.root].leaf);
    for (std::uint64_t e = 0; e < tree.entries.size(); ++e) {
        const std::uint64_t leaf = tree.descend_cf(tree.entries[e]);
        const auto& children = tree.nodes[leaf].children;
        EXPECT_NE(std::find(children.begin(), children.end(), e), children.end()) << "entry " << e;
        const double row[1] = {tree.entries[e].mean[0]};
        EXPECT_EQ(tree.descend(row), leaf);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Many random rows

template <class Tree>
class TreeStream : public testing::Test {};

using StreamTypes =
    testing::Types<CFTree<float, Spherical>, CFTree<float, Diagonal>, CFTree<float, Full>, CFTree<float, FdSketch>,
                   CFTree<double, Spherical>, CFTree<double, Diagonal>, CFTree<double, Full>,
                   CFTree<double, FdSketch>>;
TYPED_TEST_SUITE(TreeStream, StreamTypes);

template <class F>
constexpr std::uint64_t stream_dim() {
    // 16 and 17 take the vector kernels where the processor has them.
    if constexpr (std::is_same_v<F, Spherical<typename F::Scalar>>) return 17;
    if constexpr (std::is_same_v<F, Diagonal<typename F::Scalar>>) return 16;
    if constexpr (std::is_same_v<F, Full<typename F::Scalar>>) return 6;
    return 9;
}

// Rows from 25 blobs of different spread; the law of total variance ties the entries to the data:
// sum over entries of (tr S_e + w_e |mu_e - mu|^2) is the total scatter of the rows.
TYPED_TEST(TreeStream, InvariantsAndTotalScatterAfterManyRows) {
    using Tree = TypeParam;
    using T = typename Tree::Scalar;
    const std::size_t n = 100000;
    const std::size_t d = stream_dim<typename Tree::Feature>();
    const std::size_t blobs = 25;

    SplitMix64 rng(42);
    std::vector<double> centers(blobs * d), spread(blobs);
    for (auto& c : centers) c = rng.uniform() * 40.0 - 20.0;
    for (auto& s : spread) s = 0.2 + 2.0 * rng.uniform();
    std::vector<T> data(n * d);
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t b = static_cast<std::size_t>(rng.below(blobs));
        for (std::size_t i = 0; i < d; ++i)
            data[r * d + i] = static_cast<T>(centers[b * d + i] + spread[b] * (2.0 * rng.uniform() - 1.0));
    }

    struct Config {
        RouteKind route;
        AbsorbKind<T> gate;
        double threshold;  // in the gate's units, per coordinate
        std::optional<T> balance;
    };
    const Config configs[] = {
        {RouteKind::Euclidean, typename AbsorbKind<T>::Euclidean{}, 1.5, std::nullopt},
        {RouteKind::Ward, typename AbsorbKind<T>::Radius{}, 0.5, std::nullopt},
    };
    for (const Config& cfg : configs) {
        SCOPED_TRACE(static_cast<int>(cfg.route));
        Tree tree(d, {.branching = 8,
                      .leaf_cap = 16,
                      .threshold = static_cast<T>(cfg.threshold * static_cast<double>(d)),
                      .max_leaves = n + 1,
                      .route = cfg.route,
                      .gate = cfg.gate});
        tree.balance = cfg.balance;
        for (std::size_t r = 0; r < n; ++r) tree.insert(std::span<const T>(data.data() + r * d, d));

        const double tol = std::is_same_v<T, double> ? 1e-9 : 1e-3;
        const Status s = tree.check_invariants(tol);
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(tree.nodes[tree.root].cf.w, static_cast<double>(n));
        EXPECT_GT(tree.entries.size(), blobs);
        EXPECT_LT(tree.entries.size(), n / 4);

        const double rel = checks::total_scatter_gap(tree, std::span<const T>(data), n, d);
        const double rel_tol = std::is_same_v<T, double> ? 1e-9 : 1e-4;
        EXPECT_LT(rel, rel_tol);
    }
}

// A run of insertions keeps every node's packed block equal to its children's means through absorptions, new
// entries, splits and rebuilds, and grows the same tree bit for bit as single insertions do.
TYPED_TEST(TreeStream, RunOfInsertionsKeepsItsBlocksAndGrowsTheSameTree) {
    using Tree = TypeParam;
    using T = typename Tree::Scalar;
    const std::size_t n = 3000;
    const std::size_t d = stream_dim<typename Tree::Feature>();
    SplitMix64 rng(7);
    std::vector<T> data(n * d);
    for (std::size_t r = 0; r < n; ++r) {
        const double centre = static_cast<double>(rng.below(6)) * 5.0;
        for (std::size_t i = 0; i < d; ++i) data[r * d + i] = static_cast<T>(centre + 2.0 * rng.uniform());
    }
    struct Config {
        RouteKind route;
        AbsorbKind<T> gate;
        std::optional<T> huber_k;
        std::optional<T> balance;
    };
    const Config configs[] = {
        {RouteKind::Euclidean, typename AbsorbKind<T>::Euclidean{}, std::nullopt, std::nullopt},
        {RouteKind::Manhattan, typename AbsorbKind<T>::Manhattan{}, std::nullopt, T(2)},
        {RouteKind::Ward, typename AbsorbKind<T>::Radius{}, T(2), std::nullopt},
        {RouteKind::Average, typename AbsorbKind<T>::Average{}, std::nullopt, std::nullopt},
    };
    for (const Config& cfg : configs) {
        SCOPED_TRACE(static_cast<int>(cfg.route));
        const TreeConfig<T> config{.branching = 3,
                                   .leaf_cap = 4,
                                   .threshold = T(0),
                                   .max_leaves = 40,
                                   .route = cfg.route,
                                   .gate = cfg.gate,
                                   .huber_k = cfg.huber_k,
                                   .balance = cfg.balance};
        Tree single(d, config);
        Tree run(d, config);
        {
            const tree::InsertRun guard(run);
            for (std::size_t r = 0; r < n; ++r) {
                const std::span<const T> row(data.data() + r * d, d);
                single.insert(row);
                run.insert(row);
                ASSERT_TRUE(run.run_blocks_consistent()) << "after row " << r;
            }
        }
        EXPECT_GT(run.rebuilds, 0u);
        ASSERT_EQ(run.nodes.size(), single.nodes.size());
        ASSERT_EQ(run.entries.size(), single.entries.size());
        EXPECT_EQ(run.root, single.root);
        EXPECT_EQ(run.threshold, single.threshold);
        for (std::size_t k = 0; k < run.nodes.size(); ++k) {
            EXPECT_EQ(run.nodes[k].children, single.nodes[k].children);
            EXPECT_EQ(run.nodes[k].cf.w, single.nodes[k].cf.w);
            EXPECT_EQ(run.nodes[k].cf.mean, single.nodes[k].cf.mean);
        }
        for (std::size_t e = 0; e < run.entries.size(); ++e) {
            EXPECT_EQ(run.entries[e].w, single.entries[e].w);
            EXPECT_EQ(run.entries[e].mean, single.entries[e].mean);
        }
    }
}

}  // namespace
}  // namespace sorvan
