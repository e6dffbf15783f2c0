// Chi-square quantile and log-gamma, in double precision.
#pragma once

#include <cstdint>

namespace sorvan::stats {

// The x with P(chi-square with df degrees of freedom <= x) = p. Requires df >= 1 and 0 < p < 1
// (a program fault otherwise); callers validate user values before asking.
double chi2_quantile(std::uint64_t df, double p);

// ln Gamma(x): Lanczos approximation (g = 7, nine coefficients), reflection below 0.5.
double ln_gamma(double x);

}  // namespace sorvan::stats
