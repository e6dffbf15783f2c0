#pragma once
// Checks shared by the tests of the EM heads.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "sorvan/clustering/kmeans.hpp"
#include "sorvan/base/fault.hpp"
#include "sorvan/summary/feature.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan::checks {

// Every feature kind in both precisions: each EM head runs on all eight.
using EmFeatures = ::testing::Types<Diagonal<double>, Diagonal<float>, Full<double>, Full<float>, Spherical<double>,
                                    Spherical<float>, FdSketch<double>, FdSketch<float>>;

// Noise maps for `blob_leaves`: independent coordinates, or correlated ones.
inline constexpr double INDEPENDENT[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
inline constexpr double CORRELATED[3][3] = {{1, 0, 0}, {1, 0.5, 0}, {0, 1, -1}};

// Leaves of three well-separated blobs in 3 dimensions, `per_blob` leaves each, blob after blob. Leaf i of a blob
// holds 1 + i % 3 rows, so most leaves carry a within-leaf covariance; a row is its blob's centre plus mix times
// three uniform draws from [-1, 1).
template <class F>
std::vector<F> blob_leaves(std::size_t per_blob, std::uint64_t seed, const double (&mix)[3][3] = INDEPENDENT) {
    using T = typename F::Scalar;
    const double centers[3][3] = {{0, 0, 0}, {9, 9, 0}, {-9, 6, 5}};
    SplitMix64 g(seed);
    std::vector<F> leaves;
    for (std::size_t b = 0; b < 3; ++b) {
        for (std::size_t i = 0; i < per_blob; ++i) {
            F f = F::empty(3);
            for (std::size_t r = 0; r < 1 + i % 3; ++r) {
                double noise[3];
                for (double& v : noise) v = 2.0 * g.uniform() - 1.0;
                std::vector<T> x(3);
                for (std::size_t j = 0; j < 3; ++j) {
                    double v = centers[b][j];
                    for (std::size_t k = 0; k < 3; ++k) v += mix[j][k] * noise[k];
                    x[j] = static_cast<T>(v);
                }
                f.add_point(x);
            }
            leaves.push_back(std::move(f));
        }
    }
    return leaves;
}

// The message of the program fault fn raises, or "" when it raises none.
template <class Fn>
std::string fault_of(Fn&& fn) {
    try {
        fn();
    } catch (const ProgramFault& e) {
        return e.what();
    }
    return "";
}

// How close a float or double EM result must come to a reference computed in double.
template <class T>
double em_tolerance() {
    return std::is_same_v<T, float> ? 2e-4 : 1e-10;
}

// A single EM run once(leaves, k) and its restart head head(leaves, k) fault "k must be >= 1" for k = 0, before
// reading any leaf, and "need at least k features" for more components than leaves; as many components as leaves
// run.
template <class F, class Once, class Head>
void expect_k_preconditions(Once&& once, Head&& head) {
    const std::vector<F> none;
    const auto leaves = blob_leaves<F>(1, 1, CORRELATED);
    const std::span<const F> s(leaves);
    EXPECT_EQ(fault_of([&] { once(std::span<const F>(none), 0); }), "k must be >= 1");
    EXPECT_EQ(fault_of([&] { head(std::span<const F>(none), 0); }), "k must be >= 1");
    EXPECT_EQ(fault_of([&] { once(s, 4); }), "need at least k features");
    EXPECT_EQ(fault_of([&] { head(s, 4); }), "need at least k features");
    EXPECT_EQ(once(s, 3).labels.size(), 3u);
}

// A restart head head(seed) returns, of the runs once(seed + r) for r < n_init (the seed wrapping), the one with the
// greatest log-likelihood, the lower r on ties: its log-likelihood, labels, responsibilities, fitted parameters (as
// params(fit) reads them) and mixture. Returns the head's fit.
template <class Head, class Once, class Params>
auto expect_best_of_restarts(std::uint64_t n_init, std::uint64_t seed, Head&& head, Once&& once, Params&& params) {
    auto best = head(seed);
    std::optional<decltype(best)> top;
    for (std::uint64_t r = 0; r < n_init; ++r) {
        auto fit = once(seed + r);
        if (!top || top->log_likelihood < fit.log_likelihood) top.emplace(std::move(fit));
    }
    EXPECT_EQ(best.log_likelihood, top->log_likelihood);
    EXPECT_EQ(best.labels, top->labels);
    EXPECT_EQ(best.responsibilities, top->responsibilities);
    EXPECT_EQ(params(best), params(*top));
    EXPECT_EQ(best.mixture.logw, top->mixture.logw);
    return best;
}

// A k-component EM result before any iteration: log-likelihood -inf, zero responsibilities, every label 0, equal
// weights and the centres of the k-means start (50 iterations, one restart, the run's seed).
template <class F, class Fit>
void expect_em_start(const Fit& fit, std::span<const F> leaves, std::size_t k, std::uint64_t seed) {
    using T = typename F::Scalar;
    EXPECT_EQ(fit.log_likelihood, -std::numeric_limits<T>::infinity());
    for (const T r : fit.responsibilities) EXPECT_EQ(r, T(0));
    for (const auto l : fit.labels) EXPECT_EQ(l, 0u);
    EXPECT_EQ(fit.weights, std::vector<T>(k, T(1) / static_cast<T>(k)));
    const auto km = kmeans::kmeans(leaves, k, 50, 1, seed);
    for (std::size_t c = 0; c < k; ++c) {
        EXPECT_EQ(fit.means[c], std::vector<T>(km.center(c).begin(), km.center(c).end()));
    }
}

// Per dimension, in double, the variance of everything the leaves with labels[i] = group summarise about `centre`:
// their within-leaf variances plus the spread of their means, mass-weighted.
template <class F>
std::vector<double> group_variances(std::span<const F> leaves, std::span<const std::size_t> labels, std::size_t group,
                                    std::span<const typename F::Scalar> centre) {
    const std::size_t d = centre.size();
    double mass = 0;
    std::vector<double> var(d, 0.0);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        if (labels[i] != group) continue;
        mass += leaves[i].w;
        const auto within = leaves[i].second_moment().diagonal(d);
        for (std::size_t t = 0; t < d; ++t) {
            const double diff = static_cast<double>(leaves[i].mean[t]) - static_cast<double>(centre[t]);
            var[t] += leaves[i].w * (diff * diff + static_cast<double>(within[t]));
        }
    }
    for (double& v : var) v /= mass;
    return var;
}

// Leaves laid out block after block (`per_block` each) come out as one pure cluster per block, every block its own.
inline void expect_pure_blocks(const std::vector<std::uint64_t>& labels, std::size_t blocks, std::size_t per_block) {
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < per_block; ++i) EXPECT_EQ(labels[b * per_block + i], labels[b * per_block]);
        for (std::size_t o = 0; o < b; ++o) EXPECT_NE(labels[b * per_block], labels[o * per_block]);
    }
}

}  // namespace sorvan::checks
