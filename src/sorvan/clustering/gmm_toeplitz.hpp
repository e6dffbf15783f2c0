#pragma once
// Stationary-covariance Gaussian mixtures fitted by EM on a leaf summary: "gmm-toeplitz", "gmm-toeplitz-full" and
// "gmm-toeplitz-gs".
//
// Each leaf mean is read as one realisation of a stationary sequence along its d coordinates. A component has one
// scalar level (its mean in every coordinate) and a stationary covariance (stationary_cov.hpp) of the head's kind;
// leaves are scored through their means alone.
//
// A restart starts from random soft responsibilities, so restarts differ only by their seed. Such a start puts every
// component at nearly one place; in many dimensions the first change of the log-likelihood can fall under the stop
// test and the run ends there, or it settles nearby. A fit whose best restart has components that the leaves do not
// tell apart therefore runs one more start, from the hard k-means labels of the leaves, which replaces it only with
// a strictly greater log-likelihood. All arithmetic runs in the leaves' scalar type, the single-precision instances
// included; only the fitted `Mixture` is double. A run reads the leaves
// through their stationary leaf table (stationary_cov.hpp), the k-means start through the leaf table of the other
// heads (leaf_table.hpp), both built once per fit; `StationaryEm` holds the runs per precision, compiled in
// gmm_toeplitz.cpp, and the functions over a feature kind build the tables and forward to it.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../base/fault.hpp"
#include "../summary/feature.hpp"
#include "head_fit.hpp"
#include "leaf_table.hpp"
#include "method.hpp"
#include "../labelling/mixture.hpp"
#include "shared/stationary_cov.hpp"

namespace sorvan::gmm_toeplitz {

// The restarts of a kind: 4 for the grid search, 8 otherwise. No caller setting changes them.
std::uint64_t restarts(CovKind kind) noexcept;

// The free parameters per component that the automatic choice of k counts: 12 (Ar), d + 1 (Toeplitz), 18
// (ArGrid), whatever order a fit reaches (the `component_parameters` of the heads' rows in head_traits.hpp).
std::uint64_t bic_parameters(CovKind kind, std::uint64_t d) noexcept;

// One stationary EM fit.
template <std::floating_point T>
struct GmmToeplitz {
    Mixture mixture;                    // levels, log-weights and the covariances, widened to double
    std::vector<std::uint64_t> labels;  // per leaf: the component with the largest responsibility
    std::vector<T> responsibilities;    // n rows of k posteriors, row-major, leaf order; each sums to 1 within 1e-4
    T log_likelihood = 0;               // leaf-weighted, from the last E-step; -inf when no iteration ran
};

// The runs on the stationary leaf table; `best` and `automatic` also take the leaves as k-means reads them.
template <std::floating_point T>
struct StationaryEm {
    // One run from random soft responsibilities drawn from `seed`.
    static GmmToeplitz<T> once(const detail::LeafTable<T>& table, std::uint64_t k, CovKind kind,
                               std::uint64_t max_iter, std::uint64_t seed);
    // One run from hard responsibilities: leaf i wholly in component labels[i] (each below k).
    static GmmToeplitz<T> from_labels(const detail::LeafTable<T>& table, std::span<const std::size_t> labels,
                                      std::uint64_t k, CovKind kind, std::uint64_t max_iter);
    // The start from the labels of `kmeans::kmeans` (50 iterations, one restart, `seed`) on the leaves.
    static GmmToeplitz<T> from_kmeans(const detail::LeafTable<T>& table, const model::LeafView<T>& leaves,
                                      std::uint64_t k, CovKind kind, std::uint64_t max_iter, std::uint64_t seed);
    // Whether the leaves tell the fit's components apart: with weights w_i, responsibilities r_ij and mixing weights
    // pi_j, whether the mutual information of leaf and component, sum_ij w_i r_ij ln(r_ij / pi_j) / sum_i w_i,
    // exceeds half the entropy of the weights, -sum_j pi_j ln pi_j. Where the components sit at one place every
    // leaf's responsibilities are about the weights and the information about 0; where each leaf belongs wholly to
    // one component it is the whole entropy. One component is distinct; a NaN is not.
    static bool distinct(const GmmToeplitz<T>& fit, std::span<const T> weights);
    // The best of the restarts, or, when its components are not distinct, the start from the k-means labels if that
    // reaches a strictly greater log-likelihood.
    static GmmToeplitz<T> best(const detail::LeafTable<T>& table, const model::LeafView<T>& leaves, std::uint64_t k,
                               CovKind kind, std::uint64_t max_iter, std::uint64_t seed);
    static GmmToeplitz<T> automatic(const detail::LeafTable<T>& table, const model::LeafView<T>& leaves,
                                    std::uint64_t k_max, CovKind kind, std::uint64_t max_iter, std::uint64_t seed);
};

// The stationary leaf table of the leaves, at the first leaf's dimension; a dimension of 0 is "index out of range".
// Requires a leaf.
template <class F>
detail::LeafTable<typename F::Scalar> stationary_table(std::span<const F> leaves) {
    const std::size_t d = leaves.front().dimension();
    require(d >= 1, "index out of range");
    return detail::leaf_table(leaves, d);
}

// One EM run of a k-component stationary mixture from one seed: random soft responsibilities, then at most
// max_iter iterations of M-step, mixing weights and E-step, stopping once the log-likelihood changes by at most
// 1e-6 of its size. Faults "k must be >= 1" and "need at least k features".
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz_once(std::span<const F> leaves, std::uint64_t k, CovKind kind,
                                                  std::uint64_t max_iter, std::uint64_t seed) {
    if (k == 0) fault("k must be >= 1");
    if (leaves.size() < k) fault("need at least k features");
    return StationaryEm<typename F::Scalar>::once(stationary_table(leaves), k, kind, max_iter, seed);
}

// The best of restarts(kind) runs seeded seed + r, run in parallel; when its components are not distinct, the start
// from the k-means labels with `seed` replaces it if that reaches a strictly greater log-likelihood.
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz_kind(std::span<const F> leaves, std::uint64_t k, CovKind kind,
                                                  std::uint64_t max_iter, std::uint64_t seed) {
    if (k == 0) fault("k must be >= 1");
    if (leaves.size() < k) fault("need at least k features");
    return StationaryEm<typename F::Scalar>::best(stationary_table(leaves), model::leaf_table(leaves).view(), k, kind,
                                                  max_iter, seed);
}

// The three heads with a given number of components.
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                             std::uint64_t seed) {
    return gmm_toeplitz_kind(leaves, k, CovKind::Ar, max_iter, seed);
}
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz_full(std::span<const F> leaves, std::uint64_t k,
                                                  std::uint64_t max_iter, std::uint64_t seed) {
    return gmm_toeplitz_kind(leaves, k, CovKind::Toeplitz, max_iter, seed);
}
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz_gs(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                                std::uint64_t seed) {
    return gmm_toeplitz_kind(leaves, k, CovKind::ArGrid, max_iter, seed);
}

// The number of components chosen by BIC = (k (p + 1) - 1) ln N - 2 LL over k = 1 .. min(k_max, n) (k = 1 always),
// N the total leaf weight and p = bic_parameters(kind, d); every k is fitted as `gmm_toeplitz_kind` fits it, from
// the same seed. The smallest BIC wins, the smaller k on ties; when no k scores below +inf the k = 1 fit is
// returned. The runs of every count are fitted in parallel; the choice does not depend on the order they finish in.
// No leaves is a fault.
template <class F>
GmmToeplitz<typename F::Scalar> gmm_toeplitz_auto_kind(std::span<const F> leaves, std::uint64_t k_max,
                                                       CovKind kind, std::uint64_t max_iter, std::uint64_t seed) {
    require(!leaves.empty(), "index out of range");
    return StationaryEm<typename F::Scalar>::automatic(stationary_table(leaves), model::leaf_table(leaves).view(),
                                                       k_max, kind, max_iter, seed);
}

// The stationary heads: `gmm_toeplitz_kind` of the method's kind with the requested count, or for n_clusters = 0
// `gmm_toeplitz_auto_kind` up to the search's bound (the restarts run inside, per k as well), the k-means start on
// the fit's leaf table. Through `HeadFit::soft`.
struct StationaryHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::GmmToeplitz& method);
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::GmmToeplitzFull& method);
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::GmmToeplitzGs& method);
};

}  // namespace sorvan::gmm_toeplitz
