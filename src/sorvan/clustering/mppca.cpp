#include "mppca.hpp"

#include <cmath>
#include <utility>

#include "head_entry.hpp"

namespace sorvan::mppca {

using covariance::at_least;
using covariance::dot;

namespace {

// W W^T + s2 I over the rows of W, from its lower triangle.
template <std::floating_point T>
void small_gram(const linalg::Matrix<T>& w, T s2, linalg::Matrix<T>& out) {
    const std::size_t q = w.rows();
    for (std::size_t a = 0; a < q; ++a) {
        for (std::size_t b = 0; b <= a; ++b) out(a, b) = out(b, a) = dot<T>(w[a], w[b]);
        out(a, a) = out(a, a) + s2;
    }
}

}  // namespace

struct IsotropicNoise {
    static constexpr std::uint64_t n_init = MPPCA_N_INIT;
    static constexpr std::uint64_t loadings_tag = LOADINGS_TAG;
    static constexpr const char* shape_fault = "mppca: one mean, loading matrix and noise per weight";
    static constexpr std::size_t width(std::size_t) noexcept { return 1; }
    template <std::floating_point T>
    using Record = std::vector<T>;

    template <std::floating_point T>
    static T leaf_values(const SecondMoment<T>& s, std::size_t, std::vector<T>& out) {
        out.push_back(s.trace());
        return out.back();
    }

    // The probabilistic-PCA closed form on the cluster's scatter H_j = (1 / N_j) sum_i w_i (S_i + e_i e_i^T),
    // e_i = m_i - mu_j, whose leading directions come from the random basis after three products with H_j
    // (orthonormalised after the first two).
    template <std::floating_point T>
    class Start {
    public:
        Start(const low_rank::Leaves<IsotropicNoise, T>& leaves, std::size_t q)
            : leaves_(leaves), q_(q), lambda_(q) {}

        void begin() noexcept { spread_ = T(0); }

        void add(std::size_t i, std::span<const T> mu) {
            const covariance::LeafMoments<T>& lm = leaves_.moments;
            T e = T(0);
            for (std::size_t t = 0; t < lm.d; ++t) {
                const T diff = lm.mean(i)[t] - mu[t];
                e = e + diff * diff;
            }
            spread_ = spread_ + (e + leaves_.leaf(i)[0]) * lm.weights[i];
        }

        void fit(std::span<const std::size_t> labels, std::size_t j, std::span<const T> mu, T mass,
                 linalg::Matrix<T>& basis, linalg::Matrix<T>& product, linalg::Matrix<T>& w, T* noise) {
            const std::size_t d = leaves_.moments.d;
            const T floor = leaves_.floor;
            const T free_dims = static_cast<T>(d) - static_cast<T>(q_);
            const T trace = spread_ / mass;
            covariance::subspace_products<T>(leaves_.moments, labels, j, mu, mass, {}, basis, product);
            T kept = T(0);
            for (std::size_t a = 0; a < q_; ++a) {
                lambda_[a] = at_least(dot<T>(basis[a], product[a]), T(0));
                kept = kept + lambda_[a];
            }
            const T s2 = free_dims > T(0) ? at_least((trace - kept) / free_dims, floor) : floor;
            for (std::size_t a = 0; a < q_; ++a) {
                const T scale = std::sqrt(at_least(lambda_[a] - s2, floor));
                for (std::size_t t = 0; t < d; ++t) w(a, t) = basis(a, t) * scale;
            }
            noise[0] = s2;
        }

    private:
        const low_rank::Leaves<IsotropicNoise, T>& leaves_;
        std::size_t q_;
        std::vector<T> lambda_;
        T spread_ = T(0);
    };

    // Sigma = W W^T + s2 I (W the d x q loadings) through M = W^T W + s2 I: ln det Sigma = (d - q) ln s2 +
    // ln det M; the leaf products take the loadings themselves; the own sums are the trace sums
    // T_j = sum c (t_i + |e|^2), the trace part in the E-step and the between-leaf part after it. The M-step, with
    // Z = H W (the scatter H applied to the old loadings, rows of K / N): W' = Z (Z^T W + s2 M)^-1 M through one
    // q x q factor, and s2' = (tr H - tr(M^-1 W'^T Z)) / d. A component without positive mass (a NaN one
    // included) keeps its loadings and noise.
    template <std::floating_point T>
    class Step {
    public:
        static constexpr bool stepwise = true;
        static bool skips(T mass) noexcept { return !(mass > T(0)); }

        Step(const low_rank::Leaves<IsotropicNoise, T>& leaves, const low_rank::Params<T>& params, std::size_t q)
            : leaves_(leaves),
              params_(params),
              free_dims_(static_cast<T>(leaves.moments.d) - static_cast<T>(q)),
              inv_s2_(params.weights.size()),
              sums_(params.weights.size(), T(0)) {}

        covariance::Factor<T> factor(std::size_t j, linalg::Matrix<T>& m) {
            const T s2 = params_.noise[j];
            small_gram(params_.loadings[j], s2, m);
            inv_s2_[j] = T(1) / s2;
            return covariance::chol_or_regularized<T>(m, leaves_.v0, low_rank::Consts<T>::rel_jitter);
        }
        T log_det(std::size_t j, T logdet_m) const { return std::log(params_.noise[j]) * free_dims_ + logdet_m; }
        const linalg::Matrix<T>& dirs(std::size_t j) const noexcept { return params_.loadings[j]; }

        // |e|^2 and t_i; the Woodbury forms are (|e|^2 - y^T M^-1 y) / s2 and (t_i - tr(M^-1 W^T S_i W)) / s2.
        T residual(std::size_t i, std::size_t, std::span<const T> mi, const T* mu, std::vector<T>& e,
                   T& within) const {
            T sq = T(0);
            for (std::size_t t = 0; t < leaves_.moments.d; ++t) {
                e[t] = mi[t] - mu[t];
                sq = sq + e[t] * e[t];
            }
            within = leaves_.leaf(i)[0];
            return sq;
        }
        T scaled(std::size_t j, T v) const noexcept { return v * inv_s2_[j]; }

        void add_leaf(std::size_t j, std::size_t i, T c) { sums_[j] = sums_[j] + c * leaves_.leaf(i)[0]; }
        void add_spread(std::size_t j, T c, std::span<const T> diff) { sums_[j] = sums_[j] + c * dot<T>(diff, diff); }
        void divide(std::size_t j, T mass) { sums_[j] = sums_[j] / mass; }

        void noise_alone(std::size_t j, T* noise) const {
            noise[0] = at_least(sums_[j] / static_cast<T>(leaves_.moments.d), leaves_.floor);
        }
        T m_entry(std::size_t j, std::size_t a, std::size_t b) const {
            const linalg::Matrix<T>& w = params_.loadings[j];
            const T g = dot<T>(w[a], w[b]);
            return a == b ? g + params_.noise[j] : g;
        }
        T system_entry(std::size_t j, const linalg::Matrix<T>& z, std::size_t a, std::size_t b) const {
            return dot<T>(params_.loadings[j][a], z[b]) + params_.noise[j] * m_entry(j, a, b);
        }
        // The loading system W^T Z + s2 M carries the data's unit to the fourth power, so its jitter does too.
        T scale() const noexcept { return leaves_.v0 * leaves_.v0; }
        void noise_with(std::size_t j, const linalg::Matrix<T>& z, const linalg::Matrix<T>& wn,
                        const linalg::Matrix<T>& minv, T* noise) const {
            const std::size_t q = z.rows();
            T explained = T(0);
            for (std::size_t a = 0; a < q; ++a) {
                for (std::size_t b = 0; b < q; ++b) explained = explained + minv(a, b) * dot<T>(wn[b], z[a]);
            }
            noise[0] = at_least((sums_[j] - explained) / static_cast<T>(leaves_.moments.d), leaves_.floor);
        }

    private:
        const low_rank::Leaves<IsotropicNoise, T>& leaves_;
        const low_rank::Params<T>& params_;
        T free_dims_;
        std::vector<T> inv_s2_;
        std::vector<T> sums_;
    };

    template <std::floating_point T>
    static void finish(Mppca<T>& out, low_rank::Params<T>& p, const std::vector<Mixture::Rows<T>>& loadings,
                       std::size_t) {
        out.mixture = Mixture::low_rank<T>(p.weights, out.means, loadings, p.noise);
        out.noise = std::move(p.noise);
    }
};

using Em = low_rank::Em<IsotropicNoise>;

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
Mppca<typename F::Scalar> Runs<F>::once(std::span<const F> leaves, std::uint64_t k,
                                        std::uint64_t rank, std::uint64_t max_iter, std::uint64_t seed) {
    return Em::once(leaves, k, rank, max_iter, seed);
}

template <class F>
Mppca<typename F::Scalar> Runs<F>::restarts(std::span<const F> leaves, std::uint64_t k,
                                            std::uint64_t rank, std::uint64_t max_iter, std::uint64_t seed) {
    return Em::restarts(leaves, k, rank, max_iter, seed);
}

template <class F>
model::HeadFit<typename F::Scalar> MppcaHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                  const Method::Mppca& method) {
    return Em::head(leaves, s, Method(method), method.rank);
}

SORVAN_INSTANTIATE_FOR_LEAVES(Runs)

}  // namespace sorvan::mppca

template struct sorvan::model::FitEntry<sorvan::mppca::MppcaHead, sorvan::Method::Mppca>;
