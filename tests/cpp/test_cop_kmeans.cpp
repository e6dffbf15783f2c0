/*
 * Checks k-means under must-link and cannot-link pairs mainly by running it beside a slow, literal
 * transcription of the same algorithm. Random leaves and pair lists go to both, and the outcomes,
 * labels or an error, are turned into text and must match exactly. Because even a last-bit
 * difference can flip a nearest centre, the transcription has to draw random numbers and add terms
 * in the same order as the library. Further tests compare the unconstrained call with plain
 * k-means, plant a partition that satisfies the pairs, and fix small cases with known answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "sorvan/clustering/kmeans.hpp"
#include "sorvan/fault.hpp"
#include "sorvan/feature.hpp"
#include "sorvan/kernels.hpp"
#include "sorvan/random.hpp"

namespace sorvan::kmeans {
namespace {

using Pairs = std::vector<LeafPair>;

// Leaves in `blobs` clusters; power-of-two weights keep a one-leaf group's mean equal to the leaf's mean.
template <class T>
LeafSummary<T> leaves(std::size_t n, std::size_t dim, std::size_t blobs, std::uint64_t seed) {
    SplitMix64 g(seed);
    std::vector<T> centres(blobs * dim);
    // Centres fall in [-10, 10) and leaves spread up to 3 from them per coordinate, so blobs may
    // overlap and the nearest centre is not always obvious.
    for (auto& c : centres) c = static_cast<T>(g.uniform() * 20.0 - 10.0);
    LeafSummary<T> s;
    s.dim = dim;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t b = g.below(blobs);
        for (std::size_t t = 0; t < dim; ++t) {
            s.means.push_back(centres[b * dim + t] + static_cast<T>(g.uniform() * 3.0));
        }
        // Gives weight 1, 2 or 4. Multiplying by such a weight and dividing by it again is exact
        // in binary floating point.
        s.weights.push_back(static_cast<T>(std::uint64_t{1} << g.below(3)));
        s.costs.push_back(static_cast<T>(g.uniform()));
    }
    return s;
}

// Pairs of indices below `bound`, which may exceed the leaf count.
Pairs random_pairs(std::size_t m, std::uint64_t bound, SplitMix64& g) {
    Pairs p;
    for (std::size_t i = 0; i < m; ++i) p.emplace_back(g.below(bound), g.below(bound));
    return p;
}

template <class T>
T sq(std::span<const T> a, std::span<const T> b) {
    // Summation order changes rounding, so long vectors must go through the same kernel the
    // library offers. When the kernel returns nothing, the plain loop below takes over.
    if (a.size() >= kernels::SIMD_MIN_LEN) {
        if (auto v = kernels::simd_sq_euclidean<T>(a, b)) return *v;
    }
    T s = T(0);
    for (std::size_t t = 0; t < a.size(); ++t) s += (a[t] - b[t]) * (a[t] - b[t]);
    return s;
}

// COP-k-means written out as plainly as it reads: groups by relabelling components, neighbour sets, a sorted
// candidate list per group and per-centre member lists searched for neighbours. Shares only the seeding and the
// centre update with the library.
template <class T>
CopResult reference(const LeafSummary<T>& s, std::size_t k, const Pairs& ml, const Pairs& cl, std::size_t max_iter,
                    std::size_t n_init, std::uint64_t seed) {
    const std::size_t n = s.weights.size(), d = s.dim;
    const auto view = s.view();
    std::vector<std::size_t> comp(n);
    std::iota(comp.begin(), comp.end(), std::size_t{0});
    for (const auto& [a, b] : ml) {
        if (a >= n || b >= n) continue;
        // Both labels are copied first, because the loop overwrites comp[a] while it runs. For
        // pairs (0, 1) and (1, 2) the components go from 0 1 2 to 1 1 2 and then to 2 2 2.
        const std::size_t from = comp[a], to = comp[b];
        for (auto& c : comp) c = c == from ? to : c;
    }
    // Renumbers components by their first leaf: 2 2 5 2 becomes groups 0 0 1 0. The numbering
    // matters later, since ties in weight are settled by group index.
    std::vector<std::size_t> group(n), seen;
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = std::find(seen.begin(), seen.end(), comp[i]);
        group[i] = static_cast<std::size_t>(at - seen.begin());
        if (at == seen.end()) seen.push_back(comp[i]);
    }
    const std::size_t G = seen.size();
    std::vector<T> W(G, T(0)), M(G * d, T(0)), S(G, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        W[group[i]] += s.weights[i];
        for (std::size_t t = 0; t < d; ++t) M[group[i] * d + t] += s.weights[i] * s.means[i * d + t];
    }
    for (std::size_t g = 0; g < G; ++g)
        for (std::size_t t = 0; t < d; ++t) M[g * d + t] = W[g] > 0 ? M[g * d + t] / W[g] : T(0);
    const auto mean = [&](std::size_t g) { return std::span<const T>(M).subspan(g * d, d); };
    const auto centre = [&](const std::vector<T>& C, std::size_t j) { return std::span<const T>(C).subspan(j * d, d); };
    // Needs the finished group means, hence a separate loop. A group's cost is that of its leaves
    // plus their weighted distance to the group mean; the brackets fix the order of rounding.
    for (std::size_t i = 0; i < n; ++i)
        S[group[i]] = (S[group[i]] + s.costs[i]) + s.weights[i] * sq<T>(view.row(i), mean(group[i]));
    std::vector<std::set<std::size_t>> adj(G);
    for (const auto& [a, b] : cl) {
        if (a >= n || b >= n) continue;
        // Runs only after all must-links are joined, so a conflict through a chain is found too. A
        // leaf paired with itself is always in its own group and also ends here, before any
        // seeding.
        if (group[a] == group[b]) return CopError::Contradictory;
        adj[group[a]].insert(group[b]);
        adj[group[b]].insert(group[a]);
    }
    // Holds the centre count between 1 and the number of groups: k = 0 gives 1, and k = 9 with
    // three groups gives 3.
    const std::size_t kp = std::max<std::size_t>(1, std::min(k, G));
    std::vector<std::size_t> order(G);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Heavy groups choose first. The stable sort leaves equal weights in group order, which keeps
    // the greedy assignment deterministic.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return W[a] > W[b]; });

    // One generator runs through all restarts, so each seeding depends on the draws before it.
    // Reseeding per restart would give other centres.
    SplitMix64 state(seed);
    std::vector<std::size_t> best;
    T best_cost = T(0);
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    for (std::size_t r = 0; r < (n_init == 0 ? 4 : n_init); ++r) {
        std::vector<T> C = kmeans_plus_plus(LeafView<T>{M, W, S, d}, kp, state);
        // No real label equals NONE, so the first pass cannot be mistaken for a converged one.
        std::vector<std::size_t> prev(G, NONE), label(G, NONE);
        bool failed = false;
        for (std::size_t p = 1; !failed; ++p) {
            std::vector<std::vector<std::size_t>> members(kp);
            std::fill(label.begin(), label.end(), NONE);
            for (const std::size_t g : order) {
                std::vector<std::pair<T, std::size_t>> cand;
                for (std::size_t j = 0; j < kp; ++j) cand.emplace_back(sq<T>(mean(g), centre(C, j)), j);
                // Equally distant centres stay in index order, so the lowest index is tried first.
                std::stable_sort(cand.begin(), cand.end(), [](auto& a, auto& b) { return a.first < b.first; });
                for (const auto& [dist, j] : cand) {
                    // Only groups already placed in this pass can block a centre. A blocked group
                    // moves on to its next nearest centre.
                    const bool clash = std::any_of(members[j].begin(), members[j].end(),
                                                   [&](std::size_t h) { return adj[g].count(h) > 0; });
                    if (clash) continue;
                    label[g] = j;
                    members[j].push_back(g);
                    break;
                }
                // Every centre holds a cannot-linked group. The assignment does not backtrack; the
                // whole restart is given up, and the next one may still succeed.
                if (label[g] == NONE) failed = true;
                if (failed) break;
            }
            // Stops before the update: with unchanged labels the centres already come from this
            // very assignment.
            if (failed || label == prev) break;
            update_centers<T>(C, M, W, label, d);
            // The cap is tested after the update, so at least one full pass runs and max_iter = 0
            // acts like 1.
            if (p >= std::max<std::size_t>(max_iter, 1)) break;
            prev = label;
        }
        if (failed) continue;
        T cost = T(0);
        // Sums over leaves and not over groups, in leaf order, because the order of additions
        // decides the last bits when two restarts come out close.
        for (std::size_t i = 0; i < n; ++i)
            cost = (cost + s.costs[i]) + s.weights[i] * sq<T>(view.row(i), centre(C, label[group[i]]));
        // The strict comparison keeps the earliest restart on equal cost. Until one restart has
        // succeeded, best is empty and any cost is taken.
        if (best.empty() || cost < best_cost) {
            best = label;
            best_cost = cost;
        }
    }
    // Reached only when all restarts failed; a single success is enough to return labels.
    if (best.empty()) return CopError::Infeasible;
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = best[group[i]];
    return out;
}

// The outcome as text; with `partition` the labels are renumbered in order of first appearance.
std::string describe(const CopResult& r, bool partition = false) {
    // Text lets one comparison cover labels and both errors, and a failing test prints the whole
    // outcome. With `partition` set, labels 2 2 0 read "labels 0 0 1".
    if (const auto* e = std::get_if<CopError>(&r)) {
        return *e == CopError::Contradictory ? "contradictory" : "infeasible";
    }
    std::string s = "labels";
    std::vector<std::size_t> seen;
    for (const std::size_t l : std::get<0>(r)) {
        const auto at = static_cast<std::size_t>(std::find(seen.begin(), seen.end(), l) - seen.begin());
        if (at == seen.size()) seen.push_back(l);
        s += " " + std::to_string(partition ? at : l);
    }
    return s;
}

template <class T>
class CopTyped : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(CopTyped, Scalars);

// The fields must and cannot are numbers of random pairs. A max_iter or n_init of 0 in the table
// reaches the special handling of those values.
struct RandomCase {
    std::size_t n, dim, blobs, k, must, cannot, max_iter, n_init;
};

// Bit for bit the plain transcription, in both precisions, over random pair lists (repeated, reversed, (a, a) and
// out-of-range pairs among them) that give labels, contradictions and infeasible calls; also on the vector path
// (dim >= 16), with a capped pass count and with the default restart count.
TYPED_TEST(CopTyped, MatchesPlainTranscription) {
    using T = TypeParam;
    std::size_t outcomes[3] = {0, 0, 0};
    for (const RandomCase& c : {RandomCase{1, 2, 1, 3, 1, 0, 50, 2}, RandomCase{12, 2, 3, 3, 4, 3, 50, 3},
                                RandomCase{40, 3, 4, 4, 10, 6, 50, 4}, RandomCase{60, 17, 5, 6, 20, 10, 50, 3},
                                RandomCase{200, 2, 6, 8, 30, 25, 2, 0}, RandomCase{25, 2, 2, 1, 0, 0, 0, 1},
                                RandomCase{30, 4, 3, 2, 0, 5, 50, 5}}) {
        for (std::uint64_t trial = 0; trial < 12; ++trial) {
            const auto s = leaves<T>(c.n, c.dim, c.blobs, 100 * c.n + trial);
            SplitMix64 g(trial * 7919 + c.n);
            // The bound n + 2 lets indices n and n + 1 occur, which name no leaf; such pairs must
            // be skipped by both sides.
            const Pairs ml = random_pairs(c.must, c.n + 2, g);
            const Pairs cl = random_pairs(c.cannot, c.n + 2, g);
            const CopResult got = cop_kmeans(s.view(), c.k, ml, cl, c.max_iter, c.n_init, trial);
            const CopResult want = reference(s, c.k, ml, cl, c.max_iter, c.n_init, trial);
            // Compares raw label numbers, not just the partition: the same seeding stream must
            // lead to the same numbering.
            ASSERT_EQ(describe(got), describe(want)) << "n " << c.n << " dim " << c.dim << " trial " << trial;
            // Slot 0 counts label results and slots 1 and 2 the two errors, which relies on the
            // error values converting to 0 and 1.
            ++outcomes[std::holds_alternative<CopError>(got) ? 1 + static_cast<int>(std::get<CopError>(got)) : 0];
        }
    }
    // The table reaches all three outcomes.
    EXPECT_GT(outcomes[0], 0u);
    EXPECT_GT(outcomes[1], 0u);
    EXPECT_GT(outcomes[2], 0u);
}

// Without pairs every leaf is its own group and the call is weighted k-means: seeds from the same continuing
// stream, Lloyd passes to convergence and the same choice of restart.
TYPED_TEST(CopTyped, WithoutPairsEqualsKMeans) {
    using T = TypeParam;
    for (const std::size_t n_init : {1u, 4u}) {
        for (std::uint64_t seed = 0; seed < 6; ++seed) {
            const auto s = leaves<T>(150, 3, 5, seed);
            const auto want = kmeans(s.view(), 5, 500, n_init, seed);
            const CopResult got = cop_kmeans(s.view(), 5, {}, {}, 500, n_init, seed);
            ASSERT_TRUE(std::holds_alternative<std::vector<std::size_t>>(got));
            // Exact label equality holds only if grouping single leaves alters no mean or cost,
            // which the power-of-two weights ensure.
            EXPECT_EQ(std::get<0>(got), want.labels) << "n_init " << n_init << " seed " << seed;
        }
    }
}

// Feasible constraints drawn from a planted partition are honoured.
TYPED_TEST(CopTyped, FeasibleConstraintsAreHonoured) {
    using T = TypeParam;
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        const std::size_t n = 90;
        const auto s = leaves<T>(n, 2, 6, seed);
        SplitMix64 g(seed + 1);
        // The hidden partition has three parts and the call below asks for four clusters, so a
        // valid assignment exists by construction.
        std::vector<std::size_t> part(n);
        for (auto& p : part) p = g.below(3);
        Pairs ml, cl;
        while (ml.size() < 25 || cl.size() < 25) {
            const std::uint64_t a = g.below(n), b = g.below(n);
            // A leaf may be drawn with itself here, giving a harmless must-link. It cannot become
            // a cannot-link, since a leaf is in the same part as itself.
            if (part[a] == part[b] && ml.size() < 25) ml.emplace_back(a, b);
            if (part[a] != part[b] && cl.size() < 25) cl.emplace_back(a, b);
        }
        const CopResult r = cop_kmeans(s.view(), 4, ml, cl, 100, 0, seed);
        ASSERT_TRUE(std::holds_alternative<std::vector<std::size_t>>(r)) << describe(r);
        const auto& labels = std::get<0>(r);
        for (const auto& [a, b] : ml) EXPECT_EQ(labels[a], labels[b]) << a << " " << b;
        for (const auto& [a, b] : cl) EXPECT_NE(labels[a], labels[b]) << a << " " << b;
        EXPECT_LT(*std::max_element(labels.begin(), labels.end()), 4u);
    }
}

struct Case {
    const char* name;
    std::size_t k;
    Pairs ml, cl;
    std::string want;
};

// Five leaves on a line: 0, 0.5 | 10, 10.5 | 20.
TEST(CopKMeans, Outcomes) {
    const LeafSummary<double> s{{0.0, 0.5, 10.0, 10.5, 20.0}, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, 1};
    // The chain case uses reversed pairs and ends in one group, so k = 4 shrinks to one centre. In
    // the infeasible case groups {0, 1}, {2, 3} and {4} exclude each other pairwise, which takes
    // three clusters. The pair (9, 9) would contradict if leaf 9 existed, but it is ignored. In
    // the last case leaf 20 is 9.5 from 10.5 and 10 from 10, so it joins 10.5.
    const std::vector<Case> cases = {
        {"must-links joining every leaf give one centre whatever k is", 4, {{0, 1}, {1, 2}, {3, 2}, {4, 3}}, {},
         "labels 0 0 0 0 0"},
        {"a cannot-link through a chain of must-links contradicts, whatever k is", 9, {{0, 1}, {2, 1}}, {{2, 0}},
         "contradictory"},
        {"a cannot-link of a leaf with itself contradicts", 3, {}, {{3, 3}}, "contradictory"},
        {"three pairwise cannot-linked groups do not fit in two clusters", 2, {{0, 1}, {2, 3}},
         {{0, 2}, {2, 4}, {4, 1}}, "infeasible"},
        {"pairs naming a leaf past the end change nothing", 3, {{0, 5}, {7, 2}}, {{4, 5}, {9, 9}},
         "labels 0 0 1 1 2"},
        {"a cannot-link splits a close pair, the far leaf joins the nearer half", 3, {}, {{2, 3}},
         "labels 0 0 1 2 2"},
    };
    for (const Case& c : cases) {
        // Compares the partition only, because raw label numbers depend on which leaf seeded which
        // centre.
        EXPECT_EQ(describe(cop_kmeans(s.view(), c.k, c.ml, c.cl, 100, 0, 0), true), c.want) << c.name;
    }
}

// Repeated and reversed pairs, and must-links of a leaf with itself, change nothing; more centres than groups leave
// labels below the group count.
TEST(CopKMeans, RedundantPairsAndSurplusCentres) {
    const auto s = leaves<double>(50, 2, 4, 3);
    const Pairs ml{{3, 7}, {8, 9}, {20, 30}}, cl{{1, 2}, {10, 40}};
    const Pairs ml_noisy{{7, 3}, {3, 7}, {8, 9}, {5, 5}, {30, 20}, {9, 8}};
    const Pairs cl_noisy{{2, 1}, {1, 2}, {40, 10}, {10, 40}};
    EXPECT_EQ(describe(cop_kmeans(s.view(), 6, ml, cl, 100, 4, 11)),
              describe(cop_kmeans(s.view(), 6, ml_noisy, cl_noisy, 100, 4, 11)));

    const LeafSummary<double> three{{0.0, 1.0, 2.0, 3.0}, {1, 1, 1, 1}, {0, 0, 0, 0}, 1};
    // The two must-links turn four leaves into two groups, so the ten requested centres are cut to
    // two and labels stay below 2.
    const CopResult r = cop_kmeans(three.view(), 10, Pairs{{0, 1}, {2, 3}}, {}, 100, 4, 0);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::size_t>>(r));
    for (const std::size_t l : std::get<0>(r)) EXPECT_LT(l, 2u);
}

// The feature overload reads weight, mean and scatter of each leaf; no leaves is a program fault.
TEST(CopKMeans, FeatureLeaves) {
    std::vector<Diagonal<float>> f;
    for (const float x : {0.0f, 0.25f, 9.0f, 9.5f}) {
        Diagonal<float> leaf = Diagonal<float>::empty(2);
        // Two different points per leaf give it a nonzero scatter, so an overload that dropped the
        // leaf cost would work on different input.
        leaf.add_point(std::vector<float>{x, -x});
        leaf.add_point(std::vector<float>{x + 0.5f, -x});
        f.push_back(leaf);
    }
    const auto s = leaf_summary(f);
    EXPECT_EQ(describe(cop_kmeans(f, 2, Pairs{{0, 3}}, Pairs{{1, 3}}, 100, 0, 5)),
              describe(cop_kmeans(s.view(), 2, Pairs{{0, 3}}, Pairs{{1, 3}}, 100, 0, 5)));
    EXPECT_THROW(cop_kmeans(std::vector<Diagonal<float>>{}, 2, {}, {}, 100, 0, 5), ProgramFault);
}

}  // namespace
}  // namespace sorvan::kmeans
