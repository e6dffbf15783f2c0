/*
 * Labels leaves in two passes over the table: the first sums weights and weighted first
 * coordinates in double, the second compares each leaf with the resulting cut. The feature span
 * and the settings are not used.
 */
#include "split_head.hpp"

#include <cstdint>
#include <vector>

#include "sorvan/clustering/head_entry.hpp"

namespace sorvan::test_head {

template <class F>
model::HeadFit<typename F::Scalar> SplitHead::fit(std::span<const F>, const model::LeafTable<typename F::Scalar>& table,
                                                  const model::HeadSettings&, const Split& method) {
    const auto view = table.view();
    double mass = 0.0;
    double moment = 0.0;
    for (std::size_t i = 0; i < view.size(); ++i) {
        mass += static_cast<double>(view.weights[i]);
        moment += static_cast<double>(view.weights[i]) * static_cast<double>(view.row(i)[0]);
    }
    // Coordinates 0 and 4 with weights 3 and 1 give 4 / 4 = 1, so at offset 0 the labels are 0 and
    // 1.
    const double cut = moment / mass + method.offset;
    std::vector<std::uint64_t> labels(view.size());
    for (std::size_t i = 0; i < view.size(); ++i) labels[i] = static_cast<double>(view.row(i)[0]) > cut ? 1 : 0;
    return model::HeadFit<typename F::Scalar>::hard(std::move(labels));
}

}  // namespace sorvan::test_head

// Instantiated here because the body of the fit template is visible only in this file.
template struct sorvan::model::FitEntry<sorvan::test_head::SplitHead, sorvan::test_head::Split>;
