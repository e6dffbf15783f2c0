#pragma once
// The diagnostics of the estimator's leaf summary: validity indices of the finalised labelling, the kernel MMD
// between the summary and a sample, a sensitivity-sampling coreset of the leaves, and the Mapper graph of the leaves.
// None changes the estimator.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../diagnostics/coreset.hpp"
#include "../base/expected.hpp"
#include "../diagnostics/topology.hpp"
#include "../diagnostics/validity.hpp"
#include "estimator.hpp"

namespace sorvan::estimator {

inline constexpr const char* MSG_NOT_FITTED = "not fitted";

Expected<validity::Scores> validity_scores(const Estimator& e);

template <std::floating_point T>
struct TreeDiagnostics;

// The width of the summary's leaf entries (0 without entries), and the MMD of a sample of that width.
template <std::floating_point T>
inline std::size_t summary_width(const TreeState<T>& state) {
    return TreeDiagnostics<T>::summary_width(state);
}
template <std::floating_point T>
inline double mmd_rows(const TreeState<T>& state, const rows::View<T>& sample, std::optional<double> bandwidth) {
    return TreeDiagnostics<T>::mmd_rows(state, sample, bandwidth);
}

// A single-precision summary is compared with the sample rounded to single precision.
template <RowSource S>
Expected<double> summary_mmd(const Estimator& e, S& sample, std::optional<double> bandwidth) {
    return on_tree(
        e.fitted.tree,
        [&]<class T>(const TreeState<T>& state) -> Expected<double> {
            const std::size_t d = summary_width(state);
            const std::size_t given = sample.template rows<double>(rows::Mode::AsGiven).dim;
            if (given != d) {
                return Error{"sample has " + std::to_string(given) + " columns but the summary is " +
                             std::to_string(d) + "-dimensional"};
            }
            return mmd_rows(state, sample.template rows<T>(rows::Mode::AsGiven), bandwidth);
        },
        []() -> Expected<double> { return Error{MSG_NOT_FITTED}; });
}

Expected<coreset::Export> export_coreset(const Estimator& e, std::uint64_t k, std::uint64_t size, std::uint64_t seed);

// The Mapper graph's settings from the method's arguments, checked in its order: the lens name, the coordinate
// against the fitted width, the link name.
struct MapperArgs {
    std::string_view lens = "density";
    std::uint64_t density_k = 5;
    std::uint64_t coordinate = 0;
    std::string_view link = "centroid";
};
Expected<MapperParams> mapper_params(const Estimator& e, MapperParams params, const MapperArgs& args);

// The graph, its two persistence diagrams, and the width of its centroids when it has no node.
struct MapperReadout {
    MapperGraph graph;
    std::vector<PersistencePair> by_overlap;
    std::vector<PersistencePair> by_lens;
    std::uint64_t dim = 0;
};
template <std::floating_point T>
inline Expected<MapperReadout> mapper_of(const Estimator& e, const TreeState<T>& state, const MapperParams& params) {
    return TreeDiagnostics<T>::mapper_of(e, state, params);
}

// The functions above, compiled in diagnostics.cpp.
template <std::floating_point T>
struct TreeDiagnostics {
    static std::size_t summary_width(const TreeState<T>& state);
    static double mmd_rows(const TreeState<T>& state, const rows::View<T>& sample, std::optional<double> bandwidth);
    static Expected<MapperReadout> mapper_of(const Estimator& e, const TreeState<T>& state, const MapperParams& params);
};

template <Host H>
Expected<MapperReadout> mapper(const Estimator& e, const MapperParams& params, H& host) {
    return on_tree(
        e.fitted.tree,
        [&](const auto& state) { return host.unlocked([&] { return mapper_of(e, state, params); }); },
        []() -> Expected<MapperReadout> { return Error{"call fit() or partial_fit() before mapper()"}; });
}

}  // namespace sorvan::estimator
