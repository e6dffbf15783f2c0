#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "sorvan/summary/feature.hpp"
#include "sorvan/summary/feature_bounds.hpp"
#include "sorvan/labelling/fitted_rule.hpp"
#include "sorvan/clustering/method.hpp"
#include "sorvan/labelling/mixture.hpp"
#include "sorvan/clustering/model.hpp"
#include "sorvan/base/pool.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

using model::LabeledCenters;
using model::FittedRule;
using model::HeadFit;
using model::Rule;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
LabeledCenters<T> centers_of(std::vector<std::uint64_t> labels, std::vector<T> values, std::size_t dim) {
    LabeledCenters<T> c;
    c.labels = std::move(labels);
    c.values = std::move(values);
    c.dim = dim;
    return c;
}

// A leaf of weight w whose mean is `mean` (w copies of one row).
template <class F>
F leaf_at(std::vector<typename F::Scalar> mean, int w) {
    F f = F::empty(mean.size());
    for (int i = 0; i < w; ++i) f.add_point(std::span<const typename F::Scalar>(mean));
    return f;
}

// ----- leaf-label centroids -----

TEST(FittedRule, CentroidsAreWeightedMeansInLabelOrderAndSkipUnusedLabels) {
    // Labels 2 and 0 with no leaf carrying 1: two centres, label 0 first.
    const std::vector<Diagonal<double>> leaves{leaf_at<Diagonal<double>>({4.0, 0.0}, 1),
                                               leaf_at<Diagonal<double>>({0.0, 2.0}, 3),
                                               leaf_at<Diagonal<double>>({8.0, 0.0}, 3)};
    const std::vector<std::uint64_t> labels{2, 0, 2};
    const auto c = model::leaf_label_centroids<Diagonal<double>>(leaves, labels, false);
    ASSERT_EQ(c.labels, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(c.dim, 2u);
    EXPECT_EQ(c.values, (std::vector<double>{0.0, 2.0, 7.0, 0.0}));

    const auto u = model::leaf_label_centroids<Diagonal<double>>(leaves, labels, true);
    EXPECT_EQ(u.values, (std::vector<double>{0.0, 1.0, 1.0, 0.0}));
}

TEST(FittedRule, ZeroCentroidStaysZeroUnderUnitScaling) {
    const std::vector<Spherical<float>> leaves{leaf_at<Spherical<float>>({1.0f, 0.0f}, 1),
                                               leaf_at<Spherical<float>>({-1.0f, 0.0f}, 1)};
    const std::vector<std::uint64_t> labels{0, 0};
    const auto c = model::leaf_label_centroids<Spherical<float>>(leaves, labels, true);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c.values[0], 0.0f);
    EXPECT_EQ(c.values[1], 0.0f);
}

// ----- building the rule from a head's result -----

TEST(FittedRule, RuleTakesHeadCentersOrFallsBack) {
    const std::vector<Full<double>> leaves{leaf_at<Full<double>>({3.0, 4.0}, 2)};
    {
        // Centres the head gave are taken unchanged, even for spherical k-means.
        HeadFit<double> fit = HeadFit<double>::hard({0});
        fit.centers = centers_of<double>({5}, {3.0, 4.0}, 2);
        auto r = model::fit_rule<Full<double>>(Rule::SphericalCenters, fit, leaves);
        const auto& c = std::get<FittedRule<double>::Centers>(r.value);
        EXPECT_TRUE(c.unit);
        EXPECT_EQ(c.centers.labels, (std::vector<std::uint64_t>{5}));
        EXPECT_EQ(c.centers.values, (std::vector<double>{3.0, 4.0}));
        EXPECT_FALSE(fit.centers.has_value());
    }
    {
        // Without centres the spherical rule gets unit centroids.
        HeadFit<double> fit = HeadFit<double>::hard({0});
        auto r = model::fit_rule<Full<double>>(Rule::SphericalCenters, fit, leaves);
        EXPECT_EQ(std::get<FittedRule<double>::Centers>(r.value).centers.values, (std::vector<double>{0.6, 0.8}));
    }
    {
        HeadFit<double> fit = HeadFit<double>::hard({0});
        EXPECT_TRUE(std::holds_alternative<FittedRule<double>::Leaf>(
            model::fit_rule<Full<double>>(Rule::Posterior, fit, leaves).value));
        EXPECT_TRUE(std::holds_alternative<FittedRule<double>::Leaf>(
            model::fit_rule<Full<double>>(Rule::Lorentz, fit, leaves).value));
    }
}

// ----- per-row labellers -----

TEST(FittedRule, NearestCenterTiesAndNonFiniteDistances) {
    // Centres 0 and 2 on a line: a row at 1 is half-way and takes the earlier pair.
    const auto c = centers_of<double>({7, 3}, {0.0, 2.0}, 1);
    const double mid = 1.0;
    EXPECT_EQ(model::nearest_center_label<double>(c, std::span<const double>(&mid, 1)), 7);
    const double near3 = 1.5;
    EXPECT_EQ(model::nearest_center_label<double>(c, std::span<const double>(&near3, 1)), 3);
    // NaN distances never win; every distance NaN gives the first pair.
    const double nan = NaN;
    EXPECT_EQ(model::nearest_center_label<double>(c, std::span<const double>(&nan, 1)), 7);
    // float32 distances that overflow to +inf give the first pair too.
    const auto cf = centers_of<float>({4, 9}, {-3e38f, 3e38f}, 1);
    const float far = 0.0f;
    EXPECT_EQ(model::nearest_center_label<float>(cf, std::span<const float>(&far, 1)), 4);
}

TEST(FittedRule, VectorAndScalarDistancesAgreeOnClearWinners) {
    // 20 columns take the vector kernel where the processor has one; a clear winner is the same either way.
    const std::size_t d = 20;
    std::vector<double> values(3 * d);
    for (std::size_t j = 0; j < d; ++j) {
        values[j] = 0.0;
        values[d + j] = 1.0;
        values[2 * d + j] = 2.0;
    }
    const auto c = centers_of<double>({0, 1, 2}, values, d);
    std::vector<double> row(d, 1.2);
    EXPECT_EQ(model::nearest_center_label<double>(c, row), 1);
}

TEST(FittedRule, LorentzRuleIgnoresTheStoredTimeCoordinate) {
    // Centres on the hyperboloid at space coordinate 0 and 1.
    const double t1 = std::sqrt(2.0);
    const auto c = centers_of<double>({0, 1}, {1.0, 0.0, t1, 1.0}, 2);
    std::vector<double> row{1000.0, 0.9};  // a wrong first value: only coordinate 1 counts
    EXPECT_EQ(model::lorentz_label<double>(c, row), 1);
    row[1] = 0.1;
    EXPECT_EQ(model::lorentz_label<double>(c, row), 0);
    EXPECT_EQ(model::lorentz_lift<double>(std::vector<double>{5.0}), 1.0);
    EXPECT_EQ(model::lorentz_lift<double>(std::vector<double>{0.0, 3.0}), std::sqrt(10.0));
    // Equal scores keep the earlier pair.
    const auto twin = centers_of<double>({4, 6}, {1.0, 0.0, 1.0, 0.0}, 2);
    EXPECT_EQ(model::lorentz_label<double>(twin, row), 4);
}

Mixture two_gaussians(std::vector<double> weights) {
    const Mixture::Rows<double> means{{0.0}, {10.0}};
    const Mixture::Rows<double> variances{{1.0}, {1.0}};
    return Mixture::diagonal<double>(weights, means, variances);
}

TEST(FittedRule, MixtureLabelFallsBackToTheFirstFiniteLogWeight) {
    std::vector<double> scores;
    Mixture m = two_gaussians({0.5, 0.5});
    const double near_second = 9.0;
    EXPECT_EQ(model::mixture_label<double>(m, std::span<const double>(&near_second, 1), scores), 1);
    // Component 0 won no leaf: -inf log-weight, so a row whose scores are all -inf falls back to component 1.
    m.logw[0] = -INF;
    const double far = 1e300;
    EXPECT_EQ(model::mixture_label<double>(m, std::span<const double>(&far, 1), scores), 1);
    // A +inf score is not finite either: the fallback applies, not the infinite component.
    m = two_gaussians({0.5, 0.5});
    m.logw[1] = INF;
    EXPECT_EQ(model::mixture_label<double>(m, std::span<const double>(&near_second, 1), scores), 0);
    // No finite log-weight at all: component 0.
    m.logw = {-INF, NaN};
    EXPECT_EQ(model::mixture_label<double>(m, std::span<const double>(&near_second, 1), scores), 0);
}

// ----- the labelling frame -----

// Rows on a line; leaf e holds the rows in [e, e + 1).
struct IntervalRouter {
    std::uint64_t operator()(std::span<const double> row) const {
        return static_cast<std::uint64_t>(std::floor(row[0]));
    }
};

TEST(FittedRule, ParallelLabellingEqualsTheSequentialWalk) {
    const std::size_t d = 3;
    SplitMix64 g(7);
    for (const std::size_t n : {std::size_t{4095}, std::size_t{4096}, std::size_t{10'001}}) {
        std::vector<double> rows(n * d);
        for (double& v : rows) v = 4.0 * g.uniform();
        FittedRule<double> centers{FittedRule<double>::Centers{
            centers_of<double>({0, 1, 2}, {0.5, 0.5, 0.5, 2.0, 2.0, 2.0, 3.5, 3.5, 3.5}, d), false}};
        FittedRule<double> posterior{FittedRule<double>::Posterior{two_gaussians({0.3, 0.7})}};
        FittedRule<double> leaf{FittedRule<double>::Leaf{}};
        const std::vector<std::uint64_t> leaf_labels{3, 1, 1, 0};
        for (const FittedRule<double>* rule : {&centers, &posterior, &leaf}) {
            const auto labels = model::label_rows<double>(*rule, leaf_labels, IntervalRouter{}, rows, n, d);
            ASSERT_EQ(labels.size(), n);
            std::vector<double> scratch;
            for (std::size_t i = 0; i < n; ++i) {
                const std::span<const double> row(rows.data() + i * d, d);
                std::int64_t want = 0;
                if (rule == &centers) {
                    want = model::nearest_center_label<double>(std::get<0>(rule->value).centers, row);
                } else if (rule == &posterior) {
                    want = model::mixture_label<double>(std::get<1>(rule->value).mixture, row, scratch);
                } else {
                    want = static_cast<std::int64_t>(leaf_labels[IntervalRouter{}(row)]);
                }
                ASSERT_EQ(labels[i], want) << "n " << n << " row " << i;
            }
        }
    }
}

// ----- refinement -----

TEST(FittedRule, RefineMovesOnlyPlainMeanCenters) {
    // Two groups on a line; the start centres sit off the group means.
    const std::vector<double> rows{0.0, 1.0, 2.0, 10.0, 11.0, 12.0};
    const auto start = centers_of<double>({0, 1}, {0.5, 9.0}, 1);
    for (const Method& m : {Method{Method::KMeans{}}, Method{Method::XMeans{}}}) {
        FittedRule<double> r{FittedRule<double>::Centers{start, false}};
        model::refine_rule<double>(r, m, rows, 6, 1, 10);
        EXPECT_EQ(std::get<0>(r.value).centers.values, (std::vector<double>{1.0, 11.0}));
        EXPECT_EQ(std::get<0>(r.value).centers.labels, (std::vector<std::uint64_t>{0, 1}));
    }
    for (const Method& m : {Method{Method::KMedoids{}}, Method{Method::FuzzyCMeans{}}, Method{Method::Hyperbolic{}}}) {
        FittedRule<double> r{FittedRule<double>::Centers{start, false}};
        model::refine_rule<double>(r, m, rows, 6, 1, 10);
        EXPECT_EQ(std::get<0>(r.value).centers.values, start.values);
    }
    // Centres of another width than the rows are left alone.
    FittedRule<double> wide{FittedRule<double>::Centers{centers_of<double>({0}, {0.0, 0.0}, 2), false}};
    model::refine_rule<double>(wide, Method{Method::KMeans{}}, rows, 6, 1, 10);
    EXPECT_EQ(std::get<0>(wide.value).centers.values, (std::vector<double>{0.0, 0.0}));
}

// The sweeps read the caller's rows after their check; centres that rows changed meanwhile left beyond what checked
// rows give (here the mean of a group with a NaN, or with a value whose mean is still too large) stop the call.
TEST(FittedRule, RefineRefusesCentresOfRowsChangedAfterTheirCheck) {
    const double big = 4.0 * bounds::row_limit<double>(1);
    for (const double changed : {NaN, INF, big}) {
        const std::vector<double> rows{0.0, 1.0, changed, 10.0, 11.0, 12.0};
        FittedRule<double> r{FittedRule<double>::Centers{centers_of<double>({0, 1}, {0.5, 9.0}, 1), false}};
        EXPECT_THROW(model::refine_rule<double>(r, Method{Method::KMeans{}}, rows, 6, 1, 10), bounds::RowsChanged)
            << changed;
    }
}

TEST(FittedRule, SphericalRefineReturnsUnitCenters) {
    const std::vector<float> rows{3.0f, 4.0f, 3.0f, 4.0f};
    FittedRule<float> r{FittedRule<float>::Centers{centers_of<float>({0}, {1.0f, 0.0f}, 2), true}};
    model::refine_rule<float>(r, Method{Method::SphericalKMeans{}}, rows, 2, 2, 1);
    EXPECT_EQ(std::get<0>(r.value).centers.values, (std::vector<float>{0.6f, 0.8f}));
}

}  // namespace
}  // namespace sorvan
