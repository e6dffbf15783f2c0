#pragma once
// Building blocks of the covariance heads (the full-covariance mixture, and the stationary, MPPCA and MFA heads):
// a Cholesky factor that never fails, the leaf moments a covariance EM reads, the pooled covariance and variance of
// a leaf summary, and the product of a component scatter with a few directions, taken leaf by leaf.
//
// A covariance EM sees leaf i as w_i rows with mean m_i and within-leaf covariance S_i (per unit weight). S_i keeps
// the shape its feature gives it: dense d x d for Full, Diagonal and Spherical leaves, low rank plus an isotropic
// term for sketch leaves, which is never expanded. Everything works in the leaves' scalar type; leaf weights are
// rounded to it once, when the moments are built.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "../../summary/feature.hpp"
#include "../../base/linalg.hpp"

namespace sorvan::covariance {

// A lower Cholesky factor and the log-determinant of the matrix it factors; `fallback` when no attempt factored
// and the factor is the identity with log-determinant 0, which factors no matrix the caller gave.
template <std::floating_point T>
struct Factor {
    linalg::Matrix<T> chol;
    T logdet = 0;
    bool fallback = false;
};

// a . b over the shorter of the two, summed in index order from +0 (an exact zero stays +0).
template <std::floating_point T>
T dot(std::span<const T> a, std::span<const T> b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    T s = T(0);
    for (std::size_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

// max(x, floor) where a NaN x takes the floor.
template <std::floating_point T>
T at_least(T x, T floor) noexcept {
    return x > floor ? x : floor;
}

// The number of loading vectors of a low-rank component: min(d - 1, rank), with d - 1 taken as 0 when d is 0, so
// at least one dimension is left to the noise.
inline std::size_t latent_rank(std::size_t d, std::uint64_t rank) noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(d == 0 ? 0 : d - 1, rank));
}

// The attempts of `chol_regularized` before it gives up with the identity.
inline constexpr int CHOL_ATTEMPTS = 10;

template <std::floating_point T>
struct Covariances;

// Factors cov + jitter I (only the lower triangle of cov is read), starting from jitter = scale * rel and growing
// it tenfold after every failed attempt; the jitter is never accumulated on the matrix. After CHOL_ATTEMPTS
// failures (a NaN or infinite entry, a matrix too far from positive definite, a zero or NaN jitter on a singular
// one) the factor is the identity with log-determinant 0. logdet = 2 * sum of ln L_jj. Never fails.
template <std::floating_point T>
inline Factor<T> chol_regularized(std::type_identity_t<linalg::MatrixRef<T>> cov, T scale, T rel) {
    return Covariances<T>::chol_regularized(cov, scale, rel);
}

// The plain factor of cov when `linalg::cholesky_lower` gives one (logdet = 2 * sum of ln L_jj), else
// chol_regularized(cov, scale, rel): a matrix that factors as it stands is never jittered.
template <std::floating_point T>
inline Factor<T> chol_or_regularized(std::type_identity_t<linalg::MatrixRef<T>> cov, T scale, T rel) {
    return Covariances<T>::chol_or_regularized(cov, scale, rel);
}

// The exact zeros of a leaf's second moment, found once when the leaf moments are built: a square dense moment that
// is zero throughout (a leaf of one row, or `weightless` in T), one that is zero off its diagonal (every
// `Diagonal` and `Spherical` leaf), or neither (every sketch moment among them).
enum class MomentZeros : std::uint8_t { All, OffDiagonal, Some };

// Per leaf, in leaf order: the mean (d values), the weight rounded to T, the second moment S_i of the leaf's
// feature and where it is zero. d is the first leaf's dimension; every leaf must share it.
template <std::floating_point T>
struct LeafMoments {
    std::size_t d = 0;
    std::vector<T> means;  // n rows of d values, row-major
    std::vector<T> weights;
    std::vector<SecondMoment<T>> moments;
    std::vector<MomentZeros> zeros;  // per leaf; a leaf beyond it counts as `Some`

    std::size_t size() const noexcept { return weights.size(); }
    std::span<const T> mean(std::size_t i) const noexcept { return std::span<const T>(means).subspan(i * d, d); }
    MomentZeros zeros_of(std::size_t i) const noexcept { return i < zeros.size() ? zeros[i] : MomentZeros::Some; }
    // Every leaf's moment is zero throughout (leaves of one row).
    bool all_zero() const noexcept {
        return zeros.size() == size() &&
               std::all_of(zeros.begin(), zeros.end(), [](MomentZeros z) { return z == MomentZeros::All; });
    }
};

// Where a second moment is zero (`MomentZeros`).
template <std::floating_point T>
inline MomentZeros zeros_of(const SecondMoment<T>& s) noexcept {
    return Covariances<T>::zeros_of(s);
}

// The operations of `SecondMoment` on leaf i, each giving bit for bit what the moment's own member gives while
// skipping the moment's exact zeros: a zero entry times a finite factor is a zero, and a zero added to a sum or an
// accumulator that holds no -0 (one that started at +0 and only gained sums, as every sum and accumulator here
// does) leaves it as it was. So each skips only where the factor it multiplies the moment by is finite.

// SecondMoment::trace_under; `inv_finite` says every entry of inv is finite.
template <std::floating_point T>
inline T trace_under(const LeafMoments<T>& leaves, std::size_t i, std::type_identity_t<linalg::MatrixRef<T>> chol,
                     std::type_identity_t<linalg::MatrixRef<T>> inv, bool inv_finite) {
    return Covariances<T>::trace_under(leaves, i, chol, inv, inv_finite);
}

// SecondMoment::add_to_dense(acc, d, s), into an accumulator that holds no -0.
template <std::floating_point T>
inline void add_to_dense(const LeafMoments<T>& leaves, std::size_t i, linalg::Matrix<T>& acc, std::size_t d, T s) {
    Covariances<T>::add_to_dense(leaves, i, acc, d, s);
}

// SecondMoment::add_mul_rows(vs, s, out), into an `out` that holds no -0; `vs_finite` says every value of vs is
// finite.
template <std::floating_point T>
inline void add_mul_rows(const LeafMoments<T>& leaves, std::size_t i, std::type_identity_t<linalg::MatrixRef<T>> vs,
                         bool vs_finite, T s, linalg::Matrix<T>& out) {
    Covariances<T>::add_mul_rows(leaves, i, vs, vs_finite, s, out);
}

template <class F>
LeafMoments<typename F::Scalar> leaf_moments(std::span<const F> leaves);

// The covariance of everything the leaves summarise (law of total covariance):
// (1 / W) sum_i w_i (S_i + (m_i - m)(m_i - m)^T), with W the total weight and m the weighted mean. The identity
// when W is not positive (no leaves, or all weights 0); NaN entries when W is NaN. `means` holds one row of d
// values per weight.
template <std::floating_point T>
inline linalg::Matrix<T> global_cov(std::span<const T> means, std::span<const T> weights,
                                    std::span<const SecondMoment<T>> moments, std::size_t d) {
    return Covariances<T>::global_cov(means, weights, moments, d);
}

template <std::floating_point T>
linalg::Matrix<T> global_cov(const LeafMoments<T>& leaves) {
    return global_cov<T>(leaves.means, leaves.weights, leaves.moments, leaves.d);
}

// The mean per-dimension variance of everything the leaves summarise:
// sum_i (|m_i - m|^2 + t_i) w_i / (W d), with m the weighted mean of the leaf means, W the total weight and t_i the
// trace of S_i as the caller reads it (`traces`, one per leaf). Floored at 1e-12 (also when the quotient is NaN);
// 1 when W is not positive or is NaN. Sums run in leaf order from 0.
template <std::floating_point T>
inline T pooled_variance(const LeafMoments<T>& leaves, std::span<const T> traces) {
    return Covariances<T>::pooled_variance(leaves, traces);
}

// out_a += c (S v_a + (v_a . delta) delta) for every row a below min(vs.rows(), out.rows()): one leaf's share of a
// component scatter (weight c, mean offset delta, within-leaf covariance S) applied to the directions v_a, without
// forming S + delta delta^T. The S part is `SecondMoment::add_mul_rows`; the delta part skips a row whose
// coefficient (v_a . delta) c is exactly 0 (a NaN one is applied).
template <std::floating_point T>
inline void accumulate_scatter_rows(linalg::MatrixRef<T> vs, const SecondMoment<T>& s, std::span<const T> delta,
                                    linalg::Matrix<T>& out, T c) {
    Covariances<T>::accumulate_scatter_rows(vs, s, delta, out, c);
}

// The same for leaf i of `leaves`, its moment's zeros skipped (covariance::add_mul_rows); `vs_finite` says every
// value of vs is finite.
template <std::floating_point T>
inline void accumulate_scatter_rows(linalg::MatrixRef<T> vs, bool vs_finite, const LeafMoments<T>& leaves,
                                    std::size_t i, std::span<const T> delta, linalg::Matrix<T>& out, T c) {
    Covariances<T>::accumulate_scatter_rows(vs, vs_finite, leaves, i, delta, out, c);
}

// The leading directions of a group's scatter H = (1 / mass) sum over the leaves i with labels[i] = group of
// w_i (S_i + e_i e_i^T), e_i = m_i - centre, as seen through the per-dimension factors `whiten` (D = diag(whiten);
// empty for none): three products Y = D H D U, the first two orthonormalised to become the next basis U. On entry
// `basis` holds the starting orthonormal rows; on return it holds the basis of the last product and `product` that
// product (same shape, not orthonormalised). H is never formed: each product takes the leaves one at a time
// through accumulate_scatter_rows with c = w_i / mass.
template <std::floating_point T>
inline void subspace_products(const LeafMoments<T>& leaves, std::span<const std::size_t> labels, std::size_t group,
                              std::span<const T> centre, T mass, std::span<const T> whiten, linalg::Matrix<T>& basis,
                              linalg::Matrix<T>& product) {
    Covariances<T>::subspace_products(leaves, labels, group, centre, mass, whiten, basis, product);
}

// The functions above over a precision, compiled once for each in covariance.cpp; the free functions forward to them.
template <std::floating_point T>
struct Covariances {
    static Factor<T> chol_regularized(linalg::MatrixRef<T> cov, T scale, T rel);
    static Factor<T> chol_or_regularized(linalg::MatrixRef<T> cov, T scale, T rel);
    static MomentZeros zeros_of(const SecondMoment<T>& s) noexcept;
    static T trace_under(const LeafMoments<T>& leaves, std::size_t i, linalg::MatrixRef<T> chol,
                         linalg::MatrixRef<T> inv, bool inv_finite);
    static void add_to_dense(const LeafMoments<T>& leaves, std::size_t i, linalg::Matrix<T>& acc, std::size_t d, T s);
    static void add_mul_rows(const LeafMoments<T>& leaves, std::size_t i, linalg::MatrixRef<T> vs, bool vs_finite, T s,
                             linalg::Matrix<T>& out);
    static linalg::Matrix<T> global_cov(std::span<const T> means, std::span<const T> weights,
                                        std::span<const SecondMoment<T>> moments, std::size_t d);
    static T pooled_variance(const LeafMoments<T>& leaves, std::span<const T> traces);
    static void accumulate_scatter_rows(linalg::MatrixRef<T> vs, const SecondMoment<T>& s, std::span<const T> delta,
                                        linalg::Matrix<T>& out, T c);
    static void accumulate_scatter_rows(linalg::MatrixRef<T> vs, bool vs_finite, const LeafMoments<T>& leaves,
                                        std::size_t i, std::span<const T> delta, linalg::Matrix<T>& out, T c);
    static void subspace_products(const LeafMoments<T>& leaves, std::span<const std::size_t> labels, std::size_t group,
                                  std::span<const T> centre, T mass, std::span<const T> whiten,
                                  linalg::Matrix<T>& basis, linalg::Matrix<T>& product);
};

extern template struct Covariances<float>;
extern template struct Covariances<double>;
extern template LeafMoments<float> leaf_moments(std::span<const Spherical<float>>);
extern template LeafMoments<double> leaf_moments(std::span<const Spherical<double>>);
extern template LeafMoments<float> leaf_moments(std::span<const Diagonal<float>>);
extern template LeafMoments<double> leaf_moments(std::span<const Diagonal<double>>);
extern template LeafMoments<float> leaf_moments(std::span<const Full<float>>);
extern template LeafMoments<double> leaf_moments(std::span<const Full<double>>);
extern template LeafMoments<float> leaf_moments(std::span<const FdSketch<float>>);
extern template LeafMoments<double> leaf_moments(std::span<const FdSketch<double>>);

}  // namespace sorvan::covariance
