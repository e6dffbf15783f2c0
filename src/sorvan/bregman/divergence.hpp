#pragma once
// The Bregman divergences of BregmanSorvan and the feature that summarises rows under one of them.
//
// Each divergence is a type with one per-coordinate term, so every loop that measures is a straight loop over two
// arrays with the divergence fixed at compile time; `DivKind` picks the instance once per fit. The logarithmic terms
// form ln(x / y) as log1p of the relative difference and carry no guard at the edge of the domain: the domain check,
// repeated on the copy of each row the tree takes, keeps rows inside it, and each domain is an interval, so every
// weighted mean of admitted rows stays inside too.
//
// Two facts carry the estimator. The weighted arithmetic mean minimises a weighted sum of D(point, c) over c, so
// every mean here is a plain weighted mean whatever the divergence. And that sum equals I + W D(m, c) for a set of
// weight W, mean m and information I (its summed divergence from m), so a summary is scored against any centre
// without its rows. The first argument of D is always the point being scored, the second the centre.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "../base/expected.hpp"
#include "../base/fault.hpp"
#include "../base/scan.hpp"

namespace sorvan::bregman {

// The divergence selector; the values are the order of the texts "euclidean", "kl", "itakura-saito", "logistic".
enum class DivKind : std::uint8_t { SquaredEuclidean = 0, KullbackLeibler = 1, ItakuraSaito = 2, Logistic = 3 };

// The head of the fit: "kmeans", "ward" or "mixture".
enum class BregmanHead : std::uint8_t { KMeans = 0, Ward = 1, Mixture = 2 };

// Whole, case-sensitive matches; anything else gives the message the binding raises as ValueError.
Expected<DivKind> parse_divergence(std::string_view text);
Expected<BregmanHead> parse_head(std::string_view text);

// The first value of the row-major matrix (rows of `dim` values) outside the divergence's domain, named by row and
// column: "kl" and "itakura-saito" need finite values > 0, "logistic" values strictly between 0 and 1, "euclidean"
// anything. One pass in memory order that stops at the first offender.
Status validate(DivKind kind, std::span<const double> values, std::size_t dim);

// ln(p / q) for p, q > 0 from t = (p - q) / q, as log1p(t). When p / q is below half an ulp of 1, t rounds to -1 and
// log1p gives -inf, which would make a divergence of two admitted values -inf or +inf; only then the logarithm is
// taken as ln p - ln q.
inline double log_ratio(double t, double p, double q) noexcept {
    return t == -1.0 ? std::log(p) - std::log(q) : std::log1p(t);
}

// The per-coordinate terms d(x, y), y the centre, and admits(x): whether a finite value lies in the domain.
struct SquaredEuclidean {
    static constexpr bool admits(double) noexcept { return true; }
    static double term(double x, double y) noexcept {
        const double d = x - y;
        return d * d;
    }
};

struct KullbackLeibler {
    static constexpr bool admits(double x) noexcept { return x > 0.0; }
    static double term(double x, double y) noexcept {
        const double d = x - y;
        const double t = d / y;
        return x * log_ratio(t, x, y) - d;
    }
};

struct ItakuraSaito {
    static constexpr bool admits(double x) noexcept { return x > 0.0; }
    static double term(double x, double y) noexcept {
        const double t = (x - y) / y;
        return t - log_ratio(t, x, y);
    }
};

struct Logistic {
    static constexpr bool admits(double x) noexcept { return x > 0.0 && x < 1.0; }
    static double term(double x, double y) noexcept {
        const double a = (x - y) / y;
        const double b = (y - x) / (1.0 - y);
        return x * log_ratio(a, x, y) + (1.0 - x) * log_ratio(b, 1.0 - x, 1.0 - y);
    }
};

template <class D>
concept Divergence = requires(double x, double y) {
    { D::term(x, y) } -> std::same_as<double>;
    { D::admits(x) } -> std::same_as<bool>;
};

// Whether every value of a finite row lies in D's domain.
template <Divergence D>
bool admits_row(std::span<const double> row) noexcept {
    return scan::all_admitted(row, [](double x) { return D::admits(x); });
}

// D(x, y): the terms over the common leading coordinates, in index order, into one sum from 0.
template <Divergence D>
double divergence(std::span<const double> x, std::span<const double> y) noexcept {
    const std::size_t n = x.size() < y.size() ? x.size() : y.size();
    double s = 0.0;
    for (std::size_t c = 0; c < n; ++c) s += D::term(x[c], y[c]);
    return s;
}

// The growth of summed divergence when (a, w_a) and (b, w_b) merge, a first: with m = (b - a) w_b / (w_a + w_b) + a
// per coordinate, the sum of w_a d(a, m) + w_b d(b, m). 0 when either weight is 0 or less. The value is symmetric but
// its last bits follow the orientation, so each caller keeps its own.
template <Divergence D>
double merge_cost(std::span<const double> a, double wa, std::span<const double> b, double wb) noexcept {
    if (wa <= 0.0 || wb <= 0.0) return 0.0;
    const double t = wb / (wa + wb);
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    double s = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
        const double m = (b[c] - a[c]) * t + a[c];
        s += wa * D::term(a[c], m) + wb * D::term(b[c], m);
    }
    return s;
}

// The Bregman clustering feature: mean, weight (rows summarised) and information (their summed divergence from
// the mean), kept exact by the row update and the merge since the mean is the Bregman centroid.
template <Divergence D>
struct BregmanCf {
    std::vector<double> mean;
    double w = 0.0;
    double info = 0.0;

    static BregmanCf empty(std::size_t dim) { return BregmanCf{std::vector<double>(dim, 0.0), 0.0, 0.0}; }

    // Adds one row of weight 1. A feature of weight 0 or less adopts the row.
    void add_point(std::span<const double> x) {
        if (w <= 0.0) {
            require(x.size() == mean.size(), "row length differs from the feature dimension");
            mean.assign(x.begin(), x.end());
            info = 0.0;
            w = 1.0;
            return;
        }
        const double r = 1.0 / (w + 1.0);
        const std::size_t n = x.size() < mean.size() ? x.size() : mean.size();
        double s = 0.0;
        for (std::size_t c = 0; c < n; ++c) {
            const double m = (x[c] - mean[c]) * r + mean[c];
            s = (s + D::term(x[c], m)) + w * D::term(mean[c], m);
            mean[c] = m;
        }
        info = s + info;
        w = w + 1.0;
    }

    // The information a row would add: w d(m, m') + d(x, m') summed per coordinate, m' the mean after the row. 0 for
    // a feature of weight 0 or less. The absorption gate compares it with the threshold.
    double increase(std::span<const double> x) const noexcept {
        if (w <= 0.0) return 0.0;
        const double r = 1.0 / (w + 1.0);
        const std::size_t n = x.size() < mean.size() ? x.size() : mean.size();
        double s = 0.0;
        for (std::size_t c = 0; c < n; ++c) {
            const double m = (x[c] - mean[c]) * r + mean[c];
            s += w * D::term(mean[c], m) + D::term(x[c], m);
        }
        return s;
    }

    // This feature absorbs `b` (b unchanged); the merge cost joins the information of both.
    void merge(const BregmanCf& b) {
        if (b.w <= 0.0) return;
        if (w <= 0.0) {
            *this = b;
            return;
        }
        const double added = merge_cost<D>(mean, w, b.mean, b.w);
        const double total = w + b.w;
        const double t = b.w / total;
        const std::size_t n = mean.size() < b.mean.size() ? mean.size() : b.mean.size();
        for (std::size_t c = 0; c < n; ++c) mean[c] = (b.mean[c] - mean[c]) * t + mean[c];
        info = (info + b.info) + added;
        w = total;
    }
};

// Calls fn.template operator()<D>() for the divergence type that `kind` names.
template <class Fn>
decltype(auto) with_divergence(DivKind kind, Fn&& fn) {
    switch (kind) {
        case DivKind::SquaredEuclidean: return fn.template operator()<SquaredEuclidean>();
        case DivKind::KullbackLeibler: return fn.template operator()<KullbackLeibler>();
        case DivKind::ItakuraSaito: return fn.template operator()<ItakuraSaito>();
        case DivKind::Logistic: return fn.template operator()<Logistic>();
    }
    fault("unknown divergence kind");
}

}  // namespace sorvan::bregman
