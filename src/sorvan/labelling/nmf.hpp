#pragma once
// Leaf projection: the factorisations that reduce the matrix of leaf centroids before a head clusters it.
//
// `randomized_svd` gives the leading singular triplets of a dense matrix from a Gaussian sketch with two power
// iterations. `weighted_nmf` (Frobenius loss, HALS sweeps) and `weighted_nmf_kl` (generalised Kullback-Leibler
// loss, multiplicative updates) give non-negative codes W and parts H with W H close to the clipped matrix; both
// start from `nndsvdar` and end in the canonical order of `canonicalize`. `residual` is the squared error from
// which the reported reconstruction error is formed.
//
// Every routine exists for float and double and computes in that precision (the Gaussian and uniform draws are
// formed in double and then rounded). Sums start from zero and run in increasing index order; the parallel maps
// write one slot per index and any reduction over the slots runs afterwards in index order, so no result depends
// on the number of worker threads. Numerical trouble is absorbed by floors and never reported.
//
// The floors, tolerances and the start's fill are plain numbers, and the factors of an NMF carry the square root
// of the data's unit, so the two factorisations first bring their matrix to unit scale (`to_unit_scale`): the
// largest value times an exact power of two lies in [1, 2), every power-of-two multiple of a matrix is factorised
// alike, and the codes are scaled back. `randomized_svd` and `nndsvdar` take the matrix as it is.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../base/linalg.hpp"

namespace sorvan::nmf {

using linalg::Matrix;

// Tags of the seeded streams: the sketch of the randomized SVD and the fill of the NNDSVDar start.
inline constexpr std::uint64_t SVD_SEED_TAG = 0x5eed05bdULL;
inline constexpr std::uint64_t FILL_SEED_TAG = 0xf1115ca1e0ULL;

// k singular triplets in descending order of value: values[t] >= 0, left row t (n values) and right row t
// (d values) belong to it. Components at or below the rank cut-off come back as zeros.
template <std::floating_point T>
struct Svd {
    std::vector<T> values;
    Matrix<T> left;   // k x n
    Matrix<T> right;  // k x d
};

// A non-negative factor pair: W holds one row of r codes per row of the matrix, H one row of d values per part.
template <std::floating_point T>
struct Factors {
    Matrix<T> w;  // n x r
    Matrix<T> h;  // r x d
};

template <std::floating_point T>
struct Nmf;

// Multiplies every value by 2^e, exactly while the results stay normal numbers of T.
template <std::floating_point T>
void scale_by_power_of_two(std::span<T> values, int e);

// Multiplies finite `values` by the power of two 2^-e that puts their largest magnitude in [1, 2), exactly, and
// returns e, which scale_by_power_of_two takes to bring results back to the values' unit. 0, with nothing scaled,
// when every value is zero.
template <std::floating_point T>
int to_unit_scale(std::span<T> values);

// The min(r, n, d) leading singular triplets of x (n >= 1 rows of d values, finite): a sketch of width
// min(d, n, r + 10) from the stream seed ^ SVD_SEED_TAG, two power iterations, and the exact eigen-decomposition of
// the sketch's small Gram matrix. With r + 10 >= min(n, d) the values are those of x up to rounding. Signs follow
// from the sketch and are not normalised. A NaN eigenvalue (only from non-finite input) is a program fault.
template <std::floating_point T>
inline Svd<T> randomized_svd(const Matrix<T>& x, std::size_t r, std::uint64_t seed) {
    return Nmf<T>::randomized_svd(x, r, seed);
}

// The NNDSVDar start of rank k for a non-negative matrix x (n >= 1 rows): each singular triplet becomes one
// non-negative rank-one term by its dominant sign pattern, then every entry that is still <= 0 is replaced by a
// uniform value in [0, scale), scale = max(mean of x, 1e-8) x 0.01, drawn from the stream seed ^ FILL_SEED_TAG.
template <std::floating_point T>
inline Factors<T> nndsvdar(const Matrix<T>& x, std::size_t k, std::uint64_t seed) {
    return Nmf<T>::nndsvdar(x, k, seed);
}

// Rescales every row of H to unit length (rows of norm <= 1e-12 stay as they are; the scale moves into W's
// column) and orders the components by descending energy (the squared norm of W's column), ties in index order,
// NaN energies last.
template <std::floating_point T>
inline void canonicalize(Matrix<T>& w, Matrix<T>& h) {
    Nmf<T>::canonicalize(w, h);
}

// Minimises sum_i w_i |x_i+ - code_i H|^2 (x+ the row clipped at 0, negative or NaN weights counting as 0) by HALS
// on the rows scaled by sqrt(w_i), with r = max(1, min(d, rank, n)) components, at most max_iter iterations
// (0 counts as 1), stopping once one iteration changes the factors by at most 1e-4 times the first iteration's
// change, all on the weighted rows brought to unit scale. Returns the codes on the unweighted scale and in the
// data's unit (zeros for a row with sqrt(w_i) <= 1e-10) and the canonical H.
template <std::floating_point T>
inline Factors<T> weighted_nmf(const Matrix<T>& x, std::span<const T> weights, std::size_t rank, std::size_t max_iter,
                               std::uint64_t seed) {
    return Nmf<T>::weighted_nmf(x, weights, rank, max_iter, seed);
}

// The same factorisation under the generalised Kullback-Leibler divergence of x+ from W H, by multiplicative
// updates in which the weights enter only the update of H; stops when the divergence of the matrix brought to unit
// scale, checked after every fifth iteration, moved by at most 1e-4 x max(previous, 1). Returns W in the data's
// unit and the canonical H.
template <std::floating_point T>
inline Factors<T> weighted_nmf_kl(const Matrix<T>& x, std::span<const T> weights, std::size_t rank,
                                  std::size_t max_iter, std::uint64_t seed) {
    return Nmf<T>::weighted_nmf_kl(x, weights, rank, max_iter, seed);
}

// The generalised Kullback-Leibler divergence of x (n rows) from W H over the first d columns, unweighted; an
// entry of x at or below 1e-10 counts as 0.
template <std::floating_point T>
inline T kl_divergence(const Matrix<T>& x, const Matrix<T>& w, const Matrix<T>& h, std::size_t d) {
    return Nmf<T>::kl_divergence(x, w, h, d);
}

// The squared Frobenius norm of x - W H over the first d columns of x's n rows; W needs n rows of at least as many
// values as H has rows. Rows are summed on the pool and added in row order.
template <std::floating_point T>
inline T residual(const Matrix<T>& x, const Matrix<T>& w, const Matrix<T>& h, std::size_t d) {
    return Nmf<T>::residual(x, w, h, d);
}

// The factorisation steps above, compiled once per precision in nmf.cpp; the free functions forward to them.
template <std::floating_point T>
struct Nmf {
    static Svd<T> randomized_svd(const Matrix<T>& x, std::size_t r, std::uint64_t seed);
    static Factors<T> nndsvdar(const Matrix<T>& x, std::size_t k, std::uint64_t seed);
    static void canonicalize(Matrix<T>& w, Matrix<T>& h);
    static Factors<T> weighted_nmf(const Matrix<T>& x, std::span<const T> weights, std::size_t rank,
                                   std::size_t max_iter, std::uint64_t seed);
    static Factors<T> weighted_nmf_kl(const Matrix<T>& x, std::span<const T> weights, std::size_t rank,
                                      std::size_t max_iter, std::uint64_t seed);
    static T kl_divergence(const Matrix<T>& x, const Matrix<T>& w, const Matrix<T>& h, std::size_t d);
    static T residual(const Matrix<T>& x, const Matrix<T>& w, const Matrix<T>& h, std::size_t d);
};

namespace detail {

// Rows per chunk of the W-transpose Y product; fixed so that the chunk sums do not depend on the pool.
inline constexpr std::size_t WT_X_CHUNK = 64;

// W^T Y (r x d): each chunk of WT_X_CHUNK rows sums its own partial, exact zeros of W skipped, and the partials are
// added in chunk order.
template <std::floating_point T>
Matrix<T> wt_x(const Matrix<T>& w, const Matrix<T>& y);

// Modified Gram-Schmidt, one pass, over the columns of y in place; a column whose remaining norm is at most 1e-12
// (absolute) or NaN becomes zero.
template <std::floating_point T>
void orthonormalize_columns(Matrix<T>& y);

}  // namespace detail

}  // namespace sorvan::nmf
