#pragma once
// Directional clustering of a leaf summary: spherical k-means and mixtures of von Mises-Fisher distributions.
//
// Both read each leaf as one point at its mean, with its weight as mass. The rows behind the leaves are unit
// vectors (the callers normalise them), so a leaf mean has length at most 1 and w * mean is the sum of the leaf's
// rows: the objectives on leaves are the row objectives. Leaf means are never renormalised.
//
// Spherical k-means assigns a leaf to the centre with the largest inner product and moves a centre to the unit
// vector along the weighted resultant of its leaves; Hamerly-style bounds on cosines let settled leaves skip the
// scan. The von Mises-Fisher mixture is fitted by EM from spherical k-means starts, four restarts, and chooses its
// component count by BIC when asked. Everything runs on the calling thread in the leaves' scalar type, except the
// normaliser and the concentration estimate (double) and the fitted `Mixture` (double).

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "../base/fault.hpp"
#include "../summary/feature.hpp"
#include "head_fit.hpp"
#include "leaf_table.hpp"
#include "method.hpp"
#include "../labelling/mixture.hpp"
#include "../base/random.hpp"
#include "kmeans.hpp"

namespace sorvan::vmf {

// The restarts of the von Mises-Fisher mixture.
inline constexpr std::uint64_t MOVMF_N_INIT = 4;
// Restart r of the mixture seeds its spherical k-means with seed + r * RESTART_STEP (wrapping): the 32-bit
// golden-ratio constant, not the generator's own increment.
inline constexpr std::uint64_t RESTART_STEP = 0x9E3779B9;

// The result of spherical k-means.
template <std::floating_point T>
struct SphericalKMeans {
    std::vector<std::uint64_t> labels;  // one centre per leaf, in leaf order
    std::vector<T> centers;             // k rows of dim values, unit length unless taken from a zero mean
    T objective = 0;                    // sum over the centres of |sum of w_i mean_i over their leaves|; larger wins
    std::size_t k = 0;
    std::size_t dim = 0;

    std::span<const T> center(std::size_t j) const noexcept {
        return std::span<const T>(centers).subspan(j * dim, dim);
    }
};

// One directional mixture fit: a von Mises-Fisher mixture here, a Watson mixture in watson.hpp (unit axes instead
// of mean directions). Labels, responsibilities and the log-likelihood belong to the last E-step; the parameters
// and the mixture to the M-step after it.
template <std::floating_point T>
struct MixtureFit {
    std::vector<std::uint64_t> labels;  // per leaf: the component with the largest responsibility
    std::vector<T> responsibilities;    // n rows of k posteriors, row-major, leaf order; each sums to 1 within
                                        // 1e-4 before its values are rounded to T
    std::vector<T> weights;             // k mixing weights
    std::vector<T> means;               // k unit vectors of dim values, row-major
    std::vector<T> kappas;              // k concentrations
    Mixture mixture;                    // double; logw = floored log weight + the component's log normaliser
    T log_likelihood = 0;               // leaf-weighted
    std::size_t dim = 0;

    std::size_t k() const noexcept { return weights.size(); }
};

template <std::floating_point T>
using Movmf = MixtureFit<T>;

// The constants of the von Mises-Fisher normaliser C_d(kappa) = kappa^nu / ((2 pi)^(d/2) I_nu(kappa)).
struct VmfNorm {
    double d = 0;          // the dimension
    double nu = 0;         // d/2 - 1, the Bessel order
    double lg = 0;         // ln Gamma(nu + 1), Lanczos (g = 7, nine coefficients)
    double h = 0;          // 0.5 ln(2 pi nu), read by the asymptotic expansion only (nu >= 1)
    double c = 0;          // (d/2) ln 2 pi
    double kappa_cap = 0;  // concentrations stop here: 1e6 from d = 4 on, 1e4 below

    explicit VmfNorm(std::size_t dim);
};

// ln C_d(kappa), kappa floored at 1e-8: the Debye uniform expansion of ln I_nu for nu >= 1 and kappa >= 1e4, the
// power series summed in log space otherwise.
double vmf_log_norm(const VmfNorm& norm, double kappa);

// The concentration whose mean resultant length is about r: (d - R^2) R / (1 - R^2), R = r clamped to
// [1e-8, 0.999999999] (NaN takes the lower end), the result clamped to [1e-8, kappa_cap].
double kappa_estimate(const VmfNorm& norm, double r_raw);

// The functions of this file on the leaf table (`model::LeafView`), compiled once per precision in vmf.cpp; the
// free functions forward to them, the feature overloads building the table first.
template <std::floating_point T>
struct Vmf {
    static std::vector<T> spherical_pp(const model::LeafView<T>& points, std::size_t k, SplitMix64& state);
    static SphericalKMeans<T> spherical_lloyd(const model::LeafView<T>& points, std::vector<T> centers, std::size_t k,
                                              std::size_t max_iter);
    static SphericalKMeans<T> spherical_kmeans(const model::LeafView<T>& points, std::uint64_t k,
                                               std::uint64_t max_iter, std::uint64_t n_init, std::uint64_t seed);
    static Movmf<T> movmf(const model::LeafView<T>& points, std::uint64_t k, std::uint64_t max_iter,
                          std::uint64_t seed);
    static Movmf<T> movmf_auto(const model::LeafView<T>& points, std::uint64_t k_max, std::uint64_t max_iter,
                               std::uint64_t seed);
    static std::vector<T> init_kappas(const model::LeafView<T>& points, std::span<const std::uint64_t> labels,
                                      std::size_t k, const VmfNorm& norm);
};

// k initial unit centres (k rows of points.dim values), drawn one per centre: the first in proportion to the leaf
// weights, each further one in proportion to w_i * D_i with D_i = max(1 - <mean_i, nearest centre>, 0). A drawn
// mean is normalised (a zero mean is copied as it is). Takes exactly k draws; requires 1 <= k <= n. The points'
// costs are not read.
template <std::floating_point T>
inline std::vector<T> spherical_pp(const model::LeafView<T>& points, std::size_t k, SplitMix64& state) {
    return Vmf<T>::spherical_pp(points, k, state);
}

// Lloyd iterations from the given centres (k rows, taken over): assign every leaf to its largest inner product
// (the lower index on ties; NaN never wins), move each centre to its normalised resultant (a zero resultant leaves
// it), reseed an empty cluster from the leaf least similar to its own centre. Stops after the first iteration past
// the first that changes no label, or after max_iter >= 1 updates. Draws nothing.
template <std::floating_point T>
inline SphericalKMeans<T> spherical_lloyd(const model::LeafView<T>& points, std::vector<T> centers, std::size_t k,
                                          std::size_t max_iter) {
    return Vmf<T>::spherical_lloyd(points, std::move(centers), k, max_iter);
}

// Spherical k-means of the leaves: n_init restarts (0 counts as 1), each `spherical_pp` then `spherical_lloyd`,
// all drawing from one generator started at `seed`. The greatest objective wins; ties keep the earlier restart; a
// NaN objective never replaces a number and any number replaces a NaN. Faults "need at least k features" (checked
// first) and "k must be >= 1".
template <class F>
SphericalKMeans<typename F::Scalar> spherical_kmeans(std::span<const F> leaves, std::uint64_t k,
                                                     std::uint64_t max_iter, std::uint64_t n_init,
                                                     std::uint64_t seed) {
    return Vmf<typename F::Scalar>::spherical_kmeans(model::leaf_table(leaves).view(), k, max_iter, n_init, seed);
}

// A k-component von Mises-Fisher mixture: MOVMF_N_INIT restarts in order, restart r started from spherical k-means
// (50 iterations, one restart, seed + r * RESTART_STEP) and run for at most max_iter EM iterations (0 counts as
// 1), stopping once the log-likelihood changes by at most 1e-7 of its size. The highest log-likelihood wins, with
// the NaN rule of `spherical_kmeans`. Faults "k must be >= 1" (checked first) and "need at least k features".
template <class F>
Movmf<typename F::Scalar> movmf(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                std::uint64_t seed) {
    return Vmf<typename F::Scalar>::movmf(model::leaf_table(leaves).view(), k, max_iter, seed);
}

// `movmf` for every k = 1 .. min(n, k_max) with the same seed; the fit with the strictly lowest
// BIC = (k(d + 2) - 1) ln W - 2 LL wins (W the total leaf weight, no floor; the smaller k on ties). When no k
// scores below +inf the k = 1 fit is returned. Requires k_max >= 1 and a leaf. The leaf table is built once for
// every count.
template <class F>
Movmf<typename F::Scalar> movmf_auto(std::span<const F> leaves, std::uint64_t k_max, std::uint64_t max_iter,
                                     std::uint64_t seed) {
    return Vmf<typename F::Scalar>::movmf_auto(model::leaf_table(leaves).view(), k_max, max_iter, seed);
}

namespace detail {

// Inner product over the coordinates both vectors have, summed from zero in index order.
template <class T>
T dot(std::span<const T> a, std::span<const T> b) noexcept {
    const std::size_t m = std::min(a.size(), b.size());
    T s = T(0);
    for (std::size_t j = 0; j < m; ++j) s = s + a[j] * b[j];
    return s;
}

// max(v, floor) with NaN taking the floor.
inline double floored(double v, double floor) noexcept { return v > floor ? v : floor; }

// The fit from the last E-step's responsibilities (n rows of k) and log-likelihood and the parameters after it:
// each leaf labelled with its first largest responsibility (a NaN never replaces), and a mixture with kernel K
// (Kernel::Vmf or Kernel::Watson) whose log-weights add log_norms[j] to ln max(weight_j, WEIGHT_FLOOR).
template <class K, std::floating_point T>
MixtureFit<T> finish(std::vector<T>&& responsibilities, std::vector<T>&& weights, std::vector<T>&& means,
                     std::vector<T>&& kappas, T log_likelihood, std::size_t dim, std::span<const double> log_norms) {
    const std::size_t k = weights.size();
    const std::size_t n = k == 0 ? 0 : responsibilities.size() / k;
    require(means.size() == k * dim && kappas.size() == k && log_norms.size() >= k, "components of unequal count");
    MixtureFit<T> out;
    out.labels.assign(n, 0);
    for (std::size_t i = 0; i < n && k >= 2; ++i) {
        const T* r = responsibilities.data() + i * k;
        std::size_t best = 0;
        for (std::size_t j = 1; j < k; ++j) {
            if (r[j] > r[best]) best = j;
        }
        out.labels[i] = best;
    }
    K kernel;
    kernel.means.resize(k);
    kernel.kappas.resize(k);
    out.mixture.logw.resize(k);
    for (std::size_t j = 0; j < k; ++j) {
        kernel.means[j].assign(means.begin() + static_cast<std::ptrdiff_t>(j * dim),
                               means.begin() + static_cast<std::ptrdiff_t>((j + 1) * dim));
        kernel.kappas[j] = static_cast<double>(kappas[j]);
        out.mixture.logw[j] = std::log(floored(static_cast<double>(weights[j]), WEIGHT_FLOOR)) + log_norms[j];
    }
    out.mixture.kernel.form = std::move(kernel);
    out.responsibilities = std::move(responsibilities);
    out.weights = std::move(weights);
    out.means = std::move(means);
    out.kappas = std::move(kappas);
    out.log_likelihood = log_likelihood;
    out.dim = dim;
    return out;
}

// The starting concentrations of the mixture: per component the estimate from the length of its leaves' weighted
// resultant over their mass (kappa_estimate(0) for a component without mass).
template <std::floating_point T>
inline std::vector<T> init_kappas(const model::LeafView<T>& points, std::span<const std::uint64_t> labels,
                                  std::size_t k, const VmfNorm& norm) {
    return Vmf<T>::init_kappas(points, labels, k, norm);
}

}  // namespace detail

// The spherical k-means head: `spherical_kmeans` with the requested count; for n_clusters = 0 with the count that
// `movmf_auto` up to the search's bound chooses (clamped to 1 .. n). Labels only.
struct SphericalKMeansHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::SphericalKMeans& method);
};

// The von Mises-Fisher mixture head: `movmf` with the requested count, or for n_clusters = 0 `movmf_auto` up to the
// search's bound. Through `HeadFit::soft`.
struct MovmfHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::Movmf& method);
};

}  // namespace sorvan::vmf
