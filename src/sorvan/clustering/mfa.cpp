#include "mfa.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "head_entry.hpp"

namespace sorvan::mfa {

using covariance::at_least;
using covariance::dot;

struct DiagonalNoise {
    static constexpr std::uint64_t n_init = MFA_N_INIT;
    static constexpr std::uint64_t loadings_tag = LOADINGS_TAG;
    static constexpr const char* shape_fault = "mfa: one mean, loading matrix and noise row per weight";
    static constexpr std::size_t width(std::size_t d) noexcept { return d; }
    template <std::floating_point T>
    using Record = std::vector<std::vector<T>>;

    template <std::floating_point T>
    static T leaf_values(const SecondMoment<T>& s, std::size_t d, std::vector<T>& out) {
        const std::vector<T> diag = s.diagonal(d);
        T trace = T(0);
        for (const T v : diag) trace = trace + v;
        out.insert(out.end(), diag.begin(), diag.end());
        return trace;
    }

    // A factor-analysis start on the cluster's scatter H_j about its centre. With var the diagonal of H_j and
    // D = diag(max(var, floor)), the leading directions of D^-1/2 H_j D^-1/2 come from the random basis after three
    // products (orthonormalised after the first two); a direction with Rayleigh quotient lambda becomes the loading
    // D^1/2 u sqrt(max(lambda - 1, 1e-6)), and the noise is the variance the loadings leave over, floored. lambda is
    // a ratio of variances, so its excess has a floor without a unit: the variance floor (a share of v_0, the
    // data's squared unit) in its place would decide the start from values of about 1e4 on.
    template <std::floating_point T>
    class Start {
    public:
        Start(const low_rank::Leaves<DiagonalNoise, T>& leaves, std::size_t q)
            : leaves_(leaves), q_(q), var_(leaves.moments.d), whiten_(leaves.moments.d) {}

        void begin() { std::fill(var_.begin(), var_.end(), T(0)); }

        void add(std::size_t i, std::span<const T> mu) {
            const covariance::LeafMoments<T>& lm = leaves_.moments;
            const std::span<const T> diag = leaves_.leaf(i);
            for (std::size_t t = 0; t < lm.d; ++t) {
                const T diff = lm.mean(i)[t] - mu[t];
                var_[t] = var_[t] + (diff * diff + diag[t]) * lm.weights[i];
            }
        }

        void fit(std::span<const std::size_t> labels, std::size_t j, std::span<const T> mu, T mass,
                 linalg::Matrix<T>& basis, linalg::Matrix<T>& product, linalg::Matrix<T>& w, T* noise) {
            const std::size_t d = leaves_.moments.d;
            const T floor = leaves_.floor;
            for (std::size_t t = 0; t < d; ++t) {
                var_[t] = var_[t] / mass;
                whiten_[t] = T(1) / std::sqrt(at_least(var_[t], floor));
            }
            covariance::subspace_products<T>(leaves_.moments, labels, j, mu, mass, whiten_, basis, product);
            for (std::size_t a = 0; a < q_; ++a) {
                const T lambda = at_least(dot<T>(basis[a], product[a]), T(0));
                const T scale = std::sqrt(at_least(lambda - T(1), low_rank::Consts<T>::excess_floor));
                for (std::size_t t = 0; t < d; ++t) {
                    w(a, t) = (basis(a, t) * scale) * std::sqrt(at_least(var_[t], floor));
                }
            }
            for (std::size_t t = 0; t < d; ++t) {
                T explained = T(0);
                for (std::size_t a = 0; a < q_; ++a) explained = explained + w(a, t) * w(a, t);
                noise[t] = at_least(var_[t] - explained, floor);
            }
        }

    private:
        const low_rank::Leaves<DiagonalNoise, T>& leaves_;
        std::size_t q_;
        std::vector<T> var_;
        std::vector<T> whiten_;
    };

    // Sigma = W W^T + diag(Psi) through U = Psi^-1 W (rows) and M = I + W U^T: ln det Sigma = ln det M + sum of
    // ln Psi; the leaf products take U; the own sums are the diagonal sums sum c (diag(S_i) + e e^T), the within
    // part in the E-step and the between-leaf part after it. The M-step, with S the component scatter (rows
    // SU = U S after the division by the mass) and H = M + U S U^T: the new loadings are X^T SU with X = H^-1 M
    // through one q x q factor, and the new noise is diag(S) - diag(W'^T M^-1 SU). A component whose mass is 0 or
    // below keeps its loadings and noise; a NaN mass recomputes them.
    template <std::floating_point T>
    class Step {
    public:
        static constexpr bool stepwise = false;
        static bool skips(T mass) noexcept { return mass <= T(0); }

        Step(const low_rank::Leaves<DiagonalNoise, T>& leaves, const low_rank::Params<T>& params, std::size_t q)
            : leaves_(leaves),
              params_(params),
              scaled_(params.weights.size(), linalg::Matrix<T>(q, leaves.moments.d)),
              noise_positive_(params.weights.size()),
              sums_(params.weights.size() * leaves.moments.d, T(0)) {}

        covariance::Factor<T> factor(std::size_t j, linalg::Matrix<T>& m) {
            const std::size_t d = leaves_.moments.d;
            const linalg::Matrix<T>& w = params_.loadings[j];
            const T* psi = noise(j);
            linalg::Matrix<T>& u = scaled_[j];
            const std::size_t q = w.rows();
            for (std::size_t a = 0; a < q; ++a) {
                for (std::size_t t = 0; t < d; ++t) u(a, t) = w(a, t) / psi[t];
            }
            for (std::size_t a = 0; a < q; ++a) {
                for (std::size_t b = 0; b <= a; ++b) m(a, b) = m(b, a) = dot<T>(w[a], u[b]);
                m(a, a) = m(a, a) + T(1);
            }
            noise_positive_[j] = std::all_of(psi, psi + d, [](T v) { return v > T(0); });
            return covariance::chol_or_regularized<T>(m, T(1), low_rank::Consts<T>::rel_jitter);
        }
        T log_det(std::size_t j, T logdet_m) const {
            const T* psi = noise(j);
            T log_psi = T(0);
            for (std::size_t t = 0; t < leaves_.moments.d; ++t) log_psi = log_psi + std::log(psi[t]);
            return logdet_m + log_psi;
        }
        const linalg::Matrix<T>& dirs(std::size_t j) const noexcept { return scaled_[j]; }

        // e^T Psi^-1 e and tr(Psi^-1 S_i); the Woodbury forms subtract z^T M^-1 z and tr(M^-1 U S_i U^T). A moment
        // that is zero throughout has a zero diagonal: +0 over a positive variance adds +0 to `within`.
        T residual(std::size_t i, std::size_t j, std::span<const T> mi, const T* mu, std::vector<T>& e,
                   T& within) const {
            const std::size_t d = leaves_.moments.d;
            const T* psi = noise(j);
            T sq = T(0);
            if (leaves_.moments.zeros_of(i) == covariance::MomentZeros::All && noise_positive_[j]) {
                for (std::size_t t = 0; t < d; ++t) {
                    e[t] = mi[t] - mu[t];
                    sq = sq + (e[t] * e[t]) / psi[t];
                }
            } else {
                const std::span<const T> di = leaves_.leaf(i);
                for (std::size_t t = 0; t < d; ++t) {
                    e[t] = mi[t] - mu[t];
                    sq = sq + (e[t] * e[t]) / psi[t];
                    within = within + di[t] / psi[t];
                }
            }
            return sq;
        }
        T scaled(std::size_t, T v) const noexcept { return v; }

        void add_leaf(std::size_t j, std::size_t i, T c) {
            // c times a zero diagonal changes no sum.
            if (leaves_.moments.zeros_of(i) == covariance::MomentZeros::All && std::isfinite(c)) return;
            const std::span<const T> di = leaves_.leaf(i);
            T* dj = sums(j);
            for (std::size_t t = 0; t < di.size(); ++t) dj[t] = dj[t] + c * di[t];
        }
        void add_spread(std::size_t j, T c, std::span<const T> diff) {
            T* dj = sums(j);
            for (std::size_t t = 0; t < diff.size(); ++t) dj[t] = dj[t] + (c * diff[t]) * diff[t];
        }
        void divide(std::size_t j, T mass) {
            T* dj = sums(j);
            for (std::size_t t = 0; t < leaves_.moments.d; ++t) dj[t] = dj[t] / mass;
        }

        void noise_alone(std::size_t j, T* noise) {
            const T* dj = sums(j);
            for (std::size_t t = 0; t < leaves_.moments.d; ++t) noise[t] = at_least(dj[t], leaves_.floor);
        }
        T m_entry(std::size_t j, std::size_t a, std::size_t b) const {
            const T g = dot<T>(params_.loadings[j][a], scaled_[j][b]);
            return a == b ? g + T(1) : g;
        }
        T system_entry(std::size_t j, const linalg::Matrix<T>& su, std::size_t a, std::size_t b) const {
            return dot<T>(scaled_[j][b], su[a]) + m_entry(j, a, b);
        }
        T scale() const noexcept { return T(1); }
        void noise_with(std::size_t j, const linalg::Matrix<T>& su, const linalg::Matrix<T>& wn,
                        const linalg::Matrix<T>& minv, T* noise) {
            const std::size_t q = su.rows();
            const T* dj = sums(j);
            for (std::size_t t = 0; t < leaves_.moments.d; ++t) {
                T explained = T(0);
                for (std::size_t b = 0; b < q; ++b) {
                    T r = T(0);
                    for (std::size_t a = 0; a < q; ++a) r = r + minv(b, a) * su(a, t);
                    explained = explained + r * wn(b, t);
                }
                noise[t] = at_least(dj[t] - explained, leaves_.floor);
            }
        }

    private:
        const T* noise(std::size_t j) const noexcept { return params_.noise.data() + j * leaves_.moments.d; }
        T* sums(std::size_t j) noexcept { return sums_.data() + j * leaves_.moments.d; }

        const low_rank::Leaves<DiagonalNoise, T>& leaves_;
        const low_rank::Params<T>& params_;
        std::vector<linalg::Matrix<T>> scaled_;
        std::vector<char> noise_positive_;
        std::vector<T> sums_;
    };

    template <std::floating_point T>
    static void finish(Mfa<T>& out, low_rank::Params<T>& p, const std::vector<Mixture::Rows<T>>& loadings,
                       std::size_t d) {
        out.noise = gmm::split_rows<T>(p.noise, p.weights.size(), d);
        out.mixture = Mixture::factor_analysis<T>(p.weights, out.means, loadings, out.noise);
    }
};

using Em = low_rank::Em<DiagonalNoise>;

namespace detail {

template <std::floating_point T>
Leaves<T> Steps<T>::prepare(covariance::LeafMoments<T> moments) {
    return Em::prepare<T>(std::move(moments));
}

template <std::floating_point T>
T Steps<T>::iterate(const Leaves<T>& leaves, low_rank::Params<T>& params, std::vector<T>& responsibilities) {
    return Em::iterate<T>(leaves, params, responsibilities);
}

template struct Steps<float>;
template struct Steps<double>;

}  // namespace detail

template <class F>
Mfa<typename F::Scalar> Runs<F>::once(std::span<const F> leaves, std::uint64_t k,
                                      std::uint64_t rank, std::uint64_t max_iter, std::uint64_t seed) {
    return Em::once(leaves, k, rank, max_iter, seed);
}

template <class F>
Mfa<typename F::Scalar> Runs<F>::restarts(std::span<const F> leaves, std::uint64_t k,
                                          std::uint64_t rank, std::uint64_t max_iter, std::uint64_t seed) {
    return Em::restarts(leaves, k, rank, max_iter, seed);
}

template <class F>
model::HeadFit<typename F::Scalar> MfaHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                const Method::Mfa& method) {
    return Em::head(leaves, s, Method(method), method.rank);
}

SORVAN_INSTANTIATE_FOR_LEAVES(Runs)

}  // namespace sorvan::mfa

template struct sorvan::model::FitEntry<sorvan::mfa::MfaHead, sorvan::Method::Mfa>;
