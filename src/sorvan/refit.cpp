/*
 * Compiles refit_leaves for float and double rows with four feature kinds. The header declares the
 * same combinations as extern templates, so code including it links to the definitions emitted
 * here; dropping a line here but not there would break the link wherever that combination is
 * called.
 */
#include "refit.hpp"

namespace sorvan::refit {

template void refit_leaves<float, Spherical>(CFTree<float, Spherical>&, std::span<const float>, std::uint64_t);
template void refit_leaves<float, Diagonal>(CFTree<float, Diagonal>&, std::span<const float>, std::uint64_t);
template void refit_leaves<float, Full>(CFTree<float, Full>&, std::span<const float>, std::uint64_t);
template void refit_leaves<float, FdSketch>(CFTree<float, FdSketch>&, std::span<const float>, std::uint64_t);
template void refit_leaves<double, Spherical>(CFTree<double, Spherical>&, std::span<const double>, std::uint64_t);
template void refit_leaves<double, Diagonal>(CFTree<double, Diagonal>&, std::span<const double>, std::uint64_t);
template void refit_leaves<double, Full>(CFTree<double, Full>&, std::span<const double>, std::uint64_t);
template void refit_leaves<double, FdSketch>(CFTree<double, FdSketch>&, std::span<const double>, std::uint64_t);

}  // namespace sorvan::refit
