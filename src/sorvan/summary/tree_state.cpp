/*
 * Carries a fitted tree from its parameters through creation, ageing, insertion and reads to the
 * point rule kept after clustering. A batch goes through stream_batch into stream_chunk, which
 * either ages the tree it is given or resolves a configuration and makes one, and then passes the
 * rows to insert_rows. The caller's optional is the shared state: while it is empty, the next
 * chunk creates the tree and fixes its width. The members reach the tree by visiting one variant,
 * so the code for each feature kind is picked at that point. estimator_rule comes last, because it
 * needs one label per leaf entry of the finished tree.
 */
#include "tree_state.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "../clustering/head_traits.hpp"
#include "../base/interrupt.hpp"
#include "feature_bounds.hpp"
#include "../clustering/keywords.hpp"
#include "../labelling/pipeline.hpp"
#include "../base/pool.hpp"

namespace sorvan {

// ---------------------------------------------------------------------------------------------------------------
// Construction and streaming
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
Expected<TreeConfig<T>> tree_config(const TreeParams& params, std::uint64_t dim) {
    auto gate = keywords::resolve_gate<T>(params.absorb, dim, params.chi2_p, params.chi2_scale, params.threshold);
    if (!gate) return Error{gate.error()};
    if (Status sizes = keywords::check_tree_sizes(params.branching, params.leaf_cap, params.max_leaves); !sizes) {
        return Error{sizes.error()};
    }
    TreeConfig<T> config;
    config.branching = params.branching;
    config.leaf_cap = params.leaf_cap;
    // The threshold comes from the resolved gate; params.threshold was only an input to that
    // resolution.
    config.threshold = gate->threshold;
    config.max_leaves = params.max_leaves;
    config.route = params.route;
    config.gate = std::move(gate->absorb);
    // An absent option leaves the TreeConfig default in place, so a caller can tell "not given"
    // from a given 0.
    if (params.huber_k) config.huber_k = static_cast<T>(*params.huber_k);
    if (params.balance) config.balance = static_cast<T>(*params.balance);
    config.auto_balance = params.auto_balance;
    return config;
}

template <std::floating_point T>
TreeState<T> TreeState<T>::make(FeatureKind feature, std::uint64_t dim, const TreeConfig<T>& config) {
    // The runtime kind becomes a compile-time type F here. feature() later reads the kind back
    // from the variant's index, so the alternatives of Variant must stay in the order of the
    // FeatureKind values.
    return with_feature_kind<T>(feature, [&]<class F>(std::type_identity<F>) {
        return TreeState(Variant(TreeOf<F>(dim, config)));
    });
}

template <std::floating_point T>
void TreeState<T>::age(T factor) {
    std::visit(
        [&](auto& t) {
            // Nodes and entries take the same factor, so a node feature remains the sum of the
            // entries below it. With factor 0.5, entries of weight 3 and 5 under a root of 8
            // become 1.5 and 2.5 under 4; scaling one arena alone would break that sum.
            for (auto& node : t.nodes) node.cf.scale(factor);
            for (auto& e : t.entries) e.scale(factor);
        },
        tree_);
}

template <std::floating_point T>
void TreeState<T>::refit_leaves(std::span<const T> rows, std::size_t n, std::uint64_t passes) {
    std::visit(
        [&](auto& t) {
            for (std::uint64_t p = 0; p < passes; ++p) t.refit_leaves(rows, n);
        },
        tree_);
}

template <std::floating_point T>
void TreeState<T>::require_row_values() const {
    std::visit(
        [](const auto& t) {
            using F = typename std::remove_cvref_t<decltype(t)>::Feature;
            // Only the entries are examined, not the node features.
            bounds::require_row_values<F>(std::span<const F>(t.entries), t.dim);
        },
        tree_);
}

template <std::floating_point T>
void TreeState<T>::insert_rows(std::span<const T> rows, std::size_t n, std::size_t dim,
                               std::span<const std::uint32_t> order, const EntryWatch& watch) {
    // Dividing avoids an overflow of n * dim, and the test of n comes first so that 0 is never a
    // divisor. For n = 3 and dim = 4, 12 values pass (12 / 3 = 4) and 11 fail (11 / 3 = 3).
    require(n == 0 || rows.size() / n >= dim, "row buffer shorter than n rows");
    // A longer order is accepted, and only its first n indices are used.
    require(order.empty() || order.size() >= n, "row order shorter than the chunk");
    require(n == 0 || dim == this->dim(), "rows of another width than the tree");
    insert_filled(n, [&](std::size_t i, std::span<T> row) {
        if (watch) watch(n_leaves());
        const std::size_t r = order.empty() ? i : order[i];
        // The index is tested as its row comes up, so the rows before a bad one are already in the
        // tree. Only the range is tested: an index named twice inserts its row twice.
        require(r < n, "row order names a row outside the chunk");
        const std::span<const T> given = rows.subspan(r * dim, dim);
        std::copy(given.begin(), given.end(), row.begin());
    });
}

template <std::floating_point T>
Status stream_chunk(std::optional<TreeState<T>>& state, const TreeParams& params, std::span<const T> rows,
                    std::size_t n, std::size_t dim, std::span<const std::uint32_t> order, const EntryWatch& watch) {
    // The test is made in double before rounding; NaN does not pass.
    if (state && params.decay < 1.0) state->age(static_cast<T>(params.decay));
    if (!state) {
        auto config = tree_config<T>(params, dim);
        if (!config) return Error{config.error()};
        state.emplace(TreeState<T>::make(params.feature, dim, *config));
    }
    // An empty first chunk has already created the tree with its width by now. An empty later
    // chunk returns before the width test, so its dim does not matter.
    if (n == 0) return {};
    require(state->dim() == dim, "chunk dimension differs from the tree");
    state->insert_rows(rows, n, dim, order, watch);
    return {};
}

// ---------------------------------------------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
std::size_t TreeState<T>::n_leaves() const {
    // Counts leaf entries, not leaf nodes: two leaves of three entries each give 6.
    return std::visit([](const auto& t) { return t.entries.size(); }, tree_);
}

template <std::floating_point T>
std::uint64_t TreeState<T>::dim() const {
    return std::visit([](const auto& t) { return t.dim; }, tree_);
}

template <std::floating_point T>
T TreeState<T>::threshold() const {
    // This can exceed the configured value, since a rebuild that merges may raise it and none
    // lowers it.
    return std::visit([](const auto& t) { return t.threshold; }, tree_);
}

template <std::floating_point T>
std::uint64_t TreeState<T>::rebuilds() const {
    return std::visit([](const auto& t) { return t.rebuilds; }, tree_);
}

template <std::floating_point T>
std::uint64_t TreeState<T>::merged_since_rebalance() const {
    // Grows by the merges of each rebuild and returns to 0 once it has reached max_leaves and the
    // re-insertion has finished. A re-insertion that is stopped leaves it standing, so the next
    // rebuild tries again.
    return std::visit([](const auto& t) { return t.merged_since_rebalance; }, tree_);
}

template <std::floating_point T>
std::size_t TreeState<T>::n_nodes() const {
    // Inner nodes and leaves are counted together.
    return std::visit([](const auto& t) { return t.nodes.size(); }, tree_);
}

template <std::floating_point T>
T TreeState<T>::root_weight() const {
    return std::visit(
        [](const auto& t) {
            // The root's feature already sums every entry, so the total needs no pass over the
            // entries.
            require(t.root < t.nodes.size(), "root outside the node arena");
            return static_cast<T>(t.nodes[t.root].cf.w);
        },
        tree_);
}

template <std::floating_point T>
bool TreeState<T>::lopsided() const {
    return std::visit([](const auto& t) { return t.lopsided(); }, tree_);
}

template <std::floating_point T>
Status stream_batch(std::optional<TreeState<T>>& state, TreeParams params, std::span<const T> rows, std::size_t n,
                    std::size_t dim, std::span<const std::uint32_t> order, const EntryWatch& watch) {
    // Saved before the next line clears it; params is a copy, so the caller's settings stay as
    // they were.
    const bool balance_auto = params.auto_balance;
    params.auto_balance = false;  // a whole batch never balances itself while it grows
    if (Status s = stream_chunk<T>(state, params, rows, n, dim, order, watch); !s) return s;
    if (balance_auto && state && state->lopsided()) {
        // One entry took more than half of the mass: build again with a fixed balance.
        state.reset();
        // The balance is read only when a tree is created, so it takes effect because the state is
        // now empty. For the same reason the second run ages nothing.
        params.balance = tree::AUTO_BALANCE_VALUE;
        return stream_chunk<T>(state, params, rows, n, dim, order, watch);
    }
    return {};
}

namespace {

// The nearest-centre rule of the clusters of positive size, in label order, each centre scaled to unit length with
// `unit_length`; none when no cluster has positive size.
template <std::floating_point T>
std::optional<PointRule> centers_from_stats(const TreeState<T>& state, std::span<const std::int64_t> labels,
                                            bool unit_length) {
    const std::size_t k = pipeline::cluster_count(labels);
    const ClusterStats stats = state.cluster_stats(labels, k);
    const std::size_t d = stats.dim;
    PointRule::Centers centers;
    for (std::size_t c = 0; c < k; ++c) {
        // Written as a negated comparison so that a NaN size is skipped along with 0.
        if (!(stats.sizes[c] > 0.0)) continue;
        // Labels are stored beside the rows because skipped clusters leave gaps: sizes 4, 0 and 2
        // give labels 0 and 2 for rows 0 and 1.
        centers.labels.push_back(static_cast<std::int64_t>(c));
        // An index rather than a pointer, since the insertion below may move the storage.
        const std::size_t at = centers.rows.size();
        centers.rows.insert(centers.rows.end(), stats.centers.begin() + static_cast<std::ptrdiff_t>(c * d),
                            stats.centers.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
        if (unit_length && d > 0) {
            double sq = 0.0;
            for (std::size_t j = 0; j < d; ++j) sq += centers.rows[at + j] * centers.rows[at + j];
            // A centre at the origin has no direction and stays as it is, where dividing would
            // give NaN. A centre (3, 4) has sq = 25 and norm 5, and becomes (0.6, 0.8).
            if (sq > 0.0) {
                const double norm = std::sqrt(sq);
                for (std::size_t j = 0; j < d; ++j) centers.rows[at + j] /= norm;
            }
        }
    }
    if (centers.labels.empty()) return std::nullopt;
    return PointRule(std::move(centers));
}

}  // namespace

template <std::floating_point T>
std::optional<PointRule> estimator_rule(const TreeState<T>& state, const Kind& kind, bool projected,
                                        std::optional<PointRule> head_rule, std::optional<Mixture> mixture,
                                        std::span<const std::int64_t> labels) {
    // A rule left by the head wins before anything else is looked at, even with a projection.
    if (head_rule) return head_rule;
    if (kind.method() == nullptr || projected) return std::nullopt;
    switch (head_traits(kind).rule) {
        case model::Rule::Posterior:
            // Without a mixture the answer is no rule; it does not fall back to the centres.
            if (mixture) return PointRule(PointRule::Posterior{std::move(*mixture)});
            return std::nullopt;
        case model::Rule::Centers: return centers_from_stats(state, labels, false);
        case model::Rule::SphericalCenters: return centers_from_stats(state, labels, true);
        case model::Rule::Lorentz:
        case model::Rule::Leaf: break;
    }
    return std::nullopt;
}

// The member definitions above are visible only in this source file, so both precisions are
// instantiated here for the rest of the program to link against.
template class TreeState<double>;
template class TreeState<float>;
// Instantiating the class does not cover free function templates, so each needs its own line per
// precision.
template Expected<TreeConfig<double>> tree_config<double>(const TreeParams&, std::uint64_t);
template Expected<TreeConfig<float>> tree_config<float>(const TreeParams&, std::uint64_t);
template Status stream_batch<double>(std::optional<TreeState<double>>&, TreeParams, std::span<const double>,
                                     std::size_t, std::size_t, std::span<const std::uint32_t>, const EntryWatch&);
template Status stream_batch<float>(std::optional<TreeState<float>>&, TreeParams, std::span<const float>,
                                    std::size_t, std::size_t, std::span<const std::uint32_t>, const EntryWatch&);
template std::optional<PointRule> estimator_rule<double>(const TreeState<double>&, const Kind&, bool,
                                                         std::optional<PointRule>, std::optional<Mixture>,
                                                         std::span<const std::int64_t>);
template std::optional<PointRule> estimator_rule<float>(const TreeState<float>&, const Kind&, bool,
                                                        std::optional<PointRule>, std::optional<Mixture>,
                                                        std::span<const std::int64_t>);
template Status stream_chunk<double>(std::optional<TreeState<double>>&, const TreeParams&, std::span<const double>,
                                     std::size_t, std::size_t, std::span<const std::uint32_t>, const EntryWatch&);
template Status stream_chunk<float>(std::optional<TreeState<float>>&, const TreeParams&, std::span<const float>,
                                    std::size_t, std::size_t, std::span<const std::uint32_t>, const EntryWatch&);

}  // namespace sorvan
