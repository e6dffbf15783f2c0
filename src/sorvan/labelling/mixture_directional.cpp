/*
 * Scores rows against unit directions by their cosine, dense rows through log_joint and sparse
 * ones through sparse_label, which returns a label instead of filling scores. Both compute the
 * row's inverse norm once, take one dot product per component and add the concentration term to a
 * log-weight that already holds the normaliser. The Axial parameter picks at compile time between
 * the cosine and its square. sparse_label indexes means by column without a bound test, so
 * require_covers has to pass for the row width first.
 */
#include "mixture_directional.hpp"

#include <algorithm>
#include <cmath>

namespace sorvan::mixture {

using namespace detail;

namespace {

// The row norm factor: 1 / |x|, or 0 for a zero (or NaN) norm.
template <class T>
double inverse_norm(std::span<const T> x) noexcept {
    double r = -0.0;
    for (const T v : x) {
        const double xv = static_cast<double>(v);
        r += xv * xv;
    }
    // Written as r > 0.0 because a comparison with NaN is false, which sends it to the 0 branch
    // together with the -0.0 of an empty row. For (3, 4), r is 25 and the factor 0.2.
    return r > 0.0 ? 1.0 / std::sqrt(r) : 0.0;
}

template <class T>
double dot_row(const std::vector<double>& mu, std::span<const T> x) noexcept {
    const std::size_t m = std::min(mu.size(), x.size());
    double t = -0.0;
    for (std::size_t j = 0; j < m; ++j) t += mu[j] * static_cast<double>(x[j]);
    return t;
}

}  // namespace

template <bool Axial>
std::size_t Directional<Axial>::components() const noexcept {
    return std::min(means.size(), kappas.size());
}

template <bool Axial>
bool Directional<Axial>::finite() const noexcept {
    return finite_rows(means) && finite_values(kappas);
}

template <bool Axial>
template <std::floating_point T>
void Directional<Axial>::log_joint(std::span<const double> logw, std::span<const T> x,
                                   std::vector<double>& scores) const {
    // Scores are appended below, so the caller hands in an empty vector; Mixture::log_joint clears
    // it.
    const std::size_t k = std::min(logw.size(), components());
    const double u = inverse_norm(x);
    for (std::size_t c = 0; c < k; ++c) {
        if constexpr (Axial) {
            const double cosine = dot_row(means[c], x) * u;
            // The cosine enters twice, so x and -x score alike: with kappa 10, cosines of 0.5 and
            // -0.5 both add 2.5.
            scores.push_back(logw[c] + (kappas[c] * cosine) * cosine);
        } else {
            const double t = dot_row(means[c], x);
            // Grouped as in sparse_label, kappa times the dot product and then the inverse norm;
            // another grouping can change the last bits.
            scores.push_back(logw[c] + (kappas[c] * t) * u);
        }
    }
}

template <bool Axial>
Problem Directional<Axial>::check_loaded(std::size_t n, std::size_t d) const {
    if (Problem p = counts(n, {{"means", means.size()}, {"kappas", kappas.size()}})) return p;
    for (std::size_t c = 0; c < n; ++c) {
        if (Problem p = length(component("means", c), means[c].size(), d)) return p;
    }
    return {};
}

namespace {

// A unit vector's coordinates, with room for rounding: a length formed from squares that fell into the subnormal
// range can be short by a fifth (vmf.cpp, watson.cpp normalise their directions; a zero vector stays as it is).
constexpr Allowed UNIT_COORDINATE{-2.0, 2.0, false, "a number from -2 to 2"};
constexpr Allowed VMF_KAPPA{0.0, VMF_KAPPA_MOST, false, "a number from 0 to 1000000"};
constexpr Allowed WATSON_KAPPA{-WATSON_KAPPA_MOST, WATSON_KAPPA_MOST, false, "a number from -10000 to 10000"};

}  // namespace

template <bool Axial>
Problem Directional<Axial>::check_values(const Scale&) const {
    const std::size_t n = components();
    if (Problem p = each_component(n, [&](std::size_t c) { return values("means", c, means[c], UNIT_COORDINATE); })) {
        return p;
    }
    return each_component(n, [&](std::size_t c) {
        // Each concentration is wrapped as a span of one, so the check written for vectors serves
        // a single number too.
        return values("kappas", c, std::span<const double>(&kappas[c], 1), Axial ? WATSON_KAPPA : VMF_KAPPA);
    });
}

template <bool Axial>
std::vector<double> Directional<Axial>::sparse_base() const {
    return {};
}

template <bool Axial>
std::int64_t Directional<Axial>::sparse_label(std::span<const double> logw, std::span<const double>,
                                              SparseRow row) const {
    double nx = 0.0;
    // Columns that are not stored are zeros and would add nothing to the norm, so the stored
    // values suffice.
    for (const double x : row.values) nx = nx + x * x;
    const double g = nx > 0.0 ? 1.0 / std::sqrt(nx) : 0.0;
    const std::size_t m = std::min({logw.size(), means.size(), kappas.size()});
    return best_component(logw, m, [&](std::size_t c) {
        const double* mu = means[c].data();
        double u = 0.0;
        for (std::size_t p = 0; p < row.values.size(); ++p) {
            u = u + row.values[p] * mu[static_cast<std::size_t>(row.columns[p])];
        }
        if constexpr (Axial) {
            const double t = u * g;
            return logw[c] + kappas[c] * (t * t);
        } else {
            return logw[c] + kappas[c] * u * g;
        }
    });
}

template <bool Axial>
void Directional<Axial>::require_covers(std::uint64_t n_features) const {
    for (const auto& mu : means) require(mu.size() >= n_features, "component mean narrower than the rows");
}

// Instantiating the class does not instantiate its member templates, so log_joint needs its own
// lines for float and double.
template struct Directional<false>;
template struct Directional<true>;
template void Vmf::log_joint<float>(std::span<const double>, std::span<const float>, std::vector<double>&) const;
template void Vmf::log_joint<double>(std::span<const double>, std::span<const double>, std::vector<double>&) const;
template void Watson::log_joint<float>(std::span<const double>, std::span<const float>, std::vector<double>&) const;
template void Watson::log_joint<double>(std::span<const double>, std::span<const double>,
                                        std::vector<double>&) const;

}  // namespace sorvan::mixture
