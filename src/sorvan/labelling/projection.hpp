#pragma once
// The projection road of the leaf-summary clustering: the matrix of leaf centroids is reduced to r columns by a
// CF-weighted randomized SVD or by weighted NMF (Frobenius or generalised Kullback-Leibler loss), every leaf
// becomes a spherical feature whose mean is its code, and after the head has clustered the codes the point rule is
// wrapped so that a raw row is labelled through its own code.
//
// Everything runs in the leaves' scalar type; a single-precision summary rounds each leaf weight to float where
// it reads it. Components, error and the rule's tables are widened to double at the end.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../summary/feature.hpp"
#include "../clustering/keywords.hpp"
#include "../base/linalg.hpp"
#include "../clustering/method.hpp"
#include "mixture.hpp"
#include "pipeline.hpp"
#include "rule.hpp"

namespace sorvan::pipeline {

// The projected leaf summary of one fit.
template <std::floating_point T>
struct Projection {
    std::vector<Spherical<T>> leaves;      // one per input leaf, in leaf order: mean = code, its weight, ssd 0
    linalg::Matrix<T> components;          // q x d: right singular vectors or NMF parts
    std::optional<std::vector<T>> centre;  // the weighted mean of the leaf centroids ("svd" only)
    T reconstruction_err = T(0);           // relative error of the projection
};

template <class F>
struct ProjectLeaves;

// Projects the leaves as `projection` says (its kind must be set); `seed` seeds the sketch and the NMF start.
template <class F>
inline Projection<typename F::Scalar> project_leaves(std::span<const F> leaves, const ProjectionSpec& projection,
                                                     std::uint64_t seed) {
    return ProjectLeaves<F>::project_leaves(leaves, projection, seed);
}

// The function above, compiled in projection.cpp.
template <class F>
struct ProjectLeaves {
    static Projection<typename F::Scalar> project_leaves(std::span<const F> leaves, const ProjectionSpec& projection,
                                                         std::uint64_t seed);
};

template <std::floating_point T>
struct Projected;

// The rule that labels raw rows after a head fitted on the projected leaves: Projected over the head's own rule,
// over centres of the codes' cluster statistics, or over the head's mixture, as the method allows. No rule for
// the NMF projections (no centre), the density heads, or a method left without an inner rule.
template <std::floating_point T>
inline std::optional<PointRule> projected_rule(const Projection<T>& projection, std::span<const std::int64_t> labels,
                                               const Kind& kind, std::optional<Mixture> mixture,
                                               std::optional<PointRule> inner) {
    return Projected<T>::projected_rule(projection, labels, kind, std::move(mixture), std::move(inner));
}

// The result of a projected run: the head's labels and memberships, the projected rule, the components and the
// error; the head's mixture lives on only inside the rule.
template <std::floating_point T>
inline LeafClustering projected_clustering(Projection<T>&& projection, const Kind& kind, KindFit&& fit) {
    return Projected<T>::projected_clustering(std::move(projection), kind, std::move(fit));
}

// The functions above, compiled in projection.cpp.
template <std::floating_point T>
struct Projected {
    static std::optional<PointRule> projected_rule(const Projection<T>& projection,
                                                   std::span<const std::int64_t> labels, const Kind& kind,
                                                   std::optional<Mixture> mixture, std::optional<PointRule> inner);
    static LeafClustering projected_clustering(Projection<T>&& projection, const Kind& kind, KindFit&& fit);
};

}  // namespace sorvan::pipeline
