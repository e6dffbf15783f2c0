#pragma once
// CF distances: how far a row, or a whole clustering feature, lies from a clustering feature.
//
// A criterion has two forms, both free functions found by argument-dependent lookup:
//   between(criterion, a, b)  feature a against feature b (same kind and dimension)
//   point(criterion, a, x)    feature a against the row x
// The point form is the between form with the row taken as a feature of weight 1, mean x and zero scatter (the
// Diameter gate is the one exception). Criteria:
//   RouteKind          where rows and features descend in a tree, which entry is nearest, how nodes split
//   AbsorbKind<T>      whether a row or feature may be absorbed by an entry (the caller compares with its threshold)
//   CentroidEuclidean  the window-stream tree's plain distance of the means
// Every value is a squared quantity except the two L1 criteria. Nothing here takes a square root, allocates (apart
// from the subspace gate's small working set) or reports an error: weight guards return +0.0 instead of dividing by
// a weight at or below its bound, and NaN inputs give NaN, which callers never treat as a win or an absorption.
//
// Weights are double in both precisions; a single-precision criterion converts them to float first and tests the
// converted values, so a positive weight of at most 2^-150 counts as empty there. Expressions below are written in
// the order they must be evaluated in; -ffp-contract=off keeps every product rounded on its own.

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "../base/fault.hpp"
#include "feature.hpp"
#include "../base/kernels.hpp"
#include "../base/linalg.hpp"

namespace sorvan {

template <class F>
using scalar_of = typename F::Scalar;

// ---------------------------------------------------------------------------------------------------------------
// Criteria.
// ---------------------------------------------------------------------------------------------------------------

// Routing criterion. The tags are persisted by variant name; keep the order.
enum class RouteKind : std::uint8_t {
    Euclidean = 0,  // squared distance of the means
    Manhattan = 1,  // L1 distance of the means
    Ward = 2,       // increase of total scatter caused by merging
    Average = 3,    // mean squared distance between a point of one feature and a point of the other
};

// Chi-square statistic with per-coordinate variances of the receiving entry shrunk toward a prior.
template <std::floating_point T>
struct MahalanobisChi2 {
    T prior_scale = 1;  // prior per-coordinate variance the entry's variances are shrunk toward
    T prior_count = 1;  // weight of that prior, in rows

    bool operator==(const MahalanobisChi2&) const = default;
};

// Chi-square statistic under the receiving entry's low-rank covariance (sketch entries); equals the MahalanobisChi2
// value of `diagonal` for the dense feature kinds.
template <std::floating_point T>
struct SubspaceChi2 {
    MahalanobisChi2<T> diagonal;

    // Score of the row x against the receiving feature a. Only a supplies weight and covariance.
    template <ClusterFeature F>
        requires std::same_as<scalar_of<F>, T>
    T point(const F& a, std::span<const T> x) const;

    bool operator==(const SubspaceChi2&) const = default;
};

// Absorption criterion: a tagged union whose alternative index is its tag (persisted by variant name, in this
// order, which differs from RouteKind's).
template <std::floating_point T>
struct AbsorbKind {
    enum class Tag : std::uint8_t { Euclidean, Manhattan, Average, Diameter, Ward, Radius, Chi2, Subspace };

    struct Euclidean {  // D0: squared distance of the means
        bool operator==(const Euclidean&) const = default;
    };
    struct Manhattan {  // D1: L1 distance of the means
        bool operator==(const Manhattan&) const = default;
    };
    struct Average {  // D2: mean squared distance between a point of each feature
        bool operator==(const Average&) const = default;
    };
    struct Diameter {  // D3: mean squared distance between two points of the merged feature
        bool operator==(const Diameter&) const = default;
    };
    struct Ward {  // D4: increase of total scatter caused by merging
        bool operator==(const Ward&) const = default;
    };
    struct Radius {  // mean squared distance of the merged feature's points from its mean
        bool operator==(const Radius&) const = default;
    };
    using Chi2 = MahalanobisChi2<T>;
    using Subspace = SubspaceChi2<T>;

    using Value = std::variant<Euclidean, Manhattan, Average, Diameter, Ward, Radius, Chi2, Subspace>;

    Value value;

    // Each alternative converts implicitly: `AbsorbKind<T> gate = MahalanobisChi2<T>{scale, count};`.
    AbsorbKind() = default;
    AbsorbKind(Euclidean v) : value(v) {}
    AbsorbKind(Manhattan v) : value(v) {}
    AbsorbKind(Average v) : value(v) {}
    AbsorbKind(Diameter v) : value(v) {}
    AbsorbKind(Ward v) : value(v) {}
    AbsorbKind(Radius v) : value(v) {}
    AbsorbKind(Chi2 v) : value(v) {}
    AbsorbKind(Subspace v) : value(v) {}

    // A variant without payload; the two payload tags are a program fault here (build them from their record).
    static AbsorbKind of(Tag tag) {
        switch (tag) {
            case Tag::Euclidean: return Euclidean{};
            case Tag::Manhattan: return Manhattan{};
            case Tag::Average: return Average{};
            case Tag::Diameter: return Diameter{};
            case Tag::Ward: return Ward{};
            case Tag::Radius: return Radius{};
            case Tag::Chi2:
            case Tag::Subspace: break;
        }
        fault("absorption criterion needs its record");
    }

    Tag tag() const noexcept { return static_cast<Tag>(value.index()); }

    bool operator==(const AbsorbKind&) const = default;
};

// The window-stream tree's criterion: squared distance of the means, weights play no part.
struct CentroidEuclidean {
    bool operator==(const CentroidEuclidean&) const = default;
};

// Every distance on the feature kind F, compiled once per kind and precision in distance.cpp; the free functions
// below forward to it, so that callers name the criterion and let F be deduced.
template <ClusterFeature F>
struct Distances {
    static scalar_of<F> between(RouteKind kind, const F& a, const F& b);
    static scalar_of<F> point(RouteKind kind, const F& a, std::span<const scalar_of<F>> x);
    static scalar_of<F> between(const AbsorbKind<scalar_of<F>>& gate, const F& a, const F& b);
    static scalar_of<F> point(const AbsorbKind<scalar_of<F>>& gate, const F& a, std::span<const scalar_of<F>> x);
    static scalar_of<F> between(CentroidEuclidean, const F& a, const F& b);
    static scalar_of<F> point(CentroidEuclidean, const F& a, std::span<const scalar_of<F>> x);
    static scalar_of<F> subspace(const SubspaceChi2<scalar_of<F>>& rec, const F& a, std::span<const scalar_of<F>> x);
};

template <ClusterFeature F>
inline scalar_of<F> between(RouteKind kind, const F& a, const F& b) {
    return Distances<F>::between(kind, a, b);
}
template <ClusterFeature F>
inline scalar_of<F> point(RouteKind kind, const F& a, std::span<const scalar_of<F>> x) {
    return Distances<F>::point(kind, a, x);
}
template <ClusterFeature F>
inline scalar_of<F> between(const AbsorbKind<scalar_of<F>>& gate, const F& a, const F& b) {
    return Distances<F>::between(gate, a, b);
}
template <ClusterFeature F>
inline scalar_of<F> point(const AbsorbKind<scalar_of<F>>& gate, const F& a, std::span<const scalar_of<F>> x) {
    return Distances<F>::point(gate, a, x);
}
template <ClusterFeature F>
inline scalar_of<F> between(CentroidEuclidean c, const F& a, const F& b) {
    return Distances<F>::between(c, a, b);
}
template <ClusterFeature F>
inline scalar_of<F> point(CentroidEuclidean c, const F& a, std::span<const scalar_of<F>> x) {
    return Distances<F>::point(c, a, x);
}

// ---------------------------------------------------------------------------------------------------------------
// Shared steps.
// ---------------------------------------------------------------------------------------------------------------

namespace detail {

// Squared distance of u and v over their common prefix: the vector kernel's value where it runs for that length,
// else the index-order loop from -0.0.
template <std::floating_point T>
inline T sq_dist(std::span<const T> u, std::span<const T> v) {
    return kernels::sq_euclidean<T>(u, v);
}

// L1 distance, the same two steps.
template <std::floating_point T>
inline T l1_dist(std::span<const T> u, std::span<const T> v) {
    return kernels::manhattan<T>(u, v);
}

template <class F>
inline constexpr bool is_sketch_v = false;
template <class T>
inline constexpr bool is_sketch_v<FdSketch<T>> = true;

template <ClusterFeature F>
inline std::span<const scalar_of<F>> mean_of(const F& a) noexcept {
    return {a.mean.data(), a.mean.size()};
}

// The MahalanobisChi2 statistic of y against the receiving feature a; only a's weight, mean and variances enter.
template <ClusterFeature F>
scalar_of<F> chi2_score(const MahalanobisChi2<scalar_of<F>>& rec, const F& a, std::span<const scalar_of<F>> y);

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------------
// Routing criterion.
// ---------------------------------------------------------------------------------------------------------------

template <ClusterFeature F>
scalar_of<F> Distances<F>::between(RouteKind kind, const F& a, const F& b) {
    using T = scalar_of<F>;
    switch (kind) {
        case RouteKind::Euclidean: return detail::sq_dist<T>(a.mean, b.mean);
        case RouteKind::Manhattan: return detail::l1_dist<T>(a.mean, b.mean);
        case RouteKind::Ward: {
            const T wa = static_cast<T>(a.w);
            const T wb = static_cast<T>(b.w);
            const T n = wa + wb;
            if (n <= T(0)) return T(0);
            const T s = detail::sq_dist<T>(a.mean, b.mean);
            return (wb * (wa * s)) / n;
        }
        case RouteKind::Average: {
            const T wa = static_cast<T>(a.w);
            const T wb = static_cast<T>(b.w);
            if (wa <= T(0)) return T(0);
            if (wb <= T(0)) return T(0);
            const T s = detail::sq_dist<T>(a.mean, b.mean);
            return (s + a.trace() / wa) + b.trace() / wb;
        }
    }
    fault("unknown routing criterion");
}

// Calls body(std::integral_constant<RouteKind, kind>{}): a loop inside body is compiled once per criterion, and
// the criterion is chosen once, outside it.
template <class Body>
decltype(auto) with_route(RouteKind kind, Body&& body) {
    switch (kind) {
        case RouteKind::Euclidean: return body(std::integral_constant<RouteKind, RouteKind::Euclidean>{});
        case RouteKind::Manhattan: return body(std::integral_constant<RouteKind, RouteKind::Manhattan>{});
        case RouteKind::Ward: return body(std::integral_constant<RouteKind, RouteKind::Ward>{});
        case RouteKind::Average: return body(std::integral_constant<RouteKind, RouteKind::Average>{});
    }
    fault("unknown routing criterion");
}

// point(K, a, x) for a criterion fixed at compile time, inlined into the loops of with_route.
template <RouteKind K, ClusterFeature F>
inline scalar_of<F> route_point(const F& a, std::span<const scalar_of<F>> x) {
    using T = scalar_of<F>;
    if constexpr (K == RouteKind::Euclidean) {
        return detail::sq_dist<T>(a.mean, x);
    } else if constexpr (K == RouteKind::Manhattan) {
        return detail::l1_dist<T>(a.mean, x);
    } else if constexpr (K == RouteKind::Ward) {
        const T wa = static_cast<T>(a.w);
        if (wa <= T(0)) return T(0);
        const T s = detail::sq_dist<T>(a.mean, x);
        return (s * wa) / (wa + T(1));
    } else {
        static_assert(K == RouteKind::Average);
        const T wa = static_cast<T>(a.w);
        if (wa <= T(0)) return T(0);
        const T s = detail::sq_dist<T>(a.mean, x);
        return s + a.trace() / wa;
    }
}

// Where the means of features are: listed (means[k] is fs[k]->mean.data()) or, with `means` null, copied one after
// another from `packed` on, `stride` values apart.
template <class T>
struct MeansAt {
    const T* const* means = nullptr;
    const T* packed = nullptr;
    std::size_t stride = 0;
};

// out[k] = route_point<K>(*fs[k], x) bit for bit for every k < count, the distances of the means taken in one kernel
// call; every mean holds at least n = x.size() values.
template <RouteKind K, ClusterFeature F>
inline void route_points(const F* const* fs, MeansAt<scalar_of<F>> at, std::size_t count,
                         std::span<const scalar_of<F>> x, scalar_of<F>* out) {
    using T = scalar_of<F>;
    if constexpr (K == RouteKind::Manhattan) {
        if (at.means) kernels::manhattan_many<T>(x.data(), at.means, count, x.size(), out);
        else kernels::manhattan_packed<T>(x.data(), at.packed, at.stride, count, x.size(), out);
    } else {
        if (at.means) kernels::sq_euclidean_many<T>(x.data(), at.means, count, x.size(), out);
        else kernels::sq_euclidean_packed<T>(x.data(), at.packed, at.stride, count, x.size(), out);
        if constexpr (K == RouteKind::Ward) {
            for (std::size_t k = 0; k < count; ++k) {
                const T wa = static_cast<T>(fs[k]->w);
                out[k] = wa <= T(0) ? T(0) : (out[k] * wa) / (wa + T(1));
            }
        } else if constexpr (K == RouteKind::Average) {
            for (std::size_t k = 0; k < count; ++k) {
                const T wa = static_cast<T>(fs[k]->w);
                out[k] = wa <= T(0) ? T(0) : out[k] + fs[k]->trace() / wa;
            }
        }
    }
}

template <ClusterFeature F>
scalar_of<F> Distances<F>::point(RouteKind kind, const F& a, std::span<const scalar_of<F>> x) {
    return with_route(kind, [&](auto k) { return route_point<decltype(k)::value>(a, x); });
}

// ---------------------------------------------------------------------------------------------------------------
// Absorption criterion. a is the receiving (existing) entry; b, or the row x, is what is offered to it.
// ---------------------------------------------------------------------------------------------------------------

template <ClusterFeature F>
scalar_of<F> Distances<F>::between(const AbsorbKind<scalar_of<F>>& gate, const F& a, const F& b) {
    using T = scalar_of<F>;
    using G = AbsorbKind<T>;
    const T wa = static_cast<T>(a.w);
    const T wb = static_cast<T>(b.w);
    switch (gate.tag()) {
        case G::Tag::Euclidean: return detail::sq_dist<T>(a.mean, b.mean);
        case G::Tag::Manhattan: return detail::l1_dist<T>(a.mean, b.mean);
        case G::Tag::Average: {
            if (wa <= T(0)) return T(0);
            if (wb <= T(0)) return T(0);
            const T s = detail::sq_dist<T>(a.mean, b.mean);
            return (s + a.trace() / wa) + b.trace() / wb;
        }
        case G::Tag::Diameter: {
            const T n = wa + wb;
            if (n <= T(1)) return T(0);
            const T s = detail::sq_dist<T>(a.mean, b.mean);
            return (((a.trace() + b.trace()) + (wb * (wa * s)) / n) * T(2)) / (n - T(1));
        }
        case G::Tag::Ward: {
            const T n = wa + wb;
            if (n <= T(0)) return T(0);
            const T s = detail::sq_dist<T>(a.mean, b.mean);
            return (wb * (wa * s)) / n;
        }
        case G::Tag::Radius: {
            const T n = wa + wb;
            if (n <= T(0)) return T(0);
            const T s = detail::sq_dist<T>(a.mean, b.mean);
            return ((a.trace() + b.trace()) * n + (wa * wb) * s) / (n * n);
        }
        case G::Tag::Chi2: return detail::chi2_score(*std::get_if<typename G::Chi2>(&gate.value), a, detail::mean_of(b));
        case G::Tag::Subspace: return std::get_if<typename G::Subspace>(&gate.value)->point(a, detail::mean_of(b));
    }
    fault("unknown absorption criterion");
}

template <ClusterFeature F>
scalar_of<F> Distances<F>::point(const AbsorbKind<scalar_of<F>>& gate, const F& a, std::span<const scalar_of<F>> x) {
    using T = scalar_of<F>;
    using G = AbsorbKind<T>;
    const T wa = static_cast<T>(a.w);
    switch (gate.tag()) {
        case G::Tag::Euclidean: return detail::sq_dist<T>(a.mean, x);
        case G::Tag::Manhattan: return detail::l1_dist<T>(a.mean, x);
        case G::Tag::Average: {
            if (wa <= T(0)) return T(0);
            const T s = detail::sq_dist<T>(a.mean, x);
            return s + a.trace() / wa;
        }
        case G::Tag::Diameter: {
            // Divides by w_a (not by the merged weight minus one) and guards only on w_a <= 0.
            if (wa <= T(0)) return T(0);
            const T s = detail::sq_dist<T>(a.mean, x);
            return ((a.trace() + (s * wa) / (T(1) + wa)) * T(2)) / wa;
        }
        case G::Tag::Ward: {
            if (wa <= T(0)) return T(0);
            const T s = detail::sq_dist<T>(a.mean, x);
            return (s * wa) / (wa + T(1));
        }
        case G::Tag::Radius: {
            if (wa <= T(0)) return T(0);
            const T s = detail::sq_dist<T>(a.mean, x);
            const T n = T(1) + wa;
            return (a.trace() * n + s * wa) / (n * n);
        }
        case G::Tag::Chi2: return detail::chi2_score(*std::get_if<typename G::Chi2>(&gate.value), a, x);
        case G::Tag::Subspace: return std::get_if<typename G::Subspace>(&gate.value)->point(a, x);
    }
    fault("unknown absorption criterion");
}

// ---------------------------------------------------------------------------------------------------------------
// Window-stream criterion.
// ---------------------------------------------------------------------------------------------------------------

template <ClusterFeature F>
scalar_of<F> Distances<F>::between(CentroidEuclidean, const F& a, const F& b) {
    return detail::sq_dist<scalar_of<F>>(a.mean, b.mean);
}

template <ClusterFeature F>
scalar_of<F> Distances<F>::point(CentroidEuclidean, const F& a, std::span<const scalar_of<F>> x) {
    return detail::sq_dist<scalar_of<F>>(a.mean, x);
}

// ---------------------------------------------------------------------------------------------------------------
// The interface: a criterion D measures features of kind F in both forms.
// ---------------------------------------------------------------------------------------------------------------

template <class D, class F>
concept CFDistance = ClusterFeature<F> && requires(const D& d, const F& a, std::span<const scalar_of<F>> x) {
    { between(d, a, a) } -> std::same_as<scalar_of<F>>;
    { point(d, a, x) } -> std::same_as<scalar_of<F>>;
};

static_assert(CFDistance<RouteKind, Full<double>>);
static_assert(CFDistance<AbsorbKind<float>, FdSketch<float>>);
static_assert(CFDistance<CentroidEuclidean, Spherical<double>>);

// ---------------------------------------------------------------------------------------------------------------
// Chi-square scores.
// ---------------------------------------------------------------------------------------------------------------

namespace detail {

// Coordinates per piece where a score works through a row on the stack.
inline constexpr std::size_t SCORE_PIECE = 32;

template <ClusterFeature F>
scalar_of<F> chi2_score(const MahalanobisChi2<scalar_of<F>>& rec, const F& a, std::span<const scalar_of<F>> y) {
    using T = scalar_of<F>;
    const std::size_t n = std::min(a.mean.size(), y.size());
    if (n == 0) return T(0);
    const T w = static_cast<T>(a.w);
    const T r = rec.prior_count * rec.prior_scale;
    const T p = rec.prior_count + w;
    T sum = T(0);
    // The variances a piece of coordinates at a time into a buffer on the stack; a sketch's share the energy
    // of its rows, summed once.
    T energy = T(0);
    if constexpr (is_sketch_v<F>) energy = a.row_energy();
    std::array<T, SCORE_PIECE> var;
    for (std::size_t i0 = 0; i0 < n; i0 += SCORE_PIECE) {
        const std::size_t len = std::min(SCORE_PIECE, n - i0);
        if constexpr (is_sketch_v<F>) {
            a.variances(i0, std::span<T>(var.data(), len), energy);
        } else {
            a.variances(i0, std::span<T>(var.data(), len));
        }
        for (std::size_t i = 0; i < len; ++i) {
            const T v = (var[i] * w + r) / p;
            const T d = y[i0 + i] - a.mean[i0 + i];
            sum = sum + (d * d) / v;
        }
    }
    return sum;
}

// e^T Sigma^-1 e for a sketch entry, Sigma = K B^T B + s2 I, by the Woodbury identity: only an r x r system is
// factored (r <= FD_MAX_ELL), never a d x d matrix. Called once per row, it allocates nothing: the rows of B are
// scaled a piece of coordinates at a time into a buffer on the stack while every projection and Gram sum runs on
// in coordinate order, so each sum sees the same terms in the same order as over whole rows.
template <std::floating_point T>
T subspace_sketch_score(const MahalanobisChi2<T>& rec, const FdSketch<T>& a, std::span<const T> x) {
    const typename FdSketch<T>::View view = a.view();
    const T w = static_cast<T>(a.w);
    const T r_prior = rec.prior_scale * rec.prior_count;
    const T p = rec.prior_count + w;
    const T s2 = (view.iso * w + r_prior) / p;  // the shrunk isotropic variance
    if (s2 <= T(0)) return chi2_score(rec, a, x);

    const std::size_t m = std::min(a.mean.size(), x.size());
    T sq = T(0);
    for (std::size_t i = 0; i < m; ++i) {
        const T e = x[i] - a.mean[i];
        sq = sq + e * e;
    }
    const T base = sq / s2;

    const T k = w / p;  // the entry's weight share
    const std::size_t rank = view.rows;
    if (rank == 0 || k <= T(0)) return base;

    // A sketch read from a file may hold more buffers than one built here: those few go to the heap.
    constexpr std::size_t R = FD_MAX_ELL;
    std::array<T, R> z_stack;
    std::array<T, R * R> g_stack, l_stack;
    std::array<T, R * SCORE_PIECE> b_stack;
    std::vector<T> heap(rank > R ? rank * (1 + 2 * rank + SCORE_PIECE) : 0);
    T* z = rank > R ? heap.data() : z_stack.data();
    T* g = rank > R ? z + rank : g_stack.data();
    T* l = rank > R ? g + rank * rank : l_stack.data();
    T* b = rank > R ? l + rank * rank : b_stack.data();
    std::fill(z, z + rank, T(0));
    for (std::size_t i = 0; i < rank; ++i) std::fill(g + i * rank, g + i * rank + i + 1, T(0));

    const std::size_t len = a.dimension();  // the length of every view row
    const std::size_t mz = std::min(m, len);
    std::array<T, SCORE_PIECE> e;
    for (std::size_t l0 = 0; l0 < len; l0 += SCORE_PIECE) {
        const std::size_t n = std::min(SCORE_PIECE, len - l0);
        const std::size_t ne = l0 < mz ? std::min(n, mz - l0) : 0;
        for (std::size_t i = 0; i < rank; ++i) {
            const T* src = a.sketch.data() + i * len + l0;
            T* bi = b + i * SCORE_PIECE;
            for (std::size_t t = 0; t < n; ++t) bi[t] = src[t] * view.root;
        }
        for (std::size_t t = 0; t < ne; ++t) e[t] = x[l0 + t] - a.mean[l0 + t];
        for (std::size_t i = 0; i < rank; ++i) {
            const T* bi = b + i * SCORE_PIECE;
            T zi = z[i];
            for (std::size_t t = 0; t < ne; ++t) zi = zi + bi[t] * e[t];
            z[i] = zi;
            for (std::size_t c = 0; c <= i; ++c) {
                const T* bc = b + c * SCORE_PIECE;
                T gic = g[i * rank + c];
                for (std::size_t t = 0; t < n; ++t) gic = gic + bi[t] * bc[t];
                g[i * rank + c] = gic;
            }
        }
    }
    for (std::size_t i = 0; i < rank; ++i) g[i * rank + i] = g[i * rank + i] + s2 / k;
    // The factor reads the lower triangle only.
    const linalg::MatrixRef<T> gram(g, rank, rank, rank);
    if (!linalg::cholesky_lower(gram, std::span<T>(l, rank * rank))) return base;
    const linalg::MatrixRef<T> factor(l, rank, rank, rank);
    const T q = linalg::mahalanobis_sq_from_chol(factor, std::span<const T>(z, rank));
    const T score = base - q / s2;
    // A NaN score stays NaN so that the gate fails on it, as every other gate does.
    if (std::isnan(score)) return score;
    if (!(score > T(0))) return T(0);
    return score;
}

}  // namespace detail

template <ClusterFeature F>
scalar_of<F> Distances<F>::subspace(const SubspaceChi2<scalar_of<F>>& rec, const F& a,
                                    std::span<const scalar_of<F>> x) {
    const auto& diagonal = rec.diagonal;
    if constexpr (detail::is_sketch_v<F>) {
        return detail::subspace_sketch_score(diagonal, a, x);
    } else {
        // The dense kinds' covariance is diagonal in what the score reads: the chi-square value, bit for bit.
        return detail::chi2_score(diagonal, a, x);
    }
}

template <std::floating_point T>
template <ClusterFeature F>
    requires std::same_as<scalar_of<F>, T>
inline T SubspaceChi2<T>::point(const F& a, std::span<const T> x) const {
    return Distances<F>::subspace(*this, a, x);
}

// ---------------------------------------------------------------------------------------------------------------
// Instances, compiled once in distance.cpp.
// ---------------------------------------------------------------------------------------------------------------

extern template struct Distances<Spherical<float>>;
extern template struct Distances<Spherical<double>>;
extern template struct Distances<Diagonal<float>>;
extern template struct Distances<Diagonal<double>>;
extern template struct Distances<Full<float>>;
extern template struct Distances<Full<double>>;
extern template struct Distances<FdSketch<float>>;
extern template struct Distances<FdSketch<double>>;

}  // namespace sorvan
