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
#include "../clustering/leaf_table.hpp"
#include "../clustering/model.hpp"
#include "hdbscan_trials.hpp"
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

// The weight of the leaves: the rows they hold.
template <class F>
double total_weight(std::span<const F> leaves) {
    double total = 0.0;
    for (const F& leaf : leaves) {
        if (leaf.w > 0.0) total += leaf.w;
    }
    return total;
}

// The mean of the leaves' rows, of total weight `total` (> 0).
template <class F>
std::vector<double> common_mean(std::span<const F> leaves, double total) {
    std::vector<double> centre(leaves.front().dimension(), 0.0);
    for (const F& leaf : leaves) {
        if (!(leaf.w > 0.0)) continue;
        for (std::size_t j = 0; j < centre.size(); ++j) centre[j] += leaf.w * static_cast<double>(leaf.mean[j]);
    }
    for (double& c : centre) c /= total;
    return centre;
}

// The variance of the leaves' rows about their common mean, per column (the mean over the columns); NaN without
// weight.
template <class F>
double pooled_variance(std::span<const F> leaves) {
    const double total = total_weight(leaves);
    if (!(total > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t d = leaves.front().dimension();
    const std::vector<double> centre = common_mean(leaves, total);
    double scatter = 0.0;
    for (const F& leaf : leaves) {
        if (!(leaf.w > 0.0)) continue;
        double e = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
            const double diff = static_cast<double>(leaf.mean[j]) - centre[j];
            e += diff * diff;
        }
        scatter += leaf.w * e + static_cast<double>(leaf.trace());
    }
    return scatter / (total * static_cast<double>(d));
}

// The geometric mean over the columns of the variance of the leaves' rows about their common mean, columns without
// variance left out; 0 when no column has any (NaN without weight).
template <class F>
double geometric_column_variance(std::span<const F> leaves) {
    using T = typename F::Scalar;
    const double total = total_weight(leaves);
    if (!(total > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t d = leaves.front().dimension();
    const std::vector<double> centre = common_mean(leaves, total);
    std::vector<double> scatter(d, 0.0);
    std::vector<T> within(d);
    for (const F& leaf : leaves) {
        if (!(leaf.w > 0.0)) continue;
        leaf.variances(within);
        for (std::size_t j = 0; j < d; ++j) {
            const double diff = static_cast<double>(leaf.mean[j]) - centre[j];
            scatter[j] += leaf.w * (diff * diff + static_cast<double>(within[j]));
        }
    }
    double logs = 0.0;
    std::size_t counted = 0;
    for (const double s : scatter) {
        if (!(s > 0.0)) continue;
        logs += std::log(s / total);
        ++counted;
    }
    return counted == 0 ? 0.0 : std::exp(logs / static_cast<double>(counted));
}

// The variance a head's variance floor is measured against (HeadTraits::floor_geometric says which); none for a
// head without a floor.
template <class F>
std::optional<double> floor_variance(std::span<const F> leaves, const Kind& kind) {
    if (!(head_traits(kind).variance_floor > 0.0) || leaves.empty()) return std::nullopt;
    return head_traits(kind).floor_geometric ? geometric_column_variance(leaves) : pooled_variance(leaves);
}

}  // namespace

template <class F>
std::vector<std::string> Pipeline<F>::fit_warnings(std::span<const F> leaves, const Kind& kind,
                                                   std::span<const std::int64_t> labels,
                                                   std::span<const hdbscan::HdbscanTrial> trials,
                                                   std::optional<double> codes_variance,
                                                   const LeafOfRows& leaf_of_rows) {
    std::vector<std::string> out;
    if (leaves.empty()) return out;
    if (std::holds_alternative<Kind::Hdbscan>(kind.value)) {
        // Whether it speaks is seen on the leaves; what it says is counted on the rows the caller labelled, where
        // there are any.
        hdbscan::RowsByLeaf rows;
        rows.rows.reserve(leaves.size());
        for (const F& leaf : leaves) rows.rows.push_back(leaf.w > 0.0 ? static_cast<double>(leaf.w) : 0.0);
        std::optional<std::string> text = hdbscan::hdbscan_warning(kind, labels, rows, trials);
        if (text && leaf_of_rows) {
            std::fill(rows.rows.begin(), rows.rows.end(), 0.0);
            for (const std::int64_t leaf : leaf_of_rows()) rows.rows[static_cast<std::size_t>(leaf)] += 1.0;
            rows.labelled = true;
            text = hdbscan::hdbscan_warning(kind, labels, rows, trials);
        }
        if (text) out.push_back(std::move(*text));
    }
    const std::optional<double> variance = codes_variance ? codes_variance : floor_variance(leaves, kind);
    if (variance) {
        if (auto text = keywords::variance_floor_warning(kind, *variance, codes_variance.has_value())) {
            out.push_back(std::move(*text));
        }
    }
    return out;
}

template <class F>
std::optional<std::string> Pipeline<F>::not_unit_rows(std::span<const F> leaves, const Kind& kind,
                                                      std::uint64_t n_clusters) {
    using T = typename F::Scalar;
    if (head_traits(kind).rows != rows::Mode::UnitLength) return std::nullopt;
    // Spherical k-means weighs a leaf's direction by its rows' lengths, which moves a given count's answer little
    // (three direction clouds: ARI 1.000 on rows of norm 3 and on unit rows); its automatic count follows the
    // lengths (0.198 against 1.000).
    if (n_clusters != 0 && std::holds_alternative<Method::SphericalKMeans>(kind.method()->value)) return std::nullopt;
    // A leaf of unit rows has a root mean square norm sqrt(|mean|^2 + tr(S) / w) of 1 up to its summary's rounding:
    // within 5e-15 in float64, while a float32 leaf drifts with its weight (5e-5 at 20,000 rows, 6e-3 at 1.5
    // million: the running mean loses the last bits of its increments). A leaf is off when it lies further from 1
    // than 1e-3 and than its weight times the epsilon of its precision: rows 1 % off already change spherical
    // k-means' answer, 0.1 % off none of the three directional heads'.
    double least = std::numeric_limits<double>::infinity(), most = 0.0;
    bool off = false;
    for (const F& leaf : leaves) {
        // A weight decayed below T's normal numbers has taken the precision of its trace with it.
        if (!(leaf.w > 0.0) || weightless<T>(leaf.w)) continue;
        double squares = 0.0;
        for (const T v : leaf.mean) squares += static_cast<double>(v) * static_cast<double>(v);
        const double rms = std::sqrt(squares + static_cast<double>(leaf.trace()) / leaf.w);
        // All-zero rows (empty documents) have no direction to scale, with normalize=True or without.
        if (rms == 0.0) continue;
        least = std::min(least, rms);
        most = std::max(most, rms);
        const double tolerance =
            std::max(keywords::NOT_UNIT_TOLERANCE, leaf.w * static_cast<double>(std::numeric_limits<T>::epsilon()));
        off = off || std::abs(rms - 1.0) > tolerance;
    }
    if (!off) return std::nullopt;
    return keywords::not_unit_rows_warning(kind, least, most);
}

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
                // The spanning tree stays for the settings the warning tries.
                hdbscan::HdbscanRun run =
                    hdbscan::hdbscan_run(leaves, min_samples, k.min_cluster_size, k.graph_degree, params.seed);
                KindFit out;
                out.hdbscan_trials = hdbscan::hdbscan_trials(leaves, kind, run, min_samples, params.seed);
                out.labels = std::move(run.fit.labels);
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
        // The codes keep the data's unit while the floor keeps its own: the floor is judged against them.
        const std::optional<double> codes_variance =
            floor_variance(std::span<const Spherical<T>>(projected.leaves), kind);
        LeafClustering out = projected_clustering<T>(std::move(projected), kind, std::move(fit).value());
        out.codes_variance = codes_variance;
        return out;
    }
    auto fit = Pipeline<F>::dispatch_kind(leaves, kind, params);
    if (!fit) return Error{fit.error()};
    KindFit& k = fit.value();
    LeafClustering out;
    out.mixture = std::move(k.mixture);
    out.rule = std::move(k.rule);
    out.labels = std::move(k.labels);
    out.proba = std::move(k.proba);
    out.hdbscan_trials = std::move(k.hdbscan_trials);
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
