#include "agglomerative.hpp"

#include <algorithm>
#include <limits>

#include "../base/fault.hpp"
#include "head_entry.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../summary/feature_kinds.hpp"

namespace sorvan::agglomerative {

namespace {

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// The working summaries of one call: means in one flat block, one weight and spread per cluster, the active flags
// and the nearest-neighbour cache (NONE with +inf when a cluster has no usable neighbour).
template <std::floating_point T>
class Clusters {
public:
    template <class F>
    Clusters(std::span<const F> leaves, Linkage linkage)
        : linkage_(linkage), n_(leaves.size()), d_(leaves.empty() ? 0 : leaves.front().mean.size()),
          means_(n_ * d_), weights_(n_), spreads_(n_), active_(n_, 1), neighbour_(n_, NONE),
          cached_(n_, std::numeric_limits<T>::infinity()) {
        for (std::size_t i = 0; i < n_; ++i) {
            const F& leaf = leaves[i];
            require(leaf.mean.size() == d_, "leaf means must share one dimension");
            std::copy(leaf.mean.begin(), leaf.mean.end(), means_.begin() + i * d_);
            const T w = static_cast<T>(leaf.w);
            weights_[i] = w;
            // The mean squared deviation; a weight or quotient that is not positive (NaN included) gives 0.
            T spread = T(0);
            if (w > T(0)) {
                const T q = leaf.trace() / w;
                if (q > T(0)) spread = q;
            }
            spreads_[i] = spread;
        }
    }

    std::size_t size() const noexcept { return n_; }
    bool active(std::size_t i) const noexcept { return active_[i] != 0; }
    std::size_t neighbour(std::size_t i) const noexcept { return neighbour_[i]; }
    T cached(std::size_t i) const noexcept { return cached_[i]; }

    // d(p, q), p being the cluster whose neighbour is sought. Its d values count towards the next poll: a scan of
    // wide clusters polls within.
    T dissimilarity(std::size_t p, std::size_t q) const {
        work_(d_);
        const T sq = kernels::sq_euclidean<T>(mean(p), mean(q));
        switch (linkage_) {
            case Linkage::Average:
            case Linkage::Weighted:
                return (sq + spreads_[p]) + spreads_[q];
            case Linkage::Centroid:
            case Linkage::Median:
                return sq;
            case Linkage::Ward: {
                const T total = weights_[p] + weights_[q];
                if (total > T(0)) return sq * ((T(2) * weights_[p] * weights_[q]) / total);
                return sq;
            }
        }
        return sq;
    }

    // The nearest active cluster to p: the first strict minimum in index order, so a NaN or +inf dissimilarity
    // never becomes a neighbour.
    void scan(std::size_t p) {
        T best = std::numeric_limits<T>::infinity();
        std::size_t at = NONE;
        for (std::size_t q = 0; q < n_; ++q) {
            if (q == p || !active(q)) continue;
            const T v = dissimilarity(p, q);
            if (v < best) {
                best = v;
                at = q;
            }
        }
        neighbour_[p] = at;
        cached_[p] = best;
    }

    void offer(std::size_t p, std::size_t q, T v) {
        if (v < cached_[p]) {
            neighbour_[p] = q;
            cached_[p] = v;
        }
    }

    // Folds b into a with the linkage's share for a, from the old summaries; b leaves the active set.
    void merge(std::size_t a, std::size_t b) {
        const T wa = weights_[a];
        const T wb = weights_[b];
        const T total = wb + wa;
        T alpha = T(0.5);
        const bool by_weight = linkage_ == Linkage::Average || linkage_ == Linkage::Centroid ||
                               linkage_ == Linkage::Ward;
        if (by_weight && total > T(0)) alpha = wa / total;
        const T beta = T(1) - alpha;
        const T g = kernels::sq_euclidean<T>(mean(a), mean(b));
        spreads_[a] = alpha * beta * g + (beta * spreads_[b] + alpha * spreads_[a]);
        T* ma = means_.data() + a * d_;
        const T* mb = means_.data() + b * d_;
        for (std::size_t k = 0; k < d_; ++k) ma[k] = beta * mb[k] + alpha * ma[k];
        weights_[a] = total;  // every linkage sums the weights; "weighted" and "median" only ignore them in alpha
        active_[b] = 0;
    }

private:
    std::span<const T> mean(std::size_t i) const noexcept { return std::span<const T>(means_).subspan(i * d_, d_); }

    Linkage linkage_;
    std::size_t n_;
    std::size_t d_;
    std::vector<T> means_;
    std::vector<T> weights_;
    std::vector<T> spreads_;
    std::vector<char> active_;
    std::vector<std::size_t> neighbour_;
    std::vector<T> cached_;
    mutable interrupt::Work work_;
};

}  // namespace

template <class F>
std::vector<ward::Merge<typename F::Scalar>> AgglomerativeLeaves<F>::dendrogram(std::span<const F> leaves,
                                                                                Linkage linkage) {
    using T = typename F::Scalar;
    std::vector<ward::Merge<T>> merges;
    const std::size_t n = leaves.size();
    if (n <= 1) return merges;
    Clusters<T> c(leaves, linkage);
    for (std::size_t i = 0; i < n; ++i) c.scan(i);
    merges.reserve(n - 1);
    while (merges.size() + 1 < n) {
        interrupt::poll();
        // The pair with the least cached dissimilarity, the lowest index among equals.
        T best = std::numeric_limits<T>::infinity();
        std::size_t a = NONE;
        for (std::size_t i = 0; i < n; ++i) {
            if (c.active(i) && c.neighbour(i) != NONE && c.cached(i) < best) {
                best = c.cached(i);
                a = i;
            }
        }
        if (a == NONE) break;  // no remaining pair has a usable dissimilarity
        const std::size_t b = c.neighbour(a);
        c.merge(a, b);
        merges.push_back({a, b, best});
        c.scan(a);
        // A cluster whose neighbour was neither a nor b keeps it unless the merged cluster is strictly nearer.
        for (std::size_t p = 0; p < n; ++p) {
            if (p == a || !c.active(p)) continue;
            if (c.neighbour(p) == a || c.neighbour(p) == b) {
                c.scan(p);
            } else {
                c.offer(p, a, c.dissimilarity(a, p));
            }
        }
    }
    return merges;
}

// ----- instantiations -----

SORVAN_INSTANTIATE_FOR_LEAVES(AgglomerativeLeaves)

template <class F>
model::HeadFit<typename F::Scalar> AgglomerativeHead::fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                          const Method::Agglomerative& method) {
    using T = typename F::Scalar;
    if (leaves.empty()) return model::HeadFit<T>::hard({});
    const std::vector<ward::Merge<T>> merges = dendrogram<F>(leaves, method.linkage);
    return model::HeadFit<T>::hard(ward::cut_merges<F>(leaves, s, merges));
}

}  // namespace sorvan::agglomerative

template struct sorvan::model::FitEntry<sorvan::agglomerative::AgglomerativeHead, sorvan::Method::Agglomerative>;
