#include "hdbscan.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/memory.hpp"
#include "../base/pool.hpp"
#include "../base/union_find.hpp"
#include "../summary/feature_kinds.hpp"
#include "../io/text.hpp"

namespace sorvan::hdbscan {
namespace {

// The core distances are computed in blocks of leaves that share one scratch list.
constexpr std::size_t CORE_BLOCK = 32;
// A Prim step relaxes the leaves outside the tree in blocks of this many, each finding its own best candidate.
constexpr std::size_t RELAX_BLOCK = 256;
// The first prefix of a leaf's distance list that is sorted; it doubles until the weights reach m.
constexpr std::size_t FIRST_PREFIX = 16;

constexpr double INF = std::numeric_limits<double>::infinity();

// A leaf at some distance, keyed by the distance in total order; (key, index) is the order of a stable sort by
// distance over leaves listed in index order.
struct Near {
    std::int64_t key;
    std::size_t index;
    double distance;
};

bool nearer(const Near& x, const Near& y) noexcept { return x.key != y.key ? x.key < y.key : x.index < y.index; }

// Leaf i's core distance. Only the prefix of the distance list that the walk reaches is sorted: a partial sort
// puts exactly the leaves of the full stable sort there, in its order, so the sum runs as over the sorted list.
double core_distance(const LeafDistance& distance, std::span<const double> weights, double m, std::size_t i,
                     std::vector<Near>& list) {
    // Every leaf sorted before i lies at distance 0 too, so a leaf that reaches m alone has core distance 0.
    if (weights[i] >= m) return 0.0;
    const std::size_t n = distance.size();
    list.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double d = j == i ? 0.0 : distance(i, j);
        list[j] = Near{knn::detail::total_key(d), j, d};
    }
    double sum = 0.0;
    std::size_t done = 0;
    std::size_t upto = std::min(n, FIRST_PREFIX);
    for (;;) {
        std::partial_sort(list.begin() + static_cast<std::ptrdiff_t>(done),
                          list.begin() + static_cast<std::ptrdiff_t>(upto), list.end(), nearer);
        for (std::size_t t = done; t < upto; ++t) {
            sum = sum + weights[list[t].index];
            if (sum >= m) return list[t].distance;
        }
        if (upto == n) return list[n - 1].distance;
        done = upto;
        upto = std::min(n, 2 * upto);
    }
}

// A leaf outside the tree that could join next: the least key, then the lowest index; `at` is its place in the
// list of outside leaves. A key of +inf or NaN is no candidate.
struct Candidate {
    double key = INF;
    std::size_t leaf = NONE;
    std::size_t at = NONE;

    void offer(double k, std::size_t j, std::size_t t) noexcept {
        if (k < key || (leaf != NONE && k == key && j < leaf)) *this = Candidate{k, j, t};
    }
    void offer(const Candidate& c) noexcept {
        if (c.leaf != NONE) offer(c.key, c.leaf, c.at);
    }
};

// Saturating conversion of a non-negative count held in a double.
std::uint64_t saturated_count(double q) noexcept {
    if (!(q > 0.0)) return 0;
    if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(q);
}

// The kNN degree: enough leaves of mean weight to reach min_samples, at least graph_degree, at most n - 1.
std::size_t graph_degree_for(std::span<const double> weights, std::uint64_t min_samples, std::uint64_t graph_degree) {
    const std::size_t n = weights.size();
    double total = 0.0;
    for (const double w : weights) total = total + w;
    const double mean = total / static_cast<double>(n);
    const std::uint64_t by_weight =
        mean > 0.0 ? saturated_count(std::ceil(static_cast<double>(min_samples) / mean)) : min_samples;
    return static_cast<std::size_t>(std::min<std::uint64_t>(std::max(graph_degree, by_weight), n - 1));
}

// The kNN graph holds k neighbours of every leaf five times over at its peak (the lists the graph gives, each pair
// entered at both ends, and their symmetric form): a degree whose lists the process cannot hold is refused before
// they are allocated.
void refuse_lists_beyond_room(std::size_t n, std::size_t k, std::uint64_t min_samples, std::uint64_t graph_degree) {
    const double bytes =
        5.0 * static_cast<double>(n) * static_cast<double>(k) * static_cast<double>(sizeof(knn::Neighbour));
    const std::optional<std::uint64_t> room = memory::available();
    if (!room || bytes <= static_cast<double>(*room)) return;
    const bool by_degree = k == std::min<std::uint64_t>(graph_degree, n - 1);
    throw AllocationRefused(
        "graph_degree=" + std::to_string(graph_degree) +
        (by_degree ? "" : " with min_samples=" + std::to_string(min_samples)) + " links each of the " +
        std::to_string(n) + " leaves to " + std::to_string(k) + " neighbours, whose lists would take " +
        io::bytes_text(bytes, io::ByteUnits::Decimal) + ", more than the " +
        io::bytes_text(static_cast<double>(*room), io::ByteUnits::Decimal) + " this process may take. Lower " +
        (by_degree ? "graph_degree" : "min_samples") + ", or set graph_degree=0 for the exact tree over every pair.");
}

// The leaves under a dendrogram node, second child's subtree first.
void leaves_under(const Dendrogram& d, std::size_t node, std::size_t n, std::vector<std::size_t>& stack,
                  std::vector<std::size_t>& out) {
    out.clear();
    stack.assign(1, node);
    while (!stack.empty()) {
        const std::size_t v = stack.back();
        stack.pop_back();
        if (v < n) {
            out.push_back(v);
        } else {
            stack.push_back(d.children[v][0]);
            stack.push_back(d.children[v][1]);
        }
    }
}

}  // namespace

bool edge_before(const MstEdge& x, const MstEdge& y) noexcept {
    const std::int64_t kx = knn::detail::total_key(x.weight), ky = knn::detail::total_key(y.weight);
    if (kx != ky) return kx < ky;
    return x.a != y.a ? x.a < y.a : x.b < y.b;
}

template <class F>
LeafPoints HdbscanLeaves<F>::leaf_points(std::span<const F> leaves) {
    using T = typename F::Scalar;
    LeafPoints p;
    p.dim = leaves.empty() ? 0 : leaves[0].mean.size();
    p.means.reserve(leaves.size() * p.dim);
    p.weights.reserve(leaves.size());
    for (const F& leaf : leaves) {
        interrupt::poll_row(p.weights.size(), p.dim);
        require(leaf.mean.size() == p.dim, "leaf means of different lengths");
        p.means.insert(p.means.end(), leaf.mean.begin(), leaf.mean.end());
        p.weights.push_back(static_cast<double>(static_cast<T>(leaf.w)));
    }
    return p;
}

LeafDistance::LeafDistance(const LeafPoints& points)
    : points_(&points), vector_(kernels::vector_path(points.dim)) {}

double LeafDistance::squared(std::size_t a, std::size_t b) const {
    const std::span<const double> x = points_->mean(a), y = points_->mean(b);
    if (vector_) return kernels::simd_sq_euclidean<double>(x, y);
    return kernels::scalar_sq_euclidean<double>(x, y);
}

std::vector<double> core_distances(const LeafDistance& distance, std::span<const double> weights, double m) {
    const std::size_t n = distance.size();
    require(weights.size() >= n, "fewer weights than leaves");
    std::vector<double> core(n);
    const auto block = [&](std::size_t b) {
        std::vector<Near> list;
        const std::size_t last = std::min(n, (b + 1) * CORE_BLOCK);
        const interrupt::RowPolls polls(n * distance.dim());
        for (std::size_t i = b * CORE_BLOCK; i < last; ++i) {
            // A core distance measures every other leaf.
            polls(i - b * CORE_BLOCK + 1);
            core[i] = core_distance(distance, weights, m, i, list);
        }
    };
    const std::size_t blocks = (n + CORE_BLOCK - 1) / CORE_BLOCK;
    if (n >= PARALLEL_MIN_LEAVES) {
        pool::for_each(blocks, block);
    } else {
        for (std::size_t b = 0; b < blocks; ++b) block(b);
    }
    return core;
}

std::vector<MstEdge> prim_complete(const LeafDistance& distance, std::span<const double> core) {
    const std::size_t n = distance.size();
    require(core.size() >= n, "fewer core distances than leaves");
    std::vector<MstEdge> edges;
    if (n == 0) return edges;
    edges.reserve(n - 1);
    std::vector<double> key(n, INF);
    std::vector<std::size_t> parent(n, NONE);
    // The leaves outside the tree, in no particular order: the choice is by (key, index) alone.
    std::vector<std::size_t> outside(n);
    std::iota(outside.begin(), outside.end(), std::size_t{0});
    std::vector<Candidate> block_best;
    Candidate next{0.0, 0, 0};  // leaf 0 starts the tree
    while (next.leaf != NONE) {
        interrupt::poll();
        const std::size_t u = next.leaf;
        outside[next.at] = outside.back();
        outside.pop_back();
        if (parent[u] != NONE) edges.push_back(MstEdge{key[u], parent[u], u});
        // Relax every outside leaf against u and find the next leaf in the same pass. Each slot is written by its
        // own block only, and the blocks' candidates are combined in block order, so the outcome is the
        // sequential one.
        const std::size_t blocks = (outside.size() + RELAX_BLOCK - 1) / RELAX_BLOCK;
        block_best.assign(blocks, Candidate{});
        const auto relax = [&](std::size_t b) {
            Candidate best;
            const std::size_t last = std::min(outside.size(), (b + 1) * RELAX_BLOCK);
            // A block of wide leaves in runs between polls; one run, without a poll, for narrow ones.
            interrupt::for_runs(b * RELAX_BLOCK, last, distance.dim(), [&](std::size_t first, std::size_t end) {
                for (std::size_t t = first; t < end; ++t) {
                    const std::size_t j = outside[t];
                    const double w = mutual_weight(core[u], core[j], distance(u, j));
                    if (w < key[j]) {
                        key[j] = w;
                        parent[j] = u;
                    }
                    best.offer(key[j], j, t);
                }
            });
            block_best[b] = best;
        };
        if (outside.size() >= PARALLEL_MIN_LEAVES) {
            pool::for_each(blocks, relax);
        } else {
            for (std::size_t b = 0; b < blocks; ++b) relax(b);
        }
        next = Candidate{};
        for (const Candidate& c : block_best) next.offer(c);
    }
    return edges;
}

std::vector<double> graph_core_distances(const knn::NeighbourLists& lists, std::span<const double> weights,
                                         double m) {
    const std::size_t n = lists.size();
    require(weights.size() >= n, "fewer weights than leaves");
    std::vector<double> core(n, 0.0);
    for (std::size_t c = 0; c < n; ++c) {
        double sum = weights[c];
        if (sum >= m) continue;
        for (const knn::Neighbour& p : lists.list(c)) {
            sum = sum + weights[p.index];
            core[c] = p.distance;  // the farthest neighbour when the sum never reaches m
            if (sum >= m) break;
        }
    }
    return core;
}

std::vector<MstEdge> mst_over_graph(const knn::NeighbourLists& lists, const LeafDistance& distance,
                                    std::span<const double> core) {
    const std::size_t n = lists.size();
    std::vector<MstEdge> candidates;
    double heaviest = 0.0;
    interrupt::Work work;
    for (std::size_t c = 0; c < n; ++c) {
        work(lists.list(c).size() * distance.dim());
        for (const knn::Neighbour& p : lists.list(c)) {
            if (c >= p.index) continue;
            const double w = mutual_weight(core[c], core[p.index], distance(c, p.index));
            candidates.push_back(MstEdge{w, c, p.index});
            heaviest = std::max(heaviest, w);
        }
    }
    std::sort(candidates.begin(), candidates.end(), edge_before);  // distinct (a, b): the stable order
    std::vector<MstEdge> edges;
    edges.reserve(n > 0 ? n - 1 : 0);
    UnionFind sets(n);
    for (const MstEdge& e : candidates) {
        if (sets.find(e.a) == sets.find(e.b)) continue;
        sets.unite(e.a, e.b);  // on equal ranks b's root goes under a's
        edges.push_back(e);
    }
    // The graph is connected by construction; the join only guards that promise.
    join_components(n, edges, heaviest);
    return edges;
}

void join_components(std::size_t n, std::vector<MstEdge>& edges, double weight) {
    if (n == 0 || edges.size() + 1 >= n) return;
    UnionFind sets(n);
    for (const MstEdge& e : edges) sets.unite(e.a, e.b);
    for (std::size_t i = 1; i < n; ++i) {
        if (sets.find(i) == sets.find(0)) continue;
        edges.push_back(MstEdge{weight, 0, i});
        sets.unite(0, i);
    }
}

ReachabilityMst mutual_reachability(const LeafPoints& points, std::uint64_t min_samples, std::uint64_t graph_degree,
                                    std::uint64_t seed) {
    const std::size_t n = points.size();
    require(points.means.size() == n * points.dim, "one mean per leaf");
    const double m = static_cast<double>(std::max<std::uint64_t>(min_samples, 1));
    const LeafDistance distance(points);
    ReachabilityMst out;
    if (graph_degree == 0) {
        out.core_distances = core_distances(distance, points.weights, m);
        out.edges = prim_complete(distance, out.core_distances);
        return out;
    }
    require(n >= 2, "the kNN-graph spanning tree needs at least two leaves");
    const std::size_t k = graph_degree_for(points.weights, min_samples, graph_degree);
    refuse_lists_beyond_room(n, k, min_samples, graph_degree);
    const knn::NeighbourLists lists = knn::approximate_neighbours(n, k, seed, distance, points.dim);
    out.core_distances = graph_core_distances(lists, points.weights, m);
    out.edges = mst_over_graph(lists, distance, out.core_distances);
    return out;
}

Dendrogram dendrogram(std::size_t n, std::span<const double> weights, std::span<const MstEdge> ordered) {
    require(weights.size() >= n, "fewer weights than leaves");
    Dendrogram d;
    const std::size_t slots = n + std::min(ordered.size(), n > 0 ? n - 1 : 0);
    d.children.reserve(slots);
    d.height.reserve(slots);
    d.weight.reserve(slots);
    for (std::size_t i = 0; i < n; ++i) {
        d.children.push_back({NONE, NONE});
        d.height.push_back(0.0);
        d.weight.push_back(weights[i]);
    }
    UnionFind sets(n);
    std::vector<std::size_t> node_of(n);  // per set root, the node that stands for its component
    std::iota(node_of.begin(), node_of.end(), std::size_t{0});
    for (const MstEdge& e : ordered) {
        require(e.a < n && e.b < n, "edge end out of range");
        const std::size_t ra = sets.find(e.a), rb = sets.find(e.b);
        if (ra == rb) {
            ++d.skipped;
            continue;
        }
        const std::size_t first = node_of[ra], second = node_of[rb];
        d.children.push_back({first, second});
        d.height.push_back(e.weight);
        d.weight.push_back(d.weight[first] + d.weight[second]);
        sets.unite(ra, rb);
        node_of[sets.find(ra)] = d.size() - 1;
    }
    return d;
}

Hdbscan from_mst(std::size_t n, std::span<const double> weights, std::vector<MstEdge>&& edges,
                 std::uint64_t min_cluster_size) {
    require(weights.size() >= n, "fewer weights than leaves");
    require(n >= 1, "the hierarchy needs a leaf");
    for (const MstEdge& e : edges) require(!std::isnan(e.weight), "a spanning-tree edge of NaN weight");
    std::stable_sort(edges.begin(), edges.end(),
                     [](const MstEdge& x, const MstEdge& y) { return x.weight < y.weight; });
    const Dendrogram d = dendrogram(n, weights, edges);
    require(d.skipped == 0, "the spanning-tree edges hold a cycle");
    std::vector<MstEdge>().swap(edges);

    Hdbscan out;
    out.min_cluster_weight = static_cast<double>(min_cluster_size);
    const double least = out.min_cluster_weight;
    const std::size_t root = d.size() - 1;  // the last merge, or leaf n - 1 without edges

    // The condensed tree. A split creates two clusters at once, so a cluster has no children or exactly two,
    // numbered first_child and first_child + 1.
    std::vector<double> birth{0.0};
    std::vector<double> mass{d.weight[root]};
    std::vector<double> stability{0.0};
    std::vector<std::size_t> first_child{NONE};
    std::vector<std::size_t> parent{NONE};
    // The cluster a node opens, for the root and the two children of every split.
    std::vector<std::size_t> opens(d.size(), NONE);
    opens[root] = 0;
    std::vector<char> visited(d.size(), 0);
    std::vector<std::pair<std::size_t, std::size_t>> work{{root, 0}};
    std::vector<std::size_t> stack, fallen;
    const auto fall_out = [&](std::size_t node, std::size_t c, double lambda) {
        leaves_under(d, node, n, stack, fallen);
        for (const std::size_t p : fallen) stability[c] += (lambda - birth[c]) * weights[p];
    };
    while (!work.empty()) {
        const auto [v, c] = work.back();
        work.pop_back();
        if (v < n || visited[v]) continue;
        visited[v] = 1;
        const double lambda = d.height[v] > 0.0 ? 1.0 / d.height[v] : INF;
        const auto [f, s] = d.children[v];
        const bool big_f = d.weight[f] >= least, big_s = d.weight[s] >= least;
        if (big_f && big_s) {
            stability[c] += (lambda - birth[c]) * d.weight[v];
            const std::size_t c1 = birth.size();
            for (const std::size_t child : {f, s}) {
                birth.push_back(lambda);
                mass.push_back(d.weight[child]);
                stability.push_back(0.0);
                first_child.push_back(NONE);
                parent.push_back(c);
                opens[child] = birth.size() - 1;
            }
            first_child[c] = c1;
            work.emplace_back(f, c1);
            work.emplace_back(s, c1 + 1);
        } else if (big_s) {
            fall_out(f, c, lambda);
            work.emplace_back(s, c);
        } else if (big_f) {
            fall_out(s, c, lambda);
            work.emplace_back(f, c);
        } else {
            fall_out(v, c, lambda);
        }
    }

    // Excess of mass, bottom-up (children carry higher numbers). A cluster chosen here may still be overruled by
    // a chosen ancestor; the pass after resolves that, which is the same as unselecting every descendant.
    const std::size_t clusters = birth.size();
    std::vector<double> subtree = stability;
    std::vector<char> chosen(clusters, 0);
    for (std::size_t c = clusters - 1; c >= 1; --c) {
        if (first_child[c] != NONE) {
            double sum = -0.0;
            sum = sum + subtree[first_child[c]];
            sum = sum + subtree[first_child[c] + 1];
            if (!(stability[c] >= sum)) {
                subtree[c] = sum;
                continue;
            }
        }
        chosen[c] = 1;
    }
    // Top-down: a cluster is selected when chosen with no chosen ancestor; its label passes to every descendant.
    std::vector<std::int64_t> label_of(clusters, -1);
    std::vector<char> covered(clusters, 0);
    for (std::size_t c = 1; c < clusters; ++c) {
        const std::size_t p = parent[c];
        covered[c] = covered[p] || chosen[p];
        if (chosen[c] && !covered[c]) {
            label_of[c] = static_cast<std::int64_t>(out.n_clusters++);
            const double held = stability[c] / (mass[c] * birth[c]);
            out.persistence.push_back(birth[c] > 0.0 && birth[c] < INF && mass[c] > 0.0 && !std::isnan(held) ? held
                                                                                                             : 0.0);
        } else {
            label_of[c] = label_of[p];
        }
    }

    // A leaf's deepest cluster is the one opened by its nearest opening ancestor; leaves outside the root's tree
    // stay in cluster 0. Parents have higher node ids than their children.
    std::vector<std::size_t> cluster_of(d.size(), NONE);
    cluster_of[root] = 0;
    for (std::size_t v = root + 1; v-- > n;) {
        if (cluster_of[v] == NONE) continue;
        for (const std::size_t child : d.children[v]) {
            cluster_of[child] = opens[child] != NONE ? opens[child] : cluster_of[v];
        }
    }
    out.labels.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.labels[i] = label_of[cluster_of[i] == NONE ? 0 : cluster_of[i]];
    return out;
}

template <class F>
HdbscanRun HdbscanLeaves<F>::hdbscan_run(std::span<const F> leaves, std::uint64_t min_samples,
                                         std::uint64_t min_cluster_size, std::uint64_t graph_degree,
                                         std::uint64_t seed) {
    const std::size_t n = leaves.size();
    HdbscanRun out;
    if (n < 2) {
        out.fit.min_cluster_weight = static_cast<double>(min_cluster_size);
        out.fit.labels.assign(n, 0);
        out.fit.n_clusters = n;
        out.fit.persistence.assign(n, 0.0);
        return out;
    }
    out.points = leaf_points(leaves);
    out.tree = mutual_reachability(out.points, min_samples, graph_degree, seed);
    out.fit = from_mst(n, out.points.weights, std::vector<MstEdge>(out.tree.edges), min_cluster_size);
    return out;
}

// ----- instantiations -----

SORVAN_INSTANTIATE_FOR_LEAVES(HdbscanLeaves)


}  // namespace sorvan::hdbscan
