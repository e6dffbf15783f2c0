#include "feature_bounds.hpp"

#include <algorithm>
#include <cmath>

#include "feature_kinds.hpp"
#include "rows.hpp"

namespace sorvan::bounds {
namespace {

template <std::floating_point T>
bool finite(std::span<const T> v) {
    return std::all_of(v.begin(), v.end(), [](T x) { return std::isfinite(x); });
}

// The first field of the feature, in declaration order, that holds a value no built tree holds.
template <std::floating_point T>
std::optional<std::string_view> bad_values(const Spherical<T>& f) {
    if (!finite<T>(f.mean)) return "mean";
    if (!std::isfinite(f.ssd)) return "ssd";
    return std::nullopt;
}

template <std::floating_point T>
std::optional<std::string_view> bad_values(const Diagonal<T>& f) {
    if (!finite<T>(f.mean)) return "mean";
    if (!finite<T>(f.ssd)) return "ssd";
    return std::nullopt;
}

template <std::floating_point T>
std::optional<std::string_view> bad_values(const Full<T>& f) {
    if (!finite<T>(f.mean)) return "mean";
    if (!finite<T>(f.scatter)) return "scatter";
    return std::nullopt;
}

template <std::floating_point T>
std::optional<std::string_view> bad_values(const FdSketch<T>& f) {
    if (!finite<T>(f.mean)) return "mean";
    if (!finite<T>(f.sketch)) return "sketch";
    if (!std::isfinite(f.lost)) return "lost";
    return std::nullopt;
}

// The bounds rows of the tree's width obey as they come in (rows::magnitude_exponent): every value below 2^e, and
// after the hyperboloid lift coordinate 0 below sqrt(dim) 2^e, so every coordinate of a mean below m = sqrt(dim) 2^e
// and every deviation below 2m. The scatter of w such rows stays below w (2m)^2 per coordinate, and a sketch row, a
// square root of scatter, below sqrt(w) 2m. A loaded tree holds no more than rows could have given it, so the
// arithmetic of later fits stays finite as it does for a built tree.
struct Bounds {
    double mean;     // m
    double scatter;  // w (2m)^2, per coordinate
    double sketch;   // sqrt(w) 2m
};

template <class F>
Bounds bounds_of(const F& f, std::uint64_t tree_dim) {
    const double m = row_limit<typename F::Scalar>(tree_dim);
    // A weight below 1 (aged by a decay, rounded towards 0) is given the room of one row.
    const double w = std::max(f.w, 1.0);
    return {m, w * (4.0 * m * m), std::sqrt(w) * (2.0 * m)};
}

template <std::floating_point T>
bool below(std::span<const T> v, double bound) {
    return std::all_of(v.begin(), v.end(), [bound](T x) { return std::abs(static_cast<double>(x)) < bound; });
}

template <std::floating_point T>
bool within(std::span<const T> v, double bound) {
    return std::all_of(v.begin(), v.end(), [bound](T x) { return std::abs(static_cast<double>(x)) <= bound; });
}

// The first field, in declaration order, that holds more than rows of the tree's width could have given it.
template <std::floating_point T>
std::optional<std::string_view> beyond_bounds(const Spherical<T>& f, const Bounds& b, std::uint64_t dim) {
    if (!below<T>(f.mean, b.mean)) return "mean";
    if (!(f.ssd <= b.scatter * static_cast<double>(dim))) return "ssd";
    return std::nullopt;
}

template <std::floating_point T>
std::optional<std::string_view> beyond_bounds(const Diagonal<T>& f, const Bounds& b, std::uint64_t) {
    if (!below<T>(f.mean, b.mean)) return "mean";
    if (!within<T>(f.ssd, b.scatter)) return "ssd";
    return std::nullopt;
}

template <std::floating_point T>
std::optional<std::string_view> beyond_bounds(const Full<T>& f, const Bounds& b, std::uint64_t) {
    if (!below<T>(f.mean, b.mean)) return "mean";
    if (!within<T>(f.scatter, b.scatter)) return "scatter";
    return std::nullopt;
}

template <std::floating_point T>
std::optional<std::string_view> beyond_bounds(const FdSketch<T>& f, const Bounds& b, std::uint64_t dim) {
    if (!below<T>(f.mean, b.mean)) return "mean";
    if (!within<T>(f.sketch, b.sketch)) return "sketch";
    if (!(std::abs(f.lost) <= b.scatter * static_cast<double>(dim))) return "lost";
    return std::nullopt;
}

}  // namespace

template <std::floating_point T>
double row_limit(std::uint64_t dim) {
    const int e = rows::magnitude_exponent<T>(static_cast<std::size_t>(dim));
    return std::ldexp(std::sqrt(static_cast<double>(std::max<std::uint64_t>(dim, 1))), e);
}

template double row_limit<float>(std::uint64_t);
template double row_limit<double>(std::uint64_t);

template <class F>
std::optional<Unreachable> FeatureBounds<F>::first_unreachable(const F& f, std::uint64_t tree_dim) {
    // An ordered test, so a NaN weight fails too.
    if (!(f.w >= 0.0 && std::isfinite(f.w))) return Unreachable{Beyond::Weight, {}};
    if (f.w > MOST_WEIGHT) return Unreachable{Beyond::Heavy, {}};
    if (const std::optional<std::string_view> field = bad_values(f)) return Unreachable{Beyond::NotFinite, *field};
    if (const std::optional<std::string_view> field = beyond_bounds(f, bounds_of(f, tree_dim), tree_dim)) {
        return Unreachable{Beyond::TooLarge, *field};
    }
    return std::nullopt;
}

template <class F>
void FeatureBounds<F>::require_row_values(std::span<const F> entries, std::uint64_t tree_dim) {
    for (const F& f : entries) {
        if (first_unreachable(f, tree_dim)) throw RowsChanged{};
    }
}

SORVAN_INSTANTIATE_FOR_LEAVES(FeatureBounds)

}  // namespace sorvan::bounds
