#pragma once
// Fitting a clustering head on the leaf summary of a CF-tree.
//
// `fit_head` is the one entry point: it derives the shared settings (iteration cap, restart count, the requested
// count k and the bound of an automatic search) once, runs the branch of the chosen `Method` and hands back a
// `HeadFit`: one label per leaf and, where the head has them, a fitted mixture, per-leaf posterior rows and
// labelled centres. With n_clusters = 0 a head chooses its count itself (BIC, the Calinski-Harabasz index, the
// medoid silhouette or the Xie-Beni index, by family). `refine_centers` moves centres by Lloyd sweeps over the
// raw rows afterwards.
//
// Everything is generic over the scalar type of the leaves and their feature kind; a float32 fit stays in single
// precision except where a head says otherwise, and a fitted `Mixture` is always double.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "expected.hpp"
#include "fault.hpp"
#include "feature.hpp"
#include "method.hpp"
#include "mixture.hpp"

namespace sorvan::model {

// One row of `width` values per leaf, in leaf order, in one row-major block.
template <std::floating_point T>
struct Posteriors {
    std::vector<T> values;
    std::size_t width = 0;

    std::size_t rows() const noexcept { return width == 0 ? 0 : values.size() / width; }
    std::span<const T> row(std::size_t i) const noexcept {
        return std::span<const T>(values).subspan(i * width, width);
    }
};

// Cluster centres, each carrying the label of the cluster it stands for (a head may leave clusters out): centre i
// is values[i * dim, (i + 1) * dim) and stands for cluster labels[i].
template <std::floating_point T>
struct Centres {
    std::vector<std::uint64_t> labels;
    std::vector<T> values;
    std::size_t dim = 0;

    std::size_t size() const noexcept { return labels.size(); }
    std::span<const T> centre(std::size_t i) const noexcept {
        return std::span<const T>(values).subspan(i * dim, dim);
    }
};

// What a head hands to the rest of the system. An absent part differs from an empty one: k-medoids on no leaves
// gives present, empty centres.
template <std::floating_point T>
struct HeadFit {
    std::optional<Mixture> mixture;           // mixture heads; components no leaf took have log-weight -inf
    std::vector<std::uint64_t> labels;        // one cluster per leaf, numbered from 0
    std::optional<Posteriors<T>> posteriors;  // responsibilities or fuzzy memberships, one row per leaf
    std::optional<Centres<T>> centres;        // labelled centres (k-medoids, fuzzy c-means, hyperbolic)

    static HeadFit hard(std::vector<std::uint64_t> labels) {
        HeadFit fit;
        fit.labels = std::move(labels);
        return fit;
    }

    // Takes the mixture, labels and responsibilities of an EM result (the rest is released) and masks every
    // component that no leaf is labelled with, so it can never win a row; its posterior column stays.
    template <class Em>
    static HeadFit soft(Em&& result);
};

// The settings every branch shares, derived once before the branch runs.
struct HeadSettings {
    std::uint64_t n_clusters = 0;  // as the caller gave it; 0 selects the automatic path
    std::uint64_t k = 1;           // max(1, min(n_clusters, n_leaves))
    std::uint64_t bound = 1;       // upper end of an automatic search, at least 1
    std::uint64_t max_iter = 1;    // 0 taken as 1
    std::uint64_t n_init = 4;      // 0 taken as 4
    std::uint64_t seed = 0;

    bool automatic() const noexcept { return n_clusters == 0; }
};

// The automatic-search bound: auto_k_max clamped to n_leaves when given, else n_leaves for the heads that search
// every count cheaply (x-means, Ward, agglomerative) and min(n_leaves, 20) for the rest; never below 1.
std::uint64_t auto_k_bound(const Method& method, std::uint64_t n_leaves, std::uint64_t auto_k_max) noexcept;

HeadSettings head_settings(const Method& method, std::uint64_t n_leaves, std::uint64_t n_clusters,
                           std::uint64_t max_iter, std::uint64_t n_init, std::uint64_t seed,
                           std::uint64_t auto_k_max) noexcept;

// Fits the head `method` names on the leaves. A head this build does not carry gives the error
// "method '{}' is not available in this build"; every other outcome is a fit (or a program fault on a broken
// precondition, such as no leaves for a head that needs one).
template <class F>
Expected<HeadFit<typename F::Scalar>> fit_head(std::span<const F> leaves, std::uint64_t n_clusters,
                                               const Method& method, std::uint64_t max_iter, std::uint64_t n_init,
                                               std::uint64_t seed, std::uint64_t auto_k_max);

// The centres of a k-medoids result: for every slot s that some label names (labels of k or more are ignored), in
// increasing s, the pair (s, copy of the mean of leaf medoids[s]). A medoid index outside the leaves is a fault.
template <class F>
Centres<typename F::Scalar> medoid_centers(std::span<const F> leaves, std::span<const std::uint64_t> medoids,
                                           std::span<const std::uint64_t> labels);

// At most `sweeps` Lloyd sweeps over the raw rows (n_rows rows of dim values), warm-started from the centres
// (floor(centres.size() / dim) rows, updated in place; trailing values untouched): assign every row to its nearest
// centre (first minimum; NaN never wins), move every centre that received rows to their mean and, with
// unit_norm, scale it to unit length. Stops after the first sweep in which no row changed its centre.
template <std::floating_point T>
void refine_centers(std::span<T> centres, std::span<const T> rows, std::uint64_t n_rows, std::uint64_t dim,
                    bool unit_norm, std::uint64_t sweeps);

// The free parameters of one component, for the BIC of the Gaussian-family searches: 2d (Gmm),
// d + d(d + 1) / 2 (GmmFull), d(q + 1) - q(q - 1) / 2 + 1 (Mppca), d(q + 2) - q(q - 1) / 2 (Mfa), with
// q = min(d - 1, rank). A k-component model has k(p + 1) - 1 parameters.
std::uint64_t component_parameters(const Method& method, std::uint64_t d) noexcept;

namespace detail {

// The score the automatic k-means search maximises: the BIC of a spherical Gaussian model with one shared
// variance, from the cluster masses (one per cluster; j is their count), the inertia and the dimension, all in T.
template <std::floating_point T>
T kmeans_bic_score(std::span<const T> cluster_weights, T inertia, std::size_t d);

// ln N in T, N the sum of the leaf weights in leaf order, each rounded to T before it is added; no floor (N = 0
// gives -inf).
template <class F>
typename F::Scalar log_total_weight(std::span<const F> leaves) {
    using T = typename F::Scalar;
    T total = T(0);
    for (const F& leaf : leaves) total = total + static_cast<T>(leaf.w);
    return std::log(total);
}

// BIC = m ln N - 2 LL in T, m = k(p + 1) - 1 converted to T.
template <std::floating_point T>
T bic(std::uint64_t k, std::uint64_t p, T ln_total, T log_likelihood) {
    const std::uint64_t m = k * (p + 1) - 1;
    const T count_ln = static_cast<T>(m) * ln_total;
    return count_ln - (log_likelihood + log_likelihood);
}

// The automatic search of the EM families: once(k) for k = 1 .. k_max in order, the fit with the strictly smallest
// BIC kept (the smaller k on ties; NaN and +inf never win). When no k scores below +inf the k = 1 fit is returned,
// so a search always has a result. At most two fits are alive at a time.
template <std::floating_point T, class Once>
auto best_by_bic(std::uint64_t k_max, std::uint64_t p, T ln_total, Once&& once)
    -> std::invoke_result_t<Once&, std::uint64_t> {
    using Fit = std::invoke_result_t<Once&, std::uint64_t>;
    require(k_max >= 1, "k_lo <= k_hi");
    std::optional<Fit> kept;  // the best so far, or the k = 1 fit while nothing has scored
    T best_bic = std::numeric_limits<T>::infinity();
    for (std::uint64_t k = 1; k <= k_max; ++k) {
        Fit fit = once(k);
        const T score = bic<T>(k, p, ln_total, static_cast<T>(fit.log_likelihood));
        const bool better = score < best_bic;
        if (better) best_bic = score;
        if (better || k == 1) kept.emplace(std::move(fit));
    }
    return std::move(kept).value();
}

}  // namespace detail

// ----- HeadFit::soft -----

template <std::floating_point T>
template <class Em>
HeadFit<T> HeadFit<T>::soft(Em&& result) {
    static_assert(!std::is_lvalue_reference_v<Em>, "HeadFit::soft takes the EM result over");
    HeadFit fit;
    fit.mixture.emplace(std::move(result.mixture));
    const std::size_t n_components = fit.mixture->logw.size();
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(result.labels)>, std::vector<std::uint64_t>>) {
        fit.labels = std::move(result.labels);
    } else {
        fit.labels.assign(result.labels.begin(), result.labels.end());
    }
    std::vector<char> chosen(n_components, 0);
    for (const std::uint64_t label : fit.labels) {
        if (label < n_components) chosen[label] = 1;  // a label beyond the components is skipped
    }
    for (std::size_t j = 0; j < n_components; ++j) {
        if (!chosen[j]) fit.mixture->logw[j] = -std::numeric_limits<double>::infinity();
    }
    Posteriors<T> post;
    post.width = n_components;
    using Resp = std::remove_cvref_t<decltype(result.responsibilities)>;
    if constexpr (std::is_same_v<Resp, std::vector<T>>) {
        post.values = std::move(result.responsibilities);  // already one row-major block
    } else {
        for (const auto& row : result.responsibilities) post.values.insert(post.values.end(), row.begin(), row.end());
    }
    fit.posteriors.emplace(std::move(post));
    return fit;
}

}  // namespace sorvan::model
