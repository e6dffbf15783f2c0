#pragma once
// The leaf table: the leaf summary as flat arrays, built once per fit by the fit entry (head_entry.hpp) for a head
// whose `fit` takes it, and read by the heads in place of their own copies of the leaf features.
//
// `LeafTable` owns, per leaf in leaf order: the mean (dim values), the weight rounded to the scalar type and the
// scatter trace, and, when the head asks for them (`Moments`), the within-leaf variance of every dimension.
// `LeafView` borrows the same arrays (or a head's own weighted points: a subset, merged groups). `WideLeaves` is
// the double-precision copy that the medoid and fuzzy heads compute in.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <limits>
#include <ranges>
#include <span>
#include <vector>

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../summary/feature.hpp"

namespace sorvan::model {

// Weighted points, borrowed: n rows of `dim` values (row-major), one weight and one cost each.
template <std::floating_point T>
struct LeafView {
    std::span<const T> means;    // n * dim values
    std::span<const T> weights;  // n values
    std::span<const T> costs;    // n scatter traces; they enter the seeding masses and the inertia only
    std::size_t dim = 0;

    std::size_t size() const noexcept { return weights.size(); }
    std::span<const T> row(std::size_t i) const noexcept { return means.subspan(i * dim, dim); }
};

// What a head reads of the table beyond means, weights and scatter traces. A head asks by a static member
// `table_moments` (the fit entry reads it); the variances are formed only then.
enum class Moments : unsigned char { None, Variances };

// The owned table.
template <std::floating_point T>
struct LeafTable {
    std::vector<T> means;
    std::vector<T> weights;
    std::vector<T> costs;
    std::size_t dim = 0;
    std::vector<T> variances{};  // with Moments::Variances: n rows of dim within-leaf variances, else empty

    std::size_t size() const noexcept { return weights.size(); }

    LeafView<T> view() const noexcept { return {means, weights, costs, dim}; }
};

// A contiguous run of clustering features of one kind (a span, a vector, a tree's entry arena): each has a
// weight `w`, a `mean`, `trace()` (its scatter trace) and `dimension()`.
template <class R>
concept FeatureSlice = std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
                       requires { typename std::ranges::range_value_t<R>::Scalar; };

namespace detail {

// Diagonal entry j of the leaf's covariance, for every j < d, written to s; w is the leaf's weight rounded to T.
template <class T>
void within_variance(const Diagonal<T>& leaf, T w, std::size_t d, T* s) {
    require(leaf.ssd.size() >= d, "leaf dimension differs from the first leaf");
    for (std::size_t j = 0; j < d; ++j) s[j] = leaf.ssd[j] / w;
}

template <class T>
void within_variance(const Full<T>& leaf, T w, std::size_t d, T* s) {
    require(leaf.dimension() >= d && leaf.scatter.size() >= leaf.dimension() * (leaf.dimension() + 1) / 2,
            "leaf dimension differs from the first leaf");
    for (std::size_t j = 0; j < d; ++j) s[j] = leaf.scatter[leaf.diagonal_index(j)] / w;
}

template <class T>
void within_variance(const Spherical<T>& leaf, T, std::size_t d, T* s) {
    // Formed in double and rounded once.
    const T v = static_cast<T>(leaf.ssd / leaf.w / static_cast<double>(leaf.mean.size()));
    for (std::size_t j = 0; j < d; ++j) s[j] = v;
}

template <class T>
void within_variance(const FdSketch<T>& leaf, T w, std::size_t d, T* s) {
    const std::size_t dim = leaf.dimension();
    const std::size_t rows = static_cast<std::size_t>(leaf.rows);
    require(dim >= d && leaf.sketch.size() >= rows * dim, "leaf dimension differs from the first leaf");
    // s arrives zeroed: it first collects the squared sketch entries of each dimension.
    T energy = T(0);
    for (std::size_t r = 0; r < rows; ++r) {
        const T* row = leaf.sketch.data() + r * dim;
        for (std::size_t j = 0; j < dim; ++j) energy += row[j] * row[j];
        for (std::size_t j = 0; j < d; ++j) s[j] += row[j] * row[j];
    }
    if (leaf.lost <= 0.0 || dim == 0) {
        for (std::size_t j = 0; j < d; ++j) s[j] = s[j] / w;
    } else if (energy > T(0)) {
        const T lost = static_cast<T>(leaf.lost);
        for (std::size_t j = 0; j < d; ++j) {
            // The product of two scatter sums overflows for rows well inside the row limit (float32 rows near
            // 1e9, float64 near 1e78): then the ratio is formed first, as the sketch's own variances do.
            const T grown = s[j] * (lost + energy);
            s[j] = std::isinf(grown) ? (((lost + energy) / energy) * s[j]) / w : grown / energy / w;
        }
    } else {
        // The sketch kept no direction: the lost energy spreads evenly, formed in double and rounded once.
        const T v = static_cast<T>(leaf.lost / (static_cast<double>(dim) * leaf.w));
        for (std::size_t j = 0; j < d; ++j) s[j] = v;
    }
}

}  // namespace detail

// The first d within-leaf variances of a leaf, as the table holds them: all zero when the weight, rounded to the
// leaf's scalar type, is negligible (a NaN weight is divided by and propagates).
template <class F>
std::vector<typename F::Scalar> within_variances(const F& leaf, std::size_t d) {
    using T = typename F::Scalar;
    std::vector<T> s(d, T(0));
    const T w = static_cast<T>(leaf.w);
    if (!weightless<T>(w)) detail::within_variance(leaf, w, d, s.data());
    return s;
}

// The table of a slice of clustering features: means, weights (rounded to T) and scatter traces, with the first
// leaf's dimension, and the within-leaf variances when `moments` asks for them.
template <FeatureSlice R>
auto leaf_table(const R& leaves, Moments moments = Moments::None) {
    using T = typename std::ranges::range_value_t<R>::Scalar;
    LeafTable<T> s;
    const std::size_t n = std::ranges::size(leaves);
    if (n == 0) return s;
    s.dim = std::ranges::begin(leaves)->dimension();
    s.means.reserve(n * s.dim);
    s.weights.reserve(n);
    s.costs.reserve(n);
    for (const auto& leaf : leaves) {
        interrupt::poll_row(s.weights.size(), s.dim);
        require(leaf.mean.size() == s.dim, "leaf means must share one dimension");
        s.means.insert(s.means.end(), leaf.mean.begin(), leaf.mean.end());
        s.weights.push_back(static_cast<T>(leaf.w));
        s.costs.push_back(leaf.trace());
    }
    if (moments == Moments::None) return s;
    using V = std::ranges::range_value_t<R>;
    if constexpr (requires(const V& leaf, T* out) { detail::within_variance(leaf, T(0), s.dim, out); }) {
        s.variances = interrupt::filled<std::vector<T>>(n * s.dim);
        std::size_t i = 0;
        const interrupt::RowPolls polls(s.dim);
        for (const auto& leaf : leaves) {
            polls(i);
            if (!weightless<T>(s.weights[i])) {
                detail::within_variance(leaf, s.weights[i], s.dim, s.variances.data() + i * s.dim);
            }
            ++i;
        }
    } else {
        fault("leaf kind without within-leaf variances");
    }
    return s;
}

// The moments a head's table carries: its `table_moments`, else none.
template <class Head>
constexpr Moments moments_of() noexcept {
    if constexpr (requires { Head::table_moments; }) {
        return Head::table_moments;
    } else {
        return Moments::None;
    }
}

// Where the spread (scatter trace / weight) of a leaf is formed: in the table's scalar type and then widened, or
// in double from the widened values.
enum class SpreadIn : unsigned char { Scalar, Double };

// The table in double precision: means and weights widened, each leaf's spread (0 when its weight is negligible in
// the table's type), and the total weight summed in leaf order from -0.0.
struct WideLeaves {
    std::vector<double> means;  // n rows of dim values
    std::size_t dim = 0;
    std::vector<double> weights;
    std::vector<double> spreads;
    double total = -0.0;

    std::size_t size() const noexcept { return weights.size(); }
    std::span<const double> mean(std::size_t i) const noexcept { return {means.data() + i * dim, dim}; }

    template <std::floating_point T>
    static WideLeaves of(const LeafView<T>& leaves, SpreadIn spread_in) {
        const std::size_t n = leaves.size();
        require(leaves.means.size() == n * leaves.dim && leaves.costs.size() == n, "index out of range");
        WideLeaves v;
        v.dim = leaves.dim;
        v.means.reserve(n * leaves.dim);
        const interrupt::RowPolls polls(leaves.dim);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            const auto row = leaves.means.begin() + static_cast<std::ptrdiff_t>(i * leaves.dim);
            v.means.insert(v.means.end(), row, row + static_cast<std::ptrdiff_t>(leaves.dim));
        }
        v.weights.resize(n);
        v.spreads.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const T w = leaves.weights[i];
            v.weights[i] = static_cast<double>(w);
            if (weightless<T>(w)) {
                v.spreads[i] = 0.0;
            } else if (spread_in == SpreadIn::Scalar) {
                // A NaN weight has no spread.
                v.spreads[i] = w > T(0) ? static_cast<double>(leaves.costs[i] / w) : 0.0;
            } else {
                v.spreads[i] = v.weights[i] > 0.0 ? static_cast<double>(leaves.costs[i]) / v.weights[i] : 0.0;
            }
            v.total += v.weights[i];
        }
        return v;
    }
};

}  // namespace sorvan::model
