#pragma once
// Stationary-covariance Gaussian mixtures fitted by EM on a leaf summary: "gmm-toeplitz", "gmm-toeplitz-full" and
// "gmm-toeplitz-gs".
//
// Each leaf mean is read as one realisation of a stationary sequence along its d coordinates. A component has one
// scalar level (its mean in every coordinate) and a covariance that depends only on the lag between coordinates:
// autoregressive, from the Levinson recursion on the component's autocovariance lags (order chosen by BIC, or the
// highest order with its reflection coefficients refined by a grid search on the leaf likelihood), or the full
// Toeplitz matrix held as its Cholesky factor. A leaf's within-leaf spread reaches the model only through the
// lag-0 autocovariance; leaves are scored through their means alone.
//
// A run starts from random soft responsibilities (no k-means), so restarts differ only by their seed. All
// arithmetic runs in the leaves' scalar type, the single-precision instances included; only the fitted `Mixture`
// is double. Every function template over a feature kind is instantiated in gmm_toeplitz.cpp for the four kinds
// in both precisions.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../feature.hpp"
#include "../head_fit.hpp"
#include "../linalg.hpp"
#include "../method.hpp"
#include "../mixture.hpp"

namespace sorvan::gmm_toeplitz {

// The covariance model of a component. Any other value takes the path of `ArGrid`.
enum class CovKind : std::uint8_t {
    Ar = 0,        // "gmm-toeplitz": autoregressive, order 1 .. min(max(d - 1, 1), 10) chosen by BIC
    Toeplitz = 1,  // "gmm-toeplitz-full": the d x d Toeplitz matrix of the lags, as its Cholesky factor
    ArGrid = 2,    // "gmm-toeplitz-gs": autoregressive of order min(max(d - 1, 1), 16), grid-searched coefficients
};

// The restarts of a kind: 4 for the grid search, 8 otherwise. No caller setting changes them.
std::uint64_t restarts(CovKind kind) noexcept;

// The free parameters per component that the automatic choice of k counts: 12 (Ar), d + 1 (Toeplitz), 18
// (ArGrid), whatever order a fit reaches (the `component_parameters` of the heads' rows in head_traits.hpp).
std::uint64_t bic_parameters(CovKind kind, std::uint64_t d) noexcept;

// One stationary EM fit.
template <std::floating_point T>
struct GmmToeplitz {
    Mixture mixture;                    // levels, log-weights and the covariances, widened to double
    std::vector<std::uint64_t> labels;  // per leaf: the component with the largest responsibility
    std::vector<T> responsibilities;    // n rows of k posteriors, row-major, leaf order
    T log_likelihood = 0;               // leaf-weighted, from the last E-step; -inf when no iteration ran
};

// Levinson-Durbin recursion on the lags r_0 .. r_p (r holds at least p + 1 values): the predictor rows of every
// order 0 .. p and their innovation variances. Reflection coefficients are clamped to [-0.999, 0.999] (NaN passes)
// and every variance is floored at 1e-12 (NaN takes the floor).
template <std::floating_point T>
typename StationaryCov<T>::Ar levinson_full(std::span<const T> r, std::size_t p);

// The same order update from given reflection coefficients kappa[1 .. p] (kappa[0] is not read; no clamp) and
// the order-0 variance v_init (floored at 1e-12). On the last coefficients of a `levinson_full` result with
// v_init = r_0 it reproduces that result bit for bit.
template <std::floating_point T>
typename StationaryCov<T>::Ar step_up(std::span<const T> kappa, std::size_t p, T v_init);

// The autocovariance lags r_0 .. r_p of the component whose leaf weights are c (c_i = leaf weight x
// responsibility; leaves and weights paired by index, the longer list's tail ignored) around the level lambda:
// each leaf with c_i > 0 adds c_i times the lagged products of its centred mean, and c_i times its within-leaf
// trace to lag 0; lag h is divided by max((d - h) N+, 1e-12), N+ the sum of the positive c_i. Needs p <= d.
template <class F>
std::vector<typename F::Scalar> component_autocov(std::span<const F> leaves, std::span<const typename F::Scalar> c,
                                                  std::size_t d, typename F::Scalar lambda, std::size_t p);

// The same accumulation over the d lags r_0 .. r_{d-1}, every lag divided by max(d N+, 1e-12): the lags of the
// Toeplitz kind.
template <class F>
std::vector<typename F::Scalar> component_autocov_biased(std::span<const F> leaves,
                                                         std::span<const typename F::Scalar> c, std::size_t d,
                                                         typename F::Scalar lambda);

// The covariance of one component in one M-step, by kind, from its leaf weights c and level lambda. Always gives
// a usable covariance: a component without mass gets floored variances, an indefinite Toeplitz matrix the
// identity factor.
template <class F>
StationaryCov<typename F::Scalar> fit_stationary_cov(std::span<const F> leaves,
                                                     std::span<const typename F::Scalar> c,
                                                     typename F::Scalar lambda, std::size_t d, CovKind kind);

// One EM run of a k-component stationary mixture from one seed: random soft responsibilities, then at most
// max_iter iterations of M-step, mixing weights and E-step, stopping once the log-likelihood changes by at most
// 1e-6 of its size. Faults "k must be >= 1" and "need at least k features".
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz_once(std::span<const F> leaves, std::uint64_t k, CovKind kind,
                                                  std::uint64_t max_iter, std::uint64_t seed);

// The best of restarts(kind) runs seeded seed + r, run in parallel.
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz_kind(std::span<const F> leaves, std::uint64_t k, CovKind kind,
                                                  std::uint64_t max_iter, std::uint64_t seed);

// The three heads with a given number of components.
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                             std::uint64_t seed) {
    return gmm_toeplitz_kind(leaves, k, CovKind::Ar, max_iter, seed);
}
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz_full(std::span<const F> leaves, std::uint64_t k,
                                                  std::uint64_t max_iter, std::uint64_t seed) {
    return gmm_toeplitz_kind(leaves, k, CovKind::Toeplitz, max_iter, seed);
}
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz_gs(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                                std::uint64_t seed) {
    return gmm_toeplitz_kind(leaves, k, CovKind::ArGrid, max_iter, seed);
}

// The number of components chosen by BIC = (k (p + 1) - 1) ln N - 2 LL over k = 1 .. min(k_max, n) (k = 1 always),
// N the total leaf weight and p = bic_parameters(kind, d); every k runs the restarts of its kind from the same
// seed. The smallest BIC wins, the smaller k on ties; when no k scores below +inf the k = 1 fit is returned. No
// leaves is a fault.
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz_auto_kind(std::span<const F> leaves, std::uint64_t k_max,
                                                       CovKind kind, std::uint64_t max_iter, std::uint64_t seed);

// The stationary heads: `gmm_toeplitz_kind` of the method's kind with the requested count, or for n_clusters = 0
// `gmm_toeplitz_auto_kind` up to the search's bound (the restarts run inside, per k as well). Through
// `HeadFit::soft`.
struct StationaryHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                  const Method::GmmToeplitz& method);
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                  const Method::GmmToeplitzFull& method);
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                  const Method::GmmToeplitzGs& method);
};

namespace detail {

// Centred leaf means stored coordinate-major, so the per-sample kernels run across samples: coordinate t of
// sample i is values[t * count + i]. The M-step's samples also carry each leaf's component weight c_i and its
// within-leaf trace.
template <std::floating_point T>
struct Samples {
    std::size_t count = 0;
    std::size_t d = 0;
    std::vector<T> values;
    std::vector<T> weights;
    std::vector<T> traces;
    std::vector<std::size_t> index;  // the leaf of each sample, where a step keeps only some
};

// out[i] = the autoregressive log-density of sample i under predictor rows phi[0 .. p] and variances v[0 .. p],
// bit for bit what `StationaryCov<T>::loglik` gives for that vector, on the vector path as on the plain one.
// `scratch` is reused between calls.
template <std::floating_point T>
void ar_logliks(const Samples<T>& samples, std::span<const std::vector<T>> phi, std::span<const T> v,
                std::vector<T>& scratch, std::vector<T>& out);

// out[i] = cov.loglik(sample i) bit for bit, for either form; a Toeplitz factor needs at most d rows.
template <std::floating_point T>
void stationary_logliks(const Samples<T>& samples, const StationaryCov<T>& cov, std::vector<T>& scratch,
                        std::vector<T>& out);

}  // namespace detail
}  // namespace sorvan::gmm_toeplitz
