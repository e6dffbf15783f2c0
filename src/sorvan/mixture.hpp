#pragma once
// A fitted mixture model and its log-joint scoring.
//
// Every mixture head ends by building a `Mixture`: one log-weight term per component and a `Kernel` holding the
// component parameters of one family. Whatever does not depend on the scored row is computed once, when the model
// is built (normalising constants folded into `logw`, reciprocal variances, the small q x q factors of the
// low-rank families), so scoring a row is a handful of dot products and at most one triangular solve per
// component. A model is always double precision; the constructors widen single-precision parameters element by
// element before any arithmetic. A finished model is immutable and shared read-only by every scoring thread.

#include <concepts>
#include <cstddef>
#include <span>
#include <variant>
#include <vector>

namespace sorvan {

// The smallest positive normal double, 2^-1022: weights and noise variances are floored here so that their
// logarithm stays finite (-708.3964185322641).
inline constexpr double WEIGHT_FLOOR = 2.2250738585072014e-308;
// ln(2 pi) and 2 pi, double and single precision.
inline constexpr double LN_2PI = 1.8378770664093453;
inline constexpr double TWO_PI = 6.283185307179586;
inline constexpr float LN_2PI_F = 1.8378770351409912f;
inline constexpr float TWO_PI_F = 6.2831854820251465f;

// The covariance of a stationary component: an autoregressive model held as its predictors of every order, or a
// Toeplitz matrix held as its Cholesky factor. The single-precision form serves the single-precision stationary
// EM; a `Mixture` always holds the double form.
template <std::floating_point T>
struct StationaryCov {
    // Row j of `phi` holds the j coefficients of the order-j one-step predictor (row 0 is empty); v_j is the
    // innovation variance of order j.
    struct Ar {
        std::vector<std::vector<T>> phi;
        std::vector<T> v;
    };
    // The lower Cholesky factor of the d x d Toeplitz covariance and its log-determinant.
    struct Toeplitz {
        std::vector<std::vector<T>> chol;
        T logdet = 0;
    };

    std::variant<Ar, Toeplitz> form;

    // ln p(c) of a level-centred vector, computed wholly in T. `Ar` predicts the first p samples with the
    // predictors of order 0..p-1 and every later one with the order-p predictor (exact likelihood through the
    // innovations); `Toeplitz` needs at least as many values as its factor has rows.
    T loglik(std::span<const T> c) const;
    // The same, with the Toeplitz form's substitution buffer supplied by the caller (grown as needed), so that
    // scoring many vectors allocates once.
    T loglik(std::span<const T> c, std::vector<T>& scratch) const;

    // The same covariance in double precision (widening is exact).
    StationaryCov<double> widened() const;

    // No coefficient, variance, factor entry or log-determinant is NaN or infinite.
    bool finite() const noexcept;
};

// The component parameters of one mixture family. The variant index is the family's tag (0 to 6).
struct Kernel {
    // A matrix as rows of doubles.
    using Matrix = std::vector<std::vector<double>>;

    // Per-dimension variances, stored as their reciprocals.
    struct Diagonal {
        Matrix means;
        Matrix inv_var;
    };
    // chol[k] is the lower Cholesky factor of the covariance (entries above the diagonal are never read).
    struct Full {
        Matrix means;
        std::vector<Matrix> chol;
    };
    // One scalar level per component, subtracted from every coordinate of a row.
    struct Stationary {
        std::vector<double> means;
        std::vector<StationaryCov<double>> covs;
    };
    // Unit mean directions and concentrations.
    struct Vmf {
        Matrix means;
        std::vector<double> kappas;
    };
    // Unit principal axes and concentrations.
    struct Watson {
        Matrix means;
        std::vector<double> kappas;
    };
    // Covariance s2 I + sum of w w^T. loads[k] holds q_k loading vectors; m_chol[k] factors G + s2 I (G their
    // Gram matrix); both are empty when that matrix did not factor.
    struct LowRank {
        Matrix means;
        std::vector<Matrix> loads;
        std::vector<Matrix> m_chol;
        std::vector<double> inv_noise;
    };
    // Covariance Psi + sum of w w^T. proj[k] holds Psi^-1 w_i; m_chol[k] factors I + W^T Psi^-1 W.
    struct FactorAnalysis {
        Matrix means;
        std::vector<Matrix> proj;
        std::vector<Matrix> m_chol;
        Matrix inv_noise;
    };

    std::variant<Diagonal, Full, Stationary, Vmf, Watson, LowRank, FactorAnalysis> form;

    std::size_t tag() const noexcept { return form.index(); }
};

// A fitted mixture. s_k = logw_k + (row term of the kernel) is ln w_k + ln p_k(x), except that the stationary
// kernel adds its normaliser at scoring time (it depends on the row's length). The von Mises-Fisher and Watson
// heads fill their models directly: logw = floored log weight plus their log-normaliser.
struct Mixture {
    std::vector<double> logw;
    Kernel kernel;

    // Rows of the fit's scalar type.
    template <class T>
    using Rows = std::vector<std::vector<T>>;

    // Constructors from the parameters of a finished EM fit, components in order. None fails: a weight that is
    // zero, negative or NaN is floored at WEIGHT_FLOOR, and a low-rank component whose small matrix does not
    // factor falls back to its noise-only Gaussian.
    template <std::floating_point T>
    static Mixture diagonal(std::span<const T> weights, const Rows<T>& means, const Rows<T>& variances);
    // chol[k]: d x d lower factors; logdets[k] = ln det Sigma_k, used as given.
    template <std::floating_point T>
    static Mixture full(std::span<const T> weights, const Rows<T>& means, const std::vector<Rows<T>>& chol,
                        std::span<const T> logdets);
    template <std::floating_point T>
    static Mixture stationary(std::span<const T> weights, std::span<const T> levels,
                              const std::vector<StationaryCov<T>>& covs);
    // loadings[k]: q_k loading vectors of d values; noise[k]: the isotropic variance s2_k.
    template <std::floating_point T>
    static Mixture low_rank(std::span<const T> weights, const Rows<T>& means, const std::vector<Rows<T>>& loadings,
                            std::span<const T> noise);
    // noise[k]: the d diagonal noise variances of component k.
    template <std::floating_point T>
    static Mixture factor_analysis(std::span<const T> weights, const Rows<T>& means,
                                   const std::vector<Rows<T>>& loadings, const Rows<T>& noise);

    // The number of scores log_joint gives: the shortest of logw and the kernel's per-component sequences.
    std::size_t components() const noexcept;

    // Every log-weight and every parameter of the kernel is a finite number: what a fit may return.
    bool finite() const noexcept;

    // Empties `scores` (its capacity is kept) and appends s_k for every component. A float row is widened as it
    // is read. Rows are expected to have the model's dimension; shorter rows score over the common length.
    template <std::floating_point T>
    void log_joint(std::span<const T> x, std::vector<double>& scores) const;
};

extern template struct StationaryCov<float>;
extern template struct StationaryCov<double>;

extern template Mixture Mixture::diagonal<float>(std::span<const float>, const Rows<float>&, const Rows<float>&);
extern template Mixture Mixture::diagonal<double>(std::span<const double>, const Rows<double>&, const Rows<double>&);
extern template Mixture Mixture::full<float>(std::span<const float>, const Rows<float>&,
                                             const std::vector<Rows<float>>&, std::span<const float>);
extern template Mixture Mixture::full<double>(std::span<const double>, const Rows<double>&,
                                              const std::vector<Rows<double>>&, std::span<const double>);
extern template Mixture Mixture::stationary<float>(std::span<const float>, std::span<const float>,
                                                   const std::vector<StationaryCov<float>>&);
extern template Mixture Mixture::stationary<double>(std::span<const double>, std::span<const double>,
                                                    const std::vector<StationaryCov<double>>&);
extern template Mixture Mixture::low_rank<float>(std::span<const float>, const Rows<float>&,
                                                 const std::vector<Rows<float>>&, std::span<const float>);
extern template Mixture Mixture::low_rank<double>(std::span<const double>, const Rows<double>&,
                                                  const std::vector<Rows<double>>&, std::span<const double>);
extern template Mixture Mixture::factor_analysis<float>(std::span<const float>, const Rows<float>&,
                                                        const std::vector<Rows<float>>&, const Rows<float>&);
extern template Mixture Mixture::factor_analysis<double>(std::span<const double>, const Rows<double>&,
                                                         const std::vector<Rows<double>>&, const Rows<double>&);
extern template void Mixture::log_joint<float>(std::span<const float>, std::vector<double>&) const;
extern template void Mixture::log_joint<double>(std::span<const double>, std::vector<double>&) const;

}  // namespace sorvan
