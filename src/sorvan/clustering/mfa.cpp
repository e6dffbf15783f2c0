#include "mfa.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/random.hpp"
#include "gmm.hpp"
#include "kmeans.hpp"

namespace sorvan::mfa {
namespace {

using covariance::at_least;
using covariance::dot;

// The constants of one precision: a single-precision fit uses the floats nearest to them.
template <std::floating_point T>
struct Consts {
    static constexpr T floor_share = T(1e-6);  // noise floor, relative to the pooled variance
    static constexpr T rel_jitter = T(1e-9);   // first jitter of a failed factor (scale 1)
    static constexpr T half = T(0.5);
    static constexpr T ln_2pi = static_cast<T>(LN_2PI);
};

// The start: k-means means, equal weights, and per k-means cluster j a factor-analysis start on the cluster's
// scatter H_j about its centre. With var the diagonal of H_j and D = diag(max(var, floor)), the leading directions
// of D^-1/2 H_j D^-1/2 come from a random orthonormal basis after three products (orthonormalised after the first
// two); a direction with Rayleigh quotient lambda becomes the loading D^1/2 u sqrt(max(lambda - 1, floor)), and the
// noise is the variance the loadings leave over, floored. A cluster without mass keeps v_0 as noise and gets the
// random basis scaled to the square root of the floor.
template <class F>
low_rank::Params<typename F::Scalar> start(std::span<const F> features,
                                           const detail::Leaves<typename F::Scalar>& leaves, std::size_t k,
                                           std::size_t q, std::uint64_t seed) {
    using T = typename F::Scalar;
    using Matrix = linalg::Matrix<T>;
    const covariance::LeafMoments<T>& lm = leaves.moments;
    const std::size_t n = lm.size();
    const std::size_t d = lm.d;
    const T floor = leaves.floor;
    const auto km = kmeans::kmeans(features, k, 50, 1, seed);

    low_rank::Params<T> p;
    p.weights.assign(k, T(1) / static_cast<T>(k));
    p.means.assign(km.centers.begin(), km.centers.begin() + static_cast<std::ptrdiff_t>(k * d));
    p.loadings.assign(k, Matrix(q, d));
    p.noise.assign(k * d, leaves.v0);

    // Every component draws its 2 q d uniforms, mass or not, so its basis depends only on seed, j, q and d.
    SplitMix64 rng(seed ^ LOADINGS_TAG);
    const T root_floor = std::sqrt(floor);
    Matrix basis(q, d);
    Matrix product(q, d);
    std::vector<T> var(d);
    std::vector<T> whiten(d);
    for (std::size_t j = 0; j < k; ++j) {
        low_rank::random_basis(rng, basis);
        const std::span<const T> mu(p.means.data() + j * d, d);
        T mass = T(0);
        std::fill(var.begin(), var.end(), T(0));
        for (std::size_t i = 0; i < n; ++i) {
            if (km.labels[i] != j) continue;
            mass = mass + lm.weights[i];
            const std::span<const T> diag = leaves.diagonal(i);
            for (std::size_t t = 0; t < d; ++t) {
                const T diff = lm.mean(i)[t] - mu[t];
                var[t] = var[t] + (diff * diff + diag[t]) * lm.weights[i];
            }
        }
        Matrix& w = p.loadings[j];
        if (mass <= T(0)) {
            for (std::size_t e = 0; e < q * d; ++e) w.values()[e] = basis.values()[e] * root_floor;
            continue;
        }
        for (std::size_t t = 0; t < d; ++t) {
            var[t] = var[t] / mass;
            whiten[t] = T(1) / std::sqrt(at_least(var[t], floor));
        }
        covariance::subspace_products<T>(lm, km.labels, j, mu, mass, whiten, basis, product);
        for (std::size_t a = 0; a < q; ++a) {
            const T lambda = at_least(dot<T>(basis[a], product[a]), T(0));
            const T scale = std::sqrt(at_least(lambda - T(1), floor));
            for (std::size_t t = 0; t < d; ++t) w(a, t) = (basis(a, t) * scale) * std::sqrt(at_least(var[t], floor));
        }
        for (std::size_t t = 0; t < d; ++t) {
            T explained = T(0);
            for (std::size_t a = 0; a < q; ++a) explained = explained + w(a, t) * w(a, t);
            p.noise[j * d + t] = at_least(var[t] - explained, floor);
        }
    }
    return p;
}

template <class F>
Mfa<typename F::Scalar> run(std::span<const F> features, const detail::Leaves<typename F::Scalar>& leaves,
                            std::size_t k, std::uint64_t rank, std::uint64_t max_iter, std::uint64_t seed) {
    using T = typename F::Scalar;
    const std::size_t d = leaves.moments.d;
    return low_rank::run<Mfa<T>>(
        start(features, leaves, k, covariance::latent_rank(d, rank), seed), leaves.moments.size(), max_iter,
        [&](low_rank::Params<T>& p, std::vector<T>& resp) { return detail::iterate(leaves, p, resp); },
        [&](Mfa<T>& out, low_rank::Params<T>& p, const std::vector<Mixture::Rows<T>>& loadings) {
            out.noise = gmm::split_rows<T>(p.noise, k, d);
            out.mixture = Mixture::factor_analysis<T>(p.weights, out.means, loadings, out.noise);
        });
}

}  // namespace

namespace detail {

template <std::floating_point T>
Leaves<T> prepare(covariance::LeafMoments<T> moments) {
    const std::size_t d = moments.d;
    Leaves<T> out;
    out.diagonals.reserve(moments.size() * d);
    std::vector<T> traces;
    traces.reserve(moments.size());
    for (const SecondMoment<T>& s : moments.moments) {
        const std::vector<T> diag = s.diagonal(d);
        T trace = T(0);
        for (const T v : diag) trace = trace + v;
        traces.push_back(trace);
        out.diagonals.insert(out.diagonals.end(), diag.begin(), diag.end());
    }
    out.v0 = covariance::pooled_variance<T>(moments, traces);
    out.floor = Consts<T>::floor_share * out.v0;
    out.moments = std::move(moments);
    return out;
}

template <std::floating_point T>
T iterate(const Leaves<T>& leaves, low_rank::Params<T>& params, std::vector<T>& responsibilities) {
    using C = Consts<T>;
    using Matrix = linalg::Matrix<T>;
    const covariance::LeafMoments<T>& lm = leaves.moments;
    const std::size_t n = lm.size();
    const std::size_t d = lm.d;
    const std::size_t k = params.weights.size();
    const std::size_t q = k == 0 ? 0 : params.loadings.front().rows();
    require(params.means.size() == k * d && params.loadings.size() == k && params.noise.size() == k * d,
            "mfa: one mean, loading matrix and noise row per weight");
    responsibilities.resize(n * k);

    // Component factors: U = Psi^-1 W (rows), M = I + W U^T factored as it stands or with growing jitter, and
    // norm = ln det Sigma + d ln 2 pi with ln det Sigma = ln det M + sum of ln Psi.
    const T dim_term = static_cast<T>(d) * C::ln_2pi;
    std::vector<Matrix> scaled(k, Matrix(q, d));
    std::vector<Matrix> chol(k);
    std::vector<Matrix> minv(k);
    std::vector<T> norm(k);
    std::vector<T> log_pi(k);
    std::vector<char> scaled_finite(k);
    std::vector<char> minv_finite(k);
    std::vector<char> noise_positive(k);
    Matrix m(q, q);
    for (std::size_t j = 0; j < k; ++j) {
        const Matrix& w = params.loadings[j];
        const T* psi = params.noise.data() + j * d;
        Matrix& u = scaled[j];
        for (std::size_t a = 0; a < q; ++a) {
            for (std::size_t t = 0; t < d; ++t) u(a, t) = w(a, t) / psi[t];
        }
        for (std::size_t a = 0; a < q; ++a) {
            for (std::size_t b = 0; b <= a; ++b) m(a, b) = m(b, a) = dot<T>(w[a], u[b]);
            m(a, a) = m(a, a) + T(1);
        }
        covariance::Factor<T> f = covariance::chol_or_regularized<T>(m, T(1), C::rel_jitter);
        T log_psi = T(0);
        for (std::size_t t = 0; t < d; ++t) log_psi = log_psi + std::log(psi[t]);
        norm[j] = (f.logdet + log_psi) + dim_term;
        minv[j] = linalg::inv_from_chol<T>(f.chol);
        chol[j] = std::move(f.chol);
        log_pi[j] = std::log(params.weights[j]);
        scaled_finite[j] = gmm::all_finite<T>(u.values());
        minv_finite[j] = gmm::all_finite<T>(minv[j].values());
        noise_positive[j] = std::all_of(psi, psi + d, [](T v) { return v > T(0); });
    }

    // E-step, with the M-step sums of each leaf: mass, mean sum, the diagonal sum sum c diag(S_i) and the rows sum
    // c S_i U_j, c = w_i r_ij.
    std::vector<low_rank::Columns<T>> columns;
    columns.reserve(k);
    bool zero_only = lm.all_zero();
    for (std::size_t j = 0; j < k; ++j) {
        columns.emplace_back(scaled[j]);
        zero_only = zero_only && scaled_finite[j] && minv_finite[j];
    }
    struct Scratch {
        std::vector<T> e;
        std::vector<T> z;
    };
    low_rank::Sums<T> sums(k, q, d);
    std::vector<T> diag_sums(k * d, T(0));
    const T ll = low_rank::e_step<T>(
        lm, k, q, zero_only, responsibilities, sums, [&] { return Scratch{std::vector<T>(d), std::vector<T>(q)}; },
        [&](std::size_t i, Scratch& s, Matrix* products, char* zero, T* scores) {
            const std::span<const T> mi = lm.mean(i);
            const std::span<const T> di = leaves.diagonal(i);
            // A moment that is zero throughout has a zero diagonal: +0 over a positive variance adds +0 to `within`.
            const bool zero_moment = lm.zeros_of(i) == covariance::MomentZeros::All;
            for (std::size_t j = 0; j < k; ++j) {
                const T* mu = params.means.data() + j * d;
                const T* psi = params.noise.data() + j * d;
                T sq = T(0);
                T within = T(0);
                if (zero_moment && noise_positive[j]) {
                    for (std::size_t t = 0; t < d; ++t) {
                        s.e[t] = mi[t] - mu[t];
                        sq = sq + (s.e[t] * s.e[t]) / psi[t];
                    }
                } else {
                    for (std::size_t t = 0; t < d; ++t) {
                        s.e[t] = mi[t] - mu[t];
                        sq = sq + (s.e[t] * s.e[t]) / psi[t];
                        within = within + di[t] / psi[t];
                    }
                }
                columns[j].dots(s.e, s.z.data());
                const T correction = low_rank::within_products<T>(lm, i, scaled[j], scaled_finite[j], minv[j],
                                                                  minv_finite[j], products ? products + j : nullptr,
                                                                  zero[j]);
                // (m - mu)^T Sigma^-1 (m - mu) = e^T Psi^-1 e - z^T M^-1 z and tr(Sigma^-1 S_i) =
                // tr(Psi^-1 S_i) - tr(M^-1 U S_i U^T) (Woodbury); differences below 0 are rounding and count as 0.
                const T quad = at_least(sq - linalg::mahalanobis_sq_from_chol<T>(chol[j], s.z), T(0));
                const T tr = at_least(within - correction, T(0));
                scores[j] = (log_pi[j] - C::half * (norm[j] + quad)) - C::half * tr;
            }
        },
        [&](std::size_t i, T lse) { return lse * lm.weights[i]; },
        [&](std::size_t j, std::size_t i, T c, bool) {
            // c times a zero diagonal changes no sum.
            if (lm.zeros_of(i) == covariance::MomentZeros::All && std::isfinite(c)) return;
            const std::span<const T> di = leaves.diagonal(i);
            T* dj = diag_sums.data() + j * d;
            for (std::size_t t = 0; t < d; ++t) dj[t] = dj[t] + c * di[t];
        });

    // M-step: weights and means, then the between-leaf part of every scatter about the new means, against the old
    // U: diagonal c e_t^2 and rows c e (u_a . e).
    gmm::update_weights_and_means<T>(sums.mass, sums.mean_sums, d, params.weights, params.means);
    low_rank::add_between_leaf<T>(lm, responsibilities, params.means, columns, q, sums.rows,
                                  [&](std::size_t j, T c, std::span<const T> diff) {
                                      T* dj = diag_sums.data() + j * d;
                                      for (std::size_t t = 0; t < d; ++t) dj[t] = dj[t] + (c * diff[t]) * diff[t];
                                  });

    // Loadings and noise: with S the component scatter (rows SU = U S after the division by the mass), M = I + W U^T
    // and H = M + U S U^T, the new loadings are X^T SU with X = H^-1 M through one q x q factor, and the new noise
    // is diag(S) - diag(W'^T M^-1 SU), floored. A component whose mass is 0 or below keeps its loadings and noise;
    // a NaN mass recomputes them. So does a component whose update fails: H did not factor (the identity that
    // stands in for its factor solves nothing), or a new value is not finite.
    std::vector<Matrix> loadings = params.loadings;
    std::vector<T> noise = params.noise;
    Matrix system(q, q);
    Matrix solved(q, q);
    for (std::size_t j = 0; j < k; ++j) {
        const T mass = sums.mass[j];
        if (mass <= T(0)) continue;
        Matrix& su = sums.rows[j];
        for (T& v : su.values()) v = v / mass;
        T* dj = diag_sums.data() + j * d;
        for (std::size_t t = 0; t < d; ++t) dj[t] = dj[t] / mass;
        T* psi_new = noise.data() + j * d;
        if (q == 0) {
            for (std::size_t t = 0; t < d; ++t) psi_new[t] = at_least(dj[t], leaves.floor);
            if (!gmm::all_finite<T>(std::span<const T>(psi_new, d))) {
                std::copy_n(params.noise.data() + j * d, d, psi_new);
            }
            continue;
        }
        const Matrix& w = params.loadings[j];
        const Matrix& u = scaled[j];
        const auto m_entry = [&](std::size_t a, std::size_t b) {
            const T g = dot<T>(w[a], u[b]);
            return a == b ? g + T(1) : g;
        };
        for (std::size_t a = 0; a < q; ++a) {
            for (std::size_t b = 0; b <= a; ++b) system(a, b) = system(b, a) = dot<T>(u[b], su[a]) + m_entry(a, b);
        }
        const covariance::Factor<T> h = covariance::chol_or_regularized<T>(system, T(1), C::rel_jitter);
        if (h.fallback) continue;
        low_rank::solve_columns<T>(h.chol, m_entry, false, solved);
        Matrix& wn = loadings[j];
        low_rank::loadings_from<T>(su, solved, wn);
        for (std::size_t t = 0; t < d; ++t) {
            T explained = T(0);
            for (std::size_t b = 0; b < q; ++b) {
                T r = T(0);
                for (std::size_t a = 0; a < q; ++a) r = r + minv[j](b, a) * su(a, t);
                explained = explained + r * wn(b, t);
            }
            psi_new[t] = at_least(dj[t] - explained, leaves.floor);
        }
        if (!gmm::all_finite<T>(wn.values()) || !gmm::all_finite<T>(std::span<const T>(psi_new, d))) {
            wn = params.loadings[j];
            std::copy_n(params.noise.data() + j * d, d, psi_new);
        }
    }
    params.loadings = std::move(loadings);
    params.noise = std::move(noise);
    return ll;
}

template Leaves<float> prepare<float>(covariance::LeafMoments<float>);
template Leaves<double> prepare<double>(covariance::LeafMoments<double>);
template float iterate<float>(const Leaves<float>&, low_rank::Params<float>&, std::vector<float>&);
template double iterate<double>(const Leaves<double>&, low_rank::Params<double>&, std::vector<double>&);

}  // namespace detail

template <class F>
Mfa<typename F::Scalar> mfa_once(std::span<const F> leaves, std::uint64_t k, std::uint64_t rank,
                                 std::uint64_t max_iter, std::uint64_t seed) {
    return low_rank::fit_once(leaves, k, seed, detail::prepare<typename F::Scalar>, [&](const auto& prepared, auto s) {
        return run(leaves, prepared, static_cast<std::size_t>(k), rank, max_iter, s);
    });
}

template <class F>
Mfa<typename F::Scalar> mfa(std::span<const F> leaves, std::uint64_t k, std::uint64_t rank, std::uint64_t max_iter,
                            std::uint64_t seed) {
    return low_rank::fit_restarts(leaves, k, MFA_N_INIT, seed, detail::prepare<typename F::Scalar>,
                                  [&](const auto& prepared, auto s) {
                                      return run(leaves, prepared, static_cast<std::size_t>(k), rank, max_iter, s);
                                  });
}

template <class F>
model::HeadFit<typename F::Scalar> MfaHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                const Method::Mfa& method) {
    return gmm::em_head(
        leaves, s, Method(method), [&](std::uint64_t k) { return mfa(leaves, k, method.rank, s.max_iter, s.seed); },
        [&](std::uint64_t k) { return mfa_once(leaves, k, method.rank, s.max_iter, s.seed); });
}

template Mfa<float> mfa_once(std::span<const Spherical<float>>, std::uint64_t, std::uint64_t, std::uint64_t,
                             std::uint64_t);
template Mfa<float> mfa(std::span<const Spherical<float>>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template Mfa<double> mfa_once(std::span<const Spherical<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                              std::uint64_t);
template Mfa<double> mfa(std::span<const Spherical<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                         std::uint64_t);
template Mfa<float> mfa_once(std::span<const Diagonal<float>>, std::uint64_t, std::uint64_t, std::uint64_t,
                             std::uint64_t);
template Mfa<float> mfa(std::span<const Diagonal<float>>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template Mfa<double> mfa_once(std::span<const Diagonal<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                              std::uint64_t);
template Mfa<double> mfa(std::span<const Diagonal<double>>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template Mfa<float> mfa_once(std::span<const Full<float>>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template Mfa<float> mfa(std::span<const Full<float>>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template Mfa<double> mfa_once(std::span<const Full<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                              std::uint64_t);
template Mfa<double> mfa(std::span<const Full<double>>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template Mfa<float> mfa_once(std::span<const FdSketch<float>>, std::uint64_t, std::uint64_t, std::uint64_t,
                             std::uint64_t);
template Mfa<float> mfa(std::span<const FdSketch<float>>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template Mfa<double> mfa_once(std::span<const FdSketch<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                              std::uint64_t);
template Mfa<double> mfa(std::span<const FdSketch<double>>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);

}  // namespace sorvan::mfa

template struct sorvan::model::FitEntry<sorvan::mfa::MfaHead, sorvan::Method::Mfa>;
