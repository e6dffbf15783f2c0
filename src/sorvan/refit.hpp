#pragma once
// Leaf refits: the leaf entries of a built CF-tree re-estimated from the raw rows that built it.
//
// One refit routes every row to its nearest entry through the tree as it stands, rebuilds each entry from exactly
// the rows routed to it (weight 1 each, in row order) and removes the entries that received none. The first pass
// that removes entries re-inserts the surviving entries into a fresh structure and assigns the rows again; later
// passes re-insert only when a removal leaves a leaf empty. Every repetition removes at least one entry, so a
// refit always ends, and afterwards every entry is the exact summary of a part of the rows.
//
// `drop_entries` and `reinsert` are the two structural steps the refit needs: compaction of the entry arena by an
// alive mask, and re-insertion of every entry as a whole feature into an empty tree of the same parameters.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fault.hpp"
#include "pool.hpp"
#include "feature.hpp"
#include "tree.hpp"

namespace sorvan::refit {

// Removes the entries whose alive byte is 0; survivors keep their order and are renumbered in every leaf's child
// list, so a leaf may end up without children. The mask holds one byte per entry.
template <std::floating_point T, template <class> class Kind>
void drop_entries(CFTree<T, Kind>& tree, std::span<const std::uint8_t> alive) {
    require(alive.size() == tree.entries.size(), "alive mask of the wrong length");
    constexpr std::uint64_t gone = ~std::uint64_t{0};
    std::vector<std::uint64_t> renumber(tree.entries.size(), gone);
    std::size_t kept = 0;
    for (std::size_t e = 0; e < tree.entries.size(); ++e) {
        if (!alive[e]) continue;
        if (kept != e) tree.entries[kept] = std::move(tree.entries[e]);
        renumber[e] = kept++;
    }
    tree.entries.erase(tree.entries.begin() + static_cast<std::ptrdiff_t>(kept), tree.entries.end());
    for (auto& node : tree.nodes) {
        if (!node.leaf) continue;
        std::size_t out = 0;
        for (const std::uint64_t c : node.children) {
            require(c < renumber.size(), "leaf child outside the entry arena");
            if (renumber[c] != gone) node.children[out++] = renumber[c];
        }
        node.children.resize(out);
    }
}

// Appends copies of the entry features under `node`, depth first from the left, each leaf's entries in stored
// order.
template <std::floating_point T, template <class> class Kind>
void collect_from(const CFTree<T, Kind>& tree, std::uint64_t node, std::vector<Kind<T>>& out) {
    std::vector<std::uint64_t> stack{node};
    while (!stack.empty()) {
        const std::uint64_t at = stack.back();
        stack.pop_back();
        require(at < tree.nodes.size(), "child node outside the node arena");
        const auto& n = tree.nodes[at];
        if (n.leaf) {
            for (const std::uint64_t e : n.children) {
                require(e < tree.entries.size(), "leaf child outside the entry arena");
                out.push_back(tree.entries[e]);
            }
        } else {
            // Reversed onto the stack so the first child is visited first.
            for (auto c = n.children.rbegin(); c != n.children.rend(); ++c) stack.push_back(*c);
        }
    }
}

// Rebuilds the structure from the tree's own entries: every entry is routed from the root as a whole feature and
// appended to the leaf it reaches (no absorption), the last collected first, splitting as capacities require.
// Node features are left as the insertions built them; callers refold afterwards.
template <std::floating_point T, template <class> class Kind>
void reinsert(CFTree<T, Kind>& tree) {
    using Feature = Kind<T>;
    std::vector<Feature> collected;
    collected.reserve(tree.entries.size());
    collect_from(tree, tree.root, collected);
    tree.entries.clear();
    tree.nodes.clear();
    tree.nodes.push_back({Feature::empty(static_cast<std::size_t>(tree.dim)), {}, true, std::nullopt});
    tree.root = 0;
    for (std::size_t k = collected.size(); k-- > 0;) {
        Feature& f = collected[k];
        const std::uint64_t leaf = tree.descend_cf(f);
        for (std::optional<std::uint64_t> at = leaf; at; at = tree.nodes[*at].parent) tree.nodes[*at].cf.merge(f);
        const std::uint64_t index = tree.entries.size();
        tree.entries.push_back(std::move(f));
        tree.nodes[leaf].children.push_back(index);
        tree.split_up(leaf);
    }
}

// One leaf-refit call over n rows of tree.dim values (row-major, in the caller's order). Nothing happens without
// entries, rows or columns.
template <std::floating_point T, template <class> class Kind>
void refit_leaves(CFTree<T, Kind>& tree, std::span<const T> rows, std::uint64_t n) {
    using Feature = Kind<T>;
    if (tree.entries.empty() || n == 0 || tree.dim == 0) return;
    const std::size_t d = static_cast<std::size_t>(tree.dim);
    require(rows.size() / d >= n, "rows shorter than n * dim");
    std::vector<std::uint64_t> assignment(n);
    std::vector<std::uint8_t> alive;
    std::vector<Feature> rebuilt;
    for (std::uint64_t reinsertions = 0;;) {
        // Every row is routed through the tree as it was before this pass; routing only reads the tree, so the
        // rows may be routed in parallel with the same result.
        pool::for_rows(n, [&](std::size_t i) { assignment[i] = tree.nearest_entry(rows.subspan(i * d, d)); });
        rebuilt.assign(tree.entries.size(), Feature::empty(d));
        for (std::size_t i = 0; i < n; ++i) rebuilt[assignment[i]].add_point(rows.subspan(i * d, d));
        alive.resize(rebuilt.size());
        bool all_alive = true;
        for (std::size_t e = 0; e < rebuilt.size(); ++e) {
            alive[e] = rebuilt[e].w > 0.0 ? 1 : 0;
            all_alive = all_alive && alive[e];
        }
        tree.entries.swap(rebuilt);
        if (all_alive) break;
        drop_entries(tree, std::span<const std::uint8_t>(alive));
        const bool empty_leaf = std::any_of(tree.nodes.begin(), tree.nodes.end(),
                                            [](const auto& node) { return node.leaf && node.children.empty(); });
        if (reinsertions > 0 && !empty_leaf) break;
        reinsert(tree);
        ++reinsertions;
    }
    tree.refold_node_cfs();
}

extern template void refit_leaves<float, Spherical>(CFTree<float, Spherical>&, std::span<const float>,
                                                    std::uint64_t);
extern template void refit_leaves<float, Diagonal>(CFTree<float, Diagonal>&, std::span<const float>, std::uint64_t);
extern template void refit_leaves<float, Full>(CFTree<float, Full>&, std::span<const float>, std::uint64_t);
extern template void refit_leaves<float, FdSketch>(CFTree<float, FdSketch>&, std::span<const float>, std::uint64_t);
extern template void refit_leaves<double, Spherical>(CFTree<double, Spherical>&, std::span<const double>,
                                                     std::uint64_t);
extern template void refit_leaves<double, Diagonal>(CFTree<double, Diagonal>&, std::span<const double>,
                                                    std::uint64_t);
extern template void refit_leaves<double, Full>(CFTree<double, Full>&, std::span<const double>, std::uint64_t);
extern template void refit_leaves<double, FdSketch>(CFTree<double, FdSketch>&, std::span<const double>,
                                                    std::uint64_t);

}  // namespace sorvan::refit
