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

#include "../../base/fault.hpp"
#include "../../base/kernels.hpp"
#include "../../base/linalg.hpp"
#include "../../labelling/mixture.hpp"
#include "../../base/pool.hpp"
#include "../../base/random.hpp"
#include "covariance.hpp"
#include "../gmm.hpp"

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

// q directions (rows of d values) stored column by column, so that their q dot products with one vector run side by
// side: each still the sum covariance::dot gives, in index order from +0, where one sum waits on every addition.
template <std::floating_point T>
class Columns {
public:
    Columns() = default;
    explicit Columns(const linalg::Matrix<T>& v) : q_(v.rows()), d_(v.cols()), values_(v.rows() * v.cols()) {
        for (std::size_t a = 0; a < q_; ++a) {
            for (std::size_t t = 0; t < d_; ++t) values_[t * q_ + a] = v(a, t);
        }
    }

    // out[a] = v_a . x over the shorter of the two, for every a < q.
    void dots(std::span<const T> x, T* out) const noexcept {
        std::fill(out, out + q_, T(0));
        const std::size_t len = std::min(d_, x.size());
        for (std::size_t t = 0; t < len; ++t) {
            const T xt = x[t];
            const T* col = values_.data() + t * q_;
            for (std::size_t a = 0; a < q_; ++a) out[a] = out[a] + col[a] * xt;
        }
    }

private:
    std::size_t q_ = 0;
    std::size_t d_ = 0;
    std::vector<T> values_;
};

// The products of leaf i with a component's directions V (q rows of d), S_i V, into *out (q x d), and their
// within-leaf contraction sum over a, then b, of minv[a][b] (v_b . out_a), summed from +0. A leaf whose moment is zero
// throughout makes every product +0 and the contraction +0 when V and minv are finite: then nothing is written and
// `zero` is set (`out` may then be null).
template <std::floating_point T>
T within_products(const covariance::LeafMoments<T>& leaves, std::size_t i, const linalg::Matrix<T>& v, bool v_finite,
                  const linalg::Matrix<T>& minv, bool minv_finite, linalg::Matrix<T>* out, char& zero) {
    zero = v_finite && minv_finite && leaves.zeros_of(i) == covariance::MomentZeros::All;
    if (zero) return T(0);
    require(out != nullptr, "within_products: no room for the products of a leaf");
    if (out->rows() != v.rows() || out->cols() != v.cols()) *out = linalg::Matrix<T>(v.rows(), v.cols());
    std::fill(out->values().begin(), out->values().end(), T(0));
    covariance::add_mul_rows<T>(leaves, i, v, v_finite, T(1), *out);
    const std::size_t q = v.rows();
    T u = T(0);
    for (std::size_t a = 0; a < q; ++a) {
        for (std::size_t b = 0; b < q; ++b) u = u + minv(a, b) * covariance::dot<T>(v[b], (*out)[a]);
    }
    return u;
}

// The E-step sums of one iteration that both heads keep, per component: the mass, the mass-weighted sum of the leaf
// means and of the leaf products (q rows of d, S_i applied to the component's directions).
template <std::floating_point T>
struct Sums {
    std::vector<T> mass;
    std::vector<T> mean_sums;             // k rows of d
    std::vector<linalg::Matrix<T>> rows;  // k matrices of q rows of d

    Sums(std::size_t k, std::size_t q, std::size_t d)
        : mass(k, T(0)), mean_sums(k * d, T(0)), rows(k, linalg::Matrix<T>(q, d)) {}
};

// The per-leaf work of an E-step is worth running in parallel from this many multiply-adds (n k (q + 2) d).
inline constexpr std::size_t PARALLEL_MIN_WORK = std::size_t{1} << 18;
// The most products (values) one block of leaves keeps between its scores and its sums.
inline constexpr std::size_t BLOCK_PRODUCTS = std::size_t{1} << 19;

// One E-step over the leaves, with the M-step sums of every leaf, in blocks of leaves:
// - every leaf of the block: score(i, scratch, products, zero, scores) writes the leaf's k scores and, for each
//   component j, its products S_i V_j into products[j] or sets zero[j] when they are all +0 (within_products);
//   then the posteriors of the scores into row i of `resp` (gmm::normalise_scores), which returns the leaf's
//   log-sum-exp. Leaves are independent: they run in parallel when the work is large, each piece with its own
//   scratch from make_scratch();
// - in leaf order: ll = ll + weigh(i, log-sum-exp), from +0;
// - every component j (in parallel when the work is large), over the block's leaves in order with c = r_ij w_i:
//   mass += c, mean sum += c m_i, rows += c products (which adds nothing for +0 products unless c is not finite),
//   then extra(j, i, c, zero) for the head's own sums.
// Each sum thus runs over the leaves in leaf order, whatever the blocks and the threads. `zero_only` says no leaf
// needs its products kept (every moment zero throughout, every V and minv finite): then one block holds every leaf.
template <std::floating_point T, class MakeScratch, class Score, class Weigh, class Extra>
T e_step(const covariance::LeafMoments<T>& leaves, std::size_t k, std::size_t q, bool zero_only,
         std::vector<T>& resp, Sums<T>& sums, MakeScratch&& make_scratch, Score&& score, Weigh&& weigh,
         Extra&& extra) {
    const std::size_t n = leaves.size();
    const std::size_t d = leaves.d;
    const bool parallel = n * k * (q + 2) * d >= PARALLEL_MIN_WORK;
    const std::size_t per_leaf = std::max<std::size_t>(1, k * q * d);
    const std::size_t block =
        zero_only ? std::max<std::size_t>(n, 1) : std::max<std::size_t>(1, BLOCK_PRODUCTS / per_leaf);
    std::vector<linalg::Matrix<T>> products(zero_only ? 0 : std::min(block, n) * k);
    std::vector<char> zero(std::min(block, n) * k, 1);
    std::vector<T> lse(std::min(block, n));
    T ll = T(0);
    for (std::size_t b0 = 0; b0 < n; b0 += block) {
        const std::size_t b1 = std::min(n, b0 + block);
        const auto score_leaves = [&](std::size_t begin, std::size_t end) {
            auto scratch = make_scratch();
            std::vector<T> scores(k);
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t slot = (i - b0) * k;
                score(i, scratch, zero_only ? nullptr : products.data() + slot, zero.data() + slot, scores.data());
                lse[i - b0] = gmm::normalise_scores<T>(scores, resp.data() + i * k);
            }
        };
        if (parallel) {
            constexpr std::size_t piece = 32;
            pool::for_each((b1 - b0 + piece - 1) / piece, [&](std::size_t p) {
                score_leaves(b0 + p * piece, std::min(b1, b0 + (p + 1) * piece));
            });
        } else {
            score_leaves(b0, b1);
        }
        for (std::size_t i = b0; i < b1; ++i) ll = ll + weigh(i, lse[i - b0]);
        const auto add_component = [&](std::size_t j) {
            T* fj = sums.mean_sums.data() + j * d;
            T* sj = sums.rows[j].data();
            const std::size_t size = sums.rows[j].values().size();
            for (std::size_t i = b0; i < b1; ++i) {
                const T c = resp[i * k + j] * leaves.weights[i];
                sums.mass[j] = sums.mass[j] + c;
                kernels::add_scaled<T>(fj, leaves.mean(i).data(), c, d);
                const std::size_t slot = (i - b0) * k + j;
                if (zero[slot]) {
                    if (!std::isfinite(c)) {
                        for (std::size_t x = 0; x < size; ++x) sj[x] = sj[x] + c * T(0);
                    }
                } else {
                    kernels::add_scaled<T>(sj, products[slot].data(), c, size);
                }
                extra(j, i, c, zero[slot] != 0);
            }
        };
        if (parallel) {
            pool::for_each(k, add_component);
        } else {
            for (std::size_t j = 0; j < k; ++j) add_component(j);
        }
    }
    return ll;
}

// The between-leaf part of every component scatter about the new means: for each leaf i and component j in order
// with c = w_i r_ij above 0 (a NaN c is not skipped) and e = m_i - mu_j, spread(j, c, e) adds the head's own
// spread term, and row a of `rows[j]` gains g e with g = (row a of dirs[j] . e) c unless g is exactly 0. Each
// component's sums run over the leaves in order; the components run in parallel when the work is large.
template <std::floating_point T, class Spread>
void add_between_leaf(const covariance::LeafMoments<T>& leaves, std::span<const T> resp, std::span<const T> means,
                      const std::vector<Columns<T>>& dirs, std::size_t q, std::vector<linalg::Matrix<T>>& rows,
                      Spread&& spread) {
    const std::size_t d = leaves.d;
    const std::size_t k = dirs.size();
    const auto component = [&](std::size_t j) {
        std::vector<T> scratch(d);
        std::vector<T> g(q);
        const T* mu = means.data() + j * d;
        linalg::Matrix<T>& rj = rows[j];
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            const T c = leaves.weights[i] * resp[i * k + j];
            if (c <= T(0)) continue;
            const std::span<const T> mi = leaves.mean(i);
            for (std::size_t t = 0; t < d; ++t) scratch[t] = mi[t] - mu[t];
            spread(j, c, std::span<const T>(scratch));
            dirs[j].dots(scratch, g.data());
            for (std::size_t a = 0; a < rj.rows(); ++a) {
                const T ga = g[a] * c;
                if (ga == T(0)) continue;
                kernels::add_scaled<T>(rj[a].data(), scratch.data(), ga, d);
            }
        }
    };
    if (leaves.size() * k * (q + 2) * d >= PARALLEL_MIN_WORK) {
        pool::for_each(k, component);
    } else {
        for (std::size_t j = 0; j < k; ++j) component(j);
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
