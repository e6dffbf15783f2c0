#pragma once
// Checks of many values that almost always pass (rows at intake, the numbers of a loaded file). The pass that
// decides chooses a flag per value with no early exit, a form the loop vectorises in; only a refusal pays for
// finding the value that broke the check, which its message names.

#include <optional>
#include <span>

namespace sorvan::scan {

// Whether admits(x) holds for every x of v.
template <class T, class Admits>
bool all_admitted(std::span<const T> v, Admits admits) noexcept {
    double outside = 0.0;
    for (const T x : v) outside = admits(x) ? outside : 1.0;
    return outside == 0.0;
}

// The first x of v that admits refuses, or nothing.
template <class T, class Admits>
std::optional<T> first_refused(std::span<const T> v, Admits admits) noexcept {
    if (all_admitted(v, admits)) return std::nullopt;
    for (const T x : v) {
        if (!admits(x)) return x;
    }
    return std::nullopt;
}

}  // namespace sorvan::scan
