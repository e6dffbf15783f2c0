/*
 * Turns fitted mixture parameters in float or double into double-precision kernels and scores rows
 * against their components. The builders do the work that depends on no row once: they invert
 * variances, factor small matrices, and fold the log weight, and where possible the
 * log-determinant and 2 pi terms, into logw. log_joint then adds only what depends on the row,
 * picking the formula by the kernel form held in the variant. Parallel arrays inside a kernel are
 * indexed by component, and components() bounds that index by the shortest of them. Quadratic
 * forms go through forward substitution on lower Cholesky factors, so no covariance matrix is
 * inverted.
 */
#include "mixture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#include "fault.hpp"
#include "linalg.hpp"

namespace sorvan {
namespace {

using Matrix = Kernel::Matrix;

// Floors a weight or noise variance; NaN, zero and negative values all become WEIGHT_FLOOR.
double floored(double w) noexcept { return w > WEIGHT_FLOOR ? w : WEIGHT_FLOOR; }

// Float to double is exact, so a model fitted in single precision keeps its parameters unchanged
// and only the arithmetic after this gains precision.
template <class T>
std::vector<double> widen(const std::vector<T>& v) {
    return std::vector<double>(v.begin(), v.end());
}

// Each row keeps its own length, so triangular factors and predictor rows of growing length come
// through in the same shape.
template <class T>
Matrix widen_rows(const std::vector<std::vector<T>>& rows) {
    Matrix out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(widen(r));
    return out;
}

template <class T>
std::vector<Matrix> widen_mats(const std::vector<std::vector<std::vector<T>>>& mats) {
    std::vector<Matrix> out;
    out.reserve(mats.size());
    for (const auto& m : mats) out.push_back(widen_rows(m));
    return out;
}

// |L^-1 b|^2 by forward substitution over the m rows of L (b needs m values); z is scratch of at least m values.
// Sums start at -0.0 and run in index order; no rows give -0.0.
template <class T>
T forward_sq_norm(const std::vector<std::vector<T>>& l, std::span<const T> b, std::span<T> z) {
    // The loop reads b[i] for every row of the factor, so a shorter b would be read past its end.
    // A longer b is accepted and its tail ignored. The size of z is not checked: callers size it
    // beforehand.
    require(b.size() >= l.size(), "vector shorter than the factor");
    // Negative zero is the exact identity of floating-point addition: -0.0 + x gives x even when x
    // is -0.0, where a start at +0.0 would change the sign.
    T q = T(-0.0);
    for (std::size_t i = 0; i < l.size(); ++i) {
        const auto& row = l[i];
        // Solves row i of L z = b from the values of z already found, so rows must be taken in
        // rising order and row i needs at least i + 1 entries. With L = [[2], [1, 2]] and b = (4,
        // 4): z0 = 4 / 2 = 2, z1 = (4 - 1 * 2) / 2 = 1, and q = 4 + 1 = 5.
        T s = T(-0.0);
        for (std::size_t j = 0; j < i; ++j) s += row[j] * z[j];
        const T zi = (b[i] - s) / row[i];
        z[i] = zi;
        q += zi * zi;
    }
    return q;
}

// forward_sq_norm of four factors with the same number of rows at once, q[t] for l[t], b[t] and scratch z[t]: each
// the same sums in the same order, four independent chains side by side where one waits on every addition.
template <class T>
void forward_sq_norm4(const std::array<const std::vector<std::vector<T>>*, 4>& l, const std::array<const T*, 4>& b,
                      const std::array<T*, 4>& z, std::array<T, 4>& q) {
    // The size of the first factor stands for all four, and no length is checked here. The caller
    // must ensure that the factors have equal row counts and that each b and z holds at least m
    // values; log_joint does so with its `whole` test and its buffer layout.
    const std::size_t m = l[0]->size();
    q = {T(-0.0), T(-0.0), T(-0.0), T(-0.0)};
    for (std::size_t i = 0; i < m; ++i) {
        const T* r0 = (*l[0])[i].data();
        const T* r1 = (*l[1])[i].data();
        const T* r2 = (*l[2])[i].data();
        const T* r3 = (*l[3])[i].data();
        T s0 = T(-0.0), s1 = T(-0.0), s2 = T(-0.0), s3 = T(-0.0);
        for (std::size_t j = 0; j < i; ++j) {
            s0 += r0[j] * z[0][j];
            s1 += r1[j] * z[1][j];
            s2 += r2[j] * z[2][j];
            s3 += r3[j] * z[3][j];
        }
        // The same subtraction and division as in forward_sq_norm, in the same order. A change to
        // one of the two functions must be made in the other, or a component's score would depend
        // on whether it fell into a group of four.
        const T z0 = (b[0][i] - s0) / r0[i];
        const T z1 = (b[1][i] - s1) / r1[i];
        const T z2 = (b[2][i] - s2) / r2[i];
        const T z3 = (b[3][i] - s3) / r3[i];
        z[0][i] = z0;
        z[1][i] = z1;
        z[2][i] = z2;
        z[3][i] = z3;
        q[0] += z0 * z0;
        q[1] += z1 * z1;
        q[2] += z2 * z2;
        q[3] += z3 * z3;
    }
}

// x . y over the common length, from -0.0.
double dot_common(std::span<const double> a, std::span<const double> b) noexcept {
    // Stopping at the shorter length makes the missing coordinates count as zero and keeps both
    // reads in range.
    const std::size_t n = std::min(a.size(), b.size());
    double s = -0.0;
    for (std::size_t j = 0; j < n; ++j) s += a[j] * b[j];
    return s;
}

// 2 * sum of ln L_ii, the log-determinant of L L^T.
double logdet_of_factor(const linalg::Matrix<double>& l) noexcept {
    // The determinant of L L^T is the squared product of the diagonal of L. For a diagonal of 2
    // and 3 this gives 2 (ln 2 + ln 3) = ln 36. The diagonal must be positive for the logs to be
    // finite.
    double s = -0.0;
    for (std::size_t i = 0; i < l.rows(); ++i) s += std::log(l(i, i));
    return 2.0 * s;
}

// The first mean sets the dimension used in the constants of all components, so the means are
// expected to share one length. Without means it is 0 and the 2 pi term vanishes.
double first_dim(const Matrix& means) noexcept {
    return means.empty() ? 0.0 : static_cast<double>(means.front().size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// StationaryCov
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
T StationaryCov<T>::loglik(std::span<const T> c) const {
    // Convenience form that allocates its scratch on each call; a loop over components should pass
    // its own vector to the other overload, as log_joint does.
    std::vector<T> scratch;
    return loglik(c, scratch);
}

// Log density of a series c from which the level has already been subtracted. The Toeplitz form
// solves against a Cholesky factor of the whole covariance; the autoregressive form multiplies
// one-step predictive densities, so it needs no factor and its cost per sample is bounded by the
// order.
template <std::floating_point T>
T StationaryCov<T>::loglik(std::span<const T> c, std::vector<T>& z) const {
    constexpr bool single = std::is_same_v<T, float>;
    // The constants are chosen by T so that a float instantiation takes its own set and computes
    // in float throughout.
    const T ln_2pi = single ? T(LN_2PI_F) : T(LN_2PI);
    const T two_pi = single ? T(TWO_PI_F) : T(TWO_PI);
    const std::size_t n = c.size();
    if (const auto* t = std::get_if<Toeplitz>(&form)) {
        // The scratch only grows, so one vector serves components whose factors differ in size;
        // values left from an earlier call are overwritten before they are read.
        if (z.size() < t->chol.size()) z.resize(t->chol.size());
        const T u = forward_sq_norm<T>(t->chol, c, z);
        return T(-0.5) * (t->logdet + static_cast<T>(n) * ln_2pi + u);
    }
    const Ar& ar = std::get<Ar>(form);
    // Must come before the subtraction below: for an empty phi, size() - 1 would wrap around to a
    // huge order.
    require(!ar.phi.empty(), "autoregressive covariance without predictor rows");
    const std::size_t p = ar.phi.size() - 1;
    T sum = T(0);
    // ln(2 pi v_j) changes only with the order j: once per order up to p, then once for every later sample.
    std::size_t log_order = p + 1;
    T log_term = T(0);
    for (std::size_t t = 0; t < n; ++t) {
        // Early samples have fewer predecessors, so the order climbs to p and stays there. With p
        // = 2, samples 0, 1, 2, 3 use orders 0, 1, 2, 2.
        const std::size_t j = std::min(t, p);
        const auto& phi = ar.phi[j];
        T pred = T(0);
        // Coefficient h - 1 multiplies the sample h steps back. Row j of phi must hold at most j
        // coefficients, because at t = j a longer row would make t - h wrap below zero.
        for (std::size_t h = 1; h <= phi.size(); ++h) pred += phi[h - 1] * c[t - h];
        const T e = c[t] - pred;
        const T vj = ar.v[j];
        // log_order starts at p + 1, which j never reaches, so the first sample always computes
        // the logarithm.
        if (j != log_order) {
            log_term = std::log(vj * two_pi);
            log_order = j;
        }
        // The log of a normal density with mean pred and variance v_j: minus half of the squared
        // error over the variance plus ln(2 pi v_j).
        sum += (e * e / vj + log_term) * T(-0.5);
    }
    return sum;
}

// The stored log-determinant is converted along with the factor, not recomputed from it, so it
// keeps the rounding of the precision it was computed in. The result keeps the form of the source,
// Toeplitz or autoregressive.
template <std::floating_point T>
StationaryCov<double> StationaryCov<T>::widened() const {
    if (const auto* t = std::get_if<Toeplitz>(&form)) {
        return {typename StationaryCov<double>::Toeplitz{widen_rows(t->chol), static_cast<double>(t->logdet)}};
    }
    const Ar& ar = std::get<Ar>(form);
    return {typename StationaryCov<double>::Ar{widen_rows(ar.phi), widen(ar.v)}};
}

namespace {

// Rejects NaN as well as both infinities; an empty vector passes.
template <class T>
bool finite_values(const std::vector<T>& values) noexcept {
    return std::all_of(values.begin(), values.end(), [](T v) { return std::isfinite(v); });
}

template <class T>
bool finite_rows(const std::vector<std::vector<T>>& rows) noexcept {
    return std::all_of(rows.begin(), rows.end(), [](const std::vector<T>& r) { return finite_values(r); });
}

}  // namespace

// Looks only at the values, not at whether the shapes fit together or the variances are positive.
template <std::floating_point T>
bool StationaryCov<T>::finite() const noexcept {
    if (const auto* t = std::get_if<Toeplitz>(&form)) return std::isfinite(t->logdet) && finite_rows(t->chol);
    const Ar& ar = std::get<Ar>(form);
    return finite_rows(ar.phi) && finite_values(ar.v);
}

// The member templates are defined in this source file, so other translation units can link only
// to the types instantiated here.
template struct StationaryCov<float>;
template struct StationaryCov<double>;

// ---------------------------------------------------------------------------------------------------------------
// Constructors
// ---------------------------------------------------------------------------------------------------------------

template <std::floating_point T>
Mixture Mixture::diagonal(std::span<const T> weights, const Rows<T>& means, const Rows<T>& variances) {
    // The means do not enter this count. If they are fewer, components() later leaves the surplus
    // out of the scoring.
    const std::size_t k = std::min(weights.size(), variances.size());
    Mixture m;
    m.logw.reserve(k);
    Matrix inv_var;
    inv_var.reserve(k);
    for (std::size_t c = 0; c < k; ++c) {
        // Collects the part of the log density that no row changes, ln s2 + ln 2 pi per dimension,
        // so that scoring needs only the weighted squares. Variances 1 and 4 give a = ln 4 + 2 ln
        // 2 pi, about 5.062; with weight 0.5, logw is -0.693 - 2.531, about -3.224.
        double a = -0.0;
        std::vector<double> inv;
        inv.reserve(variances[c].size());
        for (const T v : variances[c]) {
            // Unlike the weights, the variances are taken without a floor and must be positive. A
            // zero makes both its reciprocal and this component's logw non-finite, which finite()
            // reports.
            const double s2 = static_cast<double>(v);
            a += std::log(s2) + LN_2PI;
            inv.push_back(1.0 / s2);
        }
        m.logw.push_back(std::log(floored(static_cast<double>(weights[c]))) - 0.5 * a);
        inv_var.push_back(std::move(inv));
    }
    m.kernel.form = Kernel::Diagonal{widen_rows(means), std::move(inv_var)};
    return m;
}

template <std::floating_point T>
Mixture Mixture::full(std::span<const T> weights, const Rows<T>& means, const std::vector<Rows<T>>& chol,
                      std::span<const T> logdets) {
    const std::size_t k = std::min(weights.size(), logdets.size());
    Mixture m;
    Matrix mu = widen_rows(means);
    // The term d ln 2 pi is the same for all components, so it is computed once, from the length
    // of the first mean.
    const double c = first_dim(mu) * LN_2PI;
    m.logw.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
        // The log-determinant is the caller's and is not derived from chol here, so the two must
        // describe the same covariance. Scoring then only subtracts half of |L^-1 (x - mean)|^2.
        m.logw.push_back(std::log(floored(static_cast<double>(weights[i]))) +
                         (-0.5) * (static_cast<double>(logdets[i]) + c));
    }
    m.kernel.form = Kernel::Full{std::move(mu), widen_mats(chol)};
    return m;
}

template <std::floating_point T>
Mixture Mixture::stationary(std::span<const T> weights, std::span<const T> levels,
                            const std::vector<StationaryCov<T>>& covs) {
    Mixture m;
    m.logw.reserve(weights.size());
    // Only the log weight goes in here. The log-determinant and 2 pi terms of this kernel are
    // added by StationaryCov::loglik at scoring time, so adding them here as well would count them
    // twice.
    for (const T w : weights) m.logw.push_back(std::log(floored(static_cast<double>(w))));
    Kernel::Stationary s;
    // One number per component: the level is subtracted from every sample of a row, in place of a
    // mean vector.
    s.means.assign(levels.begin(), levels.end());
    s.covs.reserve(covs.size());
    for (const auto& cov : covs) s.covs.push_back(cov.widened());
    m.kernel.form = std::move(s);
    return m;
}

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
        // Floored before anything uses it, so the gram diagonal, the logarithm and the reciprocal
        // all see the same noise value.
        const double s2 = floored(static_cast<double>(noise[c]));
        Matrix w = widen_rows(loadings[c]);
        const std::size_t q = w.size();
        linalg::Matrix<double> gram(q, q);
        for (std::size_t i = 0; i < q; ++i) {
            // One dot product fills both mirrored cells, which makes the matrix exactly symmetric.
            // The noise goes onto the diagonal only after this inner loop, since j = i assigns
            // that cell and would overwrite an earlier addition.
            for (std::size_t j = 0; j <= i; ++j) gram(i, j) = gram(j, i) = dot_common(w[i], w[j]);
            gram(i, i) += s2;
        }
        double logdet_cov = d * std::log(s2);
        if (auto l = linalg::cholesky_lower(gram)) {
            logdet_cov = (d - static_cast<double>(q)) * std::log(s2) + logdet_of_factor(*l);
            lr.loads.push_back(std::move(w));
            lr.m_chol.push_back(l->to_rows());
        } else {
            // Empty entries keep the arrays aligned by component. With no loadings and no factor
            // rows the correction in log_joint comes out as -0.0, in agreement with the
            // log-determinant kept above.
            lr.loads.emplace_back();
            lr.m_chol.emplace_back();
        }
        m.logw.push_back(std::log(floored(static_cast<double>(weights[c]))) + (-0.5) * (logdet_cov + d * LN_2PI));
        lr.inv_noise.push_back(1.0 / s2);
    }
    m.kernel.form = std::move(lr);
    return m;
}

// As low_rank, but with one noise value per dimension: the covariance is W^T W + Psi, and the
// small matrix is M = I + W Psi^-1 W^T, whose determinant times that of Psi is the determinant of
// the covariance. In one dimension with W = 2 and Psi = 2: M = 1 + 2 * 2 / 2 = 3, and 2 * 3 = 6 =
// 4 + 2.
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
            // The floored value is the one that enters the log-determinant, the projection and the
            // stored reciprocals, so the three stay consistent.
            psi.push_back(floored(static_cast<double>(v)));
            logdet_psi += std::log(psi.back());
        }
        const Matrix w = widen_rows(loadings[c]);
        const std::size_t q = w.size();
        // Holds W Psi^-1. It is stored in place of the loadings, so that scoring can project a
        // difference without dividing by the noise again.
        Matrix proj(q);
        for (std::size_t i = 0; i < q; ++i) {
            const std::size_t len = std::min(w[i].size(), psi.size());
            proj[i].resize(len);
            for (std::size_t j = 0; j < len; ++j) proj[i][j] = w[i][j] / psi[j];
        }
        linalg::Matrix<double> small(q, q);
        for (std::size_t i = 0; i < q; ++i) {
            // W Psi^-1 W^T is symmetric in exact arithmetic, but w_i . proj_j and w_j . proj_i may
            // round differently; writing one value to both cells keeps the matrix symmetric.
            for (std::size_t j = 0; j <= i; ++j) small(i, j) = small(j, i) = dot_common(w[i], proj[j]);
            small(i, i) += 1.0;
        }
        // The value for Psi alone, kept when the factorisation fails. The empty projection and
        // factor pushed in that case make the component a diagonal Gaussian with this noise.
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

// ---------------------------------------------------------------------------------------------------------------
// Scoring
// ---------------------------------------------------------------------------------------------------------------

bool Mixture::finite() const noexcept {
    // The whole arrays are tested, including entries past components() that scoring would not
    // read.
    if (!finite_values(logw)) return false;
    return std::visit(
        [](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Kernel::Diagonal>) {
                return finite_rows(k.means) && finite_rows(k.inv_var);
            } else if constexpr (std::is_same_v<K, Kernel::Full>) {
                return finite_rows(k.means) &&
                       std::all_of(k.chol.begin(), k.chol.end(), [](const auto& c) { return finite_rows(c); });
            } else if constexpr (std::is_same_v<K, Kernel::Stationary>) {
                return finite_values(k.means) &&
                       std::all_of(k.covs.begin(), k.covs.end(), [](const auto& c) { return c.finite(); });
            } else if constexpr (std::is_same_v<K, Kernel::Vmf> || std::is_same_v<K, Kernel::Watson>) {
                return finite_rows(k.means) && finite_values(k.kappas);
            } else if constexpr (std::is_same_v<K, Kernel::LowRank>) {
                const auto rows = [](const auto& m) { return finite_rows(m); };
                return finite_rows(k.means) && std::all_of(k.loads.begin(), k.loads.end(), rows) &&
                       std::all_of(k.m_chol.begin(), k.m_chol.end(), rows) && finite_values(k.inv_noise);
            } else {
                const auto rows = [](const auto& m) { return finite_rows(m); };
                return finite_rows(k.means) && std::all_of(k.proj.begin(), k.proj.end(), rows) &&
                       std::all_of(k.m_chol.begin(), k.m_chol.end(), rows) && finite_rows(k.inv_noise);
            }
        },
        kernel.form);
}

// Takes the minimum over all arrays that log_joint indexes by component, so unequal lengths drop
// trailing components instead of reading out of range. With 3 weights and 2 means, 2 components
// are scored.
std::size_t Mixture::components() const noexcept {
    const std::size_t kw = logw.size();
    return std::visit(
        [&](const auto& k) -> std::size_t {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Kernel::Diagonal>) {
                return std::min({kw, k.means.size(), k.inv_var.size()});
            } else if constexpr (std::is_same_v<K, Kernel::Full>) {
                return std::min({kw, k.means.size(), k.chol.size()});
            } else if constexpr (std::is_same_v<K, Kernel::Stationary>) {
                return std::min({kw, k.means.size(), k.covs.size()});
            } else if constexpr (std::is_same_v<K, Kernel::Vmf> || std::is_same_v<K, Kernel::Watson>) {
                return std::min({kw, k.means.size(), k.kappas.size()});
            } else if constexpr (std::is_same_v<K, Kernel::LowRank>) {
                return std::min({kw, k.means.size(), k.loads.size(), k.m_chol.size(), k.inv_noise.size()});
            } else {
                return std::min({kw, k.means.size(), k.proj.size(), k.m_chol.size(), k.inv_noise.size()});
            }
        },
        kernel.form);
}

namespace {

// The row norm factor of the directional kernels: 1 / |x|, or 0 for a zero (or NaN) norm.
template <class T>
double inverse_norm(std::span<const T> x) noexcept {
    double r = -0.0;
    for (const T v : x) {
        const double xv = static_cast<double>(v);
        r += xv * xv;
    }
    // The comparison is false for NaN too, so both cases give 0. For a row of zeros the
    // directional term then vanishes, and with finite parameters the score is logw alone.
    return r > 0.0 ? 1.0 / std::sqrt(r) : 0.0;
}

// Coordinates past the shorter of the two lengths count as zero; values are widened before the
// product, so the sum runs in double for float rows as well.
template <class T>
double dot_row(const std::vector<double>& mu, std::span<const T> x) noexcept {
    const std::size_t m = std::min(mu.size(), x.size());
    double t = -0.0;
    for (std::size_t j = 0; j < m; ++j) t += mu[j] * static_cast<double>(x[j]);
    return t;
}

// e_j = x_j - mu_j for j < m; entries from m on are left as they are.
template <class T>
void difference(std::span<const T> x, const std::vector<double>& mu, std::size_t m, std::span<double> e) noexcept {
    for (std::size_t j = 0; j < m; ++j) e[j] = static_cast<double>(x[j]) - mu[j];
}

// b_i = p_i . e over min(n, len p_i) entries, for every row p_i of `rows`.
void project(const Matrix& rows, const std::vector<double>& e, std::vector<double>& b) {
    // Grows but never shrinks, so after a component with more rows b keeps old values at its end.
    // They do no harm because forward_sq_norm reads only as many values as the factor has rows,
    // which the builders make equal to the rows projected here.
    if (b.size() < rows.size()) b.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) b[i] = dot_common(rows[i], e);
}

// The largest row count among the matrices, for sizing forward-substitution scratch once.
std::size_t max_rows(const std::vector<Matrix>& mats, std::size_t k) noexcept {
    std::size_t q = 0;
    for (std::size_t c = 0; c < k; ++c) q = std::max(q, mats[c].size());
    return q;
}

}  // namespace

// Writes ln(weight) plus the log density of x for each component, in component order and not
// normalised over the components. The vector is replaced, so a caller can reuse it from row to row
// without allocating again.
template <std::floating_point T>
void Mixture::log_joint(std::span<const T> x, std::vector<double>& scores) const {
    // Some branches append and others resize, so the vector must be empty before either.
    scores.clear();
    const std::size_t k = components();
    const std::size_t n = x.size();
    std::visit(
        [&](const auto& ker) {
            using K = std::decay_t<decltype(ker)>;
            if constexpr (std::is_same_v<K, Kernel::Diagonal>) {
                scores.resize(k);
                const auto len = [&](std::size_t c) {
                    return std::min({ker.means[c].size(), n, ker.inv_var[c].size()});
                };
                std::size_t c = 0;
                // Four components at a time where they share a length: each sum still runs over j in order from
                // -0.0, but four independent chains keep the adder busy where one waits on every addition.
                for (; c + 4 <= k; c += 4) {
                    const std::size_t m = len(c);
                    // One unequal length ends the grouping for good, and the loop after this one
                    // takes every remaining component, even if later ones would match.
                    if (len(c + 1) != m || len(c + 2) != m || len(c + 3) != m) break;
                    const double* mu[4] = {ker.means[c].data(), ker.means[c + 1].data(), ker.means[c + 2].data(),
                                           ker.means[c + 3].data()};
                    const double* iv[4] = {ker.inv_var[c].data(), ker.inv_var[c + 1].data(),
                                           ker.inv_var[c + 2].data(), ker.inv_var[c + 3].data()};
                    double s0 = -0.0, s1 = -0.0, s2 = -0.0, s3 = -0.0;
                    for (std::size_t j = 0; j < m; ++j) {
                        const double xj = static_cast<double>(x[j]);
                        const double e0 = xj - mu[0][j], e1 = xj - mu[1][j], e2 = xj - mu[2][j], e3 = xj - mu[3][j];
                        // The square is formed before the multiplication by the inverse variance,
                        // as in the single-component loop below, so both loops round alike.
                        s0 += e0 * e0 * iv[0][j];
                        s1 += e1 * e1 * iv[1][j];
                        s2 += e2 * e2 * iv[2][j];
                        s3 += e3 * e3 * iv[3][j];
                    }
                    scores[c] = logw[c] - 0.5 * s0;
                    scores[c + 1] = logw[c + 1] - 0.5 * s1;
                    scores[c + 2] = logw[c + 2] - 0.5 * s2;
                    scores[c + 3] = logw[c + 3] - 0.5 * s3;
                }
                // Finishes what the groups left. With 10 components of equal length, the groups
                // cover 0 to 7 and this loop takes 8 and 9.
                for (; c < k; ++c) {
                    const double* mu = ker.means[c].data();
                    const double* iv = ker.inv_var[c].data();
                    const std::size_t m = len(c);
                    double s = -0.0;
                    for (std::size_t j = 0; j < m; ++j) {
                        const double e = static_cast<double>(x[j]) - mu[j];
                        s += e * e * iv[j];
                    }
                    scores[c] = logw[c] - 0.5 * s;
                }
            } else if constexpr (std::is_same_v<K, Kernel::Full>) {
                scores.resize(k);
                const std::size_t q_max = max_rows(ker.chol, k);
                // One buffer per row: the difference and substitution scratch of one component, then of four.
                const std::size_t groups = k >= 4 ? 4 : 0;
                // Laid out as e (n values), z (q_max), four differences (4 n), four scratch
                // vectors (4 q_max). For n = 3, q_max = 3 and k = 5 that is 30 values, with z at
                // 3, e4 at 6 and z4 at 18. Below four components the last two parts are empty and
                // their pointers are not used.
                std::vector<double> work((1 + groups) * (n + q_max), 0.0);
                const std::span<double> e(work.data(), n);
                const std::span<double> z(work.data() + n, q_max);
                double* const e4 = work.data() + n + q_max;
                double* const z4 = e4 + groups * n;
                std::size_t c = 0;
                // Four components at a time where each difference covers the whole row (so none keeps values
                // of the component before it) and the factors share a size: see forward_sq_norm4.
                const auto whole = [&](std::size_t t) {
                    // c is captured by reference, so the factor sizes are compared with the first
                    // member of the current group. The bound by n on the next line stands in for
                    // the length check that forward_sq_norm4 lacks.
                    return ker.means[t].size() >= n && ker.chol[t].size() == ker.chol[c].size() &&
                           ker.chol[t].size() <= n;
                };
                if (groups > 0) {
                    for (; c + 4 <= k && whole(c) && whole(c + 1) && whole(c + 2) && whole(c + 3); c += 4) {
                        std::array<const std::vector<std::vector<double>>*, 4> l;
                        std::array<const double*, 4> b;
                        std::array<double*, 4> zt;
                        for (std::size_t t = 0; t < 4; ++t) {
                            double* et = e4 + t * n;
                            difference(x, ker.means[c + t], n, std::span<double>(et, n));
                            l[t] = &ker.chol[c + t];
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
                    difference(x, ker.means[c], std::min(ker.means[c].size(), n), e);
                    // The row must have at least as many values as the factor has rows, which
                    // forward_sq_norm checks. z is large enough for any component because q_max is
                    // the largest factor size.
                    scores[c] = logw[c] - 0.5 * forward_sq_norm<double>(ker.chol[c], e, z);
                }
            } else if constexpr (std::is_same_v<K, Kernel::Stationary>) {
                std::vector<double> e(n, 0.0);
                std::vector<double> z;
                for (std::size_t c = 0; c < k; ++c) {
                    const double level = ker.means[c];
                    // Rewrites all of e, so nothing carries over between components.
                    for (std::size_t j = 0; j < n; ++j) e[j] = static_cast<double>(x[j]) - level;
                    // loglik already contains the factor -0.5 and the normalising terms, so its
                    // result is added as it is.
                    scores.push_back(logw[c] + ker.covs[c].loglik(e, z));
                }
            } else if constexpr (std::is_same_v<K, Kernel::Vmf>) {
                // Normalising once per row makes the score independent of the row's length while
                // the row itself stays untouched. For mean (1, 0), kappa 10 and x = (3, 4): u =
                // 0.2, t = 3, and the added term is 10 * 3 * 0.2 = 6.
                const double u = inverse_norm(x);
                for (std::size_t c = 0; c < k; ++c) {
                    const double t = dot_row(ker.means[c], x);
                    scores.push_back(logw[c] + (ker.kappas[c] * t) * u);
                }
            } else if constexpr (std::is_same_v<K, Kernel::Watson>) {
                const double u = inverse_norm(x);
                for (std::size_t c = 0; c < k; ++c) {
                    // The cosine enters squared, so x and -x score the same. With the cosine 0.6
                    // and kappa 10 the added term is 3.6.
                    const double cosine = dot_row(ker.means[c], x) * u;
                    scores.push_back(logw[c] + (ker.kappas[c] * cosine) * cosine);
                }
            } else if constexpr (std::is_same_v<K, Kernel::LowRank>) {
                std::vector<double> e(n, 0.0);
                std::vector<double> b;
                std::vector<double> z(max_rows(ker.m_chol, k), 0.0);
                for (std::size_t c = 0; c < k; ++c) {
                    const std::size_t m = std::min(ker.means[c].size(), n);
                    difference(x, ker.means[c], m, e);
                    double a = -0.0;
                    for (std::size_t j = 0; j < m; ++j) a += e[j] * e[j];
                    project(ker.loads[c], e, b);
                    // zq is b^T M^-1 b, the share of the squared distance that the loadings
                    // explain, so a - zq over the noise is the full quadratic form. With W = (1,
                    // 0, 0), s2 = 0.5 and e = (3, 0, 0): a = 9, b = 3, zq = 9 / 1.5 = 6, and (9 -
                    // 6) / 0.5 = 6 = 9 / 1.5.
                    const double zq = forward_sq_norm<double>(ker.m_chol[c], b, z);
                    scores.push_back(logw[c] + ker.inv_noise[c] * (-0.5 * (a - zq)));
                }
            } else {
                std::vector<double> e(n, 0.0);
                std::vector<double> b;
                std::vector<double> z(max_rows(ker.m_chol, k), 0.0);
                for (std::size_t c = 0; c < k; ++c) {
                    const auto& iv = ker.inv_noise[c];
                    const std::size_t m = std::min({ker.means[c].size(), n, iv.size()});
                    difference(x, ker.means[c], m, e);
                    double a = -0.0;
                    // The noise is applied here and inside proj, so the result below needs no
                    // further scaling, unlike the low-rank case. With W = 2, Psi = 2 and e = 3: a
                    // = 4.5, b = 3, zq = 9 / 3 = 3, and a - zq = 1.5 = 9 / 6.
                    for (std::size_t j = 0; j < m; ++j) a += e[j] * e[j] * iv[j];
                    project(ker.proj[c], e, b);
                    const double zq = forward_sq_norm<double>(ker.m_chol[c], b, z);
                    scores.push_back(logw[c] - 0.5 * (a - zq));
                }
            }
        },
        kernel.form);
}

// ---------------------------------------------------------------------------------------------------------------
// Instantiations
// ---------------------------------------------------------------------------------------------------------------

template Mixture Mixture::diagonal<float>(std::span<const float>, const Rows<float>&, const Rows<float>&);
// The builders and log_joint are templates with their bodies in this file, so a further element
// type needs its own lines here. The element type affects only the input: stored parameters and
// scores are double either way.
template Mixture Mixture::diagonal<double>(std::span<const double>, const Rows<double>&, const Rows<double>&);
template Mixture Mixture::full<float>(std::span<const float>, const Rows<float>&, const std::vector<Rows<float>>&,
                                      std::span<const float>);
template Mixture Mixture::full<double>(std::span<const double>, const Rows<double>&,
                                       const std::vector<Rows<double>>&, std::span<const double>);
template Mixture Mixture::stationary<float>(std::span<const float>, std::span<const float>,
                                            const std::vector<StationaryCov<float>>&);
template Mixture Mixture::stationary<double>(std::span<const double>, std::span<const double>,
                                             const std::vector<StationaryCov<double>>&);
template Mixture Mixture::low_rank<float>(std::span<const float>, const Rows<float>&,
                                          const std::vector<Rows<float>>&, std::span<const float>);
template Mixture Mixture::low_rank<double>(std::span<const double>, const Rows<double>&,
                                           const std::vector<Rows<double>>&, std::span<const double>);
template Mixture Mixture::factor_analysis<float>(std::span<const float>, const Rows<float>&,
                                                 const std::vector<Rows<float>>&, const Rows<float>&);
template Mixture Mixture::factor_analysis<double>(std::span<const double>, const Rows<double>&,
                                                  const std::vector<Rows<double>>&, const Rows<double>&);
template void Mixture::log_joint<float>(std::span<const float>, std::vector<double>&) const;
template void Mixture::log_joint<double>(std::span<const double>, std::vector<double>&) const;

}  // namespace sorvan
