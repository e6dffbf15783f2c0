#pragma once
// Building blocks of the covariance heads (the full-covariance mixture, and the stationary, MPPCA and MFA heads):
// a Cholesky factor that never fails, the leaf moments a covariance EM reads, and the pooled covariance of a leaf
// summary.
//
// A covariance EM sees leaf i as w_i rows with mean m_i and within-leaf covariance S_i (per unit weight). S_i keeps
// the shape its feature gives it: dense d x d for Full, Diagonal and Spherical leaves, low rank plus an isotropic
// term for sketch leaves, which is never expanded. Everything works in the leaves' scalar type; leaf weights are
// rounded to it once, when the moments are built.

#include <concepts>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

#include "../feature.hpp"
#include "../linalg.hpp"

namespace sorvan::covariance {

// A lower Cholesky factor and the log-determinant of the matrix it factors.
template <std::floating_point T>
struct Factor {
    linalg::Matrix<T> chol;
    T logdet = 0;
};

// The attempts of `chol_regularized` before it gives up with the identity.
inline constexpr int CHOL_ATTEMPTS = 10;

// Factors cov + jitter I (only the lower triangle of cov is read), starting from jitter = scale * rel and growing
// it tenfold after every failed attempt; the jitter is never accumulated on the matrix. After CHOL_ATTEMPTS
// failures (a NaN or infinite entry, a matrix too far from positive definite, a zero or NaN jitter on a singular
// one) the factor is the identity with log-determinant 0. logdet = 2 * sum of ln L_jj. Never fails.
template <std::floating_point T>
Factor<T> chol_regularized(std::type_identity_t<linalg::MatrixRef<T>> cov, T scale, T rel);

// Per leaf, in leaf order: the mean (d values), the weight rounded to T and the second moment S_i of the leaf's
// feature. d is the first leaf's dimension; every leaf must share it.
template <std::floating_point T>
struct LeafMoments {
    std::size_t d = 0;
    std::vector<T> means;  // n rows of d values, row-major
    std::vector<T> weights;
    std::vector<SecondMoment<T>> moments;

    std::size_t size() const noexcept { return weights.size(); }
    std::span<const T> mean(std::size_t i) const noexcept { return std::span<const T>(means).subspan(i * d, d); }
};

template <class F>
LeafMoments<typename F::Scalar> leaf_moments(std::span<const F> leaves);

// The covariance of everything the leaves summarise (law of total covariance):
// (1 / W) sum_i w_i (S_i + (m_i - m)(m_i - m)^T), with W the total weight and m the weighted mean. The identity
// when W is not positive (no leaves, or all weights 0); NaN entries when W is NaN. `means` holds one row of d
// values per weight.
template <std::floating_point T>
linalg::Matrix<T> global_cov(std::span<const T> means, std::span<const T> weights,
                             std::span<const SecondMoment<T>> moments, std::size_t d);

template <std::floating_point T>
linalg::Matrix<T> global_cov(const LeafMoments<T>& leaves) {
    return global_cov<T>(leaves.means, leaves.weights, leaves.moments, leaves.d);
}

extern template Factor<float> chol_regularized<float>(linalg::MatrixRef<float>, float, float);
extern template Factor<double> chol_regularized<double>(linalg::MatrixRef<double>, double, double);
extern template LeafMoments<float> leaf_moments(std::span<const Spherical<float>>);
extern template LeafMoments<double> leaf_moments(std::span<const Spherical<double>>);
extern template LeafMoments<float> leaf_moments(std::span<const Diagonal<float>>);
extern template LeafMoments<double> leaf_moments(std::span<const Diagonal<double>>);
extern template LeafMoments<float> leaf_moments(std::span<const Full<float>>);
extern template LeafMoments<double> leaf_moments(std::span<const Full<double>>);
extern template LeafMoments<float> leaf_moments(std::span<const FdSketch<float>>);
extern template LeafMoments<double> leaf_moments(std::span<const FdSketch<double>>);
extern template linalg::Matrix<float> global_cov<float>(std::span<const float>, std::span<const float>,
                                                       std::span<const SecondMoment<float>>, std::size_t);
extern template linalg::Matrix<double> global_cov<double>(std::span<const double>, std::span<const double>,
                                                         std::span<const SecondMoment<double>>, std::size_t);

}  // namespace sorvan::covariance
