#pragma once
// The heads of BregmanSorvan over the leaf entries of a Bregman tree: k-means, Ward-type agglomeration and a soft
// mixture, each measuring with the estimator's divergence D and giving one label per entry, in entry order.
//
// Defined in bregman.cpp for the four divergence types.
//
// They work on summaries only. By the information identity an entry of weight w, mean m and information I costs
// I + w D(m, c) against a centre c, exactly the summed divergence of its rows. All three run on the calling thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "divergence.hpp"
#include "../clustering/ward.hpp"

namespace sorvan::bregman {

// The Bregman k-means draws from one SplitMix64 stream started at seed XOR this and continued through all restarts.
inline constexpr std::uint64_t KMEANS_SEED_MIX = 0xB7E9A11;

struct BregmanKMeans {
    std::vector<std::uint64_t> labels;  // one per entry, 0 .. k - 1
    std::vector<double> centres;        // k rows of dim values
    double cost = 0.0;                  // sum of information + weight D(mean, centre of its cluster)
};

template <Divergence D>
struct BregmanHeads;

// k-means++ seeding weighted by each entry's cost to the nearest chosen centre, then Lloyd passes; the restart of
// least cost wins (ties and NaN as the restarts rule says). max_iter 0 and n_init 0 count as 1. Faults unless
// k >= 1 and there are at least k entries.
template <Divergence D>
inline BregmanKMeans bregman_kmeans(std::span<const BregmanCf<D>> entries, std::uint64_t k, std::uint64_t max_iter,
                                    std::uint64_t n_init, std::uint64_t seed) {
    return BregmanHeads<D>::bregman_kmeans(entries, k, max_iter, n_init, seed);
}

// The working cluster of the Ward head.
struct Node {
    std::vector<double> mean;
    double weight = 0.0;
};

// Greedy agglomeration under the merge cost with cached nearest neighbours, ties to the lowest index: the complete
// merge list, survivor first, each record carrying the survivor's cached cost.
template <Divergence D>
inline std::vector<ward::Merge<double>> bregman_ward_merges(std::span<const BregmanCf<D>> entries) {
    return BregmanHeads<D>::bregman_ward_merges(entries);
}

// The merge list cut at max(n_clusters, 1) clusters, numbered by first appearance over the entries. Never fails:
// with fewer entries every entry is its own cluster.
template <Divergence D>
inline std::vector<std::uint64_t> bregman_ward(std::span<const BregmanCf<D>> entries, std::uint64_t n_clusters) {
    return BregmanHeads<D>::bregman_ward(entries, n_clusters);
}

// EM for a mixture of exp(-beta D(x, mu_c)) components started from one k-means run; each entry's label is its
// component of highest responsibility in the last E-step. Faults unless k >= 1, beta is positive and finite and
// there are at least k entries.
template <Divergence D>
inline std::vector<std::uint64_t> bregman_mixture(std::span<const BregmanCf<D>> entries, std::uint64_t k, double beta,
                                                  std::uint64_t max_iter, std::uint64_t seed) {
    return BregmanHeads<D>::bregman_mixture(entries, k, beta, max_iter, seed);
}

// The heads above, compiled once per divergence in heads.cpp; the free functions forward to them.
template <Divergence D>
struct BregmanHeads {
    static BregmanKMeans bregman_kmeans(std::span<const BregmanCf<D>> entries, std::uint64_t k, std::uint64_t max_iter,
                                        std::uint64_t n_init, std::uint64_t seed);
    static std::vector<ward::Merge<double>> bregman_ward_merges(std::span<const BregmanCf<D>> entries);
    static std::vector<std::uint64_t> bregman_ward(std::span<const BregmanCf<D>> entries, std::uint64_t n_clusters);
    static std::vector<std::uint64_t> bregman_mixture(std::span<const BregmanCf<D>> entries, std::uint64_t k,
                                                      double beta, std::uint64_t max_iter, std::uint64_t seed);
};

}  // namespace sorvan::bregman
