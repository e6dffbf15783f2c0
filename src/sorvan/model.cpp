/*
 * Turns a set of leaf summaries and a chosen method into cluster labels, with posteriors, centres
 * or a fitted model where the head has them. fit_head resolves the raw arguments into one
 * HeadSettings, then visits the method variant with Branches, whose matching overload either fits
 * the clamped k or searches several counts and keeps the best by that head's own index. The
 * anonymous helpers hold the parts the overloads lean on: the Lorentz k-means, the fuzzy index and
 * the cutting of merge lists. refine_centers stands apart from this path and improves flat centre
 * buffers in place from raw rows.
 */
#include "model.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

#include "clustering/agglomerative.hpp"
#include "clustering/community.hpp"
#include "clustering/fuzzy.hpp"
#include "clustering/gmm.hpp"
#include "clustering/gmm_full.hpp"
#include "clustering/gmm_toeplitz.hpp"
#include "clustering/hyperbolic.hpp"
#include "clustering/kmeans.hpp"
#include "clustering/medoid.hpp"
#include "clustering/spectral.hpp"
#include "clustering/vmf.hpp"
#include "clustering/ward.hpp"
#include "clustering/watson.hpp"
#include "clustering/xmeans.hpp"
#include "kernels.hpp"
#include "pool.hpp"
#include "validity.hpp"

namespace sorvan::model {

// The heads number clusters and leaves with std::size_t; labels cross into HeadFit without a copy.
static_assert(std::is_same_v<std::size_t, std::uint64_t>);

// Gives the largest count an automatic search may try. With 1000 leaves and auto_k_max 0, a
// diagonal mixture gets 20 and Ward gets 1000; with auto_k_max 50 both get 50.
std::uint64_t auto_k_bound(const Method& method, std::uint64_t n_leaves, std::uint64_t auto_k_max) noexcept {
    // The hierarchical heads re-cut one merge list and x-means stops by its own test, so they may search every
    // count; the others fit a model per count.
    const bool every_count = method.is<Method::XMeans>() || method.is<Method::Ward>() ||
                             method.is<Method::Agglomerative>();
    std::uint64_t bound = 0;
    if (auto_k_max == 0) {
        bound = every_count ? n_leaves : std::min<std::uint64_t>(n_leaves, 20);
    } else {
        // An explicit limit replaces the default of 20 for every method, and only the number of
        // leaves can lower it.
        bound = std::min(auto_k_max, n_leaves);
    }
    // With no leaves both branches give 0, which is raised to 1 here. Loops that must not run on
    // empty input therefore use search_top, which caps by the leaf count again.
    return std::max<std::uint64_t>(bound, 1);
}

// Resolves the caller's raw numbers once, so the branches need no defaults of their own. A zero
// max_iter becomes 1 and a zero n_init becomes 4.
HeadSettings head_settings(const Method& method, std::uint64_t n_leaves, std::uint64_t n_clusters,
                           std::uint64_t max_iter, std::uint64_t n_init, std::uint64_t seed,
                           std::uint64_t auto_k_max) noexcept {
    HeadSettings s;
    // The request is kept unclamped beside k, because the spectral branch passes it on as given.
    s.n_clusters = n_clusters;
    s.max_iter = max_iter == 0 ? 1 : max_iter;
    s.n_init = n_init == 0 ? 4 : n_init;
    // The cap by leaves is applied before the floor of 1: a request of 10 on 3 leaves gives 3, and
    // a request of 0 gives 1. With no leaves k is still 1, which is more than the leaf count, so
    // code that computes n - k must deal with empty input first.
    s.k = std::max<std::uint64_t>(1, std::min(n_clusters, n_leaves));
    s.bound = auto_k_bound(method, n_leaves, auto_k_max);
    s.seed = seed;
    return s;
}

// Counts the free parameters of one component's mean and covariance, without its mixing weight.
// For d = 10 the diagonal family has 20 and the full one 10 + 55 = 65; at rank 3 Mppca has 10 * 4
// - 3 + 1 = 38 and Mfa has 10 * 5 - 3 = 47.
std::uint64_t component_parameters(const Method& method, std::uint64_t d) noexcept {
    const auto low_rank_q = [d](std::uint64_t rank) {
        // The rank is capped at d - 1. The test for d = 0 comes first because the unsigned
        // subtraction would wrap to a huge rank.
        const std::uint64_t top = d == 0 ? 0 : d - 1;
        return std::min(top, rank);
    };
    // q(q - 1) / 2, as (q - 1) q halved with q - 1 taken as 0 when q is 0.
    const auto pairs = [](std::uint64_t q) { return ((q == 0 ? 0 : q - 1) * q) / 2; };
    if (method.is<Method::Gmm>()) return 2 * d;
    if (method.is<Method::GmmFull>()) return d + d * (d + 1) / 2;
    if (const auto* m = std::get_if<Method::Mppca>(&method.value)) {
        const std::uint64_t q = low_rank_q(m->rank);
        // This adds d for the mean, d * q for the loadings and 1 for the shared noise variance. It
        // subtracts q(q - 1) / 2 because rotating the loadings among themselves leaves the
        // covariance unchanged.
        return d * (q + 1) - pairs(q) + 1;
    }
    if (const auto* m = std::get_if<Method::Mfa>(&method.value)) {
        const std::uint64_t q = low_rank_q(m->rank);
        // The same count as above, with d separate noise variances in place of the single one.
        return d * (q + 2) - pairs(q);
    }
    // Any other method counts as 0. In this code em_head is the caller, and it serves the diagonal
    // and full families, which have returned above.
    return 0;
}

namespace detail {

// Scores a hard clustering as a mixture of spherical Gaussians sharing one variance; higher is
// better. For weights {2, 2}, inertia 4 and d = 1, the variance is 4 / 2 / 1 = 2, each cluster
// adds about -4.417, the penalty is 4 / 2 * ln 4 = 2.773, and the score is about -11.61.
template <std::floating_point T>
T kmeans_bic_score(std::span<const T> cluster_weights, T inertia, std::size_t d) {
    const std::size_t j = cluster_weights.size();
    const T dim = static_cast<T>(d);
    T total = T(0);
    for (const T s : cluster_weights) total = total + s;
    // The divisor of the shared variance is the total weight less one per cluster. Three clusters
    // of weight 1 would make it zero, so the next line lifts it to at least 1.
    const T dof = total - static_cast<T>(j);
    const T m = dof > T(1) ? dof : T(1);  // a NaN difference takes 1
    T v = inertia / m / dim;
    // If every leaf sits exactly on its centre the inertia is 0, and without this floor the
    // logarithm below would be minus infinity.
    const T floor = static_cast<T>(1e-12);
    if (!(v > floor)) v = floor;  // a NaN variance takes the floor as well
    const T log_var = std::log(v * static_cast<T>(6.283185307179586));
    const T ln_total = std::log(total);
    T ll = T(0);
    for (const T s : cluster_weights) {
        // An empty cluster adds nothing to the likelihood, and skipping it avoids 0 * ln 0, which
        // is NaN. It still counts in the penalty through j.
        if (!(s > T(0))) continue;
        ll = ll + std::log(s) * s;
        ll = ll - ln_total * s;
        ll = ll - ((s * T(0.5)) * dim) * log_var;
        ll = ll - ((s - T(1)) * T(0.5)) * dim;
    }
    // Each cluster is charged d coordinates plus one more parameter. The product is formed in
    // integers and rounded to T only once, in the return.
    const std::uint64_t params = static_cast<std::uint64_t>(j) * (static_cast<std::uint64_t>(d) + 1);
    return ll + (static_cast<T>(params) * T(-0.5)) * ln_total;
}

template float kmeans_bic_score<float>(std::span<const float>, float, std::size_t);
template double kmeans_bic_score<double>(std::span<const double>, double, std::size_t);

}  // namespace detail

namespace {

// The labels of a head that leaves only labels.
template <std::floating_point T>
HeadFit<T> labels_only(std::vector<std::size_t> labels) {
    return HeadFit<T>::hard(std::move(labels));
}

// The dimension of the first leaf; the automatic searches read it before any fit.
template <class F>
std::size_t first_dimension(std::span<const F> leaves) {
    // Taking front() of an empty span is undefined, so the check has to come first.
    require(!leaves.empty(), "index out of range");
    return leaves.front().dimension();
}

// ----- hyperbolic k-means -----

template <std::floating_point T>
struct LorentzFit {
    // One entry per leaf, an index into the rows of centers.
    std::vector<std::size_t> labels;
    std::vector<T> centers;  // k' rows of dim values
    std::size_t dim = 0;
    // The cost returned by the last update, which is what the restarts are compared on.
    T cost = 0;
};

// k-means in the Lorentz model: every leaf sum S_i = w_i mean_i (w_i rounded to T) is assigned to the centre with
// the largest Lorentz inner product, centres move to the Lorentzian centroid of their sums; four restarts seeded
// seed ^ (r * 40503), the lowest final cost wins (the earlier restart on ties and against NaN).
template <class F>
LorentzFit<typename F::Scalar> lorentz_kmeans(std::span<const F> leaves, std::size_t k, std::size_t max_iter,
                                              std::uint64_t seed) {
    using T = typename F::Scalar;
    // Checked before front() is read on the next line, since the first leaf sets the dimension for
    // the whole fit.
    require(!leaves.empty(), "hyperbolic k-means needs a feature");
    const std::size_t dim = leaves.front().dimension();
    require(dim >= 2, "the Lorentz model needs at least two coordinates");
    const std::size_t n = leaves.size();

    // The buffers are flat, one row of dim values per leaf. The sums and weights drive the passes,
    // while the points are used only for seeding.
    std::vector<T> weights(n);
    std::vector<T> sums(n * dim, T(0));
    std::vector<T> points(n * dim, T(0));
    const T guard = static_cast<T>(hyperbolic::NORM_GUARD);
    for (std::size_t i = 0; i < n; ++i) {
        const F& leaf = leaves[i];
        const T w = static_cast<T>(leaf.w);
        weights[i] = w;
        T* s = sums.data() + i * dim;
        // A mean shorter than dim leaves its last coordinates at zero, and a longer one is cut, so
        // the copy stays inside the leaf's row.
        const std::size_t len = std::min(leaf.mean.size(), dim);
        for (std::size_t t = 0; t < len; ++t) s[t] = leaf.mean[t] * w;
        // The leaf's point on the hyperboloid; a sum without time-like excess seeds as the origin.
        const T q = hyperbolic::lorentz_norm<T>(std::span<const T>(s, dim));
        T* p = points.data() + i * dim;
        if (q > guard) {
            for (std::size_t t = 0; t < dim; ++t) p[t] = s[t] / q;
        } else {
            // The other coordinates are still zero from the initialisation, so setting the first
            // gives (1, 0, ..., 0). A NaN norm fails the comparison and also ends here.
            p[0] = T(1);
        }
    }

    // There are never more centres than leaves, so the number of rows in centers can be smaller
    // than the k asked for.
    const std::size_t kk = std::min(n, k);
    const auto sum_of = [&](std::size_t i) { return std::span<const T>(sums.data() + i * dim, dim); };
    std::optional<LorentzFit<T>> best;
    // The first restart uses the caller's seed itself, and the next three flip its bits with
    // 40503, 81006 and 121509, so one seed always gives the same four starts.
    for (std::uint64_t r = 0; r < 4; ++r) {
        LorentzFit<T> fit;
        fit.dim = dim;
        fit.centers = hyperbolic::seed_centers<T>(points, dim, weights, kk, seed ^ (r * 40503u));
        fit.labels.assign(n, 0);
        // The loop has no test at the top, so at least one assignment and one update run whatever
        // max_iter is.
        for (std::size_t pass = 0;; ++pass) {
            bool changed = false;
            for (std::size_t i = 0; i < n; ++i) {
                // Starting from minus infinity with a strict comparison gives ties to the lower
                // centre index. A NaN score is never chosen, and a leaf whose scores are all NaN
                // goes to centre 0.
                T best_score = -std::numeric_limits<T>::infinity();
                std::size_t choice = 0;
                for (std::size_t c = 0; c < kk; ++c) {
                    // The raw sum is used instead of the normalised point: scaling a vector by a
                    // positive factor scales all its inner products alike, so the ranking of the
                    // centres is the same.
                    const T score = hyperbolic::lorentz_inner<T>(
                        sum_of(i), std::span<const T>(fit.centers.data() + c * dim, dim));
                    if (score > best_score) {
                        best_score = score;
                        choice = c;
                    }
                }
                if (choice != fit.labels[i]) changed = true;
                fit.labels[i] = choice;
            }
            // The update also runs on the pass that finds no change, so the stored centres and
            // cost always belong to the labels just assigned.
            auto next = hyperbolic::update<T>(sums, weights, fit.labels, kk, dim, fit.centers);
            fit.centers = std::move(next.centers);
            fit.cost = next.cost;
            // The labels start at 0, so if every leaf picks centre 0 in the first pass, as with a
            // single centre, the fit stops after one update.
            if (pass + 1 >= max_iter || !changed) break;
        }
        if (!best || fit.cost < best->cost) best.emplace(std::move(fit));
    }
    // The first restart always fills best, so the dereference is valid even when its cost is NaN.
    return std::move(*best);
}

// ----- fuzzy c-means -----

// Xie-Beni index: objective / (N * smallest squared distance between two centres), +inf when that distance is
// not a positive number or N is not positive. Centres are compared in double precision.
template <std::floating_point T>
double xie_beni(const fuzzy::FuzzyCMeans<T>& fit, double total) {
    const std::size_t c = fit.k;
    const std::size_t d = fit.dim;
    std::vector<double> wide(fit.centers.begin(), fit.centers.end());
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t a = 0; a < c; ++a) {
        const std::span<const double> ca(wide.data() + a * d, d);
        for (std::size_t b = a + 1; b < c; ++b) {
            const double e = kernels::sq_euclidean<double>(ca, std::span<const double>(wide.data() + b * d, d));
            if (e < nearest) nearest = e;  // a NaN distance is skipped
        }
    }
    // With a single centre there is no pair and nearest stays infinite; dividing by it would give
    // 0, the best possible index, so the finiteness test sends that case to +inf. An objective of
    // 6 with total 3 and nearest 4 gives 0.5.
    if (total > 0.0 && nearest > 0.0 && std::isfinite(nearest)) return fit.objective / (total * nearest);
    return std::numeric_limits<double>::infinity();
}

// Consumes the fit, moving its buffers out; k and dim are plain numbers and stay readable after
// the moves. Every centre is listed, even one that is no leaf's hard label, because each posterior
// column needs its centre.
template <std::floating_point T>
HeadFit<T> fuzzy_result(fuzzy::FuzzyCMeans<T>&& fit) {
    HeadFit<T> out = HeadFit<T>::hard(std::move(fit.labels));
    out.posteriors.emplace(Posteriors<T>{std::move(fit.memberships), fit.k});
    Centres<T> centres;
    centres.dim = fit.dim;
    centres.labels.resize(fit.k);
    for (std::size_t j = 0; j < fit.k; ++j) centres.labels[j] = j;
    centres.values = std::move(fit.centers);
    out.centres.emplace(std::move(centres));
    return out;
}

// ----- hierarchical heads -----

// The labels of a merge list built once: cut into k clusters on the fixed path; on the automatic path cut into
// every count j_first, 2, 3, ..., j_max and kept where the Calinski-Harabasz index is strictly highest (the smaller
// count on ties; NaN never wins), the j_first cut when no index beats -inf or j_max < 2.
template <class F, class Cut>
std::vector<std::uint64_t> cut_merges(std::span<const F> leaves, const HeadSettings& s,
                                      std::span<const ward::Merge<typename F::Scalar>> merges, std::uint64_t j_first,
                                      std::uint64_t j_max, Cut&& cut) {
    const std::size_t n = leaves.size();
    // Each merge joins two clusters, so k clusters remain after the first n - k merges: 10 leaves
    // cut at 3 use 7. The subtraction cannot wrap, because k is at most n once there is a leaf and
    // both callers return early when there is none.
    if (!s.automatic()) return cut(n, merges, n - s.k);
    // This cut is made before the search so that there is a result even if no index wins.
    std::vector<std::uint64_t> best = cut(n, merges, n - j_first);
    double best_index = -std::numeric_limits<double>::infinity();
    // The search begins at 2 because the Calinski-Harabasz index divides by the count less one and
    // is undefined for a single cluster.
    for (std::uint64_t j = 2; j <= j_max; ++j) {
        std::vector<std::uint64_t> labels = cut(n, merges, n - j);
        const double index = validity::calinski_harabasz(leaves, std::span<const std::uint64_t>(labels), j);
        if (index > best_index) {
            best = std::move(labels);
            best_index = index;
        }
    }
    return best;
}

// ----- the branches -----

// One overload per head that this build carries; every other Method ends in the template at the bottom. Adding a
// head is adding its overload here.
template <class F>
struct Branches {
    using T = typename F::Scalar;
    using Result = Expected<HeadFit<T>>;

    std::span<const F> leaves;
    // Settings and method are held by reference, which is enough because a Branches is built and
    // used within the single visit in fit_head.
    const HeadSettings& s;
    const Method& method;

    std::size_t n() const noexcept { return leaves.size(); }
    // The bound is at least 1 even without leaves; capping it by n() makes it 0 there, so a search
    // loop over the counts does not run.
    std::uint64_t search_top() const noexcept { return std::min<std::uint64_t>(s.bound, n()); }

    // On the automatic path every count from 1 to search_top is fitted with the full set of
    // restarts, and the labels with the highest kmeans_bic_score are kept.
    Result operator()(const Method::KMeans&) const {
        if (!s.automatic()) {
            return labels_only<T>(kmeans::kmeans(leaves, s.k, s.max_iter, s.n_init, s.seed).labels);
        }
        const std::size_t d = first_dimension(leaves);
        // Built once, so every count in the search works on the same summary and the same rounded
        // weights.
        const auto summary = kmeans::leaf_summary(leaves);
        const auto view = summary.view();
        std::optional<std::vector<std::size_t>> best;
        T best_score = -std::numeric_limits<T>::infinity();
        std::vector<T> masses;
        for (std::uint64_t j = 1; j <= search_top(); ++j) {
            auto fit = kmeans::kmeans(view, j, s.max_iter, s.n_init, s.seed);
            // Clears the masses of the previous count and resizes to j, so a cluster that received
            // no leaf is present with weight 0.
            masses.assign(j, T(0));
            for (std::size_t i = 0; i < n(); ++i) masses[fit.labels[i]] = masses[fit.labels[i]] + view.weights[i];
            const T score = detail::kmeans_bic_score<T>(masses, fit.inertia, d);
            // The strict comparison keeps the smaller count on a tie and never takes a NaN score.
            if (score > best_score) {
                best = std::move(fit.labels);
                best_score = score;
            }
        }
        // This fails if no score beat minus infinity, for example when all of them are NaN. An
        // empty leaf set was already stopped by first_dimension.
        require(best.has_value(), "at least one k");
        return labels_only<T>(std::move(*best));
    }

    Result operator()(const Method::XMeans&) const {
        const auto summary = kmeans::leaf_summary(leaves);
        // A fixed request is the top of a range and not an exact count: k = 5 hands x-means the
        // range 2 to 5, and k = 1 hands it 1 to 1.
        const std::uint64_t k_min = s.automatic() ? 2 : std::min<std::uint64_t>(s.k, 2);
        const std::uint64_t k_max = s.automatic() ? s.bound : s.k;
        return labels_only<T>(xmeans::xmeans(summary.view(), k_min, k_max, s.max_iter, s.seed).labels);
    }

    // An EM family: `restarts(k)` at the requested k, else one `once(k)` per k kept by BIC.
    template <class Restarts, class Once>
    Result em_head(Restarts&& restarts, Once&& once) const {
        if (!s.automatic()) return HeadFit<T>::soft(restarts(s.k));
        // Read before the total weight, so an empty leaf set is refused here on the automatic
        // path. On the fixed path it goes straight to the fitter.
        const std::size_t d = first_dimension(leaves);
        const T ln_total = detail::log_total_weight(leaves);
        return HeadFit<T>::soft(detail::best_by_bic<T>(search_top(), component_parameters(method, d), ln_total, once));
    }

    Result operator()(const Method::Gmm&) const {
        return em_head([&](std::uint64_t k) { return gmm::gmm_diagonal(leaves, k, s.max_iter, s.seed); },
                       [&](std::uint64_t k) { return gmm::gmm_diagonal_once(leaves, k, s.max_iter, s.seed); });
    }

    Result operator()(const Method::GmmFull&) const {
        return em_head([&](std::uint64_t k) { return gmm::gmm_full(leaves, k, s.max_iter, s.seed); },
                       [&](std::uint64_t k) { return gmm::gmm_full_once(leaves, k, s.max_iter, s.seed); });
    }

    Result operator()(const Method::Ward&) const {
        // Needed before any cut: with no leaves k is 1, and n - k in cut_merges would wrap.
        if (n() == 0) return labels_only<T>({});
        const auto merges = ward::dendrogram<F>(leaves);
        // With 8 leaves and a bound of 20 the cuts run from 2 to 8. With a bound of 1 both limits
        // are 1, the search loop is skipped and the result is one cluster.
        const std::uint64_t j_max = search_top();
        return labels_only<T>(cut_merges<F>(leaves, s, merges, std::min<std::uint64_t>(j_max, 2), j_max,
                                            ward::labels_at<T>));
    }

    Result operator()(const Method::Agglomerative& m) const {
        if (n() == 0) return labels_only<T>({});
        const auto merges = agglomerative::dendrogram<F>(leaves, m.linkage);
        // Unlike Ward's, the range is at least j = 2 whenever there are two leaves, even with a bound of 1.
        const std::uint64_t j_first = std::min<std::uint64_t>(n(), 2);
        // With 5 leaves and a bound of 1, both limits become 2 and the result has two clusters; a
        // single leaf gives 1 for both.
        const std::uint64_t j_max = std::min<std::uint64_t>(n(), std::max(s.bound, j_first));
        return labels_only<T>(cut_merges<F>(leaves, s, merges, j_first, j_max, agglomerative::labels_at<T>));
    }

    // The three stationary methods share one path and differ only in the covariance kind they
    // pass.
    Result operator()(const Method::GmmToeplitz&) const { return stationary(gmm_toeplitz::CovKind::Ar); }
    Result operator()(const Method::GmmToeplitzFull&) const { return stationary(gmm_toeplitz::CovKind::Toeplitz); }
    Result operator()(const Method::GmmToeplitzGs&) const { return stationary(gmm_toeplitz::CovKind::ArGrid); }

    // The stationary heads run their restarts inside, per k on the automatic path as well.
    Result stationary(gmm_toeplitz::CovKind kind) const {
        if (!s.automatic()) {
            return HeadFit<T>::soft(gmm_toeplitz::gmm_toeplitz_kind(leaves, s.k, kind, s.max_iter, s.seed));
        }
        // The bound can be passed without search_top because it exceeds the leaf count only when
        // there are no leaves.
        return HeadFit<T>::soft(gmm_toeplitz::gmm_toeplitz_auto_kind(leaves, s.bound, kind, s.max_iter, s.seed));
    }

    Result operator()(const Method::Spectral&) const {
        // The raw request is passed, not the clamped k, and there is no automatic branch here, so
        // fit_leaves receives whatever count the caller gave.
        return labels_only<T>(spectral::fit_leaves(leaves, s.n_clusters, s.max_iter, s.n_init, s.seed));
    }

    Result operator()(const Method::Leiden& m) const {
        // No count, bound or iteration limit is passed: the number of communities follows from the
        // leaves, the method's own settings and the seed.
        return labels_only<T>(community::leiden(leaves, m, s.seed));
    }

    Result operator()(const Method::KMedoids&) const {
        // Empty input returns centres that are present but hold no rows, so a caller that expects
        // centres from this head still finds them.
        if (n() == 0) {
            HeadFit<T> out;
            out.centres.emplace(Centres<T>{{}, {}, 0});
            return out;
        }
        const auto summary = kmeans::leaf_summary(leaves);
        const medoid::Leaves view = medoid::Leaves::of(summary.view());
        std::vector<std::size_t> labels;
        std::vector<std::size_t> medoids;
        if (!s.automatic()) {
            auto fit = medoid::fit_k(view, s.k, s.max_iter, s.seed);
            labels = std::move(fit.labels);
            medoids = std::move(fit.medoids);
        } else {
            auto fit = medoid::fit_auto(view, search_top(), s.max_iter, s.seed);
            labels = std::move(fit.labels);
            medoids = std::move(fit.medoids);
        }
        HeadFit<T> out;
        // The centres must be built before the next line moves the labels away, because
        // medoid_centers reads them to find the slots in use.
        out.centres.emplace(medoid_centers(leaves, medoids, labels));
        out.labels = std::move(labels);
        return out;
    }

    Result operator()(const Method::FuzzyCMeans& m) const {
        const auto summary = kmeans::leaf_summary(leaves);
        const auto view = summary.view();
        const auto fit_c = [&](std::size_t c) {
            return fuzzy::fuzzy_cmeans<T>(view, c, s.max_iter, s.seed, m.fuzzifier);
        };
        if (!s.automatic()) return fuzzy_result<T>(fit_c(s.k));
        const std::uint64_t c_max = search_top();
        // The Xie-Beni index needs at least two centres, so with fewer than two counts to compare
        // the answer is one cluster.
        if (c_max < 2) return fuzzy_result<T>(fit_c(1));
        // The total of the weights as the view holds them (rounded to T), summed in double.
        double total = -0.0;
        // Adding to -0.0 returns the other operand unchanged, sign of zero included, so the start
        // value leaves no trace in the sum.
        for (const T w : view.weights) total = total + static_cast<double>(w);
        std::optional<fuzzy::FuzzyCMeans<T>> best;
        double best_score = 0.0;
        for (std::uint64_t c = 2; c <= c_max; ++c) {
            auto fit = fit_c(c);
            const double score = xie_beni<T>(fit, total);
            // The first fit is always taken, then only a strictly lower index replaces it, so ties
            // keep the smaller count. A NaN in first place is never displaced, and the check after
            // the loop catches it.
            if (!best || best_score > score) {
                best.emplace(std::move(fit));
                best_score = score;
            }
        }
        // No count gave a usable index, for instance because centres coincided in each fit, so the
        // best fit is dropped and a single cluster is fitted.
        if (!std::isfinite(best_score)) return fuzzy_result<T>(fit_c(1));
        return fuzzy_result<T>(std::move(*best));
    }

    // Spherical k-means takes an automatic count from the von Mises-Fisher BIC search.
    Result operator()(const Method::SphericalKMeans&) const {
        std::uint64_t k = s.k;
        if (s.automatic()) {
            // The whole search is run only for its count; the mixture is discarded and spherical
            // k-means fits afresh at that count.
            const std::uint64_t chosen = vmf::movmf_auto(leaves, s.bound, s.max_iter, s.seed).k();
            // Keeps the count within 1 to n(), with the floor of 1 winning when there are no
            // leaves.
            k = std::max<std::uint64_t>(1, std::min<std::uint64_t>(n(), chosen));
        }
        return labels_only<T>(vmf::spherical_kmeans(leaves, k, s.max_iter, s.n_init, s.seed).labels);
    }

    Result operator()(const Method::Movmf&) const {
        if (!s.automatic()) return HeadFit<T>::soft(vmf::movmf(leaves, s.k, s.max_iter, s.seed));
        return HeadFit<T>::soft(vmf::movmf_auto(leaves, s.bound, s.max_iter, s.seed));
    }

    Result operator()(const Method::Watson&) const {
        if (!s.automatic()) return HeadFit<T>::soft(watson::watson(leaves, s.k, s.max_iter, s.seed));
        return HeadFit<T>::soft(watson::watson_auto(leaves, s.bound, s.max_iter, s.seed));
    }

    Result operator()(const Method::Hyperbolic&) const {
        // There is no search over counts for this head: the clamped k is used on both paths.
        LorentzFit<T> fit = lorentz_kmeans(leaves, s.k, s.max_iter, s.seed);
        // Recovers the real number of centres, which may be below s.k. The division is sound
        // because lorentz_kmeans requires a dimension of at least 2.
        const std::size_t kk = fit.centers.size() / fit.dim;
        std::vector<char> taken(kk, 0);
        for (const std::size_t l : fit.labels) taken[l] = 1;
        Centres<T> centres;
        centres.dim = fit.dim;
        for (std::size_t c = 0; c < kk; ++c) {
            // A centre without leaves is dropped but the others keep their numbers: with labels 0
            // and 2 in use, centres.labels is {0, 2} and row 1 belongs to label 2. A row index is
            // therefore not a label.
            if (!taken[c]) continue;
            centres.labels.push_back(c);
            const auto row = std::span<const T>(fit.centers).subspan(c * fit.dim, fit.dim);
            centres.values.insert(centres.values.end(), row.begin(), row.end());
        }
        HeadFit<T> out = HeadFit<T>::hard(std::move(fit.labels));
        out.centres.emplace(std::move(centres));
        return out;
    }

    // Heads this build does not carry yet.
    template <class M>
    Result operator()(const M&) const {
        // Overload resolution prefers a non-template operator on an equal match, so only methods
        // without their own overload arrive here. The failure is returned as a value that names
        // the method.
        return Error{"method '" + std::string(method_name(method)) + "' is not available in this build"};
    }
};

}  // namespace

// The entry point for fitting. The visit picks the Branches overload at run time from the
// alternative held in the method, and the settings live on this stack frame until it returns.
template <class F>
Expected<HeadFit<typename F::Scalar>> fit_head(std::span<const F> leaves, std::uint64_t n_clusters,
                                               const Method& method, std::uint64_t max_iter, std::uint64_t n_init,
                                               std::uint64_t seed, std::uint64_t auto_k_max) {
    const HeadSettings settings =
        head_settings(method, leaves.size(), n_clusters, max_iter, n_init, seed, auto_k_max);
    return std::visit(Branches<F>{leaves, settings, method}, method.value);
}

// Collects the means of the medoids that at least one label uses, with the slot as the centre's
// label. Medoids {7, 2, 9} with labels {0, 2, 0} give labels {0, 2} and the means of leaves 7 and
// 9.
template <class F>
Centres<typename F::Scalar> medoid_centers(std::span<const F> leaves, std::span<const std::uint64_t> medoids,
                                           std::span<const std::uint64_t> labels) {
    using T = typename F::Scalar;
    const std::size_t k = medoids.size();
    std::vector<char> used(k, 0);
    for (const std::uint64_t l : labels) {
        // A label outside the medoid list is ignored, which also keeps the write inside used.
        if (l < k) used[l] = 1;
    }
    Centres<T> out;
    for (std::size_t slot = 0; slot < k; ++slot) {
        if (!used[slot]) continue;
        require(medoids[slot] < leaves.size(), "medoid outside the leaves");
        const std::vector<T>& mean = leaves[medoids[slot]].mean;
        // The first centre kept sets the dimension, and the check below holds the rest to it, so
        // values can be read as rows of dim numbers.
        if (out.labels.empty()) out.dim = mean.size();
        require(mean.size() == out.dim, "leaf means must share one dimension");
        out.labels.push_back(slot);
        out.values.insert(out.values.end(), mean.begin(), mean.end());
    }
    return out;
}

// Runs up to `sweeps` rounds of k-means directly on the rows, each row counting once, and
// overwrites the centres in place. It stops early once a sweep changes no assignment.
template <std::floating_point T>
void refine_centers(std::span<T> centres, std::span<const T> rows, std::uint64_t n_rows, std::uint64_t dim,
                    bool unit_norm, std::uint64_t sweeps) {
    // These cases leave the centres untouched and raise no error.
    if (dim == 0 || n_rows == 0 || sweeps == 0 || centres.size() < dim) return;
    // Dividing instead of multiplying n_rows by dim keeps the check right even where the product
    // would overflow.
    require(rows.size() / dim >= n_rows, "rows shorter than n_rows * dim");
    const std::size_t d = dim;
    // Values at the end that do not fill a whole centre are ignored: 7 values with d = 3 make 2
    // centres.
    const std::size_t k = centres.size() / d;
    // No real centre has this index, so the first sweep always counts as a change and stopping
    // early takes at least a second one.
    constexpr std::size_t unassigned = std::numeric_limits<std::size_t>::max();
    std::vector<T> sums(k * d);
    std::vector<std::uint64_t> counts(k);
    std::vector<std::size_t> assignment(n_rows, unassigned);
    std::vector<std::size_t> nearest(n_rows);
    const auto row_of = [&](std::size_t r) { return rows.subspan(r * d, d); };
    for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep) {
        // Each row's nearest centre on its own (the first minimum; NaN never wins), in parallel for many rows;
        // the sums below then run in row order, so the result does not depend on the threads.
        pool::for_rows(n_rows, [&](std::size_t r) {
            const std::span<const T> row = row_of(r);
            T best = std::numeric_limits<T>::infinity();
            std::size_t t = 0;
            for (std::size_t c = 0; c < k; ++c) {
                const T q = kernels::sq_euclidean<T>(row, std::span<const T>(centres.data() + c * d, d));
                if (q < best) {
                    best = q;
                    t = c;
                }
            }
            // Each call writes only its own slot and merely reads the centres, so the rows need no
            // locking. The loops below read all slots and then move the centres, so they must not
            // begin before every row is done.
            nearest[r] = t;
        });
        std::fill(sums.begin(), sums.end(), T(0));
        std::fill(counts.begin(), counts.end(), 0);
        bool changed = false;
        for (std::size_t r = 0; r < n_rows; ++r) {
            const std::size_t t = nearest[r];
            // The comparison must precede the overwrite on the next line, or no change would ever
            // be seen.
            if (assignment[r] != t) changed = true;
            assignment[r] = t;
            counts[t] += 1;
            const std::span<const T> row = row_of(r);
            T* acc = sums.data() + t * d;
            for (std::size_t i = 0; i < d; ++i) acc[i] = acc[i] + row[i];
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) continue;  // a centre nobody chose keeps its place
            T* centre = centres.data() + c * d;
            const T count = static_cast<T>(counts[c]);
            const T* acc = sums.data() + c * d;
            for (std::size_t i = 0; i < d; ++i) centre[i] = acc[i] / count;
            // The mean of unit rows is generally shorter than 1 and is scaled back: (1, 0) and (0,
            // 1) average to (0.5, 0.5) and become about (0.707, 0.707). Opposite rows average to
            // zero, which has no direction, so that centre stays at zero instead of being divided
            // by zero.
            if (unit_norm) {
                T q = T(0);
                for (std::size_t i = 0; i < d; ++i) q = q + centre[i] * centre[i];
                if (q > T(0)) {
                    const T norm = std::sqrt(q);
                    for (std::size_t i = 0; i < d; ++i) centre[i] = centre[i] / norm;
                }
            }
        }
        // Tested after the centres have moved, so on return they are the means of the last
        // assignment.
        if (!changed) break;
    }
}

// The template bodies live in this source file, so other sources can link only against the types
// listed here. A new leaf type needs a fit_head and a medoid_centers line for each precision.
template Expected<HeadFit<float>> fit_head<Spherical<float>>(std::span<const Spherical<float>>, std::uint64_t,
                                                             const Method&, std::uint64_t, std::uint64_t,
                                                             std::uint64_t, std::uint64_t);
template Centres<float> medoid_centers<Spherical<float>>(std::span<const Spherical<float>>,
                                                         std::span<const std::uint64_t>,
                                                         std::span<const std::uint64_t>);
template Expected<HeadFit<double>> fit_head<Spherical<double>>(std::span<const Spherical<double>>, std::uint64_t,
                                                               const Method&, std::uint64_t, std::uint64_t,
                                                               std::uint64_t, std::uint64_t);
template Centres<double> medoid_centers<Spherical<double>>(std::span<const Spherical<double>>,
                                                           std::span<const std::uint64_t>,
                                                           std::span<const std::uint64_t>);
template Expected<HeadFit<float>> fit_head<Diagonal<float>>(std::span<const Diagonal<float>>, std::uint64_t,
                                                            const Method&, std::uint64_t, std::uint64_t,
                                                            std::uint64_t, std::uint64_t);
template Centres<float> medoid_centers<Diagonal<float>>(std::span<const Diagonal<float>>,
                                                        std::span<const std::uint64_t>,
                                                        std::span<const std::uint64_t>);
template Expected<HeadFit<double>> fit_head<Diagonal<double>>(std::span<const Diagonal<double>>, std::uint64_t,
                                                              const Method&, std::uint64_t, std::uint64_t,
                                                              std::uint64_t, std::uint64_t);
template Centres<double> medoid_centers<Diagonal<double>>(std::span<const Diagonal<double>>,
                                                          std::span<const std::uint64_t>,
                                                          std::span<const std::uint64_t>);
template Expected<HeadFit<float>> fit_head<Full<float>>(std::span<const Full<float>>, std::uint64_t, const Method&,
                                                        std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
template Centres<float> medoid_centers<Full<float>>(std::span<const Full<float>>, std::span<const std::uint64_t>,
                                                    std::span<const std::uint64_t>);
template Expected<HeadFit<double>> fit_head<Full<double>>(std::span<const Full<double>>, std::uint64_t,
                                                          const Method&, std::uint64_t, std::uint64_t, std::uint64_t,
                                                          std::uint64_t);
template Centres<double> medoid_centers<Full<double>>(std::span<const Full<double>>, std::span<const std::uint64_t>,
                                                      std::span<const std::uint64_t>);
template Expected<HeadFit<float>> fit_head<FdSketch<float>>(std::span<const FdSketch<float>>, std::uint64_t,
                                                            const Method&, std::uint64_t, std::uint64_t,
                                                            std::uint64_t, std::uint64_t);
template Centres<float> medoid_centers<FdSketch<float>>(std::span<const FdSketch<float>>,
                                                        std::span<const std::uint64_t>,
                                                        std::span<const std::uint64_t>);
template Expected<HeadFit<double>> fit_head<FdSketch<double>>(std::span<const FdSketch<double>>, std::uint64_t,
                                                              const Method&, std::uint64_t, std::uint64_t,
                                                              std::uint64_t, std::uint64_t);
template Centres<double> medoid_centers<FdSketch<double>>(std::span<const FdSketch<double>>,
                                                          std::span<const std::uint64_t>,
                                                          std::span<const std::uint64_t>);

// refine_centers depends only on the scalar type and not on the leaf type, so one line per
// precision is enough.
template void refine_centers<float>(std::span<float>, std::span<const float>, std::uint64_t, std::uint64_t, bool,
                                    std::uint64_t);
template void refine_centers<double>(std::span<double>, std::span<const double>, std::uint64_t, std::uint64_t, bool,
                                     std::uint64_t);

}  // namespace sorvan::model
