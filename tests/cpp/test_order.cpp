/*
 * Checks that the canonical row order depends on the contents of the rows and not on how they
 * arrive. The tests compute a permutation, gather the rows through take and compare the resulting
 * sequences, for dense input in both precisions and for CSR input against its dense equivalent.
 * Others fix the tie-breaking rule, the projection matrix, the degenerate shapes and the error
 * texts. The last one measures heap use during the call and holds it between two bounds derived
 * from peak_bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "heap_peak.hpp"
#include "sorvan/summary/order.hpp"

namespace sorvan::order {
namespace {

// Values are drawn as doubles and then narrowed, so float and double rows of one seed come from
// the same draws. The standard leaves the algorithm of normal_distribution to the library, so no
// test should expect particular values.
template <class T>
std::vector<T> random_rows(std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<T> rows(n * d);
    for (auto& v : rows) v = static_cast<T>(normal(gen));
    return rows;
}

// Gathers rows in permuted order. Comparing gathered rows instead of permutations matters when
// rows are identical, since their indices may trade places without changing the sequence.
template <class T>
std::vector<T> take(const std::vector<T>& rows, std::size_t d, const Permutation& perm) {
    std::vector<T> out;
    out.reserve(perm.size() * d);
    for (auto r : perm) out.insert(out.end(), rows.begin() + r * d, rows.begin() + (r + 1) * d);
    return out;
}

template <class T>
class CanonicalOrder : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CanonicalOrder, Scalars);

TYPED_TEST(CanonicalOrder, RowShufflesGiveTheSameSequenceOfRows) {
    using T = TypeParam;
    // Dimensions below and above the vector width, and a few repeated rows that tie completely.
    for (std::size_t d : {1u, 3u, 8u, 17u, 40u}) {
        const std::size_t n = 500;
        auto rows = random_rows<T>(n, d, 11 + static_cast<unsigned>(d));
        // Rows 0, 7 and 9 become identical, so no comparison of values can separate them.
        std::copy(rows.begin(), rows.begin() + d, rows.begin() + 7 * d);
        std::copy(rows.begin(), rows.begin() + d, rows.begin() + 9 * d);

        auto base = canonical_permutation<T>(rows, n, d);
        ASSERT_TRUE(base.ok());
        // A result that repeated or dropped a row could still agree with itself after shuffling,
        // so it is first shown to contain every index once.
        Permutation sorted = *base;
        std::sort(sorted.begin(), sorted.end());
        Permutation iota(n);
        std::iota(iota.begin(), iota.end(), 0u);
        ASSERT_EQ(sorted, iota) << "not a permutation";

        Permutation shuffle(n);
        std::iota(shuffle.begin(), shuffle.end(), 0u);
        std::shuffle(shuffle.begin(), shuffle.end(), std::mt19937(5));
        const auto shuffled = take(rows, d, shuffle);
        auto other = canonical_permutation<T>(shuffled, n, d);
        ASSERT_TRUE(other.ok());
        // The second permutation indexes the shuffled rows and the first the original ones, so
        // each must be gathered from its own source.
        EXPECT_EQ(take(shuffled, d, *other), take(rows, d, *base)) << "d = " << d;
    }
}

TYPED_TEST(CanonicalOrder, DegenerateShapesGiveTheIdentity) {
    using T = TypeParam;
    std::vector<T> none;
    EXPECT_TRUE(canonical_permutation<T>(none, 0, 3)->empty());
    std::vector<T> one = {T(5), T(-1)};
    EXPECT_EQ(*canonical_permutation<T>(one, 1, 2), Permutation{0});
    // Four rows without columns hold no values to tell them apart, so they keep their input order.
    EXPECT_EQ(*canonical_permutation<T>(none, 4, 0), (Permutation{0, 1, 2, 3}));
}

TYPED_TEST(CanonicalOrder, TooManyRowsIsAnErrorValue) {
    using T = TypeParam;
    std::vector<T> none;
    // This is 4294967296, one more than a 32-bit index count allows, and it needs a 64-bit size_t.
    // With zero columns the matching data is empty, so the limit is tested without allocating any
    // rows.
    const std::size_t fake = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    auto r = canonical_permutation<T>(none, fake, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "canonical_order needs at most u32::MAX rows");
}

TEST(CanonicalOrderFixture, EqualKeysAreOrderedByTheFirstDifferingValue) {
    // Rows that differ only in their last bits fall into the same cells, so their values decide.
    const double a = 1.0, b = std::nextafter(1.0, 2.0);
    // Row 1 is (a, 2) and row 2 is (a, 2 + 1e-15): the first values tie and the second puts row 1
    // ahead. Row 0 starts with b, the next double above a, so it follows both whatever its second
    // value. The position of the distant fourth row is not checked.
    std::vector<double> rows = {b, 2.0, a, 2.0, a, 2.0 + 1e-15, 100.0, -100.0};
    auto p = canonical_permutation<double>(rows, 4, 2);
    ASSERT_TRUE(p.ok());
    auto pos = [&](std::uint32_t r) { return std::find(p->begin(), p->end(), r) - p->begin(); };
    EXPECT_LT(pos(1), pos(2));
    EXPECT_LT(pos(2), pos(0));
}

TEST(CanonicalOrderFixture, ProjectionMatrixIsFixedByTheDimension) {
    const auto p3 = detail::projection_matrix(3);
    EXPECT_EQ(p3, detail::projection_matrix(3));
    // 24 entries are PROJECTED_DIMS rows of 3 columns, stored row by row, which is why column 0 of
    // row r is read at r * 3 below.
    ASSERT_EQ(p3.size(), 24u);
    // Column-major draws: column 0 of every projected row comes from the first 16 draws.
    const auto p1 = detail::projection_matrix(1);
    // Entries shrink with the square root of the dimension, so multiplying by sqrt(3) recovers the
    // one-column matrix. The comparison tolerates the last-bit rounding of that multiplication.
    for (std::size_t r = 0; r < PROJECTED_DIMS; ++r) EXPECT_DOUBLE_EQ(p3[r * 3] * std::sqrt(3.0), p1[r]);
}

// Row i occupies positions indptr[i] up to, but not including, indptr[i + 1] of data and indices,
// so indptr has one entry more than there are rows.
struct Csr {
    std::vector<double> data;
    std::vector<std::int64_t> indices, indptr;
};

// Columns are scanned upwards, which gives the sorted, unique indices the CSR call requires. A row
// (0, 5, 0, 7) stores columns 1 and 3 and moves the offset on by 2; a row of zeros repeats the
// previous offset.
Csr to_csr(const std::vector<double>& dense, std::size_t n, std::size_t d) {
    Csr m;
    m.indptr.push_back(0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < d; ++j) {
            if (dense[i * d + j] != 0.0) {
                m.data.push_back(dense[i * d + j]);
                m.indices.push_back(static_cast<std::int64_t>(j));
            }
        }
        m.indptr.push_back(static_cast<std::int64_t>(m.data.size()));
    }
    return m;
}

TEST(CanonicalOrderCsr, EqualsTheDenseOrderOfTheDensifiedRows) {
    // Below the vector width the dense projection is the same scalar sum as the sparse one.
    const std::size_t n = 300, d = 12;
    auto dense = random_rows<double>(n, d, 3);
    std::mt19937 gen(9);
    for (auto& v : dense) {
        // Keeps about one value in three, so most rows have gaps.
        if (gen() % 3 != 0) v = 0.0;
    }
    std::fill(dense.begin() + 5 * d, dense.begin() + 6 * d, 0.0);  // an empty row projects to the origin
    const Csr m = to_csr(dense, n, d);
    auto sparse = canonical_permutation_csr(m.data, m.indices, m.indptr, d);
    auto full = canonical_permutation<double>(dense, n, d);
    ASSERT_TRUE(sparse.ok());
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(take(dense, d, *sparse), take(dense, d, *full));
}

TEST(CanonicalOrderCsr, UnsortedOrRepeatedColumnsFailTheWholeCall) {
    const std::string message =
        "canonical_order needs CSR indices sorted and unique within each row; call                  X.sort_indices() "
        "(or pass X.sorted_indices()) before fitting";
    // The bad pair forms the third row, after a valid row and an empty one. It covers a repeated
    // column (3, 3) and a descending pair (4, 2).
    for (std::vector<std::int64_t> bad : {std::vector<std::int64_t>{3, 3}, std::vector<std::int64_t>{4, 2}}) {
        std::vector<double> data = {1.0, 2.0, 3.0, 4.0};
        std::vector<std::int64_t> indices = {0, 1, bad[0], bad[1]};
        std::vector<std::int64_t> indptr = {0, 2, 2, 4};
        auto r = canonical_permutation_csr(data, indices, indptr, 5);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), message);
    }
    std::vector<double> data;
    std::vector<std::int64_t> indices, indptr;
    // An indptr without even its leading 0 counts as no rows, whereas three zeros describe two
    // empty rows, which keep their order.
    EXPECT_TRUE(canonical_permutation_csr(data, indices, indptr, 5)->empty());
    indptr = {0, 0, 0};
    EXPECT_EQ(*canonical_permutation_csr(data, indices, indptr, 0), (Permutation{0, 1}));
}

// What the order takes at its peak, dense rows of either precision and CSR rows, is what its figure counts: the
// figure is made before the order and must not fall below it, nor stand far above it.
TEST(CanonicalOrderPeak, TheFigureHoldsWhatTheOrderAllocates) {
    constexpr std::size_t n = 3000, d = 7;
    const std::vector<double> wide = random_rows<double>(n, d, 5);
    const std::vector<float> narrow(wide.begin(), wide.end());
    std::vector<std::int64_t> indices, indptr{0};
    std::vector<double> values;
    for (std::size_t i = 0; i < n; ++i) {
        // Even rows store columns 0, 2, 4 and 6, odd rows 1, 3 and 5, so the indices are sorted as
        // required.
        for (std::size_t j = i % 2; j < d; j += 2) {
            indices.push_back(static_cast<std::int64_t>(j));
            values.push_back(wide[i * d + j]);
        }
        indptr.push_back(static_cast<std::int64_t>(indices.size()));
    }
    const auto peak_of = [](auto&& make) {
        heap_peak::reset();
        // Subtracting what is live just before the call leaves out the input vectors, which are
        // already allocated.
        const std::size_t before = heap_peak::live();
        const auto order = make();
        EXPECT_TRUE(static_cast<bool>(order));
        return static_cast<double>(heap_peak::peak() - before);
    };
    // Below the figure, and above its part that grows with the rows.
    const auto rows_part = [](std::size_t scalar) { return peak_bytes(n, d, scalar) - peak_bytes(2, d, scalar); };
    // Each tuple holds the measured peak, the upper bound and the lower bound. Braced lists are
    // evaluated left to right, so the measurements do not overlap. The CSR case passes a scalar
    // size of 0.
    const std::vector<std::tuple<double, double, double>> peaks = {
        {peak_of([&] { return canonical_permutation<double>(wide, n, d); }), peak_bytes(n, d, sizeof(double)),
         rows_part(sizeof(double))},
        {peak_of([&] { return canonical_permutation<float>(narrow, n, d); }), peak_bytes(n, d, sizeof(float)),
         rows_part(sizeof(float))},
        {peak_of([&] { return canonical_permutation_csr(values, indices, indptr, d); }), peak_bytes(n, d, 0),
         rows_part(0)},
    };
    for (const auto& [allocated, counted, least] : peaks) {
        EXPECT_LE(allocated, counted);
        EXPECT_GE(allocated, least);
    }
}

}  // namespace
}  // namespace sorvan::order
