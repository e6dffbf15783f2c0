#include "vmf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/pool.hpp"
#include "gmm.hpp"

namespace sorvan::vmf {
namespace {

using detail::dot;
using detail::floored;

constexpr double INF = std::numeric_limits<double>::infinity();

template <class T>
T sum_of_squares(std::span<const T> a) noexcept {
    T s = T(0);
    for (const T v : a) s = s + v * v;
    return s;
}

// out = x / |x|; a vector whose squared length is not positive (zero, empty or NaN) is copied unchanged.
template <class T>
void normalise_into(std::span<const T> x, std::span<T> out) noexcept {
    const T s = sum_of_squares(x);
    if (s > T(0)) {
        const T r = std::sqrt(s);
        for (std::size_t j = 0; j < x.size(); ++j) out[j] = x[j] / r;
    } else {
        std::copy(x.begin(), x.end(), out.begin());
    }
}

// Clamped to [-1, 1]; NaN stays NaN.
double clamp_unit(double v) noexcept { return v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v); }

// max(v, 0) with NaN taking 0.
double positive_part(double v) noexcept { return v > 0.0 ? v : 0.0; }

// Whether a restart scoring `candidate` replaces the one kept with `kept` when larger is better: strictly greater
// wins, a number replaces a NaN, a NaN never replaces a number.
template <class T>
bool improves(T candidate, T kept) noexcept {
    return kmeans::detail::replaces_best(-candidate, -kept);
}

// The concentration of a component from the length of its resultant and its mass, rounded to T. The ratio is
// formed in T; the estimate runs in double.
template <class T>
T kappa_from(const VmfNorm& norm, T length, T mass) {
    const double r = mass > T(0) ? static_cast<double>(length / mass) : 0.0;
    return static_cast<T>(kappa_estimate(norm, r));
}

// The spherical k-means restarts on prepared points, from one generator state (see `spherical_kmeans`).
template <class T>
SphericalKMeans<T> best_restart(const model::LeafView<T>& points, std::size_t k, std::size_t max_iter,
                                std::uint64_t n_init, std::uint64_t seed) {
    SplitMix64 state(seed);
    std::optional<SphericalKMeans<T>> kept;
    const std::uint64_t restarts = std::max<std::uint64_t>(n_init, 1);
    for (std::uint64_t r = 0; r < restarts; ++r) {
        interrupt::poll();
        SphericalKMeans<T> candidate = spherical_lloyd<T>(points, spherical_pp<T>(points, k, state), k, max_iter);
        if (!kept || improves(candidate.objective, kept->objective)) kept.emplace(std::move(candidate));
    }
    require(kept.has_value(), "at least one init");
    return std::move(*kept);
}

// Leaves per task of the parallel E-step.
constexpr std::size_t LEAF_BLOCK = 64;

// One EM run of the mixture from a spherical k-means start. Leaves are independent in the E-step and components
// in the M-step, so both run on the pool, each task writing its own slots; every sum over leaves still runs in
// leaf order, so the fit does not depend on the threads.
template <class T>
Movmf<T> em_from(const model::LeafView<T>& x, std::size_t k, std::uint64_t max_iter, const VmfNorm& norm,
                 SphericalKMeans<T>&& start) {
    const std::size_t n = x.size();
    const std::size_t d = x.dim;
    const std::uint64_t iterations = std::max<std::uint64_t>(max_iter, 1);
    const T tol = static_cast<T>(1e-7);

    std::vector<T> pi(k, T(1) / static_cast<T>(k));
    std::vector<T> mu = std::move(start.centers);
    std::vector<T> kappa = Vmf<T>::init_kappas(x, start.labels, k, norm);
    std::vector<std::uint64_t>().swap(start.labels);  // read once: not held beside the run's tables
    std::vector<T> resp(n * k, T(0));
    const auto mean_of = [&](std::size_t j) { return std::span<const T>(mu).subspan(j * d, d); };

    std::vector<double> log_c(k), log_pi(k), lse(n);
    std::vector<T> mass(k), resultant(k * d);
    T ll = T(0);
    T prev = -std::numeric_limits<T>::infinity();
    std::vector<T> pi_before, mu_before, kappa_before;
    std::vector<double> rooms = gmm::row_rooms<double>(x.weights);
    for (std::uint64_t it = 0;; ++it) {
        interrupt::poll();
        pool::for_each(k, [&](std::size_t j) {
            log_c[j] = vmf_log_norm(norm, static_cast<double>(kappa[j]));
            log_pi[j] = std::log(floored(static_cast<double>(pi[j]), 1e-300));
        });

        // E-step: scores in double, normalised by log-sum-exp (gmm::normalise_scores) and rounded to T; the
        // log-likelihood accumulates in T, in leaf order.
        pool::for_each((n + LEAF_BLOCK - 1) / LEAF_BLOCK, [&](std::size_t block) {
            std::vector<double> score(k);
            std::vector<double> posterior(k);
            interrupt::Work work;
            for (std::size_t v = block * LEAF_BLOCK; v < std::min(n, (block + 1) * LEAF_BLOCK); ++v) {
                work(k * d);
                const std::span<const T> row = x.row(v);
                for (std::size_t j = 0; j < k; ++j) {
                    score[j] = static_cast<double>(kappa[j]) * static_cast<double>(dot<T>(row, mean_of(j))) +
                               (log_pi[j] + log_c[j]);
                }
                lse[v] = gmm::normalise_scores<double>(score, posterior.data(), rooms[v]);
                T* r = resp.data() + v * k;
                for (std::size_t j = 0; j < k; ++j) r[j] = static_cast<T>(posterior[j]);
            }
        });
        ll = T(0);
        for (std::size_t v = 0; v < n; ++v) ll = ll + static_cast<T>(lse[v]) * x.weights[v];

        // M-step: each component's mass and resultant over the leaves in order, then weights, directions and
        // concentrations; an update that is not finite keeps the previous values.
        pi_before = pi;
        mu_before = mu;
        kappa_before = kappa;
        pool::for_each(k, [&](std::size_t j) {
            T nj = T(0);
            T* acc = resultant.data() + j * d;
            std::fill(acc, acc + d, T(0));
            const interrupt::RowPolls polls(d);
            for (std::size_t v = 0; v < n; ++v) {
                polls(v + 1);
                const T g = x.weights[v] * resp[v * k + j];
                nj = nj + g;
                const std::span<const T> row = x.row(v);
                for (std::size_t t = 0; t < d; ++t) acc[t] = acc[t] + g * row[t];
            }
            mass[j] = nj;
        });
        T total = T(0);
        for (std::size_t j = 0; j < k; ++j) total = total + mass[j];
        for (std::size_t j = 0; j < k; ++j) {
            pi[j] = total > T(0) ? mass[j] / total : T(1) / static_cast<T>(k);
            const std::span<const T> rj = std::span<const T>(resultant).subspan(j * d, d);
            const T ss = sum_of_squares(rj);
            const T length = std::sqrt(ss);
            if (d > 0 && ss > T(0)) {
                for (std::size_t t = 0; t < d; ++t) mu[j * d + t] = rj[t] / length;  // else the direction stays
            }
            kappa[j] = kappa_from(norm, length, mass[j]);
        }
        gmm::keep_finite_update<T>(pi, pi_before, {{mu, mu_before, d}, {kappa, kappa_before, 1}});

        // Converged once the change is at most 1e-7 of the previous value (a NaN change never is); never on the
        // first iteration.
        const T scale = std::abs(prev) > T(1) ? std::abs(prev) : T(1);
        if (it >= 1 && std::abs(ll - prev) <= tol * scale) break;
        if (it + 1 == iterations) break;
        prev = ll;
    }

    // The working tables go before the result is formed: on wide leaves a run's peak is then its iterations', not
    // those tables beside the mixture's copy of the directions.
    for (std::vector<T>* working : {&resultant, &mu_before, &kappa_before, &pi_before}) std::vector<T>().swap(*working);
    for (std::vector<double>* working : {&lse, &rooms}) std::vector<double>().swap(*working);
    std::vector<double> log_norms(k);
    for (std::size_t j = 0; j < k; ++j) log_norms[j] = vmf_log_norm(norm, static_cast<double>(kappa[j]));
    return detail::finish<Kernel::Vmf, T>(std::move(resp), std::move(pi), std::move(mu), std::move(kappa), ll, d,
                                          log_norms);
}

}  // namespace

// ----- normaliser and concentration -----

VmfNorm::VmfNorm(std::size_t dim) {
    d = static_cast<double>(dim);
    nu = d / 2.0 - 1.0;
    // ln Gamma(nu + 1) by Lanczos; nu + 1 >= 0.5 for every d >= 1, so no reflection.
    const double t = nu;
    const double a = 0.99999999999980993 + 676.5203681218851 / (t + 1.0) - 1259.1392167224028 / (t + 2.0) +
                     771.3234287776531 / (t + 3.0) - 176.6150291621406 / (t + 4.0) +
                     12.507343278686905 / (t + 5.0) - 0.13857109526572012 / (t + 6.0) +
                     9.984369578019572e-6 / (t + 7.0) + 1.5056327351493116e-7 / (t + 8.0);
    lg = 0.9189385332046727 + (t + 0.5) * std::log(t + 7.5) - (t + 7.5) + std::log(a);
    h = 0.5 * std::log(TWO_PI * nu);
    c = (d / 2.0) * LN_2PI;
    kappa_cap = nu >= 1.0 ? mixture::VMF_KAPPA_MOST : 1e4;
}

double vmf_log_norm(const VmfNorm& norm, double kappa) {
    const double x = floored(kappa, 1e-8);
    const double nu = norm.nu;
    double log_i = 0.0;
    if (nu >= 1.0 && x >= 10000.0) {
        // Debye's uniform asymptotic expansion, two correction terms.
        const double z = x / nu;
        const double s = std::sqrt(z * z + 1.0);
        const double t = 1.0 / s;
        const double t2 = t * t;
        const double u1 = (3.0 * t - 5.0 * (t2 * t)) / 24.0;
        const double u2 = (81.0 * t2 - 462.0 * (t2 * t2) + 385.0 * (t2 * t2 * t2)) / 1152.0;
        log_i = nu * (s + std::log(z / (1.0 + s))) - norm.h - 0.5 * std::log(s) +
                std::log(1.0 + u1 / nu + u2 / (nu * nu));
    } else {
        // The power series of I_nu, term m = (x/2)^(2m + nu) / (m! Gamma(m + nu + 1)), summed in log space against
        // a running maximum. It stops once the terms are past their peak and 40 below the maximum.
        const double l = std::log(x / 2.0);
        double term = -norm.lg;
        double top = term;
        double scaled = 1.0;
        for (double m = 1.0;; m += 1.0) {
            term = term + 2.0 * l - std::log(m) - std::log(nu + m);
            if (term > top) {
                scaled = scaled * std::exp(top - term) + 1.0;
                top = term;
            } else {
                scaled = scaled + std::exp(term - top);
            }
            if (m > 200000.0 || (m > x / 2.0 && term < top - 40.0)) break;
        }
        log_i = nu * l + top + std::log(scaled);
    }
    return nu * std::log(x) - norm.c - log_i;
}

double kappa_estimate(const VmfNorm& norm, double r_raw) {
    const double r = std::min(0.999999999, floored(r_raw, 1e-8));
    const double kappa = (norm.d - r * r) * r / (1.0 - r * r);
    return std::min(norm.kappa_cap, floored(kappa, 1e-8));
}

// ----- spherical k-means -----

template <std::floating_point T>
std::vector<T> Vmf<T>::spherical_pp(const model::LeafView<T>& points, std::size_t k, SplitMix64& state) {
    const std::size_t n = points.size();
    const std::size_t dim = points.dim;
    require(k >= 1, "k must be >= 1");
    require(k <= n, "need at least k features");
    // Sampling runs in double whatever T is; inner products are taken in T and widened.
    const std::vector<double> w(points.weights.begin(), points.weights.end());
    std::vector<T> centers(k * dim);
    const auto take = [&](std::size_t c, std::size_t leaf) {
        normalise_into<T>(points.row(leaf), std::span<T>(centers).subspan(c * dim, dim));
    };
    const auto dissimilarity = [&](std::size_t i, std::size_t c) {
        const T s = dot<T>(points.row(i), std::span<const T>(centers).subspan(c * dim, dim));
        return positive_part(1.0 - static_cast<double>(s));  // a NaN difference counts as 0
    };

    take(0, kmeans::detail::weighted_pick(w, kmeans::detail::total_of(w), state));
    std::vector<double> nearest(n);
    std::vector<double> mass(n);
    const interrupt::RowPolls polls(dim);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        nearest[i] = dissimilarity(i, 0);
    }
    for (std::size_t c = 1; c < k; ++c) {
        for (std::size_t i = 0; i < n; ++i) mass[i] = w[i] * nearest[i];
        take(c, kmeans::detail::weighted_pick(mass, kmeans::detail::total_of(mass), state));
        const interrupt::RowPolls polls(dim);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            const double e = dissimilarity(i, c);
            if (e < nearest[i]) nearest[i] = e;
        }
    }
    return centers;
}

template <std::floating_point T>
SphericalKMeans<T> Vmf<T>::spherical_lloyd(const model::LeafView<T>& points, std::vector<T> centers, std::size_t k,
                                           std::size_t max_iter) {
    const std::size_t n = points.size();
    const std::size_t d = points.dim;
    require(k >= 1 && centers.size() == k * d, "spherical Lloyd needs k centres of the points' dimension");
    require(points.means.size() >= n * d, "leaf table shorter than its dimension");
    const std::size_t iterations = std::max<std::size_t>(max_iter, 1);
    const auto center = [&](std::size_t c) { return std::span<const T>(centers).subspan(c * d, d); };

    // Per leaf: its centre, the length of its mean, a lower bound on the cosine to its own centre, an upper bound
    // on the cosine to every other centre, and its inner product with its centre at its last full evaluation.
    std::vector<std::uint64_t> label(n, 0);
    std::vector<double> norm(n);
    std::vector<double> lower(n, -INF);
    std::vector<double> upper(n, INF);
    std::vector<T> own(n, -std::numeric_limits<T>::infinity());
    const interrupt::RowPolls polls(d);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        norm[i] = static_cast<double>(std::sqrt(sum_of_squares(points.row(i))));
    }
    // Per centre: the cosine between its place before and after the last update.
    std::vector<double> movement(k, 1.0);

    std::vector<T> sums(k * d);
    std::vector<std::uint64_t> counts(k);
    std::vector<T> previous(k * d);
    const auto accumulate = [&] {
        std::fill(sums.begin(), sums.end(), T(0));
        std::fill(counts.begin(), counts.end(), 0);
        const interrupt::RowPolls polls(d);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            const std::size_t c = label[i];
            counts[c] += 1;
            const T w = points.weights[i];
            const std::span<const T> row = points.row(i);
            T* s = sums.data() + c * d;
            for (std::size_t j = 0; j < d; ++j) s[j] = w * row[j] + s[j];
        }
    };

    std::size_t updates = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            // A centre that moved by angle delta moves a cosine bound by at most delta: the own centre's move
            // lowers the lower bound, the largest move among the other centres raises the upper bound.
            double m1 = INF;
            double m2 = INF;
            std::size_t moved_most = k;
            for (std::size_t c = 0; c < k; ++c) {
                const double v = movement[c];
                if (v != v) continue;
                if (v < m1) {
                    m2 = m1;
                    m1 = v;
                    moved_most = c;
                } else if (v < m2) {
                    m2 = v;
                }
            }
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t a = label[i];
                {
                    const double x = clamp_unit(lower[i]);
                    const double y = clamp_unit(movement[a]);
                    lower[i] = -y <= x ? y * x - std::sqrt(positive_part((1.0 - y * y) * (1.0 - x * x))) : -1.0;
                }
                if (k > 1) {
                    const double x = clamp_unit(upper[i]);
                    const double y = clamp_unit(a == moved_most ? m2 : m1);
                    upper[i] = x >= y ? 1.0 : std::sqrt(positive_part((1.0 - y * y) * (1.0 - x * x))) + y * x;
                }
            }
        }

        bool changed = false;
        const interrupt::RowPolls polls(k * d);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            if (!first && norm[i] > 0.0 && lower[i] - upper[i] >= 1e-12) continue;
            const std::span<const T> row = points.row(i);
            T best = dot<T>(row, center(0));
            T second = -std::numeric_limits<T>::infinity();
            std::size_t at = 0;
            for (std::size_t c = 1; c < k; ++c) {
                const T s = dot<T>(row, center(c));
                if (s > best) {
                    second = best;
                    best = s;
                    at = c;
                } else if (s > second) {
                    second = s;
                }
            }
            own[i] = best;
            if (norm[i] > 0.0) {  // a zero (or NaN) mean keeps its bounds and is evaluated every time
                lower[i] = static_cast<double>(best) / norm[i];
                upper[i] = k > 1 ? static_cast<double>(second) / norm[i] : -INF;
            }
            if (at != label[i]) {
                label[i] = at;
                changed = true;
            }
        }
        if (!first && !changed) break;

        accumulate();
        ++updates;
        if (std::find(counts.begin(), counts.end(), 0) != counts.end()) {
            const interrupt::RowPolls polls(d);
            for (std::size_t i = 0; i < n; ++i) {
                polls(i);
                own[i] = dot<T>(points.row(i), center(label[i]));
            }
        }
        previous = centers;
        for (std::size_t c = 0; c < k; ++c) {
            const std::span<T> target = std::span<T>(centers).subspan(c * d, d);
            if (counts[c] > 0) {
                const std::span<const T> s = std::span<const T>(sums).subspan(c * d, d);
                const T ss = sum_of_squares(s);
                if (d > 0 && ss > T(0)) {
                    const T length = std::sqrt(ss);
                    for (std::size_t j = 0; j < d; ++j) target[j] = s[j] / length;
                }
                continue;
            }
            // An empty cluster takes the leaf least similar to its own centre; that leaf is then out of reach of
            // a second empty cluster of this update.
            std::size_t far = 0;
            for (std::size_t i = 1; i < n; ++i) {
                if (own[i] < own[far]) far = i;
            }
            normalise_into<T>(points.row(far), target);
            own[far] = std::numeric_limits<T>::infinity();
        }
        for (std::size_t c = 0; c < k; ++c) {
            const T s = dot<T>(std::span<const T>(previous).subspan(c * d, d), center(c));
            movement[c] = clamp_unit(static_cast<double>(s));
        }
        if (updates == iterations) break;
    }

    accumulate();
    SphericalKMeans<T> out;
    out.objective = T(0);
    for (std::size_t c = 0; c < k; ++c) {
        out.objective = out.objective + std::sqrt(sum_of_squares(std::span<const T>(sums).subspan(c * d, d)));
    }
    out.labels = std::move(label);
    out.centers = std::move(centers);
    out.k = k;
    out.dim = d;
    return out;
}

template <std::floating_point T>
SphericalKMeans<T> Vmf<T>::spherical_kmeans(const model::LeafView<T>& points, std::uint64_t k,
                                            std::uint64_t max_iter, std::uint64_t n_init, std::uint64_t seed) {
    if (points.size() < k) fault("need at least k features");
    if (k == 0) fault("k must be >= 1");
    return best_restart<T>(points, static_cast<std::size_t>(k), static_cast<std::size_t>(max_iter), n_init, seed);
}

// ----- von Mises-Fisher mixture -----

template <std::floating_point T>
std::vector<T> Vmf<T>::init_kappas(const model::LeafView<T>& points, std::span<const std::uint64_t> labels,
                                   std::size_t k, const VmfNorm& norm) {
    const std::size_t d = points.dim;
    require(labels.size() >= points.size(), "one label per leaf");
    std::vector<T> mass(k, T(0));
    std::vector<T> resultant(k * d, T(0));
    const interrupt::RowPolls polls(d);
    for (std::size_t v = 0; v < points.size(); ++v) {
        polls(v);
        const std::size_t c = labels[v];
        require(c < k, "label not below k");
        const T w = points.weights[v];
        mass[c] = mass[c] + w;
        const std::span<const T> row = points.row(v);
        T* acc = resultant.data() + c * d;
        for (std::size_t t = 0; t < d; ++t) acc[t] = acc[t] + w * row[t];
    }
    std::vector<T> kappa(k);
    for (std::size_t j = 0; j < k; ++j) {
        const T length = std::sqrt(sum_of_squares(std::span<const T>(resultant).subspan(j * d, d)));
        kappa[j] = kappa_from(norm, length, mass[j]);
    }
    return kappa;
}

template <std::floating_point T>
Movmf<T> Vmf<T>::movmf(const model::LeafView<T>& x, std::uint64_t k, std::uint64_t max_iter, std::uint64_t seed) {
    if (k == 0) fault("k must be >= 1");
    if (x.size() < k) fault("need at least k features");
    const VmfNorm norm(x.dim);
    // The restarts are independent, so they run side by side on the pool and are folded in restart order; the
    // driver hands each its restart index r (its own seed argument is 0).
    return best_of_restarts(
        MOVMF_N_INIT, 0,
        [&](std::uint64_t r) {
            return em_from<T>(x, k, max_iter, norm, best_restart<T>(x, k, 50, 1, seed + r * RESTART_STEP));
        },
        [](const auto& fit) { return gmm::sound_log_likelihood(fit); });
}

template <std::floating_point T>
Movmf<T> Vmf<T>::movmf_auto(const model::LeafView<T>& x, std::uint64_t k_max, std::uint64_t max_iter,
                            std::uint64_t seed) {
    require(x.size() > 0, "index out of range");
    // k components of a d-dimensional mixture: k - 1 weights, k directions (d - 1 each) and k concentrations,
    // counted as k(d + 2) - 1 (p = d + 1, the row's count).
    const std::uint64_t p = model::component_parameters(Method(Method::Movmf{}), x.dim);
    const T ln_total = gmm::log_total_weight(x.weights);
    const std::uint64_t top = std::min<std::uint64_t>(x.size(), k_max);
    return gmm::best_by_bic<T>(top, p, ln_total, [&](std::uint64_t k) { return movmf(x, k, max_iter, seed); });
}

template struct Vmf<float>;
template struct Vmf<double>;

template <class F>
model::HeadFit<typename F::Scalar> SphericalKMeansHead::fit(std::span<const F> leaves,
                                                            const model::LeafTable<typename F::Scalar>& table,
                                                            const model::HeadSettings& s,
                                                            const Method::SphericalKMeans&) {
    using T = typename F::Scalar;
    const model::LeafView<T> x = table.view();
    std::uint64_t k = s.k;
    if (s.automatic()) {
        const std::uint64_t chosen = Vmf<T>::movmf_auto(x, s.bound, s.max_iter, s.seed).k();
        k = std::max<std::uint64_t>(1, std::min<std::uint64_t>(leaves.size(), chosen));
    }
    return model::HeadFit<T>::hard(Vmf<T>::spherical_kmeans(x, k, s.max_iter, s.n_init, s.seed).labels);
}

template <class F>
model::HeadFit<typename F::Scalar> MovmfHead::fit(std::span<const F>, const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::Movmf&) {
    using T = typename F::Scalar;
    if (!s.automatic()) return model::HeadFit<T>::soft(Vmf<T>::movmf(table.view(), s.k, s.max_iter, s.seed));
    return model::HeadFit<T>::soft(Vmf<T>::movmf_auto(table.view(), s.bound, s.max_iter, s.seed));
}

}  // namespace sorvan::vmf

template struct sorvan::model::FitEntry<sorvan::vmf::SphericalKMeansHead, sorvan::Method::SphericalKMeans>;
template struct sorvan::model::FitEntry<sorvan::vmf::MovmfHead, sorvan::Method::Movmf>;
