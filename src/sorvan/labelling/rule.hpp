#pragma once
// Point rules: how raw rows get a label once the head has been fitted on the leaves.
//
// A `PointRule` labels rows of the input space without walking the CF-tree: the nearest of a set of labelled
// centres, fuzzy memberships around such centres, the largest posterior of a fitted mixture, a code of a projected
// space labelled by an inner rule, or the nearest centre on the hyperboloid. All tables are double precision;
// single-precision rows are widened value by value as they are read. A finished rule never changes, so any number
// of threads may label with it at once.
//
// Searches keep the earlier candidate on ties, and a NaN score never wins. Every sum runs in index order.
//
// Why two rule types: a `PointRule` is what a fit keeps (the estimator, the projected runs): double-precision tables
// that persist and also give membership rows. The one-shot driver labels its rows once and keeps nothing, so its
// `model::FittedRule` (fitted_rule.hpp) holds centres in the rows' own precision and scores with the vector kernels;
// the two may differ only at near-ties.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mixture.hpp"

namespace sorvan {

// One membership row of `k` values per labelled row, row-major.
struct Proba {
    std::vector<double> values;
    std::size_t k = 0;
};

struct PointRule {
    // Centre i is rows[i * d, (i + 1) * d) for rows of width d, and stands for cluster labels[i].
    struct Centers {
        std::vector<std::int64_t> labels;
        std::vector<double> rows;
    };
    // Fuzzy c-means centres; `m` is the fuzzifier (> 1) the memberships use.
    struct Fuzzy {
        std::vector<std::int64_t> labels;
        std::vector<double> rows;
        double m = 2.0;
    };
    // The label of a row is the component with the largest log-joint score.
    struct Posterior {
        Mixture mixture;
    };
    // A row x becomes the code c_i = (x - centre) . basis[i], which `inner` labels.
    struct Projected {
        std::vector<double> center;
        std::vector<std::vector<double>> basis;
        std::unique_ptr<PointRule> inner;

        Projected() = default;
        Projected(std::vector<double> center, std::vector<std::vector<double>> basis, PointRule inner);
        Projected(const Projected& other);
        Projected& operator=(const Projected& other);
        Projected(Projected&&) noexcept = default;
        Projected& operator=(Projected&&) noexcept = default;
    };
    // Centres on the hyperboloid in Lorentz coordinates, coordinate 0 being time. A row's own coordinate 0 is
    // never read: the row is lifted from its space coordinates.
    struct Lorentz {
        std::vector<std::int64_t> labels;
        std::vector<double> rows;
    };

    // The alternative index is the persisted tag; keep the order.
    using Variant = std::variant<Centers, Fuzzy, Posterior, Projected, Lorentz>;

    Variant value;

    PointRule() = default;
    template <class V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, PointRule>)
    PointRule(V&& v) : value(std::forward<V>(v)) {}

    std::size_t tag() const noexcept { return value.index(); }

    // The label of one row. `scratch` holds the mixture scores of a `Posterior` rule; its previous content does
    // not matter.
    template <std::floating_point T>
    std::int64_t label_of(std::span<const T> x, std::vector<double>& scratch) const;

    // The labels of n rows of d values (data holds at least n * d values), in row order; in parallel from
    // pool::PARALLEL_MIN_ROWS rows on, with the same labels as the sequential loop.
    template <std::floating_point T>
    std::vector<std::int64_t> label_rows(std::span<const T> data, std::size_t n, std::size_t d) const;

    // The width of a membership row: the fuzzy centres or the mixture components, or the inner rule's width for a
    // `Projected` rule. Absent for `Centers` and `Lorentz` (and for a `Projected` rule over one of them).
    std::optional<std::size_t> proba_width() const;

    // The membership rows of n rows of d values, written into out (n * proba_width() values, row-major, every one
    // written): fuzzy memberships, mixture posteriors, or the inner rule's rows of the codes. The caller owns the
    // table, and so what a stop leaves of it; in parallel from pool::PARALLEL_MIN_ROWS rows on, with the values of
    // the sequential loop.
    template <std::floating_point T>
    void proba_rows(std::span<const T> data, std::size_t n, std::size_t d, std::span<double> out) const;

    // The labels of CSR rows: row r holds the values data[p] at columns indices[p] for p in
    // [indptr[r], indptr[r + 1]). A column repeated within a row contributes the sum of its values, on every
    // variant. Rows are labelled in order on the calling thread.
    std::vector<std::int64_t> label_csr(std::span<const double> data, std::span<const std::uint64_t> indices,
                                        std::span<const std::uint64_t> indptr, std::size_t n_features) const;
};

}  // namespace sorvan
