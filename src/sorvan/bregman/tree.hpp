#pragma once
// The CF-tree of BregmanSorvan: rows summarised into Bregman features under one divergence D.
//
// The layout is the CF-tree's (two flat arenas of `tree::Node` and entry features, linked by index) and so are the
// steps of an insertion and of the rebuild that keeps the entry count near `max_leaves`; what differs is the
// arithmetic. Rows route by D(row, mean), the gate is the information a row would add, and the rebuild ranks
// sibling pairs by their merge cost, which is also what the threshold grows to. There is no Huber clip and no
// balance cap: nothing in this tree sets them.
//
// Built by one thread; the routing operations only read it and may run on many threads at once afterwards. The
// bodies are in bregman_tree.cpp, instantiated there for the four divergences.

#include <cstdint>
#include <span>
#include <vector>

#include "divergence.hpp"
#include "../summary/tree.hpp"
#include "../summary/tree_rebuild.hpp"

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
    tree::SplitScratch<Feature> split_;
    tree::RebuildScratch<Feature, double> rebuild_;
};

extern template class BregmanTree<SquaredEuclidean>;
extern template class BregmanTree<KullbackLeibler>;
extern template class BregmanTree<ItakuraSaito>;
extern template class BregmanTree<Logistic>;

}  // namespace sorvan::bregman
