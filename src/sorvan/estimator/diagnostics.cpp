/*
 * Answers read-only questions about a fitted estimator by handing its leaf entries to the
 * validity, fidelity, coreset and Mapper code. Two choices precede the work on the entries:
 * on_tree picks the tree's precision or reports that there is none, and on_entries picks the
 * feature kind held inside that tree. Only validity_scores also needs the labels of a
 * finalisation. For the graph, mapper_params turns text arguments into the MapperParams that
 * mapper_of later takes.
 */
#include "diagnostics.hpp"

#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "../diagnostics/fidelity.hpp"
#include "../io/text.hpp"

namespace sorvan::estimator {
namespace {

constexpr const char* MSG_UNFINALISED =
    "finalize first (fit / fit_predict / partial_fit with no args) before scoring clusters";
constexpr const char* MSG_LENS = "lens must be 'density', 'radius', 'l2norm', 'coordinate' or 'eccentricity'";
constexpr const char* MSG_COORDINATE = "coordinate index out of range for the fitted dimensionality";
constexpr const char* MSG_LINK = "link must be 'centroid' or 'bhattacharyya'";

// f(entries) on the tree's leaf entries as a span of its feature kind.
template <std::floating_point T, class F>
auto on_entries(const TreeState<T>& state, F&& f) {
    // The visitor is instantiated for each feature kind the tree can hold, so f has to accept a
    // span of any of them and return the same type for all.
    return std::visit(
        [&](const auto& t) {
            using E = typename std::remove_cvref_t<decltype(t)>::Feature;
            // The span borrows the tree's own entries without copying them, so a result of f must
            // not keep it beyond the life of the state.
            return f(std::span<const E>(t.entries));
        },
        state.tree());
}

// Exact, case-sensitive names; the short forms are accepted but not advertised.
std::optional<Lens::Kind> lens_kind(std::string_view name) {
    if (name == "density") return Lens::Density;
    if (name == "radius") return Lens::Radius;
    if (name == "l2norm" || name == "l2") return Lens::L2Norm;
    if (name == "coordinate" || name == "coord") return Lens::Coordinate;
    if (name == "eccentricity" || name == "ecc") return Lens::Eccentricity;
    return std::nullopt;
}

}  // namespace

// Labels are tested before the tree, so an estimator that was never fitted gets MSG_UNFINALISED
// here, not MSG_NOT_FITTED. Rows streamed since the last finalisation have the same effect,
// because streaming drops the labels.
Expected<validity::Scores> validity_scores(const Estimator& e) {
    const Fitted& f = e.fitted;
    if (!f.labels) return Error{MSG_UNFINALISED};
    const std::span<const std::int64_t> labels = *f.labels;
    const std::size_t k = pipeline::cluster_count(labels);
    return on_tree(
        f.tree,
        [&](const auto& state) -> Expected<validity::Scores> {
            return on_entries(state, [&](auto entries) { return validity::score_leaves(entries, labels, k); });
        },
        []() -> Expected<validity::Scores> { return Error{MSG_NOT_FITTED}; });
}

template <std::floating_point T>
std::size_t TreeDiagnostics<T>::summary_width(const TreeState<T>& state) {
    return on_entries(state, [](auto entries) -> std::size_t {
        // The first entry speaks for all of them; front() on an empty span would be undefined,
        // hence the 0.
        return entries.empty() ? 0 : entries.front().dimension();
    });
}

// Only the sample's values and row count are passed on, not its width, so the caller must have
// matched that against summary_width first, as summary_mmd does.
template <std::floating_point T>
double TreeDiagnostics<T>::mmd_rows(const TreeState<T>& state, const rows::View<T>& sample,
                                    std::optional<double> bandwidth) {
    // An absent bandwidth stays absent instead of becoming a number, which leaves the choice to
    // fidelity::summary_mmd.
    const std::optional<T> width = bandwidth ? std::optional<T>(static_cast<T>(*bandwidth)) : std::nullopt;
    return static_cast<double>(on_entries(
        state, [&](auto entries) { return fidelity::summary_mmd(entries, sample.values, sample.n, width); }));
}

// Needs a tree but no labels, so it also works between streamed chunks, before any finalisation.
Expected<coreset::Export> export_coreset(const Estimator& e, std::uint64_t k, std::uint64_t size, std::uint64_t seed) {
    return on_tree(
        e.fitted.tree,
        [&](const auto& state) -> Expected<coreset::Export> {
            return on_entries(state, [&](auto entries) { return coreset::export_leaves(entries, k, size, seed); });
        },
        []() -> Expected<coreset::Export> { return Error{MSG_NOT_FITTED}; });
}

Expected<MapperParams> mapper_params(const Estimator& e, MapperParams params, const MapperArgs& args) {
    const std::optional<Lens::Kind> kind = lens_kind(args.lens);
    if (!kind) return Error{io::with_received(MSG_LENS, args.lens)};
    // One slot carries the lens's number: density with density_k 5 gives {Density, 5}, coord with
    // coordinate 2 gives {Coordinate, 2}.
    params.lens = {*kind, *kind == Lens::Density ? args.density_k : args.coordinate};
    // Before any data the dimension is unknown: the missing fit is reported later instead.
    const std::uint64_t dim = e.fitted.dim;
    // With 3 fitted columns, 0 to 2 pass and 3 is refused; other lenses skip the test.
    if (*kind == Lens::Coordinate && dim > 0 && args.coordinate >= dim) return Error{MSG_COORDINATE};
    if (args.link == "centroid") params.link = MapperLink::Centroid;
    else if (args.link == "bhattacharyya") params.link = MapperLink::Bhattacharyya;
    else return Error{io::with_received(MSG_LINK, args.link)};
    return params;
}

template <std::floating_point T>
Expected<MapperReadout> TreeDiagnostics<T>::mapper_of(const Estimator& e, const TreeState<T>& state,
                                                      const MapperParams& params) {
    Expected<MapperGraph> graph = state.mapper(params);
    if (!graph) return Error{graph.error()};
    // The graph is moved out here, so both diagrams below must be computed from out.graph.
    MapperReadout out{std::move(*graph), {}, {}, e.fitted.dim};
    out.by_overlap = out.graph.persistence_diagram(false);
    out.by_lens = out.graph.persistence_diagram(true);
    return out;
}

template struct TreeDiagnostics<double>;
template struct TreeDiagnostics<float>;

}  // namespace sorvan::estimator
