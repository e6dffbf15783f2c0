#pragma once
// The directional mixture kernels: von Mises-Fisher (`Kernel::Vmf`, unit mean directions) and Watson
// (`Kernel::Watson`, unit principal axes, x and -x alike). Both score a row through its cosine with each component's
// unit vector, and the heads fold their normalisers into the log-weights. See mixture_kernel.hpp for what every
// kernel brings.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "mixture_kernel.hpp"

namespace sorvan::mixture {

// The concentrations the heads write: von Mises-Fisher ones from 0 to the estimate's cap (vmf::kappa_estimate: 1e6
// from d = 4 on, 1e4 below), Watson ones within the solver's bound either side (watson::KAPPA_BOUND).
inline constexpr double VMF_KAPPA_MOST = 1e6;
inline constexpr double WATSON_KAPPA_MOST = 1e4;

// Unit vectors and concentrations. Score of a row x with cosine t_c = mu_c . x / |x| (0 for a zero row):
// logw_c + kappa_c t_c, or logw_c + kappa_c t_c^2 for an axial (Watson) kernel.
template <bool Axial>
struct Directional {
    Matrix means;
    std::vector<double> kappas;

    static constexpr std::string_view name = Axial ? "Watson" : "Vmf";
    static constexpr std::string_view fields[] = {"means", "kappas"};
    static constexpr auto members = std::tuple{&Directional::means, &Directional::kappas};

    // The cosine is a dot product over the stored entries times the inverse norm of the row.
    static constexpr bool sparse = true;

    std::size_t components() const noexcept;
    bool finite() const noexcept;
    template <std::floating_point T>
    void log_joint(std::span<const double> logw, std::span<const T> x, std::vector<double>& scores) const;
    Problem check_loaded(std::size_t n, std::size_t d) const;
    Problem check_values(const detail::Scale& scale) const;

    // Empty: no part of the score is free of the row.
    std::vector<double> sparse_base() const;
    std::int64_t sparse_label(std::span<const double> logw, std::span<const double> base, SparseRow row) const;
    void require_covers(std::uint64_t n_features) const;
};

using Vmf = Directional<false>;
using Watson = Directional<true>;

}  // namespace sorvan::mixture
