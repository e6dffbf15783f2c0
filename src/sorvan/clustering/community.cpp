#include "community.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/random.hpp"
#include "../summary/feature_kinds.hpp"

namespace sorvan::community {
namespace {

// The refinement's visit order is drawn from the level's stream start with this tag.
constexpr std::uint64_t REFINE_TAG = 0x9E3779B9ULL;

// The graph of one level: node degrees include the weight of edges folded inside a node by earlier aggregations,
// sizes count the input nodes a node holds.
struct Level {
    graph::Adjacency<double> adjacency;
    std::vector<double> degree;
    std::vector<double> size;

    std::size_t nodes() const noexcept { return degree.size(); }
};

// What a community costs a node that joins it, with the node already taken out of its own community.
struct Quality {
    double resolution;
    bool cpm;
    double total;  // the level-0 degree sum, the same on every level

    double penalty(double community_degree, double community_size, double degree, double size) const noexcept {
        if (cpm) return (community_size * resolution) * size;
        return ((community_degree * resolution) * degree) / total;
    }
};

// The weight between the visited node and each community among its neighbours; reset per visit by an epoch stamp.
class Tally {
public:
    explicit Tally(std::size_t ids) : weight_(ids, 0.0), stamp_(ids, 0) {}

    void start() {
        ++epoch_;
        keys_.clear();
    }
    void add(std::size_t id, double w) {
        if (stamp_[id] != epoch_) {
            stamp_[id] = epoch_;
            weight_[id] = 0.0;
            keys_.push_back(id);
        }
        weight_[id] = weight_[id] + w;
    }
    bool empty() const noexcept { return keys_.empty(); }
    double weight(std::size_t id) const noexcept { return stamp_[id] == epoch_ ? weight_[id] : 0.0; }
    // The communities met, in ascending id, so the choice never depends on the order they were met in.
    std::span<const std::size_t> ascending() {
        std::sort(keys_.begin(), keys_.end());
        return keys_;
    }

private:
    std::vector<double> weight_;
    std::vector<std::uint64_t> stamp_;
    std::uint64_t epoch_ = 0;
    std::vector<std::size_t> keys_;
};

// 0 .. n - 1 shuffled by Fisher-Yates from the top, j = z mod i for i = n .. 2: n - 1 draws.
std::vector<std::size_t> shuffled_order(std::size_t n, std::uint64_t start) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    SplitMix64 rng(start);
    for (std::size_t i = n; i >= 2; --i) std::swap(order[i - 1], order[static_cast<std::size_t>(rng.below(i))]);
    return order;
}

std::size_t id_count(std::span<const std::uint64_t> ids) {
    return ids.empty() ? 0 : static_cast<std::size_t>(*std::max_element(ids.begin(), ids.end())) + 1;
}

// Moves nodes between communities, starting from `initial`, until a sweep moves none; the partition, relabelled.
std::vector<std::uint64_t> local_move(const Level& level, std::span<const std::uint64_t> initial,
                                      const Quality& quality, std::uint64_t start) {
    const std::size_t n = level.nodes();
    const std::size_t ids = id_count(initial);
    std::vector<double> community_degree(ids, 0.0), community_size(ids, 0.0);
    for (std::size_t v = 0; v < n; ++v) {
        community_degree[initial[v]] += level.degree[v];
        community_size[initial[v]] += level.size[v];
    }
    std::vector<std::uint64_t> community(initial.begin(), initial.end());
    const std::vector<std::size_t> order = shuffled_order(n, start);
    Tally tally(ids);
    for (std::size_t sweep = 0; sweep < MAX_SWEEPS; ++sweep) {
        interrupt::poll();
        bool moved = false;
        for (const std::size_t v : order) {
            const std::size_t c = community[v];
            tally.start();
            for (const graph::Link<double>& l : level.adjacency.list(v)) tally.add(community[l.node], l.weight);
            community_degree[c] -= level.degree[v];
            community_size[c] -= level.size[v];
            const auto gain = [&](std::size_t id) {
                return tally.weight(id) -
                       quality.penalty(community_degree[id], community_size[id], level.degree[v], level.size[v]);
            };
            std::size_t best = c;
            if (!tally.empty()) {
                const double stay = gain(c);
                double best_gain = stay;
                for (const std::size_t id : tally.ascending()) {
                    const double g = gain(id);
                    if (g > best_gain) {  // ties keep the earlier choice; NaN never wins
                        best = id;
                        best_gain = g;
                    }
                }
                const double scale = std::max(std::abs(best_gain), std::abs(stay));
                if (best != c && !(best_gain - stay > MOVE_TOLERANCE * scale)) best = c;
            }
            community_degree[best] += level.degree[v];
            community_size[best] += level.size[v];
            community[v] = best;
            moved = moved || best != c;
        }
        if (!moved) break;
    }
    return relabel(community);
}

// Within each community of `partition`, every node still alone joins the refined community of largest positive
// gain among its neighbours in the same community, in one shuffled pass; the refined ids, relabelled.
std::vector<std::uint64_t> refine(const Level& level, std::span<const std::uint64_t> partition,
                                  const Quality& quality, std::uint64_t start) {
    const std::size_t n = level.nodes();
    std::vector<std::uint64_t> refined(n);
    std::iota(refined.begin(), refined.end(), std::uint64_t{0});
    std::vector<char> singleton(n, 1);
    std::vector<double> refined_degree(level.degree), refined_size(level.size);
    const std::vector<std::size_t> order = shuffled_order(n, start);
    Tally tally(n);
    for (const std::size_t v : order) {
        if (!singleton[v]) continue;
        tally.start();
        for (const graph::Link<double>& l : level.adjacency.list(v)) {
            if (partition[l.node] == partition[v]) tally.add(refined[l.node], l.weight);
        }
        const std::size_t own = refined[v];
        refined_degree[own] -= level.degree[v];
        refined_size[own] -= level.size[v];
        std::size_t best = own;
        double best_gain = 0.0;  // staying alone
        for (const std::size_t id : tally.ascending()) {
            const double penalty =
                quality.penalty(refined_degree[id], refined_size[id], level.degree[v], level.size[v]);
            const double g = tally.weight(id) - penalty;
            if (g > best_gain) {
                best = id;
                best_gain = g;
            }
        }
        refined_degree[best] += level.degree[v];
        refined_size[best] += level.size[v];
        if (best != own) {
            refined[v] = best;
            singleton[best] = 0;  // its founder stays where it is
        }
    }
    return relabel(refined);
}

// The next level: one node per refined community, starting in the community its members had; edges inside a node
// are dropped (their weight stays in its degree), parallel edges summed in the order they are met.
Level aggregate(const Level& level, std::span<const std::uint64_t> refined, std::span<const std::uint64_t> partition,
                std::size_t next_nodes, std::vector<std::uint64_t>& next_initial) {
    const std::size_t n = level.nodes();
    Level next;
    next.degree.assign(next_nodes, 0.0);
    next.size.assign(next_nodes, 0.0);
    std::vector<std::uint64_t> initial(next_nodes, 0);
    // The old nodes grouped by their new node, in ascending order within each group.
    std::vector<std::size_t> first(next_nodes + 1, 0);
    for (std::size_t v = 0; v < n; ++v) ++first[refined[v] + 1];
    for (std::size_t r = 0; r < next_nodes; ++r) first[r + 1] += first[r];
    std::vector<std::size_t> members(n);
    std::vector<std::size_t> at(first.begin(), first.end() - 1);
    for (std::size_t v = 0; v < n; ++v) {
        const std::size_t r = refined[v];
        members[at[r]++] = v;
        next.degree[r] += level.degree[v];
        next.size[r] += level.size[v];
        initial[r] = partition[v];
    }
    Tally tally(next_nodes);
    for (std::size_t r = 0; r < next_nodes; ++r) {
        tally.start();
        for (std::size_t t = first[r]; t < first[r + 1]; ++t) {
            for (const graph::Link<double>& l : level.adjacency.list(members[t])) {
                if (refined[l.node] != r) tally.add(refined[l.node], l.weight);
            }
        }
        for (const std::size_t s : tally.ascending()) next.adjacency.links.push_back({s, tally.weight(s)});
        next.adjacency.close_list();
    }
    next_initial = relabel(initial);
    return next;
}

}  // namespace

std::vector<std::uint64_t> relabel(std::span<const std::uint64_t> ids) {
    std::vector<std::uint64_t> out(ids.size());
    const std::uint64_t top = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
    constexpr std::uint64_t unseen = ~std::uint64_t{0};
    std::uint64_t next = 0;
    if (top < 2 * ids.size() + 64) {  // compact ids: a table, no hashing
        std::vector<std::uint64_t> table(top + 1, unseen);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::uint64_t& id = table[ids[i]];
            if (id == unseen) id = next++;
            out[i] = id;
        }
        return out;
    }
    std::unordered_map<std::uint64_t, std::uint64_t> table;
    table.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto [it, fresh] = table.try_emplace(ids[i], next);
        if (fresh) ++next;
        out[i] = it->second;
    }
    return out;
}

std::vector<std::uint64_t> detect(const graph::Adjacency<double>& graph, double resolution, bool cpm,
                                  std::uint64_t seed) {
    const std::size_t n = graph.size();
    for (const graph::Link<double>& l : graph.links) require(l.node < n, "community neighbour out of range");
    Level level;
    level.adjacency = graph;
    level.degree.resize(n);
    level.size.assign(n, 1.0);
    double total = 0.0;
    for (std::size_t v = 0; v < n; ++v) {
        double degree = 0.0;
        for (const graph::Link<double>& l : graph.list(v)) degree += l.weight;
        level.degree[v] = degree;
        total += degree;
    }
    const Quality quality{resolution, cpm, total};
    std::vector<std::uint64_t> membership(n);
    std::iota(membership.begin(), membership.end(), std::uint64_t{0});
    std::vector<std::uint64_t> initial = membership;
    // Each level that goes on has fewer nodes than the last, so this ends after at most n levels.
    for (std::uint64_t depth = 0;; ++depth) {
        interrupt::poll();
        const std::uint64_t start = seed + depth;
        const std::vector<std::uint64_t> partition = local_move(level, initial, quality, start);
        const std::vector<std::uint64_t> refined = refine(level, partition, quality, start ^ REFINE_TAG);
        for (std::uint64_t& m : membership) m = refined[m];
        const std::size_t next_nodes = id_count(refined);
        if (next_nodes == level.nodes()) return relabel(membership);
        level = aggregate(level, refined, partition, next_nodes, initial);
    }
}

std::vector<linalg::Matrix<double>> to_f64_tensors(std::vector<linalg::Matrix<float>>&& matrices) {
    std::vector<linalg::Matrix<double>> out;
    out.reserve(matrices.size());
    for (linalg::Matrix<float>& m : matrices) {
        const std::span<const float> v = m.values();
        out.emplace_back(m.rows(), m.cols(), std::vector<double>(v.begin(), v.end()));
        m = linalg::Matrix<float>();
    }
    matrices.clear();
    return out;
}

std::vector<linalg::Matrix<double>> to_f64_tensors(std::vector<linalg::Matrix<double>>&& matrices) {
    return std::move(matrices);
}

template <class F>
std::vector<std::uint64_t> LeidenLeaves<F>::leiden(std::span<const F> leaves, const Method::Leiden& method,
                                                   std::uint64_t seed) {
    const std::size_t n = leaves.size();
    if (n < 2) return std::vector<std::uint64_t>(n, 0);
    const std::size_t dim = leaves.front().dimension();
    std::vector<double> means;
    means.reserve(n * dim);
    for (const F& leaf : leaves) {
        require(leaf.mean.size() == dim, "leaf means must share one dimension");
        means.insert(means.end(), leaf.mean.begin(), leaf.mean.end());
    }
    // A weight that is not a positive number (0, negative, NaN) leaves its term out.
    std::vector<linalg::Matrix<double>> logs, bases;
    std::optional<graph::MatrixTerm<double>> cov, tangent;
    if (method.cov_weight > 0.0) {
        logs = to_f64_tensors(graph::log_covariances(leaves));
        cov = graph::MatrixTerm<double>{logs, method.cov_weight};
    }
    if (method.tangent_weight > 0.0) {
        bases = to_f64_tensors(graph::tangent_bases(leaves, method.tangent_rank));
        tangent = graph::MatrixTerm<double>{bases, method.tangent_weight};
    }
    const graph::Adjacency<double> affinity = graph::knn_affinity_impl<double>(means, n, dim, cov, tangent);
    return detect(affinity, method.resolution, method.cpm, seed);
}

SORVAN_INSTANTIATE_FOR_LEAVES(LeidenLeaves)

template <class F>
model::HeadFit<typename F::Scalar> LeidenHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                   const Method::Leiden& method) {
    using T = typename F::Scalar;
    return model::HeadFit<T>::hard(leiden(leaves, method, s.seed));
}

}  // namespace sorvan::community

template struct sorvan::model::FitEntry<sorvan::community::LeidenHead, sorvan::Method::Leiden>;
