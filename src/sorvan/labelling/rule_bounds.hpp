#pragma once
// What a fit can write into a point rule and beside it into the projection results, as bounds on their values, each
// derived from the code that writes them. The loader drops a rule holding a value beyond its bound, with the other
// clustering results (estimator_record.hpp), so a loaded rule labels rows as a fitted one does; every bound leaves
// room for rounding, so nothing a fit wrote is dropped.
//
//   power_exponent(x)            the least k with x <= 2^k
//   centre_exponent(limit)       the least k with 2 limit <= 2^k: centres of vectors whose coordinates lie below
//                                `limit` (Centers, Fuzzy, a projection's centre): the means of leaf means, or unit
//                                vectors; 1024 (finiteness alone) for an infinite limit
//   LORENTZ_EXPONENT             centres on the hyperboloid (Lorentz), whatever the rows
//   BASIS_EXPONENT               a projection's basis and its components
//   code_limit(basis, limit)     the bound of the codes an SVD projection gives rows below `limit`
//   first_beyond(values, k)      the first value that is not finite or lies beyond 2^k, or nothing

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sorvan::rule_bounds {

// The least k with x <= 2^k, for a positive finite x whose 2^k is a finite double; nothing otherwise.
std::optional<int> power_exponent(double x);

// Leaf means lie below bounds::row_limit<T>(dim), which the double-precision limit bounds in either precision; a
// head's centre is a leaf mean, a weighted mean of them (k-means, x-means, fuzzy c-means, the cluster statistics),
// a unit vector (spherical k-means), or a Lloyd sweep's mean of checked rows (`refine`). Twice the limit covers the
// rounding of the weighted sums.
int centre_exponent(double limit);

// A Lorentz centroid is a cluster sum S divided by its Lorentz norm h, kept only above hyperbolic::NORM_GUARD
// (1e-12 > 2^-40) with S0^2 - sum S_t^2 finite, so every |S_t| stays below sqrt(DBL_MAX) < 2^512; a seed is a leaf
// point made the same way, and the fallback is the base point (1, 0, ...).
inline constexpr int LORENTZ_EXPONENT = 552;

// A right singular vector of the randomized SVD is B^T v / sigma with sigma above sigma_max max(n, d) eps and
// |B^T v| at most sigma_max, so no entry exceeds 1 / eps (2^52 in double, 2^23 in single precision); the NMF
// components are rows scaled to unit length, or left below 1e-12. Twice 2^52 covers the rounding.
inline constexpr int BASIS_EXPONENT = 53;

// An SVD code is a row's centred values (each below twice the limit, the centre being a mean of rows) along a basis
// vector: below 2 limit times the vector's sum of magnitudes; twice that whatever the rounding, and never below the
// rows' own bound. (An NMF's codes are its fitted factor, which no such sum bounds: only finiteness holds there.)
double code_limit(const std::vector<std::vector<double>>& basis, double limit);

std::optional<double> first_beyond(std::span<const double> values, int k);

}  // namespace sorvan::rule_bounds
