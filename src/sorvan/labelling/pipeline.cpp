#include "pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "../clustering/dcdist.hpp"
#include "../clustering/hdbscan.hpp"
#include "../clustering/scalespace.hpp"
#include "../base/fault.hpp"
#include "../clustering/head_traits.hpp"
#include "../clustering/model.hpp"
#include "projection.hpp"

namespace sorvan::pipeline {

namespace {

template <std::floating_point T>
std::vector<double> widened(const std::vector<T>& values) {
    return std::vector<double>(values.begin(), values.end());
}

// The common record of a parametric head's result; the result is consumed.
template <std::floating_point T>
KindFit from_head_fit(model::HeadFit<T>&& fit, const Method& method) {
    KindFit out;
    out.labels.assign(fit.labels.begin(), fit.labels.end());
    out.mixture = std::move(fit.mixture);
    if (fit.posteriors) {
        Proba proba;
        proba.k = fit.posteriors->rows() == 0 ? 0 : fit.posteriors->width;
        proba.values = widened(fit.posteriors->values);
        out.proba.emplace(std::move(proba));
        fit.posteriors.reset();
    }
    if (fit.centers) {
        std::vector<std::int64_t> labels(fit.centers->labels.begin(), fit.centers->labels.end());
        std::vector<double> rows = widened(fit.centers->values);
        fit.centers.reset();
        if (head_traits(method).rule == model::Rule::Lorentz) {
            out.rule.emplace(PointRule::Lorentz{std::move(labels), std::move(rows)});
        } else if (const auto* fuzzy = std::get_if<Method::FuzzyCMeans>(&method.value)) {
            out.rule.emplace(PointRule::Fuzzy{std::move(labels), std::move(rows), fuzzy->fuzzifier});
        } else {
            out.rule.emplace(PointRule::Centers{std::move(labels), std::move(rows)});
        }
    }
    return out;
}

}  // namespace

template <class F>
std::uint64_t Pipeline<F>::auto_min_samples(std::span<const F> leaves) {
    using T = typename F::Scalar;
    double total = -0.0;
    for (const F& leaf : leaves) total = total + static_cast<double>(static_cast<T>(leaf.w));
    const double n = static_cast<double>(std::max<std::size_t>(leaves.size(), 1));
    const double m = std::round((total / n) * 10.0);
    std::uint64_t count = 0;
    if (m >= 18446744073709551616.0) {
        count = std::numeric_limits<std::uint64_t>::max();
    } else if (m > 0.0) {  // negative values and NaN give 0
        count = static_cast<std::uint64_t>(m);
    }
    return std::max<std::uint64_t>(count, 2);
}

template <class F>
Expected<KindFit> Pipeline<F>::dispatch_kind(std::span<const F> leaves, const Kind& kind,
                                             const model::HeadParams& params) {
    return std::visit(
        [&](const auto& k) -> Expected<KindFit> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Kind::Parametric>) {
                auto fit = model::fit_head<F>(leaves, k.method, params);
                if (!fit) return Error{fit.error()};
                return from_head_fit(std::move(fit).value(), k.method);
            } else if constexpr (std::is_same_v<K, Kind::Hdbscan>) {
                static_assert(head_traits(Head::Hdbscan).built, "the HDBSCAN row says `built`");
                const std::uint64_t min_samples = k.min_samples != 0 ? k.min_samples : auto_min_samples(leaves);
                hdbscan::Hdbscan fit =
                    hdbscan::hdbscan_with(leaves, min_samples, k.min_cluster_size, k.graph_degree, params.seed);
                KindFit out;
                out.labels = std::move(fit.labels);
                return out;
            } else if constexpr (std::is_same_v<K, Kind::DcDist>) {
                static_assert(head_traits(Head::DcDist).built, "the DC-distance row says `built`");
                const std::uint64_t min_samples = k.min_samples != 0 ? k.min_samples : auto_min_samples(leaves);
                const dcdist::DcClustering fit = dcdist::dc_clustering(leaves, params.n_clusters, k.objective,
                                                                       min_samples, k.graph_degree, params.seed);
                KindFit out;
                out.labels.assign(fit.labels.begin(), fit.labels.end());
                return out;
            } else {
                static_assert(std::is_same_v<K, Kind::ScaleSpace>);
                static_assert(head_traits(Head::ScaleSpace).built, "the scale-space row says `built`");
                // Labels only: the rows take the label of their nearest leaf entry.
                const scalespace::ScaleSpace fit = scalespace::scale_space<F>(leaves, params.max_iter);
                KindFit out;
                out.labels.assign(fit.labels.begin(), fit.labels.end());
                return out;
            }
        },
        kind.value);
}

template <class F>
Expected<LeafClustering> Pipeline<F>::label_features_proba(std::span<const F> leaves, const Kind& kind,
                                                           const model::HeadParams& params,
                                                           const ProjectionSpec& projection) {
    if (projection.kind) {
        // The head clusters the codes, as spherical leaves of the summary's precision.
        using T = typename F::Scalar;
        Projection<T> projected = project_leaves<F>(leaves, projection, params.seed);
        // The lift onto the hyperboloid replaces the codes' first coordinate, so one code would leave nothing.
        if (head_traits(kind).rows == rows::Mode::Sheet && projected.components.rows() < 2) {
            return Error{"method 'hyperbolic' needs at least two projected coordinates; raise projection_dim"};
        }
        auto fit = Pipeline<Spherical<T>>::dispatch_kind(projected.leaves, kind, params);
        if (!fit) return Error{fit.error()};
        return projected_clustering<T>(std::move(projected), kind, std::move(fit).value());
    }
    auto fit = Pipeline<F>::dispatch_kind(leaves, kind, params);
    if (!fit) return Error{fit.error()};
    KindFit& k = fit.value();
    LeafClustering out;
    out.mixture = std::move(k.mixture);
    out.rule = std::move(k.rule);
    out.labels = std::move(k.labels);
    out.proba = std::move(k.proba);
    return out;
}

std::size_t cluster_count(std::span<const std::int64_t> labels) noexcept {
    std::int64_t top = -1;
    for (const std::int64_t l : labels) top = std::max(top, l);
    return static_cast<std::size_t>(top + 1);
}

template <std::floating_point T>
ClusterStats compute_cluster_stats(std::span<const Spherical<T>> features, std::span<const std::int64_t> labels,
                                   std::size_t k) {
    const std::size_t n = features.size();
    require(labels.size() >= n, "fewer labels than features");
    ClusterStats out;
    out.dim = n == 0 ? 0 : features[0].mean.size();
    const std::size_t d = out.dim;
    out.sizes.assign(k, 0.0);
    out.radii.assign(k, 0.0);
    out.centers.assign(k * d, 0.0);
    std::vector<double> ssd_sums(k, 0.0);
    std::vector<double> spread_sums(k, 0.0);
    // Weights and scatters are stored in double; a single-precision summary reads them as floats.
    const auto as_t = [](double v) { return static_cast<double>(static_cast<T>(v)); };

    std::vector<double>& sums = out.centers;  // the weighted sums become the centres in place
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = labels[i];
        if (c < 0) continue;
        const auto cc = static_cast<std::size_t>(c);
        require(cc < k, "label not below k");
        const Spherical<T>& f = features[i];
        require(f.mean.size() <= d, "feature wider than the first one");
        const double w = as_t(f.w);
        out.sizes[cc] = out.sizes[cc] + w;
        ssd_sums[cc] = as_t(f.ssd) + ssd_sums[cc];
        for (std::size_t j = 0; j < f.mean.size(); ++j) {
            sums[cc * d + j] = static_cast<double>(f.mean[j]) * w + sums[cc * d + j];
        }
    }
    for (std::size_t c = 0; c < k; ++c) {
        const double size = out.sizes[c];
        for (std::size_t j = 0; j < d; ++j) sums[c * d + j] = size > 0.0 ? sums[c * d + j] / size : 0.0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t c = labels[i];
        if (c < 0) continue;
        const auto cc = static_cast<std::size_t>(c);
        const Spherical<T>& f = features[i];
        double e = 0.0;
        for (std::size_t j = 0; j < f.mean.size(); ++j) {
            const double diff = static_cast<double>(f.mean[j]) - out.centers[cc * d + j];
            e = e + diff * diff;
        }
        spread_sums[cc] = as_t(f.w) * e + spread_sums[cc];
    }
    for (std::size_t c = 0; c < k; ++c) {
        const double size = out.sizes[c];
        out.radii[c] = size > 0.0 ? std::sqrt((ssd_sums[c] + spread_sums[c]) / size) : 0.0;
    }
    return out;
}

// ----- instantiations -----

using Params = const model::HeadParams&;
template struct Pipeline<Spherical<float>>;
template struct Pipeline<Spherical<double>>;
template struct Pipeline<Diagonal<float>>;
template struct Pipeline<Diagonal<double>>;
template struct Pipeline<Full<float>>;
template struct Pipeline<Full<double>>;
template struct Pipeline<FdSketch<float>>;
template struct Pipeline<FdSketch<double>>;
template ClusterStats compute_cluster_stats<float>(std::span<const Spherical<float>>, std::span<const std::int64_t>,
                                                   std::size_t);
template ClusterStats compute_cluster_stats<double>(std::span<const Spherical<double>>,
                                                    std::span<const std::int64_t>, std::size_t);

}  // namespace sorvan::pipeline
