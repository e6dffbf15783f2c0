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
#include <optional>
#include <span>
#include <vector>

#include "expected.hpp"
#include "feature.hpp"
#include "keywords.hpp"
#include "method.hpp"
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
};

// The clustered leaf summary, with the projection's components and error when one was applied.
struct LeafClustering {
    std::optional<Mixture> mixture;
    std::optional<PointRule> rule;
    std::vector<std::int64_t> labels;
    std::optional<Proba> proba;
    std::optional<std::vector<std::vector<double>>> nmf_components;
    std::optional<double> nmf_reconstruction_err;
};

// The neighbour count the HDBSCAN and DC-distance heads use when none was given: ten times the mean leaf weight,
// rounded half away from zero, at least 2. The sum starts from -0.0 in leaf order; a single-precision summary
// rounds each weight to float before it is added.
template <class F>
std::uint64_t auto_min_samples(std::span<const F> leaves);

// Runs the head `kind` selects on the leaves. A head this build does not carry gives the error
// "method '{}' is not available in this build".
template <class F>
Expected<KindFit> dispatch_kind(std::span<const F> leaves, const Kind& kind, std::uint64_t n_clusters,
                                std::uint64_t max_iter, std::uint64_t n_init, std::uint64_t seed,
                                std::uint64_t auto_k_max);

// Clusters the leaf summary, after the projection when one is set: the head then runs on the leaves' codes, and
// the result carries the projection's components and reconstruction error.
template <class F>
Expected<LeafClustering> label_features_proba(std::span<const F> leaves, const Kind& kind, std::uint64_t n_clusters,
                                              std::uint64_t max_iter, std::uint64_t n_init, std::uint64_t seed,
                                              std::uint64_t auto_k_max, const ProjectionSpec& projection);

// Per-cluster size (summed weight), weighted centre and radius (root mean square distance of the cluster's rows
// to its centre), all double precision. Centre c is centres[c * d, (c + 1) * d).
struct ClusterStats {
    std::vector<double> centres;
    std::vector<double> radii;
    std::vector<double> sizes;
    std::size_t d = 0;  // the width of the first feature's mean, 0 without features
};

// Leaves with a negative label are left out. labels must cover every feature, non-negative labels lie below k and
// no mean is wider than the first one; anything else is a program fault.
template <std::floating_point T>
ClusterStats compute_cluster_stats(std::span<const Spherical<T>> features, std::span<const std::int64_t> labels,
                                   std::size_t k);

// ----- instantiations -----

extern template std::uint64_t auto_min_samples<Spherical<float>>(std::span<const Spherical<float>>);
extern template Expected<KindFit> dispatch_kind<Spherical<float>>(std::span<const Spherical<float>>, const Kind&,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
extern template Expected<LeafClustering> label_features_proba<Spherical<float>>(
    std::span<const Spherical<float>>, const Kind&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
    std::uint64_t, const ProjectionSpec&);
extern template std::uint64_t auto_min_samples<Spherical<double>>(std::span<const Spherical<double>>);
extern template Expected<KindFit> dispatch_kind<Spherical<double>>(std::span<const Spherical<double>>, const Kind&,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
extern template Expected<LeafClustering> label_features_proba<Spherical<double>>(
    std::span<const Spherical<double>>, const Kind&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
    std::uint64_t, const ProjectionSpec&);
extern template std::uint64_t auto_min_samples<Diagonal<float>>(std::span<const Diagonal<float>>);
extern template Expected<KindFit> dispatch_kind<Diagonal<float>>(std::span<const Diagonal<float>>, const Kind&,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
extern template Expected<LeafClustering> label_features_proba<Diagonal<float>>(
    std::span<const Diagonal<float>>, const Kind&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
    std::uint64_t, const ProjectionSpec&);
extern template std::uint64_t auto_min_samples<Diagonal<double>>(std::span<const Diagonal<double>>);
extern template Expected<KindFit> dispatch_kind<Diagonal<double>>(std::span<const Diagonal<double>>, const Kind&,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
extern template Expected<LeafClustering> label_features_proba<Diagonal<double>>(
    std::span<const Diagonal<double>>, const Kind&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
    std::uint64_t, const ProjectionSpec&);
extern template std::uint64_t auto_min_samples<Full<float>>(std::span<const Full<float>>);
extern template Expected<KindFit> dispatch_kind<Full<float>>(std::span<const Full<float>>, const Kind&,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
extern template Expected<LeafClustering> label_features_proba<Full<float>>(
    std::span<const Full<float>>, const Kind&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
    std::uint64_t, const ProjectionSpec&);
extern template std::uint64_t auto_min_samples<Full<double>>(std::span<const Full<double>>);
extern template Expected<KindFit> dispatch_kind<Full<double>>(std::span<const Full<double>>, const Kind&,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
extern template Expected<LeafClustering> label_features_proba<Full<double>>(
    std::span<const Full<double>>, const Kind&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
    std::uint64_t, const ProjectionSpec&);
extern template std::uint64_t auto_min_samples<FdSketch<float>>(std::span<const FdSketch<float>>);
extern template Expected<KindFit> dispatch_kind<FdSketch<float>>(std::span<const FdSketch<float>>, const Kind&,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
extern template Expected<LeafClustering> label_features_proba<FdSketch<float>>(
    std::span<const FdSketch<float>>, const Kind&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
    std::uint64_t, const ProjectionSpec&);
extern template std::uint64_t auto_min_samples<FdSketch<double>>(std::span<const FdSketch<double>>);
extern template Expected<KindFit> dispatch_kind<FdSketch<double>>(std::span<const FdSketch<double>>, const Kind&,
    std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
extern template Expected<LeafClustering> label_features_proba<FdSketch<double>>(
    std::span<const FdSketch<double>>, const Kind&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
    std::uint64_t, const ProjectionSpec&);

extern template ClusterStats compute_cluster_stats<float>(std::span<const Spherical<float>>,
                                                          std::span<const std::int64_t>, std::size_t);
extern template ClusterStats compute_cluster_stats<double>(std::span<const Spherical<double>>,
                                                           std::span<const std::int64_t>, std::size_t);

}  // namespace sorvan::pipeline
