#include "mppca.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/random.hpp"
#include "gmm.hpp"
#include "kmeans.hpp"

namespace sorvan::mppca {
namespace {

using covariance::at_least;
using covariance::dot;

// The constants of one precision: a single-precision fit uses the floats nearest to them.
template <std::floating_point T>
struct Consts {
    static constexpr T floor_share = T(1e-6);  // noise floor, relative to the pooled variance
    static constexpr T rel_jitter = T(1e-9);   // first jitter of a failed factor, relative to the pooled variance
    static constexpr T half = T(0.5);
    static constexpr T ln_2pi = static_cast<T>(LN_2PI);
};

// W W^T + s2 I over the rows of W, from its lower triangle.
template <std::floating_point T>
void small_gram(const linalg::Matrix<T>& w, T s2, linalg::Matrix<T>& out) {
    const std::size_t q = w.rows();
    for (std::size_t a = 0; a < q; ++a) {
        for (std::size_t b = 0; b <= a; ++b) out(a, b) = out(b, a) = dot<T>(w[a], w[b]);
        out(a, a) = out(a, a) + s2;
    }
}

// The start: k-means means, equal weights, and per k-means cluster j the probabilistic-PCA closed form on the
// cluster's scatter H_j = (1 / N_j) sum_i w_i (S_i + e_i e_i^T), e_i = m_i - mu_j, whose leading directions come
// from a random orthonormal basis after three products with H_j (orthonormalised after the first two). A
// cluster without mass keeps v_0 as noise and gets the random basis scaled to the noise floor.
template <class F>
low_rank::Params<typename F::Scalar> start(std::span<const F> features,
                                           const detail::Leaves<typename F::Scalar>& leaves, std::size_t k,
                                           std::size_t q, std::uint64_t seed) {
    using T = typename F::Scalar;
    using Matrix = linalg::Matrix<T>;
    const covariance::LeafMoments<T>& lm = leaves.moments;
    const std::size_t n = lm.size();
    const std::size_t d = lm.d;
    const auto km = kmeans::kmeans(features, k, 50, 1, seed);

    low_rank::Params<T> p;
    p.weights.assign(k, T(1) / static_cast<T>(k));
    p.means.assign(km.centers.begin(), km.centers.begin() + static_cast<std::ptrdiff_t>(k * d));
    p.loadings.assign(k, Matrix(q, d));
    p.noise.assign(k, leaves.v0);

    // Every component draws its 2 q d uniforms, mass or not, so its basis depends only on seed, j, q and d.
    SplitMix64 rng(seed ^ LOADINGS_TAG);
    const T root_floor = std::sqrt(leaves.floor);
    const T free_dims = static_cast<T>(d) - static_cast<T>(q);
    Matrix basis(q, d);
    Matrix product(q, d);
    std::vector<T> lambda(q);
    for (std::size_t j = 0; j < k; ++j) {
        low_rank::random_basis(rng, basis);
        const std::span<const T> mu(p.means.data() + j * d, d);
        T mass = T(0);
        T spread = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            if (km.labels[i] != j) continue;
            mass = mass + lm.weights[i];
            T e = T(0);
            for (std::size_t t = 0; t < d; ++t) {
                const T diff = lm.mean(i)[t] - mu[t];
                e = e + diff * diff;
            }
            spread = spread + (e + leaves.traces[i]) * lm.weights[i];
        }
        Matrix& w = p.loadings[j];
        if (mass <= T(0)) {
            for (std::size_t e = 0; e < q * d; ++e) w.values()[e] = basis.values()[e] * root_floor;
            continue;
        }
        const T trace = spread / mass;
        covariance::subspace_products<T>(lm, km.labels, j, mu, mass, {}, basis, product);
        T kept = T(0);
        for (std::size_t a = 0; a < q; ++a) {
            lambda[a] = at_least(dot<T>(basis[a], product[a]), T(0));
            kept = kept + lambda[a];
        }
        const T s2 = free_dims > T(0) ? at_least((trace - kept) / free_dims, leaves.floor) : leaves.floor;
        for (std::size_t a = 0; a < q; ++a) {
            const T scale = std::sqrt(at_least(lambda[a] - s2, leaves.floor));
            for (std::size_t t = 0; t < d; ++t) w(a, t) = basis(a, t) * scale;
        }
        p.noise[j] = s2;
    }
    return p;
}

template <class F>
Mppca<typename F::Scalar> run(std::span<const F> features, const detail::Leaves<typename F::Scalar>& leaves,
                              std::size_t k, std::uint64_t rank, std::uint64_t max_iter, std::uint64_t seed) {
    using T = typename F::Scalar;
    const std::size_t q = covariance::latent_rank(leaves.moments.d, rank);
    return low_rank::run<Mppca<T>>(
        start(features, leaves, k, q, seed), leaves.moments.size(), max_iter,
        [&](low_rank::Params<T>& p, std::vector<T>& resp) { return detail::iterate(leaves, p, resp); },
        [](Mppca<T>& out, low_rank::Params<T>& p, const std::vector<Mixture::Rows<T>>& loadings) {
            out.mixture = Mixture::low_rank<T>(p.weights, out.means, loadings, p.noise);
            out.noise = std::move(p.noise);
        });
}

}  // namespace

namespace detail {

template <std::floating_point T>
Leaves<T> prepare(covariance::LeafMoments<T> moments) {
    Leaves<T> out;
    out.traces.reserve(moments.size());
    for (const SecondMoment<T>& s : moments.moments) out.traces.push_back(s.trace());
    out.v0 = covariance::pooled_variance<T>(moments, out.traces);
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
    require(params.means.size() == k * d && params.loadings.size() == k && params.noise.size() == k,
            "mppca: one mean, loading matrix and noise per weight");
    responsibilities.resize(n * k);

    // Component factors: M = W W^T + s2 I, factored as it stands or with growing jitter, and
    // norm = ln det Sigma + d ln 2 pi with ln det Sigma = (d - q) ln s2 + ln det M.
    const T free_dims = static_cast<T>(d) - static_cast<T>(q);
    const T dim_term = static_cast<T>(d) * C::ln_2pi;
    std::vector<Matrix> chol(k);
    std::vector<Matrix> minv(k);
    std::vector<T> norm(k);
    std::vector<T> inv_s2(k);
    std::vector<T> log_pi(k);
    std::vector<char> loadings_finite(k);
    std::vector<char> minv_finite(k);
    Matrix m(q, q);
    for (std::size_t j = 0; j < k; ++j) {
        const T s2 = params.noise[j];
        small_gram(params.loadings[j], s2, m);
        covariance::Factor<T> f = covariance::chol_or_regularized<T>(m, leaves.v0, C::rel_jitter);
        norm[j] = (std::log(s2) * free_dims + f.logdet) + dim_term;
        minv[j] = linalg::inv_from_chol<T>(f.chol);
        chol[j] = std::move(f.chol);
        inv_s2[j] = T(1) / s2;
        loadings_finite[j] = gmm::all_finite<T>(params.loadings[j].values());
        minv_finite[j] = gmm::all_finite<T>(minv[j].values());
        log_pi[j] = std::log(params.weights[j]);
    }

    // E-step, with the M-step sums of each leaf: mass, mean sum, the trace sum T_j = sum c t_i and the rows
    // K_j = sum c S_i W_j, c = w_i r_ij.
    std::vector<low_rank::Columns<T>> columns;
    columns.reserve(k);
    bool zero_only = lm.all_zero();
    for (std::size_t j = 0; j < k; ++j) {
        columns.emplace_back(params.loadings[j]);
        zero_only = zero_only && loadings_finite[j] && minv_finite[j];
    }
    struct Scratch {
        std::vector<T> e;
        std::vector<T> y;
    };
    low_rank::Sums<T> sums(k, q, d);
    std::vector<T> trace_sums(k, T(0));
    const T ll = low_rank::e_step<T>(
        lm, k, q, zero_only, responsibilities, sums, [&] { return Scratch{std::vector<T>(d), std::vector<T>(q)}; },
        [&](std::size_t i, Scratch& s, Matrix* products, char* zero, T* scores) {
            const std::span<const T> mi = lm.mean(i);
            const T ti = leaves.traces[i];
            for (std::size_t j = 0; j < k; ++j) {
                const T* mu = params.means.data() + j * d;
                T sq = T(0);
                for (std::size_t t = 0; t < d; ++t) {
                    s.e[t] = mi[t] - mu[t];
                    sq = sq + s.e[t] * s.e[t];
                }
                columns[j].dots(s.e, s.y.data());
                // (m - mu)^T Sigma^-1 (m - mu) = (|e|^2 - y^T M^-1 y) / s2, and tr(Sigma^-1 S_i) =
                // (t_i - tr(M^-1 W^T S_i W)) / s2 (Woodbury); differences below 0 are rounding and count as 0.
                const T quad = at_least(sq - linalg::mahalanobis_sq_from_chol<T>(chol[j], s.y), T(0)) * inv_s2[j];
                const T u = low_rank::within_products<T>(lm, i, params.loadings[j], loadings_finite[j], minv[j],
                                                         minv_finite[j], products ? products + j : nullptr, zero[j]);
                const T tr = at_least(ti - u, T(0)) * inv_s2[j];
                scores[j] = (log_pi[j] - C::half * (quad + norm[j])) - C::half * tr;
            }
        },
        [&](std::size_t i, T lse) { return lm.weights[i] * lse; },
        [&](std::size_t j, std::size_t i, T c, bool) { trace_sums[j] = trace_sums[j] + c * leaves.traces[i]; });

    // M-step: weights and means, then the between-leaf part of every scatter about the new means, against the old
    // loadings: T_j += c |e|^2 and K_j += c e (w_a . e).
    gmm::update_weights_and_means<T>(sums.mass, sums.mean_sums, d, params.weights, params.means);
    low_rank::add_between_leaf<T>(lm, responsibilities, params.means, columns, q, sums.rows,
                                  [&](std::size_t j, T c, std::span<const T> diff) {
                                      trace_sums[j] = trace_sums[j] + c * dot<T>(diff, diff);
                                  });

    // Loadings and noise: with Z = H W (the scatter H applied to the old loadings, rows of K / N) and
    // M = W^T W + s2 I, W' = Z (Z^T W + s2 M)^-1 M through one q x q factor, and s2' = (tr H - tr(M^-1 W'^T Z)) / d,
    // floored. A component without positive mass (a NaN one included) keeps its loadings and noise, and so does
    // one whose update fails: the system did not factor (the identity that stands in for its factor solves
    // nothing), or a new value is not finite.
    std::vector<Matrix> loadings = params.loadings;
    std::vector<T> noise = params.noise;
    Matrix system(q, q);
    Matrix solved(q, q);
    for (std::size_t j = 0; j < k; ++j) {
        const T mass = sums.mass[j];
        if (!(mass > T(0))) continue;
        Matrix& z = sums.rows[j];
        for (T& v : z.values()) v = v / mass;
        const T trace = trace_sums[j] / mass;
        if (q == 0) {
            noise[j] = at_least(trace / static_cast<T>(d), leaves.floor);
            if (!std::isfinite(noise[j])) noise[j] = params.noise[j];
            continue;
        }
        const Matrix& w = params.loadings[j];
        const T s2 = params.noise[j];
        const auto m_entry = [&](std::size_t a, std::size_t b) {
            const T g = dot<T>(w[a], w[b]);
            return a == b ? g + s2 : g;
        };
        for (std::size_t a = 0; a < q; ++a) {
            for (std::size_t b = 0; b <= a; ++b) system(a, b) = system(b, a) = dot<T>(w[a], z[b]) + s2 * m_entry(a, b);
        }
        const covariance::Factor<T> h = covariance::chol_or_regularized<T>(system, leaves.v0, C::rel_jitter);
        if (h.fallback) continue;
        low_rank::solve_columns<T>(h.chol, m_entry, true, solved);
        Matrix& wn = loadings[j];
        low_rank::loadings_from<T>(z, solved, wn);
        T explained = T(0);
        for (std::size_t a = 0; a < q; ++a) {
            for (std::size_t b = 0; b < q; ++b) explained = explained + minv[j](a, b) * dot<T>(wn[b], z[a]);
        }
        noise[j] = at_least((trace - explained) / static_cast<T>(d), leaves.floor);
        if (!gmm::all_finite<T>(wn.values()) || !std::isfinite(noise[j])) {
            wn = params.loadings[j];
            noise[j] = params.noise[j];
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
Mppca<typename F::Scalar> mppca_once(std::span<const F> leaves, std::uint64_t k, std::uint64_t rank,
                                     std::uint64_t max_iter, std::uint64_t seed) {
    return low_rank::fit_once(leaves, k, seed, detail::prepare<typename F::Scalar>, [&](const auto& prepared, auto s) {
        return run(leaves, prepared, static_cast<std::size_t>(k), rank, max_iter, s);
    });
}

template <class F>
Mppca<typename F::Scalar> mppca(std::span<const F> leaves, std::uint64_t k, std::uint64_t rank,
                                std::uint64_t max_iter, std::uint64_t seed) {
    return low_rank::fit_restarts(leaves, k, MPPCA_N_INIT, seed, detail::prepare<typename F::Scalar>,
                                  [&](const auto& prepared, auto s) {
                                      return run(leaves, prepared, static_cast<std::size_t>(k), rank, max_iter, s);
                                  });
}

template <class F>
model::HeadFit<typename F::Scalar> MppcaHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                  const Method::Mppca& method) {
    return gmm::em_head(
        leaves, s, Method(method), [&](std::uint64_t k) { return mppca(leaves, k, method.rank, s.max_iter, s.seed); },
        [&](std::uint64_t k) { return mppca_once(leaves, k, method.rank, s.max_iter, s.seed); });
}

template Mppca<float> mppca_once(std::span<const Spherical<float>>, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t);
template Mppca<float> mppca(std::span<const Spherical<float>>, std::uint64_t, std::uint64_t, std::uint64_t,
                            std::uint64_t);
template Mppca<double> mppca_once(std::span<const Spherical<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                                  std::uint64_t);
template Mppca<double> mppca(std::span<const Spherical<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                             std::uint64_t);
template Mppca<float> mppca_once(std::span<const Diagonal<float>>, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t);
template Mppca<float> mppca(std::span<const Diagonal<float>>, std::uint64_t, std::uint64_t, std::uint64_t,
                            std::uint64_t);
template Mppca<double> mppca_once(std::span<const Diagonal<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                                  std::uint64_t);
template Mppca<double> mppca(std::span<const Diagonal<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                             std::uint64_t);
template Mppca<float> mppca_once(std::span<const Full<float>>, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t);
template Mppca<float> mppca(std::span<const Full<float>>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template Mppca<double> mppca_once(std::span<const Full<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                                  std::uint64_t);
template Mppca<double> mppca(std::span<const Full<double>>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template Mppca<float> mppca_once(std::span<const FdSketch<float>>, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t);
template Mppca<float> mppca(std::span<const FdSketch<float>>, std::uint64_t, std::uint64_t, std::uint64_t,
                            std::uint64_t);
template Mppca<double> mppca_once(std::span<const FdSketch<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                                  std::uint64_t);
template Mppca<double> mppca(std::span<const FdSketch<double>>, std::uint64_t, std::uint64_t, std::uint64_t,
                             std::uint64_t);

}  // namespace sorvan::mppca

template struct sorvan::model::FitEntry<sorvan::mppca::MppcaHead, sorvan::Method::Mppca>;
