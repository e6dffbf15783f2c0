/*
 * Scores a row under components that share one scalar level across coordinates and hold their
 * covariance as autoregressive predictors or a Toeplitz Cholesky factor. `log_joint` centres the
 * row on each component's level, lets `loglik` compute the log density and adds the log weight.
 * `Mixture::stationary` builds the kernel from parameters of either precision, widening them to
 * double. `check_loaded` and `check_values` test loaded parameters: the first covers the shapes
 * that `loglik` indexes by, the second the ranges of the numbers.
 */
#include "mixture_stationary.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "mixture.hpp"

namespace sorvan {

using namespace mixture::detail;

// ---------------------------------------------------------------------------------------------------------------
// StationaryCov
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
T StationaryCov<T>::loglik(std::span<const T> c) const {
    // The autoregressive form never touches the buffer, so only a Toeplitz covariance allocates
    // here.
    std::vector<T> scratch;
    return loglik(c, scratch);
}

template <std::floating_point T>
T StationaryCov<T>::loglik(std::span<const T> c, std::vector<T>& z) const {
    constexpr bool single = std::is_same_v<T, float>;
    const T ln_2pi = single ? T(LN_2PI_F) : T(LN_2PI);
    const T two_pi = single ? T(TWO_PI_F) : T(TWO_PI);
    const std::size_t n = c.size();
    if (const auto* t = std::get_if<Toeplitz>(&form)) {
        // The buffer only grows, so one shared by several components may be longer than this
        // factor needs.
        if (z.size() < t->chol.size()) z.resize(t->chol.size());
        // u is the squared norm of the z that solves L z = c. It equals c . Sigma^-1 c, so no
        // inverse is ever formed.
        const T u = forward_sq_norm<T>(t->chol, c, z);
        return T(-0.5) * (t->logdet + static_cast<T>(n) * ln_2pi + u);
    }
    const Ar& ar = std::get<Ar>(form);
    // Must come before the subtraction below: with no rows, size() - 1 would wrap round to a huge
    // order.
    require(!ar.phi.empty(), "autoregressive covariance without predictor rows");
    const std::size_t p = ar.phi.size() - 1;
    T sum = T(0);
    // ln(2 pi v_j) changes only with the order j: once per order up to p, then once for every later sample.
    std::size_t log_order = p + 1;
    T log_term = T(0);
    for (std::size_t t = 0; t < n; ++t) {
        // With p = 2 the samples 0, 1, 2, 3 take the orders 0, 1, 2, 2. Row j has j <= t
        // coefficients, so t - h below never drops under 0; order 0 predicts the mean, which is 0
        // after centring.
        const std::size_t j = std::min(t, p);
        const auto& phi = ar.phi[j];
        T pred = T(0);
        for (std::size_t h = 1; h <= phi.size(); ++h) pred += phi[h - 1] * c[t - h];
        const T e = c[t] - pred;
        const T vj = ar.v[j];
        // `log_order` starts at p + 1, which no j reaches, so the first sample always computes its
        // term.
        if (j != log_order) {
            log_term = std::log(vj * two_pi);
            log_order = j;
        }
        // The joint density is the product of one-dimensional Gaussians of the prediction errors,
        // so these terms add up to the exact log density. An empty vector gives 0.
        sum += (e * e / vj + log_term) * T(-0.5);
    }
    return sum;
}

template <std::floating_point T>
StationaryCov<double> StationaryCov<T>::widened() const {
    if (const auto* t = std::get_if<Toeplitz>(&form)) {
        return {typename StationaryCov<double>::Toeplitz{widen_rows(t->chol), static_cast<double>(t->logdet)}};
    }
    const Ar& ar = std::get<Ar>(form);
    return {typename StationaryCov<double>::Ar{widen_rows(ar.phi), widen(ar.v)}};
}

// Looks at values only: a zero or negative variance is finite and passes here, while
// `check_values` refuses it.
template <std::floating_point T>
bool StationaryCov<T>::finite() const noexcept {
    if (const auto* t = std::get_if<Toeplitz>(&form)) return std::isfinite(t->logdet) && finite_rows(t->chol);
    const Ar& ar = std::get<Ar>(form);
    return finite_rows(ar.phi) && finite_values(ar.v);
}

// The member bodies stand in this source file, so these two precisions are the ones other files
// can link against.
template struct StationaryCov<float>;
template struct StationaryCov<double>;

// ---------------------------------------------------------------------------------------------------------------
// Stationary
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
Mixture Mixture::stationary(std::span<const T> weights, std::span<const T> levels,
                            const std::vector<StationaryCov<T>>& covs) {
    // The three counts are not compared here; `log_joint` scores as many components as the
    // shortest of weights, levels and covariances.
    Mixture m;
    m.logw.reserve(weights.size());
    // The weight is widened before the logarithm, so a single-precision fit still gets a
    // double-precision log weight. Weights are taken as given, without normalising their sum.
    for (const T w : weights) m.logw.push_back(std::log(floored(static_cast<double>(w))));
    Kernel::Stationary s;
    s.means.assign(levels.begin(), levels.end());
    s.covs.reserve(covs.size());
    for (const auto& cov : covs) s.covs.push_back(cov.widened());
    m.kernel.form = std::move(s);
    return m;
}

template Mixture Mixture::stationary<float>(std::span<const float>, std::span<const float>,
                                            const std::vector<StationaryCov<float>>&);
template Mixture Mixture::stationary<double>(std::span<const double>, std::span<const double>,
                                             const std::vector<StationaryCov<double>>&);

namespace mixture {
namespace {

using Cov = StationaryCov<double>;

// Predictors of orders 0 to p, order m with m coefficients, and one variance per order: scoring takes coordinate
// t with order min(t, p) and reads the t coordinates before it.
Problem predictors(std::size_t c, const Cov::Ar& ar) {
    if (ar.phi.empty()) return component("phi", c) + " holds no predictor";
    for (std::size_t m = 0; m < ar.phi.size(); ++m) {
        // A longer row would read before the start of the vector: row 1 with two coefficients
        // would ask for c[1 - 2] at sample 1.
        if (ar.phi[m].size() != m) {
            return length("row " + std::to_string(m) + " of " + component("phi", c), ar.phi[m].size(), m);
        }
    }
    // `loglik` reads v[j] for every order up to p, hence one variance per predictor row.
    return length(component("v", c), ar.v.size(), ar.phi.size());
}

}  // namespace

// The smaller count keeps an object with unequal lists from being indexed past the end of either.
std::size_t Stationary::components() const noexcept { return std::min(means.size(), covs.size()); }

bool Stationary::finite() const noexcept {
    return finite_values(means) && std::all_of(covs.begin(), covs.end(), [](const Cov& c) { return c.finite(); });
}

// Appends one score per component, in component order, and does not clear `scores`. The scores are
// joint log densities, not yet normalised over the components.
template <std::floating_point T>
void Stationary::log_joint(std::span<const double> logw, std::span<const T> x, std::vector<double>& scores) const {
    const std::size_t k = std::min(logw.size(), components());
    const std::size_t n = x.size();
    std::vector<double> e(n, 0.0);
    std::vector<double> z;
    for (std::size_t c = 0; c < k; ++c) {
        const double level = means[c];
        // The row is widened before the subtraction, so a float row is centred and scored in
        // double. Each component overwrites the whole of `e`.
        for (std::size_t j = 0; j < n; ++j) e[j] = static_cast<double>(x[j]) - level;
        scores.push_back(logw[c] + covs[c].loglik(e, z));
    }
}

Problem Stationary::check_loaded(std::size_t n, std::size_t d) const {
    // The counts come first because the loop below indexes `covs` up to n.
    if (Problem p = counts(n, {{"means", means.size()}, {"covs", covs.size()}})) return p;
    for (std::size_t c = 0; c < n; ++c) {
        const auto& form = covs[c].form;
        if (const auto* ar = std::get_if<Cov::Ar>(&form)) {
            // The autoregressive form is not tied to d: `loglik` limits the order to the sample
            // index, so the predictors serve rows of any length.
            if (Problem p = predictors(c, *ar)) return p;
        } else if (Problem p = factor("chol", c, std::get<Cov::Toeplitz>(form).chol, d)) {
            return p;
        }
    }
    return {};
}

Problem Stationary::check_values(const Scale& scale) const {
    const std::size_t n = components();
    if (Problem p = each_component(n, [&](std::size_t c) {
            return values("means", c, std::span<const double>(&means[c], 1), scale.mean());
        })) {
        return p;
    }
    const std::optional<int> k = scale.difference_exponent();
    return each_component(n, [&](std::size_t c) -> Problem {
        if (const auto* ar = std::get_if<Cov::Ar>(&covs[c].form)) {
            // Coefficients may have either sign, so they need only be finite. The variances are
            // divided by and go through a logarithm, so they must also be positive.
            if (Problem p = row_values("phi", c, ar->phi, FINITE)) return p;
            // Levinson's variances, floored at 1e-12 (stationary_cov.cpp).
            return values("v", c, ar->v, POSITIVE);
        }
        const auto& t = std::get<Cov::Toeplitz>(covs[c].form);
        if (Problem p = factor_values("chol", c, t.chol, scale.factor_diagonal(), scale.factor_entry())) return p;
        // As a full covariance's factor: one whose substitution of a row below the limit can overflow is none.
        if (Problem p = k ? solvable("chol", c, t.chol, *k) : Problem{}) return p;
        // A log-determinant may have either sign, since variances below 1 make it negative; it
        // need only be finite.
        return values("logdet", c, std::span<const double>(&t.logdet, 1), FINITE);
    });
}

template void Stationary::log_joint<float>(std::span<const double>, std::span<const float>,
                                           std::vector<double>&) const;
template void Stationary::log_joint<double>(std::span<const double>, std::span<const double>,
                                            std::vector<double>&) const;

}  // namespace mixture
}  // namespace sorvan
