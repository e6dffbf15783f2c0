/*
 * Checks how selector strings and loose numeric settings become typed values, and pins the wording
 * of refusals and warnings. parse_method turns a name plus a HeadKeywords into a Kind whose
 * payload carries the settings, and resolve_gate turns an absorb name into a threshold and an
 * AbsorbKind. These parsers and the check functions give back a result holding either success or
 * an error text, while the warning functions give back an optional that is empty when there is
 * nothing to say. The tests share no state, so they can run in any order.
 */
#include "sorvan/clustering/keywords.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace sorvan::keywords {
namespace {

using M = Method;

// One selector string and the whole Kind it must parse to, payload values included, so a changed
// default shows up as a mismatch.
struct MethodCase {
    const char* name;
    Kind kind;
};

TEST(KeywordsMethod, EveryMethodStringSelectsItsHead) {
    // Left at its defaults on purpose: the numbers in the table, such as resolution 1.0 for
    // 'leiden' or rank 2 for 'mppca', are what a caller gets without setting a keyword.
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
        // The way back from Kind to name has to look inside the payload: 'leiden' and 'leiden-cpm'
        // share one type and differ only in the flag, and the four Agglomerative rows differ only
        // in their Linkage.
        EXPECT_EQ(kind_name(*kind), c.name);
    }
    // The rows name no selector the table above lacks.
    EXPECT_EQ(selector_names([](const HeadTraits&) { return true; }).size(), cases.size());
    // Names match exactly; a trailing blank is not trimmed away.
    EXPECT_FALSE(parse_method("kmeans ", kw).ok());
}

// The texts listing heads are derived from the rows; they keep the words they had when they were written out.
TEST(KeywordsMethod, DerivedListsKeepTheirTexts) {
    // The refusal lists the selectors in an order of its own, not that of the table in the test
    // above ('kmedoids' comes third here), so reordering the heads changes this text.
    const auto refused = parse_method("k-means", HeadKeywords{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "method must be 'kmeans', 'xmeans', 'kmedoids', 'fuzzy-cmeans', 'gmm', 'gmm-full', 'mppca', 'mfa', "
              "'ward', 'average', 'weighted', 'centroid', 'median', 'spectral', 'leiden', 'leiden-cpm', "
              "'spherical-kmeans', 'vmf', 'watson', 'hyperbolic', 'gmm-toeplitz', 'gmm-toeplitz-full', "
              "'gmm-toeplitz-gs', 'hdbscan', 'dc-center', 'dc-median' or 'scale-space', got \"k-means\"");
    // With true the list gains 'fuzzy-cmeans', and it goes last although the full list above puts
    // it before 'gmm'.
    EXPECT_EQ(quoted_list(posterior_names(true)),
              "'gmm', 'gmm-full', 'mppca', 'mfa', 'vmf', 'watson', 'gmm-toeplitz', 'gmm-toeplitz-full', "
              "'gmm-toeplitz-gs' or 'fuzzy-cmeans'");
    EXPECT_EQ(quoted_list(posterior_names(false)),
              "'gmm', 'gmm-full', 'mppca', 'mfa', 'vmf', 'watson', 'gmm-toeplitz', 'gmm-toeplitz-full' or "
              "'gmm-toeplitz-gs'");
    // The second argument is the word set before the last name, where the lists above have "or".
    EXPECT_EQ(methods_where(AutoK::Ignored, "and"), "'leiden', 'leiden-cpm', 'hdbscan' and 'scale-space'");
    const auto rank = parse_method("gmm", HeadKeywords{.rank = 3});
    ASSERT_FALSE(rank.ok());
    // 79 is the exact length of the expected text, so only the start of the message is pinned and
    // its ending may vary. Change the number together with the literal, or the comparison fails.
    EXPECT_EQ(rank.error().substr(0, 79),
              "rank has no effect on method='gmm': it is read only by 'mppca' / 'mfa'. Drop it");
    const auto degree = parse_method("kmeans", HeadKeywords{.graph_degree = 3});
    ASSERT_FALSE(degree.ok());
    EXPECT_NE(degree.error().find("read only by 'hdbscan' / 'dc-center' / 'dc-median'."), std::string::npos);
}

// Parsing hands values through without judging them: a NaN resolution is accepted here. NaN is
// unequal to itself, so the payload is checked field by field instead of against an expected Kind.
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
    // Three different numbers show which keyword lands in which slot: min_samples, then
    // min_cluster_size, then graph_degree. A swap of two of them would fail here.
    EXPECT_EQ(*parse_method("hdbscan", density), Kind(Kind::Hdbscan{9, 1, 3}));
    EXPECT_EQ(*parse_method("dc-median", HeadKeywords{.min_samples = 4}),
              Kind(Kind::DcDist{DcObjective::Median, 4, 0}));
    // An explicit rank of 0 stays 0. It is not read as "unset", which would give the default of 2
    // seen in the method table.
    EXPECT_EQ(*parse_method("mfa", HeadKeywords{.rank = 0}), Kind(Kind::Parametric{M::Mfa{0}}));
}

TEST(KeywordsGate, ChiSquareGatesTakeTheQuantileAsThreshold) {
    // The arguments after the name are the column count, chi2_p, chi2_scale and the caller's
    // threshold. 123.0 is a decoy that the quantile must replace.
    auto gate = resolve_gate<double>("chi2", 2, 0.95, 1.0, 123.0);
    ASSERT_TRUE(gate.ok());
    // With 2 degrees of freedom the chi-square quantile has a closed form: -2 * ln(1 - 0.95) =
    // 5.9915.
    EXPECT_NEAR(gate->threshold, 5.991464547107979, 1e-12);
    // The 4.0 agrees with the column count plus 2, here 2 + 2, at a chi2_scale of 1.
    EXPECT_EQ(gate->absorb, AbsorbKind<double>(MahalanobisChi2<double>{1.0, 4.0}));

    auto sub = resolve_gate<float>("subspace", 2, 0.95, 1.0, 123.0);
    ASSERT_TRUE(sub.ok());
    // The float gate must carry the double quantile rounded once; a quantile worked out in single
    // precision could differ in the last bits.
    EXPECT_EQ(sub->threshold, static_cast<float>(gate->threshold));
    EXPECT_EQ(sub->absorb, AbsorbKind<float>(SubspaceChi2<float>{MahalanobisChi2<float>{1.0f, 4.0f}}));

    // Positive as a double, zero in single precision: a score would divide by a zero variance, and the threshold a
    // rebuild grows from such scores would be infinite. A subnormal single-precision prior still works.
    for (const char* name : {"chi2", "subspace"}) {
        // With 3 columns the weight is 5, so the product is 5e-60, far below the smallest float
        // subnormal of about 1.4e-45. The same input fits a double, and 1e-40 gives 5e-40, which a
        // float still holds as a subnormal.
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

// A chi2_p of 2.0 and a chi2_scale of -1.0 would be refused for 'chi2'. Passing them here shows
// that these six gates do not look at either.
TEST(KeywordsGate, UnitGatesKeepTheCallersThreshold) {
    const char* names[] = {"euclidean", "manhattan", "average", "diameter", "ward", "radius"};
    for (std::size_t i = 0; i < 6; ++i) {
        auto gate = resolve_gate<float>(names[i], 5, 2.0, -1.0, 0.1);
        ASSERT_TRUE(gate.ok()) << names[i];
        EXPECT_EQ(gate->threshold, 0.1f);
        // The order of the names above is part of the test: each position must equal the tag of
        // its AbsorbKind alternative, so reordering those alternatives breaks it.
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
    // The scale is judged before the probability: the row with a NaN chi2_p and a zero scale must
    // report the scale. Both ends of the probability range are excluded. NaN must be refused too,
    // which a check written as "p <= 0 or p >= 1" would miss, since both comparisons are false for
    // NaN.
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
    // The arguments are leaves, n_clusters and max_leaves, with the row count as an optional
    // fourth. 7 leaves for 4 clusters is 1.75 and warns; 8 for 4 is exactly 2 and stays silent
    // below.
    EXPECT_EQ(leaf_budget_warning(7, 4, 2000).value_or(""),
              "the CF-tree summarized the data into 7 leaves but n_clusters=4 was requested (1.75 leaves per "
              "cluster). Below 2 the summary cannot separate that many clusters and the partition degrades. Raise "
              "max_leaves (currently 2000), lower threshold, or lower n_clusters.");
    EXPECT_NE(leaf_budget_warning(1, 3, 5)->find("(0.33 leaves per cluster)"), std::string::npos);
    EXPECT_FALSE(leaf_budget_warning(8, 4, 2000));
    // No leaves at all, a single cluster and n_clusters=0 each give no warning, even though 1 leaf
    // for 1 cluster is also below 2.
    EXPECT_FALSE(leaf_budget_warning(0, 4, 2000));
    EXPECT_FALSE(leaf_budget_warning(1, 1, 2000));
    EXPECT_FALSE(leaf_budget_warning(1, 0, 2000));
    // No overflow of 2 * n_clusters.
    EXPECT_TRUE(leaf_budget_warning(5, std::numeric_limits<std::uint64_t>::max(), 1));
    // Fewer rows than clusters: the rows are what is lacking, not leaves.
    EXPECT_EQ(leaf_budget_warning(4, 10, 2000, 5).value_or(""),
              "there are only 5 rows but n_clusters=10 was requested: no clustering of them has more than 5 "
              "clusters. Lower n_clusters.");
    // A single row has its own singular wording.
    EXPECT_EQ(leaf_budget_warning(1, 2, 2000, 1).value_or(""),
              "there is only 1 row but n_clusters=2 was requested: no clustering of it has more than 1 cluster. "
              "Lower n_clusters.");
    // With 7 rows for 4 clusters the rows suffice, so the text is the one about leaves.
    EXPECT_EQ(leaf_budget_warning(7, 4, 2000, 7), leaf_budget_warning(7, 4, 2000));
    // The row count matters only once the leaves fall short: 8 leaves for 4 clusters stays silent
    // even with 3 rows given.
    EXPECT_FALSE(leaf_budget_warning(8, 4, 2000, 3));
}

TEST(KeywordsWarnings, NoCompression) {
    EXPECT_EQ(no_compression_warning(5000, 5000, 6000).value_or(""),
              "the CF-tree summarized 5000 points into 5000 leaves \xE2\x80\x94 one per point, so nothing was "
              "compressed and the tree is pure overhead (measured 3.8x the fit time at n=8000 and 14x at n=40000 "
              "against a binding budget). max_leaves=6000 never binds at this n and threshold=0.0 absorbs only exact "
              "duplicates. Lower max_leaves, or raise threshold.");
    // One leaf per point is not enough by itself: 4999 of 4999 gives no warning while 5000 of 5000
    // does.
    EXPECT_FALSE(no_compression_warning(4999, 4999, 6000));
    EXPECT_FALSE(no_compression_warning(4999, 5000, 6000));
}

TEST(KeywordsWarnings, OnePerLeaf) {
    const Kind cpm = Kind::Parametric{M::Leiden{1.0, true}};
    EXPECT_EQ(one_per_leaf_warning(cpm, 8, 0, 600, 600, 2000).value_or(""),
              "method='leiden-cpm' chose 600 clusters from 600 leaves (1.00 leaves per cluster). Below 2 the count "
              "follows the summary rather than the data. Lower resolution (currently 1.0) below the graph's edge "
              "weights, which are at most 1: try 0.001, then 0.0001.");
    // Doubling this count in 64 bits would wrap to top - 1, which is not more than top leaves, and
    // the warning would be lost.
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // n_clusters is what the caller asked for, clusters what the method came back with. The remedy
    // is only a fragment of the expected text.
    struct Case {
        Kind kind;
        std::uint64_t n_clusters, clusters, leaves;
        const char* remedy;  // nullptr: no warning
    };
    // A warning needs more than 20 clusters and more than half as many clusters as leaves: 21 of
    // 41 warns because 42 > 41, while 21 of 42 does not. The Leiden rows warn although n_clusters
    // is 8, whereas for Ward a nonzero n_clusters silences the warning.
    const std::vector<Case> cases{
        {cpm, 8, 21, 41, "Lower resolution (currently 1.0) below the graph's edge weights"},
        {cpm, 8, 21, 42, nullptr},  // half the leaves is not more than half
        {cpm, 8, 20, 20, nullptr},  // a count the default search could give: a few groups in a coarse summary
        {cpm, 8, top, top, "(1.00 leaves per cluster)"},  // no overflow
        {Kind::Parametric{M::Leiden{20.0}}, 8, 30, 40,
         "Lower resolution (currently 20.0): the higher it is, the smaller the communities."},
        // HDBSCAN's own warning speaks, with the settings it tried (hdbscan_trials).
        {Kind::Hdbscan{0, 7, 0}, 8, 30, 40, nullptr},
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
        // ASSERT leaves the test on a mismatch, so the text is read below only when there is one.
        ASSERT_EQ(text.has_value(), c.remedy != nullptr);
        if (c.remedy != nullptr) {
            EXPECT_NE(text->find(c.remedy), std::string::npos) << *text;
        }
    }
}

TEST(KeywordsChecks, NonNegativeTreeSizesProjection) {
    // Only values below zero are refused. -0.0 and NaN pass, as neither compares less than zero.
    EXPECT_TRUE(require_nonnegative<double>(std::vector<double>{0.0, -0.0, 3.0,
                                                                std::numeric_limits<double>::quiet_NaN()})
                    .ok());
    EXPECT_FALSE(require_nonnegative<double>(std::vector<double>{1.0, -1e-300}).ok());
    // -1e-40f is subnormal in single precision and must still count as negative, not be taken for
    // zero.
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

    // The two numbers end up in the spec in reverse order: 5 goes last and 7 before it. Unequal
    // values make a mix-up visible.
    EXPECT_EQ(*parse_projection("weighted-nmf-kl", 5, 7),
              (ProjectionSpec{ProjectionKind::Nmf, true, 7, 5}));
    EXPECT_EQ(*parse_projection("", 0, 0), (ProjectionSpec{std::nullopt, false, 0, 0}));
    EXPECT_EQ(*parse_projection("svd", 3, 0), (ProjectionSpec{ProjectionKind::Svd, false, 0, 3}));
    // The same word is also a linkage for parse_method and a gate for resolve_gate; here it must
    // give a RouteKind.
    EXPECT_EQ(*parse_distance("average"), RouteKind::Average);
}

}  // namespace
}  // namespace sorvan::keywords
