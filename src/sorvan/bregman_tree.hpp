#pragma once
// The CF-tree of BregmanSorvan: rows summarised into Bregman features under one divergence D.
//
// The layout is the CF-tree's (two flat arenas of `tree::Node` and entry features, linked by index) and so are the
// steps of an insertion and of the rebuild that keeps the entry count near `max_leaves`; what differs is the
// arithmetic. Rows route by D(row, mean), the gate is the information a row would add, and the rebuild ranks
// sibling pairs by their merge cost, which is also what the threshold grows to. There is no Huber clip and no
// balance cap: nothing in this tree sets them.
//
// Built by one thread; the routing operations only read it and may run on many threads at once afterwards.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "bregman.hpp"
#include "fault.hpp"
#include "tree.hpp"
#include "tree_arena.hpp"

namespace sorvan::bregman {

template <Divergence D>
class BregmanTree {
public:
    using Feature = BregmanCf<D>;
    using Node = tree::Node<Feature>;

    std::vector<Node> nodes;      // node arena; index 0 is the first root
    std::vector<Feature> entries;  // the leaf micro-clusters
    std::uint64_t root = 0;
    std::uint64_t dim = 0;
    std::uint64_t branching = 0;
    std::uint64_t leaf_cap = 0;
    double threshold = 0.0;  // most information a row may add to the entry that absorbs it
    std::uint64_t max_leaves = 0;
    std::uint64_t rebuilds = 0;
    std::uint64_t merged_since_rebalance = 0;

    // One root leaf with the empty feature. The sizes are the caller's to check (keywords::check_tree_sizes).
    BregmanTree(std::uint64_t dim, std::uint64_t branching, std::uint64_t leaf_cap, double threshold,
                std::uint64_t max_leaves);

    // Descent, path update, absorption or a new entry, splits, and one rebuild when the entries exceed the bound.
    void insert(std::span<const double> row);

    std::uint64_t descend(std::span<const double> row) const;
    // The leaf a whole feature descends to, by D(child mean, feature mean).
    std::uint64_t descend_cf(const Feature& f) const;
    // The entry a row routes to; the tree must hold at least one entry.
    std::uint64_t nearest_entry(std::span<const double> row) const;

    // The D-nearest entry of `leaf` takes the row when the information it would add is within the threshold (an
    // empty entry adopts it when the threshold is not negative). The row must already be on the path features.
    bool try_absorb(std::uint64_t leaf, std::span<const double> row);
    // Splits `node` and its ancestors while they hold more children than their cap.
    void split_up(std::uint64_t node);
    // The node's feature becomes the left-to-right merge of its children's.
    void recompute_cf(std::uint64_t node);

    // Entries absorb their cheapest sibling, cheapest pair first, until REBUILD_TARGET entries remain or no pair is
    // left; the threshold rises just above the dearest merge, the arena is compacted, the structure is re-inserted
    // after `max_leaves` merges since the last time, and every node feature is refolded.
    void rebuild();

private:
    struct Candidate {
        double cost;
        std::uint64_t absorber;
        std::uint64_t absorbed;
    };
    // Scratch, reused from call to call.
    std::vector<Candidate> candidates_;
    std::vector<std::uint8_t> alive_;
    std::vector<std::uint64_t> renumber_;
    tree::SplitScratch<Feature> split_;
    tree::FoldScratch<Feature> fold_;
};

template <Divergence D>
BregmanTree<D>::BregmanTree(std::uint64_t dim_, std::uint64_t branching_, std::uint64_t leaf_cap_, double threshold_,
                            std::uint64_t max_leaves_)
    : dim(dim_), branching(branching_), leaf_cap(leaf_cap_), threshold(threshold_), max_leaves(max_leaves_) {
    nodes.push_back(Node{Feature::empty(static_cast<std::size_t>(dim)), {}, true, std::nullopt});
}

template <Divergence D>
std::uint64_t BregmanTree<D>::descend(std::span<const double> row) const {
    return tree::walk_down(*this, [&](const Feature& cf) { return divergence<D>(row, cf.mean); });
}

template <Divergence D>
std::uint64_t BregmanTree<D>::descend_cf(const Feature& f) const {
    return tree::walk_down(*this, [&](const Feature& cf) { return divergence<D>(cf.mean, f.mean); });
}

template <Divergence D>
std::uint64_t BregmanTree<D>::nearest_entry(std::span<const double> row) const {
    const auto from_row = [&](const Feature& e) { return divergence<D>(row, e.mean); };
    return tree::first_nearest(*this, nodes[descend(row)], from_row);
}

template <Divergence D>
void BregmanTree<D>::insert(std::span<const double> row) {
    require(row.size() == dim, "row length differs from the tree dimension");
    if (branching < 2 || leaf_cap < 1 || max_leaves < 1) tree::detail::fault_tree_sizes(branching, leaf_cap, max_leaves);
    const std::uint64_t leaf = descend(row);
    for (std::optional<std::uint64_t> n = leaf; n; n = nodes[*n].parent) nodes[*n].cf.add_point(row);
    if (!try_absorb(leaf, row)) {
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
    if (!best) return false;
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
    const std::uint64_t target = tree::REBUILD_TARGET(max_leaves);
    const std::uint64_t count = entries.size();
    const std::uint64_t needed = count >= target ? count - target : 0;
    std::uint64_t merges = 0;
    if (needed > 0) {
        // One candidate per entry of a leaf with siblings: its strictly cheapest sibling, itself as absorber. An
        // entry with no finite cost to any sibling yields none, so no entry is ever merged with itself.
        candidates_.clear();
        candidates_.reserve(count);
        for (const Node& node : nodes) {
            if (!node.leaf || node.children.size() < 2) continue;
            for (const std::uint64_t e : node.children) {
                require(e < count, "leaf child outside the entry arena");
                std::optional<std::uint64_t> partner;
                double best = std::numeric_limits<double>::infinity();
                for (const std::uint64_t f : node.children) {
                    if (f == e) continue;
                    require(f < count, "leaf child outside the entry arena");
                    const double c = merge_cost<D>(entries[e].mean, entries[e].w, entries[f].mean, entries[f].w);
                    if (c < best) {
                        best = c;
                        partner = f;
                    }
                }
                if (partner) candidates_.push_back(Candidate{best, e, *partner});
            }
        }
        tree::sort_by_cost(candidates_);

        alive_.assign(count, 1);
        double maxd = 0.0;
        for (const Candidate& c : candidates_) {
            if (merges >= needed) break;
            if (!alive_[c.absorber] || !alive_[c.absorbed]) continue;
            Feature& a = entries[c.absorber];
            const Feature& b = entries[c.absorbed];
            // The absorber may have grown since its candidate was costed: measure again.
            const double d = merge_cost<D>(a.mean, a.w, b.mean, b.w);
            a.merge(b);
            alive_[c.absorbed] = 0;
            if (d > maxd) maxd = d;
            ++merges;
        }
        if (merges > 0) {
            const double g = maxd * tree::THRESHOLD_GROWTH<double>;
            if (g > threshold) threshold = g;
            tree::drop_merged(*this, std::span<const std::uint8_t>(alive_), renumber_);
            merged_since_rebalance += merges;
            if (merged_since_rebalance >= max_leaves) {
                merged_since_rebalance = 0;
                tree::reinsert(*this);
            }
        }
    }
    tree::refold_node_cfs(*this, fold_);
    ++rebuilds;
}

extern template class BregmanTree<SquaredEuclidean>;
extern template class BregmanTree<KullbackLeibler>;
extern template class BregmanTree<ItakuraSaito>;
extern template class BregmanTree<Logistic>;

}  // namespace sorvan::bregman
