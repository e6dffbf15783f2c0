/*
 * Clusters weighted feature leaves on the hyperboloid of the Lorentz model, where coordinate 0 is
 * time-like and the rest are space-like. Each leaf becomes a weighted coordinate sum, used for
 * assignment and center updates, and a normalized point, used only for seeding. Several seeded
 * restarts alternate between assigning leaves and recomputing centers, and the cheapest run is
 * kept. The head then turns that run into hard labels plus the centers that own at least one leaf.
 */
#include "hyperbolic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "../base/fault.hpp"
#include "../summary/feature.hpp"
#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/random.hpp"

namespace sorvan::hyperbolic {

// Sums the space-like products and subtracts the time-like one. The longer span is cut to the
// shorter, and at least one coordinate must exist because index 0 is read unconditionally.
template <std::floating_point T>
T Lorentz<T>::lorentz_inner(std::span<const T> a, std::span<const T> b) {
    const std::size_t n = std::min(a.size(), b.size());
    require(n >= 1, "index out of range");
    T s = T(0);
    for (std::size_t t = 1; t < n; ++t) s += a[t] * b[t];
    return s - a[0] * b[0];
}

// For points on the hyperboloid the inner product is at most -1, so the result is zero for equal
// points and grows with separation. For (1, 0) and (1.25, 0.75) the inner product is -1.25 and the
// distance 0.5. Rounding can push the value slightly negative, hence the clamp.
template <std::floating_point T>
T Lorentz<T>::lorentz_sq_distance(std::span<const T> x, std::span<const T> c) {
    const T v = T(-2) - T(2) * lorentz_inner(x, c);
    return v > T(0) ? v : T(0);  // NaN lands here too
}

// Length of a time-like vector, so (1.25, 0.75) gives sqrt(1.5625 - 0.5625) = 1. A vector with no
// time-like excess returns 0, which callers compare with NORM_GUARD before dividing.
template <std::floating_point T>
T Lorentz<T>::lorentz_norm(std::span<const T> s) {
    require(!s.empty(), "index out of range");
    T space = T(0);
    for (std::size_t t = 1; t < s.size(); ++t) space += s[t] * s[t];
    const T q = s[0] * s[0] - space;
    return std::sqrt(q > T(0) ? q : T(0));
}

// Draws the first center uniformly, then each later one with probability proportional to weight
// times distance to the nearest center so far. The result is a flat k by dim array of copied
// points, repeatable for a given seed.
template <std::floating_point T>
std::vector<T> Lorentz<T>::seed_centers(std::span<const T> points, std::size_t dim, std::span<const T> weights,
                                        std::size_t k, std::uint64_t seed) {
    require(dim >= 1, "index out of range");
    const std::size_t n = points.size() / dim;
    require(n >= 1 && k >= 1, "index out of range");
    auto point = [&](std::size_t i) { return points.subspan(i * dim, dim); };

    SplitMix64 gen(seed);
    std::vector<T> centers;
    centers.reserve(k * dim);
    auto append = [&](std::size_t i) {
        const auto p = point(i);
        centers.insert(centers.end(), p.begin(), p.end());
    };

    const std::size_t first = static_cast<std::size_t>(gen.next_u64() % n);
    append(first);
    // Holds each point's distance to its nearest chosen center, and is lowered after every pick.
    std::vector<T> cost(n);
    const interrupt::RowPolls polls(dim);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        cost[i] = lorentz_sq_distance(point(i), point(first));
    }

    const std::size_t m = std::min(n, weights.size());
    for (std::size_t chosen = 1; chosen < k; ++chosen) {
        T total = T(0);
        for (std::size_t i = 0; i < m; ++i) total += weights[i] * cost[i];
        // Drawn before the branch so that each center consumes exactly one generator value,
        // whichever way it is picked.
        const std::uint64_t z = gen.next_u64();
        std::size_t pick;
        // Walks the cumulative mass until it reaches the target. With weights 1 and 3, costs 0 and
        // 0.5, and u = 0.5, the target is 0.75; the running sum goes 0, then 1.5, so index 1 is
        // picked. A zero total, as when every point coincides with a center, falls back to a
        // uniform draw.
        if (total > T(0)) {
            const T u = static_cast<T>(static_cast<double>(z >> 11) * 0x1.0p-53);
            const T target = u * total;
            pick = n - 1;
            T running = T(0);
            for (std::size_t i = 0; i < m; ++i) {
                running += weights[i] * cost[i];
                if (running >= target) {
                    pick = i;
                    break;
                }
            }
        } else {
            pick = static_cast<std::size_t>(z % n);
        }
        append(pick);
        const auto c = point(pick);
        const interrupt::RowPolls polls(dim);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            const T e = lorentz_sq_distance(point(i), c);
            if (!(cost[i] <= e)) cost[i] = e;  // a NaN on either side takes the new distance
        }
    }
    return centers;
}

// Adds up the rows of each cluster and rescales the sum onto the hyperboloid to get its center.
// Rows beyond the shortest of the three inputs are ignored, and every label read must be below k.
template <std::floating_point T>
Update<T> Lorentz<T>::update(std::span<const T> sums, std::span<const T> weights, std::span<const std::size_t> labels,
                             std::size_t k, std::size_t dim, std::span<const T> previous) {
    require(dim >= 1, "index out of range");
    std::vector<T> s(k * dim, T(0));
    std::vector<T> w(k, T(0));
    const std::size_t m = std::min({sums.size() / dim, weights.size(), labels.size()});
    const interrupt::RowPolls polls(dim);
    for (std::size_t i = 0; i < m; ++i) {
        polls(i);
        const std::size_t j = labels[i];
        require(j < k, "index out of range");
        w[j] += weights[i];
        const T* p = sums.data() + i * dim;
        T* acc = s.data() + j * dim;
        for (std::size_t t = 0; t < dim; ++t) acc[t] += p[t];
    }

    Update<T> out;
    out.centers.resize(k * dim);
    T cost = T(0);
    const T guard = static_cast<T>(NORM_GUARD);
    for (std::size_t j = 0; j < k; ++j) {
        T* c = out.centers.data() + j * dim;
        // A cluster without weight has no sum to normalize, so it keeps its previous center and
        // adds nothing to the cost.
        if (w[j] <= T(0)) {
            require(previous.size() >= (j + 1) * dim, "index out of range");
            std::copy_n(previous.data() + j * dim, dim, c);
            continue;
        }
        const std::span<const T> sj(s.data() + j * dim, dim);
        const T h = lorentz_norm(sj);
        // Dividing by a near-zero length would blow up the coordinates, so the origin (1, 0, ...)
        // stands in as the center.
        if (h <= guard) {
            std::fill_n(c, dim, T(0));
            c[0] = T(1);
        } else {
            for (std::size_t t = 0; t < dim; ++t) c[t] = sj[t] / h;
        }
        // Closed form of the cluster's weighted distances, needing no second pass over the rows.
        // Unit-weight points (1.25, 0.75) and (1.25, -0.75) sum to (2.5, 0), so h = 2.5 and the
        // cost is 2 * (2.5 - 2) = 1, matching two distances of 0.5.
        cost += T(2) * (h - w[j]);
    }
    out.cost = cost > T(0) ? cost : T(0);  // rounding below zero, or NaN
    return out;
}

template <class F>
LorentzFit<typename F::Scalar> lorentz_kmeans(std::span<const F> leaves, std::size_t k, std::size_t max_iter,
                                              std::uint64_t seed) {
    using T = typename F::Scalar;
    require(!leaves.empty(), "hyperbolic k-means needs a feature");
    const std::size_t dim = leaves.front().dimension();
    require(dim >= 2, "the Lorentz model needs at least two coordinates");
    const std::size_t n = leaves.size();

    std::vector<T> weights(n);
    std::vector<T> sums(n * dim, T(0));
    std::vector<T> points(n * dim, T(0));
    const T guard = static_cast<T>(NORM_GUARD);
    const interrupt::RowPolls polls(dim);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        const F& leaf = leaves[i];
        const T w = static_cast<T>(leaf.w);
        weights[i] = w;
        T* s = sums.data() + i * dim;
        // The first leaf fixes the dimension; longer means are cut and shorter ones stay
        // zero-padded.
        const std::size_t len = std::min(leaf.mean.size(), dim);
        for (std::size_t t = 0; t < len; ++t) s[t] = leaf.mean[t] * w;
        // The leaf's point on the hyperboloid; a sum without time-like excess seeds as the origin.
        const T q = lorentz_norm<T>(std::span<const T>(s, dim));
        T* p = points.data() + i * dim;
        if (q > guard) {
            for (std::size_t t = 0; t < dim; ++t) p[t] = s[t] / q;
        } else {
            p[0] = T(1);
        }
    }

    // There are never more centers than leaves. A k of zero is rejected by the seeding
    // precondition.
    const std::size_t kk = std::min(n, k);
    const auto sum_of = [&](std::size_t i) { return std::span<const T>(sums.data() + i * dim, dim); };
    std::optional<LorentzFit<T>> best;
    for (std::uint64_t r = 0; r < 4; ++r) {
        LorentzFit<T> fit;
        fit.dim = dim;
        // Restart 0 uses the caller's seed unchanged, and the others mix in r to get different
        // starts.
        fit.centers = seed_centers<T>(points, dim, weights, kk, seed ^ (r * 40503u));
        fit.labels.assign(n, 0);
        for (std::size_t pass = 0;; ++pass) {
            interrupt::poll();
            bool changed = false;
            const interrupt::RowPolls polls(kk * dim);
            for (std::size_t i = 0; i < n; ++i) {
                polls(i);
                T best_score = -std::numeric_limits<T>::infinity();
                std::size_t choice = 0;
                // Distance is -2 - 2 * inner, so the largest inner product marks the nearest
                // center, and a leaf's positive weight scales all its scores alike. The strict
                // comparison gives ties to the lowest index, and a NaN score never wins.
                for (std::size_t c = 0; c < kk; ++c) {
                    const T score =
                        lorentz_inner<T>(sum_of(i), std::span<const T>(fit.centers.data() + c * dim, dim));
                    if (score > best_score) {
                        best_score = score;
                        choice = c;
                    }
                }
                if (choice != fit.labels[i]) changed = true;
                fit.labels[i] = choice;
            }
            // The old centers are read as the fallback for empty clusters, so they are replaced
            // only after the update returns.
            auto next = update<T>(sums, weights, fit.labels, kk, dim, fit.centers);
            fit.centers = std::move(next.centers);
            fit.cost = next.cost;
            // Tested after the update, so the stored centers and cost belong to the stored labels.
            // Even a max_iter of zero runs one pass.
            if (pass + 1 >= max_iter || !changed) break;
        }
        // Equal costs keep the earlier restart.
        if (!best || fit.cost < best->cost) best.emplace(std::move(fit));
    }
    return std::move(*best);
}

// Empty clusters are dropped from the centers, but the survivors keep their original indices so
// the leaf labels still match. With three clusters and labels 0, 2, 2, the output holds two rows
// labeled 0 and 2.
template <class F>
model::HeadFit<typename F::Scalar> HyperbolicHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                       const Method::Hyperbolic&) {
    using T = typename F::Scalar;
    LorentzFit<T> fit = lorentz_kmeans(leaves, s.k, s.max_iter, s.seed);
    const std::size_t kk = fit.centers.size() / fit.dim;
    std::vector<char> taken(kk, 0);
    for (const std::size_t l : fit.labels) taken[l] = 1;
    model::LabeledCenters<T> centers;
    centers.dim = fit.dim;
    for (std::size_t c = 0; c < kk; ++c) {
        if (!taken[c]) continue;
        centers.labels.push_back(c);
        const auto row = std::span<const T>(fit.centers).subspan(c * fit.dim, fit.dim);
        centers.values.insert(centers.values.end(), row.begin(), row.end());
    }
    // Moves the labels out, so the taken flags have to be built before this point.
    model::HeadFit<T> out = model::HeadFit<T>::hard(std::move(fit.labels));
    out.centers.emplace(std::move(centers));
    return out;
}

// The member bodies live in this source file, so other translation units can link only against the
// scalar types instantiated here.
template struct Lorentz<float>;
template struct Lorentz<double>;

}  // namespace sorvan::hyperbolic

template struct sorvan::model::FitEntry<sorvan::hyperbolic::HyperbolicHead, sorvan::Method::Hyperbolic>;
