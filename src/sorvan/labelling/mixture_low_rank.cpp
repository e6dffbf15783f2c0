#include "mixture_low_rank.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../base/linalg.hpp"
#include "mixture.hpp"

namespace sorvan {

using mixture::Matrix;
using mixture::Problem;
using namespace mixture::detail;

namespace {

// x . y over the common length, from -0.0.
double dot_common(std::span<const double> a, std::span<const double> b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    double s = -0.0;
    for (std::size_t j = 0; j < n; ++j) s += a[j] * b[j];
    return s;
}

// 2 * sum of ln L_ii, the log-determinant of L L^T.
double logdet_of_factor(const linalg::Matrix<double>& l) noexcept {
    double s = -0.0;
    for (std::size_t i = 0; i < l.rows(); ++i) s += std::log(l(i, i));
    return 2.0 * s;
}

// b_i = p_i . e over min(n, len p_i) entries, for every row p_i of `rows`.
void project(const Matrix& rows, const std::vector<double>& e, std::vector<double>& b) {
    if (b.size() < rows.size()) b.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) b[i] = dot_common(rows[i], e);
}

// The shape both kernels share: one entry per component in every field, means of d values, and the q rows of
// `rows` (loadings or projections) of d values each, factored by a q x q `m_chol`; then, per component,
// `also(c)`.
template <class Also>
Problem woodbury_shapes(std::size_t n, std::size_t d, const Matrix& means, std::string_view rows_field,
                        const std::vector<Matrix>& rows, const std::vector<Matrix>& m_chol, std::size_t inv_noise,
                        Also also) {
    if (Problem p = counts(n, {{"means", means.size()},
                               {rows_field, rows.size()},
                               {"m_chol", m_chol.size()},
                               {"inv_noise", inv_noise}})) {
        return p;
    }
    for (std::size_t c = 0; c < n; ++c) {
        if (Problem p = length(component("means", c), means[c].size(), d)) return p;
        if (Problem p = row_lengths(rows_field, c, rows[c], d)) return p;
        if (Problem p = factor("m_chol", c, m_chol[c], rows[c].size())) return p;
        if (Problem p = also(c)) return p;
    }
    return {};
}

// The values both kernels share: means, the rows of loadings or projections (finite: their size follows the noise,
// which a head may floor near 0, so no bound in the data's units holds them), and the factor of the q x q matrix
// (cholesky_lower: a positive diagonal).
Problem woodbury_values(const Scale& scale, std::size_t n, const Matrix& means, std::string_view rows_field,
                        const std::vector<Matrix>& rows, const std::vector<Matrix>& m_chol) {
    if (Problem p = each_component(n, [&](std::size_t c) { return values("means", c, means[c], scale.mean()); })) {
        return p;
    }
    if (Problem p = each_component(n, [&](std::size_t c) { return row_values(rows_field, c, rows[c], FINITE); })) {
        return p;
    }
    return each_component(n, [&](std::size_t c) { return factor_values("m_chol", c, m_chol[c], POSITIVE, FINITE); });
}

// `m_chol` factors the q x q matrix M the constructor formed from the rows and the noise: row i times row j of the
// factor is M's entry `entry(i, j)` (recomputed from the fields), up to the factoring's rounding, q units in the
// last place of sqrt(M_ii M_jj), of which 1e-6 of it is far more than enough. Rows of the right lengths in another
// direction change the scores, and this is what bounds the rows (loadings and projections have no bound of their
// own) and the factor: scoring subtracts b . M^-1 b, which is at most the row's own squared distance when the
// fields agree, and one row or entry out of step with the rest can overflow the substitution into NaN.
template <class Entry>
Problem factors_rows(std::size_t c, const Matrix& m_chol, std::string_view rows_field, Entry entry) {
    const std::size_t q = m_chol.size();
    std::vector<double> diagonal(q);
    for (std::size_t i = 0; i < q; ++i) {
        diagonal[i] = entry(i, i);
        for (std::size_t j = 0; j <= i; ++j) {
            double product = 0.0;
            for (std::size_t t = 0; t <= j; ++t) product += m_chol[i][t] * m_chol[j][t];
            const double m = i == j ? diagonal[i] : entry(i, j);
            const double room = 1e-6 * (std::sqrt(diagonal[i]) * std::sqrt(diagonal[j]));
            if (!(std::isfinite(m) && std::abs(product - m) <= room)) {
                return "row " + std::to_string(i) + " of " + component("m_chol", c) + " does not factor the matrix `" +
                       std::string(rows_field) + "` and `inv_noise` give";
            }
        }
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// LowRank
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
Mixture Mixture::low_rank(std::span<const T> weights, const Rows<T>& means, const std::vector<Rows<T>>& loadings,
                          std::span<const T> noise) {
    const std::size_t k = std::min({weights.size(), loadings.size(), noise.size()});
    Mixture m;
    Kernel::LowRank lr;
    lr.means = widen_rows(means);
    const double d = first_dim(lr.means);
    m.logw.reserve(k);
    lr.loads.reserve(k);
    lr.m_chol.reserve(k);
    lr.inv_noise.reserve(k);
    for (std::size_t c = 0; c < k; ++c) {
        const double s2 = floored(static_cast<double>(noise[c]));
        Matrix w = widen_rows(loadings[c]);
        const std::size_t q = w.size();
        linalg::Matrix<double> gram(q, q);
        for (std::size_t i = 0; i < q; ++i) {
            for (std::size_t j = 0; j <= i; ++j) gram(i, j) = gram(j, i) = dot_common(w[i], w[j]);
            gram(i, i) += s2;
        }
        double logdet_cov = d * std::log(s2);
        if (auto l = linalg::cholesky_lower(gram)) {
            logdet_cov = (d - static_cast<double>(q)) * std::log(s2) + logdet_of_factor(*l);
            lr.loads.push_back(std::move(w));
            lr.m_chol.push_back(l->to_rows());
        } else {
            lr.loads.emplace_back();
            lr.m_chol.emplace_back();
        }
        m.logw.push_back(std::log(floored(static_cast<double>(weights[c]))) + (-0.5) * (logdet_cov + d * LN_2PI));
        lr.inv_noise.push_back(1.0 / s2);
    }
    m.kernel.form = std::move(lr);
    return m;
}

namespace mixture {

std::size_t LowRank::components() const noexcept {
    return std::min({means.size(), loads.size(), m_chol.size(), inv_noise.size()});
}

bool LowRank::finite() const noexcept {
    return finite_rows(means) && finite_matrices(loads) && finite_matrices(m_chol) && finite_values(inv_noise);
}

template <std::floating_point T>
void LowRank::log_joint(std::span<const double> logw, std::span<const T> x, std::vector<double>& scores) const {
    const std::size_t k = std::min(logw.size(), components());
    const std::size_t n = x.size();
    std::vector<double> e(n, 0.0);
    std::vector<double> b;
    std::vector<double> z(max_rows(m_chol, k), 0.0);
    for (std::size_t c = 0; c < k; ++c) {
        const std::size_t m = std::min(means[c].size(), n);
        difference(x, means[c], m, e);
        double a = -0.0;
        for (std::size_t j = 0; j < m; ++j) a += e[j] * e[j];
        project(loads[c], e, b);
        const double zq = forward_sq_norm<double>(m_chol[c], b, z);
        scores.push_back(logw[c] + inv_noise[c] * (-0.5 * (a - zq)));
    }
}

Problem LowRank::check_loaded(std::size_t n, std::size_t d) const {
    const auto nothing_more = [](std::size_t) { return Problem{}; };
    return woodbury_shapes(n, d, means, "loads", loads, m_chol, inv_noise.size(), nothing_more);
}

Problem LowRank::check_values(const Scale& scale) const {
    const std::size_t n = components();
    if (Problem p = woodbury_values(scale, n, means, "loads", loads, m_chol)) return p;
    // 1 / s2 of a noise floored at WEIGHT_FLOOR.
    if (Problem p = each_component(n, [&](std::size_t c) {
            return values("inv_noise", c, std::span<const double>(&inv_noise[c], 1), POSITIVE);
        })) {
        return p;
    }
    // M = W^T W + s2 I.
    return each_component(n, [&](std::size_t c) {
        const double s2 = 1.0 / inv_noise[c];
        return factors_rows(c, m_chol[c], "loads", [&](std::size_t i, std::size_t j) {
            const double g = dot_common(loads[c][i], loads[c][j]);
            return i == j ? g + s2 : g;
        });
    });
}

}  // namespace mixture

// ---------------------------------------------------------------------------------------------------------------
// FactorAnalysis
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
Mixture Mixture::factor_analysis(std::span<const T> weights, const Rows<T>& means,
                                 const std::vector<Rows<T>>& loadings, const Rows<T>& noise) {
    const std::size_t k = std::min({weights.size(), loadings.size(), noise.size()});
    Mixture m;
    Kernel::FactorAnalysis fa;
    fa.means = widen_rows(means);
    const double d = first_dim(fa.means);
    m.logw.reserve(k);
    fa.proj.reserve(k);
    fa.m_chol.reserve(k);
    fa.inv_noise.reserve(k);
    for (std::size_t c = 0; c < k; ++c) {
        std::vector<double> psi;
        psi.reserve(noise[c].size());
        double logdet_psi = -0.0;
        for (const T v : noise[c]) {
            psi.push_back(floored(static_cast<double>(v)));
            logdet_psi += std::log(psi.back());
        }
        const Matrix w = widen_rows(loadings[c]);
        const std::size_t q = w.size();
        Matrix proj(q);
        for (std::size_t i = 0; i < q; ++i) {
            const std::size_t len = std::min(w[i].size(), psi.size());
            proj[i].resize(len);
            for (std::size_t j = 0; j < len; ++j) proj[i][j] = w[i][j] / psi[j];
        }
        linalg::Matrix<double> small(q, q);
        for (std::size_t i = 0; i < q; ++i) {
            for (std::size_t j = 0; j <= i; ++j) small(i, j) = small(j, i) = dot_common(w[i], proj[j]);
            small(i, i) += 1.0;
        }
        double logdet_cov = logdet_psi;
        if (auto l = linalg::cholesky_lower(small)) {
            logdet_cov = logdet_psi + logdet_of_factor(*l);
            fa.proj.push_back(std::move(proj));
            fa.m_chol.push_back(l->to_rows());
        } else {
            fa.proj.emplace_back();
            fa.m_chol.emplace_back();
        }
        m.logw.push_back(std::log(floored(static_cast<double>(weights[c]))) + (-0.5) * (logdet_cov + d * LN_2PI));
        std::vector<double> inv(psi.size());
        for (std::size_t j = 0; j < psi.size(); ++j) inv[j] = 1.0 / psi[j];
        fa.inv_noise.push_back(std::move(inv));
    }
    m.kernel.form = std::move(fa);
    return m;
}

namespace mixture {

std::size_t FactorAnalysis::components() const noexcept {
    return std::min({means.size(), proj.size(), m_chol.size(), inv_noise.size()});
}

bool FactorAnalysis::finite() const noexcept {
    return finite_rows(means) && finite_matrices(proj) && finite_matrices(m_chol) && finite_rows(inv_noise);
}

template <std::floating_point T>
void FactorAnalysis::log_joint(std::span<const double> logw, std::span<const T> x,
                               std::vector<double>& scores) const {
    const std::size_t k = std::min(logw.size(), components());
    const std::size_t n = x.size();
    std::vector<double> e(n, 0.0);
    std::vector<double> b;
    std::vector<double> z(max_rows(m_chol, k), 0.0);
    for (std::size_t c = 0; c < k; ++c) {
        const auto& iv = inv_noise[c];
        const std::size_t m = std::min({means[c].size(), n, iv.size()});
        difference(x, means[c], m, e);
        double a = -0.0;
        for (std::size_t j = 0; j < m; ++j) a += e[j] * e[j] * iv[j];
        project(proj[c], e, b);
        const double zq = forward_sq_norm<double>(m_chol[c], b, z);
        scores.push_back(logw[c] - 0.5 * (a - zq));
    }
}

Problem FactorAnalysis::check_loaded(std::size_t n, std::size_t d) const {
    return woodbury_shapes(n, d, means, "proj", proj, m_chol, inv_noise.size(), [&](std::size_t c) {
        return length(component("inv_noise", c), inv_noise[c].size(), d);
    });
}

Problem FactorAnalysis::check_values(const Scale& scale) const {
    const std::size_t n = components();
    if (Problem p = woodbury_values(scale, n, means, "proj", proj, m_chol)) return p;
    if (Problem p = each_component(n, [&](std::size_t c) { return values("inv_noise", c, inv_noise[c], POSITIVE); })) {
        return p;
    }
    // M = I + W^T Psi^-1 W, entry i j = [i = j] + sum over t of w_it p_jt with w_it = p_it psi_t.
    return each_component(n, [&](std::size_t c) {
        const std::vector<double>& iv = inv_noise[c];
        return factors_rows(c, m_chol[c], "proj", [&](std::size_t i, std::size_t j) {
            const std::vector<double>& pi = proj[c][i];
            const std::vector<double>& pj = proj[c][j];
            double s = -0.0;
            for (std::size_t t = 0; t < pi.size(); ++t) s += (pi[t] / iv[t]) * pj[t];
            return i == j ? s + 1.0 : s;
        });
    });
}

template void LowRank::log_joint<float>(std::span<const double>, std::span<const float>, std::vector<double>&) const;
template void LowRank::log_joint<double>(std::span<const double>, std::span<const double>,
                                         std::vector<double>&) const;
template void FactorAnalysis::log_joint<float>(std::span<const double>, std::span<const float>,
                                               std::vector<double>&) const;
template void FactorAnalysis::log_joint<double>(std::span<const double>, std::span<const double>,
                                                std::vector<double>&) const;

}  // namespace mixture

template Mixture Mixture::low_rank<float>(std::span<const float>, const Rows<float>&,
                                          const std::vector<Rows<float>>&, std::span<const float>);
template Mixture Mixture::low_rank<double>(std::span<const double>, const Rows<double>&,
                                           const std::vector<Rows<double>>&, std::span<const double>);
template Mixture Mixture::factor_analysis<float>(std::span<const float>, const Rows<float>&,
                                                 const std::vector<Rows<float>>&, const Rows<float>&);
template Mixture Mixture::factor_analysis<double>(std::span<const double>, const Rows<double>&,
                                                  const std::vector<Rows<double>>&, const Rows<double>&);

}  // namespace sorvan
