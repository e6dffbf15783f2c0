#pragma once
// Diagonal-covariance Gaussian mixtures fitted by EM on a leaf summary, and the parallel restart driver shared by
// the EM heads.
//
// The unit of data is the leaf: leaf i stands for w_i rows with mean m_i and per-dimension within-leaf variance
// s_i. Its fit to a component is the expected log-density of such rows (a trace term for s_i joins the squared
// distance), weighted by w_i in every sum. The pooled variance of everything the leaves summarise sets a
// per-dimension floor and a weak prior (mass 0.001) on every component variance, so no component collapses onto
// a single leaf. All arithmetic runs in the leaves' scalar type; only the fitted `Mixture` is double.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "../base/fault.hpp"
#include "../summary/feature.hpp"
#include "head_fit.hpp"
#include "head_traits.hpp"
#include "leaf_table.hpp"
#include "../base/interrupt.hpp"
#include "method.hpp"
#include "../labelling/mixture.hpp"
#include "../base/pool.hpp"

namespace sorvan {

// Of the models in `slots` (all filled, in candidate order), the one with the greatest score(model), compared in
// the score's own type; the others are dropped. Slots are visited in order and a later one wins only on a strictly
// greater score, so ties keep the earlier candidate; a NaN score never replaces a number, and any number replaces a
// NaN.
template <class Model, class Score>
Model keep_best(std::span<std::optional<Model>> slots, Score&& score) {
    std::size_t best = 0;
    auto best_score = score(std::as_const(*slots[0]));
    for (std::size_t r = 1; r < slots.size(); ++r) {
        const auto s = score(std::as_const(*slots[r]));
        const bool best_is_nan = best_score != best_score;
        const bool wins = best_is_nan ? s == s : best_score < s;
        if (wins) {
            slots[best].reset();
            best = r;
            best_score = s;
        } else {
            slots[r].reset();
        }
    }
    return std::move(*slots[best]);
}

// Runs `fit(seed + r)` for r = 0 .. n_init - 1 (the seed wrapping modulo 2^64; the EM heads' restart-seed scheme,
// random.hpp) in parallel on the worker pool and returns the `keep_best` of them in restart order: ties keep the
// lower restart, a NaN score never replaces a number. Each restart writes only its own slot, so the winner does
// not depend on the number of threads. A fault inside a fit reaches the caller. Restarts are long units: the
// calling thread polls while it waits for those of the other threads (pool::for_each_in_order).
template <class Fit, class Score>
std::invoke_result_t<Fit&, std::uint64_t> best_of_restarts(std::uint64_t n_init, std::uint64_t seed, Fit&& fit,
                                                            Score&& score) {
    using Model = std::invoke_result_t<Fit&, std::uint64_t>;
    require(n_init >= 1, "n_init >= 1");
    std::vector<std::optional<Model>> slots(static_cast<std::size_t>(n_init));
    pool::for_each_in_order(slots.size(),
                            [&](std::size_t r) { slots[r].emplace(fit(seed + static_cast<std::uint64_t>(r))); });
    return keep_best(std::span<std::optional<Model>>(slots), score);
}

namespace gmm {

// What a fit scores when fits compete (restarts, counts): its log-likelihood, or NaN, which never wins over a
// number, when the log-likelihood or a parameter of its mixture is not finite. So no restart and no count whose fit
// went wrong is chosen over a sound one.
template <class Fit>
auto sound_log_likelihood(const Fit& fit) -> std::remove_cvref_t<decltype(fit.log_likelihood)> {
    using L = std::remove_cvref_t<decltype(fit.log_likelihood)>;
    if (std::isfinite(fit.log_likelihood) && fit.mixture.finite()) return fit.log_likelihood;
    return std::numeric_limits<L>::quiet_NaN();
}

// The E-step of one leaf in every mixture head (the directional ones in double): the log-sum-exp of its k component
// scores (the largest score, NaN passed over, taken out first; the exponentials summed from 0 in component order),
// with the posteriors exp(score - lse) written to `posteriors`.
//
// lse is rounded to T, and that rounding multiplies the whole row: exp(score - lse) sums to exp(-e) for a rounding
// error e of up to half a unit in lse's last place. Scores large in size (a leaf far from every component: millions
// in single precision, beyond about 1e12 in double) leave rows that no longer sum to 1 ([1, 1, 1] once ln 3 is lost
// against the scores). Where e, found exactly, exceeds `room`, the posteriors are exp(score - top) / sum instead,
// which sum to 1 whatever the size of the scores; lse is returned either way. The default room keeps the plain form
// for every row; the heads pass `row_rooms`.
template <std::floating_point T>
T normalise_scores(std::span<const T> scores, T* posteriors, T room = std::numeric_limits<T>::infinity()) noexcept {
    T top = -std::numeric_limits<T>::infinity();
    for (const T s : scores) {
        if (s > top) top = s;
    }
    T sum = T(0);
    for (const T s : scores) sum = sum + std::exp(s - top);
    const T log_sum = std::log(sum);
    const T lse = top + log_sum;
    // The rounding error of that addition, exact (two-sum); NaN where a term is not finite.
    const T back = lse - top;
    const T error = (top - (lse - back)) + (log_sum - back);
    if (std::abs(error) > room) {
        for (std::size_t c = 0; c < scores.size(); ++c) posteriors[c] = std::exp(scores[c] - top) / sum;
    } else {
        for (std::size_t c = 0; c < scores.size(); ++c) posteriors[c] = std::exp(scores[c] - lse);
    }
    return lse;
}

// How far from 1 the rounding of a leaf's log-normaliser may take its posterior row before the row is formed by
// division (normalise_scores). Rows of fits on ordinary data stay well inside it in single precision (their
// normalisers are some tens in size), so they keep their bits; leaves far from every component do not.
template <std::floating_point R>
inline constexpr R ROW_ROOM = R(1e-4);

// Per leaf, the room normalise_scores gives its posterior row, in the scores' type R: ROW_ROOM, or 0 for a leaf
// whose weight the total weight (summed in leaf order from 0) cannot register, adding it leaving the total
// unchanged (weightless leaves included). Such a leaf shapes no component, so its scores can lie anywhere (leaves
// that decay left far behind the live ones): its row is always formed by division.
template <std::floating_point R, std::floating_point T>
std::vector<R> row_rooms(std::span<const T> weights) {
    T total = T(0);
    for (const T w : weights) total = total + w;
    std::vector<R> rooms(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) rooms[i] = total + weights[i] == total ? R(0) : ROW_ROOM<R>;
    return rooms;
}

// Per row of k responsibilities (row-major), the first component holding the largest; 0 when no later one is
// strictly greater than the first (a row of NaN included).
template <std::floating_point T>
std::vector<std::uint64_t> first_max_labels(std::span<const T> responsibilities, std::size_t k) {
    const std::size_t n = k == 0 ? 0 : responsibilities.size() / k;
    std::vector<std::uint64_t> labels(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const T* ri = responsibilities.data() + i * k;
        std::size_t best = 0;
        for (std::size_t c = 1; c < k; ++c) {
            if (ri[c] > ri[best]) best = c;
        }
        labels[i] = best;
    }
    return labels;
}

// The faults an EM run raises before any work: "k must be >= 1", then "need at least k features".
inline void check_components(std::uint64_t k, std::size_t n_leaves) {
    if (k == 0) fault("k must be >= 1");
    if (n_leaves < k) fault("need at least k features");
}

// Runs `iteration()` (one E-step and M-step, returning the E-step's log-likelihood) at most max_iter times and
// returns the last log-likelihood, -inf when none ran. From the second iteration on the run stops once
// |ll - prev| <= 1e-7 max(|prev|, 1) in T, a NaN prev counting as 1; a NaN change never stops it.
template <std::floating_point T, class Iteration>
T iterate_until_settled(std::uint64_t max_iter, Iteration&& iteration) {
    T ll = -std::numeric_limits<T>::infinity();
    T prev = ll;
    for (std::uint64_t t = 0; t < max_iter; ++t) {
        interrupt::poll();
        ll = iteration();
        const T scale = std::abs(prev) > T(1) ? std::abs(prev) : T(1);
        if (t >= 1 && std::abs(ll - prev) <= static_cast<T>(1e-7) * scale) break;
        prev = ll;
    }
    return ll;
}

// True when no value is NaN or infinite.
template <std::floating_point T>
bool all_finite(std::span<const T> values) noexcept {
    for (const T v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// One kind of component parameter across an M-step: k rows of `width` values as the step left them, and as they
// were before it.
template <std::floating_point T>
struct RowUpdate {
    std::span<T> now;
    std::span<const T> before;
    std::size_t width;
};

// An M-step that is not finite keeps the previous values: the weights as a whole when any new weight is NaN or
// infinite, and the parameters of component j (row j of every part) together when any of their new values is.
template <std::floating_point T>
void keep_finite_update(std::span<T> weights, std::span<const T> weights_before,
                        std::initializer_list<RowUpdate<T>> parts) noexcept {
    if (!all_finite<T>(weights)) std::copy(weights_before.begin(), weights_before.end(), weights.begin());
    for (std::size_t j = 0; j < weights.size(); ++j) {
        bool finite = true;
        for (const RowUpdate<T>& p : parts) finite = finite && all_finite<T>(p.now.subspan(j * p.width, p.width));
        if (finite) continue;
        for (const RowUpdate<T>& p : parts) std::copy_n(p.before.begin() + j * p.width, p.width, p.now.begin() + j * p.width);
    }
}

// The M-step's weights and means from the E-step's sums: with total the sum of the masses in component order, a
// component of positive mass gets weight mass / total and mean sums / mass (d values); any other (a NaN mass
// included) gets weight 0 and keeps its mean. `sums` and `means` hold k rows of d values. An update that is not
// finite keeps the previous value: all the weights when any new weight is not finite, and a mean row when any of
// its new values is not.
template <std::floating_point T>
void update_weights_and_means(std::span<const T> mass, std::span<const T> sums, std::size_t d, std::span<T> weights,
                              std::span<T> means) noexcept {
    T total = T(0);
    for (const T m : mass) total = total + m;
    bool finite_weights = true;
    for (std::size_t j = 0; j < mass.size(); ++j) {
        if (mass[j] > T(0) && !std::isfinite(mass[j] / total)) finite_weights = false;
    }
    for (std::size_t j = 0; j < mass.size(); ++j) {
        if (!(mass[j] > T(0))) {
            if (finite_weights) weights[j] = T(0);
            continue;
        }
        if (finite_weights) weights[j] = mass[j] / total;
        bool finite_mean = true;
        for (std::size_t t = 0; t < d; ++t) finite_mean = finite_mean && std::isfinite(sums[j * d + t] / mass[j]);
        if (!finite_mean) continue;
        for (std::size_t t = 0; t < d; ++t) means[j * d + t] = sums[j * d + t] / mass[j];
    }
}

// k rows of d values, row j taken from values[j * d, (j + 1) * d).
template <std::floating_point T>
std::vector<std::vector<T>> split_rows(std::span<const T> values, std::size_t k, std::size_t d) {
    std::vector<std::vector<T>> rows(k);
    for (std::size_t j = 0; j < k; ++j) {
        rows[j].assign(values.begin() + static_cast<std::ptrdiff_t>(j * d),
                       values.begin() + static_cast<std::ptrdiff_t>((j + 1) * d));
    }
    return rows;
}

// The restarts of the diagonal mixture head.
inline constexpr std::uint64_t GMM_N_INIT = 4;

// One diagonal-covariance EM fit on the leaves.
template <std::floating_point T>
struct Gmm {
    std::vector<std::uint64_t> labels;  // per leaf: the component with the largest responsibility
    std::vector<T> responsibilities;    // n rows of k posteriors, row-major, leaf order; each sums to 1 within 1e-4
    std::vector<T> weights;             // k mixing weights
    std::vector<std::vector<T>> means;  // k rows of d values
    std::vector<std::vector<T>> variances;
    Mixture mixture;  // built from weights, means and variances
    T log_likelihood = 0;  // leaf-weighted, from the last E-step; -inf when no iteration ran

    std::size_t k() const noexcept { return weights.size(); }
    std::span<const T> responsibility_row(std::size_t i) const noexcept {
        return std::span<const T>(responsibilities).subspan(i * k(), k());
    }
};

// The diagonal mixture on the leaf table (its means, weights and within-leaf variances, `model::Moments::Variances`),
// compiled once per precision in gmm.cpp; the functions below forward to it.
template <std::floating_point T>
struct DiagonalEm {
    static std::vector<T> global_variance(std::span<const T> means, std::span<const T> weights,
                                          std::span<const T> variances, std::size_t d);
    static Gmm<T> once(const model::LeafTable<T>& table, std::uint64_t k, std::uint64_t max_iter, std::uint64_t seed);
    static Gmm<T> restarts(const model::LeafTable<T>& table, std::uint64_t k, std::uint64_t max_iter,
                           std::uint64_t seed);
};

// The per-dimension variance of every row the leaves summarise (law of total variance): between-leaf spread of
// the means plus the mass-weighted within-leaf variance. `means` and `variances` hold one row of d values per leaf,
// row-major. d ones when the total weight is not positive.
template <std::floating_point T>
inline std::vector<T> global_variance(std::span<const T> means, std::span<const T> weights,
                                      std::span<const T> variances, std::size_t d) {
    return DiagonalEm<T>::global_variance(means, weights, variances, d);
}

// One EM run of a k-component diagonal mixture from one seed: initialised by k-means (50 iterations, one
// restart, this seed), then at most max_iter EM iterations, stopping once the log-likelihood changes by at most
// 1e-7 of its size. Faults "k must be >= 1" and "need at least k features".
template <class F>
Gmm<typename F::Scalar> gmm_diagonal_once(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                          std::uint64_t seed) {
    check_components(k, leaves.size());
    return DiagonalEm<typename F::Scalar>::once(model::leaf_table(leaves, model::Moments::Variances), k, max_iter,
                                                seed);
}

// The best of GMM_N_INIT runs seeded seed + r, run in parallel.
template <class F>
Gmm<typename F::Scalar> gmm_diagonal(std::span<const F> leaves, std::uint64_t k, std::uint64_t max_iter,
                                     std::uint64_t seed) {
    check_components(k, leaves.size());
    return DiagonalEm<typename F::Scalar>::restarts(model::leaf_table(leaves, model::Moments::Variances), k,
                                                    max_iter, seed);
}

// The diagonal mixture head: `em_head` over the restarts and single runs of `DiagonalEm` on the fit's leaf table.
struct DiagonalHead {
    static constexpr model::Moments table_moments = model::Moments::Variances;
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Method::Gmm& method);
};

// ln N in T, N the sum of the leaf weights in leaf order, each rounded to T before it is added; no floor (N = 0
// gives -inf).
template <class F>
typename F::Scalar log_total_weight(std::span<const F> leaves) {
    using T = typename F::Scalar;
    T total = T(0);
    for (const F& leaf : leaves) total = total + static_cast<T>(leaf.w);
    return std::log(total);
}

// The same from weights already rounded to T (a leaf table's), summed in order from 0.
template <std::floating_point T>
T log_total_weight(std::span<const T> weights) {
    T total = T(0);
    for (const T w : weights) total = total + w;
    return std::log(total);
}

// BIC = m ln N - 2 LL in T, m = k(p + 1) - 1 converted to T.
template <std::floating_point T>
T bic(std::uint64_t k, std::uint64_t p, T ln_total, T log_likelihood) {
    const std::uint64_t m = k * (p + 1) - 1;
    const T count_ln = static_cast<T>(m) * ln_total;
    return count_ln - (log_likelihood + log_likelihood);
}

// The automatic search of the EM families: once(k) for k = 1 .. k_max in order, the fit with the strictly smallest
// BIC kept (the smaller k on ties; NaN and +inf never win, nor a fit that is not sound_log_likelihood's). When no k scores below +inf the k = 1 fit is returned,
// so a search always has a result. At most two fits are alive at a time.
template <std::floating_point T, class Once>
auto best_by_bic(std::uint64_t k_max, std::uint64_t p, T ln_total, Once&& once)
    -> std::invoke_result_t<Once&, std::uint64_t> {
    using Fit = std::invoke_result_t<Once&, std::uint64_t>;
    require(k_max >= 1, "k_lo <= k_hi");
    std::optional<Fit> kept;  // the best so far, or the k = 1 fit while nothing has scored
    T best_bic = std::numeric_limits<T>::infinity();
    for (std::uint64_t k = 1; k <= k_max; ++k) {
        Fit fit = once(k);
        const T score = bic<T>(k, p, ln_total, static_cast<T>(sound_log_likelihood(fit)));
        const bool better = score < best_bic;
        if (better) best_bic = score;
        if (better || k == 1) kept.emplace(std::move(fit));
    }
    return std::move(kept).value();
}

// The head of an EM family: restarts(k) with the requested count, or for n_clusters = 0 `best_by_bic` over
// once(k) from 1 to the search's bound, with the parameters per component of the method's row and ln N of the
// leaves (read only then). Through `HeadFit::soft`.
template <class F, class Restarts, class Once>
model::HeadFit<typename F::Scalar> em_head(std::span<const F> leaves, const model::HeadSettings& s,
                                           const Method& method, Restarts&& restarts, Once&& once) {
    using T = typename F::Scalar;
    if (!s.automatic()) return model::HeadFit<T>::soft(restarts(s.k));
    const std::size_t d = model::first_dimension(leaves);
    const T ln_total = log_total_weight(leaves);
    return model::HeadFit<T>::soft(
        best_by_bic<T>(s.search_top(leaves.size()), model::component_parameters(method, d), ln_total, once));
}

namespace detail {
// The first d diagonal entries of the leaf's covariance as the EM reads them (`model::within_variances`).
using model::within_variances;
}  // namespace detail

}  // namespace gmm
}  // namespace sorvan
