/*
 * Checks the one-shot clustering call from tree to labels, with summary trees built directly as
 * the reference. tree_of inserts rows one by one into a tree; the tests ask that tree whether it
 * is lopsided, or compare its entry count with the leaf count the driver reports. blobs supplies
 * seeded rows around known centres, so a failing run can be repeated on the same data. Refused
 * tree sizes are expected as an error value, while unusable row values are expected as an
 * exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sorvan/summary/distance.hpp"
#include "sorvan/summary/feature_bounds.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/clustering/method.hpp"
#include "sorvan/labelling/oneshot.hpp"
#include "sorvan/base/random.hpp"
#include "sorvan/summary/tree.hpp"

namespace sorvan {
namespace {

using oneshot::Params;

// Rows lie end to end, so row i starts at i * dim: six values with dim 2 make three inserts. dim
// must not be zero, because it divides the size. Branching is fixed at 3, so a test that compares
// this tree with the driver's has to put the same sizes into its Params.
template <class Tree>
Tree tree_of(const std::vector<typename Tree::Scalar>& rows, std::size_t dim, typename Tree::Scalar threshold,
             std::uint64_t leaf_cap = 4, std::uint64_t max_leaves = 1000) {
    Tree tree(dim, {.branching = 3, .leaf_cap = leaf_cap, .threshold = threshold, .max_leaves = max_leaves});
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
        // With k = 3 the centre is 0, 10 or 20 in every coordinate and the offsets stay within
        // half a unit, so blobs cannot overlap. The centre is drawn anew for each row, which mixes
        // the blobs and leaves their sizes uneven.
        const double c = 10.0 * static_cast<double>(g.below(k));
        for (std::size_t j = 0; j < dim; ++j) rows[i * dim + j] = c + (g.uniform() - 0.5);
    }
    return rows;
}

// ----- automatic balance -----

struct BalanceCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits and underscores.
    std::string name;
    std::vector<double> rows;  // one column
    bool rebuilt;
};

class AutoBalance : public ::testing::TestWithParam<BalanceCase> {};

// The threshold of 0 keeps distinct values in separate entries. The comparison is strict: one row
// of two is exactly half and expects false, two of three is more than half and expects true.
TEST_P(AutoBalance, RebuildsOnlyWhenOneEntryHoldsMoreThanHalf) {
    const BalanceCase& c = GetParam();
    const auto t64 = tree_of<CFTree<double, Diagonal>>(c.rows, 1, 0.0);
    EXPECT_EQ(t64.lopsided(), c.rebuilt);
    const std::vector<float> rows32(c.rows.begin(), c.rows.end());
    // The case values are small integers, exact in float, so the narrower tree has to reach the
    // same verdict.
    const auto t32 = tree_of<CFTree<float, Spherical>>(rows32, 1, 0.0f);
    EXPECT_EQ(t32.lopsided(), c.rebuilt);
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
    // Only branching departs from the defaults, so the 32 and 2000 in the expected message are the
    // default leaf_cap and max_leaves; changing a default changes that text.
    p.tree.branching = 1;
    const auto r = oneshot::cluster<Diagonal<double>>(row, 1, 1, p, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "branching 1, leaf_cap 32, max_leaves 2000: an insert cannot terminate");
}

TEST(Driver, LeafCountIsTheEntryCountAfterTheLastRefit) {
    const std::size_t dim = 2, n = 800;
    const std::vector<double> rows = blobs(n, dim, 3, 5);
    Params<double> p;
    p.kind = Kind::Parametric{Method::KMeans{}};
    p.head.n_clusters = 3;
    p.tree.threshold = 0.3;
    p.tree.max_leaves = 5000;
    p.tree.leaf_cap = 4;
    p.tree.branching = 3;
    auto tree = tree_of<CFTree<double, Diagonal>>(rows, dim, 0.3);
    // The reference tree is compared before it is refitted, so at each comparison it has had
    // exactly as many refits as the driver was asked for, starting from none.
    for (std::uint64_t passes = 0; passes <= 3; ++passes) {
        p.leaf_refit = passes;
        const auto r = oneshot::cluster<Diagonal<double>>(rows, n, dim, p, std::nullopt);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->leaves, tree.entries.size()) << passes << " passes";
        EXPECT_EQ(r->labels.size(), n);
        tree.refit_leaves(std::span<const double>(rows), n);  // the tree of the next pass count
    }
}

// The driver reads the caller's rows in place after the binding checked them; rows another thread changed
// meanwhile must stop the call before a head meets the values they left (the Ward head would call its NaN costs a
// broken invariant).
TEST(Driver, RowsChangedAfterTheirCheckStopTheCallBeforeTheHead) {
    const std::size_t dim = 3, n = 600;
    Params<double> p;
    p.kind = Kind::Parametric{Method::Ward{}};
    p.head.n_clusters = 3;
    // 1e300 is finite, but its square overflows a double to infinity, so testing the values alone
    // for finiteness would let it through.
    for (const double changed : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                  1e300}) {
        // Fresh rows for each value keep a single bad entry in the data, at row 123, column 1.
        std::vector<double> rows = blobs(n, dim, 3, 7);
        rows[123 * dim + 1] = changed;
        for (const std::uint64_t shards : {1u, 4u}) {
            p.n_shards = shards;
            EXPECT_THROW((void)oneshot::cluster<Spherical<double>>(rows, n, dim, p, std::nullopt),
                         bounds::RowsChanged)
                << changed << ", " << shards << " shards";
        }
    }
}

}  // namespace
}  // namespace sorvan
