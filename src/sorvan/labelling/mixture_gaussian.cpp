/*
 * Builds and scores the diagonal and full-covariance Gaussian kernels. The constructors move all
 * that is free of the row into logw, so scoring only subtracts half a squared distance: a sum
 * weighted by reciprocal variances for Diagonal, a forward substitution in the Cholesky factor for
 * Full. Both log_joint methods take components in groups of four while sizes agree and finish one
 * by one. Diagonal also labels sparse rows, by correcting a distance that sparse_base computes
 * once for the all-zero row; require_covers must hold for the row width before that.
 */
#include "mixture_gaussian.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "mixture.hpp"

namespace sorvan {

using mixture::Matrix;
using namespace mixture::detail;

namespace {

template <class T>
std::vector<Matrix> widen_mats(const std::vector<std::vector<std::vector<T>>>& mats) {
    std::vector<Matrix> out;
    out.reserve(mats.size());
    for (const auto& m : mats) out.push_back(widen_rows(m));
    return out;
}

// forward_sq_norm of four factors with the same number of rows at once, q[t] for l[t], b[t] and scratch z[t]: each
// the same sums in the same order, four independent chains side by side where one waits on every addition.
template <class T>
void forward_sq_norm4(const std::array<const std::vector<std::vector<T>>*, 4>& l, const std::array<const T*, 4>& b,
                      const std::array<T*, 4>& z, std::array<T, 4>& q) {
    // The first factor's row count serves all four, so the caller must group only factors of equal
    // size, with b and z holding at least that many values.
    const std::size_t m = l[0]->size();
    // -0.0 is the neutral start of a floating-point sum: adding it changes no value, whereas 0.0
    // would turn a sum of -0.0 terms into 0.0.
    q = {T(-0.0), T(-0.0), T(-0.0), T(-0.0)};
    for (std::size_t i = 0; i < m; ++i) {
        const T* r0 = (*l[0])[i].data();
        const T* r1 = (*l[1])[i].data();
        const T* r2 = (*l[2])[i].data();
        const T* r3 = (*l[3])[i].data();
        T s0 = T(-0.0), s1 = T(-0.0), s2 = T(-0.0), s3 = T(-0.0);
        // Solves L z = b from the top row down, reading the entries left of the diagonal here and
        // the diagonal as divisor. With rows (2, 0) and (1, 3) and b = (4, 11), z is 4 / 2 = 2,
        // then (11 - 2) / 3 = 3, and q ends at 4 + 9 = 13.
        for (std::size_t j = 0; j < i; ++j) {
            s0 += r0[j] * z[0][j];
            s1 += r1[j] * z[1][j];
            s2 += r2[j] * z[2][j];
            s3 += r3[j] * z[3][j];
        }
        const T z0 = (b[0][i] - s0) / r0[i];
        const T z1 = (b[1][i] - s1) / r1[i];
        const T z2 = (b[2][i] - s2) / r2[i];
        const T z3 = (b[3][i] - s3) / r3[i];
        z[0][i] = z0;
        z[1][i] = z1;
        z[2][i] = z2;
        z[3][i] = z3;
        // With Sigma = L L^T, the squared length of z equals b^T Sigma^-1 b, so no inverse is
        // formed.
        q[0] += z0 * z0;
        q[1] += z1 * z1;
        q[2] += z2 * z2;
        q[3] += z3 * z3;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Diagonal
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
Mixture Mixture::diagonal(std::span<const T> weights, const Rows<T>& means, const Rows<T>& variances) {
    const std::size_t k = std::min(weights.size(), variances.size());
    Mixture m;
    m.logw.reserve(k);
    Matrix inv_var;
    inv_var.reserve(k);
    for (std::size_t c = 0; c < k; ++c) {
        double a = -0.0;
        std::vector<double> inv;
        inv.reserve(variances[c].size());
        for (const T v : variances[c]) {
            const double s2 = static_cast<double>(v);
            // Gathers ln det Sigma + d ln 2 pi over the dimensions. A variance of 1 adds only ln 2
            // pi, about 1.838, which lowers the log-weight by 0.919.
            a += std::log(s2) + LN_2PI;
            inv.push_back(1.0 / s2);
        }
        m.logw.push_back(std::log(floored(static_cast<double>(weights[c]))) - 0.5 * a);
        inv_var.push_back(std::move(inv));
    }
    m.kernel.form = Kernel::Diagonal{widen_rows(means), std::move(inv_var)};
    return m;
}

namespace mixture {

std::size_t Diagonal::components() const noexcept { return std::min(means.size(), inv_var.size()); }

// Mixture::diagonal takes variances as given, and one of 0 would be stored as 1 / 0 = infinity,
// which makes this false.
bool Diagonal::finite() const noexcept { return finite_rows(means) && finite_rows(inv_var); }

template <std::floating_point T>
void Diagonal::log_joint(std::span<const double> logw, std::span<const T> x, std::vector<double>& scores) const {
    const std::size_t k = std::min(logw.size(), components());
    const std::size_t n = x.size();
    scores.resize(k);
    const auto len = [&](std::size_t c) { return std::min({means[c].size(), n, inv_var[c].size()}); };
    std::size_t c = 0;
    // Four components at a time where they share a length: each sum still runs over j in order from -0.0, but four
    // independent chains keep the adder busy where one waits on every addition.
    for (; c + 4 <= k; c += 4) {
        const std::size_t m = len(c);
        // Leaving here keeps c at the start of the unequal group, and the loop below scores it and
        // everything after it one by one.
        if (len(c + 1) != m || len(c + 2) != m || len(c + 3) != m) break;
        const double* mu[4] = {means[c].data(), means[c + 1].data(), means[c + 2].data(), means[c + 3].data()};
        const double* iv[4] = {inv_var[c].data(), inv_var[c + 1].data(), inv_var[c + 2].data(),
                               inv_var[c + 3].data()};
        double s0 = -0.0, s1 = -0.0, s2 = -0.0, s3 = -0.0;
        for (std::size_t j = 0; j < m; ++j) {
            const double xj = static_cast<double>(x[j]);
            const double e0 = xj - mu[0][j], e1 = xj - mu[1][j], e2 = xj - mu[2][j], e3 = xj - mu[3][j];
            s0 += e0 * e0 * iv[0][j];
            s1 += e1 * e1 * iv[1][j];
            s2 += e2 * e2 * iv[2][j];
            s3 += e3 * e3 * iv[3][j];
        }
        // For one dimension with x = 3, mean 1 and reciprocal variance 0.5, the sum is 4 * 0.5 = 2
        // and the score is logw - 1.
        scores[c] = logw[c] - 0.5 * s0;
        scores[c + 1] = logw[c + 1] - 0.5 * s1;
        scores[c + 2] = logw[c + 2] - 0.5 * s2;
        scores[c + 3] = logw[c + 3] - 0.5 * s3;
    }
    // Takes what the groups left: with ten components of equal length, c starts at 8.
    for (; c < k; ++c) {
        const double* mu = means[c].data();
        const double* iv = inv_var[c].data();
        const std::size_t m = len(c);
        double s = -0.0;
        for (std::size_t j = 0; j < m; ++j) {
            const double e = static_cast<double>(x[j]) - mu[j];
            s += e * e * iv[j];
        }
        scores[c] = logw[c] - 0.5 * s;
    }
}

Problem Diagonal::check_loaded(std::size_t n, std::size_t d) const {
    if (Problem p = counts(n, {{"means", means.size()}, {"inv_var", inv_var.size()}})) return p;
    for (std::size_t c = 0; c < n; ++c) {
        if (Problem p = length(component("means", c), means[c].size(), d)) return p;
        if (Problem p = length(component("inv_var", c), inv_var[c].size(), d)) return p;
    }
    return {};
}

Problem Diagonal::check_values(const Scale& scale) const {
    const std::size_t n = components();
    if (Problem p = each_component(n, [&](std::size_t c) { return values("means", c, means[c], scale.mean()); })) {
        return p;
    }
    // 1 / s2 of a variance the head floored above 0 (gmm.cpp).
    return each_component(n, [&](std::size_t c) { return values("inv_var", c, inv_var[c], POSITIVE); });
}

std::vector<double> Diagonal::sparse_base() const {
    const std::size_t m = components();
    std::vector<double> base(m);
    for (std::size_t c = 0; c < m; ++c) {
        const std::vector<double>& mu = means[c];
        const std::vector<double>& iv = inv_var[c];
        const std::size_t len = std::min(mu.size(), iv.size());
        double s = 0.0;
        // From (x - mu)^2 iv = mu^2 iv + (x - 2 mu) x iv, the first part is what a zero coordinate
        // contributes; summed over the columns it is the squared distance of an all-zero row.
        for (std::size_t i = 0; i < len; ++i) s = s + mu[i] * mu[i] * iv[i];
        base[c] = s;
    }
    return base;
}

std::int64_t Diagonal::sparse_label(std::span<const double> logw, std::span<const double> base, SparseRow row) const {
    // base must come from sparse_base of this same kernel; since its size is part of the minimum,
    // an empty base leaves no component to score.
    const std::size_t m = std::min({logw.size(), means.size(), inv_var.size(), base.size()});
    return best_component(logw, m, [&](std::size_t c) {
        const double* mu = means[c].data();
        const double* iv = inv_var[c].data();
        double s = 0.0;
        for (std::size_t p = 0; p < row.values.size(); ++p) {
            const double x = row.values[p];
            const auto col = static_cast<std::size_t>(row.columns[p]);
            // Turns a column's zero contribution into the one for x. With mu = 1, iv = 0.5 and x =
            // 3, base holds 0.5 and this adds (3 - 2) * 3 * 0.5 = 1.5, giving 2, the same as (3 -
            // 1)^2 * 0.5.
            s = s + (x - 2.0 * mu[col]) * x * iv[col];
        }
        return logw[c] + -0.5 * (base[c] + s);
    });
}

void Diagonal::require_covers(std::uint64_t n_features) const {
    // sparse_label reads both sequences at each stored column with no bound test, so both must
    // reach the full row width.
    for (const auto& mu : means) require(mu.size() >= n_features, "component mean narrower than the rows");
    for (const auto& iv : inv_var) require(iv.size() >= n_features, "component variances narrower than the rows");
}

}  // namespace mixture

// ---------------------------------------------------------------------------------------------------------------
// Full
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
Mixture Mixture::full(std::span<const T> weights, const Rows<T>& means, const std::vector<Rows<T>>& chol,
                      std::span<const T> logdets) {
    const std::size_t k = std::min(weights.size(), logdets.size());
    Mixture m;
    Matrix mu = widen_rows(means);
    // The d ln 2 pi term, shared by all components. It has to be computed before mu is moved into
    // the kernel below.
    const double c = first_dim(mu) * LN_2PI;
    m.logw.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        // With two dimensions and a log-determinant of 0, c is about 3.676, so the log-weight
        // drops by 1.838.
        m.logw.push_back(std::log(floored(static_cast<double>(weights[i]))) +
                         (-0.5) * (static_cast<double>(logdets[i]) + c));
    }
    m.kernel.form = Kernel::Full{std::move(mu), widen_mats(chol)};
    return m;
}

namespace mixture {

std::size_t Full::components() const noexcept { return std::min(means.size(), chol.size()); }

bool Full::finite() const noexcept { return finite_rows(means) && finite_matrices(chol); }

template <std::floating_point T>
void Full::log_joint(std::span<const double> logw, std::span<const T> x, std::vector<double>& scores) const {
    const std::size_t k = std::min(logw.size(), components());
    const std::size_t n = x.size();
    scores.resize(k);
    const std::size_t q_max = max_rows(chol, k);
    // One buffer per row: the difference and substitution scratch of one component, then of four.
    const std::size_t groups = k >= 4 ? 4 : 0;
    // Laid out as e, z, four differences, four scratch vectors. With n = 3, q_max = 3 and five
    // components that is 30 values: z starts at 3, e4 at 6 and z4 at 18. Below four components the
    // group part is empty and e4 and z4 are never read.
    std::vector<double> work((1 + groups) * (n + q_max), 0.0);
    const std::span<double> e(work.data(), n);
    const std::span<double> z(work.data() + n, q_max);
    double* const e4 = work.data() + n + q_max;
    double* const z4 = e4 + groups * n;
    std::size_t c = 0;
    // Four components at a time where each difference covers the whole row (so none keeps values of the component
    // before it) and the factors share a size: see forward_sq_norm4.
    const auto whole = [&](std::size_t t) {
        // c is captured by reference, so sizes are compared with the first component of the
        // current group. A factor with more than n rows would read past the difference.
        return means[t].size() >= n && chol[t].size() == chol[c].size() && chol[t].size() <= n;
    };
    if (groups > 0) {
        // The count is tested first, so whole never indexes past k; the first group that does not
        // match ends the grouping.
        for (; c + 4 <= k && whole(c) && whole(c + 1) && whole(c + 2) && whole(c + 3); c += 4) {
            std::array<const std::vector<std::vector<double>>*, 4> l;
            std::array<const double*, 4> b;
            std::array<double*, 4> zt;
            for (std::size_t t = 0; t < 4; ++t) {
                double* et = e4 + t * n;
                difference(x, means[c + t], n, std::span<double>(et, n));
                l[t] = &chol[c + t];
                b[t] = et;
                zt[t] = z4 + t * q_max;
            }
            std::array<double, 4> q;
            forward_sq_norm4<double>(l, b, zt, q);
            for (std::size_t t = 0; t < 4; ++t) scores[c + t] = logw[c + t] - 0.5 * q[t];
        }
        // The component after the last group starts from the last group's difference, as in one loop.
        if (c > 0) std::copy_n(e4 + 3 * n, n, e.data());
    }
    for (; c < k; ++c) {
        difference(x, means[c], std::min(means[c].size(), n), e);
        scores[c] = logw[c] - 0.5 * forward_sq_norm<double>(chol[c], e, z);
    }
}

Problem Full::check_loaded(std::size_t n, std::size_t d) const {
    if (Problem p = counts(n, {{"means", means.size()}, {"chol", chol.size()}})) return p;
    for (std::size_t c = 0; c < n; ++c) {
        if (Problem p = length(component("means", c), means[c].size(), d)) return p;
        if (Problem p = factor("chol", c, chol[c], d)) return p;
    }
    return {};
}

Problem Full::check_values(const Scale& scale) const {
    const std::size_t n = components();
    if (Problem p = each_component(n, [&](std::size_t c) { return values("means", c, means[c], scale.mean()); })) {
        return p;
    }
    // covariance::chol_regularized: a factor with a positive diagonal, or the identity; one whose substitution of
    // a row below the limit can overflow would score such rows NaN.
    const std::optional<int> k = scale.difference_exponent();
    return each_component(n, [&](std::size_t c) -> Problem {
        // Ranges are checked before solvability, and the latter only when the scale supplies an
        // exponent.
        if (Problem p = factor_values("chol", c, chol[c], scale.factor_diagonal(), scale.factor_entry())) return p;
        return k ? solvable("chol", c, chol[c], *k) : Problem{};
    });
}

template void Diagonal::log_joint<float>(std::span<const double>, std::span<const float>, std::vector<double>&) const;
template void Diagonal::log_joint<double>(std::span<const double>, std::span<const double>,
                                          std::vector<double>&) const;
template void Full::log_joint<float>(std::span<const double>, std::span<const float>, std::vector<double>&) const;
template void Full::log_joint<double>(std::span<const double>, std::span<const double>, std::vector<double>&) const;

}  // namespace mixture

// These match the extern template declarations in mixture.hpp, which tell other sources to rely on
// the instantiations here; without them linking such a use would fail.
template Mixture Mixture::diagonal<float>(std::span<const float>, const Rows<float>&, const Rows<float>&);
template Mixture Mixture::diagonal<double>(std::span<const double>, const Rows<double>&, const Rows<double>&);
template Mixture Mixture::full<float>(std::span<const float>, const Rows<float>&, const std::vector<Rows<float>>&,
                                      std::span<const float>);
template Mixture Mixture::full<double>(std::span<const double>, const Rows<double>&,
                                       const std::vector<Rows<double>>&, std::span<const double>);

}  // namespace sorvan
