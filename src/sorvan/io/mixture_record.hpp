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

// The check of a loaded mixture against the dimension of the rows it scores: nothing when scoring reads only what is
// there, else "corrupt model: {what}" for the first shape that is not so. It needs at least one component; one entry
// per component in every per-component field; means, inverse variances, noise vectors and the rows of loadings and
// projections of `dim` values; Cholesky factors square and lower-triangular (`dim` x `dim`, or q x q for the q
// loading or projection rows of a low-rank or factor-analysis component); autoregressive covariances with a
// predictor of every order from 0 (row m of `phi` holding m coefficients) and one variance per order. Values are not
// looked at. A projected rule's inner mixture scores codes, so its `dim` is the number of basis vectors.
std::optional<std::string> check_loaded(const Mixture& mixture, std::uint64_t dim);

}  // namespace sorvan::io
