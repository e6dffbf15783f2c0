#include "feature_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../base/scan.hpp"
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

// ---- What the feature arithmetic keeps besides magnitudes (feature_impl.hpp, fd_sketch.cpp)
//
// A Welford step adds (c delta) delta with c >= 0, a merge adds (kappa delta) delta with kappa >= 0 to the sum of two
// spreads, and ageing multiplies by the decay, a factor from -0.0 (the settings' check lets it through) to below 1:
// every term a product of two values of one sign, so an `ssd` and the diagonal of a `scatter` never fall below zero
// in either precision. Ageing by -0.0 leaves -0.0, which the ordered test admits.
//
// A sketch shrink moves (energy - sigma^2) of each direction into `lost`, sigma^2 rounded either way, so `lost` can
// fall a few units in the last place of an energy below zero; the rows it keeps carry that energy, so the trace the
// tree reads, the energy of the rows in use plus `lost` rounded to T, stays at or above zero, and with it every
// spread and radius (ageing scales both; what underflows in T reads as zero). Buffers past the rows in use are never
// written: a shrink starts from zeros and ageing scales the rows in use alone.

// The first value below zero, as an index into `v`, or v.size().
template <std::floating_point T>
std::size_t first_negative(std::span<const T> v) {
    return static_cast<std::size_t>(std::find_if(v.begin(), v.end(), [](T x) { return !(x >= T(0)); }) - v.begin());
}

template <std::floating_point T>
std::optional<Unreachable> outside_domain(const Spherical<T>& f) {
    if (!(f.ssd >= 0.0)) return Unreachable{Beyond::Negative, "ssd", f.ssd};
    return std::nullopt;
}

template <std::floating_point T>
std::optional<Unreachable> outside_domain(const Diagonal<T>& f) {
    const std::span<const T> ssd(f.ssd);
    const std::size_t i = first_negative(ssd);
    if (i < ssd.size()) return Unreachable{Beyond::Negative, "ssd", static_cast<double>(ssd[i])};
    return std::nullopt;
}

template <std::floating_point T>
std::optional<Unreachable> outside_domain(const Full<T>& f) {
    for (std::size_t i = 0; i < f.dimension(); ++i) {
        const T x = f.scatter[f.diagonal_index(i)];
        if (!(x >= T(0))) return Unreachable{Beyond::NegativeDiagonal, "scatter", static_cast<double>(x)};
    }
    return std::nullopt;
}

// The values of the buffers in use: `rows` buffers of `dim` values, within what the sketch holds.
template <std::floating_point T>
std::size_t used_values(const FdSketch<T>& f) {
    std::uint64_t used = 0;
    if (__builtin_mul_overflow(f.rows, f.dim, &used)) return f.sketch.size();
    return static_cast<std::size_t>(std::min<std::uint64_t>(used, f.sketch.size()));
}

// Whether `lost`, rounded to T as the trace reads it, is at least minus the energy of the rows in use. A value below
// the range of T is refused without the conversion, which it would overflow.
template <std::floating_point T>
bool lost_within_rows(double lost, T energy) {
    if (lost >= -static_cast<double>(energy)) return true;
    if (!(lost >= -static_cast<double>(std::numeric_limits<T>::max()))) return false;
    return static_cast<T>(lost) >= -energy;
}

template <std::floating_point T>
std::optional<Unreachable> outside_domain(const FdSketch<T>& f) {
    for (std::size_t i = used_values(f); i < f.sketch.size(); ++i) {
        if (f.sketch[i] != T(0)) return Unreachable{Beyond::UnusedRow, "sketch", static_cast<double>(f.sketch[i])};
    }
    const T energy = f.row_energy();
    if (!lost_within_rows(f.lost, energy)) {
        return Unreachable{Beyond::LostBelowRows, "lost", f.lost, 0.0 - static_cast<double>(energy)};  // 0, not -0
    }
    return std::nullopt;
}

// ---- One pass for a feature that keeps every bound
//
// The checks above find the first break in their order, for the message; a sound feature, the one a load meets
// million-fold, takes this pass alone: every value of a field tested against the whole interval it must lie in
// (scan::all_admitted). Each interval is the intersection of the tests above, so the pass holds exactly when they
// all do.

// The largest finite value: a bound that overflowed to infinity still refuses infinities.
constexpr double MOST = std::numeric_limits<double>::max();

template <std::floating_point T>
bool all_in(std::span<const T> v, double lo, double hi) {
    return scan::all_admitted(v, [lo, hi](T x) {
        const double y = static_cast<double>(x);
        return y >= lo && y <= hi;
    });
}

template <std::floating_point T>
bool sound(const Spherical<T>& f, const Bounds& b, std::uint64_t dim) {
    return within_row_limit<T>(f.mean, b.mean) && f.ssd >= 0.0 &&
           f.ssd <= std::min(b.scatter * static_cast<double>(dim), MOST);
}

template <std::floating_point T>
bool sound(const Diagonal<T>& f, const Bounds& b, std::uint64_t) {
    return within_row_limit<T>(f.mean, b.mean) && all_in<T>(f.ssd, 0.0, std::min(b.scatter, MOST));
}

template <std::floating_point T>
bool sound(const Full<T>& f, const Bounds& b, std::uint64_t) {
    const double hi = std::min(b.scatter, MOST);
    if (!within_row_limit<T>(f.mean, b.mean) || !all_in<T>(f.scatter, -hi, hi)) return false;
    double negative = 0.0;
    for (std::size_t i = 0; i < f.dimension(); ++i) negative = f.scatter[f.diagonal_index(i)] >= T(0) ? negative : 1.0;
    return negative == 0.0;
}

template <std::floating_point T>
bool sound(const FdSketch<T>& f, const Bounds& b, std::uint64_t dim) {
    const std::span<const T> sketch(f.sketch);
    const std::size_t used = used_values(f);
    const double hi = std::min(b.sketch, MOST);
    const double lost = std::min(b.scatter * static_cast<double>(dim), MOST);
    return within_row_limit<T>(f.mean, b.mean) && all_in<T>(sketch.first(used), -hi, hi) &&
           all_in<T>(sketch.subspan(used), 0.0, 0.0) && f.lost >= -lost && f.lost <= lost &&
           lost_within_rows(f.lost, f.row_energy());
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
    const Bounds b = bounds_of(f, tree_dim);
    if (sound(f, b, tree_dim)) return std::nullopt;
    if (const std::optional<std::string_view> field = bad_values(f)) return Unreachable{Beyond::NotFinite, *field};
    if (const std::optional<std::string_view> field = beyond_bounds(f, b, tree_dim)) {
        return Unreachable{Beyond::TooLarge, *field};
    }
    // The one pass holds exactly when every check above does; were it ever stricter, the checks decide.
    return outside_domain(f);
}

template <class F>
void FeatureBounds<F>::require_row_values(std::span<const F> entries, std::uint64_t tree_dim) {
    for (const F& f : entries) {
        if (first_unreachable(f, tree_dim)) throw RowsChanged{};
    }
}

SORVAN_INSTANTIATE_FOR_LEAVES(FeatureBounds)

}  // namespace sorvan::bounds
