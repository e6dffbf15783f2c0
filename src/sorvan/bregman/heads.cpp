/*
 * Clusters weighted summaries in three ways: restarted k-means, greedy agglomeration by merge
 * cost, and EM for a soft mixture. The mixture takes its starting centres from a single k-means
 * restart, and the cut agglomeration applies a prefix of the full merge list. Centres and
 * responsibilities sit in flat row-major tables, so the centre of cluster c starts at c * dim.
 * Sums run in index order and the random draws come from one seeded stream, so the order of loops
 * and draws is part of the result.
 */
#include "heads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/random.hpp"

namespace sorvan::bregman {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Stands for "no partner" and "no pair found"; it is the largest 64-bit value, so no entry index
// reaches it.
constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();

// Returns a view, not a copy: it holds only while the table keeps its storage. The mixture
// overwrites its centres in place and never resizes them.
std::span<const double> row_of(const std::vector<double>& table, std::size_t i, std::size_t dim) {
    return std::span<const double>(table).subspan(i * dim, dim);
}

// The lowest index of the smallest value; +inf and NaN never win, and nothing below +inf gives 0.
template <class Score>
std::uint64_t argmin(std::size_t k, Score&& score) {
    std::uint64_t best = 0;
    double best_d = INF;
    for (std::size_t c = 0; c < k; ++c) {
        const double d = score(c);
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    return best;
}

// One k-means restart: `rng` continues across restarts and is advanced exactly k times here.
template <Divergence D>
BregmanKMeans kmeans_restart(std::span<const BregmanCf<D>> entries, std::size_t k, std::uint64_t max_iter,
                             SplitMix64& rng) {
    const std::size_t n = entries.size();
    // Reading the first entry needs n >= 1, which the caller's checks k >= 1 and size >= k
    // guarantee.
    const std::size_t dim = entries[0].mean.size();
    BregmanKMeans out;
    out.centres.resize(k * dim);
    auto centre = [&](std::size_t c) { return std::span<double>(out.centres).subspan(c * dim, dim); };
    auto take = [&](std::size_t c, std::size_t i) { std::copy_n(entries[i].mean.begin(), dim, centre(c).begin()); };

    // The first centre is drawn uniformly over entries, whatever their weight. This draw and one
    // for each later centre make up the k draws.
    take(0, rng.next_u64() % n);
    std::vector<double> dist(n);
    std::vector<double> score(n);
    for (std::size_t i = 0; i < n; ++i) dist[i] = divergence<D>(entries[i].mean, centre(0));
    for (std::size_t c = 1; c < k; ++c) {
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // The cost of the entry against its nearest chosen centre, its own information
            // included: weight 2, distance 3 and information 1 score 7. An entry lying on a centre
            // can therefore still be drawn if it has information.
            const double s = entries[i].w * dist[i] + entries[i].info;
            score[i] = s > 0.0 ? s : 0.0;  // NaN counts as 0
            total += score[i];
        }
        // Drawn before the branch so that both cases consume one value; otherwise the seeding of
        // later restarts would depend on which case ran.
        const std::uint64_t z = rng.next_u64();
        std::size_t chosen = n - 1;  // when rounding leaves the running sum short of the target
        if (total > 0.0) {
            // The top 53 bits become a fraction in [0, 1) of the total. With scores 1, 0, 3 and a
            // fraction of 0.5 the target is 2, the running sums are 1, 1, 4, and entry 2 is
            // chosen.
            const double target = static_cast<double>(z >> 11) * 0x1.0p-53 * total;
            double run = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                run += score[i];
                if (run >= target) {
                    chosen = i;
                    break;
                }
            }
        } else {
            // With no cost left, as when all entries coincide and carry no information, the draw
            // is uniform and may repeat a centre.
            chosen = z % n;
        }
        take(c, chosen);
        // The distances already hold the minimum over the earlier centres, so only the new one
        // needs comparing.
        for (std::size_t i = 0; i < n; ++i) {
            const double d = divergence<D>(entries[i].mean, centre(c));
            if (d < dist[i]) dist[i] = d;
        }
    }

    // Labels start at 0, so a first pass that sends every entry to centre 0 counts as unchanged.
    // With k = 1 that pass still moves the centre to the weighted mean before the loop ends.
    out.labels.assign(n, 0);
    std::vector<double> weight(k);
    std::vector<double> sum(k * dim);
    for (std::uint64_t pass = 0; pass < max_iter; ++pass) {
        interrupt::poll();
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t l = argmin(k, [&](std::size_t c) { return divergence<D>(entries[i].mean, centre(c)); });
            changed = changed || l != out.labels[i];
            out.labels[i] = l;
        }
        std::fill(weight.begin(), weight.end(), 0.0);
        std::fill(sum.begin(), sum.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t c = out.labels[i];
            weight[c] += entries[i].w;
            for (std::size_t j = 0; j < dim; ++j) sum[c * dim + j] += entries[i].w * entries[i].mean[j];
        }
        // A cluster without weight keeps its old centre; dividing by its zero weight would spoil
        // the centre with NaN.
        for (std::size_t c = 0; c < k; ++c)
            if (weight[c] > 0.0)
                for (std::size_t j = 0; j < dim; ++j) out.centres[c * dim + j] = sum[c * dim + j] / weight[c];
        // Tested after the update, so the centres returned are the means of the labels returned,
        // also when the passes run out first.
        if (!changed) break;
    }

    for (std::size_t i = 0; i < n; ++i)
        out.cost += entries[i].info + entries[i].w * divergence<D>(entries[i].mean, centre(out.labels[i]));
    return out;
}

}  // namespace

// Restart r begins after r * k draws: with k = 3, restart 2 starts after six. Raising n_init
// therefore leaves the earlier restarts as they were and only adds new ones.
template <Divergence D>
BregmanKMeans BregmanHeads<D>::bregman_kmeans(std::span<const BregmanCf<D>> entries, std::uint64_t k,
                                              std::uint64_t max_iter, std::uint64_t n_init, std::uint64_t seed) {
    require(k >= 1, "k must be >= 1");
    require(entries.size() >= k, "need at least k features");
    SplitMix64 rng(seed ^ KMEANS_SEED_MIX);
    const std::uint64_t passes = std::max<std::uint64_t>(max_iter, 1);
    // Its cost starts at 0.0, which would beat an ordinary run, so the first restart is accepted
    // without comparison.
    BregmanKMeans best;
    for (std::uint64_t r = 0; r < std::max<std::uint64_t>(n_init, 1); ++r) {
        interrupt::poll();
        BregmanKMeans run = kmeans_restart<D>(entries, static_cast<std::size_t>(k), passes, rng);
        // Only a cost not below the best keeps the best: a NaN on either side lets the later restart in.
        if (r == 0 || !(run.cost >= best.cost)) best = std::move(run);
    }
    return best;
}

// Each live cluster caches its cheapest partner, and each step merges the pair of lowest cached
// cost. The survivor keeps its slot and the other is retired, so the records go on using entry
// indices. The loop stops early when no remaining pair has a cost below infinity.
template <Divergence D>
std::vector<ward::Merge<double>> BregmanHeads<D>::bregman_ward_merges(std::span<const BregmanCf<D>> entries) {
    const std::size_t n = entries.size();
    std::vector<Node> nodes;
    nodes.reserve(n);
    for (const BregmanCf<D>& e : entries) nodes.push_back(Node{e.mean, e.w});
    std::vector<std::uint8_t> alive(n, 1);
    std::vector<std::uint64_t> nn(n, NONE);
    std::vector<double> nn_cost(n, INF);

    auto cost = [&](std::size_t a, std::size_t b) {
        return merge_cost<D>(nodes[a].mean, nodes[a].weight, nodes[b].mean, nodes[b].weight);
    };
    // The strictly cheapest live partner of u, in ascending order from +inf; none when no cost is below it.
    auto refresh = [&](std::size_t u) {
        nn[u] = NONE;
        nn_cost[u] = INF;
        for (std::size_t v = 0; v < n; ++v) {
            if (v == u || !alive[v]) continue;
            const double c = cost(u, v);
            if (c < nn_cost[u]) {
                nn_cost[u] = c;
                nn[u] = v;
            }
        }
    };
    for (std::size_t i = 0; i < n; ++i) refresh(i);

    std::vector<ward::Merge<double>> merges;
    merges.reserve(n > 0 ? n - 1 : 0);
    while (merges.size() + 1 < n) {
        std::uint64_t i = NONE;
        double best = INF;
        for (std::size_t u = 0; u < n; ++u) {
            if (alive[u] && nn[u] != NONE && nn_cost[u] < best) {
                best = nn_cost[u];
                i = u;
            }
        }
        if (i == NONE) break;
        const std::uint64_t j = nn[i];
        Node& a = nodes[i];
        const Node& b = nodes[j];
        const double total = a.weight + b.weight;
        // When both weights are 0 the survivor keeps its mean, which avoids 0 / 0.
        if (total > 0.0) {
            // Moves the mean by the share of b: weight 1 at 2 and weight 3 at 6 give t = 0.75 and
            // a new mean of 5.
            const double t = b.weight / total;
            for (std::size_t c = 0; c < a.mean.size(); ++c) a.mean[c] = a.mean[c] + (b.mean[c] - a.mean[c]) * t;
        }
        a.weight = total;
        alive[j] = 0;
        // The cached cost must be recorded before refresh(i) replaces it with the cost of the next
        // partner.
        merges.push_back(ward::Merge<double>{i, j, nn_cost[i]});

        refresh(i);
        for (std::size_t u = 0; u < n; ++u) {
            if (u == i || !alive[u]) continue;
            // The cached partner has moved or gone, so its cost no longer holds and a full scan is
            // needed. For other clusters only the merged node has a new cost, and one comparison
            // is enough.
            if (nn[u] == i || nn[u] == j) {
                refresh(u);
                continue;
            }
            const double c = cost(i, u);  // the merged node first
            if (c < nn_cost[u]) {
                nn_cost[u] = c;
                nn[u] = i;
            }
        }
    }
    return merges;
}

template <Divergence D>
std::vector<std::uint64_t> BregmanHeads<D>::bregman_ward(std::span<const BregmanCf<D>> entries,
                                                         std::uint64_t n_clusters) {
    const std::size_t n = entries.size();
    if (n == 0) return {};
    const std::uint64_t k = std::max<std::uint64_t>(n_clusters, 1);
    const std::vector<ward::Merge<double>> merges = BregmanHeads<D>::bregman_ward_merges(entries);
    // Each merge removes one cluster, so 10 entries cut at 3 clusters use the first 7 records.
    const std::size_t count = n >= k ? static_cast<std::size_t>(n - k) : 0;
    return ward::labels_at<double>(n, merges, count);
}

// Each pass scores the entries against the current centres in log space, then re-estimates weights
// and centres from the responsibilities, until the objective settles or the passes run out. At
// least one pass runs, so the responsibilities behind the labels are filled.
template <Divergence D>
std::vector<std::uint64_t> BregmanHeads<D>::bregman_mixture(std::span<const BregmanCf<D>> entries, std::uint64_t k,
                                                            double beta, std::uint64_t max_iter, std::uint64_t seed) {
    require(k >= 1, "k must be >= 1");
    require(beta > 0.0 && std::isfinite(beta), "beta must be positive");
    require(entries.size() >= k, "need at least k features");
    const std::size_t n = entries.size();
    const std::size_t dim = entries[0].mean.size();
    double total = 0.0;
    for (const BregmanCf<D>& e : entries) total += e.w;

    std::vector<double> mu = BregmanHeads<D>::bregman_kmeans(entries, k, 50, 1, seed).centres;
    std::vector<double> pi(k, 1.0 / static_cast<double>(k));
    std::vector<double> resp(n * k, 0.0);
    std::vector<double> log_pi(k);
    std::vector<double> lp(k);
    std::vector<double> mass(k);
    std::vector<double> sum(k * dim);
    double prev = -INF;
    for (std::uint64_t it = 0; it < std::max<std::uint64_t>(max_iter, 1); ++it) {
        interrupt::poll();
        // The floor keeps the logarithm finite for a component whose weight has fallen to 0.
        for (std::size_t c = 0; c < k; ++c) log_pi[c] = std::log(pi[c] > 1e-300 ? pi[c] : 1e-300);  // NaN: the floor
        double objective = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            double top = -INF;
            for (std::size_t c = 0; c < k; ++c) {
                lp[c] = log_pi[c] - beta * divergence<D>(entries[i].mean, row_of(mu, c, dim));
                if (lp[c] > top) top = lp[c];
            }
            double acc = 0.0;
            // Taking out the largest term first keeps the exponentials from all underflowing to 0.
            // For -1000 and -1001 the sum is 1 + 0.368, s is about -999.687, and the
            // responsibilities are 0.731 and 0.269.
            for (std::size_t c = 0; c < k; ++c) acc += std::exp(lp[c] - top);
            const double s = top + std::log(acc);
            for (std::size_t c = 0; c < k; ++c) resp[i * k + c] = std::exp(lp[c] - s);
            // The information term is the same in each pass, so it cancels in the difference
            // between passes but counts in the size that scales the tolerance.
            objective += entries[i].w * s - beta * entries[i].info;
        }

        std::fill(mass.begin(), mass.end(), 0.0);
        std::fill(sum.begin(), sum.end(), 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < k; ++c) {
                const double wr = entries[i].w * resp[i * k + c];
                mass[c] += wr;
                for (std::size_t j = 0; j < dim; ++j) sum[c * dim + j] += wr * entries[i].mean[j];
            }
        }
        // An update that is not finite keeps the previous value: the weights as a whole, a centre row by row.
        bool finite_weights = true;
        const auto weight = [&](std::size_t c) { return total > 0.0 ? mass[c] / total : 0.0; };
        for (std::size_t c = 0; c < k; ++c) finite_weights = finite_weights && std::isfinite(weight(c));
        for (std::size_t c = 0; c < k; ++c) {
            if (finite_weights) pi[c] = weight(c);
            // A component without mass, or with NaN mass, keeps its centre. Each coordinate is
            // tested before one is written, so a centre is never half updated.
            bool finite_centre = mass[c] > 0.0;
            for (std::size_t j = 0; j < dim && finite_centre; ++j) {
                finite_centre = std::isfinite(sum[c * dim + j] / mass[c]);
            }
            if (finite_centre)
                for (std::size_t j = 0; j < dim; ++j) mu[c * dim + j] = sum[c * dim + j] / mass[c];
        }

        const double size = std::abs(objective);
        // The tolerance is relative above size 1 and absolute below: an objective of -5000 allows
        // a change of 5e-7. The infinite starting value keeps a finite first objective from
        // stopping the loop.
        if (std::abs(objective - prev) <= 1e-10 * (size > 1.0 ? size : 1.0)) break;  // a NaN size counts as 1
        prev = objective;
    }

    std::vector<std::uint64_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t best = 0;
        // Ties go to the lowest component, and a row of NaN responsibilities gets label 0.
        double best_r = -INF;
        for (std::size_t c = 0; c < k; ++c) {
            if (resp[i * k + c] > best_r) {
                best_r = resp[i * k + c];
                best = c;
            }
        }
        labels[i] = best;
    }
    return labels;
}

// The member bodies are visible only in this source, so a further divergence needs its own line
// here to link.
template struct BregmanHeads<SquaredEuclidean>;
template struct BregmanHeads<KullbackLeibler>;
template struct BregmanHeads<ItakuraSaito>;
template struct BregmanHeads<Logistic>;

}  // namespace sorvan::bregman
