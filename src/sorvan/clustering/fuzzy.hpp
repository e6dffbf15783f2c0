#pragma once
// Fuzzy c-means on the leaf summary.
//
// Every leaf is a weighted point at its mean whose spread (scatter trace / weight) is added to each squared
// distance, so the objective J = sum_i w_i sum_j u_ij^m (|mu_i - c_j|^2 + s_i) is the fuzzy within-cluster sum of
// squares of the rows the leaves stand for. Four restarts seeded by k-means++ on one SplitMix64 stream; the
// lowest J wins and its memberships are hardened into labels, dropping clusters that are no leaf's strongest; the
// memberships returned are those over the centres kept, so every row sums to 1.
// Everything after the leaf view runs in double precision in both scalar types.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kmeans.hpp"

namespace sorvan::fuzzy {

inline constexpr std::size_t N_INIT = 4;
// The fuzzifier is kept above 1, where the membership exponent 1 / (m - 1) blows up.
inline constexpr double FUZZIFIER_FLOOR = 1.000001;
// Taken for a fuzzifier that is not finite.
inline constexpr double DEFAULT_FUZZIFIER = 2.0;
// Passes stop once J moves by at most this much relative to |J|: J carries the data's squared unit.
inline constexpr double STOP_TOLERANCE = 1e-12;

// 2.0 for NaN or +-inf, else max(fuzzifier, 1.000001).
double fuzzifier_rule(double fuzzifier);


// Fills `row` (one slot per centre; centres are rows of x.size() values) with the memberships of a point x of the
// given spread and returns its unweighted share of the objective, sum_j u_j^m (|x - c_j|^2 + spread). A point at
// zero distance from some centres shares membership 1 equally among them and adds 0.
double membership_point(std::span<const double> x, double spread, std::span<const double> centers,
                        std::span<double> row, double m);

// membership_point for leaf i.
double membership_row(const model::WideLeaves& leaves, std::size_t i, std::span<const double> centers,
                      std::span<double> row, double m);

struct Fcm {
    std::vector<double> memberships;  // n rows of c values
    std::vector<double> centers;      // c rows of dim values
    double objective = 0;
};

// Alternating membership and centre passes from the given centres (c rows of the view's dim values), at most
// max_iter passes, then one final membership pass against the final centres. Requires a leaf and a centre.
Fcm fcm_from(const model::WideLeaves& leaves, std::vector<double> centers, std::size_t max_iter, double m);

struct Compacted {
    std::vector<std::size_t> labels;  // each leaf's strongest cluster, renumbered by first appearance
    std::vector<double> centers;      // the kept centres in new-number order
    std::vector<double> memberships;  // n rows of the kept columns, not renormalised
    std::size_t k = 0;                // clusters kept
};

// Hardens n rows of c memberships; `centers` holds c rows of dim values.
Compacted compact(std::span<const double> memberships, std::size_t c, std::vector<double> centers,
                  std::size_t dim);

template <std::floating_point T>
struct FuzzyCMeans {
    std::vector<std::size_t> labels;  // one per leaf, each below k
    std::vector<T> memberships;       // n rows of k values, each summing to 1; column j belongs to cluster j
    std::vector<T> centers;           // k rows of dim values
    double objective = 0;             // J of the winning restart
    double m = DEFAULT_FUZZIFIER;     // the fuzzifier after the rule
    std::size_t k = 0;
    std::size_t dim = 0;
};

template <std::floating_point T>
struct FuzzyCMeansFit;

// Fuzzy c-means with min(k, n) clusters (k = 0 runs one). No leaves give empty results, objective 0 and the
// ruled fuzzifier.
template <std::floating_point T>
inline FuzzyCMeans<T> fuzzy_cmeans(const model::LeafView<T>& leaves, std::size_t k, std::size_t max_iter,
                                   std::uint64_t seed, double fuzzifier) {
    return FuzzyCMeansFit<T>::fuzzy_cmeans(leaves, k, max_iter, seed, fuzzifier);
}

// Xie-Beni index of a fit over leaves of total weight `total`: objective / (total * the smallest squared distance
// between two centres), +inf when that distance is not a positive number or the total is not positive. Centres are
// compared in double precision.
template <std::floating_point T>
inline double xie_beni(const FuzzyCMeans<T>& fit, double total) {
    return FuzzyCMeansFit<T>::xie_beni(fit, total);
}

// The functions above, compiled in fuzzy.cpp.
template <std::floating_point T>
struct FuzzyCMeansFit {
    static FuzzyCMeans<T> fuzzy_cmeans(const model::LeafView<T>& leaves, std::size_t k, std::size_t max_iter,
                                       std::uint64_t seed, double fuzzifier);
    static double xie_beni(const FuzzyCMeans<T>& fit, double total);
};

// The fuzzy c-means head: `fuzzy_cmeans` with the requested count, or for n_clusters = 0 the count from 2 to the
// search's bound with the lowest Xie-Beni index (the smaller count on ties; one cluster when the bound is below 2
// or no count scores a finite index). Labels, the memberships as posteriors, and every centre with its index.
struct FuzzyHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::FuzzyCMeans& method);
};

}  // namespace sorvan::fuzzy
