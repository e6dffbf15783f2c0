#pragma once
// Mixtures of probabilistic PCA fitted by EM on a leaf summary.
//
// Component j models a row as a Gaussian with mean mu_j and covariance W_j W_j^T + s2_j I: q = min(d - 1, rank)
// loading vectors of d values and one isotropic noise variance. Leaf i enters as w_i rows with mean m_i and
// within-leaf covariance S_i (see covariance.hpp), so a component scores the expected log-density of the leaf's
// rows: the trace term tr(Sigma^-1 S_i) joins the Mahalanobis distance of the mean. Sigma is never formed: the
// E-step works through the q x q matrix M = W^T W + s2 I (Woodbury identity and determinant lemma) and the M-step
// needs the component scatter only applied to the q loading vectors. A run starts from k-means and, per cluster,
// a random orthonormal basis refined by three products with the cluster's scatter, which give the closed-form
// probabilistic-PCA loadings and noise. Noise variances never fall below 1e-6 times the pooled variance v_0.
// All arithmetic runs in the leaves' scalar type; only the fitted `Mixture` is double.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../summary/feature.hpp"
#include "head_fit.hpp"
#include "../base/linalg.hpp"
#include "method.hpp"
#include "../labelling/mixture.hpp"
#include "shared/covariance.hpp"
#include "shared/low_rank.hpp"

namespace sorvan::mppca {

// The restarts of the head with a given number of components.
inline constexpr std::uint64_t MPPCA_N_INIT = 4;
// XOR-ed into the seed to start the stream of the random loading bases.
inline constexpr std::uint64_t LOADINGS_TAG = 0x9E3779B97F4A7C15ULL;

// The isotropic noise model of `low_rank::Em` (defined in mppca.cpp): one variance per component; a leaf enters
// through the trace of its second moment.
struct IsotropicNoise;

// One EM fit; `noise` holds the k isotropic noise variances.
template <std::floating_point T>
using Mppca = low_rank::Fit<T, std::vector<T>>;

// The runs over one leaf type, compiled once per leaf type; mppca_once and mppca below call them.
template <class F>
struct Runs {
    static Mppca<typename F::Scalar> once(std::span<const F> leaves, std::uint64_t k,
                                          std::uint64_t rank, std::uint64_t max_iter, std::uint64_t seed);
    static Mppca<typename F::Scalar> restarts(std::span<const F> leaves, std::uint64_t k,
                                              std::uint64_t rank, std::uint64_t max_iter, std::uint64_t seed);
};

// One EM run of a k-component mixture from one seed: the start (k-means with 50 iterations, one restart and this
// seed; loadings from a stream seeded seed ^ LOADINGS_TAG), then at most max_iter iterations, stopping from the
// second on once the log-likelihood changes by at most 1e-7 of its size (a NaN never stops the run). Faults
// "k must be >= 1" and "need at least k features", before any work.
template <class F>
Mppca<typename F::Scalar> mppca_once(std::span<const F> leaves, std::uint64_t k,
                                     std::uint64_t rank, std::uint64_t max_iter, std::uint64_t seed) {
    return Runs<F>::once(leaves, k, rank, max_iter, seed);
}

// The best of MPPCA_N_INIT runs seeded seed + r, run in parallel. The restarts share the leaf moments, so each
// restart equals mppca_once with its seed.
template <class F>
Mppca<typename F::Scalar> mppca(std::span<const F> leaves, std::uint64_t k,
                                std::uint64_t rank, std::uint64_t max_iter, std::uint64_t seed) {
    return Runs<F>::restarts(leaves, k, rank, max_iter, seed);
}

// The head: `gmm::em_head` over `mppca` and `mppca_once` with the method's `rank`.
struct MppcaHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                  const Method::Mppca& method);
};

namespace detail {

// `low_rank::Em`'s leaf view, preparation and iteration for this head.
template <std::floating_point T>
using Leaves = low_rank::Leaves<IsotropicNoise, T>;

// Compiled once per precision.
template <std::floating_point T>
struct Steps {
    static Leaves<T> prepare(covariance::LeafMoments<T> moments);
    static T iterate(const Leaves<T>& leaves, low_rank::Params<T>& params, std::vector<T>& responsibilities);
};

template <std::floating_point T>
Leaves<T> prepare(covariance::LeafMoments<T> moments) {
    return Steps<T>::prepare(std::move(moments));
}

template <std::floating_point T>
T iterate(const Leaves<T>& leaves, low_rank::Params<T>& params, std::vector<T>& responsibilities) {
    return Steps<T>::iterate(leaves, params, responsibilities);
}

}  // namespace detail

}  // namespace sorvan::mppca
