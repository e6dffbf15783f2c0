#include "rule_bounds.hpp"

#include <bit>
#include <cmath>

#include "../clustering/hyperbolic.hpp"
#include "../summary/feature_bounds.hpp"

namespace sorvan::rule_bounds {

static_assert(hyperbolic::NORM_GUARD > 0x1p-40, "a Lorentz centroid divides by a norm above the guard");

namespace {

// The least k with x <= 2^k, for x > 0.
int exponent_above(double x) {
    int e = 0;
    const double fraction = std::frexp(x, &e);
    return fraction == 0.5 ? e - 1 : e;
}

}  // namespace

int centre_exponent(std::uint64_t dim) { return exponent_above(2.0 * bounds::row_limit<double>(dim)); }

int code_exponent(int k, std::uint64_t dim) {
    const int columns = dim <= 1 ? 0 : static_cast<int>(std::bit_width(dim - 1));  // ceil(log2 dim)
    // (mean - centre) within 2^(k + 1), times 2^BASIS_EXPONENT, summed over 2^columns columns; twice that for the
    // rounding of the sum, twice again for the means of codes.
    return k + 1 + BASIS_EXPONENT + columns + 2;
}

std::optional<double> first_beyond(std::span<const double> values, int k) {
    const double bound = std::ldexp(1.0, k);  // infinite past 2^1023: then only finiteness is checked
    // One flag per value in a form the loop vectorises in; the value itself is looked for only on a refusal.
    double outside = 0.0;
    for (const double x : values) outside = std::abs(x) <= bound && std::isfinite(x) ? outside : 1.0;
    if (outside == 0.0) return std::nullopt;
    for (const double x : values) {
        if (!(std::abs(x) <= bound && std::isfinite(x))) return x;
    }
    return std::nullopt;
}

}  // namespace sorvan::rule_bounds
