#pragma once
// What the two low-rank mixture heads share (MPPCA in mppca.hpp, MFA in mfa.hpp): the model state between EM
// iterations, the fitted record, the run from a start to that record, and the pieces of the E- and M-steps whose
// arithmetic is the same in both. The heads differ in their noise (one variance per component, or one per
// dimension) and in the algebra of their q x q systems. Every sum runs in index order from +0.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../linalg.hpp"
#include "../mixture.hpp"
#include "../random.hpp"
#include "covariance.hpp"
#include "gmm.hpp"

namespace sorvan::low_rank {

// The model state between iterations.
template <std::floating_point T>
struct Params {
    std::vector<T> weights;                   // k
    std::vector<T> means;                     // k rows of d values, row-major
    std::vector<linalg::Matrix<T>> loadings;  // k matrices of q loading vectors (rows) of d values
    std::vector<T> noise;                     // one variance per component, or k rows of d
};

// One EM fit. The parameters and the mixture belong to the last M-step; the responsibilities, labels and
// log-likelihood to the E-step before it.
template <std::floating_point T, class Noise>
struct Fit {
    std::vector<std::uint64_t> labels;  // per leaf: the first component with the largest responsibility
    std::vector<T> responsibilities;    // n rows of k posteriors, row-major, leaf order
    std::vector<T> weights;             // k mixing weights
    std::vector<std::vector<T>> means;  // k rows of d values
    std::vector<linalg::Matrix<T>> loadings;  // per component q loading vectors (rows) of d values
    Noise noise;
    Mixture mixture;       // built from weights, means, loadings and noise
    T log_likelihood = 0;  // leaf-weighted, from the last E-step; -inf when no iteration ran

    std::size_t k() const noexcept { return weights.size(); }
    std::span<const T> responsibility_row(std::size_t i) const noexcept {
        return std::span<const T>(responsibilities).subspan(i * k(), k());
    }
};

// Fills `basis` (q rows of d) with standard normal deviates from `rng`, row after row (each drawn in double and
// rounded to T), and orthonormalises the rows: the random start of one component's directions.
template <std::floating_point T>
void random_basis(SplitMix64& rng, linalg::Matrix<T>& basis) {
    for (T& v : basis.values()) v = static_cast<T>(rng.normal());
    linalg::orthonormalize(basis.values(), basis.rows(), basis.cols());
}

// The two entry points of a head over the leaves, after the faults of gmm::check_components: one run
// run(prepared, seed) on prepare(leaf moments), or n_init such runs seeded seed + r through best_of_restarts on one
// shared preparation (each restart equals the single run with its seed).
template <class F, class Prepare, class Run>
auto fit_once(std::span<const F> leaves, std::uint64_t k, std::uint64_t seed, Prepare&& prepare, Run&& run) {
    gmm::check_components(k, leaves.size());
    return run(prepare(covariance::leaf_moments(leaves)), seed);
}

template <class F, class Prepare, class Run>
auto fit_restarts(std::span<const F> leaves, std::uint64_t k, std::uint64_t n_init, std::uint64_t seed,
                  Prepare&& prepare, Run&& run) {
    gmm::check_components(k, leaves.size());
    const auto prepared = prepare(covariance::leaf_moments(leaves));
    return best_of_restarts(
        n_init, seed, [&](std::uint64_t s) { return run(prepared, s); },
        [](const auto& fit) { return gmm::sound_log_likelihood(fit); });
}

// A run from its start over n leaves: iteration(params, responsibilities) (one E-step and M-step, returning the
// E-step's log-likelihood) until the log-likelihood settles or max_iter iterations ran, then the record: labels
// from the responsibilities, means as rows, and finish(fit, params, loading rows) for the noise and the mixture.
template <class FitT, std::floating_point T, class Iteration, class Finish>
FitT run(Params<T> params, std::size_t n, std::uint64_t max_iter, Iteration&& iteration, Finish&& finish) {
    const std::size_t k = params.weights.size();
    const std::size_t d = k == 0 ? 0 : params.means.size() / k;
    std::vector<T> resp(n * k, T(0));
    const T ll = gmm::iterate_until_settled<T>(max_iter, [&] { return iteration(params, resp); });
    FitT out;
    out.labels = gmm::first_max_labels<T>(resp, k);
    out.means = gmm::split_rows<T>(params.means, k, d);
    std::vector<Mixture::Rows<T>> loading_rows(k);
    for (std::size_t j = 0; j < k; ++j) loading_rows[j] = params.loadings[j].to_rows();
    finish(out, params, loading_rows);
    out.responsibilities = std::move(resp);
    out.weights = std::move(params.weights);
    out.loadings = std::move(params.loadings);
    out.log_likelihood = ll;
    return out;
}

// The E-step sums of one iteration that both heads keep, per component: the mass, the mass-weighted sum of the
// leaf means and of the leaf products (q rows of d, S_i applied to the component's directions). `products` holds
// the current leaf's products, one matrix per component, and `zero` tells which of them are all +0 and left unwritten.
template <std::floating_point T>
struct Sums {
    std::vector<T> mass;
    std::vector<T> mean_sums;             // k rows of d
    std::vector<linalg::Matrix<T>> rows;  // k matrices of q rows of d
    std::vector<linalg::Matrix<T>> products;
    std::vector<char> zero;

    Sums(std::size_t k, std::size_t q, std::size_t d)
        : mass(k, T(0)), mean_sums(k * d, T(0)), rows(k, linalg::Matrix<T>(q, d)),
          products(k, linalg::Matrix<T>(q, d)), zero(k, 0) {}

    // The products of leaf i with component j's directions V (q rows of d), S_i V, and their within-leaf
    // contraction sum over a, then b, of minv[a][b] (v_b . products_a), summed from +0. A leaf whose moment is zero
    // throughout makes every product +0 and the contraction +0 when V and minv are finite: then nothing is computed
    // and `zero[j]` is set.
    T add_products(const covariance::LeafMoments<T>& leaves, std::size_t i, std::size_t j,
                   const linalg::Matrix<T>& v, bool v_finite, const linalg::Matrix<T>& minv, bool minv_finite) {
        zero[j] = v_finite && minv_finite && leaves.zeros_of(i) == covariance::MomentZeros::All;
        if (zero[j]) return T(0);
        linalg::Matrix<T>& p = products[j];
        std::fill(p.values().begin(), p.values().end(), T(0));
        covariance::add_mul_rows<T>(leaves, i, v, v_finite, T(1), p);
        const std::size_t q = v.rows();
        T u = T(0);
        for (std::size_t a = 0; a < q; ++a) {
            for (std::size_t b = 0; b < q; ++b) u = u + minv(a, b) * covariance::dot<T>(v[b], p[a]);
        }
        return u;
    }

    // Leaf i once its responsibilities r are known, with c = r_j w for component j: mass += c, mean sum += c m,
    // rows += c products_j. Products that are all +0 add c times +0, which changes nothing unless c is not finite.
    void add_leaf(std::span<const T> r, T w, std::span<const T> m) {
        const std::size_t d = m.size();
        for (std::size_t j = 0; j < r.size(); ++j) {
            const T c = r[j] * w;
            mass[j] = mass[j] + c;
            T* fj = mean_sums.data() + j * d;
            for (std::size_t t = 0; t < d; ++t) fj[t] = fj[t] + c * m[t];
            T* sj = rows[j].data();
            const std::size_t size = rows[j].values().size();
            if (zero[j]) {
                if (std::isfinite(c)) continue;
                for (std::size_t x = 0; x < size; ++x) sj[x] = sj[x] + c * T(0);
                continue;
            }
            const T* pj = products[j].data();
            for (std::size_t x = 0; x < size; ++x) sj[x] = sj[x] + c * pj[x];
        }
    }
};

// The between-leaf part of every component scatter about the new means: for each leaf i and component j in order
// with c = w_i r_ij above 0 (a NaN c is not skipped) and e = m_i - mu_j, spread(j, c, e) adds the head's own
// spread term, and row a of `rows[j]` gains g e with g = (row a of dirs[j] . e) c unless g is exactly 0.
// `scratch` holds d values.
template <std::floating_point T, class Spread>
void add_between_leaf(const covariance::LeafMoments<T>& leaves, std::span<const T> resp, std::span<const T> means,
                      const std::vector<linalg::Matrix<T>>& dirs, std::vector<linalg::Matrix<T>>& rows,
                      std::vector<T>& scratch, Spread&& spread) {
    const std::size_t d = leaves.d;
    const std::size_t k = dirs.size();
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const std::span<const T> mi = leaves.mean(i);
        for (std::size_t j = 0; j < k; ++j) {
            const T c = leaves.weights[i] * resp[i * k + j];
            if (c <= T(0)) continue;
            const T* mu = means.data() + j * d;
            for (std::size_t t = 0; t < d; ++t) scratch[t] = mi[t] - mu[t];
            spread(j, c, std::span<const T>(scratch));
            linalg::Matrix<T>& rj = rows[j];
            for (std::size_t a = 0; a < rj.rows(); ++a) {
                const T g = covariance::dot<T>(dirs[j][a], scratch) * c;
                if (g == T(0)) continue;
                for (std::size_t t = 0; t < d; ++t) rj(a, t) = rj(a, t) + g * scratch[t];
            }
        }
    }
}

// The q x q solve of the loading update: column b of out is (L L^T)^-1 times column b of M, M given entry by
// entry as m_entry(a, b). Forward substitution forms each sum before subtracting it; back substitution subtracts
// its terms one at a time (`stepwise`) or forms their sum first.
template <std::floating_point T, class Entry>
void solve_columns(const linalg::Matrix<T>& l, Entry&& m_entry, bool stepwise, linalg::Matrix<T>& out) {
    const std::size_t q = l.rows();
    std::vector<T> forward(q);
    std::vector<T> back(q);
    for (std::size_t b = 0; b < q; ++b) {
        for (std::size_t a = 0; a < q; ++a) {
            T s = T(0);
            for (std::size_t c = 0; c < a; ++c) s = s + l(a, c) * forward[c];
            forward[a] = (m_entry(a, b) - s) / l(a, a);
        }
        for (std::size_t a = q; a-- > 0;) {
            T x = forward[a];
            T s = T(0);
            for (std::size_t c = a + 1; c < q; ++c) {
                if (stepwise) {
                    x = x - l(c, a) * back[c];
                } else {
                    s = s + l(c, a) * back[c];
                }
            }
            back[a] = (stepwise ? x : x - s) / l(a, a);
        }
        for (std::size_t a = 0; a < q; ++a) out(a, b) = back[a];
    }
}

// New loading vectors from the scatter rows Z (q rows of d) and the solved system X (q x q): row b is
// sum over a of X[a][b] Z[a], each entry summed in a order.
template <std::floating_point T>
void loadings_from(const linalg::Matrix<T>& z, const linalg::Matrix<T>& x, linalg::Matrix<T>& out) {
    const std::size_t q = z.rows();
    for (std::size_t b = 0; b < q; ++b) {
        for (std::size_t t = 0; t < z.cols(); ++t) {
            T acc = T(0);
            for (std::size_t a = 0; a < q; ++a) acc = acc + z(a, t) * x(a, b);
            out(b, t) = acc;
        }
    }
}

}  // namespace sorvan::low_rank
