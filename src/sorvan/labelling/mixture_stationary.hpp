#pragma once
// The stationary mixture kernel (`Kernel::Stationary`): one scalar level per component and a covariance that
// depends only on the distance between coordinates, held as an autoregressive model or a Toeplitz factor. See
// mixture_kernel.hpp for what every kernel brings.

#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "mixture_kernel.hpp"

namespace sorvan {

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

extern template struct StationaryCov<float>;
extern template struct StationaryCov<double>;

namespace mixture {

// Score of a row: logw_c + ln p_c(x - level_c), the normaliser included (it depends on the row's length).
struct Stationary {
    std::vector<double> means;
    std::vector<StationaryCov<double>> covs;

    static constexpr std::string_view name = "Stationary";
    static constexpr std::string_view fields[] = {"means", "covs"};
    static constexpr auto members = std::tuple{&Stationary::means, &Stationary::covs};

    // The likelihood chains every coordinate to the ones before it: a row's score needs the whole row.
    static constexpr bool sparse = false;

    std::size_t components() const noexcept;
    bool finite() const noexcept;
    template <std::floating_point T>
    void log_joint(std::span<const double> logw, std::span<const T> x, std::vector<double>& scores) const;
    Problem check_loaded(std::size_t n, std::size_t d) const;
    Problem check_values(const detail::Scale& scale) const;
};

}  // namespace mixture
}  // namespace sorvan
