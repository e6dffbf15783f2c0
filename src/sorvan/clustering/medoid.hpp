#pragma once
// K-medoids on the leaf summary: medoids are leaves themselves.
//
// The dissimilarity of leaf c from medoid leaf m charges c's spread on top of the distance between the means,
// D(c, m) = |mu_c - mu_m|^2 + s_c, so w_c D(c, m) is the sum of squared distances of c's rows from m's mean.
// Given k, eager PAM swaps lower the weighted total deviation; for an automatic k, best-improvement swaps lower the
// silhouette loss for every k from a bound down to 2 and the k with the highest average medoid silhouette wins.
// Everything after the leaf view runs in double precision.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "kmeans.hpp"
#include "../base/random.hpp"

namespace sorvan::medoid {

// An empty slot reference.
inline constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();


// |mu_a - mu_b|^2.
double mean_sq_distance(const model::WideLeaves& leaves, std::size_t a, std::size_t b);
// D(c, m).
double dissimilarity(const model::WideLeaves& leaves, std::size_t c, std::size_t m);

struct NearestTwo {
    double d1 = std::numeric_limits<double>::infinity();
    std::size_t i1 = NONE;
    double d2 = std::numeric_limits<double>::infinity();
    std::size_t i2 = NONE;
};

struct NearestThree {
    double d1 = std::numeric_limits<double>::infinity();
    std::size_t i1 = NONE;
    double d2 = std::numeric_limits<double>::infinity();
    std::size_t i2 = NONE;
    double d3 = std::numeric_limits<double>::infinity();
    std::size_t i3 = NONE;
};

// The nearest medoid slots of every leaf; ties keep the lower slot nearer, NaN distances change nothing.
std::vector<NearestTwo> nearest_two(const model::WideLeaves& leaves, std::span<const std::size_t> medoids);
std::vector<NearestThree> nearest_three(const model::WideLeaves& leaves, std::span<const std::size_t> medoids);

// Up to k distinct medoid leaves in the order chosen, by mass-weighted D^2 sampling; one draw per medoid from
// `state`. The first medoid is chosen even when k is 0. Requires at least one leaf.
std::vector<std::size_t> seed_medoids(const model::WideLeaves& leaves, std::size_t k, SplitMix64& state);

// One eager PAM pass over the candidates in `order`: every candidate whose best swap lowers `cost` by more than
// 1e-12 |cost| replaces that slot at once. `nearest` and `cost` must describe `medoids` on entry and do so on
// return. Returns the number of swaps.
std::size_t eager_pam_sweep(const model::WideLeaves& leaves, std::vector<std::size_t>& medoids,
                            std::vector<NearestTwo>& nearest, double& cost, std::span<const std::size_t> order);

// r(a, b) = a / b when b > 0, else 1: one minus a leaf's medoid silhouette.
double silhouette_ratio(double a, double b);

struct Swap {
    std::size_t slot = 0;
    std::size_t candidate = 0;
    double loss = 0;
};

// The swap of one slot for one non-medoid leaf that lowers the silhouette loss the most, below loss - 1e-12;
// ties keep the lower candidate, then the lower slot. Changes nothing.
std::optional<Swap> best_swap(const model::WideLeaves& leaves, std::span<const std::size_t> medoids,
                              std::span<const NearestThree> nearest3, double loss);

// The given-k fit: labels renumbered in order of first appearance over the leaves, the medoids of the kept
// clusters in label order, and the weighted total deviation.
struct MedoidFit {
    std::vector<std::size_t> labels;
    std::vector<std::size_t> medoids;
    double cost = 0;
};

// Seeds k medoids (1 <= k <= number of leaves) from a stream started at `seed`, shuffles the candidate order on
// the same stream and runs at most max_iter sweeps (0 counts as 1), stopping after a pass without a swap.
MedoidFit fit_k(const model::WideLeaves& leaves, std::size_t k, std::size_t max_iter, std::uint64_t seed);

// The configuration that the automatic choice of k keeps: labels are the nearest slots.
struct MedoidClustering {
    std::vector<std::size_t> labels;
    std::vector<std::size_t> medoids;
    std::size_t k = 0;
    double silhouette = 0;
};

// Chooses k from min(kmax, seeded medoids) down to 2 by the weighted average medoid silhouette, ties to the larger
// k; kmax < 2 (or fewer than two seeded medoids) gives one cluster around leaf 0. Requires at least one leaf.
MedoidClustering fit_auto(const model::WideLeaves& leaves, std::size_t kmax, std::size_t max_iter, std::uint64_t seed);

// The k-medoids head: `fit_k` with the requested count, or for n_clusters = 0 `fit_auto` up to the search's bound;
// labels and the medoid centres (`model::medoid_centers`). No leaves give no labels and present, empty centres.
struct MedoidHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::KMedoids& method);
};

}  // namespace sorvan::medoid
