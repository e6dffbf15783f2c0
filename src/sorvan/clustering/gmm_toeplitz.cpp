#include "gmm_toeplitz.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "head_traits.hpp"
#include "../base/interrupt.hpp"
#include "../base/pool.hpp"
#include "../base/random.hpp"
#include "gmm.hpp"

namespace sorvan::gmm_toeplitz {
namespace {

bool is_grid(CovKind kind) noexcept { return kind != CovKind::Ar && kind != CovKind::Toeplitz; }

// The stop test's relative tolerance, in the run's precision.
template <class T>
constexpr T TOLERANCE = T(1e-6);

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
    if (k_in == 0) fault("k must be >= 1");
    if (lt.n < k_in) fault("need at least k features");
    const std::size_t k = static_cast<std::size_t>(k_in);
    const std::size_t n = lt.n;
    const std::size_t d = lt.d;
    require(d >= 1, "index out of range");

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
            ll = ll + lt.weights[i] * gmm::normalise_scores<T>(l, resp.data() + i * k);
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

template <std::floating_point T>
GmmToeplitz<T> StationaryEm<T>::best(const detail::LeafTable<T>& lt, std::uint64_t k, CovKind kind,
                                     std::uint64_t max_iter, std::uint64_t seed) {
    return best_of_restarts(
        restarts(kind), seed, [&](std::uint64_t s) { return once(lt, k, kind, max_iter, s); },
        [](const auto& fit) { return gmm::sound_log_likelihood(fit); });
}

template <std::floating_point T>
GmmToeplitz<T> StationaryEm<T>::automatic(const detail::LeafTable<T>& lt, std::uint64_t k_max, CovKind kind,
                                          std::uint64_t max_iter, std::uint64_t seed) {
    require(lt.n > 0, "index out of range");
    const std::uint64_t p = bic_parameters(kind, lt.d);
    const T ln_total = gmm::log_total_weight(std::span<const T>(lt.weights));
    const std::uint64_t k_hi = std::max<std::uint64_t>(std::min<std::uint64_t>(k_max, lt.n), 1);
    // Every count is fitted at once, its restarts nested inside, the largest counts (the longest fits) first. The
    // fit kept is the least under (BIC, k), a NaN BIC taken as +inf: the count that the search in increasing k keeps
    // (the first strictly smallest BIC, else k = 1), whatever order the counts finish in. Fits that lose are dropped
    // as soon as they lose, so only a few are alive at once.
    struct Kept {
        T bic = std::numeric_limits<T>::infinity();
        std::uint64_t k = std::numeric_limits<std::uint64_t>::max();
        std::shared_ptr<GmmToeplitz<T>> fit;
    };
    const auto less = [](const Kept& a, const Kept& b) { return a.bic < b.bic || (!(b.bic < a.bic) && a.k < b.k); };
    const Kept kept = pool::reduce(
        static_cast<std::size_t>(k_hi), Kept{},
        [&](Kept acc, std::size_t i) {
            const std::uint64_t k = k_hi - static_cast<std::uint64_t>(i);
            auto fit = std::make_shared<GmmToeplitz<T>>(best(lt, k, kind, max_iter, seed));
            const T bic = gmm::bic<T>(k, p, ln_total, static_cast<T>(gmm::sound_log_likelihood(*fit)));
            Kept next{bic == bic ? bic : std::numeric_limits<T>::infinity(), k, std::move(fit)};
            return less(next, acc) ? next : acc;
        },
        [&](const Kept& a, const Kept& b) { return less(b, a) ? b : a; });
    return std::move(*kept.fit);
}

template struct StationaryEm<float>;
template struct StationaryEm<double>;

namespace {

// The stationary leaf table is built once for the fit, after the faults of the leaves and the count.
template <class F>
model::HeadFit<typename F::Scalar> stationary_head(std::span<const F> leaves, const model::HeadSettings& s,
                                                   CovKind kind) {
    using T = typename F::Scalar;
    using Em = StationaryEm<T>;
    if (!s.automatic()) {
        gmm::check_components(s.k, leaves.size());
        return model::HeadFit<T>::soft(Em::best(stationary_table(leaves), s.k, kind, s.max_iter, s.seed));
    }
    require(!leaves.empty(), "index out of range");
    return model::HeadFit<T>::soft(Em::automatic(stationary_table(leaves), s.bound, kind, s.max_iter, s.seed));
}

}  // namespace

template <class F>
model::HeadFit<typename F::Scalar> StationaryHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                       const Method::GmmToeplitz&) {
    return stationary_head(leaves, s, CovKind::Ar);
}

template <class F>
model::HeadFit<typename F::Scalar> StationaryHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                       const Method::GmmToeplitzFull&) {
    return stationary_head(leaves, s, CovKind::Toeplitz);
}

template <class F>
model::HeadFit<typename F::Scalar> StationaryHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                       const Method::GmmToeplitzGs&) {
    return stationary_head(leaves, s, CovKind::ArGrid);
}

}  // namespace sorvan::gmm_toeplitz

template struct sorvan::model::FitEntry<sorvan::gmm_toeplitz::StationaryHead, sorvan::Method::GmmToeplitz>;
template struct sorvan::model::FitEntry<sorvan::gmm_toeplitz::StationaryHead, sorvan::Method::GmmToeplitzFull>;
template struct sorvan::model::FitEntry<sorvan::gmm_toeplitz::StationaryHead, sorvan::Method::GmmToeplitzGs>;
