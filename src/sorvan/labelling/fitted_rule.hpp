#pragma once
// The rule that labels raw rows after a parametric head was fitted on a leaf summary without a projection.
//
// `rule_for` picks the rule a head's `Method` implies; `fit_rule` fills it from the head's result (the head's own
// centres, leaf-label centroids where a centre head gave none, or the fitted mixture); `refine_rule` runs the
// Lloyd sweeps over the raw rows where they apply. The per-row labellers work in the rows' own precision and are
// pure, so any number of threads share one rule.
//
// It is the one-shot driver's counterpart of the `PointRule` that a fit keeps (rule.hpp says why there are two).
//
// `label_all` is the one labelling frame of the one-shot road: its rows run in blocks of about a millisecond with a
// poll between them (pool::for_row_blocks: on the calling thread in row order below pool::PARALLEL_MIN_ROWS rows, on
// the pool from there on), each block with its own scratch, so nothing is allocated per row and the labels do not
// depend on the split.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "../base/fault.hpp"
#include "../summary/feature.hpp"
#include "../clustering/head_traits.hpp"
#include "../base/kernels.hpp"
#include "../clustering/method.hpp"
#include "mixture.hpp"
#include "../clustering/model.hpp"
#include "../base/pool.hpp"

namespace sorvan::model {

// The rule a head's `Method` implies: its row in head_traits.hpp.
inline Rule rule_for(const Method& method) noexcept { return head_traits(method).rule; }

template <std::floating_point T>
struct FittedRule {
    // Nearest centre by squared Euclidean distance; `unit` keeps refined centres at unit length.
    struct Centers {
        LabeledCenters<T> centers;
        bool unit = false;
    };
    // The component with the largest log-joint score.
    struct Posterior {
        Mixture mixture;
    };
    // Centres on the hyperboloid, time coordinate first; the largest Lorentz inner product wins.
    struct Lorentz {
        LabeledCenters<T> centers;
    };
    // The label of the row's nearest leaf entry.
    struct Leaf {};

    using Variant = std::variant<Centers, Posterior, Lorentz, Leaf>;
    Variant value;
};

template <class F>
struct FittedRules;

// Builds the rule from a head's result, taking the mixture or the centres out of it (the leaf labels stay). A
// centre rule without centres from the head gets the leaf-label centroids; a posterior rule without a mixture and
// a Lorentz rule without centres fall back to the leaf rule.
template <class F>
inline FittedRule<typename F::Scalar> fit_rule(Rule rule, HeadFit<typename F::Scalar>& fit, std::span<const F> leaves) {
    return FittedRules<F>::fit_rule(rule, fit, leaves);
}

// The weighted mean of the leaf means of every label that carries positive weight, in label order; labels of
// weight 0 get no centre. With `unit` a centroid of positive norm is scaled to unit length. In single precision
// every weight is rounded to float first and all sums stay float.
template <class F>
inline LabeledCenters<typename F::Scalar> leaf_label_centroids(std::span<const F> leaves,
                                                               std::span<const std::uint64_t> labels, bool unit) {
    return FittedRules<F>::leaf_label_centroids(leaves, labels, unit);
}

// The rule fits above, compiled once per leaf kind in fitted_rule.cpp; the free functions forward to them.
template <class F>
struct FittedRules {
    static FittedRule<typename F::Scalar> fit_rule(Rule rule, HeadFit<typename F::Scalar>& fit,
                                                   std::span<const F> leaves);
    static LabeledCenters<typename F::Scalar> leaf_label_centroids(std::span<const F> leaves,
                                                                   std::span<const std::uint64_t> labels, bool unit);
};

// Lloyd sweeps over the raw rows for the heads whose centres stand for plain means (`plain_means` in their row);
// every other head and rule is left as it is. Labels, count and order of the centres never change. Centres the rows
// could not give (they changed after their check) throw bounds::RowsChanged.
template <std::floating_point T>
void refine_rule(FittedRule<T>& rule, const Method& method, std::span<const T> rows, std::uint64_t n,
                 std::uint64_t dim, std::uint64_t sweeps);

// ----- per-row labellers -----

// The label of the first nearest centre over the common leading coordinates; a NaN distance never wins and a row
// with no finite distance takes the first centre. The vector kernel serves rows and centres of 16 values or more.
template <std::floating_point T>
std::int64_t nearest_center_label(const LabeledCenters<T>& centers, std::span<const T> x) {
    const std::size_t k = centers.size();
    require(k >= 1, "centre rule without centres");
    // The centres a block at a time in one kernel call; each distance is the single kernel's (its difference
    // negated, which squares to the same bits).
    constexpr std::size_t block = 64;
    const std::size_t n = std::min(x.size(), centers.dim);
    const T* ys[block];
    T d[block];
    T best = std::numeric_limits<T>::infinity();
    std::size_t at = 0;
    for (std::size_t j0 = 0; j0 < k; j0 += block) {
        const std::size_t count = std::min(block, k - j0);
        for (std::size_t j = 0; j < count; ++j) ys[j] = centers.center(j0 + j).data();
        kernels::sq_euclidean_many<T>(x.data(), ys, count, n, d);
        for (std::size_t j = 0; j < count; ++j) {
            if (d[j] < best) {
                best = d[j];
                at = j0 + j;
            }
        }
    }
    return static_cast<std::int64_t>(centers.labels[at]);
}

// The time coordinate of a row lifted onto the hyperboloid: sqrt(1 + x_1^2 + ... ), 1 for one column. The row's
// own first value is not read.
template <std::floating_point T>
T lorentz_lift(std::span<const T> x) {
    T s = T(0);
    for (std::size_t k = 1; k < x.size(); ++k) s = s + x[k] * x[k];
    return std::sqrt(T(1) + s);
}

// The Minkowski inner product of the lifted row (x0, x_1, ...) with a centre: larger means nearer.
template <std::floating_point T>
T lorentz_score(std::span<const T> x, T x0, std::span<const T> c) {
    require(!c.empty(), "Lorentz centre without coordinates");
    const std::size_t m = std::min(c.size(), x.size());
    T s = T(0);
    for (std::size_t k = 1; k < m; ++k) s = s + x[k] * c[k];
    const T t = c[0] * x0;
    return s - t;
}

template <std::floating_point T>
std::int64_t lorentz_label(const LabeledCenters<T>& centers, std::span<const T> x) {
    const std::size_t k = centers.size();
    require(k >= 1, "Lorentz rule without centres");
    require(!x.empty(), "the Lorentz rule needs rows of at least one coordinate");
    const T x0 = lorentz_lift(x);
    T best = -std::numeric_limits<T>::infinity();
    std::size_t at = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const T s = lorentz_score(x, x0, centers.center(j));
        if (s > best) {
            best = s;
            at = j;
        }
    }
    return static_cast<std::int64_t>(centers.labels[at]);
}

// The component a row takes from its log-joint scores: the first largest; when that score is not finite, the first
// component with a finite log-weight, else 0. The estimator's point rule chooses the same way.
inline std::int64_t posterior_choice(const Mixture& mixture, std::span<const double> scores) {
    require(!scores.empty(), "posterior rule without components");
    std::size_t best = 0;
    for (std::size_t j = 1; j < scores.size(); ++j) {
        if (scores[j] > scores[best]) best = j;
    }
    if (std::isfinite(scores[best])) return static_cast<std::int64_t>(best);
    for (std::size_t j = 0; j < mixture.logw.size(); ++j) {
        if (std::isfinite(mixture.logw[j])) return static_cast<std::int64_t>(j);
    }
    return 0;
}

// The most probable component of a row. `scores` is scratch, reserved for the component count.
template <std::floating_point T>
std::int64_t mixture_label(const Mixture& mixture, std::span<const T> x, std::vector<double>& scores) {
    mixture.log_joint<T>(x, scores);
    return posterior_choice(mixture, scores);
}

// ----- the labelling frame -----

// out[i] = label(i, scratch) for every row i < n. `make_scratch()` gives the scratch of one block of rows; the result
// equals the sequential walk whatever the pool does.
template <class MakeScratch, class Label>
std::vector<std::int64_t> label_all(std::size_t n, MakeScratch&& make_scratch, Label&& label) {
    std::vector<std::int64_t> out(n);
    pool::for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
        auto scratch = make_scratch();
        for (std::size_t i = begin; i < end; ++i) out[i] = label(i, scratch);
    });
    return out;
}

// The leaf route: every row takes the label of the leaf entry `leaf_of(row)` routes it to. The labels are copied
// as they are (a -1 noise label stays -1).
template <std::floating_point T, class L, class LeafOf>
std::vector<std::int64_t> label_by_leaf(std::span<const L> leaf_labels, LeafOf&& leaf_of, std::span<const T> rows,
                                        std::size_t n, std::size_t dim) {
    require(dim == 0 || rows.size() / dim >= n, "rows shorter than n * dim");
    return label_all(n, [] { return 0; }, [&](std::size_t i, int&) {
        const std::uint64_t e = leaf_of(rows.subspan(i * dim, dim));
        require(e < leaf_labels.size(), "leaf entry without a label");
        return static_cast<std::int64_t>(leaf_labels[e]);
    });
}

// Labels n rows of `dim` values by a fitted rule. `leaf_of(row)` routes a row to its leaf entry for the leaf rule
// and `leaf_labels` holds one label per leaf entry. The rule's variant is resolved once, not per row.
template <std::floating_point T, class LeafOf>
std::vector<std::int64_t> label_rows(const FittedRule<T>& rule, std::span<const std::uint64_t> leaf_labels,
                                     LeafOf&& leaf_of, std::span<const T> rows, std::size_t n, std::size_t dim) {
    require(dim == 0 || rows.size() / dim >= n, "rows shorter than n * dim");
    const auto row_of = [rows, dim](std::size_t i) { return rows.subspan(i * dim, dim); };
    const auto none = [] { return 0; };
    return std::visit(
        [&](const auto& r) -> std::vector<std::int64_t> {
            using R = std::remove_cvref_t<decltype(r)>;
            if constexpr (std::is_same_v<R, typename FittedRule<T>::Centers>) {
                require(r.centers.size() >= 1, "centre rule without centres");
                return label_all(n, none, [&](std::size_t i, int&) {
                    return nearest_center_label(r.centers, row_of(i));
                });
            } else if constexpr (std::is_same_v<R, typename FittedRule<T>::Lorentz>) {
                require(r.centers.size() >= 1, "Lorentz rule without centres");
                return label_all(n, none, [&](std::size_t i, int&) {
                    return lorentz_label(r.centers, row_of(i));
                });
            } else if constexpr (std::is_same_v<R, typename FittedRule<T>::Posterior>) {
                const std::size_t k = r.mixture.logw.size();
                require(k >= 1, "posterior rule without components");
                const auto scores = [k] {
                    std::vector<double> s;
                    s.reserve(k);
                    return s;
                };
                return label_all(n, scores, [&](std::size_t i, std::vector<double>& s) {
                    return mixture_label(r.mixture, row_of(i), s);
                });
            } else {
                return label_by_leaf<T, std::uint64_t>(leaf_labels, leaf_of, rows, n, dim);
            }
        },
        rule.value);
}

// What the one-shot road holds between fitting a parametric head without a projection and labelling the rows:
// the final tree (the head was fitted on its entries), the rule, one label per leaf entry and the head selector.
template <class Tree>
struct Model {
    Tree tree;
    FittedRule<typename Tree::Scalar> fitted_rule;
    std::vector<std::uint64_t> leaf_labels;
    Kind method;

    std::vector<std::int64_t> label_rows(std::span<const typename Tree::Scalar> rows, std::size_t n,
                                         std::size_t dim) const {
        return model::label_rows<typename Tree::Scalar>(
            fitted_rule, leaf_labels, [this](auto row) { return tree.nearest_entry(row); }, rows, n, dim);
    }
};

}  // namespace sorvan::model
