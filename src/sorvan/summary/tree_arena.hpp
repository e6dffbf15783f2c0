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
#include <vector>

#include "distance.hpp"
#include "../base/fault.hpp"

namespace sorvan::tree {

// One node of a CF-tree. The field order is the persisted order.
template <class F>
struct Node {
    F cf;                                    // summary of every row that reached this node
    std::vector<std::uint64_t> children;     // entry indices for a leaf, node indices otherwise; order breaks ties
    bool leaf = true;
    std::optional<std::uint64_t> parent;     // absent for the root
};

// The feature of child k of `node`: an entry for a leaf, a node feature otherwise.
template <class Tree>
const typename Tree::Feature& child_feature(const Tree& t, const typename Tree::Node& node, std::size_t k) {
    const std::uint64_t c = node.children[k];
    if (node.leaf) {
        require(c < t.entries.size(), "leaf child outside the entry arena");
        return t.entries[c];
    }
    require(c < t.nodes.size(), "child node outside the node arena");
    return t.nodes[c].cf;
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

// The feature of `node` becomes the left-to-right merge of its children's features, from the empty feature.
template <class Tree>
void recompute_cf(Tree& t, std::uint64_t node) {
    require(node < t.nodes.size(), "recompute of a node outside the node arena");
    const auto& n = t.nodes[node];
    typename Tree::Feature acc = Tree::Feature::empty(static_cast<std::size_t>(t.dim));
    for (std::size_t k = 0; k < n.children.size(); ++k) acc.merge(child_feature(t, n, k));
    t.nodes[node].cf = std::move(acc);
}

// Scratch of split_up, reused from call to call.
template <class Feature>
struct SplitScratch {
    std::vector<const Feature*> features;
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> second;
};

// Splits `node` and then its ancestors while they hold more children than their cap (leaf_cap for a leaf,
// branching otherwise). The seeds are the first pair (i, j), i < j, at the largest between(child i, child j) from 0
// (NaN never wins); every other child goes to the seed nearer by between(child, seed), a tie to the smaller group
// and then the first, a NaN to the second. The first group stays, the second moves to a new node under the same
// parent; both features are recomputed (t.recompute_cf), and a split root gets a new inner root over the two.
template <class Tree, class Between>
void split_up(Tree& t, std::uint64_t node, Between&& between, SplitScratch<typename Tree::Feature>& s) {
    using Node = typename Tree::Node;
    using Feature = typename Tree::Feature;
    for (std::uint64_t x = node;;) {
        require(x < t.nodes.size(), "split of a node outside the node arena");
        const std::size_t w = t.nodes[x].children.size();
        if (w <= (t.nodes[x].leaf ? t.leaf_cap : t.branching)) return;
        require(w >= 2, "split of a node with fewer than two children");

        auto& fs = s.features;
        fs.clear();
        for (std::size_t k = 0; k < w; ++k) fs.push_back(&child_feature(t, t.nodes[x], k));
        using D = decltype(between(*fs[0], *fs[1]));
        D best = D(0);
        std::size_t s1 = 0, s2 = 1;
        for (std::size_t i = 0; i + 1 < w; ++i) {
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
            const D d1 = between(*fs[k], *fs[s1]);
            const D d2 = between(*fs[k], *fs[s2]);
            if (d2 > d1) s.first.push_back(children[k]);
            else if (d1 > d2 || std::isnan(d1) || std::isnan(d2)) s.second.push_back(children[k]);
            else (s.second.size() < s.first.size() ? s.second : s.first).push_back(children[k]);
        }
        fs.clear();  // the features may move once the arena grows

        const std::size_t dim = static_cast<std::size_t>(t.dim);
        const std::uint64_t m = t.nodes.size();
        const bool is_leaf = t.nodes[x].leaf;
        const std::optional<std::uint64_t> parent = t.nodes[x].parent;
        t.nodes.push_back(Node{Feature::empty(dim), s.second, is_leaf, parent});
        t.nodes[x].children.assign(s.first.begin(), s.first.end());
        if (!is_leaf)
            for (const std::uint64_t c : s.second) t.nodes[c].parent = m;
        t.recompute_cf(x);
        t.recompute_cf(m);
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

}  // namespace sorvan::tree
