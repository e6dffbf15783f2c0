/*
 * Summarises rows in a tree whose leaves hold indices into a flat array of entries. A row walks
 * down to a leaf, is added to each feature on its path, and is then absorbed by the nearest entry
 * or becomes a new one. Overfull nodes split upwards, and too many entries set off a rebuild.
 * Shared tree routines do the walking, splitting and rebuilding; this code hands them the
 * divergence and merge cost as callbacks, where argument order matters because a divergence need
 * not be symmetric.
 */
#include "tree.hpp"

#include <limits>
#include <optional>

namespace sorvan::bregman {

template <Divergence D>
BregmanTree<D>::BregmanTree(std::uint64_t dim_, std::uint64_t branching_, std::uint64_t leaf_cap_, double threshold_,
                            std::uint64_t max_leaves_)
    : dim(dim_), branching(branching_), leaf_cap(leaf_cap_), threshold(threshold_), max_leaves(max_leaves_) {
    // The root starts as a leaf without children or parent, so the first row finds nothing to
    // absorb it and founds an entry.
    nodes.push_back(Node{Feature::empty(static_cast<std::size_t>(dim)), {}, true, std::nullopt});
}

template <Divergence D>
std::uint64_t BregmanTree<D>::descend(std::span<const double> row) const {
    return tree::walk_down(*this, [&](const Feature& cf) { return divergence<D>(row, cf.mean); });
}

template <Divergence D>
std::uint64_t BregmanTree<D>::descend_cf(const Feature& f) const {
    // The child's mean comes first here, while descend puts the row first; under an asymmetric
    // divergence the two can route the same point differently.
    return tree::walk_down(*this, [&](const Feature& cf) { return divergence<D>(cf.mean, f.mean); });
}

template <Divergence D>
std::uint64_t BregmanTree<D>::nearest_entry(std::span<const double> row) const {
    const auto from_row = [&](const Feature& e) { return divergence<D>(row, e.mean); };
    // Only the leaf reached is searched, so an entry in another leaf may be nearer.
    return tree::first_nearest(*this, nodes[descend(row)], from_row);
}

template <Divergence D>
void BregmanTree<D>::insert(std::span<const double> row) {
    require(row.size() == dim, "row length differs from the tree dimension");
    // The constructor stores the sizes unchecked, so they are tested here before the tree changes.
    if (branching < 2 || leaf_cap < 1 || max_leaves < 1) tree::detail::fault_tree_sizes(branching, leaf_cap, max_leaves);
    const std::uint64_t leaf = descend(row);
    // Follows the parent links up to the root, whose empty parent ends the loop. This comes before
    // split_up, which may rearrange the path.
    for (std::optional<std::uint64_t> n = leaf; n; n = nodes[*n].parent) nodes[*n].cf.add_point(row);
    if (!try_absorb(leaf, row)) {
        // A single row is its own mean, with weight 1 and no information.
        entries.push_back(Feature{std::vector<double>(row.begin(), row.end()), 1.0, 0.0});
        nodes[leaf].children.push_back(entries.size() - 1);
    }
    split_up(leaf);
    if (entries.size() > max_leaves) rebuild();
}

template <Divergence D>
bool BregmanTree<D>::try_absorb(std::uint64_t leaf, std::span<const double> row) {
    require(leaf < nodes.size(), "leaf outside the node arena");
    const Node& node = nodes[leaf];
    std::optional<std::uint64_t> best;
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < node.children.size(); ++k) {
        const double d = divergence<D>(row, tree::child_feature(*this, node, k).mean);
        if (d < best_d) {
            best = node.children[k];
            best_d = d;
        }
    }
    // An empty leaf, or one with no divergence below infinity, offers no candidate, and insert
    // then adds a new entry.
    if (!best) return false;
    // The negated comparison below also refuses a NaN increase.
    Feature& e = entries[*best];
    // An empty entry's increase counts as 0.
    if (!(e.increase(row) <= threshold)) return false;
    e.add_point(row);
    return true;
}

template <Divergence D>
void BregmanTree<D>::split_up(std::uint64_t node) {
    // Seeds by D(earlier, later), the others by D(child, seed): the child is always the first argument.
    tree::split_up(*this, node, [](const Feature& a, const Feature& b) { return divergence<D>(a.mean, b.mean); },
                   split_);
}

template <Divergence D>
void BregmanTree<D>::recompute_cf(std::uint64_t node) {
    tree::recompute_cf(*this, node);
}

template <Divergence D>
void BregmanTree<D>::rebuild() {
    // One candidate per entry of a leaf with siblings: its strictly cheapest sibling by merge cost, itself as the
    // absorber. An entry with no finite cost to any sibling yields none, so no entry is ever merged with itself.
    const auto collect = [&](std::vector<tree::MergeCandidate<double>>& out) {
        for (const Node& node : nodes) {
            if (!node.leaf || node.children.size() < 2) continue;
            for (const std::uint64_t e : node.children) {
                std::optional<std::uint64_t> partner;
                double best = std::numeric_limits<double>::infinity();
                for (const std::uint64_t f : node.children) {
                    require(e < entries.size() && f < entries.size(), "leaf child outside the entry arena");
                    if (f == e) continue;
                    const double c = merge_cost<D>(entries[e].mean, entries[e].w, entries[f].mean, entries[f].w);
                    if (c < best) {
                        best = c;
                        partner = f;
                    }
                }
                // Two entries that are each other's cheapest sibling are listed twice, once in
                // each role.
                if (partner) out.push_back({best, e, *partner});
            }
        }
    };
    // The threshold grows to the merge cost itself, measured again as the absorber may have grown since.
    const auto gate = [](const Feature& a, const Feature& b) { return merge_cost<D>(a.mean, a.w, b.mean, b.w); };
    tree::rebuild(*this, rebuild_, collect, gate, std::optional<double>{});
}

// These match the extern declarations in the header, which keep including files from instantiating
// the members themselves.
template class BregmanTree<SquaredEuclidean>;
template class BregmanTree<KullbackLeibler>;
template class BregmanTree<ItakuraSaito>;
template class BregmanTree<Logistic>;

}  // namespace sorvan::bregman
