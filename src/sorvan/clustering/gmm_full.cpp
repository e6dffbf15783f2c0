#include "gmm_full.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/pool.hpp"
#include "shared/covariance.hpp"
#include "gmm.hpp"
#include "kmeans.hpp"

namespace sorvan::gmm {
namespace {

// The constants of one precision: a single-precision fit uses the floats nearest to them.
template <std::floating_point T>
struct Consts {
    static constexpr T prior_mass = T(0.001);  // mass of the pooled covariance in every M-step
    static constexpr T floor_share = T(0.001);  // variances never fall below this share of the pooled ones
    static constexpr T scale_floor = T(1e-12);  // least jitter scale
    static constexpr T rel_jitter = T(1e-6);    // first jitter, relative to the mean pooled variance
    static constexpr T tol = T(1e-7);
    static constexpr T half = T(0.5);
    static constexpr T ln_2pi = static_cast<T>(LN_2PI);
};

template <std::floating_point T>
bool all_finite(const SecondMoment<T>& s) noexcept {
    if (s.is_dense()) return gmm::all_finite<T>(s.dense().matrix.values());
    const auto& lr = s.low_rank();
    return std::isfinite(lr.iso) && gmm::all_finite<T>(lr.rows.values());
}

}  // namespace

template <std::floating_point T>
detail::Pooled<T> FullEm<T>::pool(covariance::LeafMoments<T>&& moments) {
    detail::Pooled<T> p;
    p.leaves = std::move(moments);
    const std::size_t d = p.leaves.d;
    p.cov = covariance::global_cov(p.leaves);
    T trace = T(0);
    for (std::size_t j = 0; j < d; ++j) trace = trace + p.cov(j, j);
    const T per_dim = trace / static_cast<T>(d);
    p.scale = per_dim > Consts<T>::scale_floor ? per_dim : Consts<T>::scale_floor;
    p.finite.resize(p.leaves.size());
    const interrupt::RowPolls polls(d * d);
    for (std::size_t i = 0; i < p.leaves.size(); ++i) {
        polls(i);
        p.finite[i] = gmm::all_finite<T>(p.leaves.mean(i)) && all_finite(p.leaves.moments[i]);
    }
    return p;
}

namespace {

// acc += g S_i + (m_i - centre)(m_i - centre)^T g, the leaf's rows' scatter about `centre` weighted by g;
// diff is scratch of d values.
template <std::floating_point T>
void add_scatter(linalg::Matrix<T>& acc, const covariance::LeafMoments<T>& leaves, std::size_t i, const T* center,
                 T g, std::vector<T>& diff) {
    const std::size_t d = leaves.d;
    const std::span<const T> m = leaves.mean(i);
    for (std::size_t j = 0; j < d; ++j) diff[j] = m[j] - center[j];
    covariance::add_to_dense(leaves, i, acc, d, g);
    for (std::size_t a = 0; a < d; ++a) kernels::add_scaled<T>(acc[a].data(), diff.data(), diff[a] * g, d);
}

// |L^-1 x_r|^2 for `count` vectors at once (count <= GROUP), each what linalg::mahalanobis_sq_from_chol gives: forward
// substitution z_t = (x_t - (-0 + sum over u < t of L_tu z_u)) / L_tt, then -0 + sum of z_t^2, in index order. The
// vectors sit side by side, entry t of vector r at x[t * GROUP + r], so their sums run together where one waits on
// every addition. `z` is scratch of d * GROUP values.
constexpr std::size_t GROUP = 8;

template <std::floating_point T>
void mahalanobis_group(const linalg::Matrix<T>& l, const T* x, std::size_t count, T* z, T* out) {
    const std::size_t d = l.rows();
    T q[GROUP];
    std::fill(q, q + GROUP, T(-0.0));
    for (std::size_t t = 0; t < d; ++t) {
        const T* lt = l[t].data();
        T s[GROUP];
        std::fill(s, s + GROUP, T(-0.0));
        for (std::size_t u = 0; u < t; ++u) {
            const T ltu = lt[u];
            const T* zu = z + u * GROUP;
            for (std::size_t r = 0; r < GROUP; ++r) s[r] = s[r] + ltu * zu[r];
        }
        T* zt = z + t * GROUP;
        const T* xt = x + t * GROUP;
        for (std::size_t r = 0; r < GROUP; ++r) {
            zt[r] = (xt[r] - s[r]) / lt[t];
            q[r] = q[r] + zt[r] * zt[r];
        }
    }
    std::copy(q, q + count, out);
}

// Runs f(j) for every j < n, in parallel when `parallel`; each call writes only its own part of the result. A
// component's work over wide leaves takes seconds: the calling thread polls while it waits for the others'.
template <class F>
void for_each_maybe(bool parallel, std::size_t n, F&& f) {
    if (parallel) {
        pool::for_each_in_order(n, f);
    } else {
        for (std::size_t j = 0; j < n; ++j) f(j);
    }
}

// The per-leaf work of a run is worth running in parallel from this many multiply-adds per pass (n k d^2).
constexpr std::size_t PARALLEL_MIN_WORK = std::size_t{1} << 18;

// Gives back the matrices of a table, keeping its k places.
template <std::floating_point T>
void release(std::vector<linalg::Matrix<T>>& table) {
    for (linalg::Matrix<T>& m : table) m = linalg::Matrix<T>();
}

// Raises every variance below floor_share times the pooled one to that value; off-diagonal entries stay.
template <std::floating_point T>
void floor_variances(linalg::Matrix<T>& sigma, const linalg::Matrix<T>& pooled) {
    for (std::size_t j = 0; j < sigma.rows(); ++j) {
        const T floor = Consts<T>::floor_share * pooled(j, j);
        if (floor > sigma(j, j)) sigma(j, j) = floor;
    }
}

template <std::floating_point T>
GmmFull<T> run(const model::LeafView<T>& table, const detail::Pooled<T>& pooled, std::size_t k,
               std::uint64_t max_iter, std::uint64_t seed) {
    using C = Consts<T>;
    using Matrix = linalg::Matrix<T>;
    const covariance::LeafMoments<T>& leaves = pooled.leaves;
    const std::size_t n = leaves.size();
    const std::size_t d = leaves.d;
    const Matrix& sg = pooled.cov;
    constexpr T neg_inf = -std::numeric_limits<T>::infinity();

    // Start: k-means clusters give the means and, about those centres, the scatters; equal weights. A cluster
    // without mass starts from the pooled covariance.
    const auto km = kmeans::kmeans(table, k, 50, 1, seed);
    std::vector<T> mu(km.centers.begin(), km.centers.begin() + static_cast<std::ptrdiff_t>(k * d));
    std::vector<T> mass(k, T(0));
    std::vector<Matrix> acc(k, Matrix(d, d));
    // Each component's sums run over its leaves in leaf order; the components are independent. A leaf adds a matrix
    // of d x d values: with wide leaves, every pass over them polls within.
    const bool parallel = n * k * d * d >= PARALLEL_MIN_WORK;
    const std::size_t matrix_values = d * d;
    for_each_maybe(parallel, k, [&](std::size_t c) {
        std::vector<T> diff(d);
        interrupt::Work work;
        for (std::size_t i = 0; i < n; ++i) {
            if (km.labels[i] != c) continue;
            work(matrix_values);
            mass[c] = mass[c] + leaves.weights[i];
            add_scatter(acc[c], leaves, i, mu.data() + c * d, leaves.weights[i], diff);
        }
    });
    std::vector<Matrix> sigma(k);
    for (std::size_t c = 0; c < k; ++c) {
        interrupt::poll_for(matrix_values);
        if (mass[c] > T(0)) {
            sigma[c] = Matrix(d, d);
            for (std::size_t e = 0; e < d * d; ++e) sigma[c].values()[e] = acc[c].values()[e] / mass[c];
        } else {
            sigma[c] = sg;
        }
        floor_variances(sigma[c], sg);
    }
    release(acc);
    std::vector<T> pi(k, T(1) / static_cast<T>(k));

    std::vector<T> resp(n * k, T(0));
    T ll = neg_inf;
    T prev = neg_inf;
    const T dim_term = static_cast<T>(d) * C::ln_2pi;
    std::vector<T> lse(n);
    std::vector<T> sums(k * d);
    std::vector<char> mean_finite(k);
    std::vector<T> pi_before, mu_before;
    // A run holds two tables of k matrices of d x d values at most, gigabytes of them on wide leaves: its
    // covariances, and through the M-step the scatters (a new covariance is made in its scatter, which then takes
    // the covariance's place: the one before it is kept where the new one is not finite). A stop gives them back
    // aside.
    const interrupt::ReleaseOnUnwind tables(acc, sigma);
    const std::vector<T> rooms = row_rooms<T>(std::span<const T>(leaves.weights));
    for (std::uint64_t t = 0; t < max_iter; ++t) {
        interrupt::poll();
        // E-step: the expected log-density of each leaf's rows, normalised by log-sum-exp; the leaf weight enters
        // the log-likelihood, not the responsibilities. One component at a time, with its covariance plus the jitter
        // that made it factorable, scores every leaf into the leaf's row, GROUP leaves at a time and independently (in
        // parallel when the work is large): a run holds one factor and its inverse at a time, not k of each. Each
        // row is then normalised, and the log-likelihood adds the leaves up in leaf order.
        const std::size_t groups = (n + GROUP - 1) / GROUP;
        for (std::size_t c = 0; c < k; ++c) {
            interrupt::poll_for(matrix_values);
            const covariance::Factor<T> factor =
                covariance::chol_regularized<T>(sigma[c], pooled.scale, C::rel_jitter);
            const Matrix inv = linalg::inv_from_chol<T>(factor.chol);
            const bool inv_finite = gmm::all_finite<T>(inv.values());
            const T log_pi = std::log(pi[c]);
            const T norm = factor.logdet + dim_term;
            for_each_maybe(parallel, groups, [&](std::size_t g) {
                const std::size_t i0 = g * GROUP;
                const std::size_t count = std::min(GROUP, n - i0);
                std::vector<T> x(d * GROUP, T(0));
                std::vector<T> z(d * GROUP);
                interrupt::Work work;
                // The substitution of the group meets half the factor per leaf.
                work(count * matrix_values / 2);
                for (std::size_t r = 0; r < count; ++r) {
                    const std::span<const T> mi = leaves.mean(i0 + r);
                    for (std::size_t j = 0; j < d; ++j) x[j * GROUP + r] = mi[j] - mu[c * d + j];
                }
                T group_q[GROUP];
                mahalanobis_group<T>(factor.chol, x.data(), count, z.data(), group_q);
                for (std::size_t r = 0; r < count; ++r) {
                    const std::size_t i = i0 + r;
                    work(d);
                    const T tau = covariance::trace_under<T>(leaves, i, factor.chol, inv, inv_finite);
                    resp[i * k + c] = (log_pi - (norm + group_q[r]) * C::half) - C::half * tau;
                }
            });
        }
        for_each_maybe(parallel, groups, [&](std::size_t g) {
            std::vector<T> leaf_score(k);
            for (std::size_t i = g * GROUP; i < std::min(n, (g + 1) * GROUP); ++i) {
                std::copy_n(resp.begin() + static_cast<std::ptrdiff_t>(i * k), k, leaf_score.begin());
                lse[i] = normalise_scores<T>(leaf_score, resp.data() + i * k, rooms[i]);
            }
        });
        ll = T(0);
        for (std::size_t i = 0; i < n; ++i) ll = ll + leaves.weights[i] * lse[i];

        // M-step: masses, weights and means, each component over the leaves in order. An update that is not finite
        // keeps the previous values (below).
        pi_before = pi;
        mu_before = mu;
        std::fill(mass.begin(), mass.end(), T(0));
        std::fill(sums.begin(), sums.end(), T(0));
        for_each_maybe(parallel, k, [&](std::size_t c) {
            T* bc = sums.data() + c * d;
            const interrupt::RowPolls polls(d);
            for (std::size_t i = 0; i < n; ++i) {
                polls(i + 1);
                const std::span<const T> mi = leaves.mean(i);
                const T g = leaves.weights[i] * resp[i * k + c];
                mass[c] = mass[c] + g;
                for (std::size_t j = 0; j < d; ++j) bc[j] = bc[j] + g * mi[j];
            }
        });
        T total = T(-0.0);
        for (std::size_t c = 0; c < k; ++c) total = total + mass[c];
        for (std::size_t c = 0; c < k; ++c) {
            pi[c] = mass[c] / total;
            for (std::size_t j = 0; j < d; ++j) {
                mu[c * d + j] = mass[c] > T(0) ? sums[c * d + j] / mass[c] : sums[c * d + j];
            }
            mean_finite[c] = gmm::all_finite<T>(std::span<const T>(mu.data() + c * d, d));
        }

        // M-step: scatters about the new means, shrunk towards the pooled covariance, then floored. A zero weight
        // on finite values adds only zeros to an accumulator that started at +0, which leaves it unchanged, so
        // that work is skipped.
        for (Matrix& a : acc) {
            interrupt::poll_for(matrix_values);
            a = Matrix(d, d);
        }
        for_each_maybe(parallel, k, [&](std::size_t c) {
            std::vector<T> diff(d);
            interrupt::Work work;
            for (std::size_t i = 0; i < n; ++i) {
                const T g = leaves.weights[i] * resp[i * k + c];
                if (g == T(0) && pooled.finite[i] && mean_finite[c]) continue;
                work(matrix_values);
                add_scatter(acc[c], leaves, i, mu.data() + c * d, g, diff);
            }
        });
        for (std::size_t c = 0; c < k; ++c) {
            interrupt::poll_for(matrix_values);
            const T denom = mass[c] + C::prior_mass;
            for (std::size_t e = 0; e < d * d; ++e) {
                acc[c].values()[e] = (C::prior_mass * sg.values()[e] + acc[c].values()[e]) / denom;
            }
            floor_variances(acc[c], sg);
        }
        keep_finite_update<T>(pi, pi_before, {{mu, mu_before, d}});
        for (std::size_t c = 0; c < k; ++c) {
            interrupt::poll_for(matrix_values);
            if (gmm::all_finite<T>(acc[c].values())) {
                std::swap(sigma[c], acc[c]);
                continue;
            }
            std::copy_n(mu_before.begin() + static_cast<std::ptrdiff_t>(c * d), d, mu.begin() + c * d);
        }
        release(acc);

        // Converged once the change is at most 1e-7 of the previous value (a NaN change never is); never on the
        // first iteration.
        if (t >= 1 && std::abs(ll - prev) <= C::tol * std::max(std::abs(prev), T(1))) break;
        prev = ll;
    }

    GmmFull<T> out;
    out.labels = first_max_labels<T>(resp, k);
    out.means.resize(k);
    // The mixture, made here as Mixture::full makes it, so that its factors in double are made one covariance at a
    // time and then taken over whole: no second table of them is made. The log weights take the weights and the
    // log-determinants in double.
    std::vector<mixture::Matrix> chol(k);
    std::vector<double> logdets(k);
    mixture::Matrix means(k);
    for (std::size_t c = 0; c < k; ++c) {
        interrupt::poll_for(matrix_values);
        out.means[c].assign(mu.begin() + static_cast<std::ptrdiff_t>(c * d),
                            mu.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
        means[c].assign(out.means[c].begin(), out.means[c].end());
        const covariance::Factor<T> f = covariance::chol_regularized<T>(sigma[c], pooled.scale, C::rel_jitter);
        chol[c].reserve(f.chol.rows());
        for (std::size_t r = 0; r < f.chol.rows(); ++r) chol[c].emplace_back(f.chol[r].begin(), f.chol[r].end());
        logdets[c] = static_cast<double>(f.logdet);
    }
    const double dims = mixture::detail::first_dim(means) * LN_2PI;
    out.mixture.logw.reserve(k);
    for (std::size_t c = 0; c < k; ++c) {
        out.mixture.logw.push_back(std::log(mixture::detail::floored(static_cast<double>(pi[c]))) +
                                   (-0.5) * (logdets[c] + dims));
    }
    out.mixture.kernel.form = Kernel::Full{std::move(means), std::move(chol)};
    out.weights = std::move(pi);
    out.covariances = std::move(sigma);
    out.responsibilities = std::move(resp);
    out.log_likelihood = ll;
    return out;
}

}  // namespace

template <std::floating_point T>
GmmFull<T> FullEm<T>::once(const detail::Pooled<T>& pooled, const model::LeafView<T>& table, std::uint64_t k,
                           std::uint64_t max_iter, std::uint64_t seed) {
    check_components(k, table.size());
    return run(table, pooled, static_cast<std::size_t>(k), max_iter, seed);
}

template <std::floating_point T>
GmmFull<T> FullEm<T>::restarts(const detail::Pooled<T>& pooled, const model::LeafView<T>& table, std::uint64_t k,
                               std::uint64_t max_iter, std::uint64_t seed) {
    check_components(k, table.size());
    return best_of_restarts(
        GMM_FULL_N_INIT, seed,
        [&](std::uint64_t s) { return run(table, pooled, static_cast<std::size_t>(k), max_iter, s); },
        [](const auto& fit) { return sound_log_likelihood(fit); });
}

template <class F>
model::HeadFit<typename F::Scalar> FullHead::fit(std::span<const F> leaves,
                                                 const model::LeafTable<typename F::Scalar>& table,
                                                 const model::HeadSettings& s, const Method::GmmFull& method) {
    using T = typename F::Scalar;
    using Em = FullEm<T>;
    // The moments and the pooled covariance serve every count and restart of the fit; they are built at the first
    // run, after its count is checked.
    std::optional<detail::Pooled<T>> pooled;
    const interrupt::ReleaseOnUnwind moments(pooled);
    const auto shared = [&](std::uint64_t k) -> const detail::Pooled<T>& {
        check_components(k, leaves.size());
        if (!pooled) pooled.emplace(Em::pool(covariance::leaf_moments(leaves)));
        return *pooled;
    };
    return em_head(
        leaves, s, Method(method),
        [&](std::uint64_t k) { return Em::restarts(shared(k), table.view(), k, s.max_iter, s.seed); },
        [&](std::uint64_t k) { return Em::once(shared(k), table.view(), k, s.max_iter, s.seed); });
}

template struct FullEm<float>;
template struct FullEm<double>;

}  // namespace sorvan::gmm

template struct sorvan::model::FitEntry<sorvan::gmm::FullHead, sorvan::Method::GmmFull>;
