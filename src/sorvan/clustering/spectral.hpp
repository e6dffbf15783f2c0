#pragma once
// Spectral clustering of leaf means: a kNN affinity graph, its symmetric normalisation S = D^-1/2 W D^-1/2, the
// eigenvectors of S's k largest eigenvalues as an embedding, every embedding row scaled to unit length, and
// weighted k-means of the rows.
//
// The graph is exact up to EXACT_MAX_POINTS points and approximate beyond (graph.hpp). The embedding comes from a
// full Jacobi decomposition of S up to DENSE_MAX_POINTS points; beyond, from a block of k + 4 random vectors pushed
// to the top of the spectrum by a degree-12 Chebyshev filter and refined by Rayleigh-Ritz projection, at most 40
// times, never forming an n x n matrix. Labels depend only on the points, k, the k-means settings and the seed.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../summary/feature.hpp"
#include "head_fit.hpp"
#include "method.hpp"
#include "shared/graph.hpp"

namespace sorvan::spectral {

// Largest point count of the dense eigen-decomposition and of the exact affinity graph.
inline constexpr std::size_t DENSE_MAX_POINTS = 256;
inline constexpr std::size_t EXACT_MAX_POINTS = 2048;

// Iteration limits of the Chebyshev path.
inline constexpr std::size_t CHEBYSHEV_DEGREE = 12;
inline constexpr std::size_t CHEBYSHEV_MAX_ITERATIONS = 40;

// n rows of `width` values, row-major: row i holds entry i of the eigenvectors of the `width` largest eigenvalues,
// largest first. The Chebyshev path also reports how many iterations it ran and the last largest residual
// |S x - theta x| over the wanted Ritz pairs.
template <std::floating_point T>
struct Embedding {
    std::vector<T> values;
    std::size_t width = 0;
    std::size_t iterations = 0;
    T residual = 0;
};

template <std::floating_point T>
struct Spectral;

// The eigenvectors of the k largest eigenvalues of the symmetric matrix whose row i is list i of `s` (a later
// pair for the same column replaces an earlier one), by one Jacobi decomposition. Equal eigenvalues keep the lower
// index first; a NaN eigenvalue is a program fault. 2 <= k < n.
template <std::floating_point T>
inline Embedding<T> dense_top_eigenvectors(const graph::Adjacency<T>& s, std::size_t k) {
    return Spectral<T>::dense_top_eigenvectors(s, k);
}

// The same eigenvectors by Chebyshev-filtered subspace iteration from a Gaussian start block drawn from
// seed ^ 0x9E3779B97F4A7C15; stops once every wanted residual is at most 1e-8 or after 40 iterations. The block's
// columns are filtered and multiplied on the worker pool, each column on its own, so the result does not depend on
// the threads.
template <std::floating_point T>
inline Embedding<T> chebyshev_top_eigenvectors(const graph::Adjacency<T>& s, std::size_t k, std::uint64_t seed) {
    return Spectral<T>::chebyshev_top_eigenvectors(s, k, seed);
}

// S = D^-1/2 W D^-1/2 in place: every weight w of list i to j becomes (w r_i) r_j with r_i = 1 / sqrt(degree_i),
// a degree below 1e-12 (or NaN) counting as 1e-12.
template <std::floating_point T>
inline void normalise(graph::Adjacency<T>& s) {
    Spectral<T>::normalise(s);
}

// The unit-length embedding rows of n points (row-major, `dim` values each), 2 <= k < n: the exact affinity up to
// EXACT_MAX_POINTS points, else the approximate one drawn from the seed; normalised; the dense eigenvectors up to
// DENSE_MAX_POINTS points, else the Chebyshev ones drawn from the seed; each row divided by its norm (at least
// 1e-12, so a zero row stays zero).
template <std::floating_point T>
inline Embedding<T> embed(std::span<const T> points, std::size_t n, std::size_t dim, std::size_t k,
                          std::uint64_t seed) {
    return Spectral<T>::embed(points, n, dim, k, seed);
}

// Labels of n points (row-major, `dim` values each) in k clusters: [0] for one point, all 0 for k < 2, 0 .. n - 1
// for k >= n, else the spectral clustering above with kmeans::kmeans(k, max_iter, n_init, seed) at the end.
template <std::floating_point T>
inline std::vector<std::size_t> spectral_core_alpha(std::span<const T> points, std::size_t n, std::size_t dim,
                                                    std::size_t k, std::size_t max_iter, std::size_t n_init,
                                                    std::uint64_t seed) {
    return Spectral<T>::spectral_core_alpha(points, n, dim, k, max_iter, n_init, seed);
}

// The functions above, compiled in spectral.cpp.
template <std::floating_point T>
struct Spectral {
    static Embedding<T> dense_top_eigenvectors(const graph::Adjacency<T>& s, std::size_t k);
    static Embedding<T> chebyshev_top_eigenvectors(const graph::Adjacency<T>& s, std::size_t k, std::uint64_t seed);
    static void normalise(graph::Adjacency<T>& s);
    static Embedding<T> embed(std::span<const T> points, std::size_t n, std::size_t dim, std::size_t k,
                              std::uint64_t seed);
    static std::vector<std::size_t> spectral_core_alpha(std::span<const T> points, std::size_t n, std::size_t dim,
                                                        std::size_t k, std::size_t max_iter, std::size_t n_init,
                                                        std::uint64_t seed);
};

template <class F>
struct SpectralLeaves;

// The spectral head on leaf features: their means only, k = n_clusters or 2 when it is 0 (not capped at the leaf
// count), max_iter and n_init as the dispatch settled them. No leaves is the program fault
// "spectral needs at least one feature".
template <class F>
inline std::vector<std::size_t> fit_leaves(std::span<const F> leaves, std::uint64_t n_clusters, std::uint64_t max_iter,
                                           std::uint64_t n_init, std::uint64_t seed) {
    return SpectralLeaves<F>::fit_leaves(leaves, n_clusters, max_iter, n_init, seed);
}

// The function above, compiled in spectral.cpp.
template <class F>
struct SpectralLeaves {
    static std::vector<std::size_t> fit_leaves(std::span<const F> leaves, std::uint64_t n_clusters,
                                               std::uint64_t max_iter, std::uint64_t n_init, std::uint64_t seed);
};

// The spectral head: `fit_leaves` with the caller's n_clusters as given (2 for n_clusters = 0). Labels only.
struct SpectralHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves, const model::HeadSettings& s,
                                                  const Method::Spectral& method);
};

}  // namespace sorvan::spectral
