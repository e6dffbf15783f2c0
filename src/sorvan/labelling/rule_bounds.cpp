#include "rule_bounds.hpp"

#include <cmath>
#include <limits>

#include "../clustering/hyperbolic.hpp"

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

int centre_exponent(double limit) {
    if (!(limit < std::numeric_limits<double>::max() / 2)) return 1024;  // ldexp(1, 1024) is infinite
    return exponent_above(2.0 * limit);
}

double code_limit(const std::vector<std::vector<double>>& basis, double limit) {
    double most = 0.0;
    for (const std::vector<double>& b : basis) {
        double sum = 0.0;
        for (const double x : b) sum += std::abs(x);
        most = std::fmax(most, sum);
    }
    return std::fmax(4.0 * limit * most, limit);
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
