#pragma once
// The structural operations every CF-tree shares, whatever its feature and criteria: the greedy walk from the root,
// the split of an overfull node, the rebuild with its compaction of the entry arena, the collection and re-insertion
// of the entries, and the balanced refold of the node features.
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

// The entry count a rebuild merges down to: nine tenths of the bound, at least one.
constexpr std::uint64_t REBUILD_TARGET(std::uint64_t max_leaves) {
    const std::uint64_t t = max_leaves - max_leaves / 10;
    return t > 1 ? t : 1;
}

// A rebuild sets the threshold a few ulps above the largest distance it merged, so that the merged pairs would
// now be absorbed (1 + 4 * 2^-52 in double precision, 1 + 4 * 2^-23 in single).
template <std::floating_point T>
inline constexpr T THRESHOLD_GROWTH = T(1) + T(4) * std::numeric_limits<T>::epsilon();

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

// Removes the entries whose flag in `alive` (one per entry) is 0. Survivors keep their order and are renumbered in
// every leaf's child list; a leaf can be left without children. Inner nodes and node features are untouched.
template <class Tree>
void drop_merged(Tree& t, std::span<const std::uint8_t> alive, std::vector<std::uint64_t>& renumber) {
    require(alive.size() == t.entries.size(), "alive mask of another length than the entry arena");
    constexpr std::uint64_t gone = std::numeric_limits<std::uint64_t>::max();
    renumber.assign(t.entries.size(), gone);
    std::size_t kept = 0;
    for (std::size_t e = 0; e < t.entries.size(); ++e) {
        if (!alive[e]) continue;
        if (kept != e) t.entries[kept] = std::move(t.entries[e]);
        renumber[e] = kept++;
    }
    t.entries.erase(t.entries.begin() + static_cast<std::ptrdiff_t>(kept), t.entries.end());
    for (auto& node : t.nodes) {
        if (!node.leaf) continue;
        std::size_t out = 0;
        for (const std::uint64_t c : node.children) {
            require(c < renumber.size(), "leaf child outside the entry arena");
            if (renumber[c] != gone) node.children[out++] = renumber[c];
        }
        node.children.resize(out);
    }
}

// Appends copies of the entry features under `node`: depth first, first children first, each leaf's entries in
// stored order.
template <class Tree>
void collect_from(const Tree& t, std::uint64_t node, std::vector<typename Tree::Feature>& out) {
    std::vector<std::uint64_t> stack{node};
    std::size_t visited = 0;
    while (!stack.empty()) {
        const std::uint64_t at = stack.back();
        stack.pop_back();
        require(at < t.nodes.size(), "child node outside the node arena");
        require(++visited <= t.nodes.size(), "cycle in the node links");
        const auto& n = t.nodes[at];
        if (n.leaf) {
            for (std::size_t k = 0; k < n.children.size(); ++k) out.push_back(child_feature(t, n, k));
        } else {
            // Reversed onto the stack, so the first child is collected first.
            stack.insert(stack.end(), n.children.rbegin(), n.children.rend());
        }
    }
}

// Rebuilds the node structure from the tree's own entries: a fresh root leaf, then every collected entry, the last
// first, descended as a whole feature (t.descend_cf), merged into the path, appended (never absorbed) and split as
// needed (t.split_up). The entries and all counters and parameters survive; node features are left incremental.
template <class Tree>
void reinsert(Tree& t) {
    using Node = typename Tree::Node;
    using Feature = typename Tree::Feature;
    require(t.root < t.nodes.size(), "root outside the node arena");
    std::vector<Feature> collected;
    collected.reserve(t.entries.size());
    collect_from(t, t.root, collected);

    // Both arenas keep their storage.
    t.entries.clear();
    t.nodes.clear();
    t.nodes.push_back(Node{Feature::empty(static_cast<std::size_t>(t.dim)), {}, true, std::nullopt});
    t.root = 0;
    for (std::size_t k = collected.size(); k-- > 0;) {
        Feature& f = collected[k];
        const std::uint64_t leaf = t.descend_cf(f);
        for (std::optional<std::uint64_t> x = leaf; x; x = t.nodes[*x].parent) t.nodes[*x].cf.merge(f);
        const std::uint64_t index = t.entries.size();
        t.entries.push_back(std::move(f));
        t.nodes[leaf].children.push_back(index);
        t.split_up(leaf);
    }
}

// Scratch of the refold, reused from call to call.
template <class Feature>
struct FoldScratch {
    std::vector<Feature> levels;  // one right half per level of the recursion
    std::vector<std::uint64_t> visit;
    std::vector<std::uint64_t> stack;
};

namespace detail {

template <class Tree>
const typename Tree::Feature& run_feature(const Tree& t, std::uint64_t i, bool from_entries) {
    if (from_entries) {
        require(i < t.entries.size(), "fold index outside the entry arena");
        return t.entries[i];
    }
    require(i < t.nodes.size(), "fold index outside the node arena");
    return t.nodes[i].cf;
}

// The balanced fold of a non-empty run written into `out`, reusing its storage and one scratch feature per level.
template <class Tree>
void fold_into(const Tree& t, std::span<const std::uint64_t> run, bool from_entries, typename Tree::Feature& out,
               std::vector<typename Tree::Feature>& levels, std::size_t level) {
    if (run.size() == 1) {
        out = run_feature(t, run[0], from_entries);
        return;
    }
    const std::size_t h = run.size() / 2;
    fold_into(t, run.first(h), from_entries, out, levels, level + 1);
    if (run.size() - h == 1) {
        // A right half of one feature merges straight from its arena: merging never changes the right operand.
        out.merge(run_feature(t, run[h], from_entries));
    } else {
        auto& right = levels[level];
        fold_into(t, run.subspan(h), from_entries, right, levels, level + 1);
        out.merge(right);
    }
}

}  // namespace detail

// The balanced fold of the features named by `run` (entries when `from_entries`, node features otherwise): the empty
// feature for none, a copy of one, else the fold of the first half absorbing the fold of the rest.
template <class Tree>
typename Tree::Feature fold_balanced(const Tree& t, std::span<const std::uint64_t> run, bool from_entries) {
    using Feature = typename Tree::Feature;
    if (run.empty()) return Feature::empty(static_cast<std::size_t>(t.dim));
    std::vector<Feature> levels(std::bit_width(run.size()));
    Feature out = Feature::empty(static_cast<std::size_t>(t.dim));
    detail::fold_into(t, run, from_entries, out, levels, 0);
    return out;
}

// Recomputes every node feature reachable from the root by balanced folds, children before parents.
template <class Tree>
void refold_node_cfs(Tree& t, FoldScratch<typename Tree::Feature>& s) {
    using Feature = typename Tree::Feature;
    require(t.root < t.nodes.size(), "root outside the node arena");
    s.visit.clear();
    s.visit.reserve(t.nodes.size());
    s.stack.assign(1, t.root);
    std::size_t widest = 0;
    while (!s.stack.empty()) {
        const std::uint64_t n = s.stack.back();
        s.stack.pop_back();
        require(s.visit.size() < t.nodes.size(), "cycle in the node links");
        s.visit.push_back(n);
        widest = std::max(widest, t.nodes[n].children.size());
        if (!t.nodes[n].leaf) {
            for (const std::uint64_t c : t.nodes[n].children) {
                require(c < t.nodes.size(), "child node outside the node arena");
                s.stack.push_back(c);
            }
        }
    }
    // A run of n features recurses ceil(log2 n) levels deep.
    std::size_t levels = 1;
    while ((std::size_t{1} << levels) < widest) ++levels;
    if (s.levels.size() < levels) s.levels.resize(levels);
    // Children before parents: an inner node folds the new features of its children.
    for (auto it = s.visit.rbegin(); it != s.visit.rend(); ++it) {
        auto& n = t.nodes[*it];
        if (n.children.empty()) {
            n.cf = Feature::empty(static_cast<std::size_t>(t.dim));
        } else {
            detail::fold_into(t, std::span<const std::uint64_t>(n.children), n.leaf, n.cf, s.levels, 0);
        }
    }
}

// A merge candidate of a rebuild: entry `absorber` would take its sibling `absorbed` at `cost`.
template <class T>
struct MergeCandidate {
    T cost;
    std::uint64_t absorber;
    std::uint64_t absorbed;
};

// Scratch of the rebuild, reused from call to call.
template <class Feature, class T>
struct RebuildScratch {
    std::vector<MergeCandidate<T>> candidates;
    std::vector<std::uint8_t> alive;
    std::vector<std::uint64_t> renumber;
    FoldScratch<Feature> fold;
};

// The rebuild of a tree whose insertion left more than `max_leaves` entries. It needs (entries - REBUILD_TARGET)
// merges, none when fewer entries remain. When it needs any, collect(candidates) appends the candidates of every leaf,
// they are sorted by cost (up to 20 by insertion, which keeps the collection order among equal costs, more by an
// unstable sort), and passes from the head merge each candidate whose two entries are both still there until enough
// have merged: first, when `cap` is set, only pairs whose weights sum within it, then all. Each merge measures
// gate(absorber, absorbed) before the absorber takes the other. When anything merged, the threshold rises to the
// largest measure times THRESHOLD_GROWTH (it never falls, and NaN is passed over), the arena is compacted, and after
// `max_leaves` merges since the last time the structure is re-inserted. Every call refolds the node features and
// counts itself in `rebuilds`.
template <class Tree, class T, class Collect, class Gate>
void rebuild(Tree& t, RebuildScratch<typename Tree::Feature, T>& s, Collect&& collect, Gate&& gate,
             std::optional<T> cap) {
    using Candidate = MergeCandidate<T>;
    const std::uint64_t target = REBUILD_TARGET(t.max_leaves);
    const std::uint64_t count = t.entries.size();
    const std::uint64_t needed = count >= target ? count - target : 0;
    std::uint64_t merges = 0;
    if (needed > 0) {
        s.candidates.clear();
        s.candidates.reserve(count);
        collect(s.candidates);
        auto cheaper = [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; };
        if (s.candidates.size() <= 20) {
            for (std::size_t i = 1; i < s.candidates.size(); ++i) {
                const Candidate c = s.candidates[i];
                std::size_t j = i;
                for (; j > 0 && cheaper(c, s.candidates[j - 1]); --j) s.candidates[j] = s.candidates[j - 1];
                s.candidates[j] = c;
            }
        } else {
            std::sort(s.candidates.begin(), s.candidates.end(), cheaper);
        }

        s.alive.assign(count, 1);
        T maxd = T(0);
        auto pass = [&](bool capped) {
            for (const Candidate& c : s.candidates) {
                if (merges >= needed) return;
                if (!s.alive[c.absorber] || !s.alive[c.absorbed]) continue;
                auto& a = t.entries[c.absorber];
                const auto& b = t.entries[c.absorbed];
                if (capped && static_cast<T>(a.w) + static_cast<T>(b.w) > *cap) continue;
                const T d = gate(a, b);
                a.merge(b);
                s.alive[c.absorbed] = 0;
                if (d > maxd) maxd = d;
                ++merges;
            }
        };
        if (cap) pass(true);
        pass(false);

        if (merges > 0) {
            // A gate distance can overflow (a chi-square score over a variance near 0): the threshold stays the
            // largest finite value then, so the tree still saves and loads, and only an overflowed distance no
            // longer absorbs.
            const T g = std::min(maxd * THRESHOLD_GROWTH<T>, std::numeric_limits<T>::max());
            if (g > t.threshold) t.threshold = g;
            drop_merged(t, std::span<const std::uint8_t>(s.alive), s.renumber);
            t.merged_since_rebalance += merges;
            if (t.merged_since_rebalance >= t.max_leaves) {
                t.merged_since_rebalance = 0;
                reinsert(t);
            }
        }
    }
    refold_node_cfs(t, s.fold);
    ++t.rebuilds;
}

}  // namespace sorvan::tree
