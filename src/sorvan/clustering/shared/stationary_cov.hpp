#pragma once
// The stationary covariance of one component of the "gmm-toeplitz" heads (gmm_toeplitz.hpp), fitted in every
// M-step from the component's leaf weights and level, and the scoring of centred leaf means under it.
//
// A component reads each leaf mean as one realisation of a stationary sequence along its d coordinates: its
// covariance depends only on the lag between coordinates. Autoregressive, from the Levinson recursion on the
// component's autocovariance lags (order chosen by BIC, or the highest order with its reflection coefficients
// refined by a grid search on the leaf likelihood), or the full Toeplitz matrix held as its Cholesky factor. A
// leaf's within-leaf spread reaches the model only through the lag-0 autocovariance. All arithmetic runs in the
// leaves' scalar type, the single-precision instances included. The functions are the static members of
// `Stationary<T>`, compiled in stationary_cov.cpp for both precisions, on the leaf table of a run
// (`detail::LeafTable`); the free functions below forward to them, those over a feature kind building the table
// first.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../../base/fault.hpp"
#include "../../base/interrupt.hpp"
#include "../../summary/feature.hpp"
#include "../../labelling/mixture.hpp"

namespace sorvan::gmm_toeplitz {

// The covariance model of a component. Any other value takes the path of `ArGrid`.
enum class CovKind : std::uint8_t {
    Ar = 0,        // "gmm-toeplitz": autoregressive, order 1 .. min(max(d - 1, 1), 10) chosen by BIC
    Toeplitz = 1,  // "gmm-toeplitz-full": the d x d Toeplitz matrix of the lags, as its Cholesky factor
    ArGrid = 2,    // "gmm-toeplitz-gs": autoregressive of order min(max(d - 1, 1), 16), grid-searched coefficients
};

namespace detail {
template <std::floating_point T>
struct Samples;
template <std::floating_point T>
struct LeafTable;
template <class T>
struct Work;
}  // namespace detail

template <std::floating_point T>
struct Stationary {
    static typename StationaryCov<T>::Ar levinson_full(std::span<const T> r, std::size_t p);
    static typename StationaryCov<T>::Ar step_up(std::span<const T> kappa, std::size_t p, T v_init);
    static void ar_logliks(const detail::Samples<T>& samples, std::span<const std::vector<T>> phi,
                           std::span<const T> v, std::vector<T>& scratch, std::vector<T>& out);
    static void stationary_logliks(const detail::Samples<T>& samples, const StationaryCov<T>& cov,
                                   std::vector<T>& scratch, std::vector<T>& out);
    static void center_all(const detail::LeafTable<T>& lt, T lambda, detail::Samples<T>& s);
    static StationaryCov<T> fit_cov(const detail::LeafTable<T>& lt, std::span<const T> c, T lambda, CovKind kind,
                                    detail::Work<T>& w);
    static std::vector<T> component_autocov(const detail::LeafTable<T>& lt, std::span<const T> c, T lambda,
                                            std::size_t p);
    static std::vector<T> component_autocov_biased(const detail::LeafTable<T>& lt, std::span<const T> c, T lambda);
};

// Levinson-Durbin recursion on the lags r_0 .. r_p (r holds at least p + 1 values): the predictor rows of every
// order 0 .. p and their innovation variances. Reflection coefficients are clamped to [-0.999, 0.999] (NaN passes)
// and every variance is floored at 1e-12 (NaN takes the floor).
template <std::floating_point T>
inline typename StationaryCov<T>::Ar levinson_full(std::span<const T> r, std::size_t p) {
    return Stationary<T>::levinson_full(r, p);
}

// The same order update from given reflection coefficients kappa[1 .. p] (kappa[0] is not read; no clamp) and
// the order-0 variance v_init (floored at 1e-12). On the last coefficients of a `levinson_full` result with
// v_init = r_0 it reproduces that result bit for bit.
template <std::floating_point T>
inline typename StationaryCov<T>::Ar step_up(std::span<const T> kappa, std::size_t p, T v_init) {
    return Stationary<T>::step_up(kappa, p, v_init);
}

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
inline void ar_logliks(const Samples<T>& samples, std::span<const std::vector<T>> phi, std::span<const T> v,
                       std::vector<T>& scratch, std::vector<T>& out) {
    Stationary<T>::ar_logliks(samples, phi, v, scratch, out);
}

// out[i] = cov.loglik(sample i) bit for bit, for either form; a Toeplitz factor needs at most d rows.
template <std::floating_point T>
inline void stationary_logliks(const Samples<T>& samples, const StationaryCov<T>& cov, std::vector<T>& scratch,
                               std::vector<T>& out) {
    Stationary<T>::stationary_logliks(samples, cov, scratch, out);
}

// What a run reads of its leaves, built once: means stored coordinate-major as the kernels read them (coordinate t
// of leaf i at t * n + i), weights rounded to T, within-leaf traces (the sum of the leaf's d coordinate variances)
// and the sums of the mean values. None depends on the component.
template <std::floating_point T>
struct LeafTable {
    std::size_t n = 0;
    std::size_t d = 0;
    std::vector<T> means;  // coordinate-major
    std::vector<T> weights;
    std::vector<T> traces;
    std::vector<T> sums;
};

// The leaf table of a slice of leaves of dimension d (at least d values in every mean).
template <class F>
LeafTable<typename F::Scalar> leaf_table(std::span<const F> leaves, std::size_t d) {
    using T = typename F::Scalar;
    LeafTable<T> lt;
    lt.n = leaves.size();
    lt.d = d;
    lt.means.resize(lt.n * d);
    lt.weights.resize(lt.n);
    lt.traces.resize(lt.n);
    lt.sums.resize(lt.n);
    std::vector<T> var(d);
    const interrupt::RowPolls polls(d);
    for (std::size_t i = 0; i < lt.n; ++i) {
        polls(i);
        const F& leaf = leaves[i];
        require(leaf.mean.size() >= d, "leaf dimension differs from the first leaf");
        for (std::size_t t = 0; t < d; ++t) lt.means[t * lt.n + i] = leaf.mean[t];
        lt.weights[i] = static_cast<T>(leaf.w);
        leaf.variances(var);  // var_at of each coordinate; zeros for a leaf without mass
        T trace = T(0);
        T sum = T(0);
        for (std::size_t q = 0; q < d; ++q) {
            trace = trace + var[q];
            sum = sum + leaf.mean[q];
        }
        lt.traces[i] = trace;
        lt.sums[i] = sum;
    }
    return lt;
}

// What one predictor row adds to a bounded score (see bounded_loglik).
struct Part {
    double quad = 0;   // sum_i c_i e_{i,t}^2 / v over its coordinates
    double mag = 0;    // the bound on the same with |a| and |x|
    double log = 0;    // ln(2 pi v)
    double times = 0;  // its coordinates
    double alpha = 0;  // sum_p |a_p|
    double v = 0;
};

// Weighted lagged products by position of the samples, for bounding scores (see bounded_loglik).
template <class T>
struct Moments {
    std::size_t d = 0;
    std::size_t width = 0;         // H + 1: lags 0 .. H
    std::vector<double> c;         // C[l][h] = sum_i c_i x_{i,l} x_{i,l+h} at l * width + h (l + h < d)
    std::vector<double> window;    // W[q][h] = sum over t = m .. d - 1 of C[t - q][h] at q * width + h (h <= q <= m)
    std::vector<T> lanes;          // c_i x_{i,l} of one l
    std::vector<double> a;         // one predictor as (1, -phi_1, .., -phi_j)
    std::vector<Part> parts;       // per row, as of the last bounded score
    std::vector<T> flat;           // predictor rows 0 .. p one after another (row j at j (j - 1) / 2)
    std::vector<T> v;
    std::vector<T> up;             // step-up working vectors
    std::vector<T> up_prev;
    double mass = 0;               // sum of c_i
    double dropped = 0;            // sum of the c_i left out of C
    double top = 0;                // a bound on every |x_{i,l}|
    std::vector<double> totals;    // T_h = sum_i c_i s_{i,h}, when only the edges of C are formed
    bool edges = false;            // C formed at the first and last H positions only
    bool valid = false;            // false: no bound (the lags were not formed)
    std::size_t count = 0;
    std::size_t order = 0;         // m of the window sums
};

// Buffers one run reuses across components and iterations.
template <class T>
struct Work {
    Samples<T> samples;
    std::vector<T> scratch;
    std::vector<T> scores;
    Moments<T> moments;
};

// The leaves of a run centred on a level, all of them (as the E-step scores them).
template <std::floating_point T>
inline void center_all(const LeafTable<T>& lt, T lambda, Samples<T>& s) {
    Stationary<T>::center_all(lt, lambda, s);
}

// fit_stationary_cov on a leaf table, with the run's buffers.
template <std::floating_point T>
inline StationaryCov<T> fit_cov(const LeafTable<T>& lt, std::span<const T> c, T lambda, CovKind kind, Work<T>& w) {
    return Stationary<T>::fit_cov(lt, c, lambda, kind, w);
}

}  // namespace detail

// The autocovariance lags r_0 .. r_p of the component whose leaf weights are c (c_i = leaf weight x
// responsibility; leaves and weights paired by index, the longer list's tail ignored) around the level lambda:
// each leaf with c_i > 0 adds c_i times the lagged products of its centred mean, and c_i times its within-leaf
// trace to lag 0; lag h is divided by max((d - h) N+, 1e-12), N+ the sum of the positive c_i. Needs p <= d.
template <class F>
inline std::vector<typename F::Scalar> component_autocov(std::span<const F> leaves,
                                                         std::span<const typename F::Scalar> c, std::size_t d,
                                                         typename F::Scalar lambda, std::size_t p) {
    return Stationary<typename F::Scalar>::component_autocov(detail::leaf_table(leaves, d), c, lambda, p);
}

// The same accumulation over the d lags r_0 .. r_{d-1}, every lag divided by max(d N+, 1e-12): the lags of the
// Toeplitz kind.
template <class F>
inline std::vector<typename F::Scalar> component_autocov_biased(std::span<const F> leaves,
                                                                std::span<const typename F::Scalar> c, std::size_t d,
                                                                typename F::Scalar lambda) {
    return Stationary<typename F::Scalar>::component_autocov_biased(detail::leaf_table(leaves, d), c, lambda);
}

// The covariance of one component in one M-step, by kind, from its leaf weights c and level lambda. Always gives
// a usable covariance: a component without mass gets floored variances, an indefinite Toeplitz matrix the
// identity factor.
template <class F>
inline StationaryCov<typename F::Scalar> fit_stationary_cov(std::span<const F> leaves,
                                                            std::span<const typename F::Scalar> c,
                                                            typename F::Scalar lambda, std::size_t d, CovKind kind) {
    detail::Work<typename F::Scalar> w;
    return detail::fit_cov(detail::leaf_table(leaves, d), c, lambda, kind, w);
}

}  // namespace sorvan::gmm_toeplitz
