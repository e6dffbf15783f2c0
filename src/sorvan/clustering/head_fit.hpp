#pragma once
// What a clustering head is given and what it hands back: the settings every head reads, the `HeadFit` result
// with its parts, and the helpers that several heads share to fill it. The heads in clustering/ include this
// header; the dispatch in model.hpp picks one of them.
//
// Everything is generic over the scalar type of the leaves; a fitted `Mixture` is always double.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "../base/fault.hpp"
#include "../summary/feature.hpp"
#include "../labelling/mixture.hpp"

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
struct LabeledCenters {
    std::vector<std::uint64_t> labels;
    std::vector<T> values;
    std::size_t dim = 0;

    std::size_t size() const noexcept { return labels.size(); }
    std::span<const T> center(std::size_t i) const noexcept {
        return std::span<const T>(values).subspan(i * dim, dim);
    }
};

// What a head hands to the rest of the system. An absent part differs from an empty one: k-medoids on no leaves
// gives present, empty centres.
template <std::floating_point T>
struct HeadFit {
    std::optional<Mixture> mixture;            // mixture heads; components no leaf took have log-weight -inf
    std::vector<std::uint64_t> labels;         // one cluster per leaf, numbered from 0
    std::optional<Posteriors<T>> posteriors;   // responsibilities or fuzzy memberships, one row per leaf
    std::optional<LabeledCenters<T>> centers;  // labelled centres (k-medoids, fuzzy c-means, hyperbolic)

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

// What a caller asks of a head besides the leaves and the selector. Counts left at 0 are resolved by the head.
struct HeadParams {
    std::uint64_t n_clusters = 8;  // the requested count; 0: the head chooses its count itself
    std::uint64_t max_iter = 100;  // iteration cap handed to the heads; 0 taken as 1
    std::uint64_t n_init = 0;      // restarts of the k-means-based heads; 0: their own count
    std::uint64_t seed = 0;        // seed of every random draw of the heads
    std::uint64_t auto_k_max = 0;  // upper end of the automatic search; 0: the head's default bound
};

// The settings every head reads, derived once from the caller's `HeadParams` and the leaf count before the head
// runs (the two differ on purpose: the params are what was asked, these what the shared rules make of it).
struct HeadSettings {
    std::uint64_t n_clusters = 0;  // as the caller gave it; 0 selects the automatic path
    std::uint64_t k = 1;           // max(1, min(n_clusters, n_leaves))
    std::uint64_t bound = 1;       // upper end of an automatic search, at least 1
    std::uint64_t max_iter = 1;    // 0 taken as 1
    std::uint64_t n_init = 4;      // 0 taken as 4
    std::uint64_t seed = 0;

    bool automatic() const noexcept { return n_clusters == 0; }
    // The largest count an automatic search over n leaves tries.
    std::uint64_t search_top(std::size_t n) const noexcept { return std::min<std::uint64_t>(bound, n); }
};

// A head's fit entry as one plain function per leaf feature type and precision. `Head::fit` is the head's own
// entry, a template over the feature type defined in the head's .cpp; the bodies here forward to it and live in
// head_entry.hpp, which only the heads' .cpp files include. So model.cpp runs a head without seeing its code, and
// the head's .cpp instantiates all eight with one line:
//     template struct model::FitEntry<kmeans::KMeansHead, Method::KMeans>;
template <class Head, class M>
struct FitEntry {
    static HeadFit<float> fit(std::span<const Spherical<float>> leaves, const HeadSettings& s, const M& method);
    static HeadFit<float> fit(std::span<const Diagonal<float>> leaves, const HeadSettings& s, const M& method);
    static HeadFit<float> fit(std::span<const Full<float>> leaves, const HeadSettings& s, const M& method);
    static HeadFit<float> fit(std::span<const FdSketch<float>> leaves, const HeadSettings& s, const M& method);
    static HeadFit<double> fit(std::span<const Spherical<double>> leaves, const HeadSettings& s, const M& method);
    static HeadFit<double> fit(std::span<const Diagonal<double>> leaves, const HeadSettings& s, const M& method);
    static HeadFit<double> fit(std::span<const Full<double>> leaves, const HeadSettings& s, const M& method);
    static HeadFit<double> fit(std::span<const FdSketch<double>> leaves, const HeadSettings& s, const M& method);
};

// The dimension of the first leaf; the automatic searches read it before any fit.
template <class F>
std::size_t first_dimension(std::span<const F> leaves) {
    require(!leaves.empty(), "index out of range");
    return leaves.front().dimension();
}

template <class F>
struct MedoidCenters;

// The centres of a k-medoids result: for every slot s that some label names (labels of k or more are ignored), in
// increasing s, the pair (s, copy of the mean of leaf medoids[s]). A medoid index outside the leaves is a fault.
template <class F>
inline LabeledCenters<typename F::Scalar> medoid_centers(std::span<const F> leaves,
                                                         std::span<const std::uint64_t> medoids,
                                                         std::span<const std::uint64_t> labels) {
    return MedoidCenters<F>::medoid_centers(leaves, medoids, labels);
}

// The function above, compiled in head_fit.cpp.
template <class F>
struct MedoidCenters {
    static LabeledCenters<typename F::Scalar> medoid_centers(std::span<const F> leaves,
                                                             std::span<const std::uint64_t> medoids,
                                                             std::span<const std::uint64_t> labels);
};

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
