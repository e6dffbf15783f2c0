#pragma once
// The frequent-directions sketch feature: weight, mean and at most FD_MAX_ELL sketch rows whose Gram matrix stands
// for the scatter, plus the scatter energy the shrinks dropped. Its common operations are those of every clustering
// feature (feature.hpp); the bodies are in fd_sketch.cpp, instantiated there for float and double.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "../base/linalg.hpp"

namespace sorvan {

// The most sketch rows an FdSketch keeps.
inline constexpr std::size_t FD_MAX_ELL = 32;
// Energy below this (as T: 0 in single precision) does not keep a sketch direction.
inline constexpr double FD_KEEP_FLOOR = 1e-300;

template <std::floating_point T>
struct SecondMoment;

// Whether the per-unit-weight moments of a feature in T take its weight as none: at or below 0, or below T's least
// normal number. Such a weight is decayed (or written) past T's precision, and so is its scatter, decayed with it:
// their quotient is noise, or infinite or NaN once the weight rounds to 0 in T; the feature then has the moments of
// an empty one. A NaN weight is not weightless and propagates.
template <std::floating_point T>
constexpr bool weightless(double w) noexcept {
    return w < static_cast<double>(std::numeric_limits<T>::min());
}

template <std::floating_point T>
struct FdSketch {
    using Scalar = T;

    double w = 0.0;
    std::vector<T> mean;
    std::vector<T> sketch;  // ell buffers of dim values, row-major; the first `rows` are in use, the rest zero
    std::uint64_t rows = 0;
    std::uint64_t ell = 1;  // min(max(dim, 1), FD_MAX_ELL)
    std::uint64_t dim = 0;
    double lost = 0.0;  // scatter energy no longer carried by the rows

    static std::size_t ell_for(std::size_t dim) noexcept { return std::min(std::max<std::size_t>(dim, 1), FD_MAX_ELL); }
    static FdSketch empty(std::size_t dim);
    std::size_t dimension() const noexcept { return static_cast<std::size_t>(dim); }
    // Buffer r (dim values).
    std::span<const T> row(std::size_t r) const;

    // Appends x (its first dim values) as the next sketch row, shrinking first when all ell rows are in use.
    void insert_row(std::span<const T> x);
    // Halves the rows in use (at least floor((rows - 1) / 2) + 1 directions dropped), moving the dropped energy
    // into `lost`. Called by insert_row when the sketch is full.
    void reduce();

    // x must hold at least dim values.
    void add_point(std::span<const T> x);
    void merge(const FdSketch& other);
    void scale(T f);
    linalg::Matrix<T> cov_dense() const;
    T trace() const;
    T var_at(std::size_t i) const;
    void variances(std::span<T> out) const;
    SecondMoment<T> second_moment() const;

    // E: the energy of the rows in use, one running sum from +0.0.
    T row_energy() const;

    // var_at(first + i) for every i < out.size(), bit for bit, given E = row_energy(): a caller that reads the
    // variances a piece at a time sums E once.
    void variances(std::size_t first, std::span<T> out, T energy) const;

    // second_moment() without building it: its low-rank view holds the first `rows` buffers times `root` and the
    // isotropic part `iso` (no rows, iso 0 when w <= 0).
    struct View {
        std::size_t rows;
        T root;
        T iso;
    };
    View view() const;

private:
    // How the covariance spreads `lost`: rows scaled by factor / w, iso added to the diagonal.
    struct Spread {
        T factor;
        T iso;
    };
    Spread spread(T energy) const;
    // The next buffer to write, after a shrink when all are in use; counts it as in use.
    T* next_free_row();
};

extern template struct FdSketch<float>;
extern template struct FdSketch<double>;

}  // namespace sorvan
