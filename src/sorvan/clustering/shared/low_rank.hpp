#pragma once
// The low-rank mixture heads, MPPCA (mppca.hpp) and MFA (mfa.hpp), as one EM over a noise model: the model state
// between iterations, the fitted record, the view of the leaves every run reads, the start, the E- and M-steps,
// the restarts and the head (`Em`). The heads differ only in their noise (one variance per component, or one per
// dimension) and in the algebra of their q x q systems, which their noise model brings. Every sum runs in index
// order from +0.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../../base/fault.hpp"
#include "../../base/interrupt.hpp"
#include "../../base/kernels.hpp"
#include "../../base/linalg.hpp"
#include "../../labelling/mixture.hpp"
#include "../../base/pool.hpp"
#include "../../base/random.hpp"
#include "../../summary/feature.hpp"
#include "covariance.hpp"
#include "../gmm.hpp"
#include "../head_fit.hpp"
#include "../kmeans.hpp"
#include "../method.hpp"

namespace sorvan::low_rank {

// The model state between iterations.
template <std::floating_point T>
struct Params {
    std::vector<T> weights;                   // k
    std::vector<T> means;                     // k rows of d values, row-major
    std::vector<linalg::Matrix<T>> loadings;  // k matrices of q loading vectors (rows) of d values
    std::vector<T> noise;                     // one variance per component, or k rows of d
};

// The constants of one precision: a single-precision fit uses the floats nearest to them.
template <std::floating_point T>
struct Consts {
    static constexpr T floor_share = T(1e-6);   // noise floor, relative to the pooled variance
    static constexpr T excess_floor = T(1e-6);  // least excess of a whitened eigenvalue over 1 (no unit)
    static constexpr T rel_jitter = T(1e-9);    // first jitter of a failed factor, relative to the system's scale
    static constexpr T half = T(0.5);
    static constexpr T ln_2pi = static_cast<T>(LN_2PI);
};

// What every run on the same leaves reads: the leaf moments, per leaf the `width` values the noise model reads of
// its second moment (its trace, or its d diagonal entries), the pooled variance v_0 (from the traces) and the noise
// floor 1e-6 v_0. Tagged by the noise model, so that one head's leaves never reach the other's steps.
template <class Noise, std::floating_point T>
struct Leaves {
    covariance::LeafMoments<T> moments;
    std::vector<T> rooms;   // per leaf, the room of its posterior row (gmm::row_rooms)
    std::vector<T> values;  // n rows of `width`
    std::size_t width = 0;
    T v0 = 1;
    T floor = 0;

    std::span<const T> leaf(std::size_t i) const noexcept {
        return std::span<const T>(values).subspan(i * width, width);
    }
};

// One EM fit. The parameters and the mixture belong to the last M-step; the responsibilities, labels and
// log-likelihood to the E-step before it.
template <std::floating_point T, class Noise>
struct Fit {
    std::vector<std::uint64_t> labels;  // per leaf: the first component with the largest responsibility
    std::vector<T> responsibilities;    // n rows of k posteriors, row-major, leaf order; each sums to 1 within 1e-4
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
//   then the posteriors of the scores into row i of `resp` (gmm::normalise_scores with the leaf's room from
//   `rooms`), which returns the leaf's log-sum-exp. Leaves are independent: they run in parallel when the work is
//   large, each piece with its own scratch from make_scratch();
// - in leaf order: ll = ll + weigh(i, log-sum-exp), from +0;
// - every component j (in parallel when the work is large), over the block's leaves in order with c = r_ij w_i:
//   mass += c, mean sum += c m_i, rows += c products (which adds nothing for +0 products unless c is not finite),
//   then extra(j, i, c, zero) for the head's own sums.
// Each sum thus runs over the leaves in leaf order, whatever the blocks and the threads. `zero_only` says no leaf
// needs its products kept (every moment zero throughout, every V and minv finite): then one block holds every leaf.
// `products` holds the block's products from one E-step of a run to the next: made here, on the calling thread, the
// threads that fill them allocate nothing, and keep nothing of one run's products in their malloc arenas.
template <std::floating_point T, class MakeScratch, class Score, class Weigh, class Extra>
T e_step(const covariance::LeafMoments<T>& leaves, std::span<const T> rooms, std::size_t k, std::size_t q,
         bool zero_only, std::vector<T>& resp, std::vector<linalg::Matrix<T>>& products, Sums<T>& sums,
         MakeScratch&& make_scratch, Score&& score, Weigh&& weigh, Extra&& extra) {
    const std::size_t n = leaves.size();
    const std::size_t d = leaves.d;
    const bool parallel = n * k * (q + 2) * d >= PARALLEL_MIN_WORK;
    const std::size_t per_leaf = std::max<std::size_t>(1, k * q * d);
    const std::size_t block =
        zero_only ? std::max<std::size_t>(n, 1) : std::max<std::size_t>(1, BLOCK_PRODUCTS / per_leaf);
    if (const std::size_t slots = zero_only ? 0 : std::min(block, n) * k; products.size() < slots) {
        products.resize(slots, linalg::Matrix<T>(q, d));
    }
    std::vector<char> zero(std::min(block, n) * k, 1);
    std::vector<T> lse(std::min(block, n));
    T ll = T(0);
    for (std::size_t b0 = 0; b0 < n; b0 += block) {
        const std::size_t b1 = std::min(n, b0 + block);
        const auto score_leaves = [&](std::size_t begin, std::size_t end) {
            auto scratch = make_scratch();
            std::vector<T> scores(k);
            const interrupt::RowPolls polls(k * (q + 2) * d);
            for (std::size_t i = begin; i < end; ++i) {
                polls(i - begin + 1);
                const std::size_t slot = (i - b0) * k;
                score(i, scratch, zero_only ? nullptr : products.data() + slot, zero.data() + slot, scores.data());
                lse[i - b0] = gmm::normalise_scores<T>(scores, resp.data() + i * k, rooms[i]);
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
            const interrupt::RowPolls polls((q + 1) * d);
            for (std::size_t i = b0; i < b1; ++i) {
                polls(i - b0 + 1);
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
        const interrupt::RowPolls polls((q + 1) * d);
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            polls(i + 1);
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

// The EM of a low-rank mixture over its noise model `Noise`, which brings what differs between the heads:
// - `n_init` restarts, `loadings_tag` (XOR-ed into the seed to start the stream of the random loading bases),
//   `shape_fault` (the fault of parameters of the wrong shape) and `width(d)`, the noise values of one component
//   and the leaf values of one leaf (1 or d); `Record<T>`, the fitted noise;
// - `leaf_values(moment, d, out)`: appends the leaf's values to `out` and returns the moment's trace;
// - `Start<T>(leaves, q)`: the closed-form start of one k-means cluster: `begin()`, then `add(i, mu)` for each of
//   its leaves, then, for a cluster with positive mass, `fit(labels, j, mu, mass, basis, product, w, noise)` writes
//   the loadings and the noise row from the cluster's scatter and the random basis;
// - `Step<T>(leaves, params, q)`, the algebra of one iteration: `factor(j, m)` forms and factors the q x q matrix M,
//   `log_det(j, ln det M)` gives ln det Sigma, `dirs(j)` the directions the leaf products take, `residual(i, j, m_i,
//   mu_j, e, within)` the leaf's e = m_i - mu_j with the noise-weighted |e|^2 (returned) and tr(noise^-1 S_i)
//   (`within`), `scaled(j, v)` a Woodbury difference in units of the noise; its own sums gain `add_leaf(j, i, c)`
//   in the E-step and `add_spread(j, c, e)` between leaves, and `divide(j, mass)` turns them into averages; then
//   `skips(mass)`, the noise of a component without loadings (`noise_alone`), the entries of M and of the loading
//   system (`m_entry`, `system_entry`), the factor scale (`scale`), the back substitution (`stepwise`) and the
//   new noise from the new loadings (`noise_with`);
// - `finish(fit, params, loading rows, d)`: the fitted noise and the mixture.
template <class Noise>
struct Em {
    template <std::floating_point T>
    using Fit = low_rank::Fit<T, typename Noise::template Record<T>>;
    template <std::floating_point T>
    using Step = typename Noise::template Step<T>;

    template <std::floating_point T>
    static Leaves<Noise, T> prepare(covariance::LeafMoments<T> moments) {
        Leaves<Noise, T> out;
        out.width = Noise::width(moments.d);
        out.values.reserve(moments.size() * out.width);
        std::vector<T> traces;
        traces.reserve(moments.size());
        for (const SecondMoment<T>& s : moments.moments) {
            interrupt::poll_row(traces.size(), moments.d);
            traces.push_back(Noise::leaf_values(s, moments.d, out.values));
        }
        out.v0 = covariance::pooled_variance<T>(moments, traces);
        out.floor = Consts<T>::floor_share * out.v0;
        out.rooms = gmm::row_rooms<T>(std::span<const T>(moments.weights));
        out.moments = std::move(moments);
        return out;
    }

    // The start: k-means means (50 iterations, one restart, this seed), equal weights, and per k-means cluster the
    // noise model's closed form from a random orthonormal basis. A cluster without mass keeps v_0 as noise and
    // gets the random basis scaled to the square root of the floor. Every component draws its 2 q d uniforms,
    // mass or not, so its basis depends only on seed, j, q and d.
    template <class F>
    static Params<typename F::Scalar> start(std::span<const F> features,
                                            const Leaves<Noise, typename F::Scalar>& leaves, std::size_t k,
                                            std::size_t q, std::uint64_t seed) {
        using T = typename F::Scalar;
        using Matrix = linalg::Matrix<T>;
        const covariance::LeafMoments<T>& lm = leaves.moments;
        const std::size_t n = lm.size();
        const std::size_t d = lm.d;
        const std::size_t width = Noise::width(d);
        const auto km = kmeans::kmeans(features, k, 50, 1, seed);

        Params<T> p;
        p.weights.assign(k, T(1) / static_cast<T>(k));
        p.means.assign(km.centers.begin(), km.centers.begin() + static_cast<std::ptrdiff_t>(k * d));
        p.loadings.assign(k, Matrix(q, d));
        p.noise.assign(k * width, leaves.v0);

        SplitMix64 rng(seed ^ Noise::loadings_tag);
        const T root_floor = std::sqrt(leaves.floor);
        Matrix basis(q, d);
        Matrix product(q, d);
        typename Noise::template Start<T> cluster(leaves, q);
        for (std::size_t j = 0; j < k; ++j) {
            random_basis(rng, basis);
            const std::span<const T> mu(p.means.data() + j * d, d);
            T mass = T(0);
            cluster.begin();
            const interrupt::RowPolls polls((q + 1) * d);
            for (std::size_t i = 0; i < n; ++i) {
                if (km.labels[i] != j) continue;
                polls(i);
                mass = mass + lm.weights[i];
                cluster.add(i, mu);
            }
            Matrix& w = p.loadings[j];
            if (mass <= T(0)) {
                for (std::size_t e = 0; e < q * d; ++e) w.values()[e] = basis.values()[e] * root_floor;
                continue;
            }
            cluster.fit(km.labels, j, mu, mass, basis, product, w, p.noise.data() + j * width);
        }
        return p;
    }

    // One EM iteration: the E-step scores the leaves under `params`, writes the responsibilities (n rows of k) and
    // returns the log-likelihood; the M-step then replaces `params`. A component the noise model skips for its mass
    // keeps its mean, loadings and noise (its weight is 0 when the mass is).
    template <std::floating_point T>
    static T iterate(const Leaves<Noise, T>& leaves, Params<T>& params, std::vector<T>& responsibilities) {
        std::vector<linalg::Matrix<T>> products;
        return iterate(leaves, params, responsibilities, products);
    }

    // The same with the E-step's products kept by the run from one iteration to the next.
    template <std::floating_point T>
    static T iterate(const Leaves<Noise, T>& leaves, Params<T>& params, std::vector<T>& responsibilities,
                     std::vector<linalg::Matrix<T>>& products) {
        using C = Consts<T>;
        using Matrix = linalg::Matrix<T>;
        const covariance::LeafMoments<T>& lm = leaves.moments;
        const std::size_t n = lm.size();
        const std::size_t d = lm.d;
        const std::size_t k = params.weights.size();
        const std::size_t q = k == 0 ? 0 : params.loadings.front().rows();
        const std::size_t width = Noise::width(d);
        require(params.means.size() == k * d && params.loadings.size() == k && params.noise.size() == k * width,
                Noise::shape_fault);
        responsibilities.resize(n * k);

        // Component factors: M factored as it stands or with growing jitter, and norm = ln det Sigma + d ln 2 pi.
        Step<T> step(leaves, params, q);
        const T dim_term = static_cast<T>(d) * C::ln_2pi;
        std::vector<Matrix> chol(k);
        std::vector<Matrix> minv(k);
        std::vector<T> norm(k);
        std::vector<T> log_pi(k);
        std::vector<char> dirs_finite(k);
        std::vector<char> minv_finite(k);
        Matrix m(q, q);
        for (std::size_t j = 0; j < k; ++j) {
            covariance::Factor<T> f = step.factor(j, m);
            norm[j] = step.log_det(j, f.logdet) + dim_term;
            minv[j] = linalg::inv_from_chol<T>(f.chol);
            chol[j] = std::move(f.chol);
            dirs_finite[j] = gmm::all_finite<T>(step.dirs(j).values());
            minv_finite[j] = gmm::all_finite<T>(minv[j].values());
            log_pi[j] = std::log(params.weights[j]);
        }

        // E-step, with the M-step sums of each leaf: mass, mean sum, the rows sum c S_i V_j (V_j the directions)
        // and the noise model's own sums, c = w_i r_ij.
        std::vector<Columns<T>> columns;
        columns.reserve(k);
        bool zero_only = lm.all_zero();
        for (std::size_t j = 0; j < k; ++j) {
            columns.emplace_back(step.dirs(j));
            zero_only = zero_only && dirs_finite[j] && minv_finite[j];
        }
        struct Scratch {
            std::vector<T> e;
            std::vector<T> y;
        };
        Sums<T> sums(k, q, d);
        const T ll = e_step<T>(
            lm, leaves.rooms, k, q, zero_only, responsibilities, products, sums,
            [&] { return Scratch{std::vector<T>(d), std::vector<T>(q)}; },
            [&](std::size_t i, Scratch& s, Matrix* products, char* zero, T* scores) {
                const std::span<const T> mi = lm.mean(i);
                for (std::size_t j = 0; j < k; ++j) {
                    T within = T(0);
                    const T sq = step.residual(i, j, mi, params.means.data() + j * d, s.e, within);
                    columns[j].dots(s.e, s.y.data());
                    const T correction =
                        within_products<T>(lm, i, step.dirs(j), dirs_finite[j], minv[j], minv_finite[j],
                                           products ? products + j : nullptr, zero[j]);
                    // (m - mu)^T Sigma^-1 (m - mu) and tr(Sigma^-1 S_i) through M (Woodbury); differences below 0
                    // are rounding and count as 0.
                    const T mahalanobis = linalg::mahalanobis_sq_from_chol<T>(chol[j], s.y);
                    const T quad = step.scaled(j, covariance::at_least(sq - mahalanobis, T(0)));
                    const T tr = step.scaled(j, covariance::at_least(within - correction, T(0)));
                    scores[j] = (log_pi[j] - C::half * (quad + norm[j])) - C::half * tr;
                }
            },
            [&](std::size_t i, T lse) { return lm.weights[i] * lse; },
            [&](std::size_t j, std::size_t i, T c, bool) { step.add_leaf(j, i, c); });

        // M-step: weights and means, then the between-leaf part of every scatter about the new means, against the
        // old directions. When no component has mass (every leaf weightless in T), the weights stay: set to 0,
        // every score of the next E-step would be -inf and every posterior NaN.
        if (!std::all_of(sums.mass.begin(), sums.mass.end(), [](T m) { return m <= T(0); })) {
            gmm::update_weights_and_means<T>(sums.mass, sums.mean_sums, d, params.weights, params.means);
        }
        add_between_leaf<T>(lm, responsibilities, params.means, columns, q, sums.rows,
                            [&](std::size_t j, T c, std::span<const T> diff) { step.add_spread(j, c, diff); });

        // Loadings and noise from one q x q system per component, whose factor gives the new loadings through
        // `solve_columns` and `loadings_from`, then the new noise, floored. A component whose update fails keeps
        // its loadings and noise: the system did not factor (the identity that stands in for its factor solves
        // nothing), or a new value is not finite.
        std::vector<Matrix> loadings = params.loadings;
        std::vector<T> noise = params.noise;
        Matrix system(q, q);
        Matrix solved(q, q);
        for (std::size_t j = 0; j < k; ++j) {
            const T mass = sums.mass[j];
            if (Step<T>::skips(mass)) continue;
            Matrix& z = sums.rows[j];
            for (T& v : z.values()) v = v / mass;
            step.divide(j, mass);
            T* fresh = noise.data() + j * width;
            const T* before = params.noise.data() + j * width;
            if (q == 0) {
                step.noise_alone(j, fresh);
                if (!gmm::all_finite<T>(std::span<const T>(fresh, width))) std::copy_n(before, width, fresh);
                continue;
            }
            const auto m_entry = [&](std::size_t a, std::size_t b) { return step.m_entry(j, a, b); };
            for (std::size_t a = 0; a < q; ++a) {
                for (std::size_t b = 0; b <= a; ++b) system(a, b) = system(b, a) = step.system_entry(j, z, a, b);
            }
            const covariance::Factor<T> h = covariance::chol_or_regularized<T>(system, step.scale(), C::rel_jitter);
            if (h.fallback) continue;
            solve_columns<T>(h.chol, m_entry, Step<T>::stepwise, solved);
            Matrix& wn = loadings[j];
            loadings_from<T>(z, solved, wn);
            step.noise_with(j, z, wn, minv[j], fresh);
            if (!gmm::all_finite<T>(wn.values()) || !gmm::all_finite<T>(std::span<const T>(fresh, width))) {
                wn = params.loadings[j];
                std::copy_n(before, width, fresh);
            }
        }
        params.loadings = std::move(loadings);
        params.noise = std::move(noise);
        return ll;
    }

    // A run from its start: iterations until the log-likelihood settles or max_iter ran, then the record: labels
    // from the responsibilities, means as rows, the noise and the mixture from the noise model.
    template <class F>
    static Fit<typename F::Scalar> run(std::span<const F> features, const Leaves<Noise, typename F::Scalar>& leaves,
                                       std::size_t k, std::uint64_t rank, std::uint64_t max_iter,
                                       std::uint64_t seed) {
        using T = typename F::Scalar;
        const std::size_t d = leaves.moments.d;
        Params<T> params = start(features, leaves, k, covariance::latent_rank(d, rank), seed);
        std::vector<T> resp(leaves.moments.size() * k, T(0));
        std::vector<linalg::Matrix<T>> products;
        const T ll = gmm::iterate_until_settled<T>(max_iter, [&] { return iterate(leaves, params, resp, products); });
        Fit<T> out;
        out.labels = gmm::first_max_labels<T>(resp, k);
        out.means = gmm::split_rows<T>(params.means, k, d);
        std::vector<Mixture::Rows<T>> loading_rows(k);
        for (std::size_t j = 0; j < k; ++j) loading_rows[j] = params.loadings[j].to_rows();
        Noise::finish(out, params, loading_rows, d);
        out.responsibilities = std::move(resp);
        out.weights = std::move(params.weights);
        out.loadings = std::move(params.loadings);
        out.log_likelihood = ll;
        return out;
    }

    // One run after the faults of gmm::check_components, on the leaf moments prepared for it.
    template <class F>
    static Fit<typename F::Scalar> once(std::span<const F> leaves, std::uint64_t k, std::uint64_t rank,
                                        std::uint64_t max_iter, std::uint64_t seed) {
        gmm::check_components(k, leaves.size());
        return run(leaves, prepare(covariance::leaf_moments(leaves)), static_cast<std::size_t>(k), rank, max_iter,
                   seed);
    }

    // The best of `n_init` runs seeded seed + r, in parallel, on one shared preparation: each restart equals `once`
    // with its seed.
    template <class F>
    static Fit<typename F::Scalar> restarts(std::span<const F> leaves, std::uint64_t k, std::uint64_t rank,
                                            std::uint64_t max_iter, std::uint64_t seed) {
        gmm::check_components(k, leaves.size());
        const auto prepared = prepare(covariance::leaf_moments(leaves));
        return best_of_restarts(
            Noise::n_init, seed,
            [&](std::uint64_t s) { return run(leaves, prepared, static_cast<std::size_t>(k), rank, max_iter, s); },
            [](const auto& fit) { return gmm::sound_log_likelihood(fit); });
    }

    // The head: `gmm::em_head` over `restarts` and `once` with the method's rank.
    template <class F>
    static model::HeadFit<typename F::Scalar> head(std::span<const F> leaves, const model::HeadSettings& s,
                                                   const Method& method, std::uint64_t rank) {
        return gmm::em_head(
            leaves, s, method, [&](std::uint64_t k) { return restarts(leaves, k, rank, s.max_iter, s.seed); },
            [&](std::uint64_t k) { return once(leaves, k, rank, s.max_iter, s.seed); });
    }
};

}  // namespace sorvan::low_rank
