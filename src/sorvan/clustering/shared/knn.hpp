#pragma once
// Approximate k-nearest-neighbour graphs without any n x n structure: a navigable small-world graph grown one node
// at a time.
//
// Nodes are inserted in index order. Node q finds its nearest earlier nodes by a bounded best-first beam search
// (`search`) from node 0 and from one random earlier node, links to the first k results in both directions (each
// node keeps at most its k nearest links, sorted by distance) and adds three random long-range links to earlier
// nodes. `build` returns per node its near links followed by its long-range links; `symmetrise` makes the relation
// symmetric and drops repeats.
//
// Entry point for callers that only want the graph: `approximate_neighbours(n, k, seed, distance)`, the symmetric
// neighbour lists of `build` + `symmetrise` with k clamped into [1, max(n - 1, 1)]. The distance is any callable
// (a, b) -> double over node indices; the graph heads pass the Euclidean distance between leaf means, the density
// heads their own. Everything runs on the calling thread, polling for an interrupt every few hundred nodes, and the
// same inputs and seed give the same lists.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../../base/fault.hpp"
#include "../../base/interrupt.hpp"
#include "../../base/random.hpp"

namespace sorvan::knn {

// Expansions one search may make before it stops.
inline constexpr std::size_t MAX_EXPANSIONS = 64;
// Random long-range links each new node adds.
inline constexpr std::size_t LONG_LINKS = 3;

// A neighbour and its distance.
struct Neighbour {
    std::size_t index = 0;
    double distance = 0.0;
    bool operator==(const Neighbour&) const = default;
};

// One list of neighbours per node, stored back to back: list i is pairs[offsets[i], offsets[i + 1]).
struct NeighbourLists {
    std::vector<std::size_t> offsets{0};
    std::vector<Neighbour> pairs;

    std::size_t size() const noexcept { return offsets.size() - 1; }
    std::span<const Neighbour> list(std::size_t i) const noexcept {
        return std::span<const Neighbour>(pairs).subspan(offsets[i], offsets[i + 1] - offsets[i]);
    }
};

// A distance function over node indices.
template <class D>
concept Distance = std::invocable<D&, std::size_t, std::size_t> &&
                   std::convertible_to<std::invoke_result_t<D&, std::size_t, std::size_t>, double>;

namespace detail {

// A key whose signed order is the IEEE total order of the doubles (-NaN < -inf < ... < -0 < +0 < ... < +NaN).
inline std::int64_t total_key(double x) noexcept {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Distance in total order, then index.
inline bool before(const Neighbour& a, const Neighbour& b) noexcept {
    const std::int64_t ka = total_key(a.distance), kb = total_key(b.distance);
    return ka != kb ? ka < kb : a.index < b.index;
}

}  // namespace detail

// The graph under construction: per node at most k near links sorted by distance, and the long-range links (stored
// at both ends; repeats allowed).
class Graph {
public:
    Graph(std::size_t n, std::size_t k) : k_(k), near_(n * k), near_count_(n, 0), links_(n) {}

    std::size_t size() const noexcept { return near_count_.size(); }
    std::size_t k() const noexcept { return k_; }
    std::span<const Neighbour> near(std::size_t a) const noexcept {
        return std::span<const Neighbour>(near_).subspan(a * k_, near_count_[a]);
    }
    std::span<const std::size_t> links(std::size_t a) const noexcept { return links_[a]; }

    // Puts p into a's near links unless p.index is there already: before the first link whose distance is not less
    // than p.distance, then cut to k links. A p farther than all k links of a full list goes nowhere.
    void insert_near(std::size_t a, Neighbour p);
    void link(std::size_t a, std::size_t b) {
        links_[a].push_back(b);
        links_[b].push_back(a);
    }

private:
    std::size_t k_;
    std::vector<Neighbour> near_;  // k slots per node
    std::vector<std::size_t> near_count_;
    std::vector<std::vector<std::size_t>> links_;
};

// What one build's searches share: visited flags (clear between searches, cleared through the touched list) and
// the two heaps' storage.
struct Scratch {
    explicit Scratch(std::size_t n) : visited(n, 0) {}
    std::vector<char> visited;
    std::vector<std::size_t> touched;
    std::vector<Neighbour> candidates;  // min-heap
    std::vector<Neighbour> results;     // max-heap
    std::size_t measured = 0;           // distances taken, for the polls of `build`
};

// One beam search for node q over the graph built so far, from node 0 and node e: at most ef results, ascending by
// distance (total order) and then index. Stops when the nearest candidate is farther than the farthest of ef
// results, when no candidate is left, or after MAX_EXPANSIONS expansions. Leaves the visited flags clear.
template <Distance D>
std::vector<Neighbour> search(const Graph& graph, std::size_t q, std::size_t e, std::size_t ef, D&& distance,
                              Scratch& scratch);

// The graph over n nodes with at most k near links per node (k >= 1), grown from the SplitMix64 state `seed`:
// node q = 1 .. n - 1 draws its entry node, then its three long-range links, four outputs in all. List a holds a's
// near links (ascending distance) and then one pair per long-range link, in link order, repeats included. `width`:
// the values one distance reads, so that the searches of wide points poll by the values they read.
template <Distance D>
NeighbourLists build(std::size_t n, std::size_t k, std::uint64_t seed, D&& distance, std::size_t width = 1);

// Every pair listed at both ends once: each list ascending by distance (total order), then index, without repeats.
NeighbourLists symmetrise(const NeighbourLists& lists);

// The symmetric approximate kNN graph of n nodes: `symmetrise(build(n, k', seed, distance))` with k' = k clamped
// into [1, max(n - 1, 1)]. Every node i >= 1 is linked to at least one earlier node, so the graph is connected.
template <Distance D>
NeighbourLists approximate_neighbours(std::size_t n, std::size_t k, std::uint64_t seed, D&& distance,
                                      std::size_t width = 1) {
    const std::size_t top = n > 1 ? n - 1 : 1;
    return symmetrise(build(n, std::clamp<std::size_t>(k, 1, top), seed, distance, width));
}

// ----- templates -----

template <Distance D>
std::vector<Neighbour> search(const Graph& graph, std::size_t q, std::size_t e, std::size_t ef, D&& distance,
                              Scratch& scratch) {
    // The candidate heap keeps its nearest on top, the result heap its farthest.
    const auto farther = [](const Neighbour& a, const Neighbour& b) { return detail::before(b, a); };
    const auto nearer = [](const Neighbour& a, const Neighbour& b) { return detail::before(a, b); };
    auto& cand = scratch.candidates;
    auto& res = scratch.results;
    cand.clear();
    res.clear();
    const auto visit = [&](std::size_t node) {
        scratch.visited[node] = 1;
        scratch.touched.push_back(node);
        ++scratch.measured;
        return Neighbour{node, static_cast<double>(distance(q, node))};
    };
    const auto push = [&](Neighbour p) {
        cand.push_back(p);
        std::push_heap(cand.begin(), cand.end(), farther);
        res.push_back(p);
        std::push_heap(res.begin(), res.end(), nearer);
    };
    for (const std::size_t entry : {std::size_t{0}, e}) {
        if (!scratch.visited[entry]) push(visit(entry));
    }
    std::size_t expansions = 0;
    while (!cand.empty()) {
        std::pop_heap(cand.begin(), cand.end(), farther);
        const Neighbour c = cand.back();
        cand.pop_back();
        if (res.size() >= ef && c.distance > res.front().distance) break;
        if (expansions == MAX_EXPANSIONS) break;
        ++expansions;
        const auto consider = [&](std::size_t node) {
            if (scratch.visited[node]) return;
            const Neighbour p = visit(node);
            // Plain comparison: a NaN distance never enters a full set, nor does a tie with the farthest result.
            if (res.size() >= ef && !(p.distance < res.front().distance)) return;
            push(p);
            if (res.size() > ef) {
                std::pop_heap(res.begin(), res.end(), nearer);
                res.pop_back();
            }
        };
        for (const Neighbour& p : graph.near(c.index)) consider(p.index);
        for (const std::size_t r : graph.links(c.index)) consider(r);
    }
    std::vector<Neighbour> out(res.begin(), res.end());
    std::sort(out.begin(), out.end(), detail::before);  // distinct indices: any sort gives this order
    for (const std::size_t node : scratch.touched) scratch.visited[node] = 0;
    scratch.touched.clear();
    return out;
}

template <Distance D>
NeighbourLists build(std::size_t n, std::size_t k, std::uint64_t seed, D&& distance, std::size_t width) {
    require(k >= 1, "knn::build needs k >= 1");
    Graph graph(n, k);
    Scratch scratch(n);
    SplitMix64 rng(seed);
    const std::size_t ef = std::min(2 * k, n);
    interrupt::Work work;
    for (std::size_t q = 1; q < n; ++q) {
        interrupt::poll_row(q);
        work(scratch.measured * width);
        scratch.measured = 0;
        const std::size_t entry = static_cast<std::size_t>(rng.below(q));
        const std::vector<Neighbour> found = search(graph, q, entry, ef, distance, scratch);
        const std::size_t take = std::min(k, found.size());
        for (std::size_t t = 0; t < take; ++t) {
            graph.insert_near(q, found[t]);
            graph.insert_near(found[t].index, Neighbour{q, found[t].distance});
        }
        for (std::size_t l = 0; l < LONG_LINKS; ++l) graph.link(q, static_cast<std::size_t>(rng.below(q)));
    }
    NeighbourLists out;
    out.offsets.reserve(n + 1);
    for (std::size_t a = 0; a < n; ++a) {
        const auto near = graph.near(a);
        out.pairs.insert(out.pairs.end(), near.begin(), near.end());
        for (const std::size_t r : graph.links(a)) out.pairs.push_back({r, static_cast<double>(distance(a, r))});
        out.offsets.push_back(out.pairs.size());
    }
    return out;
}

}  // namespace sorvan::knn
