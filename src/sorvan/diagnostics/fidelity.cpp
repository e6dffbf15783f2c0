/*
 * Scores how far a leaf summary lies from a sample by comparing kernel averages. Leaf weights
 * become shares and leaf traces become variances, then three double loops average the kernel over
 * leaf-leaf, leaf-row and row-row pairs. All three must use the same squared width, taken from the
 * caller or from the median helper, or their combination would not be a discrepancy.
 */
#include "fidelity.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "../base/fault.hpp"
#include "../base/kernels.hpp"
#include "../summary/feature_kinds.hpp"

namespace sorvan::fidelity {

template <std::floating_point T>
T Bandwidth<T>::median_bandwidth_sq(std::span<const T> rows, std::size_t n, std::size_t dim) {
    // Checked up front because the row views below are cut from this span by offset.
    require(rows.size() >= n * dim, "sample shorter than its rows");
    const std::size_t e = std::min(n, MEDIAN_ROWS);
    auto row = [&](std::size_t i) { return rows.subspan(i * dim, dim); };
    std::vector<T> pairs;
    // An upper bound on the e (e - 1) / 2 pairs; 1024 rows give 523776 of them.
    pairs.reserve(e * e / 2);
    for (std::size_t i = 0; i < e; ++i)
        for (std::size_t k = i + 1; k < e; ++k) pairs.push_back(kernels::sq_euclidean<T>(row(i), row(k)));
    if (pairs.empty()) return T(1);
    // NaN (from single-precision overflow) ranks above every number, so the selection sees a strict weak order.
    auto less = [](T a, T b) { return !std::isnan(a) && (std::isnan(b) || a < b); };
    // Rows 0, 1 and 3 in one dimension give squared distances 1, 9 and 4. Position 3 / 2 = 1
    // selects 4, and the result is 2.
    const auto middle = pairs.begin() + static_cast<std::ptrdiff_t>(pairs.size() / 2);
    std::nth_element(pairs.begin(), middle, pairs.end(), less);
    const T median = *middle;
    // A NaN median fails the comparison too and falls back to 1, so the width is never zero or
    // NaN.
    return median > T(0) ? T(0.5) * median : T(1);
}

template <class F>
typename F::Scalar SummaryMmd<F>::summary_mmd(std::span<const F> leaves, std::span<const typename F::Scalar> rows,
                                              std::size_t n, std::optional<typename F::Scalar> bandwidth) {
    using T = typename F::Scalar;
    T total = T(0);
    for (const F& leaf : leaves) total = total + static_cast<T>(leaf.w);
    // An empty span also leaves here with total 0, which is why reading the front leaf below is
    // allowed.
    if (total <= T(0)) return T(0);
    const std::size_t d = leaves.front().dimension();
    require(n > 0 && rows.size() >= n * d, "sample shorter than its rows");
    auto row = [&](std::size_t i) { return rows.subspan(i * d, d); };

    // The caller's bandwidth is a plain width and is squared here, while the median default is
    // already squared. A NaN bandwidth fails the test and takes the default.
    const T h2 = bandwidth && *bandwidth > T(0) ? *bandwidth * *bandwidth : median_bandwidth_sq<T>(rows, n, d);
    const std::size_t count = leaves.size();
    std::vector<T> variance(count);
    std::vector<T> share(count);
    for (std::size_t i = 0; i < count; ++i) {
        const F& leaf = leaves[i];
        const T w = static_cast<T>(leaf.w);
        const std::size_t di = leaf.dimension();
        // Trace 16, weight 4 and dimension 2 give 16 / (4 * 2) = 2 per coordinate. A leaf without
        // weight or dimension counts as a point.
        variance[i] = w <= T(0) || di == 0 ? T(0) : leaf.trace() / (w * static_cast<T>(di));
        share[i] = w / total;
    }
    const T q = T(1) / static_cast<T>(n);
    const T exponent = static_cast<T>(d) * T(-0.5);
    // E k(X, Y) for Gaussians X, Y whose difference has mean of squared length D and covariance s I.
    auto expected_kernel = [&](T D, T s) {
        // With s = 0 this is the plain kernel. With d = 2, D = 0 and s = h2 it is 2^-1 = 0.5.
        return std::pow(s / h2 + T(1), exponent) * std::exp(-D / ((s + h2) * T(2)));
    };

    T ss = T(0);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < count; ++j) {
            const T D = kernels::sq_euclidean<T>(leaves[i].mean, leaves[j].mean);
            // The variances add because the two draws are independent. For i = j this still gives
            // twice the leaf's variance, not a kernel value of 1.
            ss = ss + (share[i] * share[j]) * expected_kernel(D, variance[i] + variance[j]);
        }
    }
    T sx = T(0);
    for (std::size_t i = 0; i < count; ++i) {
        const T weight = share[i] * q;
        for (std::size_t x = 0; x < n; ++x) {
            const T D = kernels::sq_euclidean<T>(leaves[i].mean, row(x));
            sx = sx + weight * expected_kernel(D, variance[i]);
        }
    }
    // Between sample points the variance sum is 0 and the power factor exactly 1.
    const T qq = q * q;
    T xx = T(0);
    for (std::size_t x = 0; x < n; ++x) {
        for (std::size_t y = 0; y < n; ++y) {
            const T D = kernels::sq_euclidean<T>(row(x), row(y));
            xx = xx + qq * std::exp(-D / (h2 * T(2)));
        }
    }
    // One pointlike leaf sitting on the only sample row gives 1 - 2 + 1 = 0.
    const T squared = (ss - T(2) * sx) + xx;
    return squared > T(0) ? std::sqrt(squared) : T(0);
}

template struct Bandwidth<float>;
template struct Bandwidth<double>;
SORVAN_INSTANTIATE_FOR_LEAVES(SummaryMmd)

}  // namespace sorvan::fidelity
