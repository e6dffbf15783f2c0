/*
 * Forwards size, finiteness and scoring queries to whichever kernel the variant currently holds,
 * passing the log-weights along so that the kernel adds them to its own row terms.
 */
#include "mixture.hpp"

#include <algorithm>

namespace sorvan {

// Each kernel answers for itself (mixture_kernel.hpp); a model adds its log-weights.

std::size_t Mixture::components() const noexcept {
    return std::min(logw.size(), std::visit([](const auto& k) { return k.components(); }, kernel.form));
}

bool Mixture::finite() const noexcept {
    if (!mixture::detail::finite_values(logw)) return false;
    return std::visit([](const auto& k) { return k.finite(); }, kernel.form);
}

template <std::floating_point T>
void Mixture::log_joint(std::span<const T> x, std::vector<double>& scores) const {
    // Emptied here because a kernel may append its scores, as the directional ones do.
    scores.clear();
    std::visit([&](const auto& k) { k.log_joint(std::span<const double>(logw), x, scores); }, kernel.form);
}

template void Mixture::log_joint<float>(std::span<const float>, std::vector<double>&) const;
template void Mixture::log_joint<double>(std::span<const double>, std::vector<double>&) const;

}  // namespace sorvan
