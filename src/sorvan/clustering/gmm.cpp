#include "gmm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "kmeans.hpp"

namespace sorvan::gmm {
namespace {

// The constants of one precision: a single-precision fit uses them rounded to float.
template <class T>
struct Consts {
    static constexpr T two_pi = std::is_same_v<T, float> ? T(6.2831854820251465) : T(6.283185307179586);
    static constexpr T floor_share = T(1e-6);   // floor: this share of the mean pooled variance ...
    static constexpr T pooled_share = T(0.001);  // ... or this share of the pooled variance of the dimension
    static constexpr T floor_eps = T(1e-12);
    static constexpr T prior_mass = T(0.001);   // mass of the pooled-variance prior on every component variance
    static constexpr T tol = T(1e-7);
};

// max(a, b) where a NaN operand is ignored (the other one is returned).
template <class T>
T max_ignoring_nan(T a, T b) noexcept {
    if (a != a) return b;
    if (b != b) return a;
    return a < b ? b : a;
}

// The leaves as plain arrays: means, weights and within-leaf variances, each row of d values, row-major.
template <class T>
struct LeafView {
    std::vector<T> m;
    std::vector<T> w;
    std::vector<T> s;
    std::size_t n = 0;
    std::size_t d = 0;
};

// Diagonal entry j of the leaf's covariance, for every j < d, written to s. The weight is the one rounded to T.
template <class T>
void within_variance(const Diagonal<T>& leaf, T w, std::size_t d, T* s) {
    require(leaf.ssd.size() >= d, "leaf dimension differs from the first leaf");
    for (std::size_t j = 0; j < d; ++j) s[j] = leaf.ssd[j] / w;
}

template <class T>
void within_variance(const Full<T>& leaf, T w, std::size_t d, T* s) {
    require(leaf.dimension() >= d && leaf.scatter.size() >= leaf.dimension() * (leaf.dimension() + 1) / 2,
            "leaf dimension differs from the first leaf");
    for (std::size_t j = 0; j < d; ++j) s[j] = leaf.scatter[leaf.diagonal_index(j)] / w;
}

template <class T>
void within_variance(const Spherical<T>& leaf, T, std::size_t d, T* s) {
    // Formed in double and rounded once.
    const T v = static_cast<T>(leaf.ssd / leaf.w / static_cast<double>(leaf.mean.size()));
    for (std::size_t j = 0; j < d; ++j) s[j] = v;
}

template <class T>
void within_variance(const FdSketch<T>& leaf, T w, std::size_t d, T* s) {
    const std::size_t dim = leaf.dimension();
    const std::size_t rows = static_cast<std::size_t>(leaf.rows);
    require(dim >= d && leaf.sketch.size() >= rows * dim, "leaf dimension differs from the first leaf");
    // s arrives zeroed: it first collects the squared sketch entries of each dimension.
    T energy = T(0);
    for (std::size_t r = 0; r < rows; ++r) {
        const T* row = leaf.sketch.data() + r * dim;
        for (std::size_t j = 0; j < dim; ++j) energy += row[j] * row[j];
        for (std::size_t j = 0; j < d; ++j) s[j] += row[j] * row[j];
    }
    if (leaf.lost <= 0.0 || dim == 0) {
        for (std::size_t j = 0; j < d; ++j) s[j] = s[j] / w;
    } else if (energy > T(0)) {
        const T lost = static_cast<T>(leaf.lost);
        for (std::size_t j = 0; j < d; ++j) s[j] = s[j] * (lost + energy) / energy / w;
    } else {
        // The sketch kept no direction: the lost energy spreads evenly, formed in double and rounded once.
        const T v = static_cast<T>(leaf.lost / (static_cast<double>(dim) * leaf.w));
        for (std::size_t j = 0; j < d; ++j) s[j] = v;
    }
}

template <class F>
LeafView<typename F::Scalar> leaf_view(std::span<const F> leaves) {
    using T = typename F::Scalar;
    LeafView<T> v;
    v.n = leaves.size();
    v.d = leaves.front().dimension();
    const std::size_t d = v.d;
    v.m.resize(v.n * d);
    v.w.resize(v.n);
    v.s.assign(v.n * d, T(0));
    for (std::size_t i = 0; i < v.n; ++i) {
        const F& leaf = leaves[i];
        require(leaf.mean.size() >= d, "leaf dimension differs from the first leaf");
        std::copy(leaf.mean.begin(), leaf.mean.begin() + static_cast<std::ptrdiff_t>(d), v.m.begin() + i * d);
        const T w = static_cast<T>(leaf.w);
        v.w[i] = w;
        // A leaf without mass has no spread; a NaN weight is divided by and propagates.
        if (!(leaf.w <= 0.0)) within_variance(leaf, w, d, v.s.data() + i * d);
    }
    return v;
}

}  // namespace

namespace detail {
template <class F>
std::vector<typename F::Scalar> within_variances(const F& leaf, std::size_t d) {
    using T = typename F::Scalar;
    std::vector<T> s(d, T(0));
    if (!(leaf.w <= 0.0)) within_variance(leaf, static_cast<T>(leaf.w), d, s.data());
    return s;
}
}  // namespace detail

template <std::floating_point T>
std::vector<T> global_variance(std::span<const T> means, std::span<const T> weights, std::span<const T> variances,
                               std::size_t d) {
    const std::size_t n = weights.size();
    require(means.size() >= n * d && variances.size() >= n * d, "leaf table shorter than its dimension");
    T total = T(0);
    for (const T w : weights) total += w;
    if (total <= T(0)) return std::vector<T>(d, T(1));
    std::vector<T> mean(d, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < d; ++j) mean[j] += weights[i] * means[i * d + j];
    }
    for (std::size_t j = 0; j < d; ++j) mean[j] = mean[j] / total;
    std::vector<T> g(d, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < d; ++j) {
            const T dm = means[i * d + j] - mean[j];
            g[j] += weights[i] * (dm * dm + variances[i * d + j]);
        }
    }
    for (std::size_t j = 0; j < d; ++j) g[j] = g[j] / total;
    return g;
}

template <class F>
Gmm<typename F::Scalar> gmm_diagonal_once(std::span<const F> leaves, std::uint64_t k_in, std::uint64_t max_iter,
                                          std::uint64_t seed) {
    using T = typename F::Scalar;
    using C = Consts<T>;
    if (k_in == 0) fault("k must be >= 1");
    if (leaves.size() < k_in) fault("need at least k features");
    const std::size_t k = static_cast<std::size_t>(k_in);

    const LeafView<T> lv = leaf_view(leaves);
    const std::size_t n = lv.n;
    const std::size_t d = lv.d;
    const std::vector<T> g = global_variance<T>(lv.m, lv.w, lv.s, d);

    // Variance floor: a millionth of the mean pooled variance, or a thousandth of the dimension's own.
    T gsum = T(0);
    for (const T gj : g) gsum += gj;
    const T tau = (gsum / static_cast<T>(std::max<std::size_t>(d, 1))) * C::floor_share;
    std::vector<T> f(d);
    for (std::size_t j = 0; j < d; ++j) f[j] = max_ignoring_nan(C::pooled_share * g[j], tau) + C::floor_eps;

    // Initial parameters from k-means: equal weights, its centres, and the spread of each cluster.
    const auto km = kmeans::kmeans(leaves, k, 50, 1, seed);
    std::vector<T> pi(k, T(1) / static_cast<T>(k));
    std::vector<T> mu(km.centers.begin(), km.centers.begin() + static_cast<std::ptrdiff_t>(k * d));
    std::vector<T> var(k * d);
    {
        std::vector<T> mass(k, T(0));
        std::vector<T> spread(k * d, T(0));
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t c = km.labels[i];
            const T w = lv.w[i];
            mass[c] += w;
            for (std::size_t j = 0; j < d; ++j) {
                const T dm = lv.m[i * d + j] - mu[c * d + j];
                spread[c * d + j] += w * (dm * dm + lv.s[i * d + j]);
            }
        }
        for (std::size_t c = 0; c < k; ++c) {
            for (std::size_t j = 0; j < d; ++j) {
                const T start = mass[c] > T(0) ? spread[c * d + j] / mass[c] : g[j];
                var[c * d + j] = max_ignoring_nan(start, f[j]);
            }
        }
    }

    std::vector<T> resp(n * k, T(0));
    T ll = -std::numeric_limits<T>::infinity();
    T prev = -std::numeric_limits<T>::infinity();
    std::vector<T> lw(k);
    std::vector<T> h(k * d);
    std::vector<T> q(k);
    std::vector<T> mass(k);
    std::vector<T> acc(k * d);
    std::vector<T> pi_before, mu_before, var_before;
    for (std::uint64_t t = 0; t < max_iter; ++t) {
        interrupt::poll();
        for (std::size_t c = 0; c < k; ++c) {
            lw[c] = std::log(pi[c]);
            for (std::size_t j = 0; j < d; ++j) h[c * d + j] = T(0.5) * std::log(var[c * d + j] * C::two_pi);
        }

        // E-step: expected log-density of each leaf's rows under every component, normalised by log-sum-exp.
        ll = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            const T* mi = lv.m.data() + i * d;
            const T* si = lv.s.data() + i * d;
            for (std::size_t c = 0; c < k; ++c) {
                const T* mc = mu.data() + c * d;
                const T* vc = var.data() + c * d;
                const T* hc = h.data() + c * d;
                T qc = lw[c];
                for (std::size_t j = 0; j < d; ++j) {
                    const T dm = mi[j] - mc[j];
                    qc -= hc[j];
                    qc -= T(0.5) * (dm * dm) / vc[j];
                    qc -= T(0.5) * si[j] / vc[j];
                }
                q[c] = qc;
            }
            ll += lv.w[i] * normalise_scores<T>(q, resp.data() + i * k);
        }

        // M-step: weights and means, then variances about the new means with the pooled-variance prior; an update
        // that is not finite keeps the previous values.
        pi_before = pi;
        mu_before = mu;
        var_before = var;
        std::fill(mass.begin(), mass.end(), T(0));
        std::fill(acc.begin(), acc.end(), T(0));
        for (std::size_t i = 0; i < n; ++i) {
            const T* mi = lv.m.data() + i * d;
            const T* ri = resp.data() + i * k;
            for (std::size_t c = 0; c < k; ++c) {
                const T u = lv.w[i] * ri[c];
                mass[c] += u;
                T* bc = acc.data() + c * d;
                for (std::size_t j = 0; j < d; ++j) bc[j] += u * mi[j];
            }
        }
        T total = T(0);
        for (std::size_t c = 0; c < k; ++c) total += mass[c];
        for (std::size_t c = 0; c < k; ++c) {
            pi[c] = mass[c] / total;
            for (std::size_t j = 0; j < d; ++j) {
                mu[c * d + j] = mass[c] > T(0) ? acc[c * d + j] / mass[c] : acc[c * d + j];
            }
        }
        std::fill(acc.begin(), acc.end(), T(0));
        for (std::size_t i = 0; i < n; ++i) {
            const T* mi = lv.m.data() + i * d;
            const T* si = lv.s.data() + i * d;
            const T* ri = resp.data() + i * k;
            for (std::size_t c = 0; c < k; ++c) {
                const T u = lv.w[i] * ri[c];
                const T* mc = mu.data() + c * d;
                T* vc = acc.data() + c * d;
                for (std::size_t j = 0; j < d; ++j) {
                    const T dm = mi[j] - mc[j];
                    vc[j] += u * (dm * dm + si[j]);
                }
            }
        }
        for (std::size_t c = 0; c < k; ++c) {
            for (std::size_t j = 0; j < d; ++j) {
                const T v = (C::prior_mass * g[j] + acc[c * d + j]) / (mass[c] + C::prior_mass);
                var[c * d + j] = max_ignoring_nan(v, f[j]);
            }
        }
        keep_finite_update<T>(pi, pi_before, {{mu, mu_before, d}, {var, var_before, d}});

        // Converged once the change is at most 1e-7 of the previous value (a NaN change never is); never on the
        // first iteration.
        if (t >= 1 && std::abs(ll - prev) <= C::tol * std::max(std::abs(prev), T(1))) break;
        prev = ll;
    }

    Gmm<T> out;
    out.labels = first_max_labels<T>(resp, k);
    out.means.resize(k);
    out.variances.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        out.means[c].assign(mu.begin() + static_cast<std::ptrdiff_t>(c * d),
                            mu.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
        out.variances[c].assign(var.begin() + static_cast<std::ptrdiff_t>(c * d),
                                var.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
    }
    out.mixture = Mixture::diagonal<T>(pi, out.means, out.variances);
    out.weights = std::move(pi);
    out.responsibilities = std::move(resp);
    out.log_likelihood = ll;
    return out;
}

template <class F>
Gmm<typename F::Scalar> gmm_diagonal(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                     std::uint64_t seed) {
    using T = typename F::Scalar;
    return best_of_restarts(
        GMM_N_INIT, seed, [&](std::uint64_t s) { return gmm_diagonal_once(leaves, k, max_iter, s); },
        [](const auto& fit) { return sound_log_likelihood(fit); });
}

template <class F>
model::HeadFit<typename F::Scalar> DiagonalHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                     const Method::Gmm& method) {
    return em_head(
        leaves, s, Method(method), [&](std::uint64_t k) { return gmm_diagonal(leaves, k, s.max_iter, s.seed); },
        [&](std::uint64_t k) { return gmm_diagonal_once(leaves, k, s.max_iter, s.seed); });
}

template Gmm<float> gmm_diagonal_once(std::span<const Spherical<float>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<float> gmm_diagonal(std::span<const Spherical<float>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<double> gmm_diagonal_once(std::span<const Spherical<double>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<double> gmm_diagonal(std::span<const Spherical<double>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<float> gmm_diagonal_once(std::span<const Diagonal<float>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<float> gmm_diagonal(std::span<const Diagonal<float>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<double> gmm_diagonal_once(std::span<const Diagonal<double>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<double> gmm_diagonal(std::span<const Diagonal<double>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<float> gmm_diagonal_once(std::span<const Full<float>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<float> gmm_diagonal(std::span<const Full<float>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<double> gmm_diagonal_once(std::span<const Full<double>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<double> gmm_diagonal(std::span<const Full<double>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<float> gmm_diagonal_once(std::span<const FdSketch<float>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<float> gmm_diagonal(std::span<const FdSketch<float>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<double> gmm_diagonal_once(std::span<const FdSketch<double>>, std::uint64_t, std::uint64_t, std::uint64_t);
template Gmm<double> gmm_diagonal(std::span<const FdSketch<double>>, std::uint64_t, std::uint64_t, std::uint64_t);
template std::vector<float> detail::within_variances<Spherical<float>>(const Spherical<float>&, std::size_t);
template std::vector<double> detail::within_variances<Spherical<double>>(const Spherical<double>&, std::size_t);
template std::vector<float> detail::within_variances<Diagonal<float>>(const Diagonal<float>&, std::size_t);
template std::vector<double> detail::within_variances<Diagonal<double>>(const Diagonal<double>&, std::size_t);
template std::vector<float> detail::within_variances<Full<float>>(const Full<float>&, std::size_t);
template std::vector<double> detail::within_variances<Full<double>>(const Full<double>&, std::size_t);
template std::vector<float> detail::within_variances<FdSketch<float>>(const FdSketch<float>&, std::size_t);
template std::vector<double> detail::within_variances<FdSketch<double>>(const FdSketch<double>&, std::size_t);
template std::vector<float> global_variance<float>(std::span<const float>, std::span<const float>,
                                                   std::span<const float>, std::size_t);
template std::vector<double> global_variance<double>(std::span<const double>, std::span<const double>,
                                                     std::span<const double>, std::size_t);

}  // namespace sorvan::gmm

template struct sorvan::model::FitEntry<sorvan::gmm::DiagonalHead, sorvan::Method::Gmm>;
