#pragma once
// Fitting a clustering head on the leaf summary of a CF-tree.
//
// `fit_head` is the one entry point: it derives the settings every head reads (iteration cap, restart count, the
// requested count k and the bound of an automatic search) once, runs the fit entry of the head the `Method` names
// and hands back its `HeadFit` (head_fit.hpp). Each head lives in its own file in clustering/; the facts about it
// that the rest of the system needs are its row in head_traits.hpp. `refine_centers` moves centres by Lloyd sweeps
// over the raw rows afterwards.
//
// Everything is generic over the scalar type of the leaves and their feature kind; a float32 fit stays in single
// precision except where a head says otherwise, and a fitted `Mixture` is always double.

#include <concepts>
#include <cstdint>
#include <span>

#include "../base/expected.hpp"
#include "../summary/feature.hpp"
#include "head_fit.hpp"
#include "head_traits.hpp"
#include "method.hpp"

namespace sorvan::model {

// The settings of a fit of `method` on n_leaves leaves: max_iter and n_init with 0 taken as 1 and 4, k =
// max(1, min(n_clusters, n_leaves)), and the bound of the automatic search (auto_k_bound).
HeadSettings head_settings(const Method& method, std::uint64_t n_leaves, const HeadParams& params) noexcept;

template <class F>
struct FitHead;

// Fits the head `method` names on the leaves. A head this build does not carry gives the error
// "method '{}' is not available in this build"; every other outcome is a fit (or a program fault on a broken
// precondition, such as no leaves for a head that needs one).
template <class F>
inline Expected<HeadFit<typename F::Scalar>> fit_head(std::span<const F> leaves, const Method& method,
                                                      const HeadParams& params) {
    return FitHead<F>::fit_head(leaves, method, params);
}

// The function above, compiled in model.cpp.
template <class F>
struct FitHead {
    static Expected<HeadFit<typename F::Scalar>> fit_head(std::span<const F> leaves, const Method& method,
                                                          const HeadParams& params);
};

template <std::floating_point T>
struct RefineCenters;

// At most `sweeps` Lloyd sweeps over the raw rows (n_rows rows of dim values), warm-started from the centres
// (floor(centres.size() / dim) rows, updated in place; trailing values untouched): assign every row to its nearest
// centre (first minimum; NaN never wins), move every centre that received rows to their mean and, with
// unit_norm, scale it to unit length. Stops after the first sweep in which no row changed its centre.
template <std::floating_point T>
inline void refine_centers(std::span<T> centers, std::span<const T> rows, std::uint64_t n_rows, std::uint64_t dim,
                           bool unit_norm, std::uint64_t sweeps) {
    RefineCenters<T>::refine_centers(centers, rows, n_rows, dim, unit_norm, sweeps);
}

// The function above, compiled in model.cpp.
template <std::floating_point T>
struct RefineCenters {
    static void refine_centers(std::span<T> centers, std::span<const T> rows, std::uint64_t n_rows, std::uint64_t dim,
                               bool unit_norm, std::uint64_t sweeps);
};

}  // namespace sorvan::model
