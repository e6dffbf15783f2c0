#pragma once
// The bodies of `model::FitEntry` (head_fit.hpp): each forwards to the head's own `Head::fit`. Only the heads' .cpp
// files include this header; each ends with its instantiation line, `template struct model::FitEntry<...>;`.

#include <span>

#include "head_fit.hpp"

namespace sorvan::model {

template <class Head, class M>
HeadFit<float> FitEntry<Head, M>::fit(std::span<const Spherical<float>> leaves, const HeadSettings& s,
                                      const M& method) {
    return Head::fit(leaves, s, method);
}
template <class Head, class M>
HeadFit<float> FitEntry<Head, M>::fit(std::span<const Diagonal<float>> leaves, const HeadSettings& s,
                                      const M& method) {
    return Head::fit(leaves, s, method);
}
template <class Head, class M>
HeadFit<float> FitEntry<Head, M>::fit(std::span<const Full<float>> leaves, const HeadSettings& s, const M& method) {
    return Head::fit(leaves, s, method);
}
template <class Head, class M>
HeadFit<float> FitEntry<Head, M>::fit(std::span<const FdSketch<float>> leaves, const HeadSettings& s,
                                      const M& method) {
    return Head::fit(leaves, s, method);
}
template <class Head, class M>
HeadFit<double> FitEntry<Head, M>::fit(std::span<const Spherical<double>> leaves, const HeadSettings& s,
                                       const M& method) {
    return Head::fit(leaves, s, method);
}
template <class Head, class M>
HeadFit<double> FitEntry<Head, M>::fit(std::span<const Diagonal<double>> leaves, const HeadSettings& s,
                                       const M& method) {
    return Head::fit(leaves, s, method);
}
template <class Head, class M>
HeadFit<double> FitEntry<Head, M>::fit(std::span<const Full<double>> leaves, const HeadSettings& s,
                                       const M& method) {
    return Head::fit(leaves, s, method);
}
template <class Head, class M>
HeadFit<double> FitEntry<Head, M>::fit(std::span<const FdSketch<double>> leaves, const HeadSettings& s,
                                       const M& method) {
    return Head::fit(leaves, s, method);
}

}  // namespace sorvan::model
