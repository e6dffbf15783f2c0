#pragma once
// The CF-tree: a stream of rows summarised into a bounded number of leaf micro-clusters (entries).
//
// Nodes and entries live in two arenas and refer to each other only by index, so a tree is a handful of flat
// vectors that copy, persist and route without pointer chasing. Every node carries the feature of the rows
// below it; the insertion path keeps those features current one row at a time and recomputes a node in full
// only when a split replaces its children. Bulk changes (rebuild, re-insertion, leaf refits) end by refolding
// every node feature in a balanced order.
//
// The bound: an insert that leaves more than `max_leaves` entries starts one rebuild, which merges sibling entries
// down to REBUILD_TARGET and raises the threshold so that later rows are absorbed more readily.
//
// A tree is changed by one thread at a time. The routing operations (descend, descend_cf, nearest_entry) only
// read it and may run on any number of threads at once while nobody changes it.
//
// This header holds the contract; the bodies are in tree_impl.hpp, which only tree.cpp includes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "distance.hpp"
#include "../base/expected.hpp"
#include "../base/interrupt.hpp"
#include "feature.hpp"
#include "tree_rebuild.hpp"

namespace sorvan {

namespace tree {

// An entry must weigh at least this much before rows are clipped against it.
inline constexpr double HUBER_MIN_WEIGHT = 5.0;
// The automatic check sets `balance` when the heaviest entry holds more than this share of the root's weight.
inline constexpr double AUTO_BALANCE_SHARE = 0.5;
// The balance multiple the automatic check sets.
inline constexpr double AUTO_BALANCE_VALUE = 4.0;
// The least balance cap: an entry of weight 1 may always absorb one more row.
inline constexpr double BALANCE_CAP_FLOOR = 2.0;

namespace detail {
// With `branching` < 2, `leaf_cap` 0 or `max_leaves` 0 an insertion cannot terminate. Paths that configure a tree
// from user values refuse such sizes first (keywords::check_tree_sizes); a tree that still has them faults here.
[[noreturn]] void fault_tree_sizes(std::uint64_t branching, std::uint64_t leaf_cap, std::uint64_t max_leaves);
}  // namespace detail

}  // namespace tree

// How a CF-tree is configured: its sizes, its absorption threshold and criteria, the Huber clip and the balancing.
// Every tree takes one whole when it is made and keeps these values in its own fields (the threshold then grows by
// rebuilds); the persisted tree records them, and a configured or loaded tree is held to the same size rules
// (keywords::check_tree_sizes).
template <std::floating_point T>
struct TreeConfig {
    std::uint64_t branching = 32;            // most children an inner node keeps after an insertion
    std::uint64_t leaf_cap = 32;             // most entries a leaf keeps after an insertion
    T threshold = T(0);                      // absorption threshold, in the units of `gate`
    std::uint64_t max_leaves = 2000;         // more entries than this after an insertion start one rebuild
    RouteKind route = RouteKind::Euclidean;  // routes rows and features, picks the nearest entry, seeds splits
    AbsorbKind<T> gate{};                    // decides whether a row joins its route-nearest entry
    std::optional<T> huber_k{};              // clip rows to within k standard deviations of their nearest entry
    std::optional<T> balance{};              // keep entries within b times the ideal weight; in force only for b > 0
    bool auto_balance = false;               // set `balance` once one entry holds most of the weight
};

template <std::floating_point T, template <class> class Kind>
class CFTree {
public:
    using Scalar = T;
    using Feature = Kind<T>;
    using Node = tree::Node<Feature>;
    static_assert(ClusterFeature<Feature>);

    // Fields in the persisted order.
    std::vector<Node> nodes;                 // node arena; index 0 is the first root
    std::vector<Feature> entries;            // entry arena: the leaf micro-clusters
    std::uint64_t root = 0;
    std::uint64_t dim = 0;
    std::uint64_t branching = 0;             // most children an inner node keeps after an insertion
    std::uint64_t leaf_cap = 0;              // most entries a leaf keeps after an insertion
    T threshold = 0;                         // absorption threshold, in the units of `abs`
    std::uint64_t max_leaves = 0;            // more entries than this after an insertion start one rebuild
    std::uint64_t rebuilds = 0;
    RouteKind dist{};                        // routes rows and features, picks the nearest entry, seeds splits
    AbsorbKind<T> abs{};                     // decides whether a row joins its route-nearest entry
    std::optional<T> huber_k;                // clip rows to within k standard deviations of their nearest entry
    std::uint64_t merged_since_rebalance = 0;
    std::optional<T> balance;                // keep entries within b times the ideal entry weight
    bool auto_balance = false;               // set `balance` once one entry dominates
    std::uint64_t inserts_since_auto_check = 0;

    // An empty tree over rows of `dim` values, configured as `config` says: one root leaf with the empty feature.
    // Checks nothing; see keywords::check_tree_sizes.
    CFTree(std::uint64_t dim, const TreeConfig<T>& config);

    // Adds one row of `dim` values with weight 1: automatic balance check, descent, Huber clip, path update,
    // absorption or a new entry, splits, and at most one rebuild.
    void insert(std::span<const T> row);

    // A run of insertions (tree::InsertRun): from begin_run to end_run the tree keeps every node's children's means
    // packed one after another, so that a row meets a node's children in one contiguous block; insert keeps them
    // current. Nothing but insert may change the tree during a run. The blocks are derived state: never persisted,
    // compared or read outside a run, and the results are the same bit for bit with or without a run.
    void begin_run();
    void end_run();
    // Whether, during a run, every node's block holds exactly its children's means (always true outside a run).
    // For tests and debugging.
    bool run_blocks_consistent() const;

    // The leaf a row descends to (greedy, ties to the earlier child).
    std::uint64_t descend(std::span<const T> row) const;
    // The leaf a whole feature descends to, measured by `dist` between (child, f).
    std::uint64_t descend_cf(const Feature& f) const;
    // The entry a row routes to; the tree must hold at least one entry.
    std::uint64_t nearest_entry(std::span<const T> row) const;

    // With `balance` set: max(root weight / max_leaves * balance, BALANCE_CAP_FLOOR), NaN giving the floor.
    std::optional<T> balance_cap() const;

    // Offers the row to the route-nearest entry of `leaf` (within the balance cap) and adds it there when the
    // gate passes. The row must already be counted in the node features on the path.
    bool try_absorb(std::uint64_t leaf, std::span<const T> row);

    // Splits `node` and its ancestors while they hold more children than their cap.
    void split_up(std::uint64_t node);
    // Replaces the feature of `node` by the left-to-right merge of its children's features.
    void recompute_cf(std::uint64_t node);

    // Whether the heaviest entry holds strictly more than tree::AUTO_BALANCE_SHARE of the root's weight, compared
    // in the tree's precision (a weight too small for single precision counts as 0; NaN weights are passed over).
    bool lopsided() const;

    // Maintenance run when an insertion leaves more than `max_leaves` entries: entries absorb their cheapest
    // sibling of the same leaf (Ward cost, cheapest first; pairs within the balance cap first when `balance` is
    // set) until REBUILD_TARGET entries remain or no candidate is left, the threshold rises just above the largest
    // gate distance merged (never falls), the entry arena is compacted and, after `max_leaves` merges since the
    // last time, the structure is rebuilt by re-insertion. Every call refolds all node features and counts itself.
    // A stop may come between two merges, which keeps those made (tree::rebuild).
    void rebuild();
    // Removes the entries whose flag in `alive` (one per entry) is 0. Survivors keep their order and are renumbered
    // in every leaf's child list; a leaf can be left without children. Inner nodes and node features are untouched.
    void drop_merged(std::span<const std::uint8_t> alive);
    // Appends copies of the entry features under `node`: depth first, first children first, each leaf's entries
    // in stored order.
    void collect_from(std::uint64_t node, std::vector<Feature>& out) const;
    // Rebuilds the node structure from the tree's own entries: a fresh root leaf, then every collected entry, the
    // last first, routed from the root as a whole feature and appended (never absorbed), splitting as needed. The
    // entries and all counters and parameters survive; node features are left incremental (callers refold).
    void reinsert();
    // One leaf refit: every row (n rows of `dim` values, row-major) is routed to its nearest entry through the
    // tree as it stands, each entry is replaced by the feature of exactly its rows (in row order), and entries
    // that received none are removed; the first removal re-inserts the tree and routes all rows again, later ones
    // only when a leaf is left empty. An empty tree, n = 0 or dim = 0 leave the tree as it is.
    void refit_leaves(std::span<const T> rows, std::uint64_t n);
    // The balanced fold of the features named by `run` (entries when `from_entries`, node features otherwise).
    Feature fold_balanced(std::span<const std::uint64_t> run, bool from_entries) const;
    // Recomputes every node feature reachable from the root by balanced folds, children before parents.
    void refold_node_cfs();

    // The invariants every operation keeps: links, arenas, caps, equal leaf depth, dimensions, and node features
    // equal to the fold of their children within `rel_tol`. For tests and debugging; O(size of the tree).
    Status check_invariants(double rel_tol) const;

private:
    T route_between(const Feature& a, const Feature& b) const;
    T absorb_point(const Feature& a, std::span<const T> x) const;
    // Whether absorb_point of a row of this length equals the routing criterion's point form, bit for bit.
    bool gate_is_route(std::size_t row_length) const;
    const Feature& child_feature(const Node& node, std::size_t k) const;
    // The leaf a row descends to through the packed blocks of a run; records the position taken at each level.
    std::uint64_t descend_packed(std::span<const T> row);
    // Packs the children's means of node n into its block; all blocks.
    void pack_node(std::uint64_t n);
    void pack_all();
    // The route-nearest entry of a leaf with at least one entry, for the routing criterion K (== dist).
    template <RouteKind K>
    std::uint64_t nearest_in_leaf(std::uint64_t leaf, std::span<const T> row) const;
    // The leaf a row descends to, for the routing criterion K (== dist).
    template <RouteKind K>
    std::uint64_t descend_as(std::span<const T> row) const;
    void check_sizes_or_fault() const;
    void auto_balance_check();
    // The clipped row in clip_ when the clip applies, else the row itself.
    std::span<const T> huber_clip(std::uint64_t leaf, std::span<const T> row);
    using Candidate = tree::MergeCandidate<T>;
    // Appends the merge candidates of one leaf: for each entry its cheapest sibling by Ward cost. Counts the means'
    // values it measures into `work` (it only reads the tree, so a stop may come there).
    void leaf_candidates(const Node& leaf, std::vector<Candidate>& out, interrupt::Work& work);
    // The assignment and rebuilt features of one refit pass; returns whether every entry received a row.
    bool refit_pass(std::span<const T> rows, std::size_t n, std::vector<std::uint64_t>& assign,
                    std::vector<Feature>& fresh, std::vector<std::uint8_t>& alive);

    // The packed blocks of a run (one per node) and the child positions of the last packed descent, root first.
    bool run_ = false;
    std::vector<std::vector<T>> packed_;
    std::vector<std::size_t> path_;
    std::vector<std::uint64_t> chain_;
    // Scratch owned by the insertion path, reused from row to row; not part of the tree's state.
    std::vector<T> clip_;
    std::vector<T> var_;
    tree::SplitScratch<Feature> split_;
    // Scratch of the rebuild and the refold, reused from call to call.
    tree::RebuildScratch<Feature, T> rebuild_;
    std::vector<T> pair_d_;
    std::vector<T> pair_w_;
    std::vector<T> pair_cost_;
};

namespace tree {

// A run of insertions into one tree for the lifetime of this object (CFTree::begin_run .. end_run).
template <class Tree>
class InsertRun {
public:
    explicit InsertRun(Tree& t) : t_(t) { t_.begin_run(); }
    ~InsertRun() { t_.end_run(); }
    InsertRun(const InsertRun&) = delete;
    InsertRun& operator=(const InsertRun&) = delete;

private:
    Tree& t_;
};

}  // namespace tree

// The CF-tree over feature type F (Spherical<T>, Diagonal<T>, Full<T> or FdSketch<T>).
template <class F>
struct TreeFor;
template <template <class> class K, std::floating_point T>
struct TreeFor<K<T>> {
    using type = CFTree<T, K>;
};
template <class F>
using TreeOf = typename TreeFor<F>::type;

SORVAN_FOR_EACH_KIND(SORVAN_TREE_TYPE, extern template class)

}  // namespace sorvan
