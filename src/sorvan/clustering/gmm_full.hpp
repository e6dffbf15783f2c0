#pragma once
// Full-covariance Gaussian mixtures fitted by EM on a leaf summary.
//
// Leaf i enters as w_i rows with mean m_i and within-leaf covariance S_i (see covariance.hpp): the E-step charges
// every component the expected within-leaf term tr(Sigma^-1 S_i) / 2 besides the Mahalanobis distance of the
// leaf mean, and the M-step adds w_i S_i to the component scatters. Every component covariance is shrunk towards
// the pooled covariance with a prior mass of 0.001, its variances are floored at 0.001 times the pooled ones, and
// it is factored with a jitter of 1e-6 times the mean pooled variance, growing until the factor exists. So no fit
// fails: numerical trouble only ever shows as a poorer model. All arithmetic runs in the leaves' scalar type; only
// the fitted `Mixture` is double.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../summary/feature.hpp"
#include "gmm.hpp"
#include "head_fit.hpp"
#include "leaf_table.hpp"
#include "shared/covariance.hpp"
#include "../base/linalg.hpp"
#include "method.hpp"
#include "../labelling/mixture.hpp"

namespace sorvan::gmm {

// The restarts of the full-covariance head.
inline constexpr std::uint64_t GMM_FULL_N_INIT = 4;

// One full-covariance EM fit on the leaves.
template <std::floating_point T>
struct GmmFull {
    std::vector<std::uint64_t> labels;  // per leaf: the component with the largest responsibility
    std::vector<T> responsibilities;    // n rows of k posteriors, row-major, leaf order, from the last E-step; each
                                        // sums to 1 within 1e-4
    std::vector<T> weights;             // k mixing weights
    std::vector<std::vector<T>> means;  // k rows of d values
    std::vector<linalg::Matrix<T>> covariances;  // k shrunk and floored d x d covariances, without jitter
    Mixture mixture;  // built from weights, means and the regularised factors of the covariances
    T log_likelihood = 0;  // leaf-weighted, from the last E-step; -inf when no iteration ran

    std::size_t k() const noexcept { return weights.size(); }
    std::span<const T> responsibility_row(std::size_t i) const noexcept {
        return std::span<const T>(responsibilities).subspan(i * k(), k());
    }
};

namespace detail {
// What every run on the same leaves reads and nobody writes: the leaf moments, the pooled covariance and the
// jitter scale max(tr(pooled) / d, 1e-12), a NaN quotient taking the floor.
template <std::floating_point T>
struct Pooled {
    covariance::LeafMoments<T> leaves;
    std::vector<char> finite;  // per leaf: its mean and second moment hold only finite values
    linalg::Matrix<T> cov;
    T scale = 0;
};
}  // namespace detail

// The full-covariance mixture per precision, compiled in gmm_full.cpp: `pool` prepares what the runs share from
// the leaf moments; `once` and `restarts` run on it and on the leaf table (`table`, which the k-means start reads).
// The functions below forward to it.
template <std::floating_point T>
struct FullEm {
    static detail::Pooled<T> pool(covariance::LeafMoments<T>&& moments);
    static GmmFull<T> once(const detail::Pooled<T>& pooled, const model::LeafView<T>& table, std::uint64_t k,
                           std::uint64_t max_iter, std::uint64_t seed);
    static GmmFull<T> restarts(const detail::Pooled<T>& pooled, const model::LeafView<T>& table, std::uint64_t k,
                               std::uint64_t max_iter, std::uint64_t seed);
};

// One EM run of a k-component full-covariance mixture from one seed: initialised by k-means (50 iterations, one
// restart, this seed; equal weights, its centres, the scatter of each cluster about its centre), then at most
// max_iter iterations, stopping from the second on once the log-likelihood changes by at most 1e-7 of its size
// (a NaN never stops the run). The log-likelihood, responsibilities and labels belong to the last E-step; the
// parameters and the mixture to the M-step after it. Faults "k must be >= 1" and "need at least k features",
// before any work.
template <class F>
GmmFull<typename F::Scalar> gmm_full_once(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                          std::uint64_t seed) {
    using Em = FullEm<typename F::Scalar>;
    check_components(k, leaves.size());
    return Em::once(Em::pool(covariance::leaf_moments(leaves)), model::leaf_table(leaves).view(), k, max_iter, seed);
}

// The best of GMM_FULL_N_INIT runs seeded seed + r, run in parallel. The restarts share the leaf moments and the
// pooled covariance, so each restart equals gmm_full_once with its seed.
template <class F>
GmmFull<typename F::Scalar> gmm_full(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                     std::uint64_t seed) {
    using Em = FullEm<typename F::Scalar>;
    check_components(k, leaves.size());
    return Em::restarts(Em::pool(covariance::leaf_moments(leaves)), model::leaf_table(leaves).view(), k, max_iter,
                        seed);
}

// The full-covariance mixture head: `em_head` (gmm.hpp) over the restarts and single runs of `FullEm`, with the
// moments pooled once for the fit.
struct FullHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::GmmFull& method);
};

}  // namespace sorvan::gmm
