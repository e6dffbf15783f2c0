#pragma once
// The canonical row order: an order of the rows that depends only on the multiset of rows, so that a tree built
// by inserting rows in this order does not depend on the order of the caller's array.
//
// Rows are projected to 8 coordinates by one fixed Gaussian projection, each coordinate is quantised to 8 bits
// over its range, the bits are interleaved into a Morton key, and rows sort by key, equal keys by their values.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../base/expected.hpp"

namespace sorvan::order {

// Start state of the projection's generator: the matrix depends on the dimension alone.
inline constexpr std::uint64_t CANONICAL_SEED = 0x3F5A92D6B81C4E07ULL;
inline constexpr std::size_t PROJECTED_DIMS = 8;

using Permutation = std::vector<std::uint32_t>;

// Rows are n runs of d values in one row-major buffer (at least n*d values).
template <class T>
Expected<Permutation> canonical_permutation(std::span<const T> rows, std::size_t n, std::size_t d);

// The same order for rows in CSR form (the caller has validated pointers and column range).
Expected<Permutation> canonical_permutation_csr(std::span<const double> data, std::span<const std::int64_t> indices,
                                                std::span<const std::int64_t> indptr, std::size_t n_features);

// The bytes canonical_permutation (scalar: sizeof(T)) or, at scalar 0, canonical_permutation_csr takes at its
// peak on n rows of d columns: the permutation (4 bytes a row), each row's projection and its key (72 bytes a row)
// and the projection matrix (8 x d values in double precision, and in T as well for dense rows), and 1 MiB for small
// objects and the pages of its code. Only the permutation outlives the call.
double peak_bytes(std::size_t n, std::size_t d, std::size_t scalar);

// The peak of a call that puts its rows in the canonical order first, then takes `after` bytes holding the
// permutation: the order's own peak or what follows it, whichever is larger.
double peak_before(std::size_t n, std::size_t d, std::size_t scalar, double after);

namespace detail {
// The 8 x d projection matrix, row-major, in double precision.
std::vector<double> projection_matrix(std::size_t d);
}  // namespace detail

}  // namespace sorvan::order
