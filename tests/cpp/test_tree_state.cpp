/*
 * Streams small fixed or seeded row sets into a `TreeState` and compares the tree, its routing and
 * its cluster statistics with values worked by hand or recomputed the slow way. The usual path is
 * `params_for`, then `stream_chunk` (directly or through `streamed`), which makes the tree in an
 * empty optional on its first successful call and updates it on later ones. Tests that look inside
 * the tree go through `tree()`, a variant with one alternative per feature kind. The statistics
 * tests label the leaf entries themselves, with -1 for noise, and pass the centres from
 * `cluster_stats` on to `cluster_chol` and the scoring calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sorvan/clustering/keywords.hpp"
#include "sorvan/summary/tree_state.hpp"

using namespace sorvan;

namespace {

// Sets the feature and the threshold only; every other field keeps its `TreeParams` default. At
// the default threshold of 0 just coincident rows share an entry, so the tests can predict the
// entries from the distinct rows.
TreeParams params_for(const char* feature, double threshold = 0.0) {
    TreeParams p;
    p.feature = keywords::parse_feature(feature).value();
    p.threshold = threshold;
    return p;
}

// Row i is drawn with unit normal noise about `spread * (i % 5)` in every coordinate: with spread
// 3, row 7 lies about 6. Samples are drawn in double and then cast, so a float and a double call
// with the same seed see the same data up to rounding.
template <class T>
std::vector<T> random_rows(std::size_t n, std::size_t d, std::uint64_t seed, double spread = 3.0) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<T> rows(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        const double center = spread * static_cast<double>(i % 5);
        for (std::size_t j = 0; j < d; ++j) rows[i * d + j] = static_cast<T>(center + normal(gen));
    }
    return rows;
}

// Builds a tree from one chunk in natural row order. The row count is `rows.size() / dim`, so
// `rows` must hold whole rows and `dim` must not be 0. The status is checked with EXPECT because
// the ASSERT macros return without a value, which a function with a result cannot do.
template <class T>
TreeState<T> streamed(const TreeParams& p, const std::vector<T>& rows, std::size_t dim) {
    std::optional<TreeState<T>> state;
    const Status s = stream_chunk<T>(state, p, rows, rows.size() / dim, dim, {});
    EXPECT_TRUE(s.ok()) << s.error();
    return std::move(*state);
}

// Every weight of the tree, nodes first, in arena order.
template <class T>
std::vector<double> all_weights(const TreeState<T>& st) {
    std::vector<double> w;
    // The visit makes one body serve all feature kinds. A node keeps its weight in its summary
    // `cf`, while a leaf entry is itself a summary.
    std::visit(
        [&](const auto& t) {
            for (const auto& n : t.nodes) w.push_back(n.cf.w);
            for (const auto& e : t.entries) w.push_back(e.w);
        },
        st.tree());
    return w;
}

}  // namespace

TEST(TreeStateNew, FeatureNamesMatchExactly) {
    for (const char* name : {"spherical", "diagonal", "full", "fd"}) {
        auto kind = keywords::parse_feature(name);
        ASSERT_TRUE(kind.ok()) << name;
        EXPECT_EQ(feature_name(*kind), name);
        // A state made without any rows already knows its kind and dimension but has no leaves.
        const auto made = TreeState<double>::make(*kind, 3, {.branching = 4, .leaf_cap = 4, .max_leaves = 10});
        EXPECT_EQ(made.feature(), *kind);
        EXPECT_EQ(made.n_leaves(), 0u);
        EXPECT_EQ(made.dim(), 3u);
    }
    // Names are neither trimmed nor case-folded, and the error quotes the input as it was given.
    for (const char* name : {"Full", "FD", " full", ""}) {
        auto kind = keywords::parse_feature(name);
        ASSERT_FALSE(kind.ok()) << name;
        EXPECT_EQ(kind.error(), "feature must be 'spherical', 'diagonal', 'full' or 'fd', got \"" + std::string(name) +
                                    "\"");
    }
}

// The balance must be positive after conversion to the tree's scalar type, not before. NaN fails
// that test as well, and a rejected value means no balance rather than an error.
TEST(TreeStateNew, BalanceOnlyWhenPositiveInTheTreePrecision) {
    struct Case {
        std::optional<double> balance;
        std::optional<float> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {0.0, std::nullopt}, {-1.0, std::nullopt},
        {std::nan(""), std::nullopt}, {4.0, 4.0f},         {1e-300, std::nullopt},  // rounds to 0 in float
    };
    for (const Case& c : cases) {
        TreeParams p = params_for("diagonal");
        // Set in every case, together with `auto_balance`, so that the checks below show that
        // dropping a balance leaves the neighbouring options alone.
        p.huber_k = 2.5;
        p.balance = c.balance;
        p.auto_balance = true;
        const auto config = tree_config<float>(p, 2);
        ASSERT_TRUE(config.ok());
        auto made = TreeState<float>::make(p.feature, 2, *config);
        // `std::get` throws if the variant holds another alternative, so this line also checks
        // that the diagonal float tree was made.
        const auto& t = std::get<CFTree<float, Diagonal>>(made.tree());
        EXPECT_EQ(t.balance, c.expected);
        EXPECT_EQ(t.huber_k, std::optional<float>(2.5f));
        EXPECT_TRUE(t.auto_balance);
    }
}

// Two parameters are invalid at once, which pins down the order of validation: the chi2 gate is
// reported first, and the branching error appears only once the gate is valid.
TEST(TreeStateStream, GateErrorsComeFirstAndLeaveTheStateAbsent) {
    std::optional<TreeState<double>> state;
    TreeParams p = params_for("full");
    p.absorb = "chi2";  // chi2_scale 0 is refused, before the sizes are looked at
    p.branching = 1;
    const std::vector<double> rows{1.0, 2.0};
    Status s = stream_chunk<double>(state, p, rows, 1, 2, {});
    EXPECT_EQ(s.error(), "absorb='chi2' requires chi2_scale > 0 (the within-cluster variance scale)");
    EXPECT_FALSE(state);
    p.absorb = "euclidean";
    s = stream_chunk<double>(state, p, rows, 1, 2, {});
    // The 32 and 2000 are the defaults of `leaf_cap` and `max_leaves`, which this test does not
    // set; changing those defaults changes this message.
    EXPECT_EQ(s.error(), "branching 1, leaf_cap 32, max_leaves 2000: an insert cannot terminate");
    EXPECT_FALSE(state);
}

// The given threshold of 123 has to be replaced. The expected value is -2 ln 0.05 = 5.9915, the
// 0.95 quantile of a chi-square with 2 degrees of freedom, one for each of the 2 dimensions, times
// a scale of 1.
TEST(TreeStateStream, ChiSquareGateTakesTheQuantileAsThreshold) {
    std::optional<TreeState<double>> state;
    TreeParams p = params_for("diagonal", 123.0);
    p.absorb = "chi2";
    p.chi2_scale = 1.0;
    // No rows are needed: an empty first chunk still makes the tree and fixes its threshold.
    ASSERT_TRUE(stream_chunk<double>(state, p, {}, 0, 2, {}).ok());
    EXPECT_NEAR(state->threshold(), 5.991464547107979, 1e-9);
}

TEST(TreeStateStream, DecayAgesEveryFeatureBeforeLaterChunks) {
    struct Case {
        double decay;
        double factor;  // expected weight ratio after an empty second chunk
    };
    // Decay acts only below 1: the values 1, 2 and NaN leave the weights as they are, while 0.5
    // halves them and 0 clears them.
    const Case cases[] = {{1.0, 1.0}, {2.0, 1.0}, {std::nan(""), 1.0}, {0.5, 0.5}, {0.0, 0.0}};
    const std::size_t d = 3;
    const auto rows = random_rows<double>(200, d, 7);
    for (const char* feature : {"spherical", "diagonal", "full", "fd"}) {
        for (const Case& c : cases) {
            TreeParams p = params_for(feature, 1.0);
            p.max_leaves = 20;
            p.decay = c.decay;
            // The first chunk is never aged.
            std::optional<TreeState<double>> state;
            ASSERT_TRUE(stream_chunk<double>(state, p, rows, 200, d, {}).ok());
            // 200 rows of weight 1. With decay 0 this would be 0 if a chunk aged its own rows.
            EXPECT_EQ(state->root_weight(), 200.0);
            const auto before = all_weights(*state);
            // `auto` drops the reference, so this is a full copy of the tree. It has to be taken
            // before the second chunk, which changes the tree in place.
            const auto copy = state->tree();
            // An empty chunk isolates the ageing, since no insertion can alter a weight or a mean.
            ASSERT_TRUE(stream_chunk<double>(state, p, {}, 0, d, {}).ok());
            const auto after = all_weights(*state);
            // Ageing removes nothing: even at decay 0 the nodes and entries stay, with weight 0,
            // so the two lists can be compared index by index.
            ASSERT_EQ(before.size(), after.size());
            for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i] * c.factor) << feature;
            // Means never move; sketch rows scale by the root of the factor.
            std::visit(
                [&](const auto& t) {
                    using Tree = std::remove_cvref_t<decltype(t)>;
                    const auto& old = std::get<Tree>(copy);
                    for (std::size_t e = 0; e < t.entries.size(); ++e) {
                        EXPECT_EQ(t.entries[e].mean, old.entries[e].mean);
                        // Only the sketch kind has `sketch` and `rows`, so the other kinds must
                        // not compile this branch. Scatter is quadratic in the sketch rows, hence
                        // the root: a factor of 0.5 scales the rows by about 0.7071, whose square
                        // is 0.5 again.
                        if constexpr (std::is_same_v<Tree, CFTree<double, FdSketch>>) {
                            const auto& s = t.entries[e];
                            for (std::size_t i = 0; i < s.rows * s.dim; ++i)
                                EXPECT_EQ(s.sketch[i], old.entries[e].sketch[i] * std::sqrt(c.factor));
                        }
                    }
                },
                state->tree());
        }
    }
}

// Weights are double even in a float tree, but the decay is first rounded to float. 0.1f is
// slightly above 0.1, so the root weighs about 5.00000007 rather than 5, and an exact comparison
// tells the two apart.
TEST(TreeStateStream, SinglePrecisionDecayIsRoundedFirst) {
    const auto rows = random_rows<float>(50, 2, 3);
    TreeParams p = params_for("spherical", 0.5);
    p.decay = 0.1;  // not exact in float: the double weights scale by the float value
    std::optional<TreeState<float>> state;
    ASSERT_TRUE(stream_chunk<float>(state, p, rows, 50, 2, {}).ok());
    ASSERT_TRUE(stream_chunk<float>(state, p, {}, 0, 2, {}).ok());
    const auto& t = std::get<CFTree<float, Spherical>>(state->tree());
    EXPECT_EQ(t.nodes[t.root].cf.w, 50.0 * static_cast<double>(0.1f));
}

// `order` lists row indices in the sequence of insertion. With threshold 0 each distinct row opens
// its own entry at the end of the arena, so {2, 0, 1} yields the means 20, 0, 10.
TEST(TreeStateStream, OrderPicksTheInsertionSequence) {
    const std::vector<double> rows{0.0, 10.0, 20.0};
    const std::vector<std::uint32_t> order{2, 0, 1};
    std::optional<TreeState<double>> state;
    ASSERT_TRUE(stream_chunk<double>(state, params_for("diagonal"), rows, 3, 1, order).ok());
    const auto& t = std::get<CFTree<double, Diagonal>>(state->tree());
    ASSERT_EQ(t.entries.size(), 3u);
    EXPECT_EQ(t.entries[0].mean[0], 20.0);
    EXPECT_EQ(t.entries[1].mean[0], 0.0);
    EXPECT_EQ(t.entries[2].mean[0], 10.0);
}

// The beam search against the greedy descent and against a scan of every entry.
template <class T>
void check_routing(const char* feature, RouteKind route, std::size_t d) {
    TreeParams p = params_for(feature, 0.5);
    p.route = route;
    // Small fan-outs split 300 rows into a tree of many nodes, where the greedy descent can miss
    // the nearest entry. The node count is asserted below, because in a single-leaf tree every
    // beam would agree trivially.
    p.branching = 3;
    p.leaf_cap = 3;
    p.max_leaves = 400;
    const auto rows = random_rows<T>(300, d, 11, 2.0);
    const TreeState<T> st = streamed<T>(p, rows, d);
    const auto queries = random_rows<T>(200, d, 12, 2.5);
    std::visit(
        [&](const auto& t) {
            ASSERT_GT(t.nodes.size(), 10u);
            for (std::size_t i = 0; i < 200; ++i) {
                const std::span<const T> q(queries.data() + i * d, d);
                // Beams 0 and 1 both have to reproduce the tree's own greedy descent, down to the
                // same entry.
                EXPECT_EQ(st.nearest_entry(q, 0), t.nearest_entry(q));
                EXPECT_EQ(st.nearest_entry(q, 1), t.nearest_entry(q));
                // A beam as large as the tree examines every entry: the first smallest distance wins.
                std::uint64_t best = 0;
                T best_d = point(t.dist, t.entries[0], q);
                for (std::size_t e = 1; e < t.entries.size(); ++e) {
                    const T dist = point(t.dist, t.entries[e], q);
                    if (dist < best_d) {
                        best = e;
                        best_d = dist;
                    }
                }
                // With as many beam slots as nodes, no branch can be dropped. The check compares
                // distances rather than indices, so two entries at an equal distance cannot fail
                // it.
                const std::uint64_t wide = st.nearest_entry(q, t.nodes.size());
                EXPECT_EQ(point(t.dist, t.entries[wide], q), best_d);
                // A narrower beam never beats the full scan.
                EXPECT_GE(point(t.dist, t.entries[st.nearest_entry(q, 2)], q), best_d);
                (void)best;
            }
        },
        st.tree());
}

// Each feature kind is paired with a different route distance, and both precisions are covered.
TEST(TreeStateRouting, BeamAgainstGreedyAndFullScan) {
    check_routing<double>("diagonal", RouteKind::Euclidean, 3);
    check_routing<double>("full", RouteKind::Average, 2);
    check_routing<float>("fd", RouteKind::Ward, 17);
    check_routing<float>("spherical", RouteKind::Manhattan, 16);
}

// Three entries fit into the root leaf, so every beam width compares all of them. The query 3 is
// at distance 1 from entries 1 and 2, and the lower index has to win.
TEST(TreeStateRouting, RootLeafTreeReturnsTheNearestEntryFirstOnTies) {
    const std::vector<double> rows{0.0, 2.0, 4.0};
    const TreeState<double> st = streamed<double>(params_for("spherical"), rows, 1);
    const double q = 3.0;  // 2 and 4 tie
    for (std::uint64_t beam : {0u, 1u, 2u, 5u}) EXPECT_EQ(st.nearest_entry({&q, 1}, beam), 1u);
}

TEST(TreeStateRouting, RowMapsMatchPerRowRoutingAcrossTheParallelThreshold) {
    const std::size_t d = 4;
    TreeParams p = params_for("diagonal", 2.0);
    p.max_leaves = 100;
    const TreeState<double> st = streamed<double>(p, random_rows<double>(2000, d, 5), d);
    std::vector<std::int64_t> labels(st.n_leaves());
    // Every third entry is noise and the others take `e % 4`: entries 0 to 5 get -1, 1, 2, -1, 0,
    // 1. Labels thus differ from entry indices, so returning one in place of the other is noticed.
    for (std::size_t e = 0; e < labels.size(); ++e) labels[e] = e % 3 == 0 ? -1 : static_cast<std::int64_t>(e % 4);
    // No rows must give empty results. The other two sizes differ by one row around 4,096 and are
    // held to the same row-by-row reference, so the way the work is divided may not change a
    // result.
    for (std::size_t n : {0u, 4095u, 4096u}) {
        const auto rows = random_rows<double>(n, d, 9);
        for (std::uint64_t beam : {1u, 3u}) {
            const auto idx = st.assign_microclusters(rows, n, d, beam);
            const auto lab = st.route(labels, rows, n, d, beam);
            ASSERT_EQ(idx.size(), n);
            ASSERT_EQ(lab.size(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const auto e = st.nearest_entry({rows.data() + i * d, d}, beam);
                ASSERT_EQ(idx[i], static_cast<std::int64_t>(e));
                // `route` is the entry index looked up in `labels`, with -1 passed through for
                // noise.
                ASSERT_EQ(lab[i], labels[e]);
            }
        }
    }
}

// Rows 0 and 2 form two entries of weight 1 without scatter. Pooled they have mean 1 and scatter 1
// + 1 = 2, so the radius is sqrt(2 / 2) = 1.
TEST(TreeStateStats, TwoPointClusterScoresByRadiusAndCovariance) {
    const std::vector<double> rows{0.0, 2.0};
    const TreeState<double> st = streamed<double>(params_for("diagonal"), rows, 1);
    const std::vector<std::int64_t> labels{0, 0};
    const ClusterStats s = st.cluster_stats(labels, 1);
    EXPECT_EQ(s.sizes, std::vector<double>{2.0});
    EXPECT_EQ(s.centers, std::vector<double>{1.0});
    EXPECT_EQ(s.radii, std::vector<double>{1.0});
    const ClusterFactors f = st.cluster_chol(labels, 1, s.centers);
    ASSERT_TRUE(f[0]);
    // The variance is 1, and 1e-6 is added to the diagonal before factoring, so the factor is
    // slightly above 1.
    EXPECT_DOUBLE_EQ((*f[0])(0, 0), std::sqrt(1.0 + 1e-6));
    const double q = 3.0;
    // The query 3 lies 2 from the centre: divided by the radius 1 that gives 2, and divided by the
    // factor it gives slightly less.
    EXPECT_DOUBLE_EQ(st.outlier_score({&q, 1}, labels, s, OutlierMetric::Radius, f, 1), 2.0);
    EXPECT_DOUBLE_EQ(st.outlier_score({&q, 1}, labels, s, OutlierMetric::Mahalanobis, f, 1),
                     2.0 / std::sqrt(1.0 + 1e-6));
}

TEST(TreeStateStats, DegenerateClustersAndNoise) {
    // Three leaves on a line: 0 (noise), 5 and 5 + a duplicate, labelled 2; cluster 0 and 1 are empty.
    const std::vector<double> rows{0.0, 5.0, 5.0};
    const TreeState<double> st = streamed<double>(params_for("spherical"), rows, 1);
    // The second 5 is at distance 0 from the first and merges into its entry, leaving entries of
    // weight 1 and 2.
    ASSERT_EQ(st.n_leaves(), 2u);
    const std::vector<std::int64_t> labels{-1, 2};
    const ClusterStats s = st.cluster_stats(labels, 3);
    // The noise leaf's weight of 1 is counted nowhere, and clusters without leaves keep zeros in
    // every statistic.
    EXPECT_EQ(s.sizes, (std::vector<double>{0.0, 0.0, 2.0}));
    EXPECT_EQ(s.centers, (std::vector<double>{0.0, 0.0, 5.0}));
    EXPECT_EQ(s.radii, (std::vector<double>{0.0, 0.0, 0.0}));
    const ClusterFactors f = st.cluster_chol(labels, 3, s.centers);
    // Clusters 0 and 1 have no mass and cluster 2 has no scatter, so none of them gets a factor.
    for (const auto& factor : f) EXPECT_FALSE(factor);
    // Radius 0 and no factor: the plain distance; a row routed to the noise leaf scores +inf.
    const double far = 7.5, noise = -1.0;
    EXPECT_EQ(st.outlier_score({&far, 1}, labels, s, OutlierMetric::Radius, f, 1), 2.5);
    EXPECT_EQ(st.outlier_score({&far, 1}, labels, s, OutlierMetric::Mahalanobis, f, 1), 2.5);
    EXPECT_EQ(st.outlier_score({&noise, 1}, labels, s, OutlierMetric::Radius, f, 1),
              std::numeric_limits<double>::infinity());
    // k = 0: everything empty.
    const ClusterStats none = st.cluster_stats(std::vector<std::int64_t>{-1, -1}, 0);
    EXPECT_TRUE(none.sizes.empty() && none.centers.empty() && none.radii.empty());
    EXPECT_TRUE(st.cluster_chol(std::vector<std::int64_t>{-1, -1}, 0, {}).empty());
}

TEST(TreeStateStats, ClusterStatisticsEqualThoseOfTheRawRows) {
    // Six tight groups far apart, one leaf entry each; clusters pool groups 0, 2, 4 and 1, 3, 5. Whatever the
    // feature kind, sizes, centres and RMS radii equal those of the raw rows.
    const std::size_t d = 3, groups = 6, per = 40;
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    std::vector<double> rows;
    for (std::size_t i = 0; i < groups * per; ++i)
        for (std::size_t j = 0; j < d; ++j) rows.push_back(10.0 * static_cast<double>(i % groups) + jitter(gen));
    for (const char* feature : {"spherical", "diagonal", "full", "fd"}) {
        // Two rows of a group are at most 0.4 * sqrt(3), about 0.69, apart, while neighbouring
        // groups differ by at least 9.6 in each coordinate. A threshold of 1 therefore gives one
        // entry per group, and a leaf capacity of 8 holds all six.
        TreeParams p = params_for(feature, 1.0);
        p.leaf_cap = 8;
        const TreeState<double> st = streamed<double>(p, rows, d);
        ASSERT_EQ(st.n_leaves(), groups) << feature;
        const LeafStats leaves = st.leaf_stats();
        // The order of the entries is not assumed. Each entry's group is recovered from its first
        // coordinate: a centre near 30 rounds to group 3, which is odd and goes to cluster 1.
        std::vector<std::int64_t> labels(groups);
        for (std::size_t e = 0; e < groups; ++e)
            labels[e] = static_cast<std::int64_t>(std::lround(leaves.centers[e * d] / 10.0)) % 2;
        const ClusterStats s = st.cluster_stats(labels, 2);
        for (std::size_t c = 0; c < 2; ++c) {
            // The reference takes two passes over the raw rows, first the mean and then the
            // squared deviations from it.
            std::vector<double> mean(d, 0.0);
            double count = 0.0;
            for (std::size_t i = 0; i < groups * per; ++i) {
                if ((i % groups) % 2 != c) continue;
                count += 1.0;
                for (std::size_t j = 0; j < d; ++j) mean[j] += rows[i * d + j];
            }
            for (double& m : mean) m /= count;
            double ss = 0.0;
            for (std::size_t i = 0; i < groups * per; ++i) {
                if ((i % groups) % 2 != c) continue;
                for (std::size_t j = 0; j < d; ++j) ss += (rows[i * d + j] - mean[j]) * (rows[i * d + j] - mean[j]);
            }
            EXPECT_EQ(s.sizes[c], count);
            for (std::size_t j = 0; j < d; ++j) EXPECT_NEAR(s.centers[c * d + j], mean[j], 1e-12) << feature;
            // The radius includes the spread between the pooled groups, not just the jitter.
            // Groups 0, 2 and 4 lie at 0, 20 and 40 in three coordinates, which alone gives sqrt(3
            // * 800 / 3), about 28.3.
            EXPECT_NEAR(s.radii[c], std::sqrt(ss / count), 1e-10) << feature;
        }
    }
}

TEST(TreeStateStats, MahalanobisScoresAFewFactorsAtATimeEqualThoseOfEveryFactor) {
    // Six groups of different spreads, one leaf entry each: clusters {0, 1}, {2}, {4}, {5} and group 3 noise.
    // Rows are drawn about groups 0 to 4 only, so cluster 3 is never reached; 5,000 of them, so that the rows of
    // each batch are scored on the pool.
    const std::size_t d = 3, groups = 6, per = 40, n = 5000;
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> rows;
    for (std::size_t i = 0; i < groups * per; ++i) {
        const double g = static_cast<double>(i % groups);
        // The half-width 0.02 * (g + 1) * (j + 1) runs from 0.02 to 0.36, so clusters differ in
        // covariance and a score taken with the wrong factor would show. Rows of the widest group
        // are still less than 1 apart and share one entry.
        for (std::size_t j = 0; j < d; ++j) rows.push_back(10.0 * g + 0.02 * (g + 1.0) * static_cast<double>(j + 1) * unit(gen));
    }
    TreeParams p = params_for("diagonal", 1.0);
    p.leaf_cap = 8;
    const TreeState<double> st = streamed<double>(p, rows, d);
    ASSERT_EQ(st.n_leaves(), groups);
    const LeafStats leaves = st.leaf_stats();
    // Indexed by group, not by entry; the next loop finds each entry's group from its centre.
    const std::vector<std::int64_t> of_group{0, 0, 1, -1, 2, 3};
    std::vector<std::int64_t> labels(groups);
    for (std::size_t e = 0; e < groups; ++e) labels[e] = of_group[std::lround(leaves.centers[e * d] / 10.0)];
    const ClusterStats s = st.cluster_stats(labels, 4);
    // The reference holds all factors at once and scores each row alone.
    const ClusterFactors every = st.cluster_chol(labels, 4, s.centers);
    std::vector<double> queries;
    for (std::size_t i = 0; i < n; ++i) {
        const double g = static_cast<double>(i % 5);
        for (std::size_t j = 0; j < d; ++j) queries.push_back(10.0 * g + 0.3 * unit(gen));
    }
    const std::vector<std::int64_t> clusters = st.route(labels, queries, n, d, 1);
    // Confirms the set-up before the scores are compared: cluster 3 receives no rows, and the
    // fifth of the rows drawn about group 3 is noise.
    ASSERT_EQ(std::count(clusters.begin(), clusters.end(), 3), 0);
    ASSERT_EQ(std::count(clusters.begin(), clusters.end(), -1), static_cast<std::ptrdiff_t>(n / 5));
    // `batch` bounds how many factors are worked on at a time, and 4 covers every cluster. A batch
    // of 0 has to give the full set of scores too.
    for (const std::size_t batch : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
        const std::vector<double> scores = st.mahalanobis_scores(queries, n, d, clusters, labels, 4, s, batch);
        ASSERT_EQ(scores.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const double alone = st.outlier_score({queries.data() + i * d, d}, labels, s,
                                                  OutlierMetric::Mahalanobis, every, 1);
            // Equality is exact, so batching may not change even the rounding. Noise rows compare
            // equal as well, both sides being +inf.
            ASSERT_EQ(scores[i], alone) << "batch " << batch << ", row " << i;
        }
    }
}

TEST(TreeStateStats, LeafStatsOfASingleSphericalLeaf) {
    // Weight 4 and scatter 8: radius sqrt(2); a leaf of weight 0 has radius 0.
    auto made = TreeState<double>::make(FeatureKind::Spherical, 2, {.branching = 4, .leaf_cap = 4, .max_leaves = 10});
    // The entries are written by hand, as weight, mean and scatter, because streaming rows would
    // not produce an entry of weight 0.
    auto& t = std::get<CFTree<double, Spherical>>(made.tree());
    t.entries.push_back(Spherical<double>{4.0, {1.0, 2.0}, 8.0});
    t.entries.push_back(Spherical<double>{0.0, {3.0, 4.0}, 0.0});
    // A new tree already has node 0 as its root leaf, and a leaf's children are indices into
    // `entries`.
    t.nodes[0].children = {0, 1};
    const LeafStats leaves = made.leaf_stats();
    EXPECT_EQ(leaves.dim, 2u);
    EXPECT_EQ(leaves.centers, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
    EXPECT_EQ(leaves.weights, (std::vector<double>{4.0, 0.0}));
    EXPECT_EQ(leaves.radii, (std::vector<double>{std::sqrt(2.0), 0.0}));
    // With the second leaf as noise, the cluster consists of one leaf and must repeat that leaf's
    // weight, centre and radius sqrt(8 / 4).
    const ClusterStats s = made.cluster_stats(std::vector<std::int64_t>{0, -1}, 1);
    EXPECT_EQ(s.sizes[0], 4.0);
    EXPECT_EQ(s.centers, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(s.radii[0], std::sqrt(2.0));
}
