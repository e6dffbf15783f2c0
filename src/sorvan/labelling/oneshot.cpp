#include "oneshot.hpp"

#include <algorithm>
#include <numeric>
#include <type_traits>
#include <utility>
#include <variant>

#include "fitted_rule.hpp"
#include "../clustering/model.hpp"
#include "pipeline.hpp"
#include "room.hpp"
#include "rule.hpp"
#include "../summary/feature_bounds.hpp"
#include "../summary/shard.hpp"
#include "../summary/feature_kinds.hpp"

namespace sorvan::oneshot {

namespace {

// Each row's leaf entry, by the route the rows' labels take through the leaves.
template <class Tree, class T>
pipeline::LeafOfRows leaf_of_rows(const Tree& tree, std::span<const T> rows, std::uint64_t n, std::uint64_t dim) {
    return [&tree, rows, n, dim] {
        std::vector<std::int64_t> entries(tree.entries.size());
        std::iota(entries.begin(), entries.end(), std::int64_t{0});
        return model::label_by_leaf<T, std::int64_t>(
            std::span<const std::int64_t>(entries), [&tree](auto row) { return tree.nearest_entry(row); }, rows, n,
            dim);
    };
}

// Each fills the labels and the cluster count of `out`.
template <class F>
Status label_parametric(TreeOf<F>&& tree, std::span<const typename F::Scalar> rows, std::uint64_t n,
                        std::uint64_t dim, const Params<typename F::Scalar>& p, const Method& method, Result& out) {
    using T = typename F::Scalar;
    const std::span<const F> leaves(tree.entries);
    if (p.projection.kind) {
        // The projected head labels rows through its own point rule, or through the leaves when it leaves none.
        auto fit = pipeline::label_features_proba<F>(leaves, p.kind, p.head, p.projection);
        if (!fit) return Error{fit.error()};
        out.clusters = pipeline::cluster_count(fit->labels);
        out.auto_count = keywords::auto_count(p.kind, p.head.n_clusters, p.head.auto_k_max,
                                              std::span<const std::int64_t>(fit->labels), leaves.size());
        // A head that leaves no rule labels the rows through the leaves, as the warnings count them.
        out.warnings = pipeline::fit_warnings<F>(leaves, p.kind, fit->labels, fit->hdbscan_trials,
                                                 fit->codes_variance,
                                                 fit->rule ? pipeline::LeafOfRows{} : leaf_of_rows(tree, rows, n, dim));
        out.labels = fit->rule ? fit->rule->template label_rows<T>(rows, n, dim)
                               : model::label_by_leaf<T, std::int64_t>(
                                     fit->labels, [&tree](auto row) { return tree.nearest_entry(row); }, rows, n,
                                     dim);
        return {};
    }
    auto fit = model::fit_head<F>(leaves, method, p.head);
    if (!fit) return Error{fit.error()};
    for (const std::uint64_t label : fit->labels) out.clusters = std::max(out.clusters, label + 1);
    out.auto_count = keywords::auto_count(p.kind, p.head.n_clusters, p.head.auto_k_max,
                                          std::span<const std::uint64_t>(fit->labels), leaves.size());
    out.warnings = pipeline::fit_warnings<F>(leaves, p.kind, {}, {}, std::nullopt);
    auto rule = model::fit_rule<F>(model::rule_for(method), *fit, leaves);
    model::Model<TreeOf<F>> m{std::move(tree), std::move(rule), std::move(fit->labels), p.kind};
    model::refine_rule<T>(m.fitted_rule, method, rows, n, dim, p.refine);
    out.labels = m.label_rows(rows, n, dim);
    return {};
}

// The density heads run on the unprojected leaves (a min_samples left unset is resolved by the dispatch).
template <class F>
Status label_density(const TreeOf<F>& tree, std::span<const typename F::Scalar> rows, std::uint64_t n,
                     std::uint64_t dim, const Params<typename F::Scalar>& p, Result& out) {
    using T = typename F::Scalar;
    const std::span<const F> leaves(tree.entries);
    auto fit = pipeline::dispatch_kind<F>(leaves, p.kind, p.head);
    if (!fit) return Error{fit.error()};
    out.clusters = pipeline::cluster_count(fit->labels);
    out.labels = model::label_by_leaf<T, std::int64_t>(
        fit->labels, [&tree](auto row) { return tree.nearest_entry(row); }, rows, n, dim);
    // The warnings count the rows as they were labelled.
    out.warnings = pipeline::fit_warnings<F>(leaves, p.kind, fit->labels, fit->hdbscan_trials, std::nullopt,
                                             leaf_of_rows(tree, rows, n, dim));
    return {};
}

}  // namespace

template <class F>
Expected<Result> OneShot<F>::cluster(std::span<const typename F::Scalar> rows, std::uint64_t n, std::uint64_t dim,
                                     const Params<typename F::Scalar>& p,
                                     std::optional<std::span<const std::uint32_t>> permutation) {
    using T = typename F::Scalar;
    using Tree = TreeOf<F>;
    require(n >= 1 && dim >= 1, "the one-shot driver needs at least one row and one column");
    require(rows.size() / dim >= n, "rows shorter than n * dim");
    require(!permutation || permutation->size() >= n, "permutation shorter than the rows");
    // With these sizes an insertion cannot finish; refused before any work.
    if (Status sizes = keywords::check_tree_sizes(p.tree.branching, p.tree.leaf_cap, p.tree.max_leaves); !sizes) {
        return Error{sizes.error()};
    }

    // Wide leaves (or leaves of a d x d matrix each) and their clustering must fit before the builds take them: the
    // tree a build of one row after another grows, or the shards' trees and the tree they are merged into, and
    // beside the first build the second that balance='auto' may ask for.
    const std::uint64_t sharded = shard::requested(n, p.n_shards, permutation.has_value()) >= 2 ? 1 : 0;
    room::require_one_shot(
        room::clustering(p.kind, p.head, p.projection, feature_kind_of<F>(), sizeof(T), dim), p.tree.leaf_cap, n,
        p.tree.max_leaves, 1 + sharded + (p.balance_auto ? 1 : 0));
    Tree tree = pipeline::build_once<Tree>(rows, n, dim, p.tree, p.n_shards, permutation);
    if (p.balance_auto && tree.lopsided()) {
        // Checked once: the second tree is kept whatever its shape.
        TreeConfig<T> balanced = p.tree;
        balanced.balance = static_cast<T>(tree::AUTO_BALANCE_VALUE);
        Tree second = pipeline::build_once<Tree>(rows, n, dim, balanced, p.n_shards, permutation);
        tree = std::move(second);
    }
    // The builds checked every row as they read it. A refit reads the rows in place once more, so its entries are
    // checked before the next pass or the head reads them.
    for (std::uint64_t pass = 0; pass < p.leaf_refit; ++pass) {
        tree.refit_leaves(rows, n);
        bounds::require_row_values<F>(std::span<const F>(tree.entries), dim);
    }

    Result out;
    out.leaves = tree.entries.size();
    const Status labelled = p.kind.method() != nullptr
                                ? label_parametric<F>(std::move(tree), rows, n, dim, p, *p.kind.method(), out)
                                : label_density<F>(tree, rows, n, dim, p, out);
    if (!labelled) return Error{labelled.error()};
    return out;
}

SORVAN_INSTANTIATE_FOR_LEAVES(OneShot)

}  // namespace sorvan::oneshot
