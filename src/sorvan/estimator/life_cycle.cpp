#include "life_cycle.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "../base/fault.hpp"
#include "../base/setting.hpp"
#include "../clustering/head_traits.hpp"
#include "../io/estimator_record.hpp"
#include "../summary/feature_bounds.hpp"
#include "../summary/order.hpp"
#include "../labelling/pipeline.hpp"

namespace sorvan::estimator {

std::size_t n_leaves(const Fitted& f) {
    return on_tree(f.tree, [](const auto& state) { return state.n_leaves(); }, [] { return std::size_t{0}; });
}

Status check_dim(const Fitted& f, std::uint64_t given) {
    if (f.dim != 0 && f.dim != given) return Error{MSG_DIM_MISMATCH};
    return {};
}

void check_written(const Estimator& e) {
    if (!setting::check_writes()) return;
    if (std::optional<std::string> difference = io::reload_difference(e)) {
        fault("a call wrote a state that does not load as written: " + *difference);
    }
}

Fitted reset(Estimator& e) {
    Fitted previous = std::exchange(e.fitted, Fitted{});
    // A finalisation replaces the projection results; until then they stay.
    e.fitted.nmf_components = previous.nmf_components;
    e.fitted.nmf_reconstruction_err = previous.nmf_reconstruction_err;
    return previous;
}

namespace {

// The tree of precision T, taken out of the estimator for a step that works on an optional tree and put back when
// the step ends, however it ends.
template <std::floating_point T>
class Taken {
public:
    explicit Taken(Tree& tree) : tree_(tree) {
        if (auto* state = std::get_if<TreeState<T>>(&tree)) state_.emplace(std::move(*state));
        else require(!has_tree_of_other_precision(tree), "rows streamed into a tree of the other precision");
    }
    ~Taken() {
        if (state_) tree_.template emplace<TreeState<T>>(std::move(*state_));
        else tree_.template emplace<std::monostate>();
    }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

    std::optional<TreeState<T>>& state() noexcept { return state_; }

private:
    static bool has_tree_of_other_precision(const Tree& tree) { return !std::holds_alternative<std::monostate>(tree); }

    Tree& tree_;
    std::optional<TreeState<T>> state_;
};

template <std::floating_point T>
Expected<Warnings> finalize_tree(Estimator& e, const TreeState<T>& state, const pipeline::LeafOfRows& leaf_of_rows) {
    const Settings& s = e.settings;
    Fitted& f = e.fitted;
    room::require_clustering(leaf_clustering(e, state.dim(), sizeof(T)), state.n_leaves(), s.tree.leaf_cap,
                             s.tree.max_leaves);
    Expected<pipeline::LeafClustering> fitted = std::visit(
        [&](const auto& t) {
            using F = typename std::remove_cvref_t<decltype(t)>::Feature;
            return pipeline::label_features_proba<F>(std::span<const F>(t.entries), s.kind, head_params(s),
                                                     s.projection);
        },
        state.tree());
    if (!fitted) {
        // The components of an earlier finalisation do not outlive a failed one: the tree may have another width.
        f.nmf_components.reset();
        f.nmf_reconstruction_err.reset();
        return Error{fitted.error()};
    }
    pipeline::LeafClustering fit = std::move(*fitted);
    const std::vector<hdbscan::HdbscanTrial> trials = std::move(fit.hdbscan_trials);
    const std::optional<double> codes_variance = fit.codes_variance;
    f.labels = std::move(fit.labels);
    f.proba = std::move(fit.proba);
    f.nmf_reconstruction_err = fit.nmf_components ? fit.nmf_reconstruction_err : std::nullopt;
    f.nmf_components = std::move(fit.nmf_components);
    f.rule = estimator_rule(state, s.kind, s.projection.kind.has_value(), std::move(fit.rule), std::move(fit.mixture),
                            *f.labels);

    const std::size_t leaves = state.n_leaves();
    std::optional<std::string> one_per_leaf = keywords::one_per_leaf_warning(
        s.kind, s.n_clusters, s.auto_k_max, pipeline::cluster_count(*f.labels), leaves, s.tree.max_leaves);
    // Rows kept as given reach a directional head as they are; when they are not unit vectors its count follows
    // their lengths.
    std::optional<std::string> not_unit;
    std::vector<std::string> fit_warnings;
    std::optional<std::uint64_t> rows;  // the rows the tree holds, where its weights still count them
    std::visit(
        [&](const auto& t) {
            using F = typename std::remove_cvref_t<decltype(t)>::Feature;
            const std::span<const F> entries(t.entries);
            if (s.tree.decay == 1.0) {
                double total = 0.0;
                for (const F& leaf : entries) total += static_cast<double>(leaf.w);
                rows = static_cast<std::uint64_t>(std::llround(total));
            }
            if (!s.normalize) not_unit = pipeline::not_unit_rows<F>(entries, s.kind, s.n_clusters);
            // Rows are labelled through the leaves by a head that leaves no rule.
            fit_warnings = pipeline::fit_warnings<F>(entries, s.kind, *f.labels, trials, codes_variance,
                                                     f.rule ? pipeline::LeafOfRows{} : leaf_of_rows);
        },
        state.tree());
    // A search that ends at about one cluster per leaf has hit its ceiling too, but raising auto_k_max there
    // only adds leaves' worth of clusters: the one-per-leaf warning says what helps instead. A directional head
    // on rows that are not unit vectors ends at its ceiling for their lengths, which normalize=True mends.
    std::optional<std::string> ceiling =
        one_per_leaf || not_unit ? std::nullopt
                                 : keywords::auto_k_ceiling_warning(s.kind, s.n_clusters, s.auto_k_max, *f.labels,
                                                                    leaves);
    Warnings warnings;
    for (auto& text : {keywords::leaf_budget_warning(s.kind, leaves, s.n_clusters, s.tree.max_leaves, rows),
                       std::move(not_unit), std::move(ceiling), std::move(one_per_leaf)}) {
        if (text) warnings.push_back(*text);
    }
    for (std::string& text : fit_warnings) warnings.push_back(std::move(text));
    return warnings;
}

}  // namespace

namespace {

// The tree holds rows of `dim` columns now: the labels describe a tree that is no more, and projection components
// of another width were fitted on an earlier tree (the reset keeps them for a finalisation to replace, and a
// constrained fit has none), so they go too: a record never pairs a tree with components wider or narrower than
// its rows.
void streamed(Fitted& f, std::uint64_t dim) {
    f.dim = dim;
    drop_labels(f);
    if (f.nmf_components && !f.nmf_components->empty() && f.nmf_components->front().size() != dim) {
        f.nmf_components.reset();
        f.nmf_reconstruction_err.reset();
    }
}

}  // namespace

template <std::floating_point T>
Status stream_rows(Estimator& e, rows::View<T> rows, bool partial) {
    const Settings& s = e.settings;
    Fitted& f = e.fitted;
    if (Status st = check_dim(f, rows.dim); !st) return st;
    // The leaf means would be clipped at 0 before the factorisation: refused as fit_predict refuses them.
    if (s.projection.kind == keywords::ProjectionKind::Nmf) {
        if (Status st = keywords::require_nonnegative(rows.values); !st) return st;
    }
    order::Permutation order;
    // Only whole batches take the canonical order; partial_fit chunks go in as given.
    if (!partial && s.canonical_order) {
        // Its arrays come before the tree's check: measured first, with the tree's figure after them.
        const double after = room::tree_peak(leaf_clustering(e, rows.dim, sizeof(T)), s.tree.leaf_cap, n_leaves(f),
                                             rows.n, s.tree.max_leaves);
        Expected<order::Permutation> canonical =
            room::copied(order::peak_bytes(rows.n, rows.dim, sizeof(T)), "data", room::canonical_order_text(rows.n),
                         after, [&] { return order::canonical_permutation<T>(rows.values, rows.n, rows.dim); });
        if (!canonical) return Error{canonical.error()};
        order = std::move(*canonical);
    }
    // The leaves' room, measured only where they are wide; a whole batch's against each kind of limit apart.
    const room::Clustering clustering = leaf_clustering(e, rows.dim, sizeof(T));
    room::LeafRoom room =
        partial ? room::tree_room(clustering, s.tree.leaf_cap, n_leaves(f), rows.n, s.tree.max_leaves, true)
                : room::fit_tree_room(clustering, s.tree.leaf_cap, n_leaves(f), rows.n, s.tree.max_leaves);
    if (rows.n > 0) room.check(std::max<std::uint64_t>(n_leaves(f), 1), n_leaves(f));
    EntryWatch watch;
    if (room.most != UINT64_MAX) watch = [&room](std::size_t entries) { room.follow(entries); };
    Status inserted;
    try {
        Taken<T> taken(f.tree);
        room.read_shape([&taken] {
            const std::optional<TreeState<T>>& state = taken.state();
            if (!state) return room::LeafRoom::Shape{};
            return room::LeafRoom::Shape{state->merged_since_rebalance(), state->n_nodes()};
        });
        room::refusing(
            room,
            [&] {
                inserted = partial
                               ? stream_chunk<T>(taken.state(), s.tree, rows.values, rows.n, rows.dim, order, watch)
                               : stream_batch<T>(taken.state(), s.tree, rows.values, rows.n, rows.dim, order, watch);
            },
            [&] { return taken.state() ? taken.state()->n_leaves() : std::size_t{0}; });
    } catch (const AllocationRefused&) {
        // The rows inserted before the refusal stay, as after a stop.
        stopped_in_chunk(f, rows.dim);
        throw;
    } catch (const interrupt::Interrupted&) {
        stopped_in_chunk(f, rows.dim);
        throw;
    } catch (const bounds::RowsChanged&) {
        stopped_in_chunk(f, rows.dim);
        if (partial) throw bounds::RowsChanged{bounds::MSG_ROWS_CHANGED_STREAM};
        throw;
    }
    if (!inserted) return inserted;
    streamed(f, rows.dim);
    return {};
}

room::Clustering leaf_clustering(const Estimator& e, std::uint64_t dim, std::size_t scalar) {
    const Settings& s = e.settings;
    return room::clustering(s.kind, head_params(s), s.projection, s.tree.feature, scalar, dim);
}

void stopped_in_chunk(Fitted& f, std::uint64_t dim) {
    // The tree holds the rows inserted before the stop and the chunk's ageing: a streamed state like any other.
    if (has_tree(f)) streamed(f, dim);
}

Expected<Warnings> finalize_leaves(Estimator& e, const pipeline::LeafOfRows& leaf_of_rows) {
    Fitted& f = e.fitted;
    return on_tree(
        f.tree, [&](const auto& state) { return finalize_tree(e, state, leaf_of_rows); },
        [&]() -> Expected<Warnings> {
            drop_labels(f);
            f.nmf_components.reset();
            f.nmf_reconstruction_err.reset();
            f.rule.reset();
            return Warnings{};
        });
}

std::optional<Refinable> refinable(Estimator& e) {
    const HeadTraits& head = head_traits(e.settings.kind);
    if (!head.plain_means || e.settings.refine == 0 || !e.fitted.rule) return std::nullopt;
    auto* centers = std::get_if<PointRule::Centers>(&e.fitted.rule->value);
    if (centers == nullptr) return std::nullopt;
    return Refinable{centers->rows, head.rule == model::Rule::SphericalCenters};
}

template Status stream_rows<double>(Estimator&, rows::View<double>, bool);
template Status stream_rows<float>(Estimator&, rows::View<float>, bool);

}  // namespace sorvan::estimator
