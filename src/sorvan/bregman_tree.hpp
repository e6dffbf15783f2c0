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
    // Removes the entries whose flag in `alive` is 0; survivors keep their order and are renumbered in the leaves.
    void drop_merged(std::span<const std::uint8_t> alive);
    // Copies of the entry features under `node`, depth first, children in stored order.
    void collect_from(std::uint64_t node, std::vector<Feature>& out) const;
    // A fresh root, then every entry, the last collected first, descended as a feature and appended with splits.
    void reinsert();
    // The balanced fold of the features named by `run` (entries when `from_entries`, node features otherwise).
    Feature fold_balanced(std::span<const std::uint64_t> run, bool from_entries) const;
    // Every node feature reachable from the root recomputed by balanced folds, children before parents.
    void refold_node_cfs();

private:
    const Feature& child_feature(const Node& node, std::size_t k) const;
    // The child of `node` nearest by `distance`, from the first child on.
    template <class Distance>
    std::uint64_t first_nearest(const Node& node, Distance&& distance) const;
    template <class Distance>
    std::uint64_t walk_down(Distance&& distance) const;

    struct Candidate {
        double cost;
        std::uint64_t absorber;
        std::uint64_t absorbed;
    };
    std::vector<Candidate> candidates_;
    std::vector<std::uint8_t> alive_;
};

template <Divergence D>
BregmanTree<D>::BregmanTree(std::uint64_t dim_, std::uint64_t branching_, std::uint64_t leaf_cap_, double threshold_,
                            std::uint64_t max_leaves_)
    : dim(dim_), branching(branching_), leaf_cap(leaf_cap_), threshold(threshold_), max_leaves(max_leaves_) {
    nodes.push_back(Node{Feature::empty(static_cast<std::size_t>(dim)), {}, true, std::nullopt});
}

template <Divergence D>
const typename BregmanTree<D>::Feature& BregmanTree<D>::child_feature(const Node& node, std::size_t k) const {
    const std::uint64_t c = node.children[k];
    require(c < (node.leaf ? entries.size() : nodes.size()), "child index outside its arena");
    return node.leaf ? entries[c] : nodes[c].cf;
}

template <Divergence D>
template <class Distance>
std::uint64_t BregmanTree<D>::first_nearest(const Node& node, Distance&& distance) const {
    require(!node.children.empty(), "nearest child of a node without children");
    // The first child stands until a later one is strictly nearer: ties keep the earlier, NaN never wins.
    std::uint64_t best = node.children[0];
    double best_d = distance(child_feature(node, 0));
    for (std::size_t k = 1; k < node.children.size(); ++k) {
        const double d = distance(child_feature(node, k));
        if (d < best_d) {
            best = node.children[k];
            best_d = d;
        }
    }
    return best;
}

template <Divergence D>
template <class Distance>
std::uint64_t BregmanTree<D>::walk_down(Distance&& distance) const {
    require(root < nodes.size(), "root outside the node arena");
    std::uint64_t cur = root;
    for (std::size_t depth = 0; !nodes[cur].leaf; ++depth) {
        require(depth < nodes.size(), "cycle in the node links");
        cur = first_nearest(nodes[cur], distance);
    }
    return cur;
}

template <Divergence D>
std::uint64_t BregmanTree<D>::descend(std::span<const double> row) const {
    return walk_down([&](const Feature& cf) { return divergence<D>(row, cf.mean); });
}

template <Divergence D>
std::uint64_t BregmanTree<D>::descend_cf(const Feature& f) const {
    return walk_down([&](const Feature& cf) { return divergence<D>(cf.mean, f.mean); });
}

template <Divergence D>
std::uint64_t BregmanTree<D>::nearest_entry(std::span<const double> row) const {
    return first_nearest(nodes[descend(row)], [&](const Feature& e) { return divergence<D>(row, e.mean); });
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
        const double d = divergence<D>(row, child_feature(node, k).mean);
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
    std::vector<std::uint64_t> first, second;
    for (std::uint64_t x = node;;) {
        require(x < nodes.size(), "split of a node outside the node arena");
        const std::size_t w = nodes[x].children.size();
        if (w <= (nodes[x].leaf ? leaf_cap : branching)) return;
        require(w >= 2, "split of a node with fewer than two children");
        const Node& at = nodes[x];
        auto mean = [&](std::size_t k) -> const std::vector<double>& { return child_feature(at, k).mean; };

        // Seeds: the first pair in (i, j) order at the largest D(earlier, later); NaN never wins.
        double best = 0.0;
        std::size_t s1 = 0, s2 = 1;
        for (std::size_t i = 0; i + 1 < w; ++i) {
            for (std::size_t j = i + 1; j < w; ++j) {
                const double d = divergence<D>(mean(i), mean(j));
                if (d > best) {
                    best = d;
                    s1 = i;
                    s2 = j;
                }
            }
        }
        // Each other child to the seed nearer by D(child, seed); a tie to the smaller group, then the first.
        first.clear();
        second.clear();
        for (std::size_t k = 0; k < w; ++k) {
            const std::uint64_t c = at.children[k];
            if (k == s1 || k == s2) {
                (k == s1 ? first : second).push_back(c);
                continue;
            }
            const double d1 = divergence<D>(mean(k), mean(s1));
            const double d2 = divergence<D>(mean(k), mean(s2));
            if (d2 > d1) first.push_back(c);
            else if (d1 > d2 || std::isnan(d1) || std::isnan(d2)) second.push_back(c);
            else (second.size() < first.size() ? second : first).push_back(c);
        }

        const std::uint64_t m = nodes.size();
        const bool is_leaf = at.leaf;
        const std::optional<std::uint64_t> parent = at.parent;
        nodes.push_back(Node{Feature::empty(static_cast<std::size_t>(dim)), second, is_leaf, parent});
        nodes[x].children = first;
        if (!is_leaf)
            for (const std::uint64_t c : second) nodes[c].parent = m;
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

template <Divergence D>
void BregmanTree<D>::recompute_cf(std::uint64_t node) {
    require(node < nodes.size(), "recompute of a node outside the node arena");
    Feature acc = Feature::empty(static_cast<std::size_t>(dim));
    for (std::size_t k = 0; k < nodes[node].children.size(); ++k) acc.merge(child_feature(nodes[node], k));
    nodes[node].cf = std::move(acc);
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
        // Short lists keep the collection order among equal costs; longer ones take any unstable order.
        auto cheaper = [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; };
        if (candidates_.size() <= 20) {
            for (std::size_t i = 1; i < candidates_.size(); ++i)
                for (std::size_t j = i; j > 0 && cheaper(candidates_[j], candidates_[j - 1]); --j)
                    std::swap(candidates_[j], candidates_[j - 1]);
        } else {
            std::sort(candidates_.begin(), candidates_.end(), cheaper);
        }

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
            drop_merged(alive_);
            merged_since_rebalance += merges;
            if (merged_since_rebalance >= max_leaves) {
                merged_since_rebalance = 0;
                reinsert();
            }
        }
    }
    refold_node_cfs();
    ++rebuilds;
}

template <Divergence D>
void BregmanTree<D>::drop_merged(std::span<const std::uint8_t> alive) {
    require(alive.size() == entries.size(), "alive mask of another length than the entry arena");
    constexpr std::uint64_t gone = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> renumber(entries.size(), gone);
    std::size_t kept = 0;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (!alive[e]) continue;
        if (kept != e) entries[kept] = std::move(entries[e]);
        renumber[e] = kept++;
    }
    entries.resize(kept);
    for (Node& node : nodes) {
        if (!node.leaf) continue;
        std::size_t out = 0;
        for (const std::uint64_t c : node.children) {
            require(c < renumber.size(), "leaf child outside the entry arena");
            if (renumber[c] != gone) node.children[out++] = renumber[c];
        }
        node.children.resize(out);
    }
}

template <Divergence D>
void BregmanTree<D>::collect_from(std::uint64_t node, std::vector<Feature>& out) const {
    std::vector<std::uint64_t> stack{node};
    for (std::size_t visited = 0; !stack.empty();) {
        const std::uint64_t at = stack.back();
        stack.pop_back();
        require(at < nodes.size() && ++visited <= nodes.size(), "broken node links");
        const Node& n = nodes[at];
        if (n.leaf) {
            for (std::size_t k = 0; k < n.children.size(); ++k) out.push_back(child_feature(n, k));
        } else {
            stack.insert(stack.end(), n.children.rbegin(), n.children.rend());  // first child collected first
        }
    }
}

template <Divergence D>
void BregmanTree<D>::reinsert() {
    std::vector<Feature> collected;
    collected.reserve(entries.size());
    collect_from(root, collected);
    entries.clear();
    nodes.clear();
    nodes.push_back(Node{Feature::empty(static_cast<std::size_t>(dim)), {}, true, std::nullopt});
    root = 0;
    for (std::size_t k = collected.size(); k-- > 0;) {
        Feature& f = collected[k];
        const std::uint64_t leaf = descend_cf(f);
        for (std::optional<std::uint64_t> x = leaf; x; x = nodes[*x].parent) nodes[*x].cf.merge(f);
        entries.push_back(std::move(f));
        nodes[leaf].children.push_back(entries.size() - 1);
        split_up(leaf);
    }
}

template <Divergence D>
typename BregmanTree<D>::Feature BregmanTree<D>::fold_balanced(std::span<const std::uint64_t> run,
                                                               bool from_entries) const {
    if (run.empty()) return Feature::empty(static_cast<std::size_t>(dim));
    if (run.size() == 1) {
        require(run[0] < (from_entries ? entries.size() : nodes.size()), "fold index outside its arena");
        return from_entries ? entries[run[0]] : nodes[run[0]].cf;
    }
    const std::size_t h = run.size() / 2;
    Feature left = fold_balanced(run.first(h), from_entries);
    left.merge(fold_balanced(run.subspan(h), from_entries));
    return left;
}

template <Divergence D>
void BregmanTree<D>::refold_node_cfs() {
    std::vector<std::uint64_t> visit;
    std::vector<std::uint64_t> stack{root};
    while (!stack.empty()) {
        const std::uint64_t n = stack.back();
        stack.pop_back();
        require(n < nodes.size() && visit.size() < nodes.size(), "broken node links");
        visit.push_back(n);
        if (!nodes[n].leaf) stack.insert(stack.end(), nodes[n].children.begin(), nodes[n].children.end());
    }
    // Children before parents: an inner node folds the new features of its children.
    for (auto it = visit.rbegin(); it != visit.rend(); ++it)
        nodes[*it].cf = fold_balanced(nodes[*it].children, nodes[*it].leaf);
}

extern template class BregmanTree<SquaredEuclidean>;
extern template class BregmanTree<KullbackLeibler>;
extern template class BregmanTree<ItakuraSaito>;
extern template class BregmanTree<Logistic>;

}  // namespace sorvan::bregman
