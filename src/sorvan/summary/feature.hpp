#pragma once
// Clustering features: the weighted summary (weight, mean, centred second moment) of a set of rows.
//
// Features never hold raw sums of values or squares: rows enter by a Welford update, two features combine by the
// parallel-axis rule and a forgetting factor scales the mass without moving the mean. The four kinds differ only in
// the shape of the second moment:
//   Spherical  one number, the total scatter;
//   Diagonal   the per-coordinate scatter;
//   Full       the whole scatter matrix, packed upper triangle row by row;
//   FdSketch   a frequent-directions sketch of at most 32 rows plus the energy it dropped (fd_sketch.hpp).
// The weight is double in both scalar types; coefficients built from it are rounded once to T before they meet
// values of T. Every sum runs in index order with the start value noted beside it; -ffp-contract=off keeps the
// products rounded on their own.
//
// Storage is flat: every vector part is one contiguous std::vector (FdSketch keeps its ell buffers as one
// ell * dim block), so features in a tree's arena cost one allocation per vector and distances read spans.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "../base/linalg.hpp"
#include "fd_sketch.hpp"
#include "feature_kinds.hpp"

namespace sorvan {

// ---------------------------------------------------------------------------------------------------------------
// SecondMoment: the covariance of a feature, as heads read it without caring about the kind.
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
struct SecondMoment {
    // The d x d covariance itself, both triangles filled.
    struct Dense {
        linalg::Matrix<T> matrix;
    };
    // The sum over the rows b of b b^T, plus iso times the d x d identity. `rows` holds r rows of dim values
    // (r may be 0).
    struct LowRank {
        linalg::Matrix<T> rows;
        T iso = 0;
        std::uint64_t dim = 0;
    };

    std::variant<Dense, LowRank> shape;

    bool is_dense() const noexcept { return shape.index() == 0; }
    const Dense& dense() const { return std::get<Dense>(shape); }
    const LowRank& low_rank() const { return std::get<LowRank>(shape); }
    // The dimension d of the matrix the view stands for.
    std::size_t dimension() const noexcept;

    // tr(Sigma^-1 S), with `chol` the lower Cholesky factor of Sigma (d rows) and `inv` = Sigma^-1 as full rows.
    // The dense shape reads only `inv` (the Frobenius product); the low-rank shape solves against `chol` per row
    // and adds iso tr(inv).
    T trace_under(linalg::MatrixRef<T> chol, linalg::MatrixRef<T> inv) const;
    // tr(S).
    T trace() const;
    // The first d diagonal values of S.
    std::vector<T> diagonal(std::size_t d) const;
    // acc += s S over the leading d x d block of acc.
    void add_to_dense(linalg::Matrix<T>& acc, std::size_t d, T s) const;
    // out_i += s S v_i for every row i below min(vs.rows(), out.rows()). Entry r of S v_i is the dot product of row r
    // with v_i, summed from +0 in index order over the shorter of the two; a square dense S is taken as symmetric
    // (both triangles filled from one, as every feature builds it).
    void add_mul_rows(linalg::MatrixRef<T> vs, T s, linalg::Matrix<T>& out) const;
};

// ---------------------------------------------------------------------------------------------------------------
// The interface every feature kind meets.
// ---------------------------------------------------------------------------------------------------------------

template <class F>
concept ClusterFeature =
    std::floating_point<typename F::Scalar> &&
    std::same_as<decltype(F::w), double> &&
    std::same_as<decltype(F::mean), std::vector<typename F::Scalar>> &&
    requires(F& f, const F& cf, std::span<const typename F::Scalar> x, std::span<typename F::Scalar> out,
             std::size_t i, typename F::Scalar s) {
        { F::empty(i) } -> std::same_as<F>;
        { cf.dimension() } -> std::same_as<std::size_t>;
        f.add_point(x);
        f.merge(cf);
        f.scale(s);
        { cf.cov_dense() } -> std::same_as<linalg::Matrix<typename F::Scalar>>;
        { cf.trace() } -> std::same_as<typename F::Scalar>;
        { cf.var_at(i) } -> std::same_as<typename F::Scalar>;
        cf.variances(out);
        { cf.second_moment() } -> std::same_as<SecondMoment<typename F::Scalar>>;
    };

// Common operations (the members below) in words:
//   empty(d)         the empty feature of dimension d (w = 0, zero mean and second moment)
//   dimension()      d
//   add_point(x)     adds the row x with weight 1 (Welford update)
//   merge(other)     adds the rows of `other` (parallel-axis rule); other's weight <= 0 changes nothing,
//                    this weight <= 0 makes this an exact copy of other
//   scale(f)         multiplies the mass (weight and scatter) by f, the mean stays bit for bit
//   cov_dense()      the covariance S / w as a d x d matrix (zeros when `weightless`: w <= 0, or below T's
//                    least normal number)
//   trace()          the total scatter tr(S)
//   var_at(i)        the variance along coordinate i (0 when w <= 0)
//   variances(out)   var_at(i) for every i < out.size(), bit for bit, in one pass
//   second_moment()  the covariance view
// Weight guards are ordered comparisons: a NaN weight is not empty and propagates.

// ---------------------------------------------------------------------------------------------------------------
// The four kinds.
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
struct Spherical {
    using Scalar = T;

    double w = 0.0;
    std::vector<T> mean;
    double ssd = 0.0;  // sum over all coordinates of the weighted squared deviations

    static Spherical empty(std::size_t dim);
    std::size_t dimension() const noexcept { return mean.size(); }

    // Rows longer than the mean update only the first mean.size() coordinates.
    void add_point(std::span<const T> x);
    void merge(const Spherical& other);
    void scale(T f);
    linalg::Matrix<T> cov_dense() const;
    T trace() const;
    T var_at(std::size_t i) const;
    void variances(std::span<T> out) const;
    // var_at(first + i) for every i < out.size(), bit for bit: a caller reads the variances a piece at a time.
    void variances(std::size_t first, std::span<T> out) const;
    SecondMoment<T> second_moment() const;
};

template <std::floating_point T>
struct Diagonal {
    using Scalar = T;

    double w = 0.0;
    std::vector<T> mean;
    std::vector<T> ssd;  // per coordinate, the weighted sum of squared deviations

    static Diagonal empty(std::size_t dim);
    std::size_t dimension() const noexcept { return mean.size(); }

    // Works over the common prefix of the row, the mean and ssd.
    void add_point(std::span<const T> x);
    // add_point, writing each new mean value to `copy` as well (as many values as add_point updates).
    void add_point(std::span<const T> x, T* copy);
    void merge(const Diagonal& other);
    void scale(T f);
    linalg::Matrix<T> cov_dense() const;
    T trace() const;
    T var_at(std::size_t i) const;
    void variances(std::span<T> out) const;
    // var_at(first + i) for every i < out.size(), bit for bit: a caller reads the variances a piece at a time.
    void variances(std::size_t first, std::span<T> out) const;
    SecondMoment<T> second_moment() const;
};

template <std::floating_point T>
struct Full {
    using Scalar = T;

    double w = 0.0;
    std::vector<T> mean;
    std::vector<T> scatter;  // dim (dim + 1) / 2 values: (i, j), i <= j, at packed_index(i, j)
    std::uint64_t dim = 0;

    static Full empty(std::size_t dim);
    std::size_t dimension() const noexcept { return static_cast<std::size_t>(dim); }
    // Position of (i, j), i <= j, in `scatter`.
    std::size_t packed_index(std::size_t i, std::size_t j) const noexcept {
        return i * dimension() - i * (i + 1) / 2 + j;
    }
    std::size_t diagonal_index(std::size_t i) const noexcept { return packed_index(i, i); }

    // x must hold at least dim values.
    void add_point(std::span<const T> x);
    void merge(const Full& other);
    void scale(T f);
    linalg::Matrix<T> cov_dense() const;
    T trace() const;
    T var_at(std::size_t i) const;
    void variances(std::span<T> out) const;
    // var_at(first + i) for every i < out.size(), bit for bit: a caller reads the variances a piece at a time.
    void variances(std::size_t first, std::span<T> out) const;
    SecondMoment<T> second_moment() const;
};

// ---------------------------------------------------------------------------------------------------------------
// The kinds by name.
// ---------------------------------------------------------------------------------------------------------------

// The four kinds, in the order every holder of a tree of any kind keeps them (TreeState's alternatives).
enum class FeatureKind : std::uint8_t { Spherical, Diagonal, Full, Fd };

// "spherical", "diagonal", "full" or "fd": the `feature` keyword that selects the kind.
constexpr std::string_view feature_name(FeatureKind kind) noexcept {
    switch (kind) {
        case FeatureKind::Spherical: return "spherical";
        case FeatureKind::Diagonal: return "diagonal";
        case FeatureKind::Full: return "full";
        case FeatureKind::Fd: return "fd";
    }
    return "diagonal";
}

// fn(std::type_identity<F>{}) with F the feature type of `kind` in precision T: the one place where a kind chosen
// at run time becomes a type.
template <std::floating_point T, class Fn>
decltype(auto) with_feature_kind(FeatureKind kind, Fn&& fn) {
    switch (kind) {
        case FeatureKind::Spherical: return fn(std::type_identity<Spherical<T>>{});
        case FeatureKind::Diagonal: return fn(std::type_identity<Diagonal<T>>{});
        case FeatureKind::Full: return fn(std::type_identity<Full<T>>{});
        case FeatureKind::Fd: break;
    }
    return fn(std::type_identity<FdSketch<T>>{});
}

// The kind of the feature type F, the inverse of with_feature_kind.
template <class F>
constexpr FeatureKind feature_kind_of() noexcept {
    using T = typename F::Scalar;
    if constexpr (std::is_same_v<F, Spherical<T>>) return FeatureKind::Spherical;
    else if constexpr (std::is_same_v<F, Diagonal<T>>) return FeatureKind::Diagonal;
    else if constexpr (std::is_same_v<F, Full<T>>) return FeatureKind::Full;
    else return FeatureKind::Fd;
}

// The values a feature of type F over `dim` columns keeps beside its mean: its one variance, a variance a column,
// the d (d + 1) / 2 of a full scatter matrix, or the rows of its sketch. Adding a row to a feature, merging or
// copying one touches them with the mean, so the loops that do so poll by them as well as by the width.
template <class F>
constexpr std::size_t scatter_values(std::size_t dim) noexcept {
    switch (feature_kind_of<F>()) {
        case FeatureKind::Spherical: return 1;
        case FeatureKind::Diagonal: return dim;
        case FeatureKind::Full: return dim * (dim + 1) / 2;
        case FeatureKind::Fd: break;
    }
    return FdSketch<typename F::Scalar>::ell_for(dim) * dim;
}

// The bodies are in feature_impl.hpp, which only feature.cpp includes, and in fd_sketch.cpp for the sketch; every kind
// is instantiated there once, for float and double.
static_assert(ClusterFeature<Spherical<double>>);
static_assert(ClusterFeature<Spherical<float>>);
static_assert(ClusterFeature<Diagonal<double>>);
static_assert(ClusterFeature<Diagonal<float>>);
static_assert(ClusterFeature<Full<double>>);
static_assert(ClusterFeature<Full<float>>);
static_assert(ClusterFeature<FdSketch<double>>);
static_assert(ClusterFeature<FdSketch<float>>);

extern template struct SecondMoment<float>;
extern template struct SecondMoment<double>;
extern template struct Spherical<float>;
extern template struct Spherical<double>;
extern template struct Diagonal<float>;
extern template struct Diagonal<double>;
extern template struct Full<float>;
extern template struct Full<double>;

}  // namespace sorvan
