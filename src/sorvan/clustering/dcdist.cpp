/*
 * Partitions leaves by the heaviest edge on their connecting tree path. `dc_clustering` obtains
 * the mutual-reachability tree and then follows one of two routes: `k_center` unites the lightest
 * edges directly, while the k-median route builds a rooted merge tree with `dendrogram`, picks
 * centres on it with `k_median` and labels the leaves with `assign`. `k_center` and `dendrogram`
 * order the edges themselves, so callers may pass them in any order. `k_median` relies on children
 * being numbered before their parents, and `assign` on the parent links and leaf spans that
 * `dendrogram` fills in.
 */
#include "dcdist.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "../base/fault.hpp"
#include "../base/union_find.hpp"
#include "../summary/feature_kinds.hpp"

namespace sorvan::dcdist {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Works on a copy, since the caller's edges arrive as a read-only view.
std::vector<MstEdge> sorted_edges(std::span<const MstEdge> edges) {
    std::vector<MstEdge> out(edges.begin(), edges.end());
    std::sort(out.begin(), out.end(), hdbscan::edge_before);  // the key is the whole edge: any sort is stable
    return out;
}

// The k-median tables of one node: cost[j] and choice[j] for j = 0 .. cap centres under it. A choice is the number
// of centres given to the first child: j for all of them, 0 for all under the second, 1 .. j - 1 for a split.
struct Tables {
    std::vector<std::size_t> offset;  // node v's entries are [offset[v], offset[v + 1])
    std::vector<double> cost;
    std::vector<std::size_t> choice;

    // Index 0 takes up an entry too, hence the minus one: a node with 3 entries holds j = 0, 1, 2
    // and has cap 2.
    std::size_t cap(std::size_t v) const noexcept { return offset[v + 1] - offset[v] - 1; }
    double& cost_at(std::size_t v, std::size_t j) noexcept { return cost[offset[v] + j]; }
    std::size_t& choice_at(std::size_t v, std::size_t j) noexcept { return choice[offset[v] + j]; }
};

}  // namespace

// Extends the merge tree from hdbscan with what the later steps need: parents for climbing, sizes
// for bounding the tables and spans for listing a subtree's leaves without walking it.
Dendrogram dendrogram(std::size_t n, std::span<const double> weights, std::span<const MstEdge> edges) {
    require(n >= 1, "the dc-tree needs a leaf");
    const std::vector<MstEdge> order = sorted_edges(edges);
    hdbscan::Dendrogram merged = hdbscan::dendrogram(n, weights, order);
    Dendrogram t;
    t.leaf_count = n;
    t.height = std::move(merged.height);
    t.children = std::move(merged.children);
    t.weight = std::move(merged.weight);
    const std::size_t nodes = t.height.size();
    t.parent.assign(nodes, NONE);
    t.size.assign(nodes, 1);
    // Ascending ids mean both children's sizes are final before they are added.
    for (std::size_t v = n; v < nodes; ++v) {
        const auto [f, s] = t.children[v];
        t.parent[f] = v;
        t.parent[s] = v;
        t.size[v] = t.size[f] + t.size[s];
    }
    // Climbing from leaf 0 finds the root of its component only. In a forest the other components
    // have roots of their own and never enter `leaf_order`.
    t.root = 0;
    while (t.parent[t.root] != NONE) t.root = t.parent[t.root];

    // Nodes outside the root's tree keep this empty span, so loops over it do nothing.
    t.span.assign(nodes, {0, 0});
    t.leaf_order.reserve(t.size[t.root]);
    // An explicit stack replaces recursion because a chain of merges can be n - 1 deep. With node
    // 3 = {0, 2} and node 4 = {3, 1}, `leaf_order` becomes 0, 2, 1, node 3 spans [0, 2) and node 4
    // spans [0, 3).
    std::vector<std::pair<std::size_t, bool>> stack{{t.root, false}};
    while (!stack.empty()) {
        const auto [v, expanded] = stack.back();
        stack.pop_back();
        if (expanded) {
            t.span[v][1] = t.leaf_order.size();
        } else if (v < n) {
            t.span[v] = {t.leaf_order.size(), t.leaf_order.size() + 1};
            t.leaf_order.push_back(v);
        } else {
            t.span[v][0] = t.leaf_order.size();
            // The marker lies beneath both children, so it is popped once both subtrees are listed
            // and can close the span. The second child is pushed before the first so that the
            // first is popped first.
            stack.emplace_back(v, true);
            stack.emplace_back(t.children[v][1], false);
            stack.emplace_back(t.children[v][0], false);
        }
    }
    return t;
}

DcClustering k_center(std::size_t n, std::size_t k, std::span<const MstEdge> edges, std::span<const double> weights) {
    require(k >= 1 && k < n, "k-center needs 1 <= k < n");
    require(weights.size() >= n, "fewer weights than leaves");
    const std::vector<MstEdge> order = sorted_edges(edges);
    // A spanning tree has n - 1 edges, and taking n - k of them leaves k components: n = 5 and k =
    // 2 takes 3 of 4. The minimum covers a forest, which may have fewer edges than that.
    const std::size_t taken = std::min(order.size(), n - k);
    UnionFind sets(n);
    for (std::size_t e = 0; e < taken; ++e) {
        require(order[e].a < n && order[e].b < n, "edge end out of range");
        sets.unite(order[e].a, order[e].b);
    }
    DcClustering out;
    // The edges are in ascending order, so the last one taken is the heaviest joining two leaves
    // of the same cluster.
    out.objective = taken > 0 ? order[taken - 1].weight : 0.0;
    out.labels.resize(n);
    std::vector<std::size_t> cluster_of_root(n, NONE);
    for (std::size_t i = 0; i < n; ++i) {
        // `c` refers into `cluster_of_root`, so setting it once numbers the whole component. The
        // first leaf met becomes its provisional centre, until a strictly heavier one turns up.
        std::size_t& c = cluster_of_root[sets.find(i)];
        if (c == NONE) {
            c = out.centers.size();
            out.centers.push_back(i);
        } else if (weights[i] > weights[out.centers[c]]) {
            out.centers[c] = i;  // ties and NaN keep the earlier leaf
        }
        out.labels[i] = c;
    }
    return out;
}

// `cost_at(v, j)` is the least cost of the leaves under v when exactly j centres lie under v. The
// tables are filled from the leaves up, then the recorded choices are followed from the root down
// to recover the centres.
std::pair<std::vector<std::size_t>, double> k_median(const Dendrogram& tree, std::size_t k) {
    const std::size_t n = tree.leaf_count;
    require(k >= 1 && k <= tree.size[tree.root], "k-median needs 1 <= k <= the leaves of the tree");
    const std::size_t nodes = tree.height.size();
    Tables tab;
    tab.offset.resize(nodes + 1, 0);
    // A node can hold no more centres than it has leaves, nor more than k: with k = 3 a leaf gets
    // 2 entries and a node of 10 leaves gets 4.
    for (std::size_t v = 0; v < nodes; ++v) tab.offset[v + 1] = tab.offset[v] + std::min(tree.size[v], k) + 1;
    // The entry for j = 0 stays infinite: a subtree without centres has no cost of its own, and
    // its parent charges for it instead.
    tab.cost.assign(tab.offset[nodes], INF);
    tab.choice.assign(tab.offset[nodes], NONE);

    // Children have lower ids than their parent, so one pass in id order fills every table bottom-up.
    for (std::size_t v = 0; v < nodes; ++v) {
        if (v < n) {
            tab.cost_at(v, 1) = 0.0;
            continue;
        }
        const auto [f, s] = tree.children[v];
        const double h = tree.height[v];
        const std::size_t cf = tab.cap(f), cs = tab.cap(s);
        for (std::size_t j = 1; j <= tab.cap(v); ++j) {
            double best = INF;
            std::size_t choice = NONE;
            // A later option wins only when strictly cheaper; an option that does not exist is no option at all.
            const auto consider = [&](double cost, std::size_t a) {
                // A zero weight times an infinite height is NaN; counting it as infinite keeps the
                // comparison below meaningful.
                if (std::isnan(cost)) cost = INF;
                // The first option is taken even at infinite cost, so each entry that the walk
                // down can reach has a recorded choice.
                if (choice == NONE || cost < best) {
                    best = cost;
                    choice = a;
                }
            };
            // With every centre under f, the leaves under s first meet one at v, so each pays the
            // height h. If f costs 1 and s weighs 4 at h = 2.5, the total is 1 + 10 = 11.
            if (j <= cf) consider(tab.cost_at(f, j) + tree.weight[s] * h, j);
            if (j <= cs) consider(tab.cost_at(s, j) + tree.weight[f] * h, 0);
            // The second child can hold at most cs centres, so the first must take at least j -
            // cs: for j = 4, cf = 3 and cs = 1 the only split is a = 3.
            const std::size_t lo = j > cs ? j - cs : 1;
            for (std::size_t a = std::max<std::size_t>(lo, 1); a < j && a <= cf; ++a) {
                consider(tab.cost_at(f, a) + tab.cost_at(s, j - a), a);
            }
            tab.cost_at(v, j) = best;
            tab.choice_at(v, j) = choice;
        }
    }

    std::vector<std::size_t> centres;
    centres.reserve(k);
    std::vector<std::pair<std::size_t, std::size_t>> stack{{tree.root, k}};
    while (!stack.empty()) {
        const auto [v, j] = stack.back();
        stack.pop_back();
        // A leaf is only ever reached with j = 1, its cap, so exactly k centres are collected.
        if (v < n) {
            centres.push_back(v);
            continue;
        }
        const auto [f, s] = tree.children[v];
        const std::size_t a = tab.choice_at(v, j);
        // j is at least 1 for every stack entry, so "all" (a == j) and "none" (a == 0) cannot be
        // confused.
        if (a == j) {
            stack.emplace_back(f, j);
        } else if (a == 0) {
            stack.emplace_back(s, j);
        } else {
            stack.emplace_back(f, a);
            stack.emplace_back(s, j - a);
        }
    }
    std::sort(centres.begin(), centres.end());
    return {std::move(centres), tab.cost_at(tree.root, k)};
}

// Takes the centres one at a time, computes the dc-distance from that centre to all leaves, and
// keeps the best per leaf; the cost therefore grows with centres times leaves.
std::vector<std::uint64_t> assign(const Dendrogram& tree, std::span<const std::size_t> centres,
                                  const hdbscan::LeafPoints& points) {
    const std::size_t n = tree.leaf_count;
    require(points.size() >= n, "one mean per leaf");
    const hdbscan::LeafDistance distance(points);
    std::vector<double> best(n, INF);
    std::vector<std::uint64_t> label(n, 0);
    std::vector<double> dist(n);
    for (std::size_t ci = 0; ci < centres.size(); ++ci) {
        const std::size_t c = centres[ci];
        require(c < n, "a centre that is not a leaf");
        // The dc-distance from c: the leaves of each sibling on c's path to the root meet c at the parent's height.
        std::fill(dist.begin(), dist.end(), INF);
        // The sibling subtrees along the path are disjoint and, together with c, make up the
        // root's leaves, so each leaf is written at most once. Leaves outside that tree stay at
        // infinity.
        for (std::size_t u = c; tree.parent[u] != NONE; u = tree.parent[u]) {
            const std::size_t p = tree.parent[u];
            const std::size_t sibling = tree.children[p][0] == u ? tree.children[p][1] : tree.children[p][0];
            for (std::size_t t = tree.span[sibling][0]; t < tree.span[sibling][1]; ++t) {
                dist[tree.leaf_order[t]] = tree.height[p];
            }
        }
        // c lies in none of the sibling spans, so its own distance has to be set here.
        dist[c] = 0.0;
        for (std::size_t x = 0; x < n; ++x) {
            // Label 0 and an infinite best are the starting point, so a leaf infinitely far from
            // every centre always takes the tie branch and is placed by the means alone.
            if (best[x] > dist[x]) {
                best[x] = dist[x];
                label[x] = ci;
            } else if (best[x] == dist[x] &&
                       distance.squared(x, c) < distance.squared(x, centres[static_cast<std::size_t>(label[x])])) {
                label[x] = ci;
            }
        }
    }
    return label;
}

template <class F>
DcClustering DcLeaves<F>::dc_clustering(std::span<const F> leaves, std::uint64_t k, DcObjective objective,
                                        std::uint64_t min_samples, std::uint64_t graph_degree, std::uint64_t seed) {
    const std::size_t n = leaves.size();
    DcClustering out;
    if (n == 0) return out;
    const std::size_t clusters = k == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
    // Answered without a tree. This also covers a single leaf, and it guarantees the k < n that
    // `k_center` requires.
    if (clusters == n) {
        out.labels.resize(n);
        std::iota(out.labels.begin(), out.labels.end(), std::uint64_t{0});
        out.centers.resize(n);
        std::iota(out.centers.begin(), out.centers.end(), std::size_t{0});
        return out;
    }
    const hdbscan::LeafPoints points = hdbscan::leaf_points(leaves);
    hdbscan::ReachabilityMst tree = hdbscan::mutual_reachability(points, min_samples, graph_degree, seed);
    if (objective == DcObjective::Center) return k_center(n, clusters, tree.edges, points.weights);
    // Leaf distances that overflow can leave a forest; its components are taken as infinitely far apart, so the
    // dc-tree still spans every leaf.
    hdbscan::join_components(n, tree.edges, INF);
    const Dendrogram dc_tree = dcdist::dendrogram(n, points.weights, tree.edges);
    auto [centres, cost] = k_median(dc_tree, clusters);
    // Labels are positions in `centres`, so the list must reach the result in this same order, and
    // is moved there only after `assign` has read it.
    out.labels = assign(dc_tree, centres, points);
    out.centers = std::move(centres);
    out.objective = cost;
    return out;
}

// ----- instantiations -----

SORVAN_INSTANTIATE_FOR_LEAVES(DcLeaves)

}  // namespace sorvan::dcdist
