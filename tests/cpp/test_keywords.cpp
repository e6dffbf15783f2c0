#include "sorvan/clustering/keywords.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sorvan::keywords {
namespace {

using M = Method;

struct MethodCase {
    const char* name;
    Kind kind;
};

TEST(KeywordsMethod, EveryMethodStringSelectsItsHead) {
    const HeadKeywords kw;
    const std::vector<MethodCase> cases{
        {"kmeans", Kind::Parametric{M::KMeans{}}},
        {"xmeans", Kind::Parametric{M::XMeans{}}},
        {"gmm", Kind::Parametric{M::Gmm{}}},
        {"gmm-full", Kind::Parametric{M::GmmFull{}}},
        {"ward", Kind::Parametric{M::Ward{}}},
        {"average", Kind::Parametric{M::Agglomerative{Linkage::Average}}},
        {"weighted", Kind::Parametric{M::Agglomerative{Linkage::Weighted}}},
        {"centroid", Kind::Parametric{M::Agglomerative{Linkage::Centroid}}},
        {"median", Kind::Parametric{M::Agglomerative{Linkage::Median}}},
        {"spectral", Kind::Parametric{M::Spectral{}}},
        {"leiden", Kind::Parametric{M::Leiden{1.0, false, 0.0, 0.0, 2}}},
        {"leiden-cpm", Kind::Parametric{M::Leiden{1.0, true, 0.0, 0.0, 2}}},
        {"kmedoids", Kind::Parametric{M::KMedoids{}}},
        {"fuzzy-cmeans", Kind::Parametric{M::FuzzyCMeans{2.0}}},
        {"spherical-kmeans", Kind::Parametric{M::SphericalKMeans{}}},
        {"vmf", Kind::Parametric{M::Movmf{}}},
        {"watson", Kind::Parametric{M::Watson{}}},
        {"gmm-toeplitz", Kind::Parametric{M::GmmToeplitz{}}},
        {"gmm-toeplitz-full", Kind::Parametric{M::GmmToeplitzFull{}}},
        {"gmm-toeplitz-gs", Kind::Parametric{M::GmmToeplitzGs{}}},
        {"mppca", Kind::Parametric{M::Mppca{2}}},
        {"mfa", Kind::Parametric{M::Mfa{2}}},
        {"hyperbolic", Kind::Parametric{M::Hyperbolic{}}},
        {"hdbscan", Kind::Hdbscan{0, 5, 0}},
        {"dc-center", Kind::DcDist{DcObjective::Center, 0, 0}},
        {"dc-median", Kind::DcDist{DcObjective::Median, 0, 0}},
        {"scale-space", Kind::ScaleSpace{}},
    };
    for (const auto& c : cases) {
        auto kind = parse_method(c.name, kw);
        ASSERT_TRUE(kind.ok()) << c.name << ": " << kind.error();
        EXPECT_EQ(*kind, c.kind) << c.name;
        EXPECT_EQ(kind_name(*kind), c.name);
    }
    // The rows name no selector the table above lacks.
    EXPECT_EQ(selector_names([](const HeadTraits&) { return true; }).size(), cases.size());
    EXPECT_FALSE(parse_method("kmeans ", kw).ok());
}

// The texts listing heads are derived from the rows; they keep the words they had when they were written out.
TEST(KeywordsMethod, DerivedListsKeepTheirTexts) {
    const auto refused = parse_method("k-means", HeadKeywords{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "method must be 'kmeans', 'xmeans', 'kmedoids', 'fuzzy-cmeans', 'gmm', 'gmm-full', 'mppca', 'mfa', "
              "'ward', 'average', 'weighted', 'centroid', 'median', 'spectral', 'leiden', 'leiden-cpm', "
              "'spherical-kmeans', 'vmf', 'watson', 'hyperbolic', 'gmm-toeplitz', 'gmm-toeplitz-full', "
              "'gmm-toeplitz-gs', 'hdbscan', 'dc-center', 'dc-median' or 'scale-space', got \"k-means\"");
    EXPECT_EQ(quoted_list(posterior_names(true)),
              "'gmm', 'gmm-full', 'mppca', 'mfa', 'vmf', 'watson', 'gmm-toeplitz', 'gmm-toeplitz-full', "
              "'gmm-toeplitz-gs' or 'fuzzy-cmeans'");
    EXPECT_EQ(quoted_list(posterior_names(false)),
              "'gmm', 'gmm-full', 'mppca', 'mfa', 'vmf', 'watson', 'gmm-toeplitz', 'gmm-toeplitz-full' or "
              "'gmm-toeplitz-gs'");
    EXPECT_EQ(methods_where(AutoK::Ignored, "and"), "'leiden', 'leiden-cpm', 'hdbscan' and 'scale-space'");
    const auto rank = parse_method("gmm", HeadKeywords{.rank = 3});
    ASSERT_FALSE(rank.ok());
    EXPECT_EQ(rank.error().substr(0, 79),
              "rank has no effect on method='gmm': it is read only by 'mppca' / 'mfa'. Drop it");
    const auto degree = parse_method("kmeans", HeadKeywords{.graph_degree = 3});
    ASSERT_FALSE(degree.ok());
    EXPECT_NE(degree.error().find("read only by 'hdbscan' / 'dc-center' / 'dc-median'."), std::string::npos);
}

TEST(KeywordsMethod, PayloadsCarryTheKeywordsAsGiven) {
    HeadKeywords kw;
    kw.resolution = std::numeric_limits<double>::quiet_NaN();
    kw.covariance_weight = 0.25;
    kw.tangent_weight = 0.5;
    kw.tangent_rank = 7;
    auto leiden = parse_method("leiden-cpm", kw);
    ASSERT_TRUE(leiden.ok());
    const auto& payload = std::get<M::Leiden>(leiden->method()->value);
    EXPECT_TRUE(std::isnan(payload.resolution));
    EXPECT_TRUE(payload.cpm);
    EXPECT_EQ(payload.cov_weight, 0.25);
    EXPECT_EQ(payload.tangent_weight, 0.5);
    EXPECT_EQ(payload.tangent_rank, 7u);

    HeadKeywords density;
    density.min_samples = 9;
    density.min_cluster_size = 1;
    density.graph_degree = 3;
    EXPECT_EQ(*parse_method("hdbscan", density), Kind(Kind::Hdbscan{9, 1, 3}));
    EXPECT_EQ(*parse_method("dc-median", HeadKeywords{.min_samples = 4}),
              Kind(Kind::DcDist{DcObjective::Median, 4, 0}));
    EXPECT_EQ(*parse_method("mfa", HeadKeywords{.rank = 0}), Kind(Kind::Parametric{M::Mfa{0}}));
}

TEST(KeywordsGate, ChiSquareGatesTakeTheQuantileAsThreshold) {
    auto gate = resolve_gate<double>("chi2", 2, 0.95, 1.0, 123.0);
    ASSERT_TRUE(gate.ok());
    EXPECT_NEAR(gate->threshold, 5.991464547107979, 1e-12);
    EXPECT_EQ(gate->absorb, AbsorbKind<double>(MahalanobisChi2<double>{1.0, 4.0}));

    auto sub = resolve_gate<float>("subspace", 2, 0.95, 1.0, 123.0);
    ASSERT_TRUE(sub.ok());
    EXPECT_EQ(sub->threshold, static_cast<float>(gate->threshold));
    EXPECT_EQ(sub->absorb, AbsorbKind<float>(SubspaceChi2<float>{MahalanobisChi2<float>{1.0f, 4.0f}}));

    // Positive as a double, zero in single precision: a score would divide by a zero variance, and the threshold a
    // rebuild grows from such scores would be infinite. A subnormal single-precision prior still works.
    for (const char* name : {"chi2", "subspace"}) {
        auto tiny = resolve_gate<float>(name, 3, 0.5, 1e-60, 0.0);
        ASSERT_FALSE(tiny.ok());
        EXPECT_EQ(tiny.error(), std::string("absorb='") + name +
                                    "': chi2_scale weighted by the column count plus 2 rounds to 0 in float32, so a "
                                    "score would divide by a zero variance; rescale the data and chi2_scale into "
                                    "that precision's range");
        EXPECT_TRUE(resolve_gate<double>(name, 3, 0.5, 1e-60, 0.0).ok());
        EXPECT_TRUE(resolve_gate<float>(name, 3, 0.5, 1e-40, 0.0).ok());
    }
}

TEST(KeywordsGate, UnitGatesKeepTheCallersThreshold) {
    const char* names[] = {"euclidean", "manhattan", "average", "diameter", "ward", "radius"};
    for (std::size_t i = 0; i < 6; ++i) {
        auto gate = resolve_gate<float>(names[i], 5, 2.0, -1.0, 0.1);
        ASSERT_TRUE(gate.ok()) << names[i];
        EXPECT_EQ(gate->threshold, 0.1f);
        EXPECT_EQ(static_cast<std::size_t>(gate->absorb.tag()), i) << names[i];
    }
}

TEST(KeywordsGate, Refusals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* absorb;
        double p, scale;
        const char* message;
    };
    const Case cases[] = {
        {"chi2", 0.95, 0.0, "absorb='chi2' requires chi2_scale > 0 (the within-cluster variance scale)"},
        {"subspace", 0.95, -1.0, "absorb='subspace' requires chi2_scale > 0 (the within-cluster variance scale)"},
        {"chi2", 0.95, nan, "absorb='chi2' requires chi2_scale > 0 (the within-cluster variance scale)"},
        {"chi2", nan, 0.0, "absorb='chi2' requires chi2_scale > 0 (the within-cluster variance scale)"},
        {"chi2", 0.0, 1.0, "chi2_p must lie strictly between 0 and 1"},
        {"subspace", 1.0, 1.0, "chi2_p must lie strictly between 0 and 1"},
        {"chi2", -0.5, 1.0, "chi2_p must lie strictly between 0 and 1"},
        {"chi2", nan, 1.0, "chi2_p must lie strictly between 0 and 1"},
        {"Chi2", 0.95, 1.0,
         "absorb must be 'euclidean', 'manhattan', 'average', 'diameter', 'ward', 'radius', 'chi2' or 'subspace', "
         "got \"Chi2\""},
    };
    for (const auto& c : cases) {
        auto gate = resolve_gate<double>(c.absorb, 3, c.p, c.scale, 0.0);
        ASSERT_FALSE(gate.ok()) << c.absorb;
        EXPECT_EQ(gate.error(), c.message);
    }
}

TEST(KeywordsWarnings, LeafBudget) {
    EXPECT_EQ(leaf_budget_warning(7, 4, 2000).value_or(""),
              "the CF-tree summarized the data into 7 leaves but n_clusters=4 was requested (1.75 leaves per "
              "cluster). Below 2 the summary cannot separate that many clusters and the partition degrades. Raise "
              "max_leaves (currently 2000), lower threshold, or lower n_clusters.");
    EXPECT_NE(leaf_budget_warning(1, 3, 5)->find("(0.33 leaves per cluster)"), std::string::npos);
    EXPECT_FALSE(leaf_budget_warning(8, 4, 2000));
    EXPECT_FALSE(leaf_budget_warning(0, 4, 2000));
    EXPECT_FALSE(leaf_budget_warning(1, 1, 2000));
    EXPECT_FALSE(leaf_budget_warning(1, 0, 2000));
    // No overflow of 2 * n_clusters.
    EXPECT_TRUE(leaf_budget_warning(5, std::numeric_limits<std::uint64_t>::max(), 1));
    // Fewer rows than clusters: the rows are what is lacking, not leaves.
    EXPECT_EQ(leaf_budget_warning(4, 10, 2000, 5).value_or(""),
              "there are only 5 rows but n_clusters=10 was requested: no clustering of them has more than 5 "
              "clusters. Lower n_clusters.");
    EXPECT_EQ(leaf_budget_warning(1, 2, 2000, 1).value_or(""),
              "there is only 1 row but n_clusters=2 was requested: no clustering of it has more than 1 cluster. "
              "Lower n_clusters.");
    EXPECT_EQ(leaf_budget_warning(7, 4, 2000, 7), leaf_budget_warning(7, 4, 2000));
    EXPECT_FALSE(leaf_budget_warning(8, 4, 2000, 3));
}

TEST(KeywordsWarnings, NoCompression) {
    EXPECT_EQ(no_compression_warning(5000, 5000, 6000).value_or(""),
              "the CF-tree summarized 5000 points into 5000 leaves \xE2\x80\x94 one per point, so nothing was "
              "compressed and the tree is pure overhead (measured 3.8x the fit time at n=8000 and 14x at n=40000 "
              "against a binding budget). max_leaves=6000 never binds at this n and threshold=0.0 absorbs only exact "
              "duplicates. Lower max_leaves, or raise threshold.");
    EXPECT_FALSE(no_compression_warning(4999, 4999, 6000));
    EXPECT_FALSE(no_compression_warning(4999, 5000, 6000));
}

TEST(KeywordsWarnings, OnePerLeaf) {
    const Kind cpm = Kind::Parametric{M::Leiden{1.0, true}};
    EXPECT_EQ(one_per_leaf_warning(cpm, 8, 0, 600, 600, 2000).value_or(""),
              "method='leiden-cpm' chose 600 clusters from 600 leaves (1.00 leaves per cluster). Below 2 the count "
              "follows the summary rather than the data. Lower resolution (currently 1.0) below the graph's edge "
              "weights, which are at most 1: try 0.001, then 0.0001.");
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        Kind kind;
        std::uint64_t n_clusters, clusters, leaves;
        const char* remedy;  // nullptr: no warning
    };
    const std::vector<Case> cases{
        {cpm, 8, 21, 41, "Lower resolution (currently 1.0) below the graph's edge weights"},
        {cpm, 8, 21, 42, nullptr},  // half the leaves is not more than half
        {cpm, 8, 20, 20, nullptr},  // a count the default search could give: a few groups in a coarse summary
        {cpm, 8, top, top, "(1.00 leaves per cluster)"},  // no overflow
        {Kind::Parametric{M::Leiden{20.0}}, 8, 30, 40,
         "Lower resolution (currently 20.0): the higher it is, the smaller the communities."},
        {Kind::Hdbscan{0, 7, 0}, 8, 30, 40, "Raise min_cluster_size (currently 7) above the rows a leaf holds"},
        {Kind::ScaleSpace{}, 8, 30, 40, "Raise max_leaves (currently 2000) or lower threshold"},
        {Kind::Parametric{M::Ward{}}, 0, 30, 40, "Set n_clusters, or keep auto_k_max (currently 1000, 0 = the "
                                                 "default) well below the leaf count"},
        {Kind::Parametric{M::XMeans{}}, 0, 30, 40, "Set n_clusters, or keep auto_k_max (currently 1000"},
        // Counts the caller asked for belong to the leaf-budget warning.
        {Kind::Parametric{M::Ward{}}, 30, 30, 40, nullptr},
        {Kind::Parametric{M::Spectral{}}, 30, 30, 40, nullptr},
        {Kind::DcDist{}, 30, 30, 40, nullptr},
    };
    for (const Case& c : cases) {
        const auto text = one_per_leaf_warning(c.kind, c.n_clusters, 1000, c.clusters, c.leaves, 2000);
        SCOPED_TRACE(std::string(kind_name(c.kind)) + " " + std::to_string(c.clusters) + " of " +
                     std::to_string(c.leaves));
        ASSERT_EQ(text.has_value(), c.remedy != nullptr);
        if (c.remedy != nullptr) {
            EXPECT_NE(text->find(c.remedy), std::string::npos) << *text;
        }
    }
}

TEST(KeywordsWarnings, SingleLeafClustersSayWhatTheSettingTriedFound) {
    const Kind hdbscan = Kind::Hdbscan{0, 5, 0};
    SingleLeafShape shape;
    shape.clusters = 4;
    shape.single = 3;
    shape.rows = 20000;
    shape.leaves = 160;
    // Cluster 4 of the leaves is not returned: no row reaches it.
    shape.returned = {1, 1, 1, 1, 0};
    SingleLeafTrial size;
    size.setting = SingleLeafTrial::Setting::MinClusterSize;
    size.value = 20;
    size.share = 1000.0;
    size.per_leaf = 125.0;
    size.mends = true;
    size.held = 0.9;
    size.holding = 5;
    size.merged = 2;
    size.merged_into = {0};
    size.merged_rows = 15012;
    size.noise = 1;
    size.noise_rows = 2000;
    size.split = 1;
    size.split_off = {2, 3, 4};
    size.split_rows = 1234;
    size.lacks = true;
    size.splinters = true;
    SingleLeafTrial samples;
    samples.setting = SingleLeafTrial::Setting::MinSamples;
    samples.value = 62;
    samples.per_leaf = 125.0;
    samples.mends = true;
    samples.held = 0.88;
    samples.lacks = true;
    const std::vector<SingleLeafTrial> both{size, samples};
    EXPECT_EQ(single_leaf_clusters_warning(hdbscan, shape, both).value_or(""),
              "method='hdbscan' let 3 of its 4 clusters stand on a single leaf: min_cluster_size=5 counts rows, and a "
              "leaf holds 125 of the 20000 rows on average. Tried on these leaves, min_cluster_size=20 finds 5 "
              "clusters that hold together, where this answer merges 2 of them (about 15000 rows) into 1 cluster, "
              "calls 1 of them (about 2000 rows) noise and splits 2 clusters (about 1230 rows) off 1 of them. Set "
              "min_cluster_size=20 (n / 1,000); min_samples=62 (below the 125 rows a leaf holds) also mends it, but "
              "holds 88 % of the rows together against 90 %.");
    // A second setting that does not mend, or holds far fewer rows together, is not named.
    for (const double held : {0.88, 0.8}) {
        samples.mends = held < 0.85;
        samples.held = held;
        const std::vector<SingleLeafTrial> alone{size, samples};
        EXPECT_EQ(single_leaf_clusters_warning(hdbscan, shape, alone).value_or("").find("min_samples"),
                  std::string::npos);
    }
    // Only what shows the answer wrong is said; a second setting of the same keyword is not named. Large clusters
    // that stand apart in one of the answer's say the merge themselves; large clusters that do not hold together
    // are counted beside those that do.
    size.lacks = false;
    size.parts = true;
    size.parted = 2;
    size.parted_into = {1};
    size.parted_rows = 9012;
    size.value = 200;
    size.share = 100.0;
    size.gathered = 1;
    const std::vector<SingleLeafTrial> sizes{size, size};
    EXPECT_EQ(single_leaf_clusters_warning(hdbscan, shape, sizes).value_or(""),
              "method='hdbscan' let 3 of its 4 clusters stand on a single leaf: min_cluster_size=5 counts rows, and a "
              "leaf holds 125 of the 20000 rows on average. Tried on these leaves, min_cluster_size=200 parts 1 "
              "cluster of this answer into 2 large clusters (about 9010 rows) and finds 5 clusters that hold together "
              "and 1 large cluster that does not, where this answer splits 2 clusters (about 1230 rows) off 1 of "
              "them. Set min_cluster_size=200 (n / 100).");
    size.splinters = false;
    const std::string parted = single_leaf_clusters_warning(hdbscan, shape, std::vector{size}).value_or("");
    EXPECT_EQ(parted.substr(std::min(parted.size(), parted.find("Tried"))),
              "Tried on these leaves, min_cluster_size=200 parts 1 cluster of this answer into 2 large clusters (about "
              "9010 rows). Set min_cluster_size=200 (n / 100).");
    // Nothing tried mends it, or no cluster stands on one leaf: no warning.
    EXPECT_FALSE(single_leaf_clusters_warning(hdbscan, shape, {}));
    samples.mends = false;
    EXPECT_FALSE(single_leaf_clusters_warning(hdbscan, shape, std::vector<SingleLeafTrial>{samples}));
    shape.single = 0;
    EXPECT_FALSE(single_leaf_clusters_warning(hdbscan, shape, sizes));
}

TEST(KeywordsWarnings, OnePerLeafOfHdbscanNamesOnlyWhatItsTrialsMend) {
    const Kind hdbscan = Kind::Hdbscan{0, 5, 0};
    SingleLeafTrial size;
    size.value = 50;
    size.share = 1000.0;
    size.per_leaf = 27.0;
    size.holding = 2;
    size.splinters = true;
    size.split = 2;
    size.split_off = {0, 1, 2};
    size.split_rows = 30000;
    SingleLeafTrial larger = size;
    larger.value = 500;
    larger.share = 100.0;
    SingleLeafTrial samples;
    samples.setting = SingleLeafTrial::Setting::MinSamples;
    samples.value = 13;
    samples.per_leaf = 27.0;
    const std::string head = "method='hdbscan' chose 1228 clusters from 1855 leaves (1.51 leaves per cluster). Below 2 "
                             "the count follows the summary rather than the data. ";
    EXPECT_EQ(one_per_leaf_warning(hdbscan, 0, 0, 1228, 1855, 2000, std::vector{size, larger, samples}).value_or(""),
              head + "None of min_cluster_size=50 (n / 1,000), min_cluster_size=500 (n / 100) and min_samples=13 "
                     "(below the 27 rows a leaf holds), tried on these leaves, mends it.");
    EXPECT_EQ(one_per_leaf_warning(hdbscan, 0, 0, 1228, 1855, 2000, std::vector{samples}).value_or(""),
              head + "min_samples=13 (below the 27 rows a leaf holds), tried on these leaves, does not mend it.");
    larger.mends = true;
    EXPECT_EQ(one_per_leaf_warning(hdbscan, 0, 0, 1228, 1855, 2000, std::vector{larger, size}).value_or(""),
              head + "Tried on these leaves, min_cluster_size=500 finds 2 clusters that hold together, where this "
                     "answer splits 3 clusters (about 30000 rows) off 2 of them. Set min_cluster_size=500 (n / 100).");
    // Below half a cluster per leaf, nothing.
    EXPECT_FALSE(one_per_leaf_warning(hdbscan, 0, 0, 900, 1855, 2000, std::vector{larger}));
}

TEST(KeywordsChecks, NonNegativeTreeSizesProjection) {
    EXPECT_TRUE(require_nonnegative<double>(std::vector<double>{0.0, -0.0, 3.0,
                                                                std::numeric_limits<double>::quiet_NaN()})
                    .ok());
    EXPECT_FALSE(require_nonnegative<double>(std::vector<double>{1.0, -1e-300}).ok());
    EXPECT_FALSE(require_nonnegative<float>(std::vector<float>{-1e-40f}).ok());

    EXPECT_TRUE(check_tree_sizes(2, 2, 1).ok());
    EXPECT_EQ(check_tree_sizes(2, 1, 100).error(),
              "leaf_cap 1 leaves no sibling entries to merge, so the tree cannot keep within max_leaves 100 and every "
              "further insert refolds the whole tree; the fit time grows with the square of the rows (measured 2.8 s "
              "at n=10000 and 15 s at n=20000 against 6 ms with leaf_cap 2): use leaf_cap 2 or more");
    // A size that stops the insert is reported first.
    EXPECT_EQ(check_tree_sizes(2, 1, 0).error(), "branching 2, leaf_cap 1, max_leaves 0: an insert cannot terminate");
    EXPECT_EQ(check_tree_sizes(0, 32, 2000).error(),
              "branching 0, leaf_cap 32, max_leaves 2000: an insert cannot terminate");

    EXPECT_EQ(*parse_projection("weighted-nmf-kl", 5, 7),
              (ProjectionSpec{ProjectionKind::Nmf, true, 7, 5}));
    EXPECT_EQ(*parse_projection("", 0, 0), (ProjectionSpec{std::nullopt, false, 0, 0}));
    EXPECT_EQ(*parse_projection("svd", 3, 0), (ProjectionSpec{ProjectionKind::Svd, false, 0, 3}));
    EXPECT_EQ(*parse_distance("average"), RouteKind::Average);
}

}  // namespace
}  // namespace sorvan::keywords
