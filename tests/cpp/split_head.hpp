#pragma once
// A test-only parametric head, written as the how-to in src/sorvan/clustering/README.md asks of a new head: this
// pair (the head's struct with its fit entry, and the `FitEntry` line in the .cpp) and its payload. Being test-only
// it has no row in HEAD_TRAITS and no `Method` variant; the tests drive it through `model::FitEntry`, the entry the
// dispatch calls for every head.
//
// It splits the leaves in two at the weighted mean of their first coordinate, moved by `offset`: label 1 above,
// 0 otherwise.

#include <span>

#include "sorvan/clustering/head_fit.hpp"
#include "sorvan/clustering/leaf_table.hpp"

namespace sorvan::test_head {

// The payload.
struct Split {
    double offset = 0.0;
    bool operator==(const Split&) const = default;
};

struct SplitHead {
    template <class F>
    static model::HeadFit<typename F::Scalar> fit(std::span<const F> leaves,
                                                  const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings& s, const Split& method);
};

}  // namespace sorvan::test_head
