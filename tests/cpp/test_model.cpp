/*
 * Runs the clustering dispatcher on small sets of leaf summaries and checks its rules and results.
 * A method and the requested counts first become settings (clamped k, search bound, defaults for
 * zeros), then the chosen head runs, and its labels come back with whichever of mixture,
 * posteriors and centres that head provides. The early tests take the steps apart: selectors,
 * settings, BIC scores, masking of unused components, medoid centres and centre refinement. The
 * typed tests then send eight leaf types through the whole path, and the last ones check where
 * single precision rounds. Errors come in two forms: an unavailable head returns an error result,
 * while a broken precondition throws a ProgramFault.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sorvan/clustering/gmm.hpp"
#include "sorvan/clustering/kmeans.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/clustering/method.hpp"
#include "sorvan/labelling/mixture.hpp"
#include "sorvan/clustering/model.hpp"
#include "sorvan/base/random.hpp"

#include "leaf_fixtures.hpp"

namespace sorvan {
namespace {

using model::HeadFit;

// ----- helpers -----

using fixtures::blobs;
using fixtures::leaves_of;
using fixtures::single_row_leaves;

// Counts the labels in use, not the highest label plus one, so gaps in the numbering do not
// matter.
std::size_t distinct(const std::vector<std::uint64_t>& labels) {
    return std::set<std::uint64_t>(labels.begin(), labels.end()).size();
}

// Runs a head that is expected to succeed and unwraps its result. A count of 0 asks for an
// automatic choice, and the zeros for n_init and auto_k_max ask for the defaults. The positional
// order matters when reading calls: max_iter, n_init, seed, auto_k_max.
template <class F>
HeadFit<typename F::Scalar> fit(const std::vector<F>& leaves, std::uint64_t n_clusters, const Method& method,
                                std::uint64_t max_iter = 100, std::uint64_t n_init = 0, std::uint64_t seed = 7,
                                std::uint64_t auto_k_max = 0) {
    auto r = model::fit_head(std::span<const F>(leaves), method, {n_clusters, max_iter, n_init, seed, auto_k_max});
    EXPECT_TRUE(r.ok()) << (r.ok() ? std::string() : r.error());
    return std::move(r).value();
}

// Stricter than ==: it tells 0.0 from -0.0, and equal NaN patterns count as the same. The empty
// case is settled first because data() may then be null, which memcmp does not accept even for
// zero bytes.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Only a ProgramFault is turned into text; another exception escapes and fails the test by itself.
// The fixed text for a normal return makes a missing fault show up as a plain string mismatch.
std::string fault_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const ProgramFault& e) {
        return e.what();
    }
    return "no fault";
}

// Every variant once, with its payload.
std::vector<Method> all_methods() {
    // The order carries meaning: position i must hold the method with tag i, because the tests
    // below use the index as tag and as head number. The payloads matter as well: Linkage::Median
    // and the true in Leiden decide the names median and leiden-cpm.
    return {Method::KMeans{},        Method::XMeans{},     Method::Gmm{},
            Method::GmmFull{},       Method::Ward{},       Method::Agglomerative{Linkage::Median},
            Method::Spectral{},      Method::Leiden{1.0, true, 0.0, 0.0, 2},
            Method::KMedoids{},      Method::FuzzyCMeans{2.0}, Method::SphericalKMeans{},
            Method::Movmf{},         Method::Watson{},     Method::GmmToeplitz{},
            Method::GmmToeplitzFull{}, Method::GmmToeplitzGs{}, Method::Mppca{2},
            Method::Mfa{2},          Method::Hyperbolic{}};
}

// ----- selectors -----

TEST(ModelMethod, TagsFollowTheDeclaredOrderAndNamesAreTheMethodStrings) {
    const std::vector<std::string> names = {
        "kmeans", "xmeans", "gmm", "gmm-full", "ward", "median", "spectral", "leiden-cpm", "kmedoids", "fuzzy-cmeans",
        "spherical-kmeans", "vmf", "watson", "gmm-toeplitz", "gmm-toeplitz-full", "gmm-toeplitz-gs", "mppca", "mfa",
        "hyperbolic"};
    const auto methods = all_methods();
    // Stops the test before the loop if a variant was added without extending the list, so the
    // index comparisons below cover every tag.
    ASSERT_EQ(methods.size(), METHOD_VARIANTS);
    for (std::size_t i = 0; i < methods.size(); ++i) {
        EXPECT_EQ(methods[i].tag(), i);
        EXPECT_EQ(method_name(methods[i]), names[i]);
    }
    // The same tag can carry different names, because the payload takes part: a default Leiden is
    // plain leiden, and an agglomerative method is named after its linkage.
    EXPECT_EQ(method_name(Method::Leiden{}), "leiden");
    EXPECT_EQ(method_name(Method::Agglomerative{Linkage::Weighted}), "weighted");
    EXPECT_EQ(Kind(Kind::Parametric{Method::Mfa{3}}).method()->tag(), 17u);
    // A density head has no parametric method inside, so callers must expect a null pointer.
    EXPECT_EQ(Kind(Kind::ScaleSpace{}).method(), nullptr);
    EXPECT_EQ(Kind(Kind::DcDist{DcObjective::Median, 0, 0}).tag(), 2u);
    // Every selector finds its row of head traits: the 19 methods by tag, then the density heads.
    for (std::size_t i = 0; i < methods.size(); ++i) {
        EXPECT_EQ(head_traits(Kind(Kind::Parametric{methods[i]})).head, static_cast<Head>(i));
    }
    EXPECT_EQ(head_traits(Kind(Kind::Hdbscan{})).head, Head::Hdbscan);
    EXPECT_EQ(head_traits(Kind(Kind::DcDist{DcObjective::Median, 0, 0})).head, Head::DcDist);
    EXPECT_EQ(head_traits(Kind(Kind::ScaleSpace{})).head, Head::ScaleSpace);
    EXPECT_EQ(kind_name(Kind(Kind::DcDist{DcObjective::Median, 0, 0})), "dc-median");
}

// ----- settings and bounds -----

struct SettingsCase {
    // The first rows are the method and the inputs; the last row is what the settings must come
    // to.
    Method method;
    std::uint64_t n_leaves, n_clusters, max_iter, n_init, auto_k_max;
    std::uint64_t k, bound, max_iter_used, n_init_used;
};

TEST(ModelSettings, CountsAndBounds) {
    // The automatic bound is the smaller of the leaf count and either auto_k_max or, when that is
    // 0, the default of 20: 50 leaves give 20, 7 leaves give 7, and 250 asked on 300 leaves gives
    // 250. X-means has no default and may go up to its 300 leaves. In automatic mode k is reported
    // as 1.
    const std::vector<SettingsCase> cases = {
        {Method::Gmm{}, 120, 500, 100, 1, 0, 120, 20, 100, 1},    // k clamped to the leaves
        {Method::KMeans{}, 50, 0, 10, 3, 0, 1, 20, 10, 3},        // default bound 20, inclusive
        {Method::KMeans{}, 7, 0, 10, 3, 0, 1, 7, 10, 3},
        {Method::Ward{}, 50, 0, 10, 3, 0, 1, 20, 10, 3},          // the hierarchical heads stop at 20 too
        {Method::XMeans{}, 300, 0, 10, 3, 0, 1, 300, 10, 3},      // x-means stops by its split test
        {Method::Agglomerative{}, 300, 0, 10, 3, 0, 1, 20, 10, 3},
        {Method::Agglomerative{}, 300, 0, 10, 3, 250, 1, 250, 10, 3},  // auto_k_max still sets the bound
        {Method::Ward{}, 300, 0, 10, 3, 5, 1, 5, 10, 3},          // auto_k_max is never raised to the default
        {Method::KMeans{}, 30, 0, 0, 0, 100, 1, 30, 1, 4},        // max_iter 0 acts as 1, n_init 0 as 4
        {Method::Hyperbolic{}, 0, 0, 5, 5, 0, 1, 1, 5, 5},        // no leaves: k and bound 1
        {Method::KMedoids{}, 9, 4, 5, 5, 0, 4, 9, 5, 5},
    };
    for (const auto& c : cases) {
        const auto s =
            model::head_settings(c.method, c.n_leaves, {c.n_clusters, c.max_iter, c.n_init, 11, c.auto_k_max});
        SCOPED_TRACE(std::string(method_name(c.method)) + " on " + std::to_string(c.n_leaves) + " leaves");
        EXPECT_EQ(s.k, c.k);
        EXPECT_EQ(s.bound, c.bound);
        EXPECT_EQ(s.max_iter, c.max_iter_used);
        EXPECT_EQ(s.n_init, c.n_init_used);
        EXPECT_EQ(s.seed, 11u);
        EXPECT_EQ(s.automatic(), c.n_clusters == 0);
    }
    // auto_k_max 100 on 30 leaves bounds every method by 30.
    for (const Method& m : all_methods()) EXPECT_EQ(model::auto_k_bound(m, 30, 100), 30u) << method_name(m);
}

// ----- BIC parameter counts -----

TEST(ModelBic, ParameterCountsOfTheGaussianFamilies) {
    struct Case {
        Method method;
        std::uint64_t d, p;
    };
    // A component counts d means, its loadings less the q(q - 1)/2 rotations that change nothing,
    // and its noise terms: one for Mppca, d for Mfa. For rank 2 in d = 5 that is 5 + 10 - 1 + 1 =
    // 15 and 5 + 10 - 1 + 5 = 19. The rank is capped at d - 1, so rank 9 counts as 4 and gives 5 +
    // 20 - 6 + 1 = 20. In one dimension no loadings remain, and in dimension 0 just the single
    // noise term.
    const std::vector<Case> cases = {
        {Method::Gmm{}, 3, 6},        {Method::GmmFull{}, 2, 5},    {Method::Mppca{2}, 5, 15},
        {Method::Mfa{2}, 5, 19},      {Method::Mppca{0}, 5, 6},     {Method::Mfa{0}, 5, 10},
        {Method::Mppca{9}, 5, 5 * 5 - 6 + 1}, {Method::Mfa{9}, 1, 2}, {Method::Mppca{3}, 0, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(model::component_parameters(c.method, c.d), c.p) << method_name(c.method);
    // Gmm, d = 3, k = 2: m = 13, so BIC = 13 ln N - 2 LL; GmmFull, d = 2, k = 3: m = 17.
    EXPECT_DOUBLE_EQ(gmm::bic<double>(2, 6, 1.5, -4.0), 13 * 1.5 + 8.0);
    // Three components of 5 parameters plus 2 free weights make 17; the weights sum to 1, so the
    // last one is not free.
    EXPECT_DOUBLE_EQ(gmm::bic<double>(3, 5, 1.0, 0.0), 17.0);
}

// A stand-in for an EM result: only the log-likelihood, the count it was fitted with, and whether its mixture's
// parameters are all finite.
struct FakeFit {
    struct Parameters {
        bool sound = true;
        bool finite() const noexcept { return sound; }
    };
    std::uint64_t k = 0;
    double log_likelihood = 0;
    Parameters mixture;
};

TEST(ModelBic, SearchKeepsTheSmallestStrictlyBestAndFallsBackToOneComponent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> ll;  // log-likelihood per k, from k = 1
        double ln_total;
        std::uint64_t chosen;
        std::uint64_t broken = 0;  // the k whose mixture holds a non-finite parameter, 0 for none
    };
    // With 4 parameters per component the count is 5k - 1, so 4, 9 and 14. In the first row ln N =
    // 0 removes the penalty and BIC is 20, 8, 9, so k = 2 wins. In the third row ln N = 1 gives 4
    // + 6 = 10, 9 + 5 = 14 and 14 + 4 = 18, so k = 1 wins.
    const std::vector<Case> cases = {
        {{-10, -4, -4.5}, 0.0, 2},     // smallest BIC
        {{-3, -3, -3}, 0.0, 1},         // equal BIC keeps the smaller k
        {{-3, -2.5, -2}, 1.0, 1},       // the parameter penalty outweighs the gain
        {{nan, -5, -6}, 0.0, 2},        // NaN never wins, a later number does
        {{-5, nan, -1}, 0.0, 3},
        {{nan, nan, nan}, 0.0, 1},      // nothing scores: the one-component fit
        {{-inf, -inf}, 0.0, 1},
        {{-1, -1}, inf, 1},             // ln N = +inf: every BIC is +inf or NaN
        {{-10, -4, -4.5}, 0.0, 3, 2},   // a fit with a non-finite parameter never wins, whatever it scores
        {{-10, inf, -4.5}, 0.0, 3},     // nor an infinite log-likelihood
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> tried;
        const FakeFit f = gmm::best_by_bic<double>(c.ll.size(), 4, c.ln_total, [&](std::uint64_t k) {
            tried.push_back(k);
            // The search starts at k = 1, so a broken value of 0 matches no fit and all of them
            // stay sound.
            return FakeFit{k, c.ll[k - 1], {k != c.broken}};
        });
        EXPECT_EQ(f.k, c.chosen);
        // Each count is fitted exactly once, in ascending order, and the search does not stop
        // early when BIC rises. The ascending order is also what lets a strict comparison keep the
        // smaller k on a tie.
        ASSERT_EQ(tried.size(), c.ll.size());
        for (std::size_t i = 0; i < tried.size(); ++i) EXPECT_EQ(tried[i], i + 1);
    }
}

TEST(ModelBic, TotalWeightIsSummedInTheLeafPrecision) {
    // One leaf of weight 1 and then 100 of weight 1e-8: N is exactly 1 in single precision. Light leaves first
    // give 1 + 2^-20. A weight of 2^24 + 1 enters as 2^24.
    std::vector<Spherical<float>> heavy_first(101, Spherical<float>::empty(1));
    // Floats just above 1 are 2^-23 (about 1.2e-7) apart, so adding 1e-8 rounds back to 1 each
    // time and the hundred light leaves vanish.
    heavy_first[0].w = 1.0;
    for (std::size_t i = 1; i < 101; ++i) heavy_first[i].w = 1e-8;
    EXPECT_EQ(gmm::log_total_weight(std::span<const Spherical<float>>(heavy_first)), 0.0f);
    // In reverse the light leaves first add up to about 1e-6, which is 8.4 steps of 2^-23. Adding
    // 1 rounds that to 8 steps, that is 2^-20. The order of the leaves is therefore part of the
    // result.
    std::vector<Spherical<float>> light_first(heavy_first.rbegin(), heavy_first.rend());
    EXPECT_EQ(gmm::log_total_weight(std::span<const Spherical<float>>(light_first)),
              std::log(1.0f + 0x1p-20f));
    std::vector<Diagonal<float>> big(1, Diagonal<float>::empty(1));
    // 2^24 + 1 lies halfway between two floats and rounds to the even one, 2^24. A double holds it
    // exactly, as the last check of this test shows.
    big[0].w = 16777217.0;
    EXPECT_EQ(gmm::log_total_weight(std::span<const Diagonal<float>>(big)), std::log(16777216.0f));
    std::vector<Diagonal<double>> big_d(1, Diagonal<double>::empty(1));
    big_d[0].w = 16777217.0;
    EXPECT_EQ(gmm::log_total_weight(std::span<const Diagonal<double>>(big_d)), std::log(16777217.0));
}

// ----- the k-means score -----

TEST(ModelKMeansScore, WorkedValues) {
    // One cluster: the variance is 20 / (10 - 1) / 2 = 1.111, the likelihood terms come to -19.432
    // - 9, and 3 parameters cost 1.5 ln 10 = 3.454, together -31.886. Two clusters: the variance
    // is 2 / 8 / 2 = 0.125 and the total is -12.314 - 6.908 = -19.222.
    const std::vector<double> one = {10.0};
    const std::vector<double> two = {6.0, 4.0};
    const double s1 = kmeans::detail::bic_score<double>(one, 20.0, 2);
    const double s2 = kmeans::detail::bic_score<double>(two, 2.0, 2);
    EXPECT_NEAR(s1, -31.88625, 5e-6);
    EXPECT_NEAR(s2, -19.22223, 5e-6);
    // Here the larger score is the better one, the opposite of gmm::bic, where the smallest wins.
    EXPECT_GT(s2, s1);
    const std::vector<float> one_f = {10.0f};
    const std::vector<float> two_f = {6.0f, 4.0f};
    EXPECT_NEAR(kmeans::detail::bic_score<float>(one_f, 20.0f, 2), -31.88625f, 5e-5f);
    EXPECT_NEAR(kmeans::detail::bic_score<float>(two_f, 2.0f, 2), -19.22223f, 5e-5f);
}

TEST(ModelKMeansScore, EmptyClusterCountsOnlyInTheParameters) {
    // An empty cluster adds no term but counts in j (the variance's degrees of freedom) and in P.
    const std::vector<double> with_empty = {6.0, 4.0, 0.0};
    // The divisor uses all three clusters, the empty one included: 2 / 7 / 2.
    const double v = 2.0 / (10.0 - 3.0) / 2.0;
    const double L = std::log(v * 6.283185307179586);
    double ll = 0;
    // The empty cluster is left out because log(0) * 0 is NaN and would spoil the whole sum. The
    // terms are added one at a time in the order the score uses, since the comparison below is
    // exact.
    for (double s : {6.0, 4.0}) {
        ll = ll + std::log(s) * s;
        ll = ll - std::log(10.0) * s;
        ll = ll - ((s * 0.5) * 2.0) * L;
        ll = ll - ((s - 1.0) * 0.5) * 2.0;
    }
    // The 9 is 3 clusters times (2 coordinates + 1), so the empty cluster still pays its share of
    // the penalty.
    EXPECT_EQ(kmeans::detail::bic_score<double>(with_empty, 2.0, 2), ll + (9.0 * -0.5) * std::log(10.0));
    // A NaN inertia takes the variance floor and still scores; an infinite one scores -inf.
    const std::vector<double> one = {10.0};
    EXPECT_TRUE(std::isfinite(kmeans::detail::bic_score<double>(one, std::nan(""), 2)));
    EXPECT_EQ(kmeans::detail::bic_score<float>(std::vector<float>{10.0f}, INFINITY, 2), -INFINITY);
}

// ----- HeadFit::soft -----

struct FakeEm {
    Mixture mixture;
    std::vector<std::uint64_t> labels;
    std::vector<double> responsibilities;
    std::vector<double> weights;  // released unread
    double log_likelihood = -1;
};

// Being labelled is what counts, not having mass: component 1 holds some responsibility for every
// leaf but is the label of none. Its log weight becomes -inf so that no later row can be given a
// label the fit itself does not use. The posteriors keep their full width and values.
TEST(ModelHeadFit, SoftMasksComponentsNoLeafTook) {
    FakeEm em;
    em.mixture.logw = {-0.5, -1.5, -2.5};
    em.labels = {0, 0, 2};
    // Row-major, one row of three per leaf, so row 2 is 0.1, 0.2, 0.7.
    em.responsibilities = {0.9, 0.05, 0.05, 0.8, 0.1, 0.1, 0.1, 0.2, 0.7};
    const auto fit = HeadFit<double>::soft(std::move(em));
    ASSERT_TRUE(fit.mixture.has_value());
    EXPECT_EQ(fit.mixture->logw[0], -0.5);
    EXPECT_EQ(fit.mixture->logw[1], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(fit.mixture->logw[2], -2.5);
    EXPECT_EQ(fit.labels, (std::vector<std::uint64_t>{0, 0, 2}));
    ASSERT_TRUE(fit.posteriors.has_value());
    EXPECT_EQ(fit.posteriors->width, 3u);
    EXPECT_EQ(fit.posteriors->rows(), 3u);
    EXPECT_EQ(fit.posteriors->row(2)[1], 0.2);
    EXPECT_FALSE(fit.centers.has_value());

    // Label 5 does not exist among two components and must not be used as an index. Components 0
    // and 1 each have a leaf, so both log weights stay.
    FakeEm covered;
    covered.mixture.logw = {-0.25, -1.75};
    covered.labels = {1, 0, 5};  // a label beyond the components is skipped
    covered.responsibilities = {0, 1, 1, 0, 0.5, 0.5};
    const auto all = HeadFit<double>::soft(std::move(covered));
    EXPECT_EQ(all.mixture->logw, (std::vector<double>{-0.25, -1.75}));

    // With no labels at all no component was taken, so every one is masked.
    FakeEm none;
    none.mixture.logw = {0.0, 0.0};
    const auto empty = HeadFit<double>::soft(std::move(none));
    EXPECT_EQ(empty.mixture->logw[0], -std::numeric_limits<double>::infinity());
    EXPECT_EQ(empty.mixture->logw[1], -std::numeric_limits<double>::infinity());
}

// ----- medoid centres -----

TEST(ModelMedoidCenters, OnePairPerLabelledSlotInSlotOrder) {
    std::vector<Diagonal<float>> leaves(8, Diagonal<float>::empty(2));
    for (std::size_t i = 0; i < leaves.size(); ++i) leaves[i].mean = {0.1f * static_cast<float>(i), 1.0f / 3.0f};
    // Slot i is the cluster with label i, and its value is a leaf index. Slots 0 and 2 are
    // labelled and give the means of leaves 7 and 5. Slot 1 has no leaf and is dropped, and label
    // 3 has no slot and is ignored.
    const std::vector<std::uint64_t> medoids = {7, 2, 5};
    const auto c = model::medoid_centers(std::span<const Diagonal<float>>(leaves), medoids,
                                         std::vector<std::uint64_t>{0, 0, 2, 2, 3});
    EXPECT_EQ(c.labels, (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(c.dim, 2u);
    std::vector<float> want = leaves[7].mean;
    want.insert(want.end(), leaves[5].mean.begin(), leaves[5].mean.end());
    EXPECT_TRUE(same_bits(c.values, want));
    EXPECT_EQ(model::medoid_centers(std::span<const Diagonal<float>>(leaves), {}, std::vector<std::uint64_t>{0})
                  .size(),
              0u);
    // There are eight leaves, so index 8 is the first one outside; it must fault before the mean
    // is read.
    EXPECT_EQ(fault_message([&] {
                  model::medoid_centers(std::span<const Diagonal<float>>(leaves), std::vector<std::uint64_t>{8},
                                        std::vector<std::uint64_t>{0});
              }),
              "medoid outside the leaves");
}

// ----- Phase-4 refinement -----

TEST(ModelRefine, EdgeCases) {
    const std::vector<double> rows = {0, 0, 0, 1, 0, 0, 10, 10, 10, 11, 10, 10};  // four rows, dim 3
    {
        // Seven values with dim 3: two centres, the seventh value is never touched.
        std::vector<double> c = {0.2, 0.1, 0, 9, 9, 9, 42};
        // Rows 0 and 1 are nearest the first centre and move it to (0.5, 0, 0); the other two move
        // the second to (10.5, 10, 10). The number of centres is the number of whole groups of dim
        // values, 7 / 3 = 2.
        model::refine_centers<double>(c, rows, 4, 3, false, 5);
        EXPECT_EQ(c, (std::vector<double>{0.5, 0, 0, 10.5, 10, 10, 42}));
    }
    {
        const std::vector<double> before = {0.2, 0.1, 0, 9, 9, 9};
        // No rows, no dimension or no sweeps each leave the centres as they were, even with
        // unit_norm set. The case dim = 0 must return before the centre count is worked out, since
        // that divides by dim.
        for (auto [n_rows, dim, sweeps] : {std::tuple{0, 3, 5}, std::tuple{4, 0, 5}, std::tuple{4, 3, 0}}) {
            std::vector<double> c = before;
            model::refine_centers<double>(c, rows, n_rows, dim, true, sweeps);
            EXPECT_EQ(c, before);
        }
    }
    {
        // A centre nobody is nearest keeps its values, also with unit_norm; a zero mean stays zero.
        std::vector<double> c = {0.5, 0, 0, 100, 100, 100};
        // Both rows are nearest the first centre and cancel out, so the mean is exactly zero and
        // cannot be scaled to length 1.
        const std::vector<double> sym = {1, 0, 0, -1, 0, 0};
        model::refine_centers<double>(c, sym, 2, 3, true, 3);
        EXPECT_EQ(c, (std::vector<double>{0, 0, 0, 100, 100, 100}));
    }
    {
        // Equal distances go to the lower centre; unit_norm scales the moved centre.
        std::vector<double> c = {1, 0, -1, 0};
        // Both rows are equally far from (1, 0) and (-1, 0), so the first centre takes both: the
        // mean (0, 4) is scaled to (0, 1). The second centre gets no row and is not rescaled.
        const std::vector<double> mid = {0, 3, 0, 5};
        model::refine_centers<double>(c, mid, 2, 2, true, 1);
        EXPECT_EQ(c, (std::vector<double>{0, 1, -1, 0}));
    }
    {
        // sweeps = 1 makes exactly one assignment and one update even though rows would still move.
        std::vector<double> c = {0, 0, 4, 0};
        // First coordinates 0, 1, 3, 10 against centres 0 and 4: the first sweep splits them as
        // {0, 1} and {3, 10}, with means 0.5 and 6.5.
        const std::vector<double> line = {0, 0, 1, 0, 3, 0, 10, 0};
        model::refine_centers<double>(c, line, 4, 2, false, 1);
        EXPECT_EQ(c, (std::vector<double>{0.5, 0, 6.5, 0}));
        // Going on from 0.5 and 6.5, the row at 3 is now closer to the first centre (2.5 against
        // 3.5). The means become 4/3 and 10, and after that no row changes sides, so the remaining
        // sweeps alter nothing.
        model::refine_centers<double>(c, line, 4, 2, false, 10);
        EXPECT_EQ(c, (std::vector<double>{4.0 / 3.0, 0, 10, 0}));
    }
    {
        std::vector<float> c = {0, 0, 1, 1};
        // Three values where 2 * 2 are announced; the length has to be checked before the rows are
        // read.
        const std::vector<float> few = {1, 1, 1};
        EXPECT_EQ(fault_message([&] { model::refine_centers<float>(c, few, 2, 2, false, 1); }),
                  "rows shorter than n_rows * dim");
    }
}

TEST(ModelRefine, WideRowsTakeTheVectorKernelAndStayExactForSingleRowClusters) {
    // dim 20: distances come from the vector kernel where present; each cluster's mean is its single row.
    const std::size_t d = 20;
    // The first row lies near the zero centre and the second near the centre at 40, so each centre
    // ends with exactly one row. A mean of one value is that value divided by 1, which allows a
    // bitwise comparison even though the distances may come from different kernels.
    std::vector<float> rows(2 * d);
    for (std::size_t j = 0; j < d; ++j) {
        rows[j] = 0.1f * static_cast<float>(j);
        rows[d + j] = 50.0f + 0.3f * static_cast<float>(j);
    }
    std::vector<float> c(2 * d, 0.0f);
    for (std::size_t j = 0; j < d; ++j) c[d + j] = 40.0f;
    model::refine_centers<float>(c, rows, 2, d, false, 4);
    EXPECT_TRUE(same_bits(c, rows));
}

// ----- dispatch -----

template <class F>
class ModelDispatch : public ::testing::Test {};
using AllKinds = ::testing::Types<Spherical<double>, Spherical<float>, Diagonal<double>, Diagonal<float>,
                                  Full<double>, Full<float>, FdSketch<double>, FdSketch<float>>;
// Four kinds of leaf in two precisions, so each typed test below runs eight times.
TYPED_TEST_SUITE(ModelDispatch, AllKinds);

const std::vector<std::vector<double>> THREE_CENTRES = {{0, 0}, {12, 0}, {0, 12}};

TYPED_TEST(ModelDispatch, AutomaticKOnThreeBlobsSelectsThree) {
    using F = TypeParam;
    const auto single = single_row_leaves<F>(blobs(THREE_CENTRES, 30, 0.6, 3));
    // The hierarchical heads get leaves of five rows, twelve per blob: their own scatter keeps the
    // Calinski-Harabasz index from rising with the count, as it does on single rows.
    const auto rows = blobs(THREE_CENTRES, 60, 0.6, 3);
    // Rows 0 to 4 go to leaf 0, rows 5 to 9 to leaf 1 and so on: 180 rows make 36 leaves. No leaf
    // mixes two blobs, because 60 is a multiple of 5.
    std::vector<std::size_t> leaf_of(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) leaf_of[i] = i / 5;
    const auto grouped = leaves_of<F>(rows, leaf_of, 36);
    const std::vector<std::pair<Method, const std::vector<F>*>> cases = {
        {Method::KMeans{}, &single},
        {Method::Gmm{}, &single},
        {Method::GmmFull{}, &single},
        {Method::Ward{}, &grouped},
        {Method::Agglomerative{Linkage::Average}, &grouped},
        {Method::Agglomerative{Linkage::Median}, &grouped},
    };
    for (const auto& [m, leaves] : cases) {
        const auto f = fit(*leaves, 0, m);
        EXPECT_EQ(distinct(f.labels), 3u) << method_name(m);
        // Every blob is one cluster.
        const std::size_t per = leaves->size() / 3;
        for (std::size_t b = 0; b < 3; ++b) {
            for (std::size_t i = 1; i < per; ++i) EXPECT_EQ(f.labels[b * per + i], f.labels[b * per]);
        }
    }
}

TYPED_TEST(ModelDispatch, GraphHeadsOnThreeBlobs) {
    using F = TypeParam;
    const auto leaves = single_row_leaves<F>(blobs(THREE_CENTRES, 10, 0.5, 4));
    // Leiden decides the count itself.
    for (const std::uint64_t n_clusters : {0u, 2u, 3u, 7u}) {
        for (const Method& m : {Method(Method::Leiden{}), Method(Method::Leiden{0.05, true, 0.0, 0.0, 2})}) {
            const auto f = fit(leaves, n_clusters, m, 100, 0, 3);
            EXPECT_EQ(distinct(f.labels), 3u) << method_name(m) << " " << n_clusters;
            // A graph head yields labels only, so there is nothing here to score new rows with.
            EXPECT_FALSE(f.mixture || f.posteriors || f.centers);
            for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(f.labels[b * 10 + 9], f.labels[b * 10]);
        }
    }
    // One leaf and no leaves are ordinary input for Leiden, whereas spectral faults without
    // leaves, as the end of this test shows.
    EXPECT_EQ(fit(std::vector<F>(leaves.begin(), leaves.begin() + 1), 3, Method::Leiden{}).labels,
              std::vector<std::uint64_t>{0});
    EXPECT_TRUE(fit(std::vector<F>{}, 3, Method::Leiden{}).labels.empty());
    // Spectral takes the requested count unclamped, 2 when none is requested.
    EXPECT_EQ(distinct(fit(leaves, 3, Method::Spectral{}).labels), 3u);
    EXPECT_EQ(distinct(fit(leaves, 0, Method::Spectral{}).labels), 2u);
    // A count above the number of leaves is accepted and puts each of the 30 leaves in a cluster
    // of its own.
    EXPECT_EQ(distinct(fit(leaves, 500, Method::Spectral{}).labels), leaves.size());
    EXPECT_EQ(fault_message([] { (void)model::fit_head<F>({}, Method::Spectral{}, {3, 10, 1, 0, 0}); }),
              "spectral needs at least one feature");
}

TYPED_TEST(ModelDispatch, ResultPartsPerHead) {
    using F = TypeParam;
    const auto rows = blobs(THREE_CENTRES, 10, 0.5, 5);
    const auto leaves = single_row_leaves<F>(rows);
    const std::size_t n = leaves.size();
    {
        const auto f = fit(leaves, 3, Method::KMeans{});
        EXPECT_EQ(f.labels.size(), n);
        // Plain k-means hands back hard labels and nothing else, not even its centres.
        EXPECT_FALSE(f.mixture || f.posteriors || f.centers);
        EXPECT_EQ(distinct(f.labels), 3u);
    }
    for (const Method& m : {Method{Method::Gmm{}}, Method{Method::GmmFull{}}}) {
        const auto f = fit(leaves, 3, m);
        // The two Gaussian mixtures give a model that can score rows and one posterior row per
        // leaf, as wide as the number of components. ASSERT is used because the lines below
        // dereference both.
        ASSERT_TRUE(f.mixture && f.posteriors);
        EXPECT_FALSE(f.centers);
        EXPECT_EQ(f.mixture->logw.size(), 3u);
        EXPECT_EQ(f.posteriors->rows(), n);
        EXPECT_EQ(f.posteriors->width, 3u);
    }
    {
        const auto f = fit(leaves, 3, Method::FuzzyCMeans{2.0});
        // Fuzzy c-means has memberships and centres but no probability model, so mixture stays
        // empty.
        ASSERT_TRUE(f.posteriors && f.centers);
        EXPECT_FALSE(f.mixture);
        EXPECT_EQ(f.centers->labels, (std::vector<std::uint64_t>{0, 1, 2}));
        EXPECT_EQ(f.posteriors->width, 3u);
    }
    {
        const auto f = fit(leaves, 3, Method::KMedoids{});
        ASSERT_TRUE(f.centers);
        EXPECT_FALSE(f.mixture || f.posteriors);
        EXPECT_EQ(f.labels[0], 0u);  // labels follow first appearance
        // Every centre is the mean of a leaf, bit for bit.
        for (std::size_t c = 0; c < f.centers->size(); ++c) {
            bool found = false;
            for (const F& leaf : leaves) {
                found = found || same_bits(std::vector<typename F::Scalar>(f.centers->center(c).begin(),
                                                                           f.centers->center(c).end()),
                                           leaf.mean);
            }
            EXPECT_TRUE(found);
        }
    }
    {
        // For x-means a requested count is an upper limit, not a target, so fewer than 6 clusters
        // are accepted.
        const auto f = fit(leaves, 6, Method::XMeans{});
        EXPECT_LE(distinct(f.labels), 6u);
        EXPECT_EQ(distinct(fit(leaves, 1, Method::XMeans{}).labels), 1u);
    }
}

TYPED_TEST(ModelDispatch, UnavailableHeadsSayWhich) {
    using F = TypeParam;
    const auto leaves = single_row_leaves<F>(blobs(THREE_CENTRES, 3, 0.5, 9));
    for (const Method& m : all_methods()) {
        if (m.is<Method::Hyperbolic>()) continue;  // needs lifted rows; covered below
        // Asking for a head that was not built is an expected outcome and comes back as an error
        // in the result, not as a thrown fault. The built flag in the head traits must agree with
        // what the dispatcher does, for each method in the list except the skipped one.
        auto r = model::fit_head(std::span<const F>(leaves), m, {2, 20, 1, 1, 0});
        EXPECT_EQ(r.ok(), head_traits(m).built) << method_name(m);
        if (!r.ok()) {
            EXPECT_EQ(r.error(), "method '" + std::string(method_name(m)) + "' is not available in this build");
        }
    }
}

// Heads that report centres still report them for no leaves, as a present but empty set. So
// has_value() tells what the head provides, and size() whether there was something to report.
TYPED_TEST(ModelDispatch, EmptyLeafSummaries) {
    using F = TypeParam;
    const std::vector<F> none;
    const auto medoids = fit(none, 3, Method::KMedoids{});
    EXPECT_TRUE(medoids.labels.empty());
    ASSERT_TRUE(medoids.centers.has_value());
    EXPECT_EQ(medoids.centers->size(), 0u);
    EXPECT_TRUE(fit(none, 0, Method::KMedoids{}).centers.has_value());
    const auto fuzzy = fit(none, 0, Method::FuzzyCMeans{2.0});
    EXPECT_TRUE(fuzzy.labels.empty());
    ASSERT_TRUE(fuzzy.centers.has_value());
    EXPECT_EQ(fuzzy.centers->size(), 0u);
    const auto span = std::span<const F>(none);
    // Hyperbolic and ordinary k-means cannot start without a leaf and fault instead of returning
    // an empty result.
    EXPECT_EQ(fault_message([&] { (void)model::fit_head(span, Method::Hyperbolic{}, {0, 1, 1, 1, 0}); }),
              "hyperbolic k-means needs a feature");
    EXPECT_EQ(fault_message([&] { (void)model::fit_head(span, Method::KMeans{}, {2, 1, 1, 1, 0}); }),
              "need at least k features");
}

// Leaves of rows lifted onto the hyperboloid.
template <class F>
std::vector<F> lifted_leaves(const fixtures::RowList& rows) {
    return single_row_leaves<F>(fixtures::lifted(rows));
}

TYPED_TEST(ModelDispatch, HyperbolicCentersOfTheClustersThatKeptALeaf) {
    using F = TypeParam;
    const auto leaves = lifted_leaves<F>(blobs({{0, 0}, {2.5, 0}, {0, 2.5}}, 10, 0.15, 4));
    const auto one = fit(leaves, 0, Method::Hyperbolic{});  // n_clusters 0 gives one cluster
    ASSERT_TRUE(one.centers.has_value());
    EXPECT_EQ(one.centers->labels, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(distinct(one.labels), 1u);
    const auto three = fit(leaves, 3, Method::Hyperbolic{});
    ASSERT_TRUE(three.centers.has_value());
    EXPECT_FALSE(three.mixture || three.posteriors);
    // One centre per cluster that still has a leaf; a cluster that lost all its leaves must not
    // appear among the centres.
    EXPECT_EQ(three.centers->size(), distinct(three.labels));
    EXPECT_EQ(distinct(three.labels), 3u);
    for (std::size_t c = 0; c < three.centers->size(); ++c) {
        // Centres lie on the hyperboloid: <c, c>_L = -1.
        const auto y = three.centers->center(c);
        // The Lorentz product takes the first coordinate with a minus sign and the others with a
        // plus. The terms are widened to double before multiplying, and the tolerance of 1e-3
        // leaves room for centres stored in float.
        double inner = -static_cast<double>(y[0]) * y[0];
        for (std::size_t t = 1; t < y.size(); ++t) inner += static_cast<double>(y[t]) * y[t];
        EXPECT_NEAR(inner, -1.0, 1e-3);
    }
    // The same arguments give the same result; n_init has no influence.
    const auto again = fit(leaves, 3, Method::Hyperbolic{}, 100, 9);
    EXPECT_EQ(again.labels, three.labels);
    EXPECT_TRUE(same_bits(again.centers->values, three.centers->values));

    // One coordinate leaves nothing beside the Lorentz time coordinate, so the head must refuse it
    // even though there are leaves with positive weight.
    std::vector<F> flat(2, F::empty(1));
    flat[0].w = flat[1].w = 1;
    const auto flat_span = std::span<const F>(flat);
    EXPECT_EQ(fault_message([&] { (void)model::fit_head(flat_span, Method::Hyperbolic{}, {1, 1, 1, 1, 0}); }),
              "the Lorentz model needs at least two coordinates");
}

TYPED_TEST(ModelDispatch, FixedCountsAreClampedToTheLeaves) {
    using F = TypeParam;
    const auto leaves = single_row_leaves<F>(blobs(THREE_CENTRES, 2, 0.5, 2));  // six leaves
    // Asking for 500 components on six leaves is not an error: the count drops to 6.
    EXPECT_EQ(fit(leaves, 500, Method::Gmm{}).mixture->logw.size(), 6u);
    EXPECT_EQ(distinct(fit(leaves, 500, Method::KMeans{}).labels), 6u);
    // Automatic k-means with one leaf tries k = 1 only.
    const std::vector<F> single(leaves.begin(), leaves.begin() + 1);
    EXPECT_EQ(fit(single, 0, Method::KMeans{}).labels, (std::vector<std::uint64_t>{0}));
    // A bound of 1 fits one component.
    EXPECT_EQ(fit(leaves, 0, Method::Gmm{}, 100, 0, 7, 1).mixture->logw.size(), 1u);
    const auto medoid_one = fit(leaves, 0, Method::KMedoids{}, 100, 0, 7, 1);
    EXPECT_EQ(distinct(medoid_one.labels), 1u);
    EXPECT_TRUE(same_bits(medoid_one.centers->values, leaves[0].mean));  // the first leaf, whatever its weight
    const auto fuzzy_one = fit(leaves, 0, Method::FuzzyCMeans{2.0}, 100, 0, 7, 1);
    EXPECT_EQ(fuzzy_one.centers->labels, (std::vector<std::uint64_t>{0}));
}

TYPED_TEST(ModelDispatch, HierarchicalCountsAndSearchRanges) {
    using F = TypeParam;
    const Method ward = Method::Ward{};
    const Method average = Method::Agglomerative{Linkage::Average};
    auto rows = blobs(THREE_CENTRES, 4, 2.0, 6);
    // Cuts the 12 rows to 10, so the last blob keeps only two of its four.
    rows.resize(10);
    const auto ten = single_row_leaves<F>(rows);
    const std::vector<F> five(ten.begin(), ten.begin() + 5);
    for (const Method& m : {ward, average}) {
        SCOPED_TRACE(std::string(method_name(m)));
        const auto f = fit(ten, 3, m);
        EXPECT_EQ(distinct(f.labels), 3u);
        EXPECT_FALSE(f.mixture || f.posteriors || f.centers);
        // A count above the number of leaves ends with each leaf alone.
        EXPECT_EQ(distinct(fit(ten, 50, m).labels), 10u);
        // A single leaf leaves nothing to merge or to search, and no leaves give no labels, with
        // or without a requested count.
        EXPECT_EQ(fit(std::vector<F>(ten.begin(), ten.begin() + 1), 0, m).labels, (std::vector<std::uint64_t>{0}));
        EXPECT_TRUE(fit(std::vector<F>{}, 0, m).labels.empty());
        EXPECT_TRUE(fit(std::vector<F>{}, 4, m).labels.empty());
    }
    // A bound of 1 allows one cluster, and every hierarchical head keeps one.
    for (const Linkage l : {Linkage::Average, Linkage::Weighted, Linkage::Centroid, Linkage::Median, Linkage::Ward}) {
        EXPECT_EQ(distinct(fit(five, 0, Method::Agglomerative{l}, 100, 0, 7, 1).labels), 1u) << int(l);
    }
    EXPECT_EQ(distinct(fit(five, 0, ward, 100, 0, 7, 1).labels), 1u);
    // max_iter, n_init and seed reach neither.
    for (const Method& m : {ward, average}) {
        // The merges are determined by the leaves alone, so changing the iteration limit, the
        // restarts and the seed together must leave the labels as they are.
        EXPECT_EQ(fit(ten, 0, m, 1, 1, 1).labels, fit(ten, 0, m, 50, 9, 2).labels);
    }
}

TYPED_TEST(ModelDispatch, ZeroIterationsAndRestartsTakeTheirDefaults) {
    using F = TypeParam;
    const auto leaves = single_row_leaves<F>(blobs({{0, 0}, {3, 0}, {0, 3}, {3, 3}}, 6, 1.0, 13));
    for (const Method& m : {Method{Method::KMeans{}}, Method{Method::Gmm{}}, Method{Method::GmmFull{}},
                            Method{Method::KMedoids{}}, Method{Method::FuzzyCMeans{2.0}}}) {
        SCOPED_TRACE(std::string(method_name(m)));
        // A limit of 0 iterations acts as 1 and 0 restarts act as 4, so each pair of calls must be
        // the same computation and give the same labels.
        EXPECT_EQ(fit(leaves, 4, m, 0, 5).labels, fit(leaves, 4, m, 1, 5).labels);
        EXPECT_EQ(fit(leaves, 4, m, 30, 0).labels, fit(leaves, 4, m, 30, 4).labels);
    }
    // n_init reaches only the k-means family.
    for (const Method& m : {Method{Method::Gmm{}}, Method{Method::GmmFull{}}}) {
        // The Gaussian mixtures do not pass n_init on, so 1 and 9 restarts agree.
        EXPECT_EQ(fit(leaves, 4, m, 30, 1).labels, fit(leaves, 4, m, 30, 9).labels);
    }
}

TYPED_TEST(ModelDispatch, AutomaticKMeansIsBoundedByTwentyUnlessAskedOtherwise) {
    using F = TypeParam;
    // 25 tight, far-apart pairs of rows (50 leaves): the default search stops at 20 clusters.
    std::vector<std::vector<double>> centers;
    for (std::size_t i = 0; i < 25; ++i) {
        // A 5 by 5 grid with 100 between neighbours; i = 7 stands at (200, 100).
        centers.push_back({100.0 * static_cast<double>(i % 5), 100.0 * static_cast<double>(i / 5)});
    }
    const auto leaves = single_row_leaves<F>(blobs(centers, 2, 0.01, 8));
    EXPECT_LE(distinct(fit(leaves, 0, Method::KMeans{}, 100, 4).labels), 20u);
    // With auto_k_max 30 the search may pass the default, and the 25 separate pairs then call for
    // more than 20 clusters. Together with the check above, this shows that the default bound, and
    // not the data, stopped the first search.
    EXPECT_GT(distinct(fit(leaves, 0, Method::KMeans{}, 100, 4, 7, 30).labels), 20u);
}

// ----- single precision -----

// A float fit on leaves whose weight is 2^24 + 1 equals the fit on weight 2^24: the weight is rounded on entry.
TEST(ModelSinglePrecision, LeafWeightsEnterRoundedToSingle) {
    const auto rows = blobs(THREE_CENTRES, 8, 0.7, 12);
    auto lifted = lifted_leaves<Diagonal<float>>(rows);
    auto plain = single_row_leaves<Diagonal<float>>(rows);
    struct Case {
        Method method;
        std::uint64_t n_clusters;
        bool lift;
    };
    // The last field chooses the rows: the hyperbolic head needs points on the hyperboloid, the
    // others take the plain ones. A count of 0 sends the weights through the automatic search as
    // well, so its scores must round them in the same way.
    const std::vector<Case> cases = {{Method::KMeans{}, 0, false},   {Method::Gmm{}, 0, false},
                                     {Method::GmmFull{}, 0, false},  {Method::GmmFull{}, 3, false},
                                     {Method::FuzzyCMeans{2.0}, 0, false}, {Method::KMedoids{}, 0, false},
                                     {Method::KMedoids{}, 3, false}, {Method::Hyperbolic{}, 3, true}};
    for (const auto& c : cases) {
        auto exact = c.lift ? lifted : plain;
        auto above = exact;
        // Every third leaf becomes heavy, in both copies at the same places and with the same
        // scatter, so the two sets differ only by 1 in those weights. Rounded to float both are
        // 2^24, and everything computed from them must match to the bit.
        for (std::size_t i = 0; i < exact.size(); i += 3) {
            exact[i].w = 16777216.0;
            above[i].w = 16777217.0;
            for (auto& s : exact[i].ssd) s = 0.25f;
            for (auto& s : above[i].ssd) s = 0.25f;
        }
        const auto a = fit(exact, c.n_clusters, c.method, 50);
        const auto b = fit(above, c.n_clusters, c.method, 50);
        SCOPED_TRACE(std::string(method_name(c.method)));
        EXPECT_EQ(a.labels, b.labels);
        // Compared before the values are, because a part present in only one of the two results
        // would otherwise be passed over by the condition below.
        EXPECT_EQ(a.posteriors.has_value(), b.posteriors.has_value());
        if (a.posteriors && b.posteriors) {
            EXPECT_TRUE(same_bits(a.posteriors->values, b.posteriors->values));
        }
        EXPECT_EQ(a.centers.has_value(), b.centers.has_value());
        if (a.centers && b.centers) {
            EXPECT_TRUE(same_bits(a.centers->values, b.centers->values));
        }
        if (a.mixture && b.mixture) {
            EXPECT_TRUE(same_bits(a.mixture->logw, b.mixture->logw));
        }
    }
}

TEST(ModelGraphHeads, SinglePrecisionLeidenMatchesDoubleOnTheWidenedMeans) {
    // Rows that float holds exactly, so the float leaves' means widen to the double leaves' means.
    auto rows = blobs(THREE_CENTRES, 25, 1.5, 8);
    // Rounds each coordinate to float and back, so building the float leaves loses nothing and the
    // two fits see the same means.
    for (auto& r : rows) {
        for (double& v : r) v = static_cast<double>(static_cast<float>(v));
    }
    const auto single = single_row_leaves<Spherical<float>>(rows);
    const auto wide = single_row_leaves<Spherical<double>>(rows);
    // The plain variant serves as the reference; the labels must agree although the leaves are
    // stored in different precisions.
    const Method plain = Method::Leiden{0.5, false, 0.0, 0.0, 2};
    const auto labels = fit(wide, 0, plain).labels;
    EXPECT_EQ(fit(single, 0, plain).labels, labels);
    // Spherical leaves share their tangent axes, so that term changes nothing.
    EXPECT_EQ(fit(single, 0, Method::Leiden{0.5, false, 0.0, 4.0, 1}).labels, labels);
}

}  // namespace
}  // namespace sorvan
