#pragma once
// Affinity graphs over leaf micro-clusters for the graph heads.
//
// Every leaf is linked to its nearest other leaves, the relation is made symmetric, and each link weighs
// exp(-d^2 / (sigma_a sigma_b)), a Gaussian whose width adapts to the local density at both ends (sigma is the
// distance to a leaf's 7th nearest neighbour). `knn_affinity_impl` builds the graph exactly from all pairwise
// squared distances, optionally widened by a log-Euclidean covariance term and a principal-subspace term;
// `knn_affinity_approx` builds it from the approximate kNN search of knn.hpp for leaf counts where n^2 distances
// are too many. `log_covariances` and `tangent_bases` prepare the two optional terms from leaf features.
//
// Results depend only on the inputs (and the seed of the approximate graph), whatever the number of threads.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../summary/feature.hpp"
#include "../../base/linalg.hpp"

namespace sorvan::graph {

// Neighbours the exact graph gives each leaf at least, and the rank of the neighbour whose distance is the scale.
inline constexpr std::size_t MAX_NEIGHBOURS = 10;
inline constexpr std::size_t SCALE_RANK = 7;

// A link to a neighbour and its weight.
template <std::floating_point T>
struct Link {
    std::size_t node = 0;
    T weight = 0;
    bool operator==(const Link&) const = default;
};

// A weighted graph as one list of links per node, stored back to back: list i is links[offsets[i], offsets[i+1]).
// The affinity graphs are symmetric (j lists i with the same weight, bit for bit, as i lists j) and never link a
// node to itself.
template <std::floating_point T>
struct Adjacency {
    std::vector<std::size_t> offsets{0};
    std::vector<Link<T>> links;

    std::size_t size() const noexcept { return offsets.size() - 1; }
    std::span<const Link<T>> list(std::size_t i) const noexcept {
        return std::span<const Link<T>>(links).subspan(offsets[i], offsets[i + 1] - offsets[i]);
    }
    // Closes the list being filled: the links appended since the last call become the next node's list.
    void close_list() { offsets.push_back(links.size()); }
};

// An optional term of the exact graph's distance: one matrix per leaf and the weight of their squared difference.
template <std::floating_point T>
struct MatrixTerm {
    std::span<const linalg::Matrix<T>> matrices;
    T weight = 0;
};

template <std::floating_point T>
struct KnnGraph;

// The exact symmetric kNN affinity of n points (row-major, `dim` values each; n != 1), lists by ascending index.
// The squared distance of a and b is |m_a - m_b|^2, plus cov.weight times the squared Frobenius distance of the two
// covariance matrices, plus tangent.weight times max(r - |B_a^T B_b|_F^2, 0) for bases with r columns. Each point
// links to its k = min(10, max(4, n / 10), n - 1) nearest others (ties to the lower index) and to every point that
// links to it. A NaN distance is a program fault. Each pair is computed once, a block of rows at a time (on the
// worker pool for large n, polling for an interrupt per block), so memory grows as n x (neighbours + a block).
template <std::floating_point T>
inline Adjacency<T> knn_affinity_impl(std::span<const T> means, std::size_t n, std::size_t dim,
                                      const std::optional<MatrixTerm<T>>& cov = std::nullopt,
                                      const std::optional<MatrixTerm<T>>& tangent = std::nullopt) {
    return KnnGraph<T>::knn_affinity_impl(means, n, dim, cov, tangent);
}

// The approximate symmetric affinity of n points from knn::approximate_neighbours with k = 10 and the Euclidean
// distance between the points, lists by ascending distance (ties by index). The distances are double precision
// in both instances; float weights are formed in single precision from them.
template <std::floating_point T>
inline Adjacency<T> knn_affinity_approx(std::span<const T> means, std::size_t n, std::size_t dim, std::uint64_t seed) {
    return KnnGraph<T>::knn_affinity_approx(means, n, dim, seed);
}

// The neighbour graphs above, compiled once per precision in graph.cpp; the free functions forward to them.
template <std::floating_point T>
struct KnnGraph {
    static Adjacency<T> knn_affinity_impl(std::span<const T> means, std::size_t n, std::size_t dim,
                                          const std::optional<MatrixTerm<T>>& cov,
                                          const std::optional<MatrixTerm<T>>& tangent);
    static Adjacency<T> knn_affinity_approx(std::span<const T> means, std::size_t n, std::size_t dim,
                                            std::uint64_t seed);
};

template <class F>
struct LeafGeometry;

// Per leaf, log(C) with the covariance C = cov_dense() and every eigenvalue floored at max(1e-8 tr(C) / d, 1e-12)
// (1e-12 for a NaN or d = 0), in the leaves' precision. Leaves are independent; large summaries use the pool.
template <class F>
inline std::vector<linalg::Matrix<typename F::Scalar>> log_covariances(std::span<const F> leaves) {
    return LeafGeometry<F>::log_covariances(leaves);
}

// Per leaf, the d x min(r, d) matrix whose columns are the eigenvectors of cov_dense() for its r largest eigenvalues
// (ties to the lower index; a NaN eigenvalue keeps its place), r = rank with 0 taken as 1 and at most max(d, 1).
template <class F>
inline std::vector<linalg::Matrix<typename F::Scalar>> tangent_bases(std::span<const F> leaves, std::uint64_t rank) {
    return LeafGeometry<F>::tangent_bases(leaves, rank);
}

// The leaf geometry above, compiled once per leaf kind in graph.cpp; the free functions forward to them.
template <class F>
struct LeafGeometry {
    static std::vector<linalg::Matrix<typename F::Scalar>> log_covariances(std::span<const F> leaves);
    static std::vector<linalg::Matrix<typename F::Scalar>> tangent_bases(std::span<const F> leaves, std::uint64_t rank);
};

}  // namespace sorvan::graph
