/*
 * Turns labelled leaf summaries into weighted cluster centroids and a Calinski-Harabasz score,
 * without going back to the rows behind them. calinski_harabasz starts from centroids, which
 * supplies the sizes, centres and grand mean and also checks the labels that the later loop uses
 * as indices. Sums over leaves run in the leaves' own scalar type, while the final ratio is formed
 * in double.
 */
#include "validity.hpp"

#include <algorithm>
#include <limits>

#include "fault.hpp"
#include "kernels.hpp"

namespace sorvan::validity {

// Sums w * mean per cluster and overall, then divides by the weights: weight 1 at 2 and weight 3
// at 6 give (2 + 18) / 4 = 5. The dimension comes from the first leaf, hence the check that there
// is one.
template <class F>
Centroids<typename F::Scalar> centroids(std::span<const F> leaves, std::span<const std::uint64_t> labels,
                                        std::size_t k) {
    using T = typename F::Scalar;
    require(!leaves.empty(), "centroids need at least one feature");
    Centroids<T> out;
    const std::size_t d = leaves.front().dimension();
    out.dim = d;
    out.sizes.assign(k, T(0));
    out.centroids.assign(k * d, T(0));
    out.grand_mean.assign(d, T(0));
    T total = T(0);
    // Leaves and labels are paired by position; whatever the longer span has beyond the shorter is
    // ignored.
    const std::size_t paired = std::min(leaves.size(), labels.size());
    for (std::size_t i = 0; i < paired; ++i) {
        const std::uint64_t c = labels[i];
        require(c < k, "label outside the clusters");
        const F& leaf = leaves[i];
        const T w = static_cast<T>(leaf.w);
        out.sizes[c] = out.sizes[c] + w;
        // A mean shorter than d adds nothing to the missing coordinates, though its full weight
        // still counts in the divisor.
        const std::size_t len = std::min(leaf.mean.size(), d);
        T* csum = out.centroids.data() + c * d;
        for (std::size_t j = 0; j < len; ++j) {
            csum[j] = leaf.mean[j] * w + csum[j];
            out.grand_mean[j] = leaf.mean[j] * w + out.grand_mean[j];
        }
        total = total + w;
    }
    for (std::size_t c = 0; c < k; ++c) {
        T* row = out.centroids.data() + c * d;
        // A cluster without weight gets a zero centroid instead of a division by zero.
        if (out.sizes[c] > T(0)) {
            for (std::size_t j = 0; j < d; ++j) row[j] = row[j] / out.sizes[c];
        } else {
            std::fill(row, row + d, T(0));
        }
    }
    if (total > T(0) && d > 0) {
        for (T& g : out.grand_mean) g = g / total;
    } else {
        std::fill(out.grand_mean.begin(), out.grand_mean.end(), T(0));
    }
    out.total = total;
    return out;
}

template <class F>
double calinski_harabasz(std::span<const F> leaves, std::span<const std::uint64_t> labels, std::size_t k) {
    using T = typename F::Scalar;
    // Empty leaves must be caught before the call to centroids, which rejects them; fewer than two
    // clusters would leave kd - 1 at zero or below.
    if (leaves.empty() || k < 2) return 0.0;
    const Centroids<T> c = centroids(leaves, labels, k);
    const double n_total = static_cast<double>(c.total);
    const double kd = static_cast<double>(k);
    // The total is summed weight, not a count of leaves; at or below k, the divisor n_total - kd
    // would be zero or negative.
    if (n_total <= kd) return 0.0;

    const std::span<const T> grand(c.grand_mean);
    double between = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
        // The distance to the grand mean is scaled by the cluster's weight, so an empty cluster,
        // with size 0 and a zero centroid, adds nothing.
        const T term = c.sizes[j] * kernels::sq_euclidean<T>(c.centroid(j), grand);
        between = between + static_cast<double>(term);
    }

    std::vector<T> within(k, T(0));
    const std::size_t paired = std::min(leaves.size(), labels.size());
    for (std::size_t i = 0; i < paired; ++i) {
        const std::uint64_t j = labels[i];
        const F& leaf = leaves[i];
        const T w = static_cast<T>(leaf.w);
        // A leaf's scatter around the centroid is its own trace plus its weight times the squared
        // offset of its mean. The index j needs no check, as centroids has tested the same pairs.
        within[j] = (within[j] + leaf.trace()) + w * kernels::sq_euclidean<T>(leaf.mean, c.centroid(j));
    }
    double w_total = 0.0;
    for (const T v : within) w_total = w_total + static_cast<double>(v);
    // Without scatter inside the clusters the ratio has no finite value, so infinity stands for
    // perfect compactness.
    if (w_total <= 0.0) return std::numeric_limits<double>::infinity();
    // With k = 2, total weight 10, between 8 and within 4, this is (8 / 1) / (4 / 8) = 16;
    // tighter, better separated clusters score higher.
    return (between / (kd - 1.0)) / (w_total / (n_total - kd));
}

// The template bodies are in this source file, so a new summary kind or scalar type needs its own
// pair of lines here before other files can link to it.
template Centroids<float> centroids<Spherical<float>>(std::span<const Spherical<float>>,
                                                      std::span<const std::uint64_t>, std::size_t);
template double calinski_harabasz<Spherical<float>>(std::span<const Spherical<float>>,
                                                    std::span<const std::uint64_t>, std::size_t);
template Centroids<double> centroids<Spherical<double>>(std::span<const Spherical<double>>,
                                                        std::span<const std::uint64_t>, std::size_t);
template double calinski_harabasz<Spherical<double>>(std::span<const Spherical<double>>,
                                                     std::span<const std::uint64_t>, std::size_t);
template Centroids<float> centroids<Diagonal<float>>(std::span<const Diagonal<float>>,
                                                     std::span<const std::uint64_t>, std::size_t);
template double calinski_harabasz<Diagonal<float>>(std::span<const Diagonal<float>>, std::span<const std::uint64_t>,
                                                   std::size_t);
template Centroids<double> centroids<Diagonal<double>>(std::span<const Diagonal<double>>,
                                                       std::span<const std::uint64_t>, std::size_t);
template double calinski_harabasz<Diagonal<double>>(std::span<const Diagonal<double>>,
                                                    std::span<const std::uint64_t>, std::size_t);
template Centroids<float> centroids<Full<float>>(std::span<const Full<float>>, std::span<const std::uint64_t>,
                                                 std::size_t);
template double calinski_harabasz<Full<float>>(std::span<const Full<float>>, std::span<const std::uint64_t>,
                                               std::size_t);
template Centroids<double> centroids<Full<double>>(std::span<const Full<double>>, std::span<const std::uint64_t>,
                                                   std::size_t);
template double calinski_harabasz<Full<double>>(std::span<const Full<double>>, std::span<const std::uint64_t>,
                                                std::size_t);
template Centroids<float> centroids<FdSketch<float>>(std::span<const FdSketch<float>>,
                                                     std::span<const std::uint64_t>, std::size_t);
template double calinski_harabasz<FdSketch<float>>(std::span<const FdSketch<float>>, std::span<const std::uint64_t>,
                                                   std::size_t);
template Centroids<double> centroids<FdSketch<double>>(std::span<const FdSketch<double>>,
                                                       std::span<const std::uint64_t>, std::size_t);
template double calinski_harabasz<FdSketch<double>>(std::span<const FdSketch<double>>,
                                                    std::span<const std::uint64_t>, std::size_t);

}  // namespace sorvan::validity
