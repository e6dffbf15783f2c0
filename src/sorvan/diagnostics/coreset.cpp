/*
 * Draws a small weighted subset of leaves that stands in for all of them in clustering costs. One
 * pass over a reference k-means solution collects leaf and cluster totals, a second turns them
 * into sensitivities, and seeded draws by inverse cumulative sum pick the leaves. The export step
 * runs the same sampler, then widens its result and looks each chosen leaf up again by index for
 * its radius.
 */
#include "coreset.hpp"

#include <algorithm>
#include <cmath>

#include "../clustering/kmeans.hpp"
#include "../base/kernels.hpp"
#include "../base/random.hpp"
#include "validity.hpp"

namespace sorvan::coreset {

namespace {

constexpr std::size_t REFERENCE_MAX_ITER = 100;
constexpr std::size_t REFERENCE_N_INIT = 3;

// A leaf's weight as a tree of precision T holds it in its arithmetic, widened again.
template <std::floating_point T>
double held_weight(double w) noexcept {
    return static_cast<double>(static_cast<T>(w));
}

}  // namespace

// Cluster totals must be complete before the sensitivity pass, since each leaf's share divides by
// the weight of its whole cluster. The reference solution and the draws both derive from the one
// seed.
template <class F>
Coreset<typename F::Scalar> Coresets<F>::sensitivity_coreset(std::span<const F> leaves, std::uint64_t k,
                                                             std::uint64_t size, std::uint64_t seed) {
    using T = typename F::Scalar;
    Coreset<T> out;
    const std::size_t n = leaves.size();
    if (n == 0) return out;
    out.dim = leaves.front().dimension();
    T offset = T(0);
    for (const F& leaf : leaves) offset = offset + leaf.trace();
    out.offset = offset;

    // With n at least 1 here, the count lands in 1..n: k = 0 gives 1, and k = 50 over 8 leaves
    // gives 8.
    const auto clusters = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(k, 1), n));
    const auto reference = kmeans::kmeans(leaves, clusters, REFERENCE_MAX_ITER, REFERENCE_N_INIT, seed);
    out.reference_cost = reference.inertia;

    // Leaf costs against the centre the reference assigned (no new nearest-centre search).
    std::vector<double> weight(n);
    std::vector<double> cost(n);
    std::vector<double> cluster_weight(clusters, 0.0);
    std::vector<double> cluster_cost(clusters, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = reference.labels[i];
        const T delta = kernels::sq_euclidean<T>(leaves[i].mean, reference.center(c));
        weight[i] = held_weight<T>(leaves[i].w);
        cost[i] = weight[i] * static_cast<double>(delta);
        cluster_weight[c] = cluster_weight[c] + weight[i];
        cluster_cost[c] = cluster_cost[c] + cost[i];
    }
    double total_cost = 0.0;
    for (const double v : cost) total_cost = total_cost + v;

    std::vector<double> sensitivity(n);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = reference.labels[i];
        // A cluster whose weights sum to zero would give 0 / 0, and one NaN would spoil the total
        // for all leaves.
        const double share = cluster_weight[c] > 0.0 ? weight[i] / cluster_weight[c] : 0.0;
        const double spread =
            total_cost > 0.0 ? 8.0 * (cost[i] / total_cost) + 2.0 * ((share * cluster_cost[c]) / total_cost) : 0.0;
        sensitivity[i] = 4.0 * share + spread;
        total = total + sensitivity[i];
    }
    out.total_sensitivity = total;

    // Appends to all three arrays together, so entry j of each describes the same leaf. Both
    // callers pass ascending i, which gives the ascending indices.
    auto keep = [&](std::size_t i, T w) {
        out.indices.push_back(i);
        out.points.insert(out.points.end(), leaves[i].mean.begin(), leaves[i].mean.end());
        out.weights.push_back(w);
    };
    // The negated comparison also catches a NaN total. Such a total cannot be sampled from, so all
    // leaves are kept.
    if (size >= n || !std::isfinite(total) || !(total > 0.0)) {
        out.indices.reserve(n);
        out.points.reserve(n * out.dim);
        out.weights.reserve(n);
        for (std::size_t i = 0; i < n; ++i) keep(i, static_cast<T>(leaves[i].w));
        return out;
    }

    // size < n here, so the draws are bounded by the leaf count.
    std::vector<double> cumulative(n);
    double running = 0.0;
    // Adds in the same order as the loop that built total, so the last running sum equals total
    // exactly.
    for (std::size_t i = 0; i < n; ++i) cumulative[i] = running = running + sensitivity[i];
    std::vector<std::uint64_t> count(n, 0);
    SplitMix64 draws(seed ^ DRAW_TAG);
    for (std::uint64_t d = 0; d < size; ++d) {
        const double t = draws.uniform() * total;
        // The first leaf whose running sum passes t: a leaf of zero sensitivity is never chosen.
        const auto at = std::upper_bound(cumulative.begin(), cumulative.end(), t) - cumulative.begin();
        // The clamp keeps the index in range should t not fall below the last running sum.
        ++count[std::min(static_cast<std::size_t>(at), n - 1)];
    }
    const double draws_total = static_cast<double>(size);
    for (std::size_t i = 0; i < n; ++i) {
        if (count[i] == 0) continue;
        // Leaves of weight 1 and 3 on one centre have sensitivities 1 and 3, total 4. A single
        // draw of the second gives 1 * 3 * 4 / (3 * 1) = 4, the full mass.
        const double w = ((static_cast<double>(count[i]) * weight[i]) * total) / (sensitivity[i] * draws_total);
        keep(i, static_cast<T>(w));
    }
    return out;
}

template <class F>
Export Coresets<F>::export_leaves(std::span<const F> leaves, std::uint64_t k, std::uint64_t size, std::uint64_t seed) {
    using T = typename F::Scalar;
    Export out;
    out.n_leaves = leaves.size();
    if (leaves.empty()) return out;
    const Coreset<T> c = sensitivity_coreset(leaves, k, size, seed);
    out.dim = c.dim;
    out.points.assign(c.points.begin(), c.points.end());
    out.weights.assign(c.weights.begin(), c.weights.end());
    out.radii.reserve(c.indices.size());
    for (const std::size_t i : c.indices) {
        const F& leaf = leaves[i];
        // The radius uses the leaf's own weight, not its coreset weight, because it describes the
        // spread of the original leaf.
        out.radii.push_back(validity::rms_radius(static_cast<double>(leaf.trace()), held_weight<T>(leaf.w)));
    }
    out.offset = static_cast<double>(c.offset);
    out.reference_cost = static_cast<double>(c.reference_cost);
    out.total_sensitivity = c.total_sensitivity;
    return out;
}

SORVAN_INSTANTIATE_FOR_LEAVES(Coresets)

}  // namespace sorvan::coreset
