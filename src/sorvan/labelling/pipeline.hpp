#pragma once
// Clustering a leaf summary: the head chosen by a `Kind` runs on the leaves, and its result becomes leaf labels,
// membership rows, the fitted mixture and the point rule that later labels raw rows.
//
// `dispatch_kind` reaches every head (the parametric heads through `model::fit_head`, and the density heads) and
// converts what it returns into one `KindFit`. `label_features_proba` is the entry point of the estimator's
// finalisation and of the one-shot paths. `compute_cluster_stats` gives per-cluster size, centre and radius of a
// labelled spherical summary.
//
// Everything is generic over the leaves' scalar type and feature kind; leaf weights are double in every kind, and
// the single-precision copies round a weight to float where they read it as a value.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../base/expected.hpp"
#include "../summary/feature.hpp"
#include "../clustering/head_fit.hpp"
#include "../clustering/keywords.hpp"
#include "../clustering/method.hpp"
#include "hdbscan_trials.hpp"
#include "mixture.hpp"
#include "rule.hpp"

namespace sorvan::pipeline {

using keywords::ProjectionKind;
using keywords::ProjectionSpec;

// What one head left on the leaves, whichever head it was.
struct KindFit {
    std::optional<Mixture> mixture;    // the mixture of an EM head
    std::optional<PointRule> rule;     // Centers, Fuzzy or Lorentz from the head's centres
    std::vector<std::int64_t> labels;  // one per leaf, -1 for noise
    std::optional<Proba> proba;        // per-leaf responsibilities or memberships
    // HDBSCAN: the settings tried on the same leaves, those that mend the answer first, best first (empty for every
    // other head, and when nothing was tried).
    std::vector<hdbscan::HdbscanTrial> hdbscan_trials;
};

// The clustered leaf summary, with the projection's components and error when one was applied.
struct LeafClustering {
    std::optional<Mixture> mixture;
    std::optional<PointRule> rule;
    std::vector<std::int64_t> labels;
    std::optional<Proba> proba;
    std::vector<hdbscan::HdbscanTrial> hdbscan_trials;  // as in KindFit
    std::optional<std::vector<std::vector<double>>> nmf_components;
    std::optional<double> nmf_reconstruction_err;
    // After a projection, for a head with a variance floor: the variance of the codes it clustered, as the floor
    // warning reads a variance (fit_warnings).
    std::optional<double> codes_variance;
};

template <class F>
struct Pipeline;

// The neighbour count the HDBSCAN and DC-distance heads use when none was given: ten times the mean leaf weight,
// rounded half away from zero, at least 2. The sum starts from -0.0 in leaf order; a single-precision summary
// rounds each weight to float before it is added.
template <class F>
inline std::uint64_t auto_min_samples(std::span<const F> leaves) {
    return Pipeline<F>::auto_min_samples(leaves);
}

// Runs the head `kind` selects on the leaves. A head this build does not carry gives the error
// "method '{}' is not available in this build".
template <class F>
inline Expected<KindFit> dispatch_kind(std::span<const F> leaves, const Kind& kind, const model::HeadParams& params) {
    return Pipeline<F>::dispatch_kind(leaves, kind, params);
}

// Clusters the leaf summary, after the projection when one is set: the head then runs on the leaves' codes, and
// the result carries the projection's components and reconstruction error.
template <class F>
inline Expected<LeafClustering> label_features_proba(std::span<const F> leaves, const Kind& kind,
                                                     const model::HeadParams& params,
                                                     const ProjectionSpec& projection) {
    return Pipeline<F>::label_features_proba(leaves, kind, params, projection);
}

// Each row's leaf, as a caller labels rows through the leaves: asked for only when a warning counts rows.
using LeafOfRows = std::function<std::vector<std::int64_t>()>;

// The warnings a clustering of the leaves calls for, in the order they are issued: HDBSCAN's about its answer
// (`labels`, one per leaf, -1 for noise; `trials`, the fit's hdbscan_trials), counted on the rows `leaf_of_rows`
// routes, or without it on the rows the leaves hold, and a variance below the head's variance floor: the data's,
// or, when the head clustered projected codes, theirs (`codes_variance`, the fit's).
template <class F>
inline std::vector<std::string> fit_warnings(std::span<const F> leaves, const Kind& kind,
                                             std::span<const std::int64_t> labels,
                                             std::span<const hdbscan::HdbscanTrial> trials,
                                             std::optional<double> codes_variance,
                                             const LeafOfRows& leaf_of_rows = {}) {
    return Pipeline<F>::fit_warnings(leaves, kind, labels, trials, codes_variance, leaf_of_rows);
}

// For a directional head, the warning that its rows are not unit vectors, when the leaves' rows are not (leaves of
// all-zero rows aside). Spherical k-means at a given count (`n_clusters` not 0) is not concerned.
template <class F>
inline std::optional<std::string> not_unit_rows(std::span<const F> leaves, const Kind& kind,
                                                std::uint64_t n_clusters) {
    return Pipeline<F>::not_unit_rows(leaves, kind, n_clusters);
}

// The steps above over a leaf kind, compiled once per kind in pipeline.cpp; the free functions forward to them.
template <class F>
struct Pipeline {
    static std::uint64_t auto_min_samples(std::span<const F> leaves);
    static std::vector<std::string> fit_warnings(std::span<const F> leaves, const Kind& kind,
                                                 std::span<const std::int64_t> labels,
                                                 std::span<const hdbscan::HdbscanTrial> trials,
                                                 std::optional<double> codes_variance,
                                                 const LeafOfRows& leaf_of_rows);
    static std::optional<std::string> not_unit_rows(std::span<const F> leaves, const Kind& kind,
                                                    std::uint64_t n_clusters);
    static Expected<KindFit> dispatch_kind(std::span<const F> leaves, const Kind& kind,
                                           const model::HeadParams& params);
    static Expected<LeafClustering> label_features_proba(std::span<const F> leaves, const Kind& kind,
                                                         const model::HeadParams& params,
                                                         const ProjectionSpec& projection);
};

// Per-cluster statistics of a labelled leaf summary, all double precision: total weight, mass-weighted centre and
// RMS radius (the root mean square distance of the cluster's rows to its centre).
struct ClusterStats {
    std::vector<double> sizes;    // k
    std::vector<double> centers;  // k x dim, row-major; zeros for a cluster of weight not > 0
    std::vector<double> radii;    // k; 0 for a cluster of weight not > 0
    std::size_t dim = 0;          // the width of the first feature's mean, 0 without features
};

// One past the largest non-negative label, 0 when there is none: the cluster count of a leaf labelling.
std::size_t cluster_count(std::span<const std::int64_t> labels) noexcept;

// Leaves with a negative label are left out. labels must cover every feature, non-negative labels lie below k and
// no mean is wider than the first one; anything else is a program fault.
template <std::floating_point T>
ClusterStats compute_cluster_stats(std::span<const Spherical<T>> features, std::span<const std::int64_t> labels,
                                   std::size_t k);

}  // namespace sorvan::pipeline
