#pragma once
// How faithfully a leaf summary describes a sample: the Gaussian-kernel maximum mean discrepancy between the
// summary, read as a mixture of isotropic Gaussians (one per leaf, at the leaf's mean with its average variance
// per coordinate, weighted by the leaf's weight), and the sample's empirical distribution.
//
// Against a Gaussian kernel exp(-|x - y|^2 / (2 h^2)) the expectations over the leaves' Gaussians have a closed
// form, so the squared discrepancy is the biased V-statistic SS - 2 SX + XX over all ordered pairs (diagonal
// included) without drawing any point. Everything runs in the leaves' precision, in a fixed order: the cost is
// L^2 + L m + m^2 kernel evaluations for L leaves and m sample rows, and the caller bounds it by the sample it
// passes.

#include <concepts>
#include <cstddef>
#include <optional>
#include <span>

#include "../summary/feature.hpp"

namespace sorvan::fidelity {

// The rows the default bandwidth looks at, from the first.
inline constexpr std::size_t MEDIAN_ROWS = 1024;

template <std::floating_point T>
struct Bandwidth;

// The default squared bandwidth of n rows of dim values (row-major): half the median (the upper middle value for
// an even count) of the squared distances between pairs among the first MEDIAN_ROWS rows; 1 for a single row or
// when that median is not positive. A NaN distance ranks above every number.
template <std::floating_point T>
inline T median_bandwidth_sq(std::span<const T> rows, std::size_t n, std::size_t dim) {
    return Bandwidth<T>::median_bandwidth_sq(rows, n, dim);
}

// The function above, compiled in fidelity.cpp.
template <std::floating_point T>
struct Bandwidth {
    static T median_bandwidth_sq(std::span<const T> rows, std::size_t n, std::size_t dim);
};

template <class F>
struct SummaryMmd;

// The discrepancy (not its square) between the leaves and n sample rows of dim values (row-major), dim being the
// first leaf's dimension. The kernel width is `bandwidth` when it is a positive number, else the median default.
// 0 when the total leaf weight is not positive, and when rounding makes the squared discrepancy negative or NaN.
template <class F>
inline typename F::Scalar summary_mmd(std::span<const F> leaves, std::span<const typename F::Scalar> rows,
                                      std::size_t n, std::optional<typename F::Scalar> bandwidth) {
    return SummaryMmd<F>::summary_mmd(leaves, rows, n, bandwidth);
}

// The function above, compiled in fidelity.cpp.
template <class F>
struct SummaryMmd {
    static typename F::Scalar summary_mmd(std::span<const F> leaves, std::span<const typename F::Scalar> rows,
                                          std::size_t n, std::optional<typename F::Scalar> bandwidth);
};

}  // namespace sorvan::fidelity
