/*
 * Turns a limit on row coordinates into powers of two or into a bound on SVD codes, and scans
 * stored values for one beyond such a power.
 */
#include "rule_bounds.hpp"

#include <cmath>
#include <limits>

#include "../base/scan.hpp"
#include "../clustering/hyperbolic.hpp"

namespace sorvan::rule_bounds {

static_assert(hyperbolic::NORM_GUARD > 0x1p-40, "a Lorentz centroid divides by a norm above the guard");

std::optional<int> power_exponent(double x) {
    if (!(x > 0.0) || !std::isfinite(x)) return std::nullopt;
    int e = 0;
    const double fraction = std::frexp(x, &e);  // x = fraction 2^e, fraction in [0.5, 1)
    // An exact power of two comes back as half of the next one: 8 is 0.5 * 2^4, so 4 drops to 3,
    // while 9 is 0.5625 * 2^4 and keeps 4.
    if (fraction == 0.5) --e;
    if (e > std::numeric_limits<double>::max_exponent - 1) return std::nullopt;
    return e;
}

int centre_exponent(double limit) {
    return power_exponent(2.0 * limit).value_or(1024);  // ldexp(1, 1024) is infinite: finiteness alone
}

double code_limit(const std::vector<std::vector<double>>& basis, double limit) {
    double most = 0.0;
    for (const std::vector<double>& b : basis) {
        double sum = 0.0;
        for (const double x : b) sum += std::abs(x);
        most = std::fmax(most, sum);
    }
    // fmax ignores a NaN, so an infinite limit over an empty or all-zero basis (infinity times 0)
    // still yields infinity.
    return std::fmax(4.0 * limit * most, limit);
}

std::optional<double> first_beyond(std::span<const double> values, int k) {
    const double bound = std::ldexp(1.0, k);  // infinite past 2^1023: then only finiteness is checked
    return scan::first_refused(values, [bound](double x) { return std::abs(x) <= bound && std::isfinite(x); });
}

}  // namespace sorvan::rule_bounds
