#pragma once
// The rebuild every CF-tree shares: when insertion leaves more entries than the bound, entries absorb their cheapest
// sibling until the target count remains, the threshold rises, the entry arena is compacted, the entries are
// re-inserted from time to time, and the node features are refolded, balanced.
//
// A tree here is what tree_arena.hpp describes; the cost and gate measures come from the caller.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "tree_arena.hpp"
#include "../base/fault.hpp"
#include "../base/interrupt.hpp"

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
// stored order. It polls by the values copied.
template <class Tree>
void collect_from(const Tree& t, std::uint64_t node, std::vector<typename Tree::Feature>& out) {
    std::vector<std::uint64_t> stack{node};
    std::size_t visited = 0;
    interrupt::Work work;
    const std::size_t values = feature_values(t);
    while (!stack.empty()) {
        const std::uint64_t at = stack.back();
        stack.pop_back();
        require(at < t.nodes.size(), "child node outside the node arena");
        require(++visited <= t.nodes.size(), "cycle in the node links");
        const auto& n = t.nodes[at];
        if (n.leaf) {
            for (std::size_t k = 0; k < n.children.size(); ++k) {
                work(values);
                out.push_back(child_feature(t, n, k));
            }
        } else {
            // Reversed onto the stack, so the first child is collected first.
            stack.insert(stack.end(), n.children.rbegin(), n.children.rend());
        }
    }
}

// Rebuilds the node structure from the tree's own entries: a fresh root leaf, then every collected entry, the last
// first, descended as a whole feature (t.descend_cf), merged into the path, appended (never absorbed) and split as
// needed (t.split_up). The entries and all counters and parameters survive; node features are left incremental.
// The new structure grows in the tree's arenas while the old ones wait aside, polling between entries (wide ones
// take long to descend and merge): a stop puts the old arenas back, leaving the tree as it was.
template <class Tree>
void reinsert(Tree& t) {
    using Node = typename Tree::Node;
    using Feature = typename Tree::Feature;
    require(t.root < t.nodes.size(), "root outside the node arena");
    std::vector<Feature> collected;
    collected.reserve(t.entries.size());
    collect_from(t, t.root, collected);

    std::vector<Feature> old_entries;
    std::vector<Node> old_nodes;
    const std::uint64_t old_root = t.root;
    old_entries.swap(t.entries);
    old_nodes.swap(t.nodes);
    try {
        t.entries.reserve(collected.size());
        t.nodes.push_back(Node{Feature::empty(static_cast<std::size_t>(t.dim)), {}, true, std::nullopt});
        t.root = 0;
        // An entry merges into the features on its path.
        const interrupt::RowPolls polls(feature_values(t));
        for (std::size_t k = collected.size(), i = 0; k-- > 0; ++i) {
            polls(i);
            Feature& f = collected[k];
            const std::uint64_t leaf = t.descend_cf(f);
            for (std::optional<std::uint64_t> x = leaf; x; x = t.nodes[*x].parent) t.nodes[*x].cf.merge(f);
            const std::uint64_t index = t.entries.size();
            t.entries.push_back(std::move(f));
            t.nodes[leaf].children.push_back(index);
            t.split_up(leaf);
        }
    } catch (...) {
        t.entries.swap(old_entries);
        t.nodes.swap(old_nodes);
        t.root = old_root;
        throw;
    }
}

// Scratch of the refold, reused from call to call.
template <class Feature>
struct FoldScratch {
    std::vector<Feature> levels;  // one right half per level of the recursion
    Feature folded;               // a node's new feature, until it takes the node's place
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

// The balanced fold of a non-empty run written into `out`, reusing its storage and one scratch feature per level,
// counting the features it copies and merges into `work` (`values` each).
template <class Tree>
void fold_into(const Tree& t, std::span<const std::uint64_t> run, bool from_entries, typename Tree::Feature& out,
               std::vector<typename Tree::Feature>& levels, std::size_t level, interrupt::Work& work,
               std::size_t values) {
    work(values);
    if (run.size() == 1) {
        out = run_feature(t, run[0], from_entries);
        return;
    }
    const std::size_t h = run.size() / 2;
    fold_into(t, run.first(h), from_entries, out, levels, level + 1, work, values);
    if (run.size() - h == 1) {
        // A right half of one feature merges straight from its arena: merging never changes the right operand.
        out.merge(run_feature(t, run[h], from_entries));
    } else {
        auto& right = levels[level];
        fold_into(t, run.subspan(h), from_entries, right, levels, level + 1, work, values);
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
    interrupt::Work work;
    detail::fold_into(t, run, from_entries, out, levels, 0, work, feature_values(t));
    return out;
}

// Recomputes every node feature reachable from the root by balanced folds, children before parents. Each node's
// feature is the sum of its subtree before and after its fold, so a stop may come between two nodes, and within a
// node's fold, which is made aside and takes the node's place once whole: it polls by the values it folds.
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
    interrupt::Work work;
    const std::size_t values = feature_values(t);
    for (auto it = s.visit.rbegin(); it != s.visit.rend(); ++it) {
        auto& n = t.nodes[*it];
        if (n.children.empty()) {
            n.cf = Feature::empty(static_cast<std::size_t>(t.dim));
        } else {
            detail::fold_into(t, std::span<const std::uint64_t>(n.children), n.leaf, s.folded, s.levels, 0, work,
                              values);
            std::swap(n.cf, s.folded);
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
// `max_leaves` merges since the last time the structure is re-inserted. Every call counts itself in `rebuilds` (a
// stopped one once it has merged) and refolds the node features.
//
// A stop may come while the candidates are collected, which changes nothing; between two merges, which keeps those
// made, raises the threshold and compacts the arena as a rebuild that needed no more would, and leaves the node
// features as they were (sums of the same rows); during the re-insertion, which leaves the structure as it was
// (reinsert, and the next rebuild re-inserts); and in the refold between two of its merges (refold_node_cfs). The
// tree is sound at each; the next insertion past the bound rebuilds it again.
template <class Tree, class T, class Collect, class Gate>
void rebuild(Tree& t, RebuildScratch<typename Tree::Feature, T>& s, Collect&& collect, Gate&& gate,
             std::optional<T> cap) {
    using Candidate = MergeCandidate<T>;
    const std::uint64_t target = REBUILD_TARGET(t.max_leaves);
    const std::uint64_t count = t.entries.size();
    const std::uint64_t needed = count >= target ? count - target : 0;
    std::uint64_t merges = 0;
    bool reinsert_now = false;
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
        // A merge reads and writes two features whole, which may hold the square of the width: a stop may come
        // between two merges.
        interrupt::Work work;
        const std::size_t values = feature_values(t);
        auto pass = [&](bool capped) {
            for (const Candidate& c : s.candidates) {
                if (merges >= needed) return;
                if (!s.alive[c.absorber] || !s.alive[c.absorbed]) continue;
                auto& a = t.entries[c.absorber];
                const auto& b = t.entries[c.absorbed];
                if (capped && static_cast<T>(a.w) + static_cast<T>(b.w) > *cap) continue;
                work(values);
                const T d = gate(a, b);
                a.merge(b);
                s.alive[c.absorbed] = 0;
                if (d > maxd) maxd = d;
                ++merges;
            }
        };
        // The merges made count in full, at the end or at a stop.
        const auto settle = [&] {
            // A gate distance can overflow (a chi-square score over a variance near 0): the threshold stays the
            // largest finite value then, so the tree still saves and loads, and only an overflowed distance no
            // longer absorbs.
            const T g = std::min(maxd * THRESHOLD_GROWTH<T>, std::numeric_limits<T>::max());
            if (g > t.threshold) t.threshold = g;
            drop_merged(t, std::span<const std::uint8_t>(s.alive), s.renumber);
            t.merged_since_rebalance += merges;
        };
        try {
            if (cap) pass(true);
            pass(false);
        } catch (...) {
            if (merges > 0) {
                settle();
                ++t.rebuilds;
            }
            throw;
        }
        if (merges > 0) {
            settle();
            reinsert_now = t.merged_since_rebalance >= t.max_leaves;
        }
    }
    ++t.rebuilds;
    if (reinsert_now) {
        reinsert(t);
        t.merged_since_rebalance = 0;
    }
    refold_node_cfs(t, s.fold);
}

}  // namespace sorvan::tree
