#pragma once
// The leaf table: the leaf summary as flat arrays, built once per fit by the fit entry (head_entry.hpp) for a head
// whose `fit` takes it, and read by the heads in place of their own copies of the leaf features.
//
// `LeafTable` owns, per leaf in leaf order: the mean (dim values), the weight rounded to the scalar type and the
// scatter trace. `LeafView` borrows the same arrays (or a head's own weighted points: a subset, merged groups).
// `WideLeaves` is the double-precision copy that the medoid and fuzzy heads compute in.

#include <concepts>
#include <cstddef>
#include <ranges>
#include <span>
#include <vector>

#include "../base/fault.hpp"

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

// The owned table.
template <std::floating_point T>
struct LeafTable {
    std::vector<T> means;
    std::vector<T> weights;
    std::vector<T> costs;
    std::size_t dim = 0;

    LeafView<T> view() const noexcept { return {means, weights, costs, dim}; }
};

// A contiguous run of clustering features of one kind (a span, a vector, a tree's entry arena): each has a
// weight `w`, a `mean`, `trace()` (its scatter trace) and `dimension()`.
template <class R>
concept FeatureSlice = std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
                       requires { typename std::ranges::range_value_t<R>::Scalar; };

// The table of a slice of clustering features: means, weights (rounded to T) and scatter traces, with the first
// leaf's dimension.
template <FeatureSlice R>
auto leaf_table(const R& leaves) {
    using T = typename std::ranges::range_value_t<R>::Scalar;
    LeafTable<T> s;
    const std::size_t n = std::ranges::size(leaves);
    if (n == 0) return s;
    s.dim = std::ranges::begin(leaves)->dimension();
    s.means.reserve(n * s.dim);
    s.weights.reserve(n);
    s.costs.reserve(n);
    for (const auto& leaf : leaves) {
        require(leaf.mean.size() == s.dim, "leaf means must share one dimension");
        s.means.insert(s.means.end(), leaf.mean.begin(), leaf.mean.end());
        s.weights.push_back(static_cast<T>(leaf.w));
        s.costs.push_back(leaf.trace());
    }
    return s;
}

// Where the spread (scatter trace / weight) of a leaf is formed: in the table's scalar type and then widened, or
// in double from the widened values.
enum class SpreadIn : unsigned char { Scalar, Double };

// The table in double precision: means and weights widened, each leaf's spread (0 without positive weight), and
// the total weight summed in leaf order from -0.0.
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
        v.means.assign(leaves.means.begin(), leaves.means.end());
        v.weights.resize(n);
        v.spreads.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const T w = leaves.weights[i];
            v.weights[i] = static_cast<double>(w);
            if (spread_in == SpreadIn::Scalar) {
                // A weight that is zero in the scalar type (or NaN) has no spread.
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
