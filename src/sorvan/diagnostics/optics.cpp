/*
 * Turns a spanning tree over the leaves into a visiting order with the cost of reaching each leaf.
 * The edges are packed into adjacency lists, and a heap then grows the visited set by its cheapest
 * outgoing edge, restarting at the lowest unvisited leaf when it runs dry. The leaf readout builds
 * the tree first and handles a single leaf itself, because the walk refuses fewer than two.
 */
#include "optics.hpp"

#include <algorithm>
#include <limits>

#include "../base/fault.hpp"
#include "../summary/feature_kinds.hpp"

namespace sorvan::optics {
namespace {

// Ordering uses the integer key, so it stays well defined for a NaN weight; the original value is
// kept for output.
struct Entry {
    std::int64_t key;  // the reachability in total order
    std::size_t leaf;
    double reach;
};

// The heap keeps the least (key, leaf) on top.
bool after(const Entry& x, const Entry& y) noexcept { return x.key != y.key ? x.key > y.key : x.leaf > y.leaf; }

}  // namespace

std::pair<std::vector<std::size_t>, std::vector<double>> prim_order(std::size_t n,
                                                                    std::span<const hdbscan::MstEdge> edges) {
    require(n >= 2, "the OPTICS order needs two leaves");
    // Adjacency lists back to back; list a holds its edges in edge order.
    std::vector<std::size_t> offset(n + 1, 0);
    for (const hdbscan::MstEdge& e : edges) {
        require(e.a < n && e.b < n, "edge end out of range");
        ++offset[e.a + 1];
        ++offset[e.b + 1];
    }
    // Prefix sums turn the counts into list starts. For n = 3 with edges 0-1 and 0-2, the counts
    // 0, 2, 1, 1 become 0, 2, 3, 4, so leaf 0 owns slots 0 and 1.
    for (std::size_t i = 0; i < n; ++i) offset[i + 1] += offset[i];
    std::vector<std::pair<std::size_t, double>> adjacent(offset[n]);
    std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
    for (const hdbscan::MstEdge& e : edges) {
        adjacent[fill[e.a]++] = {e.b, e.weight};
        adjacent[fill[e.b]++] = {e.a, e.weight};
    }

    std::pair<std::vector<std::size_t>, std::vector<double>> out;
    auto& [order, reach] = out;
    order.reserve(n);
    reach.reserve(n);
    std::vector<char> visited(n, 0);
    std::vector<Entry> heap;
    const auto push = [&](double r, std::size_t leaf) {
        heap.push_back(Entry{knn::detail::total_key(r), leaf, r});
        std::push_heap(heap.begin(), heap.end(), after);
    };
    // This index only moves forward. Its search needs no bound check, as fewer than n ordered
    // leaves means an unvisited one remains.
    std::size_t scan = 0;
    while (order.size() < n) {
        while (visited[scan]) ++scan;
        push(std::numeric_limits<double>::infinity(), scan);
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), after);
            const Entry top = heap.back();
            heap.pop_back();
            if (visited[top.leaf]) continue;  // a stale entry: the leaf was reached more cheaply before
            visited[top.leaf] = 1;
            order.push_back(top.leaf);
            reach.push_back(top.reach);
            for (std::size_t t = offset[top.leaf]; t < offset[top.leaf + 1]; ++t) {
                // A leaf may be queued several times instead of having its key lowered. With edges
                // 0-1 of weight 5 and 0-2 of weight 1, the order is 0, 2, 1 with reaches inf, 1,
                // 5.
                if (!visited[adjacent[t].first]) push(adjacent[t].second, adjacent[t].first);
            }
        }
    }
    return out;
}

template <class F>
Readout OpticsLeaves<F>::reachability(std::span<const F> leaves, std::uint64_t min_samples, std::uint64_t graph_degree,
                                      std::uint64_t seed) {
    const std::size_t n = leaves.size();
    hdbscan::LeafPoints points = hdbscan::leaf_points(leaves);
    Readout out;
    if (n == 1) {
        out.order = {0};
        out.reachability = {std::numeric_limits<double>::infinity()};
        out.core_distances = {0.0};
    } else if (n >= 2) {
        // The core distances stay in leaf order while the reachabilities follow the walk, so
        // reachability[i] belongs with core_distances[order[i]].
        hdbscan::ReachabilityMst tree = hdbscan::mutual_reachability(points, min_samples, graph_degree, seed);
        auto [order, reach] = prim_order(n, tree.edges);
        out.order.assign(order.begin(), order.end());
        out.reachability = std::move(reach);
        out.core_distances = std::move(tree.core_distances);
    }
    // Moved out last, because the tree construction above still takes the points.
    out.weights = std::move(points.weights);
    return out;
}

SORVAN_INSTANTIATE_FOR_LEAVES(OpticsLeaves)

}  // namespace sorvan::optics
