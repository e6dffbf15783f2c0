/*
 * Checks the default kernel bandwidth and the kernel discrepancy between weighted leaves and a set
 * of rows. The bandwidth cases use row sets small enough to work out by hand. For the discrepancy,
 * point_leaves turns raw coordinates into leaves for summary_mmd, and reference_mmd computes the
 * same quantity directly from those coordinates, so the two results can be compared. Random inputs
 * come from fixed seeds, which keeps the tolerances repeatable.
 */
#include "sorvan/diagnostics/fidelity.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "sorvan/summary/feature.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan::fidelity {
namespace {

// The row count is derived from the flat vector, so its size must be a multiple of dim. Braced
// lists need T spelled out, while a named vector lets it be deduced.
template <class T>
T median_sq(const std::vector<T>& rows, std::size_t dim) {
    return median_bandwidth_sq<T>(rows, rows.size() / dim, dim);
}

TEST(FidelityBandwidth, HalfTheUpperMedianPairDistance) {
    // Squared distances 1, 4, 9, 16, 36, 49: position 3 of the ascending order is 16.
    EXPECT_EQ(median_sq<double>({0, 1, 3, 7}, 1), 8.0);
    EXPECT_EQ(median_sq<float>({0, 1, 3, 7}, 1), 8.0f);
    EXPECT_EQ(median_sq<double>({0, 3, 1, 7, 2, 9}, 2), 0.5 * 17.0);  // three rows: 17, 40, 5
    // One row, or a median of 0: 1.
    EXPECT_EQ(median_sq<double>({4, 5}, 2), 1.0);
    // Ten pairs give six distances of 0 and four of 9, so position 5 is 0 and the fallback
    // applies.
    EXPECT_EQ(median_sq<double>({2, 2, 2, 2, 5}, 1), 1.0);
    // NaN distances rank last and never break the selection.
    EXPECT_EQ(median_sq<float>({0, 1, std::numeric_limits<float>::quiet_NaN()}, 1), 1.0f);
    // The sorted distances are 0, 1, 1, 4, 9, 9 and then four NaN, so position 5 of the ten is 9.
    EXPECT_EQ(median_sq<float>({0, 3, 1, std::numeric_limits<float>::quiet_NaN(), 0}, 1), 0.5f * 9.0f);
    // Only the first 1024 rows count.
    std::vector<double> rows(1500);
    SplitMix64 g(5);
    for (auto& v : rows) v = g.uniform();
    const std::vector<double> head(rows.begin(), rows.begin() + 1024);
    EXPECT_EQ(median_sq(rows, 1), median_sq(head, 1));
}

// The weights set the number of leaves, so rows must hold at least w.size() * dim values. The
// scatter stays as empty() leaves it, since the reference treats each leaf as mass at its mean.
template <class T>
std::vector<Spherical<T>> point_leaves(const std::vector<T>& rows, std::size_t dim, const std::vector<double>& w) {
    std::vector<Spherical<T>> out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        Spherical<T> f = Spherical<T>::empty(dim);
        f.w = w[i];
        f.mean.assign(rows.begin() + static_cast<std::ptrdiff_t>(i * dim),
                      rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
        out.push_back(std::move(f));
    }
    return out;
}

// The V-statistic of weighted point masses against equally weighted rows, in long double.
double reference_mmd(const std::vector<double>& means, const std::vector<double>& w, const std::vector<double>& rows,
                     std::size_t dim, double h2) {
    const std::size_t L = w.size(), m = rows.size() / dim;
    long double total = 0.0L;
    for (const double v : w) total += v;
    // Gaussian kernel on the squared distance; h2 is the squared width, unlike the bandwidth
    // argument of summary_mmd.
    auto k = [&](const double* a, const double* b) {
        long double d = 0.0L;
        for (std::size_t j = 0; j < dim; ++j) d += (static_cast<long double>(a[j]) - b[j]) * (a[j] - b[j]);
        return std::exp(-d / (2.0L * h2));
    };
    long double ss = 0.0L, sx = 0.0L, xx = 0.0L;
    for (std::size_t i = 0; i < L; ++i)
        for (std::size_t j = 0; j < L; ++j) ss += w[i] * w[j] * k(&means[i * dim], &means[j * dim]);
    for (std::size_t i = 0; i < L; ++i)
        for (std::size_t x = 0; x < m; ++x) sx += w[i] * k(&means[i * dim], &rows[x * dim]);
    for (std::size_t x = 0; x < m; ++x)
        for (std::size_t y = 0; y < m; ++y) xx += k(&rows[x * dim], &rows[y * dim]);
    // Each double sum is divided by its total mass, so scaling every leaf weight by one factor
    // leaves the result unchanged.
    const long double sq = ss / (total * total) - 2.0L * sx / (total * m) + xx / (static_cast<long double>(m) * m);
    // Rounding can push a discrepancy near 0 slightly below it, and the square root would then be
    // NaN.
    return static_cast<double>(std::sqrt(std::max(sq, 0.0L)));
}

TEST(FidelityMmd, PointMassLeavesMatchTheVStatistic) {
    // 18 coordinates, so the vector kernel takes part where the processor has it.
    const std::size_t dim = 18, L = 7, m = 11;
    SplitMix64 g(3);
    std::vector<double> means(L * dim), rows(m * dim), w(L);
    for (auto& v : means) v = g.uniform() * 3.0;
    for (auto& v : rows) v = g.uniform() * 3.0 + 0.5;
    for (auto& v : w) v = 0.5 + g.uniform();
    const auto leaves = point_leaves(means, dim, w);
    const std::span<const Spherical<double>> view(leaves);
    const double h2 = median_bandwidth_sq<double>(rows, m, dim);
    const double want = reference_mmd(means, w, rows, dim, h2);
    // Keeps the comparison meaningful: inputs that nearly coincide would let a result close to 0
    // pass.
    EXPECT_GT(want, 0.05);
    EXPECT_NEAR(summary_mmd(view, std::span<const double>(rows), m, std::nullopt), want, 1e-12);
    // A non-positive or NaN bandwidth is the default; a bandwidth is the width itself, not its square.
    for (const double b : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(summary_mmd(view, std::span<const double>(rows), m, b),
                  summary_mmd(view, std::span<const double>(rows), m, std::nullopt));
    EXPECT_NEAR(summary_mmd(view, std::span<const double>(rows), m, 2.0), reference_mmd(means, w, rows, dim, 4.0),
                1e-12);
    // The same rows as equally weighted leaves: no discrepancy.
    const auto same = point_leaves(rows, dim, std::vector<double>(m, 3.0));
    // The common weight 3 cancels out. The bound is looser than 1e-12 because the square root
    // enlarges rounding: a residue of 1e-16 becomes 1e-8.
    EXPECT_LT(summary_mmd(std::span<const Spherical<double>>(same), std::span<const double>(rows), m, std::nullopt),
              1e-7);
}

TEST(FidelityMmd, NoLeafWeightGivesZero) {
    const std::vector<float> rows = {0, 1, 2, 3};
    auto leaves = point_leaves<float>({5, 6}, 2, {1e-50});  // rounds to a single-precision 0
    EXPECT_EQ(summary_mmd(std::span<const Spherical<float>>(leaves), std::span<const float>(rows), 2, std::nullopt),
              0.0f);
    // Same leaf and rows with a usable weight, which shows that the 0 above came from the weight
    // and not from the positions.
    leaves[0].w = 1.0;
    EXPECT_GT(summary_mmd(std::span<const Spherical<float>>(leaves), std::span<const float>(rows), 2, std::nullopt),
              0.0f);
}

}  // namespace
}  // namespace sorvan::fidelity
