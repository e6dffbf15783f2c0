#pragma once
// The CF-tree: a stream of rows summarised into a bounded number of leaf micro-clusters (entries).
//
// Nodes and entries live in two arenas and refer to each other only by index, so a tree is a handful of flat
// vectors that copy, persist and route without pointer chasing. Every node carries the feature of the rows
// below it; the insertion path keeps those features current one row at a time and recomputes a node in full
// only when a split replaces its children.
//
// A tree is changed by one thread at a time. The routing operations (descend, descend_cf, nearest_entry) only
// read it and may run on any number of threads at once while nobody changes it.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "distance.hpp"
#include "expected.hpp"
#include "fault.hpp"
#include "feature.hpp"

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

// One node of a CF-tree. The field order is the persisted order.
template <class F>
struct Node {
    F cf;                                    // summary of every row that reached this node
    std::vector<std::uint64_t> children;     // entry indices for a leaf, node indices otherwise; order breaks ties
    bool leaf = true;
    std::optional<std::uint64_t> parent;     // absent for the root
};

namespace detail {
// With `branching` < 2, `leaf_cap` 0 or `max_leaves` 0 an insertion cannot terminate. Paths that configure a tree
// from user values refuse such sizes first (keywords::check_tree_sizes); a tree that still has them faults here.
[[noreturn]] void fault_tree_sizes(std::uint64_t branching, std::uint64_t leaf_cap, std::uint64_t max_leaves);
}  // namespace detail

}  // namespace tree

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

    // An empty tree: one root leaf with the empty feature. Checks nothing; see keywords::check_tree_sizes.
    CFTree(std::uint64_t dim, std::uint64_t branching, std::uint64_t leaf_cap, T threshold,
           std::uint64_t max_leaves, RouteKind dist, AbsorbKind<T> abs);

    // Adds one row of `dim` values with weight 1: automatic balance check, descent, Huber clip, path update,
    // absorption or a new entry, splits, and at most one rebuild.
    void insert(std::span<const T> row);

    // The leaf a row descends to (greedy, ties to the earlier child).
    std::uint64_t descend(std::span<const T> row) const;
    // The leaf a whole feature descends to, measured by `dist` between (child, f).
    std::uint64_t descend_cf(const Feature& f) const;
    // The entry a row routes to; the tree must hold at least one entry.
    std::uint64_t nearest_entry(std::span<const T> row) const;

    // Offers the row to the route-nearest entry of `leaf` (within the balance cap) and adds it there when the
    // gate passes. The row must already be counted in the node features on the path.
    bool try_absorb(std::uint64_t leaf, std::span<const T> row);

    // Splits `node` and its ancestors while they hold more children than their cap.
    void split_up(std::uint64_t node);
    // Replaces the feature of `node` by the left-to-right merge of its children's features.
    void recompute_cf(std::uint64_t node);

    // Maintenance run when an insertion leaves more than `max_leaves` entries. For now it only refolds the node
    // features and counts itself; merging entries and growing the threshold come with the tree maintenance.
    void rebuild();
    // The balanced fold of the features named by `run` (entries when `from_entries`, node features otherwise).
    Feature fold_balanced(std::span<const std::uint64_t> run, bool from_entries) const;
    // Recomputes every node feature reachable from the root by balanced folds, children before parents.
    void refold_node_cfs();

    // The invariants every operation keeps: links, arenas, caps, equal leaf depth, dimensions, and node features
    // equal to the fold of their children within `rel_tol`. For tests and debugging; O(size of the tree).
    Status check_invariants(double rel_tol) const;

private:
    T route_point(const Feature& a, std::span<const T> x) const;
    T route_between(const Feature& a, const Feature& b) const;
    T absorb_point(const Feature& a, std::span<const T> x) const;
    const Feature& child_feature(const Node& node, std::size_t k) const;
    // The route-nearest entry of a leaf with at least one entry.
    std::uint64_t nearest_in_leaf(std::uint64_t leaf, std::span<const T> row) const;
    // From the root to a leaf, at each inner node to the child nearest by `distance` (ties keep the earlier child).
    template <class Distance>
    std::uint64_t walk_down(Distance&& distance) const;
    void check_sizes_or_fault() const;
    void auto_balance_check();
    // The clipped row in clip_ when the clip applies, else the row itself.
    std::span<const T> huber_clip(std::uint64_t leaf, std::span<const T> row);
    Feature fold_range(std::span<const std::uint64_t> run, bool from_entries) const;

    // Scratch owned by the insertion path, reused from row to row; not part of the tree's state.
    std::vector<T> clip_;
    std::vector<T> var_;
    std::vector<const Feature*> split_features_;
    std::vector<std::uint64_t> first_group_;
    std::vector<std::uint64_t> second_group_;
};

// ---------------------------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
CFTree<T, Kind>::CFTree(std::uint64_t dim_, std::uint64_t branching_, std::uint64_t leaf_cap_, T threshold_,
                        std::uint64_t max_leaves_, RouteKind dist_, AbsorbKind<T> abs_)
    : root(0),
      dim(dim_),
      branching(branching_),
      leaf_cap(leaf_cap_),
      threshold(threshold_),
      max_leaves(max_leaves_),
      dist(dist_),
      abs(std::move(abs_)) {
    nodes.push_back(Node{Feature::empty(static_cast<std::size_t>(dim)), {}, true, std::nullopt});
}

// ---------------------------------------------------------------------------------------------------------------
// Distances: the tree's two criteria over its feature kind.
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
T CFTree<T, Kind>::route_point(const Feature& a, std::span<const T> x) const {
    return point(dist, a, x);
}

template <std::floating_point T, template <class> class Kind>
T CFTree<T, Kind>::route_between(const Feature& a, const Feature& b) const {
    return between(dist, a, b);
}

template <std::floating_point T, template <class> class Kind>
T CFTree<T, Kind>::absorb_point(const Feature& a, std::span<const T> x) const {
    return point(abs, a, x);
}

template <std::floating_point T, template <class> class Kind>
const typename CFTree<T, Kind>::Feature& CFTree<T, Kind>::child_feature(const Node& node, std::size_t k) const {
    const std::uint64_t c = node.children[k];
    if (node.leaf) {
        require(c < entries.size(), "leaf child outside the entry arena");
        return entries[c];
    }
    require(c < nodes.size(), "child node outside the node arena");
    return nodes[c].cf;
}

// ---------------------------------------------------------------------------------------------------------------
// Routing
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
template <class Distance>
std::uint64_t CFTree<T, Kind>::walk_down(Distance&& distance) const {
    require(root < nodes.size(), "root outside the node arena");
    std::uint64_t cur = root;
    // A consistent tree is shallower than its node count; a longer walk can only be a cycle.
    for (std::size_t depth = 0; !nodes[cur].leaf; ++depth) {
        require(depth < nodes.size(), "cycle in the node links");
        const auto& children = nodes[cur].children;
        require(!children.empty(), "inner node without children");
        require(children[0] < nodes.size(), "child node outside the node arena");
        std::uint64_t best = children[0];
        T best_d = distance(nodes[best].cf);
        for (std::size_t k = 1; k < children.size(); ++k) {
            const std::uint64_t c = children[k];
            require(c < nodes.size(), "child node outside the node arena");
            const T d = distance(nodes[c].cf);
            if (d < best_d) {
                best = c;
                best_d = d;
            }
        }
        cur = best;
    }
    return cur;
}

template <std::floating_point T, template <class> class Kind>
std::uint64_t CFTree<T, Kind>::descend(std::span<const T> row) const {
    return walk_down([&](const Feature& cf) { return route_point(cf, row); });
}

template <std::floating_point T, template <class> class Kind>
std::uint64_t CFTree<T, Kind>::descend_cf(const Feature& f) const {
    return walk_down([&](const Feature& cf) { return route_between(cf, f); });
}

template <std::floating_point T, template <class> class Kind>
std::uint64_t CFTree<T, Kind>::nearest_in_leaf(std::uint64_t leaf, std::span<const T> row) const {
    const auto& children = nodes[leaf].children;
    require(!children.empty(), "nearest entry of a leaf without entries");
    require(children[0] < entries.size(), "leaf child outside the entry arena");
    std::uint64_t best = children[0];
    T best_d = route_point(entries[best], row);
    for (std::size_t k = 1; k < children.size(); ++k) {
        const std::uint64_t e = children[k];
        require(e < entries.size(), "leaf child outside the entry arena");
        const T d = route_point(entries[e], row);
        if (d < best_d) {
            best = e;
            best_d = d;
        }
    }
    return best;
}

template <std::floating_point T, template <class> class Kind>
std::uint64_t CFTree<T, Kind>::nearest_entry(std::span<const T> row) const {
    return nearest_in_leaf(descend(row), row);
}

// ---------------------------------------------------------------------------------------------------------------
// Insertion
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::check_sizes_or_fault() const {
    // A tree configured from user values has been checked already; anything else reaching here would loop.
    if (branching < 2 || leaf_cap < 1 || max_leaves < 1) tree::detail::fault_tree_sizes(branching, leaf_cap, max_leaves);
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::auto_balance_check() {
    ++inserts_since_auto_check;
    if (inserts_since_auto_check < max_leaves) return;
    inserts_since_auto_check = 0;
    // Weights compare in the tree's precision: a weight too small for single precision counts as 0.
    const T W = static_cast<T>(nodes[root].cf.w);
    if (W <= T(0)) return;
    T m = T(0);
    for (const Feature& e : entries) {
        const T we = static_cast<T>(e.w);
        if (we > m) m = we;  // NaN weights are passed over
    }
    if (m / W > static_cast<T>(tree::AUTO_BALANCE_SHARE)) balance = static_cast<T>(tree::AUTO_BALANCE_VALUE);
}

template <std::floating_point T, template <class> class Kind>
std::span<const T> CFTree<T, Kind>::huber_clip(std::uint64_t leaf, std::span<const T> row) {
    if (nodes[leaf].children.empty()) return row;
    const Feature& e = entries[nearest_in_leaf(leaf, row)];
    if (!(static_cast<T>(e.w) >= static_cast<T>(tree::HUBER_MIN_WEIGHT))) return row;
    const std::size_t d = static_cast<std::size_t>(dim);
    clip_.resize(d);
    var_.resize(d);
    e.variances(std::span<T>(var_));
    const T k = *huber_k;
    for (std::size_t i = 0; i < d; ++i) {
        const T v = var_[i];
        if (v > T(0)) {
            const T s = std::sqrt(v) * k;
            const T mu = e.mean[i];
            // fmax/fmin hand back the other operand when one is NaN.
            clip_[i] = std::fmin(std::fmax(row[i], mu - s), mu + s);
        } else {
            clip_[i] = row[i];
        }
    }
    return std::span<const T>(clip_);
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::insert(std::span<const T> row) {
    require(row.size() == dim, "row length differs from the tree dimension");
    check_sizes_or_fault();

    if (auto_balance && !balance) auto_balance_check();

    // One descent, with the unclipped row; the clipped row goes to the same leaf.
    const std::uint64_t leaf = descend(row);
    const std::span<const T> x = huber_k ? huber_clip(leaf, row) : row;

    for (std::optional<std::uint64_t> n = leaf; n; n = nodes[*n].parent) nodes[*n].cf.add_point(x);

    if (!try_absorb(leaf, x)) {
        Feature f = Feature::empty(static_cast<std::size_t>(dim));
        f.add_point(x);
        const std::uint64_t index = entries.size();
        entries.push_back(std::move(f));
        nodes[leaf].children.push_back(index);
    }

    split_up(leaf);

    if (entries.size() > max_leaves) rebuild();
}

template <std::floating_point T, template <class> class Kind>
bool CFTree<T, Kind>::try_absorb(std::uint64_t leaf, std::span<const T> row) {
    require(leaf < nodes.size(), "leaf outside the node arena");
    const auto& children = nodes[leaf].children;
    if (children.empty()) return false;

    // Entries heavier than cap - 1 would leave the cap by absorbing this row.
    std::optional<T> limit;
    if (balance) {
        require(root < nodes.size(), "root outside the node arena");
        const T q = (static_cast<T>(nodes[root].cf.w) / static_cast<T>(max_leaves)) * *balance;
        const T cap = q > static_cast<T>(tree::BALANCE_CAP_FLOOR) ? q : static_cast<T>(tree::BALANCE_CAP_FLOOR);
        limit = cap - T(1);
    }

    std::optional<std::uint64_t> best;
    T best_d = std::numeric_limits<T>::infinity();
    for (const std::uint64_t e : children) {
        require(e < entries.size(), "leaf child outside the entry arena");
        if (limit && static_cast<T>(entries[e].w) > *limit) continue;
        const T d = route_point(entries[e], row);
        if (d < best_d) {
            best = e;
            best_d = d;
        }
    }
    if (!best) return false;

    const T g = absorb_point(entries[*best], row);
    if (!(g <= threshold)) return false;
    entries[*best].add_point(row);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Split and node features
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::split_up(std::uint64_t node) {
    std::uint64_t x = node;
    for (;;) {
        require(x < nodes.size(), "split of a node outside the node arena");
        const std::size_t w = nodes[x].children.size();
        const std::uint64_t cap = nodes[x].leaf ? leaf_cap : branching;
        if (w <= cap) return;
        // Each half needs its seed.
        require(w >= 2, "split of a node with fewer than two children");

        auto& fs = split_features_;
        fs.clear();
        for (std::size_t k = 0; k < w; ++k) fs.push_back(&child_feature(nodes[x], k));

        // Seed pair: the first pair in (i, j) order with the largest distance; NaN never wins.
        T best = T(0);
        std::size_t s1 = 0, s2 = 1;
        for (std::size_t i = 0; i + 1 < w; ++i) {
            for (std::size_t j = i + 1; j < w; ++j) {
                const T d = route_between(*fs[i], *fs[j]);
                if (d > best) {
                    best = d;
                    s1 = i;
                    s2 = j;
                }
            }
        }

        auto& first = first_group_;
        auto& second = second_group_;
        first.clear();
        second.clear();
        const auto& children = nodes[x].children;
        for (std::size_t k = 0; k < w; ++k) {
            if (k == s1) {
                first.push_back(children[k]);
            } else if (k == s2) {
                second.push_back(children[k]);
            } else {
                const T d1 = route_between(*fs[k], *fs[s1]);
                const T d2 = route_between(*fs[k], *fs[s2]);
                if (d2 > d1) {
                    first.push_back(children[k]);
                } else if (d1 > d2 || std::isnan(d1) || std::isnan(d2)) {
                    second.push_back(children[k]);
                } else if (second.size() < first.size()) {
                    second.push_back(children[k]);
                } else {
                    first.push_back(children[k]);
                }
            }
        }
        fs.clear();  // the features may move once the arena grows

        const std::uint64_t m = nodes.size();
        const bool is_leaf = nodes[x].leaf;
        const std::optional<std::uint64_t> parent = nodes[x].parent;
        nodes.push_back(Node{Feature::empty(static_cast<std::size_t>(dim)),
                             std::vector<std::uint64_t>(second.begin(), second.end()), is_leaf, parent});
        nodes[x].children.assign(first.begin(), first.end());
        if (!is_leaf) {
            for (const std::uint64_t c : second) nodes[c].parent = m;
        }
        recompute_cf(x);
        recompute_cf(m);

        if (parent) {
            nodes[*parent].children.push_back(m);
            x = *parent;
            continue;
        }
        const std::uint64_t r = m + 1;
        nodes.push_back(Node{Feature::empty(static_cast<std::size_t>(dim)), {x, m}, false, std::nullopt});
        nodes[x].parent = r;
        nodes[m].parent = r;
        root = r;
        recompute_cf(r);
        return;
    }
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::recompute_cf(std::uint64_t node) {
    require(node < nodes.size(), "recompute of a node outside the node arena");
    const Node& n = nodes[node];
    Feature acc = Feature::empty(static_cast<std::size_t>(dim));
    for (std::size_t k = 0; k < n.children.size(); ++k) acc.merge(child_feature(n, k));
    nodes[node].cf = std::move(acc);
}

// ---------------------------------------------------------------------------------------------------------------
// Rebuild (interim) and balanced refold
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::rebuild() {
    refold_node_cfs();
    ++rebuilds;
}

template <std::floating_point T, template <class> class Kind>
typename CFTree<T, Kind>::Feature CFTree<T, Kind>::fold_range(std::span<const std::uint64_t> run,
                                                              bool from_entries) const {
    if (run.size() == 1) {
        const std::uint64_t i = run[0];
        if (from_entries) {
            require(i < entries.size(), "fold index outside the entry arena");
            return entries[i];
        }
        require(i < nodes.size(), "fold index outside the node arena");
        return nodes[i].cf;
    }
    const std::size_t h = run.size() / 2;
    Feature left = fold_range(run.first(h), from_entries);
    const Feature right = fold_range(run.subspan(h), from_entries);
    left.merge(right);
    return left;
}

template <std::floating_point T, template <class> class Kind>
typename CFTree<T, Kind>::Feature CFTree<T, Kind>::fold_balanced(std::span<const std::uint64_t> run,
                                                                 bool from_entries) const {
    if (run.empty()) return Feature::empty(static_cast<std::size_t>(dim));
    return fold_range(run, from_entries);
}

template <std::floating_point T, template <class> class Kind>
void CFTree<T, Kind>::refold_node_cfs() {
    require(root < nodes.size(), "root outside the node arena");
    std::vector<std::uint64_t> visit;
    visit.reserve(nodes.size());
    std::vector<std::uint64_t> stack{root};
    while (!stack.empty()) {
        const std::uint64_t n = stack.back();
        stack.pop_back();
        require(visit.size() < nodes.size(), "cycle in the node links");
        visit.push_back(n);
        if (!nodes[n].leaf) {
            for (const std::uint64_t c : nodes[n].children) {
                require(c < nodes.size(), "child node outside the node arena");
                stack.push_back(c);
            }
        }
    }
    for (auto it = visit.rbegin(); it != visit.rend(); ++it) {
        const Node& n = nodes[*it];
        nodes[*it].cf = fold_balanced(std::span<const std::uint64_t>(n.children), n.leaf);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Invariant checker
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T, template <class> class Kind>
Status CFTree<T, Kind>::check_invariants(double rel_tol) const {
    auto fail = [](std::string what) { return Status(Error{std::move(what)}); };
    if (branching < 2 || leaf_cap < 1 || max_leaves < 1) return fail("tree sizes with which an insert cannot end");
    if (root >= nodes.size()) return fail("root outside the node arena");
    if (nodes[root].parent) return fail("root has a parent");

    const std::size_t d = static_cast<std::size_t>(dim);
    auto dims_ok = [&](const Feature& f) { return f.dimension() == d && f.mean.size() == d; };

    std::vector<std::uint8_t> node_seen(nodes.size(), 0);
    std::vector<std::uint8_t> entry_seen(entries.size(), 0);
    std::vector<std::size_t> depth(nodes.size(), 0);
    std::optional<std::size_t> leaf_depth;
    std::vector<std::uint64_t> stack{root};
    node_seen[root] = 1;
    while (!stack.empty()) {
        const std::uint64_t n = stack.back();
        stack.pop_back();
        const Node& node = nodes[n];
        const std::string at = "node " + std::to_string(n) + ": ";
        if (!dims_ok(node.cf)) return fail(at + "feature dimension differs from the tree");
        if (node.leaf) {
            if (node.children.size() > leaf_cap) return fail(at + "leaf over leaf_cap");
            if (node.children.empty() && (n != root || !entries.empty())) return fail(at + "empty leaf");
            if (leaf_depth && *leaf_depth != depth[n]) return fail(at + "leaves at different depths");
            leaf_depth = depth[n];
            for (const std::uint64_t e : node.children) {
                if (e >= entries.size()) return fail(at + "entry index out of range");
                if (entry_seen[e]) return fail(at + "entry listed twice");
                entry_seen[e] = 1;
            }
        } else {
            if (node.children.empty()) return fail(at + "inner node without children");
            if (node.children.size() > branching) return fail(at + "inner node over branching");
            for (const std::uint64_t c : node.children) {
                if (c >= nodes.size()) return fail(at + "child index out of range");
                if (node_seen[c]) return fail(at + "node reached twice");
                if (nodes[c].parent != n) return fail(at + "child does not name it as parent");
                node_seen[c] = 1;
                depth[c] = depth[n] + 1;
                stack.push_back(c);
            }
        }

        // The node feature against the fold of its children: weight, mean and total scatter.
        Feature fold = Feature::empty(d);
        for (std::size_t k = 0; k < node.children.size(); ++k) fold.merge(child_feature(node, k));
        const Feature& cf = node.cf;
        if (!(std::abs(cf.w - fold.w) <= rel_tol * std::max({std::abs(cf.w), std::abs(fold.w), 1.0})))
            return fail(at + "weight differs from its children");
        double norm2 = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
            const double a = static_cast<double>(cf.mean[i]);
            const double b = static_cast<double>(fold.mean[i]);
            norm2 += b * b;
            if (!(std::abs(a - b) <= rel_tol * (1.0 + std::abs(a) + std::abs(b))))
                return fail(at + "mean differs from its children");
        }
        const double ta = static_cast<double>(cf.trace());
        const double tb = static_cast<double>(fold.trace());
        const double scale = std::abs(ta) + std::abs(tb) + std::abs(fold.w) * (1.0 + norm2);
        if (!(std::abs(ta - tb) <= rel_tol * scale)) return fail(at + "scatter differs from its children");
    }
    for (std::size_t n = 0; n < nodes.size(); ++n)
        if (!node_seen[n]) return fail("node " + std::to_string(n) + " unreachable from the root");
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (!entry_seen[e]) return fail("entry " + std::to_string(e) + " in no leaf");
        if (!dims_ok(entries[e])) return fail("entry " + std::to_string(e) + ": dimension differs from the tree");
    }
    return Status();
}

// ---------------------------------------------------------------------------------------------------------------

extern template class CFTree<float, Spherical>;
extern template class CFTree<float, Diagonal>;
extern template class CFTree<float, Full>;
extern template class CFTree<float, FdSketch>;
extern template class CFTree<double, Spherical>;
extern template class CFTree<double, Diagonal>;
extern template class CFTree<double, Full>;
extern template class CFTree<double, FdSketch>;

}  // namespace sorvan
