#pragma once
// What a fit can write into a point rule and beside it into the projection results, as magnitude bounds 2^k on
// their values, each derived from the code that writes them. The loader refuses a value beyond its bound, so a
// loaded rule labels rows as a fitted one does; every bound leaves room for rounding, so nothing a fit wrote is
// refused.
//
//   centre_exponent(dim)         centres of rows of `dim` columns (Centers, Fuzzy) and a projection's centre: the
//                                means of leaf means, or unit vectors
//   LORENTZ_EXPONENT             centres on the hyperboloid (Lorentz), whatever the rows
//   BASIS_EXPONENT               a projection's basis and its components
//   code_exponent(k, dim)        the centres of the codes of rows whose centres lie within 2^k, projected from `dim`
//                                columns
//   first_beyond(values, k)      the first value that is not finite or lies beyond 2^k, or nothing

#include <cstdint>
#include <optional>
#include <span>

namespace sorvan::rule_bounds {

// Leaf means lie below bounds::row_limit<T>(dim), which the double-precision limit bounds in either precision; a
// head's centre is a leaf mean, a weighted mean of them (k-means, x-means, fuzzy c-means, the cluster statistics),
// a unit vector (spherical k-means), or a Lloyd sweep's mean of checked rows (`refine`). Twice the limit covers the
// rounding of the weighted sums.
int centre_exponent(std::uint64_t dim);

// A Lorentz centroid is a cluster sum S divided by its Lorentz norm h, kept only above hyperbolic::NORM_GUARD
// (1e-12 > 2^-40) with S0^2 - sum S_t^2 finite, so every |S_t| stays below sqrt(DBL_MAX) < 2^512; a seed is a leaf
// point made the same way, and the fallback is the base point (1, 0, ...).
inline constexpr int LORENTZ_EXPONENT = 552;

// A right singular vector of the randomized SVD is B^T v / sigma with sigma above sigma_max max(n, d) eps and
// |B^T v| at most sigma_max, so no entry exceeds 1 / eps (2^52 in double, 2^23 in single precision); the NMF
// components are rows scaled to unit length, or left below 1e-12. Twice 2^52 covers the rounding.
inline constexpr int BASIS_EXPONENT = 53;

// A code is the sum over `dim` columns of (mean - centre) times a basis value: at most dim 2^(k + 1) 2^53, rounding
// included within a factor of two, and the inner rule's centres are means of codes (or unit vectors, or Lorentz
// centroids, bounded on their own).
int code_exponent(int k, std::uint64_t dim);

std::optional<double> first_beyond(std::span<const double> values, int k);

}  // namespace sorvan::rule_bounds
