/*
 * Checks how leaf summaries become cluster labels and a common result record with an optional
 * mixture, membership table and rule for raw rows. Hand-made leaves go through dispatch_kind or
 * label_features_proba, and the outcome is compared with the clustering head called directly on
 * the same leaves, so those comparisons can be exact. The projection tests look one step earlier,
 * at the codes from project_leaves and the rule projected_rule builds over them. The remaining
 * tests work out small cases by hand for auto_min_samples and compute_cluster_stats, with empty,
 * negative, NaN and mislabelled input among them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <span>
#include <vector>

#include "sorvan/clustering/dcdist.hpp"
#include "sorvan/clustering/hdbscan.hpp"
#include "sorvan/clustering/scalespace.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/clustering/method.hpp"
#include "sorvan/clustering/model.hpp"
#include "sorvan/labelling/pipeline.hpp"
#include "sorvan/labelling/projection.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

using pipeline::auto_min_samples;
using pipeline::compute_cluster_stats;
using pipeline::dispatch_kind;

// Leaves holding one row each, around three well separated centres (lifted onto the hyperboloid when asked).
template <class F>
std::vector<F> blob_leaves(bool lifted) {
    using T = typename F::Scalar;
    // The fixed seed gives the same leaves on each call, so a test failure repeats.
    SplitMix64 g(5);
    const double centers[3][2] = {{0.0, 0.0}, {3.0, 0.0}, {0.0, 3.0}};
    std::vector<F> leaves;
    for (const auto& c : centers) {
        for (int i = 0; i < 8; ++i) {
            std::vector<T> row;
            // uniform() lies in [0, 1), so a coordinate moves at most 0.1 from its centre. With
            // centres 3 apart the blobs stay at least 2.8 apart, and a three-cluster answer is
            // unambiguous.
            const double x = c[0] + 0.2 * (g.uniform() - 0.5);
            const double y = c[1] + 0.2 * (g.uniform() - 0.5);
            // The extra coordinate goes first and makes t * t - x * x - y * y equal 1: a row at
            // (3, 0) gets t = sqrt(10), about 3.162. Lifted rows are therefore three values wide,
            // which is why the leaf below takes its width from the row.
            if (lifted) row.push_back(static_cast<T>(std::sqrt(1.0 + x * x + y * y)));
            row.push_back(static_cast<T>(x));
            row.push_back(static_cast<T>(y));
            F f = F::empty(row.size());
            f.add_point(row);
            leaves.push_back(std::move(f));
        }
    }
    return leaves;
}

// Sets the weight directly instead of adding points, so that a leaf can carry a fractional,
// negative or NaN weight that no count of rows would give.
template <class F>
std::vector<F> weighted(const std::vector<double>& weights) {
    std::vector<F> leaves;
    for (const double w : weights) {
        F f = F::empty(1);
        f.w = w;
        leaves.push_back(std::move(f));
    }
    return leaves;
}

// Builds a leaf from its statistics rather than from rows. ssd is the summed squared deviation,
// not yet divided by the weight, so a leaf of weight 4 and ssd 16 has radius 2.
template <class T>
Spherical<T> sph(double w, std::vector<T> mean, double ssd) {
    Spherical<T> f;
    f.w = w;
    f.mean = std::move(mean);
    f.ssd = ssd;
    return f;
}

template <class F>
class PipelineDispatch : public ::testing::Test {};
using LeafKinds = ::testing::Types<Spherical<double>, Spherical<float>, Diagonal<double>, Full<float>>;
// Each typed test below runs once per leaf kind, which covers both precisions as well as the
// spherical, diagonal and full summaries.
TYPED_TEST_SUITE(PipelineDispatch, LeafKinds);

// The parts of the head's result land in the matching parts of the common record, and the rule variant follows
// the method.
TYPED_TEST(PipelineDispatch, HeadResultBecomesTheCommonRecord) {
    using F = TypeParam;
    using T = typename F::Scalar;
    // One method with the parts its record must have. The lifted flag picks the leaves, and an
    // absent rule_tag means that the record must carry no rule at all, not that the rule goes
    // unchecked.
    struct Case {
        Method method;
        bool lifted;
        bool mixture;
        bool proba;
        std::optional<std::size_t> rule_tag;
    };
    const std::vector<Case> cases{
        {Method::KMeans{}, false, false, false, std::nullopt},
        {Method::Ward{}, false, false, false, std::nullopt},
        {Method::Agglomerative{Linkage::Weighted}, false, false, false, std::nullopt},
        {Method::Gmm{}, false, true, true, std::nullopt},
        {Method::KMedoids{}, false, false, false, 0},
        {Method::FuzzyCMeans{1.5}, false, false, true, 1},
        {Method::Hyperbolic{}, true, false, false, 4},
    };
    for (const Case& c : cases) {
        const std::vector<F> leaves = blob_leaves<F>(c.lifted);
        const std::span<const F> span(leaves);
        // The reference run takes the same leaves, method and parameters as the dispatch below; a
        // difference in any of them would make the exact comparisons meaningless.
        auto head = model::fit_head<F>(span, c.method, {3, 50, 0, 3, 0});
        ASSERT_TRUE(head.ok());
        const auto fit = dispatch_kind<F>(span, Kind::Parametric{c.method}, {3, 50, 0, 3, 0});
        ASSERT_TRUE(fit.ok()) << method_name(c.method);
        const std::string_view name = method_name(c.method);
        ASSERT_EQ(fit->labels.size(), leaves.size());
        for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(fit->labels[i], head->labels[i]) << name;
        EXPECT_EQ(fit->mixture.has_value(), c.mixture) << name;
        ASSERT_EQ(fit->proba.has_value(), c.proba) << name;
        if (c.proba) {
            EXPECT_EQ(fit->proba->k, 3u);
            // The sizes are asserted before the loop indexes both tables. Widening a float
            // posterior to double is exact, so equality holds without a tolerance.
            ASSERT_EQ(fit->proba->values.size(), head->posteriors->values.size());
            for (std::size_t i = 0; i < fit->proba->values.size(); ++i)
                EXPECT_EQ(fit->proba->values[i], static_cast<double>(head->posteriors->values[i]));
        }
        ASSERT_EQ(fit->rule.has_value(), c.rule_tag.has_value()) << name;
        if (!c.rule_tag) continue;
        EXPECT_EQ(fit->rule->tag(), *c.rule_tag) << name;
        // The visitor is compiled for every alternative of the rule, so the requires test keeps
        // the member accesses out of those without labels and rows. Such alternatives are checked
        // by their tag alone.
        std::visit(
            [&](const auto& r) {
                using R = std::decay_t<decltype(r)>;
                if constexpr (requires { r.labels; r.rows; }) {
                    const auto& centers = *head->centers;
                    ASSERT_EQ(r.labels.size(), centers.labels.size());
                    for (std::size_t i = 0; i < r.labels.size(); ++i)
                        EXPECT_EQ(r.labels[i], static_cast<std::int64_t>(centers.labels[i]));
                    ASSERT_EQ(r.rows.size(), centers.values.size());
                    // The expected centre passes through the leaves' scalar before it is widened:
                    // for float leaves, 0.1 held in double must arrive as the double value of
                    // 0.1f.
                    for (std::size_t i = 0; i < r.rows.size(); ++i)
                        EXPECT_EQ(r.rows[i], static_cast<double>(static_cast<T>(centers.values[i])));
                    if constexpr (std::is_same_v<R, PointRule::Fuzzy>) {
                        EXPECT_EQ(r.m, 1.5);
                    }
                }
            },
            fit->rule->value);
    }
}

// A default ProjectionSpec asks for no projection, so label_features_proba must return what
// dispatch_kind does, down to the last bit of the log weights, and leave the projection fields
// unset.
TYPED_TEST(PipelineDispatch, WithoutProjectionTheLeafClusteringIsTheDispatch) {
    using F = TypeParam;
    const std::vector<F> leaves = blob_leaves<F>(false);
    const std::span<const F> span(leaves);
    const Kind kind = Kind::Parametric{Method::Gmm{}};
    const auto a = dispatch_kind<F>(span, kind, {3, 50, 0, 9, 0});
    const auto b = pipeline::label_features_proba<F>(span, kind, {3, 50, 0, 9, 0}, pipeline::ProjectionSpec{});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->labels, b->labels);
    EXPECT_EQ(a->proba->values, b->proba->values);
    EXPECT_EQ(a->mixture->logw, b->mixture->logw);
    EXPECT_FALSE(b->rule || b->nmf_components || b->nmf_reconstruction_err);
}

TYPED_TEST(PipelineDispatch, ScaleSpaceLeavesLabelsOnly) {
    using F = TypeParam;
    const std::vector<F> leaves = blob_leaves<F>(false);
    const std::span<const F> span(leaves);
    // The 7 asked for here has no counterpart in the direct call, which takes just the leaves and
    // the 100. The scale-space head finds the count itself, 3 for the three blobs.
    const auto fit = dispatch_kind<F>(span, Kind::ScaleSpace{}, {7, 100, 0, 0, 0});
    ASSERT_TRUE(fit.ok());
    const auto head = scalespace::scale_space<F>(span, 100);
    EXPECT_EQ(fit->labels, std::vector<std::int64_t>(head.labels.begin(), head.labels.end()));
    EXPECT_EQ(head.count, 3u);
    EXPECT_FALSE(fit->mixture || fit->rule || fit->proba);
}

// A min_samples of 0 means unset. Each leaf weighs 1, so the automatic value is 10 * 1 = 10, and
// the density heads must receive that value in place of the 0.
TEST(PipelineDispatch, DensityHeadsTakeTheAutomaticMinSamplesWhenLeftUnset) {
    const std::vector<Diagonal<float>> leaves = blob_leaves<Diagonal<float>>(false);
    const std::span<const Diagonal<float>> span(leaves);
    const std::uint64_t automatic = auto_min_samples(span);  // 10 for leaves of one row
    const auto labels_of = [](const auto& fit) {
        return std::vector<std::int64_t>(fit.labels.begin(), fit.labels.end());
    };
    const auto h = dispatch_kind(span, Kind::Hdbscan{0, 5, 0}, {0, 10, 0, 3, 0});
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->labels, hdbscan::hdbscan_with(span, automatic, 5, 0, 3).labels);
    // Shows that min_samples matters on these leaves. If 1 and 10 gave equal labels, the check
    // above would pass whichever of them the dispatch had used.
    EXPECT_NE(h->labels, hdbscan::hdbscan_with(span, 1, 5, 0, 3).labels);
    EXPECT_FALSE(h->mixture || h->rule || h->proba);
    const auto given = dispatch_kind(span, Kind::Hdbscan{1, 5, 0}, {0, 10, 0, 3, 0});
    EXPECT_EQ(given->labels, hdbscan::hdbscan_with(span, 1, 5, 0, 3).labels);
    const auto d = dispatch_kind(span, Kind::DcDist{DcObjective::Median, 0, 2}, {3, 10, 0, 3, 0});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->labels, labels_of(dcdist::dc_clustering(span, 3, DcObjective::Median, automatic, 2, 3)));
}

// Wrapping the name in a string_view compares characters rather than pointers. A name other than
// "svd" selects NMF, so a misspelt one would run as plain NMF instead of failing.
pipeline::ProjectionSpec projection_of(const char* name, std::uint64_t dim) {
    pipeline::ProjectionSpec chosen;
    chosen.kind = std::string_view(name) == "svd" ? pipeline::ProjectionKind::Svd : pipeline::ProjectionKind::Nmf;
    chosen.kl = std::string_view(name) == "weighted-nmf-kl";
    chosen.dim = dim;
    return chosen;
}

// The head clusters the codes; only the SVD road (it has a centre) leaves a rule for raw rows, wrapping the head's
// own rule or its mixture, and that rule gives the leaves' own rows their leaf labels.
TYPED_TEST(PipelineDispatch, ProjectedRunsReportTheProjectionAndWrapTheRule) {
    using F = TypeParam;
    using T = typename F::Scalar;
    struct Case {
        const char* projection;
        Kind kind;
        std::optional<std::size_t> inner_tag;  // absent: no rule
    };
    // K-means leaves no rule when it is dispatched directly, yet its SVD run must have an inner
    // rule with tag 0, the tag k-medoids gets in the first test. Scale-space over SVD has no rule
    // to wrap.
    const std::vector<Case> cases{
        {"svd", Kind::Parametric{Method::KMeans{}}, 0},
        {"svd", Kind::Parametric{Method::Gmm{}}, 2},
        {"svd", Kind::ScaleSpace{}, std::nullopt},
        {"weighted-nmf", Kind::Parametric{Method::KMeans{}}, std::nullopt},
        {"weighted-nmf-kl", Kind::Parametric{Method::Gmm{}}, std::nullopt},
    };
    const std::vector<F> leaves = blob_leaves<F>(false);
    const std::span<const F> span(leaves);
    std::vector<T> rows;
    // Each leaf summarises one row, so its mean is that row. Labelling these means as raw rows
    // must therefore reproduce the leaf labels exactly.
    for (const F& leaf : leaves) rows.insert(rows.end(), leaf.mean.begin(), leaf.mean.end());
    for (const Case& c : cases) {
        const auto fit =
            pipeline::label_features_proba<F>(span, c.kind, {3, 50, 0, 4, 0}, projection_of(c.projection, 2));
        ASSERT_TRUE(fit.ok()) << c.projection;
        EXPECT_FALSE(fit->mixture) << c.projection;
        EXPECT_EQ(fit->labels.size(), leaves.size());
        ASSERT_TRUE(fit->nmf_components && fit->nmf_reconstruction_err) << c.projection;
        // Two components over two raw columns, given as one inner vector per component.
        EXPECT_EQ(fit->nmf_components->size(), 2u);
        EXPECT_EQ((*fit->nmf_components)[0].size(), 2u);
        EXPECT_GE(*fit->nmf_reconstruction_err, 0.0);
        EXPECT_LE(*fit->nmf_reconstruction_err, 1.0);
        ASSERT_EQ(fit->rule.has_value(), c.inner_tag.has_value()) << c.projection;
        if (!c.inner_tag) continue;
        const auto* p = std::get_if<PointRule::Projected>(&fit->rule->value);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->inner->tag(), *c.inner_tag) << c.projection;
        // The template keyword is needed because the type of fit depends on F; without it the <
        // would parse as a comparison.
        EXPECT_EQ(fit->rule->template label_rows<T>(rows, leaves.size(), 2), fit->labels) << c.projection;
        // The same rows in CSR form, coded from their non-zeros.
        const std::vector<double> data(rows.begin(), rows.end());
        // Each row stores both of its columns, so indptr runs 0, 2, 4, ..., 48 for the 24 leaves
        // and data can keep the dense row-major order unchanged.
        std::vector<std::uint64_t> indices, indptr{0};
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            indices.insert(indices.end(), {0, 1});
            indptr.push_back(indices.size());
        }
        EXPECT_EQ(fit->rule->label_csr(data, indices, indptr, 2), fit->labels) << c.projection;
    }
}

TEST(PipelineProjection, DegenerateSummaries) {
    const auto svd = projection_of("svd", 3);
    // One leaf: the centre is its mean, nothing is left to explain.
    const std::vector<Spherical<double>> one{sph<double>(1.0, {2.0, -1.0}, 0.0)};
    const auto single = pipeline::project_leaves<Spherical<double>>(one, svd, 0);
    EXPECT_EQ(*single.centre, (std::vector<double>{2.0, -1.0}));
    EXPECT_EQ(single.reconstruction_err, 1.0);
    // The three components asked for come down to one for a single leaf, and its code is 0 because
    // the leaf lies on the centre.
    EXPECT_EQ(single.leaves[0].mean, (std::vector<double>{0.0}));

    // A rank of 0: no components, empty codes, the weights kept as given.
    const std::vector<Spherical<float>> two{sph<float>(-2.0, {1.0f, 0.0f}, 0.0), sph<float>(3.0, {0.0f, 1.0f}, 0.0)};
    const auto none = pipeline::project_leaves<Spherical<float>>(two, projection_of("svd", 0), 0);
    EXPECT_EQ(none.components.rows(), 0u);
    EXPECT_EQ(none.reconstruction_err, 1.0f);
    EXPECT_TRUE(none.leaves[0].mean.empty());
    EXPECT_EQ(none.leaves[0].w, -2.0);
    // A negative weight counts as 0 in the centre.
    const auto centred = pipeline::project_leaves<Spherical<float>>(two, svd, 0);
    // With -2 counted as 0 the centre is (0 * (1, 0) + 3 * (0, 1)) / 3 = (0, 1). The raw weights
    // would sum to 1 and give (-2, 3).
    EXPECT_EQ(*centred.centre, (std::vector<float>{0.0f, 1.0f}));

    // Weighted NMF of means that are all <= 0: nothing to reconstruct, error 0, no centre.
    const std::vector<Spherical<double>> negative{sph<double>(1.0, {-1.0, 0.0}, 0.0),
                                                  sph<double>(1.0, {0.0, -3.0}, 0.0)};
    const auto nmf = pipeline::project_leaves<Spherical<double>>(negative, projection_of("weighted-nmf", 2), 0);
    EXPECT_EQ(nmf.reconstruction_err, 0.0);
    EXPECT_FALSE(nmf.centre);
    EXPECT_EQ(nmf.leaves.size(), 2u);

    // No leaves: an empty projection.
    const auto empty = pipeline::project_leaves<Spherical<double>>({}, svd, 0);
    EXPECT_TRUE(empty.leaves.empty());
    EXPECT_EQ(empty.reconstruction_err, 0.0);
}

TEST(PipelineProjection, StatisticsRuleForCentreHeadsWithoutARule) {
    // Codes of four leaves in two clusters (cluster 1 empty): the rule's centres are the weighted code means, and
    // the spherical head's centres are scaled to unit length.
    pipeline::Projection<double> p;
    p.leaves = {sph<double>(1.0, {2.0, 0.0}, 0.0), sph<double>(3.0, {4.0, 0.0}, 0.0),
                sph<double>(1.0, {0.0, 0.0}, 0.0), sph<double>(1.0, {0.0, 5.0}, 0.0)};
    // Identity components and a zero centre make the codes equal to the raw rows, so the expected
    // centres can be read off the leaf means.
    p.components = linalg::Matrix<double>::identity(2);
    p.centre = std::vector<double>{0.0, 0.0};
    const std::vector<std::int64_t> labels{0, 0, 2, 2};
    const auto plain = pipeline::projected_rule<double>(p, labels, Kind::Parametric{Method::KMeans{}}, {}, {});
    ASSERT_TRUE(plain);
    const auto& centres = std::get<PointRule::Centers>(std::get<PointRule::Projected>(plain->value).inner->value);
    EXPECT_EQ(centres.labels, (std::vector<std::int64_t>{0, 2}));
    // Cluster 0 is (1 * 2 + 3 * 4) / 4 = 3.5 on the first axis and cluster 2 is (0 + 5) / 2 = 2.5
    // on the second. The empty cluster 1 gets no row, and the others keep their labels instead of
    // being renumbered.
    EXPECT_EQ(centres.rows, (std::vector<double>{3.5, 0.0, 0.0, 2.5}));
    const auto unit =
        pipeline::projected_rule<double>(p, labels, Kind::Parametric{Method::SphericalKMeans{}}, {}, {});
    const auto& scaled = std::get<PointRule::Centers>(std::get<PointRule::Projected>(unit->value).inner->value);
    EXPECT_EQ(scaled.rows, (std::vector<double>{1.0, 0.0, 0.0, 1.0}));
    // Hierarchical heads without a rule of their own, and mixture heads without a mixture, leave none.
    EXPECT_FALSE(pipeline::projected_rule<double>(p, labels, Kind::Parametric{Method::Ward{}}, {}, {}));
    EXPECT_FALSE(pipeline::projected_rule<double>(p, labels, Kind::Parametric{Method::Gmm{}}, {}, {}));
    // With every leaf marked as noise there is no cluster to take a centre from, so even k-means
    // yields no rule.
    EXPECT_FALSE(pipeline::projected_rule<double>(p, std::vector<std::int64_t>{-1, -1, -1, -1},
                                                  Kind::Parametric{Method::KMeans{}}, {}, {}));
}

struct MinSamplesCase {
    const char* name;
    std::vector<double> weights;
    std::uint64_t in_double;
    std::uint64_t in_single;
};

TEST(PipelineMinSamples, TenTimesTheMeanWeightRoundedHalfAway) {
    // Weights 0.125 and 0.375 have mean 0.25, and 2.5 rounds away from zero to 3, where rounding
    // to even would give 2. Just below 0.25, double stays under 2.5 and gives 2, while float
    // cannot hold the 2^-40 difference and gives 3. The floor of 2 also takes in the empty,
    // negative and NaN cases, and a huge mean saturates.
    const std::vector<MinSamplesCase> cases{
        {"empty summary (sum -0.0)", {}, 2, 2},
        {"mean 0.25 gives 2.5, rounded up", {0.125, 0.375}, 3, 3},
        {"mean 0.125 gives 1.25, floored at 2", {0.125, 0.125}, 2, 2},
        {"mean 3", {1.0, 5.0, 3.0}, 30, 30},
        {"just below 0.25 rounds to 0.25 in single precision", {0.25 - std::ldexp(1.0, -40)}, 2, 3},
        {"negative mean", {-4.0}, 2, 2},
        {"NaN weight", {std::numeric_limits<double>::quiet_NaN()}, 2, 2},
        {"beyond the integer range", {1e300}, std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        const auto d = weighted<Spherical<double>>(c.weights);
        const auto f = weighted<Diagonal<float>>(c.weights);
        EXPECT_EQ(auto_min_samples(std::span<const Spherical<double>>(d)), c.in_double) << c.name;
        EXPECT_EQ(auto_min_samples(std::span<const Diagonal<float>>(f)), c.in_single) << c.name;
    }
}

TEST(PipelineClusterStats, SmallSummaries) {
    // Cluster 0: one leaf, radius sqrt(ssd / w). Cluster 1: two leaves of weight 2 at distance 4, no scatter:
    // radius 2. Cluster 2: no leaf. The noise leaf changes nothing.
    const std::vector<Spherical<double>> f{
        sph<double>(4.0, {1.0, 2.0}, 16.0),
        sph<double>(2.0, {0.0, 0.0}, 0.0),
        sph<double>(7.0, {100.0, 100.0}, 5.0),
        sph<double>(2.0, {4.0, 0.0}, 0.0),
    };
    const std::vector<std::int64_t> labels{0, 1, -1, 1};
    // Cluster 1 has its centre at (2, 0), 2 away from both leaves, so its radius is sqrt((2 * 4 +
    // 2 * 4) / 4) = 2. The noise leaf's weight of 7 enters no size.
    const auto s = compute_cluster_stats<double>(f, labels, 3);
    EXPECT_EQ(s.dim, 2u);
    EXPECT_EQ(s.sizes, (std::vector<double>{4.0, 4.0, 0.0}));
    EXPECT_EQ(s.centers, (std::vector<double>{1.0, 2.0, 2.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(s.radii, (std::vector<double>{2.0, 2.0, 0.0}));

    // Without leaves there is no width to read, so dim is 0 and centers is empty, but sizes and
    // radii still hold one zero for each of the 2 clusters.
    const auto none = compute_cluster_stats<double>({}, {}, 2);
    EXPECT_EQ(none.dim, 0u);
    EXPECT_TRUE(none.centers.empty());
    EXPECT_EQ(none.sizes, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(none.radii, (std::vector<double>{0.0, 0.0}));

    const auto k0 = compute_cluster_stats<double>(f, std::vector<std::int64_t>{-1, -1, -1, -1}, 0);
    EXPECT_EQ(k0.dim, 2u);
    EXPECT_TRUE(k0.centers.empty() && k0.radii.empty() && k0.sizes.empty());

    // Label 1 is out of range for a single cluster, and the next call passes two labels for four
    // leaves. Both are refused with a fault.
    EXPECT_THROW(compute_cluster_stats<double>(f, labels, 1), ProgramFault);
    EXPECT_THROW(compute_cluster_stats<double>(f, std::vector<std::int64_t>{0, 0}, 1), ProgramFault);
}

TEST(PipelineClusterStats, SinglePrecisionReadsTheWeightAsAFloat) {
    const double w = 1.0 + std::ldexp(1.0, -40);  // a decayed weight float cannot hold
    const std::vector<Spherical<float>> f{sph<float>(w, {1.0f}, 0.0), sph<float>(1.0, {3.0f}, 0.0)};
    const auto s = compute_cluster_stats<float>(f, std::vector<std::int64_t>{0, 0}, 1);
    // In float the first weight rounds to 1, so the size is exactly 2; summed in double it would
    // be 2 + 2^-40 and fail this check. The centre is then (1 + 3) / 2 = 2 and the radius sqrt((1
    // + 1) / 2) = 1.
    EXPECT_EQ(s.sizes[0], 2.0);
    EXPECT_EQ(s.centers[0], 2.0);
    EXPECT_EQ(s.radii[0], 1.0);
}

}  // namespace
}  // namespace sorvan
