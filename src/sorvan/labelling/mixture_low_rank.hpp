#pragma once
// The low-rank mixture kernels: probabilistic PCA (`Kernel::LowRank`, covariance s2 I + W W^T) and factor analysis
// (`Kernel::FactorAnalysis`, covariance Psi + W W^T). Both score a row through the Woodbury identity: a sum over the
// row's coordinates minus b . M^-1 b for a q-vector b, with the q x q matrix M factored once when the model is built.
// See mixture_kernel.hpp for what every kernel brings.

#include <concepts>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "mixture_kernel.hpp"

namespace sorvan::mixture {

// Covariance s2 I + sum of w w^T. loads[k] holds q_k loading vectors; m_chol[k] factors G + s2 I (G their Gram
// matrix); both are empty when that matrix did not factor. Score of a row, e = x - mu and b = W^T e:
// logw_c - 1/(2 s2) (|e|^2 - b . M^-1 b).
struct LowRank {
    Matrix means;
    std::vector<Matrix> loads;
    std::vector<Matrix> m_chol;
    std::vector<double> inv_noise;

    static constexpr std::string_view name = "LowRank";
    static constexpr std::string_view fields[] = {"means", "loads", "m_chol", "inv_noise"};
    static constexpr auto members =
        std::tuple{&LowRank::means, &LowRank::loads, &LowRank::m_chol, &LowRank::inv_noise};

    // The loadings mix every coordinate of the row: a row's score needs the whole row.
    static constexpr bool sparse = false;

    std::size_t components() const noexcept;
    bool finite() const noexcept;
    template <std::floating_point T>
    void log_joint(std::span<const double> logw, std::span<const T> x, std::vector<double>& scores) const;
    Problem check_loaded(std::size_t n, std::size_t d) const;
    Problem check_values(const detail::Scale& scale) const;
};

// Covariance Psi + sum of w w^T. proj[k] holds Psi^-1 w_i; m_chol[k] factors I + W^T Psi^-1 W. Score of a row,
// e = x - mu and b = W^T Psi^-1 e: logw_c - 1/2 (e . Psi^-1 e - b . M^-1 b).
struct FactorAnalysis {
    Matrix means;
    std::vector<Matrix> proj;
    std::vector<Matrix> m_chol;
    Matrix inv_noise;

    static constexpr std::string_view name = "FactorAnalysis";
    static constexpr std::string_view fields[] = {"means", "proj", "m_chol", "inv_noise"};
    static constexpr auto members =
        std::tuple{&FactorAnalysis::means, &FactorAnalysis::proj, &FactorAnalysis::m_chol, &FactorAnalysis::inv_noise};

    // The loadings mix every coordinate of the row: a row's score needs the whole row.
    static constexpr bool sparse = false;

    std::size_t components() const noexcept;
    bool finite() const noexcept;
    template <std::floating_point T>
    void log_joint(std::span<const double> logw, std::span<const T> x, std::vector<double>& scores) const;
    Problem check_loaded(std::size_t n, std::size_t d) const;
    Problem check_values(const detail::Scale& scale) const;
};

}  // namespace sorvan::mixture
