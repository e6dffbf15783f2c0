/*
 * Grows a hard k-means clustering by trying to split its clusters in two, with a BIC score
 * deciding both which splits are taken and which clustering is returned. The search starts from
 * one or two clusters; each pass groups the leaves by label, fits two centres inside each cluster
 * that has room, and collects either those two or the cluster's mean as starting centres for a
 * Lloyd run over all leaves. The head derives the range of counts from its settings and passes on
 * just the labels of the winner.
 */
#include "xmeans.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"

namespace sorvan::xmeans {

namespace {

// Members of every cluster, in leaf order.
std::vector<std::vector<std::size_t>> members_by_label(std::span<const std::size_t> labels, std::size_t k) {
    std::vector<std::vector<std::size_t>> members(k);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        require(labels[i] < k, "index out of range");
        members[labels[i]].push_back(i);
    }
    return members;
}

// Position i of the copy is leaf members[i], so labels fitted on the copy index the member list,
// not the full table. Centres need no mapping back, because the coordinates are unchanged.
template <std::floating_point T>
model::LeafTable<T> gather(const model::LeafView<T>& leaves, std::span<const std::size_t> members) {
    model::LeafTable<T> s;
    s.dim = leaves.dim;
    s.means.reserve(members.size() * leaves.dim);
    s.weights.reserve(members.size());
    s.costs.reserve(members.size());
    for (std::size_t i : members) {
        const auto row = leaves.row(i);
        s.means.insert(s.means.end(), row.begin(), row.end());
        s.weights.push_back(leaves.weights[i]);
        s.costs.push_back(leaves.costs[i]);
    }
    return s;
}

}  // namespace

// BIC of a hard clustering under one spherical variance shared by all clusters, higher being
// better. Scores compare only over the same leaves. For example, k = 2, d = 2, total mass 10 and
// sse 16 give a variance of 16 / 8 / 2 = 1 and a penalty of half of 6 parameters times ln 10.
template <std::floating_point T>
T XMeans<T>::bic_score(const model::LeafView<T>& leaves, std::span<const std::size_t> labels,
                       std::span<const T> centers, std::size_t k, std::size_t d) {
    require(centers.size() >= k * d, "index out of range");
    std::vector<T> mass(k, T(0));
    T sse = T(0);
    const std::size_t n = std::min(leaves.size(), labels.size());
    const interrupt::RowPolls polls(d);
    for (std::size_t l = 0; l < n; ++l) {
        polls(l);
        const std::size_t j = labels[l];
        require(j < k, "index out of range");
        const T w = leaves.weights[l];
        mass[j] += w;
        // The leaf's own cost enters unweighted beside the weighted distance of its mean, so a
        // leaf lying exactly on its centre can still add to the variance.
        sse = (sse + leaves.costs[l]) + w * kernels::sq_euclidean<T>(leaves.row(l), centers.subspan(j * d, d));
    }
    T total = T(0);
    for (const T nj : mass) total += nj;

    const T dd = static_cast<T>(d);
    // Each bound is taken whenever the other operand is not greater, NaN included.
    const T dof = total - static_cast<T>(k);
    T var = sse / (dof > T(1) ? dof : T(1)) / dd;
    const T floor = static_cast<T>(VARIANCE_FLOOR);
    var = var > floor ? var : floor;
    const T log_var_term = std::log(static_cast<T>(2 * std::numbers::pi) * var);
    const T log_total = std::log(total);
    const T half = T(0.5);

    T ll = T(0);
    for (const T nj : mass) {
        // Skipping a zero mass also avoids 0 * log(0), which would turn the whole score into NaN.
        if (!(nj > T(0))) continue;  // empty clusters still count in k
        ll = ll + nj * std::log(nj);
        ll = ll - nj * log_total;
        ll = ll - (nj * half * dd) * log_var_term;
        ll = ll - (nj - T(1)) * half * dd;
    }
    const std::size_t params = k * (d + 1);
    return ll - half * static_cast<T>(params) * log_total;
}

// Each pass continues from the latest clustering even if its score dropped, while `best` is kept
// apart, so the result can have fewer clusters than the last one tried.
template <std::floating_point T>
kmeans::KMeans<T> XMeans<T>::xmeans(const model::LeafView<T>& leaves, std::size_t k_min, std::size_t k_max,
                                    std::size_t max_iter, std::uint64_t seed) {
    const std::size_t n = leaves.size();
    require(n >= 1, "need at least one feature");
    const std::size_t d = leaves.dim;
    const std::size_t m = std::min(n, k_max);
    const std::size_t start = std::min(k_min, m);

    std::size_t k = start == 1 ? 1 : 2;
    kmeans::KMeans<T> current =
        start == 1 ? kmeans::kmeans<T>(leaves, 1, max_iter, 1, seed) : kmeans::kmeans<T>(leaves, 2, max_iter, 4, seed);
    kmeans::KMeans<T> best = current;
    T best_score = bic_score(leaves, current.labels, current.centers, k, d);

    std::vector<T> candidates;
    std::vector<T> centroid(d);
    for (std::size_t pass = 0;; ++pass) {
        interrupt::poll();
        const auto members = members_by_label(current.labels, k);
        candidates.clear();
        std::size_t queued = 0;
        std::size_t splits = 0;
        for (std::size_t s = 0; s < k; ++s) {
            const std::vector<std::size_t>& mem = members[s];
            // The weighted mean of the members (zeros for an empty cluster).
            std::fill(centroid.begin(), centroid.end(), T(0));
            T weight = T(0);
            const interrupt::RowPolls polls(d);
            for (std::size_t i : mem) {
                polls(i);
                const T w = leaves.weights[i];
                const auto row = leaves.row(i);
                for (std::size_t t = 0; t < d; ++t) centroid[t] = centroid[t] + w * row[t];
                weight += w;
            }
            if (weight > T(0) && d > 0) {
                for (T& v : centroid) v /= weight;
            }

            // Room for one more cluster once every later cluster has kept at least one centre.
            bool split = false;
            // A split leaves queued + 2 centres plus one for each of the k - s - 1 later clusters,
            // which must not exceed m. With m = 4 and k = 3, splitting cluster 0 passes (3 < 4);
            // cluster 1 then sees 2 + 2 = 4 and keeps its centre.
            if (mem.size() >= 2 && k - s + queued < m) {
                const auto sub = gather(leaves, mem);
                const auto view = sub.view();
                // The pass sits in the high half and the cluster index in the low bits, so trials
                // get differing seeds while the whole search stays repeatable for a given seed.
                const std::uint64_t trial_seed = seed ^ (static_cast<std::uint64_t>(pass) << 32) ^ s;
                kmeans::KMeans<T> r = kmeans::kmeans<T>(view, 2, max_iter, 4, trial_seed);
                T child_mass[2] = {T(0), T(0)};
                for (std::size_t i = 0; i < mem.size(); ++i) child_mass[r.labels[i]] += view.weights[i];
                // A split needs mass on both sides; a child holding only zero-weight leaves
                // rejects it.
                if (!(child_mass[0] <= T(0)) && !(child_mass[1] <= T(0))) {
                    const T child = bic_score(view, r.labels, r.centers, 2, d);
                    const std::vector<std::size_t> whole(mem.size(), 0);
                    // The parent is scored on the same gathered leaves as the children, with every
                    // label 0 and the mean as its single centre.
                    const T parent = bic_score(view, whole, centroid, 1, d);
                    if (child > parent) {
                        candidates.insert(candidates.end(), r.centers.begin(), r.centers.end());
                        queued += 2;
                        ++splits;
                        split = true;
                    }
                }
            }
            if (!split) {
                candidates.insert(candidates.end(), centroid.begin(), centroid.end());
                queued += 1;
            }
        }
        if (splits == 0) break;

        // Every split adds one centre, so k rises by `splits`; unsplit clusters, empty ones
        // included, still pass on one centre each.
        k = queued;
        current = kmeans::lloyd_hamerly<T>(leaves, candidates, k, max_iter);
        const T score = bic_score(leaves, current.labels, current.centers, k, d);
        // Strictly better replaces; a number replaces a NaN, a NaN never replaces a number.
        if (score > best_score || (std::isnan(best_score) && !std::isnan(score))) {
            best = current;
            best_score = score;
        }
        if (pass + 1 == m) break;
    }
    return best;
}

// A requested count is an upper limit: s.k = 5 starts from two clusters and may stop below five,
// while s.k = 1 gives a single cluster with no room to split.
template <class F>
model::HeadFit<typename F::Scalar> XMeansHead::fit(std::span<const F>,
                                                   const model::LeafTable<typename F::Scalar>& table,
                                                   const model::HeadSettings& s, const Method::XMeans&) {
    using T = typename F::Scalar;
    const std::uint64_t k_min = s.automatic() ? 2 : std::min<std::uint64_t>(s.k, 2);
    const std::uint64_t k_max = s.automatic() ? s.bound : s.k;
    return model::HeadFit<T>::hard(xmeans(table.view(), k_min, k_max, s.max_iter, s.seed).labels);
}

template struct XMeans<float>;
template struct XMeans<double>;

}  // namespace sorvan::xmeans

// Stands outside the inner namespace because an explicit instantiation must appear in a namespace
// enclosing its template.
template struct sorvan::model::FitEntry<sorvan::xmeans::XMeansHead, sorvan::Method::XMeans>;
