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

}  // namespace

template <std::floating_point T>
std::vector<T> DiagonalEm<T>::global_variance(std::span<const T> means, std::span<const T> weights,
                                              std::span<const T> variances, std::size_t d) {
    const std::size_t n = weights.size();
    require(means.size() >= n * d && variances.size() >= n * d, "leaf table shorter than its dimension");
    T total = T(0);
    for (const T w : weights) total += w;
    if (total <= T(0)) return std::vector<T>(d, T(1));
    std::vector<T> mean(d, T(0));
    const interrupt::RowPolls polls(d);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        for (std::size_t j = 0; j < d; ++j) mean[j] += weights[i] * means[i * d + j];
    }
    for (std::size_t j = 0; j < d; ++j) mean[j] = mean[j] / total;
    std::vector<T> g(d, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        for (std::size_t j = 0; j < d; ++j) {
            const T dm = means[i * d + j] - mean[j];
            g[j] += weights[i] * (dm * dm + variances[i * d + j]);
        }
    }
    for (std::size_t j = 0; j < d; ++j) g[j] = g[j] / total;
    return g;
}

template <std::floating_point T>
Gmm<T> DiagonalEm<T>::once(const model::LeafTable<T>& table, std::uint64_t k_in, std::uint64_t max_iter,
                           std::uint64_t seed) {
    using C = Consts<T>;
    check_components(k_in, table.size());
    const std::size_t k = static_cast<std::size_t>(k_in);
    const std::size_t n = table.size();
    const std::size_t d = table.dim;
    require(table.variances.size() == n * d, "leaf table without within-leaf variances");
    const std::vector<T>& means = table.means;
    const std::vector<T>& weights = table.weights;
    const std::vector<T>& within = table.variances;
    std::vector<T> g = global_variance(means, weights, within, d);

    // Variance floor: a millionth of the mean pooled variance, or a thousandth of the dimension's own.
    T gsum = T(0);
    for (const T gj : g) gsum += gj;
    const T tau = (gsum / static_cast<T>(std::max<std::size_t>(d, 1))) * C::floor_share;
    std::vector<T> f(d);
    for (std::size_t j = 0; j < d; ++j) f[j] = max_ignoring_nan(C::pooled_share * g[j], tau) + C::floor_eps;

    // Initial parameters from k-means: equal weights, its centres, and the spread of each cluster. The k-means
    // result is dropped once read, so that it is not held beside the EM's tables.
    std::vector<T> pi(k, T(1) / static_cast<T>(k));
    std::vector<T> mu;
    std::vector<T> var(k * d);
    {
        const auto km = kmeans::kmeans(table.view(), k, 50, 1, seed);
        mu.assign(km.centers.begin(), km.centers.begin() + static_cast<std::ptrdiff_t>(k * d));
        std::vector<T> mass(k, T(0));
        std::vector<T> spread(k * d, T(0));
        const interrupt::RowPolls polls(d);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            const std::size_t c = km.labels[i];
            const T w = weights[i];
            mass[c] += w;
            for (std::size_t j = 0; j < d; ++j) {
                const T dm = means[i * d + j] - mu[c * d + j];
                spread[c * d + j] += w * (dm * dm + within[i * d + j]);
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
    const std::vector<T> rooms = row_rooms<T>(std::span<const T>(weights));
    // Every pass over the leaves meets each leaf's d values once per component: with wide leaves, it polls within.
    const interrupt::RowPolls leaf_polls(k * d);
    for (std::uint64_t t = 0; t < max_iter; ++t) {
        interrupt::poll();
        for (std::size_t c = 0; c < k; ++c) {
            lw[c] = std::log(pi[c]);
            for (std::size_t j = 0; j < d; ++j) h[c * d + j] = T(0.5) * std::log(var[c * d + j] * C::two_pi);
        }

        // E-step: expected log-density of each leaf's rows under every component, normalised by log-sum-exp.
        ll = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            leaf_polls(i);
            const T* mi = means.data() + i * d;
            const T* si = within.data() + i * d;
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
            ll += weights[i] * normalise_scores<T>(q, resp.data() + i * k, rooms[i]);
        }

        // M-step: weights and means, then variances about the new means with the pooled-variance prior; an update
        // that is not finite keeps the previous values.
        pi_before = pi;
        mu_before = mu;
        var_before = var;
        std::fill(mass.begin(), mass.end(), T(0));
        std::fill(acc.begin(), acc.end(), T(0));
        for (std::size_t i = 0; i < n; ++i) {
            leaf_polls(i);
            const T* mi = means.data() + i * d;
            const T* ri = resp.data() + i * k;
            for (std::size_t c = 0; c < k; ++c) {
                const T u = weights[i] * ri[c];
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
            leaf_polls(i);
            const T* mi = means.data() + i * d;
            const T* si = within.data() + i * d;
            const T* ri = resp.data() + i * k;
            for (std::size_t c = 0; c < k; ++c) {
                const T u = weights[i] * ri[c];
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

    // The working tables go before the result is formed: on wide leaves a run's peak is then its iterations', not
    // those tables beside every copy the result makes.
    for (std::vector<T>* working : {&h, &acc, &mu_before, &var_before, &g, &f}) std::vector<T>().swap(*working);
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
    std::vector<T>().swap(mu);
    std::vector<T>().swap(var);
    out.mixture = Mixture::diagonal<T>(pi, out.means, out.variances);
    out.weights = std::move(pi);
    out.responsibilities = std::move(resp);
    out.log_likelihood = ll;
    return out;
}

template <std::floating_point T>
Gmm<T> DiagonalEm<T>::restarts(const model::LeafTable<T>& table, std::uint64_t k, std::uint64_t max_iter,
                               std::uint64_t seed) {
    return best_of_restarts(
        GMM_N_INIT, seed, [&](std::uint64_t s) { return once(table, k, max_iter, s); },
        [](const auto& fit) { return sound_log_likelihood(fit); });
}

template <class F>
model::HeadFit<typename F::Scalar> DiagonalHead::fit(std::span<const F> leaves,
                                                     const model::LeafTable<typename F::Scalar>& table,
                                                     const model::HeadSettings& s, const Method::Gmm& method) {
    using Em = DiagonalEm<typename F::Scalar>;
    return em_head(
        leaves, s, Method(method), [&](std::uint64_t k) { return Em::restarts(table, k, s.max_iter, s.seed); },
        [&](std::uint64_t k) { return Em::once(table, k, s.max_iter, s.seed); });
}

template struct DiagonalEm<float>;
template struct DiagonalEm<double>;

}  // namespace sorvan::gmm

template struct sorvan::model::FitEntry<sorvan::gmm::DiagonalHead, sorvan::Method::Gmm>;
