#pragma once
// The Gaussian mixture kernels with a covariance per component: diagonal (`Kernel::Diagonal`) and full
// (`Kernel::Full`). See mixture_kernel.hpp for what every kernel brings.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "mixture_kernel.hpp"

namespace sorvan::mixture {

// Per-dimension variances, stored as their reciprocals. Score of a row: logw_c - 1/2 sum_j (x_j - mu_j)^2 / s2_j.
struct Diagonal {
    Matrix means;
    Matrix inv_var;

    static constexpr std::string_view name = "Diagonal";
    static constexpr std::string_view fields[] = {"means", "inv_var"};
    static constexpr auto members = std::tuple{&Diagonal::means, &Diagonal::inv_var};

    // The score splits over a row's stored entries: sum_j (x_j - mu_j)^2 / s2_j is mu . (mu / s2), the same for
    // every row, plus sum over the stored x_j of (x_j - 2 mu_j) x_j / s2_j.
    static constexpr bool sparse = true;

    std::size_t components() const noexcept;
    bool finite() const noexcept;
    template <std::floating_point T>
    void log_joint(std::span<const double> logw, std::span<const T> x, std::vector<double>& scores) const;
    Problem check_loaded(std::size_t n, std::size_t d) const;
    Problem check_values(const detail::Scale& scale) const;

    // mu . (mu / s2) per component, summed from +0 in index order.
    std::vector<double> sparse_base() const;
    std::int64_t sparse_label(std::span<const double> logw, std::span<const double> base, SparseRow row) const;
    void require_covers(std::uint64_t n_features) const;
};

// chol[k] is the lower Cholesky factor of the covariance (entries above the diagonal are never read). Score of a
// row: logw_c - 1/2 |L^-1 (x - mu)|^2.
struct Full {
    Matrix means;
    std::vector<Matrix> chol;

    static constexpr std::string_view name = "Full";
    static constexpr std::string_view fields[] = {"means", "chol"};
    static constexpr auto members = std::tuple{&Full::means, &Full::chol};

    // The triangular solve mixes every coordinate of the row: a row's score needs the whole row.
    static constexpr bool sparse = false;

    std::size_t components() const noexcept;
    bool finite() const noexcept;
    template <std::floating_point T>
    void log_joint(std::span<const double> logw, std::span<const T> x, std::vector<double>& scores) const;
    Problem check_loaded(std::size_t n, std::size_t d) const;
    Problem check_values(const detail::Scale& scale) const;
};

}  // namespace sorvan::mixture
