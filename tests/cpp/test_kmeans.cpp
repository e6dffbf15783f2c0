#include "sorvan/clustering/kmeans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "sorvan/base/fault.hpp"
#include "sorvan/base/kernels.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan::kmeans {
namespace {

constexpr std::uint64_t STEP = 0x9E3779B97F4A7C15ULL;

// Weighted points in blobs around `blobs` random centres; weights in [0.5, 3), costs in [0, 2).
template <class T>
model::LeafTable<T> blobs(std::size_t n, std::size_t dim, std::size_t blobs, std::uint64_t seed) {
    SplitMix64 g(seed);
    std::vector<T> centers(blobs * dim);
    for (auto& c : centers) c = static_cast<T>(g.uniform() * 20.0 - 10.0);
    model::LeafTable<T> s;
    s.dim = dim;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t b = g.below(blobs);
        for (std::size_t t = 0; t < dim; ++t) {
            s.means.push_back(centers[b * dim + t] + static_cast<T>(g.uniform() * 4.0 - 2.0));
        }
        s.weights.push_back(static_cast<T>(0.5 + 2.5 * g.uniform()));
        s.costs.push_back(static_cast<T>(2.0 * g.uniform()));
    }
    return s;
}

// The distance the head uses: the vector kernel where it answers, else the plain loop from +0.0.
template <class T>
T sq(std::span<const T> a, std::span<const T> b) {
    if (kernels::vector_path(std::min(a.size(), b.size()))) return kernels::simd_sq_euclidean<T>(a, b);
    T s = T(0);
    for (std::size_t t = 0; t < a.size(); ++t) s += (a[t] - b[t]) * (a[t] - b[t]);
    return s;
}

template <class T>
std::vector<std::size_t> nearest_labels(const model::LeafView<T>& v, const std::vector<T>& centers, std::size_t k) {
    std::vector<std::size_t> labels(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        T best = std::numeric_limits<T>::infinity();
        for (std::size_t j = 0; j < k; ++j) {
            const T e = sq<T>(v.row(i), std::span<const T>(centers).subspan(j * v.dim, v.dim));
            if (e < best) {
                best = e;
                labels[i] = j;
            }
        }
    }
    return labels;
}

template <class T>
T inertia_of(const model::LeafView<T>& v, const std::vector<T>& centers, const std::vector<std::size_t>& labels) {
    T total = T(0);
    for (std::size_t i = 0; i < v.size(); ++i) {
        total += v.costs[i];
        total += v.weights[i] * sq<T>(v.row(i), std::span<const T>(centers).subspan(labels[i] * v.dim, v.dim));
    }
    return total;
}

// Plain weighted Lloyd without bounds: sequential centre sums, empty clusters onto the worst-served points.
template <class T>
KMeans<T> plain_lloyd(const model::LeafView<T>& v, std::vector<T> centers, std::size_t k, std::size_t max_iter) {
    const std::size_t d = v.dim;
    auto labels = nearest_labels(v, centers, k);
    for (std::size_t t = 1; t <= max_iter; ++t) {
        std::vector<T> sums(k * d, T(0)), mass(k, T(0));
        for (std::size_t i = 0; i < v.size(); ++i) {
            mass[labels[i]] += v.weights[i];
            for (std::size_t c = 0; c < d; ++c) sums[labels[i] * d + c] += v.means[i * d + c] * v.weights[i];
        }
        for (std::size_t j = 0; j < k; ++j) {
            if (mass[j] > 0) {
                for (std::size_t c = 0; c < d; ++c) centers[j * d + c] = sums[j * d + c] / mass[j];
            }
        }
        std::vector<T> cost(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            cost[i] = v.weights[i] * sq<T>(v.row(i), std::span<const T>(centers).subspan(labels[i] * d, d));
        }
        for (std::size_t j = 0; j < k; ++j) {
            if (mass[j] > 0) continue;
            const std::size_t p = static_cast<std::size_t>(std::max_element(cost.begin(), cost.end()) - cost.begin());
            std::copy(v.row(p).begin(), v.row(p).end(), centers.begin() + static_cast<std::ptrdiff_t>(j * d));
            cost[p] = -std::numeric_limits<T>::infinity();
        }
        auto next = nearest_labels(v, centers, k);
        const bool changed = next != labels;
        labels = std::move(next);
        if (!changed) break;
    }
    const T inertia = inertia_of(v, centers, labels);
    return {std::move(labels), std::move(centers), inertia, d};
}

template <class T>
void expect_same(const KMeans<T>& a, const KMeans<T>& b) {
    EXPECT_EQ(a.labels, b.labels);
    EXPECT_EQ(a.centers, b.centers);
    EXPECT_EQ(a.inertia, b.inertia);
}

template <class T>
class KmeansTyped : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(KmeansTyped, Scalars);

// The seeding takes 1 + (k - 1)(2 + floor(ln k)) draws whatever the data; each draw adds one constant to the state.
TYPED_TEST(KmeansTyped, SeedingTakesItsDrawBudget) {
    using T = TypeParam;
    const auto pts = blobs<T>(300, 3, 5, 7);
    for (const auto& [k, draws] : std::vector<std::pair<std::size_t, std::uint64_t>>{
             {1, 1}, {2, 1 + 1 * 2}, {8, 1 + 7 * 4}, {149, 1 + 148 * 7}}) {
        SplitMix64 state(12345);
        const auto centers = kmeans_plus_plus(pts.view(), k, state);
        EXPECT_EQ(state.state, 12345 + draws * STEP) << "k = " << k;
        ASSERT_EQ(centers.size(), k * 3);
        // Every centre is a copy of a point.
        for (std::size_t j = 0; j < k; ++j) {
            bool found = false;
            for (std::size_t i = 0; i < pts.weights.size() && !found; ++i) {
                found = std::equal(pts.means.begin() + i * 3, pts.means.begin() + i * 3 + 3, centers.begin() + j * 3);
            }
            EXPECT_TRUE(found) << "k = " << k << ", centre " << j;
        }
    }
}

// Squared distances that overflow leave every candidate cost infinite or NaN; the first candidate drawn is kept
// (the walk over infinite masses never finishes, so it is the last point).
TYPED_TEST(KmeansTyped, SeedingKeepsFirstCandidateWhenNoCostIsFinite) {
    using T = TypeParam;
    const T big = std::is_same_v<T, float> ? T(1e30) : T(1e200);
    model::LeafTable<T> s{{T(0), big, -big, 2 * big}, {1, 1, 1, 1}, {0, 0, 0, 0}, 1};
    for (std::uint64_t seed : {0u, 1u, 2u, 3u}) {
        SplitMix64 state(seed);
        const auto centers = kmeans_plus_plus(s.view(), 2, state);
        ASSERT_EQ(centers.size(), 2u);
        EXPECT_EQ(centers[1], 2 * big);
    }
}

struct LloydCase {
    std::size_t n, dim, blobs, k, max_iter;
};

// Hamerly's bounds only skip work: labels, centres and inertia equal a plain Lloyd run bit for bit, also on the
// vector path (dim >= 16), on the parallel path (n >= 4096) and when max_iter stops the loop mid-way.
TYPED_TEST(KmeansTyped, HamerlyMatchesPlainLloyd) {
    using T = TypeParam;
    for (const LloydCase& c : {LloydCase{200, 2, 4, 4, 100}, LloydCase{500, 5, 12, 9, 100},
                               LloydCase{300, 17, 6, 8, 100}, LloydCase{5000, 3, 20, 25, 100},
                               LloydCase{800, 4, 10, 10, 2}, LloydCase{120, 3, 3, 1, 100}}) {
        const auto pts = blobs<T>(c.n, c.dim, c.blobs, c.n + c.k);
        SplitMix64 state(99);
        const auto seeds = kmeans_plus_plus(pts.view(), c.k, state);
        LloydStats stats;
        const auto fast = lloyd_hamerly(pts.view(), seeds, c.k, c.max_iter, &stats);
        const auto plain = plain_lloyd(pts.view(), seeds, c.k, c.max_iter);
        SCOPED_TRACE("n " + std::to_string(c.n) + " dim " + std::to_string(c.dim) + " k " + std::to_string(c.k));
        expect_same(fast, plain);
        ASSERT_EQ(stats.distance_evaluations.size(), stats.iterations + 1);
        EXPECT_LE(stats.iterations, c.max_iter);
    }
}

// k = 1: the first iteration moves the centre to the weighted mean and nothing can change after it.
TYPED_TEST(KmeansTyped, SingleClusterStopsAfterOneIteration) {
    using T = TypeParam;
    const auto pts = blobs<T>(50, 2, 3, 1);
    LloydStats stats;
    const auto r = lloyd_hamerly(pts.view(), {T(100), T(100)}, 1, 10, &stats);
    EXPECT_EQ(stats.iterations, 1u);
    T mass = 0, sum = 0;
    for (std::size_t i = 0; i < 50; ++i) {
        mass += pts.weights[i];
        sum += pts.means[2 * i] * pts.weights[i];
    }
    EXPECT_EQ(r.centers[0], sum / mass);
}

// max_iter 0 returns the seeds themselves with nearest-seed labels, measured against the seeds.
TYPED_TEST(KmeansTyped, NoIterationsReturnsTheSeeds) {
    using T = TypeParam;
    const auto pts = blobs<T>(400, 3, 6, 3);
    SplitMix64 state(5);
    const auto seeds = kmeans_plus_plus(pts.view(), 6, state);
    const auto r = kmeans(pts.view(), 6, 0, 1, 5);
    EXPECT_EQ(r.centers, seeds);
    EXPECT_EQ(r.labels, nearest_labels(pts.view(), seeds, 6));
    EXPECT_EQ(r.inertia, inertia_of(pts.view(), seeds, r.labels));
}

TYPED_TEST(KmeansTyped, ZeroRestartsActAsOne) {
    using T = TypeParam;
    const auto pts = blobs<T>(400, 3, 6, 4);
    expect_same(kmeans(pts.view(), 5, 50, 0, 17), kmeans(pts.view(), 5, 50, 1, 17));
}

// Restart r seeds from where restart r - 1's seeding stopped on the one stream; the strictly lowest inertia wins.
TYPED_TEST(KmeansTyped, RestartsContinueOneStream) {
    using T = TypeParam;
    const auto pts = blobs<T>(600, 4, 9, 8);
    for (std::uint64_t seed : {0ull, 41ull, ~0ull}) {
        SplitMix64 state(seed);
        std::vector<KMeans<T>> runs;
        for (int r = 0; r < 4; ++r) {
            runs.push_back(lloyd_hamerly(pts.view(), kmeans_plus_plus(pts.view(), 7, state), 7, 30));
        }
        std::size_t best = 0;
        for (std::size_t r = 1; r < runs.size(); ++r) {
            if (runs[r].inertia < runs[best].inertia) best = r;
        }
        SCOPED_TRACE(seed);
        expect_same(kmeans(pts.view(), 7, 30, 4, seed), runs[best]);
    }
}

// Two clean blobs: restarts differ only by the order of the two labels, with bit-equal inertia. The earlier
// restart is kept.
TEST(Kmeans, EqualInertiaKeepsTheEarlierRestart) {
    model::LeafTable<double> s;
    s.dim = 1;
    for (int i = 0; i < 10; ++i) {
        s.means.push_back(i % 2 ? 100.0 + i : double(i));
        s.weights.push_back(1.0 + i % 3);
        s.costs.push_back(0.25 * i);
    }
    bool seen = false;
    for (std::uint64_t seed = 0; seed < 64 && !seen; ++seed) {
        SplitMix64 state(seed);
        const auto first = lloyd_hamerly(s.view(), kmeans_plus_plus(s.view(), 2, state), 2, 50);
        const auto second = lloyd_hamerly(s.view(), kmeans_plus_plus(s.view(), 2, state), 2, 50);
        if (first.inertia != second.inertia || first.labels == second.labels) continue;
        seen = true;
        expect_same(kmeans(s.view(), 2, 50, 2, seed), first);
    }
    EXPECT_TRUE(seen) << "no seed gave two equal-inertia restarts with different labels";
}

TEST(Kmeans, RestartReplacementRule) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double candidate, best;
        bool replaces;
    };
    for (const Case& c : {Case{1.0, 2.0, true}, Case{2.0, 2.0, false}, Case{3.0, 2.0, false},
                          Case{nan, 2.0, false}, Case{2.0, nan, true}, Case{nan, nan, true}}) {
        EXPECT_EQ(detail::replaces_best(c.candidate, c.best), c.replaces) << c.candidate << " vs " << c.best;
    }
}

// Clusters without mass (no members, or members of weight 0) move, in index order, onto the points with the
// largest weight * squared distance to their own centre, each onto a different one.
TEST(KmeansUpdate, EmptyClustersTakeTheWorstServedPoints) {
    const std::vector<double> x{0, 1, 2, 10, 20, 5};
    const std::vector<double> w{1, 1, 1, 1, 1, 0};
    const std::vector<std::size_t> labels{0, 0, 0, 0, 0, 3};
    std::vector<double> centers{-1, -2, -3, -4};
    update_centers<double>(centers, x, w, labels, 1);
    // Centre 0 = 33 / 5; costs of points 0..4 against it: 43.56, 31.36, 21.16, 11.56, 179.56; point 5 costs 0.
    EXPECT_EQ(centers, (std::vector<double>{33.0 / 5.0, 20, 0, 1}));
}

// The grouped accumulation used for many points adds every term in point order, like the plain loop.
TYPED_TEST(KmeansTyped, UpdateOnManyPointsEqualsThePlainSums) {
    using T = TypeParam;
    const std::size_t n = 6000, d = 3, k = 7;
    const auto pts = blobs<T>(n, d, 5, 21);
    std::vector<std::size_t> labels(n);
    SplitMix64 g(3);
    for (auto& l : labels) l = g.below(k - 1);  // the last cluster stays empty
    std::vector<T> centers(k * d, T(0));
    update_centers<T>(centers, pts.means, pts.weights, labels, d);
    std::vector<T> sums(k * d, T(0)), mass(k, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        mass[labels[i]] += pts.weights[i];
        for (std::size_t c = 0; c < d; ++c) sums[labels[i] * d + c] += pts.means[i * d + c] * pts.weights[i];
    }
    for (std::size_t j = 0; j + 1 < k; ++j) {
        for (std::size_t c = 0; c < d; ++c) EXPECT_EQ(centers[j * d + c], sums[j * d + c] / mass[j]);
    }
    // The empty one sits on some point.
    bool on_point = false;
    for (std::size_t i = 0; i < n && !on_point; ++i) {
        on_point = std::equal(centers.end() - d, centers.end(), pts.means.begin() + i * d);
    }
    EXPECT_TRUE(on_point);
}

// The smallest type with what k-means reads of a clustering feature.
template <class T>
struct Leaf {
    using Scalar = T;
    double w = 0;
    std::vector<T> mean;
    T scatter = 0;
    T trace() const { return scatter; }
    std::size_t dimension() const { return mean.size(); }
};

// Leaves enter as their means, their weights rounded once to T, and their scatter traces.
TYPED_TEST(KmeansTyped, FeatureSlicesReadWeightMeanAndTrace) {
    using T = TypeParam;
    const auto pts = blobs<T>(200, 3, 4, 6);
    std::vector<Leaf<T>> leaves;
    model::LeafTable<T> expected = pts;
    for (std::size_t i = 0; i < 200; ++i) {
        const double w = static_cast<double>(pts.weights[i]) + 1e-12;  // not a float: rounds to the same T
        leaves.push_back({w, {pts.means.begin() + 3 * i, pts.means.begin() + 3 * i + 3}, pts.costs[i]});
        expected.weights[i] = static_cast<T>(w);
    }
    expect_same(kmeans(leaves, 4, 50, 2, 9), kmeans(expected.view(), 4, 50, 2, 9));
    expect_same(kmeans(std::span<const Leaf<T>>(leaves), 4, 50, 2, 9), kmeans(expected.view(), 4, 50, 2, 9));
}

TEST(Kmeans, PreconditionsAreProgramFaults) {
    const auto pts = blobs<double>(3, 2, 1, 0);
    const auto message = [&](std::size_t k) {
        try {
            (void)kmeans(pts.view(), k, 10, 1, 0);
        } catch (const ProgramFault& e) {
            return std::string(e.what());
        }
        return std::string("no fault");
    };
    EXPECT_EQ(message(0), "k must be >= 1");
    EXPECT_EQ(message(4), "need at least k features");
}

// ---------------------------------------------------------------------------------------------------------------
// Constrained k-means
// ---------------------------------------------------------------------------------------------------------------

using Pairs = std::vector<LeafPair>;

// Pairs of indices below `bound`, which may exceed the leaf count.
Pairs random_pairs(std::size_t m, std::uint64_t bound, SplitMix64& g) {
    Pairs p;
    for (std::size_t i = 0; i < m; ++i) p.emplace_back(g.below(bound), g.below(bound));
    return p;
}

// COP-k-means written out as plainly as it reads: groups by relabelling components, neighbour sets, a sorted
// candidate list per group and per-centre member lists searched for neighbours. Shares only the seeding and the
// centre update with the library.
template <class T>
CopResult cop_reference(const model::LeafTable<T>& s, std::size_t k, const Pairs& ml, const Pairs& cl,
                        std::size_t max_iter, std::size_t n_init, std::uint64_t seed) {
    const std::size_t n = s.weights.size(), d = s.dim;
    const auto view = s.view();
    std::vector<std::size_t> comp(n);
    std::iota(comp.begin(), comp.end(), std::size_t{0});
    for (const auto& [a, b] : ml) {
        if (a >= n || b >= n) continue;
        const std::size_t from = comp[a], to = comp[b];
        for (auto& c : comp) c = c == from ? to : c;
    }
    std::vector<std::size_t> group(n), seen;
    for (std::size_t i = 0; i < n; ++i) {
        group[i] = static_cast<std::size_t>(std::find(seen.begin(), seen.end(), comp[i]) - seen.begin());
        if (group[i] == seen.size()) seen.push_back(comp[i]);
    }
    const std::size_t G = seen.size();
    std::vector<T> W(G, T(0)), M(G * d, T(0)), S(G, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        W[group[i]] += s.weights[i];
        for (std::size_t t = 0; t < d; ++t) M[group[i] * d + t] += s.weights[i] * s.means[i * d + t];
    }
    for (std::size_t g = 0; g < G; ++g)
        for (std::size_t t = 0; t < d; ++t) M[g * d + t] = W[g] > 0 ? M[g * d + t] / W[g] : T(0);
    const auto row = [d](const std::vector<T>& v, std::size_t i) { return std::span<const T>(v).subspan(i * d, d); };
    for (std::size_t i = 0; i < n; ++i)
        S[group[i]] = (S[group[i]] + s.costs[i]) + s.weights[i] * sq<T>(view.row(i), row(M, group[i]));
    std::vector<std::set<std::size_t>> adj(G);
    for (const auto& [a, b] : cl) {
        if (a >= n || b >= n) continue;
        if (group[a] == group[b]) return CopError::Contradictory;
        adj[group[a]].insert(group[b]);
        adj[group[b]].insert(group[a]);
    }
    const std::size_t kp = std::max<std::size_t>(1, std::min(k, G));
    std::vector<std::size_t> order(G);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return W[a] > W[b]; });

    SplitMix64 state(seed);
    std::vector<std::size_t> best;
    T best_cost = T(0);
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    for (std::size_t r = 0; r < (n_init == 0 ? 4 : n_init); ++r) {
        std::vector<T> centers = kmeans_plus_plus(model::LeafView<T>{M, W, S, d}, kp, state);
        std::vector<std::size_t> prev(G, NONE), label(G, NONE);
        bool failed = false;
        for (std::size_t p = 1; !failed; ++p) {
            std::vector<std::vector<std::size_t>> members(kp);
            std::fill(label.begin(), label.end(), NONE);
            for (const std::size_t g : order) {
                std::vector<std::pair<T, std::size_t>> candidates;
                for (std::size_t j = 0; j < kp; ++j) candidates.emplace_back(sq<T>(row(M, g), row(centers, j)), j);
                std::stable_sort(candidates.begin(), candidates.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                for (const auto& [dist, j] : candidates) {
                    const bool clash = std::any_of(members[j].begin(), members[j].end(),
                                                   [&](std::size_t h) { return adj[g].count(h) > 0; });
                    if (clash) continue;
                    label[g] = j;
                    members[j].push_back(g);
                    break;
                }
                failed = label[g] == NONE;
                if (failed) break;
            }
            if (failed || label == prev) break;
            update_centers<T>(centers, M, W, label, d);
            if (p >= std::max<std::size_t>(max_iter, 1)) break;
            prev = label;
        }
        if (failed) continue;
        // The within-cluster sum of squares of the leaves, scatter included.
        std::vector<T> per_leaf(n);
        for (std::size_t i = 0; i < n; ++i) {
            per_leaf[i] = s.weights[i] * sq<T>(view.row(i), row(centers, label[group[i]]));
        }
        T cost = T(0);
        for (std::size_t i = 0; i < n; ++i) cost = (cost + s.costs[i]) + per_leaf[i];
        if (best.empty() || cost < best_cost) {
            best_cost = cost;
            best.assign(n, 0);
            for (std::size_t i = 0; i < n; ++i) best[i] = label[group[i]];
        }
    }
    if (best.empty()) return CopError::Infeasible;
    return best;
}

// The outcome as text; with `partition` the labels are renumbered in order of first appearance.
std::string describe(const CopResult& r, bool partition = false) {
    if (const auto* e = std::get_if<CopError>(&r)) {
        return *e == CopError::Contradictory ? "contradictory" : "infeasible";
    }
    std::string s = "labels";
    std::vector<std::size_t> seen;
    for (const std::size_t l : std::get<0>(r)) {
        const auto at = static_cast<std::size_t>(std::find(seen.begin(), seen.end(), l) - seen.begin());
        if (at == seen.size()) seen.push_back(l);
        s += ' ';
        s += std::to_string(partition ? at : l);
    }
    return s;
}

struct CopCase {
    std::size_t n, dim, blobs, k, must, cannot, max_iter, n_init;
};

// Bit for bit the plain transcription, in both precisions, over random pair lists (repeated, reversed, (a, a) and
// out-of-range pairs among them) that give labels, contradictions and infeasible calls; also on the vector path
// (dim >= 16), with a capped pass count and with the default restart count.
TYPED_TEST(KmeansTyped, ConstrainedMatchesPlainTranscription) {
    using T = TypeParam;
    std::size_t outcomes[3] = {0, 0, 0};
    for (const CopCase& c : {CopCase{1, 2, 1, 3, 1, 0, 50, 2}, CopCase{12, 2, 3, 3, 4, 3, 50, 3},
                             CopCase{40, 3, 4, 4, 10, 6, 50, 4}, CopCase{60, 17, 5, 6, 20, 10, 50, 3},
                             CopCase{200, 2, 6, 8, 30, 25, 2, 0}, CopCase{25, 2, 2, 1, 0, 0, 0, 1},
                             CopCase{30, 4, 3, 2, 0, 5, 50, 5}, CopCase{20, 2, 2, 2, 0, 12, 50, 3}}) {
        for (std::uint64_t trial = 0; trial < 12; ++trial) {
            const auto s = blobs<T>(c.n, c.dim, c.blobs, 100 * c.n + trial);
            SplitMix64 g(trial * 7919 + c.n);
            const Pairs ml = random_pairs(c.must, c.n + 2, g);
            const Pairs cl = random_pairs(c.cannot, c.n + 2, g);
            const CopResult got = cop_kmeans(s.view(), c.k, ml, cl, c.max_iter, c.n_init, trial);
            const CopResult want = cop_reference(s, c.k, ml, cl, c.max_iter, c.n_init, trial);
            ASSERT_EQ(describe(got), describe(want)) << "n " << c.n << " dim " << c.dim << " trial " << trial;
            ++outcomes[std::holds_alternative<CopError>(got) ? 1 + static_cast<int>(std::get<CopError>(got)) : 0];
        }
    }
    // The table reaches all three outcomes.
    EXPECT_GT(outcomes[0], 0u);
    EXPECT_GT(outcomes[1], 0u);
    EXPECT_GT(outcomes[2], 0u);
}

// Without pairs every leaf is its own group and the call is weighted k-means: seeds from the same continuing
// stream, Lloyd passes to convergence and the same choice of restart. Weights of 1, 2 or 4 keep each one-leaf
// group's mean equal to its leaf's mean.
TYPED_TEST(KmeansTyped, ConstrainedWithoutPairsEqualsKMeans) {
    using T = TypeParam;
    for (const std::size_t n_init : {1u, 4u}) {
        for (std::uint64_t seed = 0; seed < 6; ++seed) {
            auto s = blobs<T>(150, 3, 5, seed);
            for (std::size_t i = 0; i < s.weights.size(); ++i) s.weights[i] = static_cast<T>(1u << (i % 3));
            const auto want = kmeans(s.view(), 5, 500, n_init, seed);
            const CopResult got = cop_kmeans(s.view(), 5, {}, {}, 500, n_init, seed);
            ASSERT_TRUE(std::holds_alternative<std::vector<std::size_t>>(got));
            EXPECT_EQ(std::get<0>(got), want.labels) << "n_init " << n_init << " seed " << seed;
        }
    }
}

// Feasible constraints drawn from a planted partition are honoured.
TYPED_TEST(KmeansTyped, ConstrainedHonoursFeasiblePairs) {
    using T = TypeParam;
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
        const std::size_t n = 90;
        const auto s = blobs<T>(n, 2, 6, seed);
        SplitMix64 g(seed + 1);
        std::vector<std::size_t> part(n);
        for (auto& p : part) p = g.below(3);
        Pairs ml, cl;
        while (ml.size() < 25 || cl.size() < 25) {
            const std::uint64_t a = g.below(n), b = g.below(n);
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

struct CopOutcome {
    const char* name;
    std::size_t k;
    Pairs ml, cl;
    std::string want;
};

// Five leaves on a line: 0, 0.5 | 10, 10.5 | 20.
TEST(KmeansConstrained, Outcomes) {
    const model::LeafTable<double> s{{0.0, 0.5, 10.0, 10.5, 20.0}, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, 1};
    const std::vector<CopOutcome> cases = {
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
    for (const CopOutcome& c : cases) {
        EXPECT_EQ(describe(cop_kmeans(s.view(), c.k, c.ml, c.cl, 100, 0, 0), true), c.want) << c.name;
    }
}

// Repeated and reversed pairs, and must-links of a leaf with itself, change nothing; more centres than groups leave
// labels below the group count.
TEST(KmeansConstrained, RedundantPairsAndSurplusCentres) {
    const auto s = blobs<double>(50, 2, 4, 3);
    const Pairs ml{{3, 7}, {8, 9}, {20, 30}}, cl{{1, 2}, {10, 40}};
    const Pairs ml_noisy{{7, 3}, {3, 7}, {8, 9}, {5, 5}, {30, 20}, {9, 8}};
    const Pairs cl_noisy{{2, 1}, {1, 2}, {40, 10}, {10, 40}};
    EXPECT_EQ(describe(cop_kmeans(s.view(), 6, ml, cl, 100, 4, 11)),
              describe(cop_kmeans(s.view(), 6, ml_noisy, cl_noisy, 100, 4, 11)));

    const model::LeafTable<double> four{{0.0, 1.0, 2.0, 3.0}, {1, 1, 1, 1}, {0, 0, 0, 0}, 1};
    const CopResult r = cop_kmeans(four.view(), 10, Pairs{{0, 1}, {2, 3}}, {}, 100, 4, 0);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::size_t>>(r));
    for (const std::size_t l : std::get<0>(r)) EXPECT_LT(l, 2u);
}

// The feature overload reads what the leaf summary reads; no leaves is a program fault.
TYPED_TEST(KmeansTyped, ConstrainedFeatureSlices) {
    using T = TypeParam;
    const auto pts = blobs<T>(40, 2, 3, 8);
    std::vector<Leaf<T>> leaves;
    for (std::size_t i = 0; i < 40; ++i) {
        const auto mean = pts.view().row(i);
        leaves.push_back({static_cast<double>(pts.weights[i]), {mean.begin(), mean.end()}, pts.costs[i]});
    }
    const Pairs ml{{0, 1}, {5, 9}}, cl{{1, 30}, {2, 3}};
    EXPECT_EQ(describe(cop_kmeans(leaves, 3, ml, cl, 100, 0, 5)),
              describe(cop_kmeans(pts.view(), 3, ml, cl, 100, 0, 5)));
    try {
        (void)cop_kmeans(std::vector<Leaf<T>>{}, 2, {}, {}, 100, 0, 5);
        ADD_FAILURE() << "no fault";
    } catch (const ProgramFault& e) {
        EXPECT_STREQ(e.what(), "need at least one feature");
    }
}

}  // namespace
}  // namespace sorvan::kmeans
