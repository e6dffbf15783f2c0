#pragma once
// The bodies of `model::FitEntry` (head_fit.hpp): each forwards to the head's own `Head::fit`. Only the heads' .cpp
// files include this header; each ends with its instantiation line, `template struct model::FitEntry<...>;`.

#include <span>

#include "head_fit.hpp"
#include "leaf_table.hpp"

namespace sorvan::model {

// Runs the head: a head whose `fit` takes the leaf table gets it, built here once for the fit.
template <class Head, class F, class M>
HeadFit<typename F::Scalar> enter(std::span<const F> leaves, const HeadSettings& s, const M& method) {
    if constexpr (requires(const LeafTable<typename F::Scalar>& table) { Head::fit(leaves, table, s, method); }) {
        const LeafTable<typename F::Scalar> table = leaf_table(leaves, moments_of<Head>());
        return Head::fit(leaves, table, s, method);
    } else {
        return Head::fit(leaves, s, method);
    }
}

template <class Head, class M>
HeadFit<float> FitEntry<Head, M>::fit(std::span<const Spherical<float>> leaves, const HeadSettings& s,
                                      const M& method) {
    return enter<Head>(leaves, s, method);
}
template <class Head, class M>
HeadFit<float> FitEntry<Head, M>::fit(std::span<const Diagonal<float>> leaves, const HeadSettings& s,
                                      const M& method) {
    return enter<Head>(leaves, s, method);
}
template <class Head, class M>
HeadFit<float> FitEntry<Head, M>::fit(std::span<const Full<float>> leaves, const HeadSettings& s, const M& method) {
    return enter<Head>(leaves, s, method);
}
template <class Head, class M>
HeadFit<float> FitEntry<Head, M>::fit(std::span<const FdSketch<float>> leaves, const HeadSettings& s,
                                      const M& method) {
    return enter<Head>(leaves, s, method);
}
template <class Head, class M>
HeadFit<double> FitEntry<Head, M>::fit(std::span<const Spherical<double>> leaves, const HeadSettings& s,
                                       const M& method) {
    return enter<Head>(leaves, s, method);
}
template <class Head, class M>
HeadFit<double> FitEntry<Head, M>::fit(std::span<const Diagonal<double>> leaves, const HeadSettings& s,
                                       const M& method) {
    return enter<Head>(leaves, s, method);
}
template <class Head, class M>
HeadFit<double> FitEntry<Head, M>::fit(std::span<const Full<double>> leaves, const HeadSettings& s,
                                       const M& method) {
    return enter<Head>(leaves, s, method);
}
template <class Head, class M>
HeadFit<double> FitEntry<Head, M>::fit(std::span<const FdSketch<double>> leaves, const HeadSettings& s,
                                       const M& method) {
    return enter<Head>(leaves, s, method);
}

}  // namespace sorvan::model
