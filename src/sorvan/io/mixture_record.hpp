#pragma once
// The record of a fitted mixture, which a posterior point rule holds.
//
// Written form: the map {logw, kernel}; the kernel is the one-pair map {family: body} with the body a map of the
// family's fields in declaration order (Diagonal {means, inv_var}, Full {means, chol}, Stationary {means, covs},
// Vmf and Watson {means, kappas}, LowRank {means, loads, m_chol, inv_noise}, FactorAnalysis {means, proj, m_chol,
// inv_noise}); each element of `covs` is {Ar: {phi, v}} or {Toeplitz: {chol, logdet}}. Every list goes out as held.
//
// Readers take that form, every body also as the array of its field values (read to its end), keys and names also
// as byte strings, and lists also as byte strings standing for their bytes. Reading compares no field with another:
// `check_loaded` does, against the dimension of the rows the mixture scores, before a loaded mixture is used.

#include <cstdint>
#include <optional>
#include <string>

#include "../labelling/mixture.hpp"
#include "error.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace sorvan::io {

void write_mixture(RecordWriter& w, const Mixture& mixture);

// The mixture map (tags in front dropped; any other item fails, expected "map").
Result<Mixture> read_mixture(RecordReader& r);

// The check of a loaded mixture against the vectors it scores, `dim` values each, every one below `limit` in
// magnitude: nothing when scoring reads only what is there and every number is one a fit writes, else
// "corrupt model: {what}" for the first shape, then the first value, that is not so.
//
// Shapes: at least one component; one entry per component in every per-component field; means, inverse variances,
// noise vectors and the rows of loadings and projections of `dim` values; Cholesky factors square and
// lower-triangular (`dim` x `dim`, or q x q for the q loading or projection rows of a low-rank or factor-analysis
// component); autoregressive covariances with a predictor of every order from 0 (row m of `phi` holding m
// coefficients) and one variance per order.
//
// Values, as the heads write them: log-weights finite, or -inf for a component no leaf took; variances, precisions,
// noise and the diagonal of every Cholesky factor above 0; means, levels and the entries of a covariance factor within
// what vectors below `limit` give (mixture::detail::Scale); unit directions with coordinates within +-2, von
// Mises-Fisher concentrations from 0 to 1e6 and Watson ones within +-1e4; every other number finite. A full
// covariance factor's diagonal is large enough that the substitution of a row below `limit` stays finite, and a
// low-rank factor `m_chol` factors the matrix its rows and noise give. The message
// names the field, the component and the value: "`inv_var` of mixture component 2 holds -1, not a positive finite
// number".
//
// A projected rule's inner mixture scores codes, so its `dim` is the number of basis vectors and its `limit` the
// codes' bound.
std::optional<std::string> check_loaded(const Mixture& mixture, std::uint64_t dim, double limit);

// The two halves of that check, for a loader that refuses a mixture of the wrong shape but drops one whose numbers
// no fit writes: the shapes ("corrupt model: {what}"), then, on a mixture of the right shape, the values ("{what}"
// alone).
std::optional<std::string> check_shape(const Mixture& mixture, std::uint64_t dim);
std::optional<std::string> check_values(const Mixture& mixture, double limit);

// The same for a mixture that scores rows of `dim` columns: `limit` is their bound (bounds::row_limit, the double
// one, which single-precision rows lie below too).
std::optional<std::string> check_loaded(const Mixture& mixture, std::uint64_t dim);

}  // namespace sorvan::io
