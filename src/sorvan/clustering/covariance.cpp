/*
 * Prepares the numbers a covariance EM works from. `leaf_moments` flattens the leaves into
 * parallel arrays of means, weights and second moments, and `global_cov` reads arrays of that
 * layout to pool them into one dense d x d matrix. `chol_regularized` is independent of both: it
 * factors whatever square matrix view it is given, retrying with a larger diagonal until the
 * factorisation succeeds or the attempts run out. None of them keeps state between calls.
 */
#include "covariance.hpp"

#include <cmath>
#include <utility>

#include "../fault.hpp"

namespace sorvan::covariance {

// T is deduced from `scale` and `rel` alone, because `type_identity_t` takes `cov` out of
// deduction; a caller can therefore pass anything that converts to a `MatrixRef<T>`.
template <std::floating_point T>
Factor<T> chol_regularized(std::type_identity_t<linalg::MatrixRef<T>> cov, T scale, T rel) {
    const std::size_t d = cov.rows();
    // Row i is read up to its diagonal, so it needs i + 1 entries: with d = 3 the rows may be 1, 2
    // and 3 long.
    for (std::size_t i = 0; i < d; ++i) require(cov.row_len(i) > i, "chol_regularized: matrix row too short");
    // One work matrix for every attempt: each refills the lower triangle from the input, so the jitter of a failed
    // attempt never stays on the matrix.
    linalg::Matrix<T> work(d, d);
    // With scale 2 and rel 1e-6 the first attempt adds 2e-6 and the tenth 2e3.
    T jitter = scale * rel;
    for (int attempt = 0; attempt < CHOL_ATTEMPTS; ++attempt) {
        for (std::size_t i = 0; i < d; ++i) {
            const T* row = cov.row(i);
            for (std::size_t j = 0; j <= i; ++j) work(i, j) = row[j];
            work(i, i) = work(i, i) + jitter;
        }
        if (auto l = linalg::cholesky_lower<T>(work)) {
            T sum = T(0);
            for (std::size_t j = 0; j < d; ++j) sum = sum + std::log((*l)(j, j));
            // The determinant of L L^T is the squared product of L's diagonal, hence twice the sum
            // of logs: a diagonal of 2 and 3 gives 2 (ln 2 + ln 3) = ln 36. The jitter that was
            // needed is part of this value.
            return {std::move(*l), T(2) * sum};
        }
        jitter = jitter * T(10);
    }
    return {linalg::Matrix<T>::identity(d), T(0)};
}

template <class F>
LeafMoments<typename F::Scalar> leaf_moments(std::span<const F> leaves) {
    using T = typename F::Scalar;
    LeafMoments<T> out;
    // Must come before `leaves.front()`, which is undefined on an empty span; the result then has
    // d = 0 and empty arrays.
    if (leaves.empty()) return out;
    const std::size_t n = leaves.size();
    const std::size_t d = leaves.front().dimension();
    out.d = d;
    out.means.reserve(n * d);
    out.weights.reserve(n);
    out.moments.reserve(n);
    for (const F& leaf : leaves) {
        // A mean may be longer than d. Only its first d values are copied, so row i of `means`
        // starts at exactly i * d.
        require(leaf.dimension() == d && leaf.mean.size() >= d, "leaf dimension differs from the first leaf");
        out.means.insert(out.means.end(), leaf.mean.begin(), leaf.mean.begin() + static_cast<std::ptrdiff_t>(d));
        out.weights.push_back(static_cast<T>(leaf.w));
        // Built from the double weight; zero (no rows, no isotropic term) when the weight is not positive.
        out.moments.push_back(leaf.second_moment());
    }
    return out;
}

template <std::floating_point T>
linalg::Matrix<T> global_cov(std::span<const T> means, std::span<const T> weights,
                             std::span<const SecondMoment<T>> moments, std::size_t d) {
    const std::size_t n = weights.size();
    require(moments.size() == n && means.size() >= n * d, "global_cov: one mean and one second moment per weight");
    // Negative zero is the exact identity of floating-point addition, so the start value changes
    // no sum, not even one of negative zeros.
    T total = T(-0.0);
    for (const T w : weights) total = total + w;
    // A NaN total fails this test and carries on to the divisions, which spread it over the
    // result.
    if (total <= T(0)) return linalg::Matrix<T>::identity(d);

    std::vector<T> center(d, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        const T* m = means.data() + i * d;
        for (std::size_t j = 0; j < d; ++j) center[j] = center[j] + weights[i] * m[j];
    }
    for (std::size_t j = 0; j < d; ++j) center[j] = center[j] / total;

    linalg::Matrix<T> pooled(d, d);
    std::vector<T> diff(d);
    for (std::size_t i = 0; i < n; ++i) {
        const T w = weights[i];
        const T* m = means.data() + i * d;
        for (std::size_t j = 0; j < d; ++j) diff[j] = m[j] - center[j];
        // The within-leaf term goes in first; the loops below add the between-leaf term. For
        // leaves of weight 1 and 3 at 0 and 4 with no inner spread, the centre is 3 and the
        // variance (1 * 9 + 3 * 1) / 4 = 3.
        moments[i].add_to_dense(pooled, d, w);
        for (std::size_t a = 0; a < d; ++a) {
            const T left = diff[a] * w;
            T* row = pooled[a].data();
            for (std::size_t b = 0; b < d; ++b) row[b] = row[b] + left * diff[b];
        }
    }
    for (T& v : pooled.values()) v = v / total;
    return pooled;
}

// The template bodies live here, so a further scalar or leaf type links only once it is
// instantiated in this list.
template Factor<float> chol_regularized<float>(linalg::MatrixRef<float>, float, float);
template Factor<double> chol_regularized<double>(linalg::MatrixRef<double>, double, double);
template LeafMoments<float> leaf_moments(std::span<const Spherical<float>>);
template LeafMoments<double> leaf_moments(std::span<const Spherical<double>>);
template LeafMoments<float> leaf_moments(std::span<const Diagonal<float>>);
template LeafMoments<double> leaf_moments(std::span<const Diagonal<double>>);
template LeafMoments<float> leaf_moments(std::span<const Full<float>>);
template LeafMoments<double> leaf_moments(std::span<const Full<double>>);
template LeafMoments<float> leaf_moments(std::span<const FdSketch<float>>);
template LeafMoments<double> leaf_moments(std::span<const FdSketch<double>>);
template linalg::Matrix<float> global_cov<float>(std::span<const float>, std::span<const float>,
                                                std::span<const SecondMoment<float>>, std::size_t);
template linalg::Matrix<double> global_cov<double>(std::span<const double>, std::span<const double>,
                                                  std::span<const SecondMoment<double>>, std::size_t);

}  // namespace sorvan::covariance
