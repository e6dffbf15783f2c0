#include "validity.hpp"

#include <algorithm>
#include <limits>

#include "../base/fault.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"

namespace sorvan::validity {

template <class F>
Centroids<typename F::Scalar> Validity<F>::centroids(std::span<const F> leaves, std::span<const std::uint64_t> labels,
                                                     std::size_t k) {
    using T = typename F::Scalar;
    require(!leaves.empty(), "centroids need at least one feature");
    Centroids<T> out;
    const std::size_t d = leaves.front().dimension();
    out.dim = d;
    out.sizes.assign(k, T(0));
    out.centroids.assign(k * d, T(0));
    out.grand_mean.assign(d, T(0));
    T total = T(0);
    const std::size_t paired = std::min(leaves.size(), labels.size());
    const interrupt::RowPolls polls(d);
    for (std::size_t i = 0; i < paired; ++i) {
        polls(i);
        const std::uint64_t c = labels[i];
        require(c < k, "label outside the clusters");
        const F& leaf = leaves[i];
        const T w = static_cast<T>(leaf.w);
        out.sizes[c] = out.sizes[c] + w;
        const std::size_t len = std::min(leaf.mean.size(), d);
        T* csum = out.centroids.data() + c * d;
        for (std::size_t j = 0; j < len; ++j) {
            csum[j] = leaf.mean[j] * w + csum[j];
            out.grand_mean[j] = leaf.mean[j] * w + out.grand_mean[j];
        }
        total = total + w;
    }
    for (std::size_t c = 0; c < k; ++c) {
        T* row = out.centroids.data() + c * d;
        if (out.sizes[c] > T(0)) {
            for (std::size_t j = 0; j < d; ++j) row[j] = row[j] / out.sizes[c];
        } else {
            std::fill(row, row + d, T(0));
        }
    }
    if (total > T(0) && d > 0) {
        for (T& g : out.grand_mean) g = g / total;
    } else {
        std::fill(out.grand_mean.begin(), out.grand_mean.end(), T(0));
    }
    out.total = total;
    return out;
}

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::size_t NO_LEAF = std::numeric_limits<std::size_t>::max();

// W_c: the summed squared distance of cluster c's rows from its centroid, each leaf adding its own scatter trace
// and its weight times the squared distance from its mean, in the leaves' precision.
template <class F>
std::vector<typename F::Scalar> within_scatter(std::span<const F> leaves, std::span<const std::uint64_t> labels,
                                               const Centroids<typename F::Scalar>& c, std::size_t k) {
    using T = typename F::Scalar;
    std::vector<T> within(k, T(0));
    const std::size_t paired = std::min(leaves.size(), labels.size());
    const interrupt::RowPolls polls(c.dim);
    for (std::size_t i = 0; i < paired; ++i) {
        polls(i);
        const std::uint64_t j = labels[i];
        const F& leaf = leaves[i];
        const T w = static_cast<T>(leaf.w);
        within[j] = (within[j] + leaf.trace()) + w * kernels::sq_euclidean<T>(leaf.mean, c.centroid(j));
    }
    return within;
}

// The clusters with positive mass, ascending.
template <std::floating_point T>
std::vector<std::size_t> active_clusters(const Centroids<T>& c) {
    std::vector<std::size_t> active;
    for (std::size_t j = 0; j < c.sizes.size(); ++j)
        if (c.sizes[j] > T(0)) active.push_back(j);
    return active;
}

template <class F>
double calinski_from(std::span<const F> leaves, std::span<const std::uint64_t> labels, std::size_t k,
                     const Centroids<typename F::Scalar>& c) {
    using T = typename F::Scalar;
    const double n_total = static_cast<double>(c.total);
    const double kd = static_cast<double>(k);
    if (n_total <= kd) return 0.0;

    const std::span<const T> grand(c.grand_mean);
    double between = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
        const T term = c.sizes[j] * kernels::sq_euclidean<T>(c.centroid(j), grand);
        between = between + static_cast<double>(term);
    }
    double w_total = 0.0;
    for (const T v : within_scatter(leaves, labels, c, k)) w_total = w_total + static_cast<double>(v);
    if (w_total <= 0.0) return INF;
    return (between / (kd - 1.0)) / (w_total / (n_total - kd));
}

// The mean over the active clusters of the worst (S_i + S_j) / |c_i - c_j|; +inf as soon as two active centroids
// coincide (a NaN distance counts as coinciding).
template <class F>
double davies_bouldin(std::span<const F> leaves, std::span<const std::uint64_t> labels, std::size_t k,
                      const Centroids<typename F::Scalar>& c) {
    using T = typename F::Scalar;
    const std::vector<T> within = within_scatter(leaves, labels, c, k);
    std::vector<double> radius(k);
    for (std::size_t j = 0; j < k; ++j)
        radius[j] = rms_radius(static_cast<double>(within[j]), static_cast<double>(c.sizes[j]));
    const std::vector<std::size_t> active = active_clusters(c);
    if (active.size() < 2) return 0.0;
    double sum = 0.0;
    interrupt::Work work;
    for (const std::size_t i : active) {
        work(active.size() * c.dim);
        double worst = 0.0;
        for (const std::size_t j : active) {
            if (j == i) continue;
            const double d2 = static_cast<double>(kernels::sq_euclidean<T>(c.centroid(i), c.centroid(j)));
            if (!(d2 > 0.0)) return INF;
            const double ratio = (radius[i] + radius[j]) / std::sqrt(d2);
            if (ratio > worst) worst = ratio;  // a NaN ratio changes nothing
        }
        sum = sum + worst;
    }
    return sum / static_cast<double>(active.size());
}

// The weighted silhouette of the leaves, each leaf's a and b being mean squared distances of its rows from its own
// cluster's representative and from the nearest other one: representative(j) gives cluster j's point, `others`
// the clusters that compete for b. Leaves whose weight rounds to 0 or less are not scored, nor leaves of a cluster
// that `scored` refuses.
template <class F, class Rep, class Scored>
double silhouette(std::span<const F> leaves, std::span<const std::uint64_t> labels,
                  std::span<const std::size_t> others, Rep&& representative, Scored&& scored) {
    using T = typename F::Scalar;
    double total = 0.0;
    double mass = 0.0;
    const std::size_t paired = std::min(leaves.size(), labels.size());
    // A leaf meets every competing cluster once.
    const std::size_t leaf_values = (others.size() + 1) * (leaves.empty() ? 0 : leaves.front().mean.size());
    const interrupt::RowPolls polls(leaf_values);
    for (std::size_t i = 0; i < paired; ++i) {
        polls(i);
        const F& leaf = leaves[i];
        const T w = static_cast<T>(leaf.w);
        const std::uint64_t own = labels[i];
        if (w <= T(0) || !scored(own)) continue;
        const double rho = static_cast<double>(leaf.trace() / w);
        auto to = [&](std::size_t j) {
            return static_cast<double>(kernels::sq_euclidean<T>(leaf.mean, representative(j))) + rho;
        };
        const double a = to(own);
        double b = INF;
        for (const std::size_t j : others) {
            if (j == own) continue;
            const double candidate = to(j);
            if (candidate < b) b = candidate;  // a NaN candidate changes nothing
        }
        const double s = b > 0.0 ? 1.0 - a / b : 0.0;
        const double wd = static_cast<double>(w);
        total = total + wd * s;
        mass = mass + wd;
    }
    return mass > 0.0 ? total / mass : 0.0;
}

template <class F>
double centroid_silhouette(std::span<const F> leaves, std::span<const std::uint64_t> labels,
                           const Centroids<typename F::Scalar>& c) {
    const std::vector<std::size_t> active = active_clusters(c);
    if (active.size() < 2) return 0.0;
    return silhouette(
        leaves, labels, active, [&](std::size_t j) { return c.centroid(j); },
        [](std::uint64_t) { return true; });
}

// Each cluster is represented by its kept leaf whose mean lies nearest to the cluster's centroid (the earliest on
// ties; a leaf at a NaN or infinite distance never qualifies).
template <class F>
double medoid_silhouette(std::span<const F> leaves, std::span<const std::uint64_t> labels, std::size_t k,
                         const Centroids<typename F::Scalar>& c) {
    using T = typename F::Scalar;
    std::vector<std::size_t> medoid(k, NO_LEAF);
    std::vector<T> best(k, std::numeric_limits<T>::infinity());
    const std::size_t paired = std::min(leaves.size(), labels.size());
    const interrupt::RowPolls polls(c.dim);
    for (std::size_t i = 0; i < paired; ++i) {
        polls(i);
        const std::uint64_t own = labels[i];
        const T d = kernels::sq_euclidean<T>(leaves[i].mean, c.centroid(own));
        if (best[own] > d) {
            best[own] = d;
            medoid[own] = i;
        }
    }
    std::vector<std::size_t> with_medoid;
    for (std::size_t j = 0; j < k; ++j)
        if (medoid[j] != NO_LEAF) with_medoid.push_back(j);
    if (with_medoid.size() < 2) return 0.0;
    // A medoid's distance to itself is 0 by definition; the leaves of a cluster that found no medoid (every
    // distance to its centroid overflowed) have nothing to be compared with and are not scored.
    return silhouette(
        leaves, labels, with_medoid, [&](std::size_t j) { return std::span<const T>(leaves[medoid[j]].mean); },
        [&](std::uint64_t own) { return medoid[own] != NO_LEAF; });
}

}  // namespace

template <class F>
double Validity<F>::calinski_harabasz(std::span<const F> leaves, std::span<const std::uint64_t> labels, std::size_t k) {
    if (leaves.empty() || k < 2) return 0.0;
    return calinski_from(leaves, labels, k, centroids(leaves, labels, k));
}

template <class F>
Scores Validity<F>::score_leaves(std::span<const F> leaves, std::span<const std::int64_t> labels, std::size_t k) {
    const std::size_t paired = std::min(leaves.size(), labels.size());
    std::vector<std::uint64_t> kept_labels;
    kept_labels.reserve(paired);
    for (std::size_t i = 0; i < paired; ++i)
        if (labels[i] >= 0) kept_labels.push_back(static_cast<std::uint64_t>(labels[i]));
    // Leaves left out of every cluster (noise) are dropped from a copy; otherwise the leaves are read in place.
    std::span<const F> kept = leaves.first(paired);
    std::vector<F> copies;
    if (kept_labels.size() < paired) {
        copies.reserve(kept_labels.size());
        for (std::size_t i = 0; i < paired; ++i)
            if (labels[i] >= 0) copies.push_back(leaves[i]);
        kept = copies;
    }
    Scores out;
    if (kept.empty() || k < 2) return out;
    const auto c = centroids(kept, std::span<const std::uint64_t>(kept_labels), k);
    out.calinski_harabasz = calinski_from(kept, std::span<const std::uint64_t>(kept_labels), k, c);
    out.davies_bouldin = davies_bouldin(kept, std::span<const std::uint64_t>(kept_labels), k, c);
    out.medoid_silhouette = medoid_silhouette(kept, std::span<const std::uint64_t>(kept_labels), k, c);
    out.centroid_silhouette = centroid_silhouette(kept, std::span<const std::uint64_t>(kept_labels), c);
    return out;
}

SORVAN_INSTANTIATE_FOR_LEAVES(Validity)

}  // namespace sorvan::validity
