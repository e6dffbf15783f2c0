#include "mppca.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "../fault.hpp"
#include "../random.hpp"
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
    static constexpr T tol = T(1e-7);
    static constexpr T half = T(0.5);
    static constexpr T ln_2pi = static_cast<T>(LN_2PI);
};

void check_preconditions(std::uint64_t k, std::size_t n_leaves) {
    if (k == 0) fault("k must be >= 1");
    if (n_leaves < k) fault("need at least k features");
}

// q = min(d - 1, rank), with d - 1 taken as 0 when d is 0.
std::size_t latent_rank(std::size_t d, std::uint64_t rank) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(d == 0 ? 0 : d - 1, rank));
}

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
detail::Params<typename F::Scalar> start(std::span<const F> features, const detail::Leaves<typename F::Scalar>& leaves,
                                         std::size_t k, std::size_t q, std::uint64_t seed) {
    using T = typename F::Scalar;
    using Matrix = linalg::Matrix<T>;
    const covariance::LeafMoments<T>& lm = leaves.moments;
    const std::size_t n = lm.size();
    const std::size_t d = lm.d;
    const auto km = kmeans::kmeans(features, k, 50, 1, seed);

    detail::Params<T> p;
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
    std::vector<T> delta(d);
    std::vector<T> lambda(q);
    for (std::size_t j = 0; j < k; ++j) {
        for (T& v : basis.values()) v = static_cast<T>(rng.normal());
        linalg::orthonormalize(basis.values(), q, d);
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
        for (int pass = 0; pass < 3; ++pass) {
            std::fill(product.values().begin(), product.values().end(), T(0));
            for (std::size_t i = 0; i < n; ++i) {
                if (km.labels[i] != j) continue;
                for (std::size_t t = 0; t < d; ++t) delta[t] = lm.mean(i)[t] - mu[t];
                covariance::accumulate_scatter_rows<T>(basis, lm.moments[i], delta, product, lm.weights[i] / mass);
            }
            if (pass == 2) break;  // the basis stays the one this product used
            linalg::orthonormalize(product.values(), q, d);
            std::swap(basis, product);
        }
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
    const std::size_t n = leaves.moments.size();
    const std::size_t d = leaves.moments.d;
    const std::size_t q = latent_rank(d, rank);
    detail::Params<T> p = start(features, leaves, k, q, seed);

    std::vector<T> resp(n * k, T(0));
    T ll = -std::numeric_limits<T>::infinity();
    T prev = ll;
    for (std::uint64_t t = 0; t < max_iter; ++t) {
        ll = detail::iterate(leaves, p, resp);
        // Converged once the change is at most 1e-7 of the previous value (at least 1); a NaN change never is.
        if (t >= 1 && std::abs(ll - prev) <= Consts<T>::tol * at_least(std::abs(prev), T(1))) break;
        prev = ll;
    }

    Mppca<T> out;
    out.labels = gmm::first_max_labels<T>(resp, k);
    out.means.resize(k);
    std::vector<Mixture::Rows<T>> loading_rows(k);
    for (std::size_t j = 0; j < k; ++j) {
        out.means[j].assign(p.means.begin() + static_cast<std::ptrdiff_t>(j * d),
                            p.means.begin() + static_cast<std::ptrdiff_t>((j + 1) * d));
        loading_rows[j] = p.loadings[j].to_rows();
    }
    out.mixture = Mixture::low_rank<T>(p.weights, out.means, loading_rows, p.noise);
    out.responsibilities = std::move(resp);
    out.weights = std::move(p.weights);
    out.loadings = std::move(p.loadings);
    out.noise = std::move(p.noise);
    out.log_likelihood = ll;
    return out;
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
T iterate(const Leaves<T>& leaves, Params<T>& params, std::vector<T>& responsibilities) {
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
    Matrix m(q, q);
    for (std::size_t j = 0; j < k; ++j) {
        const T s2 = params.noise[j];
        small_gram(params.loadings[j], s2, m);
        covariance::Factor<T> f = covariance::chol_or_regularized<T>(m, leaves.v0, C::rel_jitter);
        norm[j] = (std::log(s2) * free_dims + f.logdet) + dim_term;
        minv[j] = linalg::inv_from_chol<T>(f.chol);
        chol[j] = std::move(f.chol);
        inv_s2[j] = T(1) / s2;
        log_pi[j] = std::log(params.weights[j]);
    }

    // E-step, with the M-step sums of each leaf added as soon as its responsibilities are known: mass N_j, mean sum
    // F_j, trace sum T_j = sum c t_i and K_j = sum c S_i W_j (rows: loading vectors), c = w_i r_ij.
    std::vector<T> mass(k, T(0));
    std::vector<T> mean_sums(k * d, T(0));
    std::vector<T> trace_sums(k, T(0));
    std::vector<Matrix> scatter_rows(k, Matrix(q, d));
    std::vector<Matrix> products(k, Matrix(q, d));  // S_i W_j of the current leaf, per component
    std::vector<T> scores(k);
    std::vector<T> e(d);
    std::vector<T> y(q);
    T ll = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const T> mi = lm.mean(i);
        const SecondMoment<T>& si = lm.moments[i];
        const T ti = leaves.traces[i];
        for (std::size_t j = 0; j < k; ++j) {
            const T* mu = params.means.data() + j * d;
            T sq = T(0);
            for (std::size_t t = 0; t < d; ++t) {
                e[t] = mi[t] - mu[t];
                sq = sq + e[t] * e[t];
            }
            const Matrix& w = params.loadings[j];
            for (std::size_t a = 0; a < q; ++a) y[a] = dot<T>(w[a], e);
            // (m - mu)^T Sigma^-1 (m - mu) = (|e|^2 - y^T M^-1 y) / s2, and tr(Sigma^-1 S_i) =
            // (t_i - tr(M^-1 W^T S_i W)) / s2 (Woodbury); differences below 0 are rounding and count as 0.
            const T quad = at_least(sq - linalg::mahalanobis_sq_from_chol<T>(chol[j], y), T(0)) * inv_s2[j];
            Matrix& pij = products[j];
            std::fill(pij.values().begin(), pij.values().end(), T(0));
            si.add_mul_rows(w, T(1), pij);
            T u = T(0);
            for (std::size_t a = 0; a < q; ++a) {
                for (std::size_t b = 0; b < q; ++b) u = u + minv[j](a, b) * dot<T>(w[b], pij[a]);
            }
            const T tr = at_least(ti - u, T(0)) * inv_s2[j];
            scores[j] = (log_pi[j] - C::half * (quad + norm[j])) - C::half * tr;
        }
        const T* ri = responsibilities.data() + i * k;
        ll = ll + lm.weights[i] * gmm::normalise_scores<T>(scores, responsibilities.data() + i * k);
        for (std::size_t j = 0; j < k; ++j) {
            const T c = ri[j] * lm.weights[i];
            mass[j] = mass[j] + c;
            T* fj = mean_sums.data() + j * d;
            for (std::size_t t = 0; t < d; ++t) fj[t] = fj[t] + c * mi[t];
            trace_sums[j] = trace_sums[j] + c * ti;
            T* kj = scatter_rows[j].data();
            const T* pij = products[j].data();
            for (std::size_t x = 0; x < q * d; ++x) kj[x] = kj[x] + c * pij[x];
        }
    }

    // M-step: weights and means; a component without positive mass gets weight 0 and keeps its mean.
    T total = T(0);
    for (const T v : mass) total = total + v;
    std::vector<T> means = params.means;
    for (std::size_t j = 0; j < k; ++j) {
        if (!(mass[j] > T(0))) {
            params.weights[j] = T(0);
            continue;
        }
        params.weights[j] = mass[j] / total;
        for (std::size_t t = 0; t < d; ++t) means[j * d + t] = mean_sums[j * d + t] / mass[j];
    }

    // The between-leaf part of every scatter about the new means: T_j += c |e|^2 and K_j += c e (w_a . e) with the
    // old loadings.
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const T> mi = lm.mean(i);
        const T* ri = responsibilities.data() + i * k;
        for (std::size_t j = 0; j < k; ++j) {
            const T c = lm.weights[i] * ri[j];
            if (c <= T(0)) continue;  // a NaN weight is not skipped
            const T* mu = means.data() + j * d;
            for (std::size_t t = 0; t < d; ++t) e[t] = mi[t] - mu[t];
            trace_sums[j] = trace_sums[j] + c * dot<T>(e, e);
            const Matrix& w = params.loadings[j];
            Matrix& kj = scatter_rows[j];
            for (std::size_t a = 0; a < q; ++a) {
                const T g = c * dot<T>(w[a], e);
                if (g == T(0)) continue;
                for (std::size_t t = 0; t < d; ++t) kj(a, t) = e[t] * g + kj(a, t);
            }
        }
    }

    // Loadings and noise: with Z = H W (the scatter H applied to the old loadings, rows of K / N) and
    // M = W^T W + s2 I, W' = Z (Z^T W + s2 M)^-1 M through one q x q factor, and s2' = (tr H - tr(M^-1 W'^T Z)) / d,
    // floored.
    std::vector<Matrix> loadings = params.loadings;
    std::vector<T> noise = params.noise;
    Matrix system(q, q);
    Matrix solved(q, q);
    std::vector<T> column(q);
    std::vector<T> forward(q);
    std::vector<T> back(q);
    for (std::size_t j = 0; j < k; ++j) {
        if (!(mass[j] > T(0))) continue;  // keeps its loadings and noise, also for a NaN mass
        Matrix& z = scatter_rows[j];
        for (T& v : z.values()) v = v / mass[j];
        const T trace = trace_sums[j] / mass[j];
        if (q == 0) {
            noise[j] = at_least(trace / static_cast<T>(d), leaves.floor);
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
        const Matrix l = covariance::chol_or_regularized<T>(system, leaves.v0, C::rel_jitter).chol;
        // Column b of (L L^T)^-1 M: forward substitution with each sum formed first, back substitution subtracting
        // one term at a time.
        for (std::size_t b = 0; b < q; ++b) {
            for (std::size_t a = 0; a < q; ++a) column[a] = m_entry(a, b);
            for (std::size_t a = 0; a < q; ++a) {
                T s = T(0);
                for (std::size_t c = 0; c < a; ++c) s = s + l(a, c) * forward[c];
                forward[a] = (column[a] - s) / l(a, a);
            }
            for (std::size_t a = q; a-- > 0;) {
                T x = forward[a];
                for (std::size_t c = a + 1; c < q; ++c) x = x - l(c, a) * back[c];
                back[a] = x / l(a, a);
            }
            for (std::size_t a = 0; a < q; ++a) solved(a, b) = back[a];
        }
        Matrix& wn = loadings[j];
        for (std::size_t a = 0; a < q; ++a) {
            for (std::size_t t = 0; t < d; ++t) {
                T acc = T(0);
                for (std::size_t c = 0; c < q; ++c) acc = acc + z(c, t) * solved(c, a);
                wn(a, t) = acc;
            }
        }
        T explained = T(0);
        for (std::size_t a = 0; a < q; ++a) {
            for (std::size_t b = 0; b < q; ++b) explained = explained + minv[j](a, b) * dot<T>(wn[b], z[a]);
        }
        noise[j] = at_least((trace - explained) / static_cast<T>(d), leaves.floor);
    }
    params.means = std::move(means);
    params.loadings = std::move(loadings);
    params.noise = std::move(noise);
    return ll;
}

template Leaves<float> prepare<float>(covariance::LeafMoments<float>);
template Leaves<double> prepare<double>(covariance::LeafMoments<double>);
template float iterate<float>(const Leaves<float>&, Params<float>&, std::vector<float>&);
template double iterate<double>(const Leaves<double>&, Params<double>&, std::vector<double>&);

}  // namespace detail

template <class F>
Mppca<typename F::Scalar> mppca_once(std::span<const F> leaves, std::uint64_t k, std::uint64_t rank,
                                     std::uint64_t max_iter, std::uint64_t seed) {
    check_preconditions(k, leaves.size());
    return run(leaves, detail::prepare(covariance::leaf_moments(leaves)), static_cast<std::size_t>(k), rank,
               max_iter, seed);
}

template <class F>
Mppca<typename F::Scalar> mppca(std::span<const F> leaves, std::uint64_t k, std::uint64_t rank,
                                std::uint64_t max_iter, std::uint64_t seed) {
    using T = typename F::Scalar;
    check_preconditions(k, leaves.size());
    const detail::Leaves<T> prepared = detail::prepare(covariance::leaf_moments(leaves));
    return best_of_restarts(
        MPPCA_N_INIT, seed,
        [&](std::uint64_t s) { return run(leaves, prepared, static_cast<std::size_t>(k), rank, max_iter, s); },
        [](const Mppca<T>& m) { return m.log_likelihood; });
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
