#include "projection.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "nmf.hpp"
#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../clustering/head_traits.hpp"
#include "../summary/feature_kinds.hpp"

namespace sorvan::pipeline {

namespace {

using linalg::Matrix;

// A projected leaf: its code as the mean, the leaf's weight as the summary's precision reads it, no scatter.
template <std::floating_point T>
Spherical<T> code_leaf(std::vector<T> code, double weight) {
    Spherical<T> leaf;
    leaf.w = static_cast<double>(static_cast<T>(weight));
    leaf.mean = std::move(code);
    return leaf;
}

// Weighted NMF of the leaf means; the error compares the clipped (and, for the Frobenius loss, weight-scaled)
// means with W H.
template <class F>
Projection<typename F::Scalar> project_nmf(std::span<const F> leaves, const ProjectionSpec& projection,
                                           std::uint64_t seed) {
    using T = typename F::Scalar;
    const std::size_t n = leaves.size();
    const std::size_t d = leaves[0].mean.size();
    Matrix<T> x(n, d);
    std::vector<T> w(n);
    const interrupt::RowPolls polls(d);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        require(leaves[i].mean.size() >= d, "leaf mean narrower than the first one");
        std::copy_n(leaves[i].mean.begin(), d, x[i].begin());
        w[i] = static_cast<T>(leaves[i].w);
    }
    const std::size_t iters = std::max<std::uint64_t>(projection.max_iter, 1);
    nmf::Factors<T> f = projection.kl ? nmf::weighted_nmf_kl<T>(x, w, projection.dim, iters, seed)
                                      : nmf::weighted_nmf<T>(x, w, projection.dim, iters, seed);

    // Scale both sides by sqrt(w) for the Frobenius loss; the KL loss factorises the clipped means themselves. Both
    // sides are then brought to unit scale by one power of two, so no square overflows near the row limit or
    // vanishes on tiny values, and the error is the same at every power-of-two scale of the data.
    Matrix<T> xw(n, d);
    Matrix<T> ws(n, f.w.cols());
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        const T s = projection.kl ? T(1) : std::sqrt(w[i] > T(0) ? w[i] : T(0));
        for (std::size_t t = 0; t < d; ++t) {
            const T v = x(i, t) > T(0) ? x(i, t) : T(0);
            xw(i, t) = v * s;
        }
        for (std::size_t j = 0; j < f.w.cols(); ++j) ws(i, j) = f.w(i, j) * s;
    }
    const int e = nmf::to_unit_scale<T>(xw.values());
    nmf::scale_by_power_of_two<T>(ws.values(), -e);
    T tot = T(0);
    for (const T v : xw.values()) tot = tot + v * v;

    Projection<T> out;
    if (tot > T(0)) {
        const T ratio = nmf::residual<T>(xw, ws, f.h, d) / tot;
        out.reconstruction_err = std::sqrt(ratio > T(0) ? ratio : T(0));
    }
    out.leaves.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.leaves.push_back(code_leaf<T>(std::vector<T>(f.w[i].begin(), f.w[i].end()), leaves[i].w));
    }
    out.components = std::move(f.h);
    return out;
}

// CF-weighted principal directions: the SVD of the centred means scaled by sqrt(w); the codes project the
// unweighted centred means.
template <class F>
Projection<typename F::Scalar> project_svd(std::span<const F> leaves, const ProjectionSpec& projection,
                                           std::uint64_t seed) {
    using T = typename F::Scalar;
    const std::size_t n = leaves.size();
    const std::size_t d = leaves[0].dimension();
    Projection<T> out;
    out.centre.emplace(d, T(0));
    std::vector<T>& centre = *out.centre;
    out.leaves.reserve(n);
    if (projection.dim == 0 || d == 0) {
        out.reconstruction_err = T(1);  // nothing explained
        for (const F& leaf : leaves) out.leaves.push_back(code_leaf<T>({}, leaf.w));
        return out;
    }

    std::vector<T> w(n);
    T total = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        const T wi = static_cast<T>(leaves[i].w);
        w[i] = wi > T(0) ? wi : T(0);
        total = total + w[i];
    }
    const auto width = [&](std::size_t i) { return std::min(leaves[i].mean.size(), d); };
    const interrupt::RowPolls polls(d);
    if (total > T(0)) {
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            for (std::size_t t = 0; t < width(i); ++t) centre[t] = centre[t] + leaves[i].mean[t] * w[i];
        }
        for (T& c : centre) c = c / total;
    }
    Matrix<T> a(n, d);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        const T s = std::sqrt(w[i]);
        for (std::size_t t = 0; t < width(i); ++t) a(i, t) = (leaves[i].mean[t] - centre[t]) * s;
    }
    // The sketch's tolerance is absolute and its power iterations square the values: the matrix is factorised at
    // unit scale. The right vectors and the explained share carry no unit, so nothing is scaled back.
    nmf::to_unit_scale<T>(a.values());
    T energy = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t t = 0; t < width(i); ++t) energy = energy + a(i, t) * a(i, t);
    }
    const std::size_t r = std::min<std::uint64_t>({projection.dim, n, d});
    nmf::Svd<T> svd = nmf::randomized_svd<T>(a, r, seed);

    T explained = T(0);
    if (energy > T(0)) {
        T sq = T(0);
        for (const T sigma : svd.values) sq = sq + sigma * sigma;
        const T ratio = sq / energy;
        explained = ratio < T(1) ? ratio : T(1);  // a NaN ratio counts as all explained
    }
    const T left = T(1) - explained;
    out.reconstruction_err = std::sqrt(left > T(0) ? left : T(0));

    const Matrix<T>& v = svd.right;
    const interrupt::RowPolls code_polls(v.rows() * d);
    for (std::size_t i = 0; i < n; ++i) {
        code_polls(i);
        std::vector<T> code(v.rows());
        for (std::size_t j = 0; j < v.rows(); ++j) {
            T c = T(0);
            for (std::size_t t = 0; t < width(i); ++t) c = c + (leaves[i].mean[t] - centre[t]) * v(j, t);
            code[j] = c;
        }
        out.leaves.push_back(code_leaf<T>(std::move(code), leaves[i].w));
    }
    out.components = std::move(svd.right);
    return out;
}

// Centres of the codes' clusters, one per cluster of positive weight, optionally scaled to unit length.
template <std::floating_point T>
std::optional<PointRule> centre_rule(const Projection<T>& projection, std::span<const std::int64_t> labels,
                                     bool unit_length) {
    const std::size_t k = cluster_count(labels);
    const ClusterStats stats = compute_cluster_stats<T>(projection.leaves, labels, k);
    const std::size_t d = stats.dim;
    PointRule::Centers centres;
    for (std::size_t c = 0; c < k; ++c) {
        if (!(stats.sizes[c] > 0.0)) continue;
        centres.labels.push_back(static_cast<std::int64_t>(c));
        const auto row = stats.centers.begin() + static_cast<std::ptrdiff_t>(c * d);
        double sq = 0.0;
        if (unit_length) {
            for (std::size_t j = 0; j < d; ++j) sq = sq + row[j] * row[j];
        }
        // A zero centre stays zero.
        const bool scaled = sq > 0.0;
        const double inv = scaled ? 1.0 / std::sqrt(sq) : 1.0;
        for (std::size_t j = 0; j < d; ++j) centres.rows.push_back(scaled ? row[j] * inv : row[j]);
    }
    if (centres.labels.empty()) return std::nullopt;
    return PointRule(std::move(centres));
}

template <std::floating_point T>
std::vector<double> widened(std::span<const T> values) {
    return std::vector<double>(values.begin(), values.end());
}

template <std::floating_point T>
std::vector<std::vector<double>> widened_rows(const Matrix<T>& m) {
    std::vector<std::vector<double>> rows;
    rows.reserve(m.rows());
    for (std::size_t j = 0; j < m.rows(); ++j) rows.push_back(widened<T>(m[j]));
    return rows;
}

}  // namespace

template <class F>
Projection<typename F::Scalar> ProjectLeaves<F>::project_leaves(std::span<const F> leaves,
                                                                const ProjectionSpec& projection, std::uint64_t seed) {
    require(projection.kind.has_value(), "projecting leaves without a projection");
    if (leaves.empty()) return {};
    return *projection.kind == ProjectionKind::Svd ? project_svd<F>(leaves, projection, seed)
                                                   : project_nmf<F>(leaves, projection, seed);
}

template <std::floating_point T>
std::optional<PointRule> Projected<T>::projected_rule(const Projection<T>& projection,
                                                      std::span<const std::int64_t> labels, const Kind& kind,
                                                      std::optional<Mixture> mixture, std::optional<PointRule> inner) {
    const Method* method = kind.method();
    if (!projection.centre || method == nullptr) return std::nullopt;
    if (!inner) {
        // The rule of the code space the method's row implies; the hyperbolic and the leaf-labelled heads leave
        // none of their own.
        switch (head_traits(*method).rule) {
            case model::Rule::Centers: inner = centre_rule(projection, labels, false); break;
            case model::Rule::SphericalCenters: inner = centre_rule(projection, labels, true); break;
            case model::Rule::Posterior:
                if (mixture) inner = PointRule(PointRule::Posterior{std::move(*mixture)});
                break;
            case model::Rule::Lorentz:
            case model::Rule::Leaf: break;
        }
    }
    if (!inner) return std::nullopt;
    return PointRule(PointRule::Projected(widened<T>(*projection.centre), widened_rows(projection.components),
                                          std::move(*inner)));
}

template <std::floating_point T>
LeafClustering Projected<T>::projected_clustering(Projection<T>&& projection, const Kind& kind, KindFit&& fit) {
    LeafClustering out;
    out.rule = projected_rule(projection, fit.labels, kind, std::move(fit.mixture), std::move(fit.rule));
    out.labels = std::move(fit.labels);
    out.proba = std::move(fit.proba);
    out.hdbscan_trials = std::move(fit.hdbscan_trials);
    out.nmf_components = widened_rows(projection.components);
    out.nmf_reconstruction_err = static_cast<double>(projection.reconstruction_err);
    return out;
}

SORVAN_INSTANTIATE_FOR_LEAVES(ProjectLeaves)
template struct Projected<float>;
template struct Projected<double>;

}  // namespace sorvan::pipeline
