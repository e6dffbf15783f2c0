#pragma once
// The structural operations every CF-tree shares, whatever its feature and criteria: the node arena, the greedy
// walk from the root and the split of an overfull node. The rebuild is in tree_rebuild.hpp.
//
// A tree here is any type with the arenas `nodes` (of tree::Node<Feature>) and `entries` (of Feature) and the
// fields `root`, `dim`, `branching` and `leaf_cap`; the operations that need more of it name what they use. The
// feature needs `empty(dim)` and `merge(other)`. The distances come from the caller, so the criteria stay the tree's
// own. Each operation is the one description of its steps, orders and tie-breaks.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "distance.hpp"
#include "../base/fault.hpp"
#include "../base/interrupt.hpp"

namespace sorvan::tree {

// One node of a CF-tree. The field order is the persisted order.
template <class F>
struct Node {
    F cf;                                    // summary of every row that reached this node
    std::vector<std::uint64_t> children;     // entry indices for a leaf, node indices otherwise; order breaks ties
    bool leaf = true;
    std::optional<std::uint64_t> parent;     // absent for the root
};

// The feature of the child with index c of a node: entry c under a leaf, the feature of node c otherwise.
template <class Tree>
const typename Tree::Feature& child_feature_at(const Tree& t, std::uint64_t c, bool leaf) {
    if (leaf) {
        require(c < t.entries.size(), "leaf child outside the entry arena");
        return t.entries[c];
    }
    require(c < t.nodes.size(), "child node outside the node arena");
    return t.nodes[c].cf;
}

// The feature of child k of `node`: an entry for a leaf, a node feature otherwise.
template <class Tree>
const typename Tree::Feature& child_feature(const Tree& t, const typename Tree::Node& node, std::size_t k) {
    return child_feature_at(t, node.children[k], node.leaf);
}

// The values one feature of the tree holds: its mean and its scatter (sorvan::scatter_values; the Bregman tree's
// features hold their mean and two numbers). Merging or copying one touches them all, by which such loops poll.
template <class Tree>
std::size_t feature_values(const Tree& t) {
    const std::size_t dim = static_cast<std::size_t>(t.dim);
    if constexpr (ClusterFeature<typename Tree::Feature>) return dim + scatter_values<typename Tree::Feature>(dim);
    else return dim;
}

// What a loop inserting rows one by one polls by per row (interrupt::row_stride): the width, or the scatter of a
// feature where that is larger, since a row updates the scatter of every feature on its path.
template <class Tree>
std::size_t row_values(const Tree& t) {
    const std::size_t dim = static_cast<std::size_t>(t.dim);
    if constexpr (ClusterFeature<typename Tree::Feature>)
        return std::max(dim, scatter_values<typename Tree::Feature>(dim));
    else return dim;
}

// The child of `node` nearest by distance(feature): the first child stands until a later one is strictly nearer,
// so ties keep the earlier child and NaN never wins. The node must have a child.
template <class Tree, class Distance>
std::uint64_t first_nearest(const Tree& t, const typename Tree::Node& node, Distance&& distance) {
    require(!node.children.empty(), "nearest child of a node without children");
    std::uint64_t best = node.children[0];
    auto best_d = distance(child_feature(t, node, 0));
    for (std::size_t k = 1; k < node.children.size(); ++k) {
        const auto d = distance(child_feature(t, node, k));
        if (d < best_d) {
            best = node.children[k];
            best_d = d;
        }
    }
    return best;
}

// How many children one measure call of measure_children takes; a wider node takes several calls.
inline constexpr std::size_t MEASURE_BLOCK = 64;

// Measures every child of `node` a block at a time and visits them in order: measure(fs, at, count, out) writes
// out[j] for the features fs[j] (their means where `at` says), count <= MEASURE_BLOCK, then visit(k0, out, count)
// takes the values of children k0 .. k0 + count - 1. With `packed` (the children's means one after another, `stride`
// values apart) the means are read from there, else from each feature; fs is filled only where the means are not
// packed or Measure::needs_features. The child indices are not checked here: the tree operations keep them inside
// the arenas, and a loaded tree is checked once when it is read.
template <class Tree, class Measure, class Visit>
void measure_children(const Tree& t, const typename Tree::Node& node, Measure&& measure, Visit&& visit,
                      const typename Tree::Scalar* packed = nullptr, std::size_t stride = 0) {
    using Feature = typename Tree::Feature;
    using T = typename Tree::Scalar;
    const std::vector<std::uint64_t>& ch = node.children;
    const std::size_t m = ch.size();
    const Feature* fs[MEASURE_BLOCK];
    const T* means[MEASURE_BLOCK];
    T d[MEASURE_BLOCK];
    const bool gather = !packed || std::remove_cvref_t<Measure>::needs_features;
    for (std::size_t k0 = 0; k0 < m; k0 += MEASURE_BLOCK) {
        const std::size_t count = std::min(MEASURE_BLOCK, m - k0);
        if (gather) {
            for (std::size_t j = 0; j < count; ++j) {
                const std::uint64_t c = ch[k0 + j];
                fs[j] = node.leaf ? &t.entries[c] : &t.nodes[c].cf;
            }
        }
        MeansAt<T> at;
        if (packed) {
            at.packed = packed + k0 * stride;
            at.stride = stride;
        } else {
            for (std::size_t j = 0; j < count; ++j) means[j] = fs[j]->mean.data();
            at.means = means;
        }
        measure(fs, at, count, d);
        visit(k0, static_cast<const T*>(d), count);
    }
}

// The position j of the first d[j] < bound that no later value undercuts: what a scan keeping the first strictly
// smaller value finds (NaN never counts); `count` when no value lies below the bound.
template <class T>
std::size_t first_below(const T* d, std::size_t count, T bound) {
    return kernels::first_below<T>(d, count, bound);
}

// The position of the first_nearest child, measured in blocks (measure_children): the same choice, ties and NaN.
template <class Tree, class Measure>
std::size_t first_nearest_position(const Tree& t, const typename Tree::Node& node, Measure&& measure,
                                   const typename Tree::Scalar* packed = nullptr, std::size_t stride = 0) {
    using T = typename Tree::Scalar;
    require(!node.children.empty(), "nearest child of a node without children");
    std::size_t best = 0;
    T best_d = T(0);
    measure_children(t, node, measure, [&](std::size_t k0, const T* d, std::size_t count) {
        // The first child stands until a later one is strictly nearer: as its own bound it is never below it, so
        // the search may start at it and read the values where they were stored.
        if (k0 == 0) best_d = d[0];
        // Selected rather than branched on: whether a later child wins depends on the data.
        const std::size_t at = first_below(d, count, best_d);
        const bool found = at < count;
        const T candidate = d[found ? at : 0];
        best = found ? k0 + at : best;
        best_d = found ? candidate : best_d;
    }, packed, stride);
    return best;
}

template <class Tree, class Measure>
std::uint64_t first_nearest_blocks(const Tree& t, const typename Tree::Node& node, Measure&& measure) {
    return node.children[first_nearest_position(t, node, measure)];
}

// From the root to a leaf, at each inner node n to the child pick(n) names.
template <class Tree, class Pick>
std::uint64_t walk_down_by(const Tree& t, Pick&& pick) {
    require(t.root < t.nodes.size(), "root outside the node arena");
    std::uint64_t cur = t.root;
    // A consistent tree is shallower than its node count; a longer walk can only be a cycle.
    for (std::size_t depth = 0; !t.nodes[cur].leaf; ++depth) {
        require(depth < t.nodes.size(), "cycle in the node links");
        require(!t.nodes[cur].children.empty(), "inner node without children");
        cur = pick(cur);
    }
    return cur;
}

// From the root to a leaf, at each inner node to its first_nearest child.
template <class Tree, class Distance>
std::uint64_t walk_down(const Tree& t, Distance&& distance) {
    return walk_down_by(t, [&](std::uint64_t n) { return first_nearest(t, t.nodes[n], distance); });
}

// The left-to-right merge, from the empty feature, of the features of `children` (entries when `leaf`, node features
// otherwise): the feature of a node with these children. It only reads the tree, counting the values it merges
// into `work`, so a stop may come there.
template <class Tree>
typename Tree::Feature fold_children(const Tree& t, std::span<const std::uint64_t> children, bool leaf,
                                     interrupt::Work& work) {
    const std::size_t values = feature_values(t);
    typename Tree::Feature acc = Tree::Feature::empty(static_cast<std::size_t>(t.dim));
    for (const std::uint64_t c : children) {
        work(values);
        acc.merge(child_feature_at(t, c, leaf));
    }
    return acc;
}

// The feature of `node` becomes the left-to-right merge of its children's features, from the empty feature.
template <class Tree>
void recompute_cf(Tree& t, std::uint64_t node) {
    require(node < t.nodes.size(), "recompute of a node outside the node arena");
    interrupt::Work work;
    const auto& n = t.nodes[node];
    t.nodes[node].cf = fold_children(t, std::span<const std::uint64_t>(n.children), n.leaf, work);
}

// Scratch of split_up, reused from call to call.
template <class Feature>
struct SplitScratch {
    std::vector<const Feature*> features;
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> second;
    // The cut of a node wider than its cap + 1 (cut_wide): child positions in group order, the group bounds, and
    // what one halving needs.
    std::vector<std::size_t> order;
    std::vector<std::size_t> bounds;
    std::vector<std::pair<std::size_t, std::size_t>> pending;
    std::vector<double> dist;
    std::vector<double> to_a;
    std::vector<double> to_b;
    std::vector<double> key;
    std::vector<std::size_t> rank;
    std::vector<std::uint8_t> near_a;
    std::vector<std::size_t> moved;
    std::vector<double> moved_dist;
};

namespace detail {

// between(child, fs[from]) of every child fs[items[k]] into out[k], polling every ROW_STRIDE children.
template <class Feature, class Between>
void measure_from(std::span<const Feature* const> fs, std::span<const std::size_t> items, std::size_t from,
                  Between& between, double* out) {
    for (std::size_t k = 0; k < items.size(); ++k) {
        interrupt::poll_row(k);
        out[k] = static_cast<double>(between(*fs[items[k]], *fs[from]));
    }
}

// The item at the first strictly largest distance above 0 (NaN never wins), items[0] when there is none.
inline std::size_t farthest(std::span<const std::size_t> items, const double* d) {
    double best = 0.0;
    std::size_t at = items[0];
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (d[k] > best) {
            best = d[k];
            at = items[k];
        }
    }
    return at;
}

// Halves items (child positions, ascending) in place into two parts, each ascending, and returns the size of the
// first; dist holds each item's distance to a reference feature and gets its distance to its part's seed. The
// seeds are found in linear time: a the farthest from the reference, b the farthest from a. The part of a takes the
// children nearer a than b, ties shared, a NaN comparison counting as nearer b, but never fewer than a quarter nor
// more than three quarters of them (the nearest to a first, then list order), so every part shrinks by a constant
// factor whatever the children are. Two distances per child.
template <class Feature, class Between>
std::size_t halve(std::span<const Feature* const> fs, std::span<std::size_t> items, std::span<double> dist,
                  Between& between, SplitScratch<Feature>& s) {
    const std::size_t n = items.size();
    s.to_a.resize(n);
    s.to_b.resize(n);
    const std::size_t a = farthest(items, dist.data());
    measure_from(fs, std::span<const std::size_t>(items), a, between, s.to_a.data());
    const std::size_t b = farthest(items, s.to_a.data());
    measure_from(fs, std::span<const std::size_t>(items), b, between, s.to_b.data());
    s.key.resize(n);
    std::size_t below = 0, ties = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double key = s.to_a[k] - s.to_b[k];  // below 0: nearer a
        s.key[k] = std::isnan(key) ? std::numeric_limits<double>::infinity() : key;
        below += s.key[k] < 0.0;
        ties += s.key[k] == 0.0;
    }
    const std::size_t least = std::max<std::size_t>(1, n / 4);
    const std::size_t cut = std::clamp(below + (ties + 1) / 2, least, n - least);

    s.rank.resize(n);
    for (std::size_t k = 0; k < n; ++k) s.rank[k] = k;
    std::nth_element(s.rank.begin(), s.rank.begin() + static_cast<std::ptrdiff_t>(cut), s.rank.end(),
                     [&](std::size_t i, std::size_t j) {
                         return s.key[i] < s.key[j] || (s.key[i] == s.key[j] && i < j);
                     });
    s.near_a.assign(n, 0);
    for (std::size_t k = 0; k < cut; ++k) s.near_a[s.rank[k]] = 1;
    s.moved.clear();
    s.moved_dist.clear();
    std::size_t kept = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (s.near_a[k]) {
            items[kept] = items[k];
            dist[kept++] = s.to_a[k];
        } else {
            s.moved.push_back(items[k]);
            s.moved_dist.push_back(s.to_b[k]);
        }
    }
    std::copy(s.moved.begin(), s.moved.end(), items.begin() + static_cast<std::ptrdiff_t>(cut));
    std::copy(s.moved_dist.begin(), s.moved_dist.end(), dist.begin() + static_cast<std::ptrdiff_t>(cut));
    return cut;
}

// Cuts the children fs (more than cap of them) into groups of at most cap by halving until every part fits, the
// first halving measuring from the first child: the child positions in group order into s.order, group g taking
// s.order[s.bounds[g] .. s.bounds[g + 1]), each group in list order and the groups in the order of the halvings
// (the part of a first). O(W log W) distances for W children; nothing of the tree changes here, so a poll may stop
// it.
template <class Feature, class Between>
void cut_wide(std::span<const Feature* const> fs, std::size_t cap, Between& between, SplitScratch<Feature>& s) {
    const std::size_t w = fs.size();
    s.order.resize(w);
    for (std::size_t k = 0; k < w; ++k) s.order[k] = k;
    s.dist.resize(w);
    measure_from(fs, std::span<const std::size_t>(s.order), 0, between, s.dist.data());
    s.bounds.assign(1, 0);
    s.pending.assign(1, {0, w});
    while (!s.pending.empty()) {
        const auto [lo, hi] = s.pending.back();
        s.pending.pop_back();
        if (hi - lo <= cap) {
            s.bounds.push_back(hi);
            continue;
        }
        const std::size_t cut = halve(fs, std::span<std::size_t>(s.order).subspan(lo, hi - lo),
                                      std::span<double>(s.dist).subspan(lo, hi - lo), between, s);
        s.pending.push_back({lo + cut, hi});
        s.pending.push_back({lo, lo + cut});
    }
}

// Replaces node x, wider than its cap + 1, by the groups of cut_wide: x keeps the first, each other becomes a new
// node of the same kind under x's parent (moved inner children get it as parent), every one recomputed
// (t.recompute_cf). Under a parent the new nodes are appended to its children; a root gets a new inner root over x
// and the new nodes. Returns the node to go on with: the parent, or the new root.
template <class Tree, class Between>
std::uint64_t split_wide(Tree& t, std::uint64_t x, std::size_t cap, Between& between,
                         SplitScratch<typename Tree::Feature>& s) {
    using Node = typename Tree::Node;
    using Feature = typename Tree::Feature;
    cut_wide(std::span<const Feature* const>(s.features), cap, between, s);
    s.features.clear();  // the features may move once the arena grows
    // The changes run to their end: what the features' updates call does not stop them.
    const interrupt::Hold hold;

    const std::size_t dim = static_cast<std::size_t>(t.dim);
    s.first.clear();
    for (const std::size_t k : s.order) s.first.push_back(t.nodes[x].children[k]);
    const std::size_t groups = s.bounds.size() - 1;
    const std::uint64_t m = t.nodes.size();  // the first new node
    const bool is_leaf = t.nodes[x].leaf;
    const std::optional<std::uint64_t> parent = t.nodes[x].parent;
    const auto group = [&](std::size_t g) {
        return std::span<const std::uint64_t>(s.first).subspan(s.bounds[g], s.bounds[g + 1] - s.bounds[g]);
    };
    for (std::size_t g = 1; g < groups; ++g) {
        const auto ch = group(g);
        t.nodes.push_back(Node{Feature::empty(dim), {ch.begin(), ch.end()}, is_leaf, parent});
        if (!is_leaf)
            for (const std::uint64_t c : ch) t.nodes[c].parent = m + g - 1;
    }
    const auto kept = group(0);
    t.nodes[x].children.assign(kept.begin(), kept.end());
    t.recompute_cf(x);
    for (std::size_t g = 1; g < groups; ++g) t.recompute_cf(m + g - 1);
    // Such a node comes only from a file: the scratch does not keep its width for the splits of later insertions.
    s = SplitScratch<Feature>{};
    if (parent) {
        for (std::size_t g = 1; g < groups; ++g) t.nodes[*parent].children.push_back(m + g - 1);
        return *parent;
    }
    const std::uint64_t r = t.nodes.size();
    t.nodes.push_back(Node{Feature::empty(dim), {x}, false, std::nullopt});
    t.nodes[x].parent = r;
    for (std::size_t g = 1; g < groups; ++g) {
        t.nodes[r].children.push_back(m + g - 1);
        t.nodes[m + g - 1].parent = r;
    }
    t.root = r;
    t.recompute_cf(r);
    return r;
}

}  // namespace detail

// Splits `node` and then its ancestors while they hold more children than their cap (leaf_cap for a leaf,
// branching otherwise). The seeds are the first pair (i, j), i < j, at the largest between(child i, child j) from 0
// (NaN never wins); every other child goes to the seed nearer by between(child, seed), a tie to the smaller group
// and then the first, a NaN to the second. The first group stays, the second moves to a new node under the same
// parent; both features are recomputed (the merges of their children, fold_children), and a split root gets a new
// inner root over the two.
//
// An insertion makes a node at most one child wider than its cap, but a loaded tree may hold wider nodes: such a
// node is cut into as many groups as it takes (detail::split_wide) in O(W log W) distances rather than the pairs'
// O(W^2), and its parent, or a new root over the groups, is then split the same way as needed. The cut polls for a
// stop; it changes nothing before it ends, and a stop leaves a node wider than its cap, as the tree was loaded.
// The search for the seeds and groups of a node one child over its cap, and the merges of the groups' features, poll
// by the values they read (a stop comes there only when the children are wide) and leave the node so: the next
// insertion that reaches it, or the next rebuild, splits it.
template <class Tree, class Between>
void split_up(Tree& t, std::uint64_t node, Between&& between, SplitScratch<typename Tree::Feature>& s) {
    using Node = typename Tree::Node;
    using Feature = typename Tree::Feature;
    for (std::uint64_t x = node;;) {
        require(x < t.nodes.size(), "split of a node outside the node arena");
        const std::size_t w = t.nodes[x].children.size();
        const std::uint64_t cap = t.nodes[x].leaf ? t.leaf_cap : t.branching;
        if (w <= cap) return;
        require(w >= 2, "split of a node with fewer than two children");

        auto& fs = s.features;
        fs.clear();
        for (std::size_t k = 0; k < w; ++k) fs.push_back(&child_feature(t, t.nodes[x], k));
        if (w - 1 > cap) {
            x = detail::split_wide(t, x, static_cast<std::size_t>(cap), between, s);
            continue;
        }
        // The seeds and the groups are found before anything changes, polling by the values measured.
        interrupt::Work work;
        const std::size_t width = static_cast<std::size_t>(t.dim);
        using D = decltype(between(*fs[0], *fs[1]));
        D best = D(0);
        std::size_t s1 = 0, s2 = 1;
        for (std::size_t i = 0; i + 1 < w; ++i) {
            work((w - i - 1) * width);
            for (std::size_t j = i + 1; j < w; ++j) {
                const D d = between(*fs[i], *fs[j]);
                if (d > best) {
                    best = d;
                    s1 = i;
                    s2 = j;
                }
            }
        }
        s.first.clear();
        s.second.clear();
        const auto& children = t.nodes[x].children;
        for (std::size_t k = 0; k < w; ++k) {
            if (k == s1 || k == s2) {
                (k == s1 ? s.first : s.second).push_back(children[k]);
                continue;
            }
            work(2 * width);
            const D d1 = between(*fs[k], *fs[s1]);
            const D d2 = between(*fs[k], *fs[s2]);
            if (d2 > d1) s.first.push_back(children[k]);
            else if (d1 > d2 || std::isnan(d1) || std::isnan(d2)) s.second.push_back(children[k]);
            else (s.second.size() < s.first.size() ? s.second : s.first).push_back(children[k]);
        }
        fs.clear();  // the features may move once the arena grows
        // So are the features of the two groups, which may hold the square of the width a child.
        const bool is_leaf = t.nodes[x].leaf;
        Feature first = fold_children(t, std::span<const std::uint64_t>(s.first), is_leaf, work);
        Feature second = fold_children(t, std::span<const std::uint64_t>(s.second), is_leaf, work);

        // The changes run to their end: what the features' updates call does not stop them. A new root's feature
        // merges the two groups' under the hold.
        const interrupt::Hold hold;
        const std::size_t dim = static_cast<std::size_t>(t.dim);
        const std::uint64_t m = t.nodes.size();
        const std::optional<std::uint64_t> parent = t.nodes[x].parent;
        t.nodes.push_back(Node{std::move(second), s.second, is_leaf, parent});
        t.nodes[x].children.assign(s.first.begin(), s.first.end());
        t.nodes[x].cf = std::move(first);
        if (!is_leaf)
            for (const std::uint64_t c : s.second) t.nodes[c].parent = m;
        if (parent) {
            t.nodes[*parent].children.push_back(m);
            x = *parent;
            continue;
        }
        const std::uint64_t r = m + 1;
        t.nodes.push_back(Node{Feature::empty(dim), {x, m}, false, std::nullopt});
        t.nodes[x].parent = r;
        t.nodes[m].parent = r;
        t.root = r;
        t.recompute_cf(r);
        return;
    }
}

// Brings every node that a walk from the root reaches within its caps (split(n) splits node n and its ancestors as
// split_up does). An insertion leaves no such node, but a loaded tree may hold one, and work that measures a node's
// children in pairs would be quadratic in its width. Nodes no walk reaches take no rows and are left as they are.
template <class Tree, class Split>
void cut_wide_nodes(Tree& t, Split&& split) {
    const auto wide = [&](std::uint64_t n) {
        return t.nodes[n].children.size() > (t.nodes[n].leaf ? t.leaf_cap : t.branching);
    };
    bool any = false;
    for (std::uint64_t n = 0; n < t.nodes.size() && !any; ++n) any = wide(n);
    if (!any) return;
    std::vector<std::uint64_t> found;
    std::vector<std::uint64_t> stack{t.root};
    for (std::size_t visited = 0; !stack.empty();) {
        const std::uint64_t at = stack.back();
        stack.pop_back();
        require(at < t.nodes.size(), "child node outside the node arena");
        require(++visited <= t.nodes.size(), "cycle in the node links");
        if (wide(at)) found.push_back(at);
        if (!t.nodes[at].leaf) stack.insert(stack.end(), t.nodes[at].children.begin(), t.nodes[at].children.end());
    }
    // A cut goes on up the parents, so a node found wide may be within its caps by its turn: split returns at once.
    for (const std::uint64_t n : found) split(n);
}

}  // namespace sorvan::tree
