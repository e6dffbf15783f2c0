#pragma once
// The estimator's fitted tree: one CF-tree over one of the four feature kinds, in one precision.
//
// The state is created by the first chunk an estimator streams and grows chunk by chunk; before every later chunk
// the forgetting factor ages what the tree already holds. Everything that reads the fitted tree goes through it:
// routing rows to leaf entries (greedy descent or a beam search), the row-parallel maps over rows, per-cluster
// statistics from the leaf summary, regularised per-cluster covariance factors, outlier scores and per-leaf
// statistics. The life cycle is in tree_state.cpp, those reads in tree_analytics.cpp.
//
// The routing and scoring operations only read the tree; any number of threads may run them at once. Statistics and
// scores are double precision for both tree precisions; a single-precision tree rounds its double fields (weights,
// the spherical scatter, the sketch's lost energy) to single precision where they enter.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "../clustering/kmeans.hpp"
#include "distance.hpp"
#include "../base/expected.hpp"
#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "feature.hpp"
#include "feature_bounds.hpp"
#include "../base/linalg.hpp"
#include "../labelling/pipeline.hpp"
#include "../labelling/rule.hpp"
#include "../diagnostics/topology.hpp"
#include "tree.hpp"

namespace sorvan {

// The tree parameters the estimator hands to every streaming step, as its keywords give them. Only `decay` is read
// once a tree exists; the others become the TreeConfig (tree.hpp) of the tree the first chunk creates, once the
// chunk's width fixes the absorption gate.
struct TreeParams {
    FeatureKind feature = FeatureKind::Diagonal;  // feature kind of the tree
    std::string absorb = "euclidean";      // absorption criterion name
    double threshold = 0.0;                // absorption threshold as the user gave it
    double chi2_p = 0.95;                  // level of the chi-square gates
    double chi2_scale = 0.0;               // within-cluster variance of the chi-square gates
    std::uint64_t branching = 32;          // children cap of inner nodes
    std::uint64_t leaf_cap = 32;           // entry cap of leaves
    std::uint64_t max_leaves = 2000;       // leaf-entry bound that triggers a rebuild
    RouteKind route = RouteKind::Euclidean;
    std::optional<double> huber_k;         // Huber clip factor of the rows; absent: no clipping
    std::optional<double> balance;         // balance multiple as given; switched on only when > 0
    bool auto_balance = false;             // whether the tree may switch balancing on by itself
    double decay = 1.0;                    // forgetting factor before every chunk after the first
};

// The configuration of a tree over rows of `dim` values in precision T: the gate resolved for that width (the
// chi-square gates take their quantile from it), the numbers rounded to T. Errors for a gate that cannot be
// resolved, then for tree sizes with which an insertion cannot finish.
template <std::floating_point T>
Expected<TreeConfig<T>> tree_config(const TreeParams& params, std::uint64_t dim);

using pipeline::ClusterStats;

// Per-leaf statistics, row i for leaf entry i.
struct LeafStats {
    std::vector<double> centers;  // m x dim, row-major
    std::vector<double> weights;  // m
    std::vector<double> radii;    // m: sqrt(scatter trace / weight), 0 for weight not > 0
    std::size_t dim = 0;
};

// The optional lower Cholesky factor of each cluster's regularised pooled covariance.
using ClusterFactors = std::vector<std::optional<linalg::Matrix<double>>>;

// How outlier scores scale the distance from the cluster centre.
enum class OutlierMetric : std::uint8_t { Radius, Mahalanobis };

namespace tree {

// Beam search for the entry nearest to `row` under the tree's routing distance: level by level, keep the `beam`
// nearest candidates (a leaf in the beam competes again with its own distance), then scan every entry of the
// surviving leaves; the first entry met at the smallest distance wins. `beam` must be at least 2.
template <class Tree>
std::uint64_t nearest_entry_beam(const Tree& tree, std::span<const typename Tree::Scalar> row, std::uint64_t beam);

}  // namespace tree

// Called with the entries a tree holds before each row goes in: a room that follows the tree's growth (and may
// throw to stop it there, the rows before staying in).
using EntryWatch = std::function<void(std::size_t entries)>;

template <std::floating_point T>
class TreeState {
public:
    using Variant = std::variant<CFTree<T, Spherical>, CFTree<T, Diagonal>, CFTree<T, Full>, CFTree<T, FdSketch>>;

    explicit TreeState(Variant tree) : tree_(std::move(tree)) {}

    // An empty tree of the given feature kind over rows of `dim` values.
    static TreeState make(FeatureKind feature, std::uint64_t dim, const TreeConfig<T>& config);

    // Multiplies the mass of every node feature, then of every entry, by `factor` (the mean never moves).
    void age(T factor);
    // `passes` leaf refits over n rows of the tree's width, one after another (CFTree::refit_leaves).
    void refit_leaves(std::span<const T> rows, std::size_t n, std::uint64_t passes);
    // Inserts rows[r * dim, (r + 1) * dim) for r = order[i] (or i without an order), i < n, in turn, through
    // insert_filled; `watch`, when set, sees the entries the tree holds before each row.
    void insert_rows(std::span<const T> rows, std::size_t n, std::size_t dim, std::span<const std::uint32_t> order,
                     const EntryWatch& watch = {});

    // Inserts n rows in one insertion run: fill(i, row) writes row i into one scratch row of the tree's width, which
    // is checked and inserted. The rows may come from the caller's memory, which another thread can write after
    // they were checked; so the tree only ever takes values checked rows hold: a row that is not finite or reaches
    // bounds::row_limit throws bounds::RowsChanged before it goes in, the rows before it staying.
    template <class Fill>
    void insert_filled(std::size_t n, Fill&& fill) {
        const std::size_t width = static_cast<std::size_t>(dim());
        bounds::RowCopy<T> row(width);
        std::visit(
            [&](auto& t) {
                const tree::InsertRun run(t);
                const interrupt::RowPolls polls(tree::row_values(t));
                for (std::size_t i = 0; i < n; ++i) {
                    // A stop between two rows leaves the rows before it in a sound tree; wide rows, or rows whose
                    // features are wide, take fewer to a block.
                    polls(i);
                    fill(i, row.scratch());
                    t.insert(row.checked());
                }
            },
            tree_);
    }

    // Throws bounds::RowsChanged when a leaf entry holds what no checked rows give: for the paths that read the
    // caller's rows in place once more (the leaf refit).
    void require_row_values() const;

    // Reads of the tree whatever its kind.
    std::size_t n_leaves() const;
    std::uint64_t dim() const;
    T threshold() const;
    std::uint64_t rebuilds() const;
    // The merges since the structure was last re-inserted from the entries, and the nodes: what tells whether the
    // next rebuild re-inserts, and how many node features the old structure holds meanwhile.
    std::uint64_t merged_since_rebalance() const;
    std::size_t n_nodes() const;
    // The root's weight in the tree's precision.
    T root_weight() const;
    // Whether one entry holds more than half of the weight (CFTree::lopsided).
    bool lopsided() const;
    FeatureKind feature() const noexcept { return static_cast<FeatureKind>(tree_.index()); }

    Variant& tree() noexcept { return tree_; }
    const Variant& tree() const noexcept { return tree_; }

    // The index of the entry a row routes to: greedy descent for route_beam < 2, else a beam search.
    std::uint64_t nearest_entry(std::span<const T> row, std::uint64_t route_beam) const;

    // Row-parallel maps over n rows of dim values (sequential below 4096 rows, on the pool from 4096, results in
    // row order either way): the entry index of each row, and the label of that entry.
    std::vector<std::int64_t> assign_microclusters(std::span<const T> rows, std::size_t n, std::size_t dim,
                                                   std::uint64_t route_beam) const;
    std::vector<std::int64_t> route(std::span<const std::int64_t> labels, std::span<const T> rows, std::size_t n,
                                    std::size_t dim, std::uint64_t route_beam) const;
    // The row of `table` (one row of table.k values per leaf entry) of each row's entry, written into out: n rows
    // of table.k values, every one written.
    void leaf_rows(const Proba& table, std::span<const T> rows, std::size_t n, std::size_t dim,
                   std::uint64_t route_beam, std::span<double> out) const;

    // Cluster statistics for one label per leaf entry (negative labels are noise, every other below k).
    ClusterStats cluster_stats(std::span<const std::int64_t> labels, std::size_t k) const;
    // The factor of each cluster's pooled covariance about `centres` (k x dim from cluster_stats), ridge-regularised;
    // absent for an empty or spread-free cluster or a failed factorisation. With `wanted` (k flags), only the
    // clusters flagged are factored: a wide model's memory may not hold a d x d factor for every cluster.
    ClusterFactors cluster_chol(std::span<const std::int64_t> labels, std::size_t k, std::span<const double> centers,
                                std::span<const std::uint8_t> wanted = {}) const;
    // The score of one row: distance from the centre of its nearest entry's cluster, scaled by the cluster's radius
    // or through its covariance factor; +inf for a noise entry.
    double outlier_score(std::span<const T> row, std::span<const std::int64_t> labels, const ClusterStats& stats,
                         OutlierMetric metric, const ClusterFactors& factors, std::uint64_t route_beam) const;
    // outlier_score for n rows, row-parallel as above.
    std::vector<double> outlier_scores(std::span<const T> rows, std::size_t n, std::size_t dim,
                                       std::span<const std::int64_t> labels, const ClusterStats& stats,
                                       OutlierMetric metric, const ClusterFactors& factors,
                                       std::uint64_t route_beam) const;
    // The Mahalanobis scores of rows already routed, `clusters` being route's labels of them (labels, k and stats
    // as for cluster_chol). The clusters the rows reach are factored in index order, `batch` at a time (one at
    // least), and the rows of a batch are scored before its factors are given back: a wide model never holds a
    // d x d factor for every cluster at once. The scores equal outlier_score's with every cluster's factor.
    std::vector<double> mahalanobis_scores(std::span<const T> rows, std::size_t n, std::size_t dim,
                                           std::span<const std::int64_t> clusters,
                                           std::span<const std::int64_t> labels, std::size_t k,
                                           const ClusterStats& stats, std::size_t batch) const;

    // Centre (with `centers`; else none), weight and RMS radius of every leaf entry: without the centres, no table
    // of the leaves' width is made.
    LeafStats leaf_stats(bool centers = true) const;

    // COP-k-means of the leaf entries (kmeans::cop_kmeans), leaf i being entry i of the arena.
    kmeans::CopResult label_constrained(std::uint64_t k, std::span<const kmeans::LeafPair> must_link,
                                        std::span<const kmeans::LeafPair> cannot_link, std::uint64_t max_iter,
                                        std::uint64_t n_init, std::uint64_t seed) const;
    // The Mapper graph of the leaf entries, leaf i being entry i of the arena. Touches no Python object.
    Expected<MapperGraph> mapper(const MapperParams& params) const;

private:
    Variant tree_;
};

// One streaming step of an estimator: ages an existing tree when decay < 1 (also for a chunk of no rows), creates
// the tree from `params` when there is none (resolving the absorption gate for rows of `dim` values), then inserts
// the n rows in the given order. An error leaves `state` as it was.
template <std::floating_point T>
Status stream_chunk(std::optional<TreeState<T>>& state, const TreeParams& params, std::span<const T> rows,
                    std::size_t n, std::size_t dim, std::span<const std::uint32_t> order,
                    const EntryWatch& watch = {});

// A whole batch of an estimator: stream_chunk without the tree's own balancing; then, when `params.auto_balance`
// asks for it and one entry holds more than half of the weight, the tree is dropped and the same rows, in the same
// order, are streamed once more with balance tree::AUTO_BALANCE_VALUE. The second tree is kept whatever its shape.
// (A chunk of partial_fit instead creates its tree with the tree's own balancing switched on.)
template <std::floating_point T>
Status stream_batch(std::optional<TreeState<T>>& state, TreeParams params, std::span<const T> rows, std::size_t n,
                    std::size_t dim, std::span<const std::uint32_t> order, const EntryWatch& watch = {});

// The point rule an estimator keeps after clustering its leaves: the rule the head left (`fit.rule`); else, for a
// parametric head without a projection, the rule its head traits name: the posterior of the fitted mixture, or the
// nearest of the centres of the cluster statistics of `labels` (clusters of positive size, in label order; scaled to
// unit length for `SphericalCenters`); none otherwise, and none when no cluster has positive size.
template <std::floating_point T>
std::optional<PointRule> estimator_rule(const TreeState<T>& state, const Kind& kind, bool projected,
                                        std::optional<PointRule> head_rule, std::optional<Mixture> mixture,
                                        std::span<const std::int64_t> labels);

// ---------------------------------------------------------------------------------------------------------------
// Beam search.
// ---------------------------------------------------------------------------------------------------------------

template <class Tree>
std::uint64_t tree::nearest_entry_beam(const Tree& tree, std::span<const typename Tree::Scalar> row,
                                       std::uint64_t beam) {
    using S = typename Tree::Scalar;
    struct Candidate {
        S distance;
        std::uint64_t node;
    };
    require(beam >= 2, "beam search with a beam below 2");
    const auto& nodes = tree.nodes;
    require(tree.root < nodes.size(), "root outside the node arena");

    std::vector<std::uint64_t> current{tree.root};
    std::vector<Candidate> candidates;
    const std::uint64_t width = std::min<std::uint64_t>(beam, nodes.size());
    candidates.reserve(static_cast<std::size_t>(tree.branching * width));

    // Each level moves one step down; a consistent tree is shallower than its node count.
    for (std::size_t level = 0;; ++level) {
        bool all_leaves = true;
        for (const std::uint64_t n : current) all_leaves = all_leaves && nodes[n].leaf;
        if (all_leaves) break;
        require(level < nodes.size(), "cycle in the node links");

        candidates.clear();
        for (const std::uint64_t n : current) {
            const auto& node = nodes[n];
            if (node.leaf) {
                candidates.push_back({point(tree.dist, node.cf, row), n});
                continue;
            }
            for (const std::uint64_t c : node.children) {
                require(c < nodes.size(), "child node outside the node arena");
                candidates.push_back({point(tree.dist, nodes[c].cf, row), c});
            }
        }
        require(!candidates.empty(), "beam search ran out of nodes");
        if (candidates.size() > beam) {
            // NaN distances sort after every number, so the selection sees a strict weak order.
            auto less = [](const Candidate& a, const Candidate& b) {
                if (std::isnan(a.distance)) return false;
                return std::isnan(b.distance) || a.distance < b.distance;
            };
            std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(beam),
                             candidates.end(), less);
            candidates.resize(static_cast<std::size_t>(beam));
        }
        current.clear();
        for (const Candidate& c : candidates) current.push_back(c.node);
    }

    const auto& first = nodes[current.front()].children;
    require(!first.empty(), "beam search ended in a leaf without entries");
    require(first[0] < tree.entries.size(), "leaf child outside the entry arena");
    std::uint64_t best = first[0];
    S best_d = point(tree.dist, tree.entries[best], row);
    for (const std::uint64_t n : current) {
        for (const std::uint64_t e : nodes[n].children) {
            require(e < tree.entries.size(), "leaf child outside the entry arena");
            const S d = point(tree.dist, tree.entries[e], row);
            if (d < best_d) {
                best = e;
                best_d = d;
            }
        }
    }
    return best;
}

extern template class TreeState<double>;
extern template class TreeState<float>;

}  // namespace sorvan
