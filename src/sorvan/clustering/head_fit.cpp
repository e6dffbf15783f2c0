/*
 * Builds the labelled centres of a k-medoids result in two passes: the labels first mark the slots
 * in use, then the marked slots' leaf means are packed into one block.
 */
#include "head_fit.hpp"
#include "../summary/feature_kinds.hpp"

namespace sorvan::model {

template <class F>
LabeledCenters<typename F::Scalar> MedoidCenters<F>::medoid_centers(std::span<const F> leaves,
                                                                    std::span<const std::uint64_t> medoids,
                                                                    std::span<const std::uint64_t> labels) {
    using T = typename F::Scalar;
    const std::size_t k = medoids.size();
    std::vector<char> used(k, 0);
    for (const std::uint64_t l : labels) {
        if (l < k) used[l] = 1;
    }
    LabeledCenters<T> out;
    // With medoids {7, 2, 5} and labels {2, 0, 2}, slot 1 is passed over, its medoid index
    // unchecked, and the centres are leaves 7 and 5 under labels 0 and 2.
    for (std::size_t slot = 0; slot < k; ++slot) {
        if (!used[slot]) continue;
        require(medoids[slot] < leaves.size(), "medoid outside the leaves");
        const std::vector<T>& mean = leaves[medoids[slot]].mean;
        // The first kept mean sets the stride that `center(i)` slices by, so every later one must
        // match it; with no slot kept, dim stays 0.
        if (out.labels.empty()) out.dim = mean.size();
        require(mean.size() == out.dim, "leaf means must share one dimension");
        out.labels.push_back(slot);
        out.values.insert(out.values.end(), mean.begin(), mean.end());
    }
    return out;
}

SORVAN_INSTANTIATE_FOR_LEAVES(MedoidCenters)

}  // namespace sorvan::model
