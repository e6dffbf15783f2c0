/*
 * Finds chi-square quantiles by inverting the regularised incomplete gamma function P(a, x) at a =
 * df / 2. ln_gamma supplies the normalising constant once, a closed-form guess starts x, and each
 * Halley step evaluates P by the series or the continued fraction, whichever suits x. No state is
 * kept between calls.
 */
#include "stats.hpp"

#include <cmath>

#include "fault.hpp"

namespace sorvan::stats {

namespace {

constexpr double PI = 3.141592653589793;
constexpr double HALF_LN_2PI = 0.9189385332046727;
constexpr double TOL = 1e-14;
constexpr double FLOOR = 1e-300;
constexpr int MAX_HALLEY_STEPS = 12;
constexpr int MAX_SERIES_TERMS = 1000;
constexpr int MAX_FRACTION_STEPS = 999;

// Regularised lower incomplete gamma P(a, x) by its series; converges quickly for x < a + 1.
double gamma_p_series(double a, double x, double gln, double inva) {
    double ap = a;
    // The k-th term is x^k / (a (a+1) ... (a+k)). With a = 1 and x = 1 the terms 1, 1/2, 1/6, ...
    // sum to e - 1, and the factor e^-1 in the return turns that into P = 0.632.
    double term = inva;
    double sum = inva;
    for (int k = 0; k < MAX_SERIES_TERMS; ++k) {
        ap = ap + 1.0;
        term = (x / ap) * term;
        sum = sum + term;
        if (std::abs(sum) * TOL > std::abs(term)) break;
    }
    return std::exp(std::log(x) * a - x - gln) * sum;
}

// P(a, x) as 1 - Q(a, x), Q by its continued fraction (modified Lentz); for x >= a + 1.
double gamma_p_fraction(double a, double x, double gln) {
    double b = (x + 1.0) - a;
    double d = 1.0 / b;
    double h = d;
    double c = 1.0 / FLOOR;
    for (int i = 1; i <= MAX_FRACTION_STEPS; ++i) {
        const double fi = static_cast<double>(i);
        const double an = (fi - a) * (-fi);
        b = b + 2.0;
        const double draw = b + an * d;
        const double craw = an / c + b;
        d = std::abs(draw) < FLOOR ? 1.0 / FLOOR : 1.0 / draw;
        c = std::abs(craw) < FLOOR ? FLOOR : craw;
        const double del = c * d;
        h = h * del;
        if (std::abs(del - 1.0) < TOL) break;
    }
    return 1.0 - std::exp(std::log(x) * a - x - gln) * h;
}

}  // namespace

double ln_gamma(double x) {
    // 1 - x is above 0.5, so the recursion goes one level deep. chi2_quantile passes a >= 0.5 and
    // does not take this branch.
    if (x < 0.5) return std::log(PI / std::sin(PI * x)) - ln_gamma(1.0 - x);
    const double z = x - 1.0;
    double s = 0.9999999999998099;
    s = s + 676.5203681218851 / (z + 1.0);
    s = s + -1259.1392167224028 / (z + 2.0);
    s = s + 771.3234287776531 / (z + 3.0);
    s = s + -176.6150291621406 / (z + 4.0);
    s = s + 12.507343278686905 / (z + 5.0);
    s = s + -0.13857109526572012 / (z + 6.0);
    s = s + 9.984369578019572e-6 / (z + 7.0);
    s = s + 1.5056327351493116e-7 / (z + 8.0);
    const double t = 7.5 + z;
    return std::log(s) + ((std::log(t) * (z + 0.5) + HALF_LN_2PI) - t);
}

double chi2_quantile(std::uint64_t df, double p) {
    if (df == 0) fault("degrees of freedom must be >= 1");
    if (!(p > 0.0 && p < 1.0)) fault("p must be in (0, 1)");

    // Invert P(a, x) = p at a = df / 2 by Halley's method; the quantile is 2x.
    const double a = static_cast<double>(df) * 0.5;
    const double gln = ln_gamma(a);
    const double inva = 1.0 / a;
    const double a1 = a - 1.0;
    double lna1 = 0.0;
    double afac = 0.0;
    double x = 0.0;
    if (a > 1.0) {
        // Wilson-Hilferty cube of a normal-quantile approximation (Abramowitz and Stegun 26.2.22).
        lna1 = std::log(a1);
        afac = std::exp((lna1 - 1.0) * a1 - gln);
        const double q = p < 0.5 ? p : 1.0 - p;
        const double t = std::sqrt(-2.0 * std::log(q));
        double z = (0.27061 * t + 2.30753) / ((0.04481 * t + 0.99229) * t + 1.0) - t;
        // z is minus the normal quantile: p = 0.95 gives about -1.64, which the subtraction below
        // turns into a larger m.
        if (p < 0.5) z = -z;
        const double m = (1.0 - 1.0 / (9.0 * a)) - z / (3.0 * std::sqrt(a));
        x = ((m * m) * m) * a;
        if (!(x > 0.001)) x = 0.001;
    } else {
        // Here df is 1 or 2. For df = 2 and p = 0.95, t = 0.627 and x starts at about 3.01, near
        // the solution 2.996.
        const double t = 1.0 - (0.12 * a + 0.253) * a;
        if (p < t) x = std::pow(p / t, 1.0 / a);
        else x = 1.0 - std::log(1.0 - (p - t) / (1.0 - t));
    }

    for (int step_no = 0; step_no < MAX_HALLEY_STEPS; ++step_no) {
        // For a very small p the starting power can underflow to 0, where the logarithms below
        // have no finite value.
        if (x <= 0.0) return 0.0;
        const double big_p = x < a + 1.0 ? gamma_p_series(a, x, gln, inva) : gamma_p_fraction(a, x, gln);
        const double dens = a > 1.0 ? std::exp((std::log(x) - lna1) * a1 - (x - a1)) * afac
                                    : std::exp(std::log(x) * a1 - x - gln);
        const double u = (big_p - p) / dens;
        double corr = (a1 / x - 1.0) * u;
        // Capping at 1 keeps the divisor below at 0.5 or more, so a step is at most twice the
        // Newton step u.
        if (!(corr <= 1.0)) corr = 1.0;  // also a NaN correction
        const double step = u / (1.0 - 0.5 * corr);
        const double next = x - step;
        // A step that would reach 0 or below halves x instead, since x must stay positive for the
        // logarithms.
        if (next > 0.0 || std::isnan(next)) x = next;
        else x = ((x - step) + step) * 0.5;
        if (x * TOL > std::abs(step)) break;
    }
    return 2.0 * x;
}

}  // namespace sorvan::stats
