#include "gmm_toeplitz.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "head_traits.hpp"
#include "../base/interrupt.hpp"
#include "../base/pool.hpp"
#include "../base/random.hpp"
#include "gmm.hpp"
#include "kmeans.hpp"

namespace sorvan::gmm_toeplitz {
namespace {

bool is_grid(CovKind kind) noexcept { return kind != CovKind::Ar && kind != CovKind::Toeplitz; }

// The stop test's relative tolerance, in the run's precision.
template <class T>
constexpr T TOLERANCE = T(1e-6);

// One EM run from the given responsibilities (n rows of k, each summing to 1): at most max_iter iterations of
// M-step, mixing weights and E-step, stopping once the log-likelihood changes by at most 1e-6 of its size.
template <std::floating_point T>
GmmToeplitz<T> run_from(const detail::LeafTable<T>& lt, std::size_t k, CovKind kind, std::uint64_t max_iter,
                        std::vector<T> resp) {
    const std::size_t n = lt.n;
    const std::size_t d = lt.d;
    require(d >= 1, "index out of range");

    // Seen only when no iteration runs: equal weights, level 0, unit-variance white noise.
    std::vector<T> pi(k, T(1) / static_cast<T>(k));
    std::vector<T> level(k, T(0));
    std::vector<StationaryCov<T>> cov(k, StationaryCov<T>{typename StationaryCov<T>::Ar{{{}}, {T(1)}}});

    detail::Work<T> work;
    std::vector<T> c(n);
    std::vector<T> mass(k);
    std::vector<T> log_pi(k);
    std::vector<T> scores(k * n);  // component-major: the log-density of leaf i under component j at j * n + i
    std::vector<T> l(k);
    const std::vector<T> room = gmm::row_rooms<T>(std::span<const T>(lt.weights));
    T ll = -std::numeric_limits<T>::infinity();
    T prev = -std::numeric_limits<T>::infinity();
    for (std::uint64_t it = 0; it < max_iter; ++it) {
        interrupt::poll();
        // M-step: per component its leaf weights, mass, level (the weighted mean of every coordinate of every
        // leaf mean) and covariance. An update that is not finite keeps the previous values: a component's level
        // and covariance together, the mixing weights as a whole. Each component's leaf scores of the E-step
        // follow at once (they read only its level and covariance): when every leaf weighed in and the update
        // was kept, the M-step's centred means are those of all leaves at the new level, so they are scored as
        // they stand.
        for (std::size_t j = 0; j < k; ++j) {
            if (j > 0) interrupt::poll();  // with many components an iteration is long: each component is a unit
            T nj = T(0);
            T num = T(0);
            for (std::size_t i = 0; i < n; ++i) {
                c[i] = lt.weights[i] * resp[i * k + j];
                nj = nj + c[i];
                num = num + c[i] * lt.sums[i];
            }
            mass[j] = nj;
            const T new_level = nj > T(0) ? num / (nj * static_cast<T>(d)) : T(0);
            StationaryCov<T> new_cov = detail::fit_cov<T>(lt, c, new_level, kind, work);
            const bool kept = std::isfinite(new_level) && new_cov.finite();
            if (kept) {
                level[j] = new_level;
                cov[j] = std::move(new_cov);
            }
            if (!kept || work.samples.count != n) detail::center_all(lt, level[j], work.samples);
            detail::stationary_logliks(work.samples, cov[j], work.scratch, work.scores);
            std::copy(work.scores.begin(), work.scores.end(), scores.begin() + static_cast<std::ptrdiff_t>(j * n));
        }
        // Mixing weights, unfloored.
        T total = T(0);
        for (std::size_t j = 0; j < k; ++j) total = total + mass[j];
        bool finite_weights = true;
        for (std::size_t j = 0; j < k; ++j) finite_weights = finite_weights && std::isfinite(mass[j] / total);
        for (std::size_t j = 0; j < k; ++j) {
            if (finite_weights) pi[j] = mass[j] / total;
            log_pi[j] = std::log(pi[j]);
        }

        // E-step: the leaf scores normalised by log-sum-exp leaf by leaf.
        ll = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < k; ++j) l[j] = log_pi[j] + scores[j * n + i];
            ll = ll + lt.weights[i] * gmm::normalise_scores<T>(l, resp.data() + i * k, room[i]);
        }

        // Converged once the change is at most 1e-6 of the previous value (a NaN change never is); never on the
        // first iteration.
        if (it >= 1 && std::abs(ll - prev) <= TOLERANCE<T> * std::max(std::abs(prev), T(1))) break;
        prev = ll;
    }

    GmmToeplitz<T> out;
    out.labels = gmm::first_max_labels<T>(resp, k);
    out.mixture = Mixture::stationary<T>(pi, level, cov);
    out.responsibilities = std::move(resp);
    out.log_likelihood = ll;
    return out;
}

}  // namespace

std::uint64_t restarts(CovKind kind) noexcept { return is_grid(kind) ? 4 : 8; }

std::uint64_t bic_parameters(CovKind kind, std::uint64_t d) noexcept {
    const Head head = kind == CovKind::Ar         ? Head::GmmToeplitz
                      : kind == CovKind::Toeplitz ? Head::GmmToeplitzFull
                                                  : Head::GmmToeplitzGs;
    return head_traits(head).component_parameters(d, 0);
}

template <std::floating_point T>
GmmToeplitz<T> StationaryEm<T>::once(const detail::LeafTable<T>& lt, std::uint64_t k_in, CovKind kind,
                                     std::uint64_t max_iter, std::uint64_t seed) {
    gmm::check_components(k_in, lt.n);
    const std::size_t k = static_cast<std::size_t>(k_in);
    const std::size_t n = lt.n;

    // Random soft responsibilities: n k uniforms leaf by leaf, each plus 0.001 (formed in double), rows normalised.
    std::vector<T> resp(n * k);
    {
        SplitMix64 g(seed);
        for (std::size_t i = 0; i < n; ++i) {
            T* ri = resp.data() + i * k;
            T sum = T(0);
            for (std::size_t j = 0; j < k; ++j) {
                ri[j] = static_cast<T>(g.uniform() + 0.001);
                sum = sum + ri[j];
            }
            for (std::size_t j = 0; j < k; ++j) ri[j] = ri[j] / sum;
        }
    }
    return run_from<T>(lt, k, kind, max_iter, std::move(resp));
}

template <std::floating_point T>
GmmToeplitz<T> StationaryEm<T>::from_labels(const detail::LeafTable<T>& lt, std::span<const std::size_t> labels,
                                            std::uint64_t k_in, CovKind kind, std::uint64_t max_iter) {
    gmm::check_components(k_in, lt.n);
    require(labels.size() == lt.n, "one label per leaf");
    const std::size_t k = static_cast<std::size_t>(k_in);
    std::vector<T> resp(lt.n * k, T(0));
    for (std::size_t i = 0; i < lt.n; ++i) {
        require(labels[i] < k, "label below k");
        resp[i * k + labels[i]] = T(1);
    }
    return run_from<T>(lt, k, kind, max_iter, std::move(resp));
}

template <std::floating_point T>
GmmToeplitz<T> StationaryEm<T>::from_kmeans(const detail::LeafTable<T>& lt, const model::LeafView<T>& leaves,
                                            std::uint64_t k, CovKind kind, std::uint64_t max_iter,
                                            std::uint64_t seed) {
    gmm::check_components(k, lt.n);
    const auto km = kmeans::kmeans(leaves, static_cast<std::size_t>(k), 50, 1, seed);
    return from_labels(lt, km.labels, k, kind, max_iter);
}

template <std::floating_point T>
bool StationaryEm<T>::distinct(const GmmToeplitz<T>& fit, std::span<const T> weights) {
    const std::size_t k = fit.mixture.logw.size();
    if (k < 2) return true;
    double total = 0;
    double information = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const double w = static_cast<double>(weights[i]);
        total += w;
        for (std::size_t j = 0; j < k; ++j) {
            const double r = static_cast<double>(fit.responsibilities[i * k + j]);
            if (r != 0) information += w * r * (std::log(r) - fit.mixture.logw[j]);  // a NaN carries through
        }
    }
    double entropy = 0;
    for (const double lw : fit.mixture.logw) entropy -= std::exp(lw) * lw;
    return information / total > 0.5 * entropy;
}

namespace {

constexpr auto sound = [](const auto& fit) { return gmm::sound_log_likelihood(fit); };

// The winner of a fit's restarts, or, when its components are not distinct, the start from the k-means labels if
// that reaches a strictly greater log-likelihood.
template <std::floating_point T>
GmmToeplitz<T> leave_symmetric_start(GmmToeplitz<T> best, const detail::LeafTable<T>& lt,
                                     const model::LeafView<T>& leaves, std::uint64_t k, CovKind kind,
                                     std::uint64_t max_iter, std::uint64_t seed) {
    if (StationaryEm<T>::distinct(best, lt.weights)) return best;
    std::optional<GmmToeplitz<T>> pair[2];
    pair[0].emplace(std::move(best));
    pair[1].emplace(StationaryEm<T>::from_kmeans(lt, leaves, k, kind, max_iter, seed));
    return keep_best(std::span<std::optional<GmmToeplitz<T>>>(pair), sound);
}

}  // namespace

template <std::floating_point T>
GmmToeplitz<T> StationaryEm<T>::best(const detail::LeafTable<T>& lt, const model::LeafView<T>& leaves,
                                     std::uint64_t k, CovKind kind, std::uint64_t max_iter, std::uint64_t seed) {
    GmmToeplitz<T> fit = best_of_restarts(
        restarts(kind), seed, [&](std::uint64_t s) { return once(lt, k, kind, max_iter, s); }, sound);
    return leave_symmetric_start(std::move(fit), lt, leaves, k, kind, max_iter, seed);
}

template <std::floating_point T>
GmmToeplitz<T> StationaryEm<T>::automatic(const detail::LeafTable<T>& lt, const model::LeafView<T>& leaves,
                                          std::uint64_t k_max, CovKind kind, std::uint64_t max_iter,
                                          std::uint64_t seed) {
    require(lt.n > 0, "index out of range");
    const std::uint64_t p = bic_parameters(kind, lt.d);
    const T ln_total = gmm::log_total_weight(std::span<const T>(lt.weights));
    const std::size_t k_hi = static_cast<std::size_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(k_max, lt.n), 1));
    // Every restart of every count is one unit of work, handed out largest count (the longest runs) first: the
    // units still running when the work runs out are then short ones, so no thread waits long for the others. The
    // thread that finishes a count's last restart picks the count's fit as `best` does; only that fit is kept.
    const std::size_t per_count = static_cast<std::size_t>(restarts(kind));
    std::vector<std::optional<GmmToeplitz<T>>> runs(k_hi * per_count);
    std::vector<std::optional<GmmToeplitz<T>>> fits(k_hi);  // count k at k_hi - k
    std::vector<std::atomic<std::size_t>> pending(k_hi);
    for (auto& left : pending) left.store(per_count, std::memory_order_relaxed);
    pool::for_each_in_order(runs.size(), [&](std::size_t u) {
        const std::size_t at = u / per_count;
        const std::uint64_t k = k_hi - at;
        runs[u].emplace(once(lt, k, kind, max_iter, seed + static_cast<std::uint64_t>(u % per_count)));
        if (pending[at].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        const auto count_runs = std::span<std::optional<GmmToeplitz<T>>>(runs).subspan(at * per_count, per_count);
        fits[at].emplace(leave_symmetric_start(keep_best(count_runs, sound), lt, leaves, k, kind, max_iter, seed));
    });
    // The search in increasing k over the counts' fits.
    return gmm::best_by_bic<T>(k_hi, p, ln_total, [&](std::uint64_t k) {
        GmmToeplitz<T> fit = std::move(*fits[k_hi - k]);
        fits[k_hi - k].reset();
        return fit;
    });
}

template struct StationaryEm<float>;
template struct StationaryEm<double>;

namespace {

// The stationary leaf table is built once for the fit, after the faults of the leaves and the count.
template <class F>
model::HeadFit<typename F::Scalar> stationary_head(std::span<const F> leaves,
                                                   const model::LeafTable<typename F::Scalar>& table,
                                                   const model::HeadSettings& s, CovKind kind) {
    using T = typename F::Scalar;
    using Em = StationaryEm<T>;
    if (!s.automatic()) {
        gmm::check_components(s.k, leaves.size());
        return model::HeadFit<T>::soft(Em::best(stationary_table(leaves), table.view(), s.k, kind, s.max_iter, s.seed));
    }
    require(!leaves.empty(), "index out of range");
    return model::HeadFit<T>::soft(
        Em::automatic(stationary_table(leaves), table.view(), s.bound, kind, s.max_iter, s.seed));
}

}  // namespace

template <class F>
model::HeadFit<typename F::Scalar> StationaryHead::fit(std::span<const F> leaves,
                                                       const model::LeafTable<typename F::Scalar>& table,
                                                       const model::HeadSettings& s, const Method::GmmToeplitz&) {
    return stationary_head(leaves, table, s, CovKind::Ar);
}

template <class F>
model::HeadFit<typename F::Scalar> StationaryHead::fit(std::span<const F> leaves,
                                                       const model::LeafTable<typename F::Scalar>& table,
                                                       const model::HeadSettings& s, const Method::GmmToeplitzFull&) {
    return stationary_head(leaves, table, s, CovKind::Toeplitz);
}

template <class F>
model::HeadFit<typename F::Scalar> StationaryHead::fit(std::span<const F> leaves,
                                                       const model::LeafTable<typename F::Scalar>& table,
                                                       const model::HeadSettings& s, const Method::GmmToeplitzGs&) {
    return stationary_head(leaves, table, s, CovKind::ArGrid);
}

}  // namespace sorvan::gmm_toeplitz

template struct sorvan::model::FitEntry<sorvan::gmm_toeplitz::StationaryHead, sorvan::Method::GmmToeplitz>;
template struct sorvan::model::FitEntry<sorvan::gmm_toeplitz::StationaryHead, sorvan::Method::GmmToeplitzFull>;
template struct sorvan::model::FitEntry<sorvan::gmm_toeplitz::StationaryHead, sorvan::Method::GmmToeplitzGs>;
