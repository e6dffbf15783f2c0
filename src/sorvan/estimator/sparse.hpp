#pragma once
// The estimator's forms for rows in CSR form: stream them, fit them, label them.
//
// CSR rows go into the double-precision tree one dense row at a time, so dense and CSR chunks of one width may mix
// in one tree. Whole batches go straight from streaming to finalisation: no leaf refits, no refinement, and the
// tree's own automatic balancing instead of a second build. Nothing here runs through the host's `unlocked`.

#include <cstdint>
#include <vector>

#include "../base/expected.hpp"
#include "../labelling/sparse.hpp"
#include "estimator.hpp"
#include "life_cycle.hpp"

namespace sorvan::estimator {

// Checks the rows against the estimator, then ages or creates the tree and inserts them; whole batches in canonical
// order when the estimator asks for it. Every check comes before the first change.
Status stream_csr(Estimator& e, const sparse::Csr& csr, bool partial);

// partial_fit_csr: the rows streamed into the tree.
inline Status partial_fit_csr(Estimator& e, const sparse::Csr& csr) {
    return write(e, [&] { return stream_csr(e, csr, true); });
}

// The labels of the rows, by the point rule when there is one, else by their leaf entries' labels.
Expected<std::vector<std::int64_t>> predict_csr(const Estimator& e, const sparse::Csr& csr);

// Each row's leaf entry by the prediction route, for the warnings of a finalisation of these rows.
pipeline::LeafOfRows leaf_of_csr_rows(const Estimator& e, const sparse::Csr& csr);

// fit on CSR rows. A refused or stopped call leaves the estimator as it was (aside).
template <Host H>
Status fit_csr(Estimator& e, const sparse::Csr& csr, H& host) {
    return aside(e, host, [&](auto& heeding) -> Status {
        if (Status st = stream_csr(e, csr, false); !st) return st;
        return finalize(e, heeding, leaf_of_csr_rows(e, csr));
    });
}

template <Host H>
Expected<std::vector<std::int64_t>> fit_predict_csr(Estimator& e, const sparse::Csr& csr, H& host) {
    return aside(e, host, [&](auto& heeding) -> Expected<std::vector<std::int64_t>> {
        if (Status st = stream_csr(e, csr, false); !st) return Error{st.error()};
        if (Status st = finalize(e, heeding, leaf_of_csr_rows(e, csr)); !st) return Error{st.error()};
        return predict_csr(e, csr);
    });
}

}  // namespace sorvan::estimator
