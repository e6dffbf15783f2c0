#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sorvan/distance.hpp"
#include "sorvan/feature.hpp"
#include "sorvan/method.hpp"
#include "sorvan/oneshot.hpp"
#include "sorvan/random.hpp"
#include "sorvan/refit.hpp"
#include "sorvan/tree.hpp"

namespace sorvan {
namespace {

using oneshot::Params;

template <class Tree>
Tree tree_of(const std::vector<typename Tree::Scalar>& rows, std::size_t dim, typename Tree::Scalar threshold,
             std::uint64_t leaf_cap = 4, std::uint64_t max_leaves = 1000) {
    Tree tree(dim, 3, leaf_cap, threshold, max_leaves, RouteKind::Euclidean,
              typename AbsorbKind<typename Tree::Scalar>::Euclidean{});
    for (std::size_t i = 0; i < rows.size() / dim; ++i) {
        tree.insert(std::span<const typename Tree::Scalar>(rows.data() + i * dim, dim));
    }
    return tree;
}

// Rows around `k` centres on a diagonal, shuffled by the generator.
std::vector<double> blobs(std::size_t n, std::size_t dim, std::size_t k, std::uint64_t seed) {
    SplitMix64 g(seed);
    std::vector<double> rows(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        const double c = 10.0 * static_cast<double>(g.below(k));
        for (std::size_t j = 0; j < dim; ++j) rows[i * dim + j] = c + (g.uniform() - 0.5);
    }
    return rows;
}

// ----- automatic balance -----

struct BalanceCase {
    std::string name;
    std::vector<double> rows;  // one column
    bool rebuilt;
};

class AutoBalance : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(AutoBalance, RebuildsOnlyWhenOneEntryHoldsMoreThanHalf) {
    const BalanceCase& c = GetParam();
    const auto t64 = tree_of<CFTree<double, Diagonal>>(c.rows, 1, 0.0);
    EXPECT_EQ(oneshot::detail::lopsided(t64), c.rebuilt);
    const std::vector<float> rows32(c.rows.begin(), c.rows.end());
    const auto t32 = tree_of<CFTree<float, Spherical>>(rows32, 1, 0.0f);
    EXPECT_EQ(oneshot::detail::lopsided(t32), c.rebuilt);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, AutoBalance,
    ::testing::Values(BalanceCase{"one_row", {1.0}, true},
                      BalanceCase{"two_distinct_rows_share_exactly_half", {1.0, 2.0}, false},
                      BalanceCase{"three_rows_two_identical", {1.0, 1.0, 2.0}, true},
                      BalanceCase{"all_identical", {3.0, 3.0, 3.0, 3.0}, true}),
    [](const auto& info) { return info.param.name; });

TEST(Driver, SingleRowWithAutoBalanceGivesOneLeafAndLabelZero) {
    const std::vector<double> row{0.5, -2.0};
    Params<double> p;
    p.kind = Kind::Parametric{Method::KMeans{}};
    p.balance_auto = true;
    const auto r = oneshot::cluster<Full<double>>(row, 1, 2, p, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->leaves, 1u);
    EXPECT_EQ(r->labels, (std::vector<std::int64_t>{0}));
}

TEST(Driver, TreeSizesThatCannotTerminateAreRefusedBeforeAnyWork) {
    const std::vector<double> row{0.5};
    Params<double> p;
    p.kind = Kind::Parametric{Method::KMeans{}};
    p.branching = 1;
    const auto r = oneshot::cluster<Diagonal<double>>(row, 1, 1, p, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "branching 1, leaf_cap 32, max_leaves 2000: an insert cannot terminate");
}

// ----- leaf refits -----

TEST(LeafRefit, EntriesBecomeExactSummariesOfTheRowsRoutedToThem) {
    const std::size_t dim = 3, n = 600;
    const std::vector<double> rows = blobs(n, dim, 4, 11);
    auto tree = tree_of<CFTree<double, Full>>(rows, dim, 0.5);
    const std::size_t before = tree.entries.size();
    refit::refit_leaves(tree, std::span<const double>(rows), n);
    ASSERT_TRUE(tree.check_invariants(1e-9)) << tree.check_invariants(1e-9).error();
    EXPECT_LE(tree.entries.size(), before);
    // Rebuild every entry from the rows that route to it now: a refit that assigns the same way reproduces it.
    std::vector<Full<double>> expect(tree.entries.size(), Full<double>::empty(dim));
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const double> row(rows.data() + i * dim, dim);
        expect[tree.nearest_entry(row)].add_point(row);
    }
    double total = 0.0;
    for (std::size_t e = 0; e < tree.entries.size(); ++e) {
        EXPECT_EQ(tree.entries[e].w, std::floor(tree.entries[e].w));
        total += tree.entries[e].w;
    }
    EXPECT_EQ(total, static_cast<double>(n));
    EXPECT_EQ(tree.nodes[tree.root].cf.w, static_cast<double>(n));
    auto again = tree;
    refit::refit_leaves(again, std::span<const double>(rows), n);
    if (again.entries.size() == tree.entries.size()) {
        for (std::size_t e = 0; e < expect.size(); ++e) {
            EXPECT_EQ(again.entries[e].w, expect[e].w);
            EXPECT_EQ(again.entries[e].mean, expect[e].mean);
        }
    }
}

TEST(LeafRefit, EntryWithoutRowsIsDroppedAndTheTreeReinserted) {
    // The last row builds an entry of its own far away; refitting over the other rows leaves it empty.
    std::vector<double> rows{0.0, 0.1, 5.0, 5.1, 9.0, 9.1, 500.0};
    auto tree = tree_of<CFTree<double, Diagonal>>(rows, 1, 0.0, 2);
    ASSERT_EQ(tree.entries.size(), 7u);
    refit::refit_leaves(tree, std::span<const double>(rows), 6);
    EXPECT_EQ(tree.entries.size(), 6u);
    ASSERT_TRUE(tree.check_invariants(1e-12)) << tree.check_invariants(1e-12).error();
    for (const auto& e : tree.entries) {
        EXPECT_EQ(e.w, 1.0);
        EXPECT_LT(e.mean[0], 100.0);
    }
}

TEST(LeafRefit, NothingHappensWithoutRows) {
    const std::vector<double> rows{0.0, 1.0, 2.0};
    auto tree = tree_of<CFTree<double, Spherical>>(rows, 1, 0.0);
    const auto before = tree.entries.size();
    const double root_w = tree.nodes[tree.root].cf.w;
    refit::refit_leaves(tree, std::span<const double>(rows), 0);
    EXPECT_EQ(tree.entries.size(), before);
    EXPECT_EQ(tree.nodes[tree.root].cf.w, root_w);
}

TEST(Driver, LeafCountIsTheEntryCountAfterTheLastRefit) {
    const std::size_t dim = 2, n = 800;
    const std::vector<double> rows = blobs(n, dim, 3, 5);
    Params<double> p;
    p.kind = Kind::Parametric{Method::KMeans{}};
    p.n_clusters = 3;
    p.threshold = 0.3;
    p.max_leaves = 5000;
    p.leaf_cap = 4;
    p.branching = 3;
    auto tree = tree_of<CFTree<double, Diagonal>>(rows, dim, 0.3);
    for (std::uint64_t passes = 0; passes <= 3; ++passes) {
        p.leaf_refit = passes;
        const auto r = oneshot::cluster<Diagonal<double>>(rows, n, dim, p, std::nullopt);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->leaves, tree.entries.size()) << passes << " passes";
        EXPECT_EQ(r->labels.size(), n);
        refit::refit_leaves(tree, std::span<const double>(rows), n);  // the tree of the next pass count
    }
}

}  // namespace
}  // namespace sorvan
