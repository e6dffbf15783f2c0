#pragma once
// fit_constrained: build the tree from rows as fit does, carry the row pairs over to the leaf entries the rows
// route to, and label the leaves by COP-k-means.
//
// The previous fit is set aside rather than dropped (aside), so a call that fails (bad data, an index out of range,
// a cannot-link inside one leaf, contradictory or infeasible constraints) leaves the estimator as it was.

#include <cstdint>
#include <utility>
#include <vector>

#include "../base/expected.hpp"
#include "estimator.hpp"
#include "life_cycle.hpp"

namespace sorvan::estimator {

inline constexpr const char* MSG_CONSTRAINED_NO_TREE = "no data was fitted";

using RowPairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The settings the constrained fit needs: a fixed cluster count and the k-means head.
Status check_constrained(const Settings& s);

// The constrained label of every leaf entry of the tree the rows built. Must-links of rows that share a leaf hold
// already and are dropped; every must-link is checked before the first cannot-link.
template <std::floating_point T>
Expected<std::vector<std::int64_t>> constrained_labels(const Estimator& e, const TreeState<T>& state,
                                                       const rows::View<T>& rows, const RowPairs& must_link,
                                                       const RowPairs& cannot_link);

// No leaf refit, no head, no warning: the tree as fit streams it, then the constrained labels.
template <RowSource S>
Status fit_constrained(Estimator& e, S& data, const RowPairs& must_link, const RowPairs& cannot_link) {
    LocalHost quiet;  // nothing here warns
    return aside(e, quiet, [&](auto&) -> Status {
        if (Status st = stream(e, data, false); !st) return st;
        return on_tree(
            e.fitted.tree,
            [&]<class T>(const TreeState<T>& state) -> Status {
                const rows::View<T> rows = data.template rows<T>(row_mode(e.settings));
                Expected<std::vector<std::int64_t>> labels =
                    constrained_labels(e, state, rows, must_link, cannot_link);
                if (!labels) return Error{labels.error()};
                e.fitted.labels = std::move(*labels);
                return {};
            },
            []() -> Status { return Error{MSG_CONSTRAINED_NO_TREE}; });
    });
}

extern template Expected<std::vector<std::int64_t>> constrained_labels<double>(const Estimator&,
                                                                              const TreeState<double>&,
                                                                              const rows::View<double>&,
                                                                              const RowPairs&, const RowPairs&);
extern template Expected<std::vector<std::int64_t>> constrained_labels<float>(const Estimator&,
                                                                             const TreeState<float>&,
                                                                             const rows::View<float>&,
                                                                             const RowPairs&, const RowPairs&);

}  // namespace sorvan::estimator
