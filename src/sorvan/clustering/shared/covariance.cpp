/*
 * Turns weighted leaf summaries into covariance factors, pooled covariances and products of
 * scatters with vectors. leaf_moments copies the leaves into flat arrays and records the zero
 * pattern of each second moment. The trace, add and multiply routines consult that pattern and
 * visit just the diagonal when nothing else can contribute. They take this shortcut only with
 * finite factors, because zero times infinity is NaN and a skipped entry would hide it.
 * subspace_products runs the multiply path over the leaves of one group to refine a basis of
 * directions.
 */
#include "covariance.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "../../base/fault.hpp"
#include "../../base/interrupt.hpp"
#include "../leaf_table.hpp"

namespace sorvan::covariance {
namespace {

// The factor with logdet = 2 * sum of ln L_jj (summed from 0 in row order).
template <std::floating_point T>
Factor<T> with_logdet(linalg::Matrix<T>&& l) {
    T sum = T(0);
    for (std::size_t j = 0; j < l.rows(); ++j) sum = sum + std::log(l(j, j));
    // The determinant of L L^T is the squared product of L's diagonal, hence the factor 2: a
    // diagonal of 2 and 3 gives ln 36.
    return {std::move(l), T(2) * sum};
}

}  // namespace

// Jitter goes onto the diagonal from the first attempt, so a returned factor belongs to cov plus
// that jitter, not to cov itself. With scale 2 and rel 1e-6 the attempts add 2e-6, 2e-5, 2e-4 and
// so on.
template <std::floating_point T>
Factor<T> Covariances<T>::chol_regularized(linalg::MatrixRef<T> cov, T scale, T rel) {
    const std::size_t d = cov.rows();
    // Row i is read only up to its diagonal, so i + 1 values are enough and the upper triangle of
    // cov has no influence.
    for (std::size_t i = 0; i < d; ++i) require(cov.row_len(i) > i, "chol_regularized: matrix row too short");
    // One work matrix for every attempt: each refills the lower triangle from the input, so the jitter of a failed
    // attempt never stays on the matrix.
    linalg::Matrix<T> work(d, d);
    T jitter = scale * rel;
    for (int attempt = 0; attempt < CHOL_ATTEMPTS; ++attempt) {
        for (std::size_t i = 0; i < d; ++i) {
            const T* row = cov.row(i);
            for (std::size_t j = 0; j <= i; ++j) work(i, j) = row[j];
            work(i, i) = work(i, i) + jitter;
        }
        if (auto l = linalg::cholesky_lower<T>(work)) return with_logdet(std::move(*l));
        jitter = jitter * T(10);
    }
    // When every attempt fails, the result is the identity with its own log-determinant of 0. The
    // true flag is the sign that this factor does not come from cov.
    return {linalg::Matrix<T>::identity(d), T(0), true};
}

// Tries the matrix unchanged first, so one that already factors picks up no jitter. Only a failure
// enters the jittered attempts.
template <std::floating_point T>
Factor<T> Covariances<T>::chol_or_regularized(linalg::MatrixRef<T> cov, T scale, T rel) {
    if (auto l = linalg::cholesky_lower<T>(cov)) return with_logdet(std::move(*l));
    return Covariances<T>::chol_regularized(cov, scale, rel);
}

// Sorts a moment by where nonzero entries may sit. Some is the cautious answer that promises
// nothing, and it also covers moments that are not dense or not square. For example, [[2,0],[0,3]]
// is OffDiagonal and [[2,1],[1,3]] is Some.
template <std::floating_point T>
MomentZeros Covariances<T>::zeros_of(const SecondMoment<T>& s) noexcept {
    if (!s.is_dense()) return MomentZeros::Some;
    const linalg::Matrix<T>& m = s.dense().matrix;
    if (m.rows() != m.cols()) return MomentZeros::Some;
    bool diagonal_zero = true;
    for (std::size_t r = 0; r < m.rows(); ++r) {
        for (std::size_t c = 0; c < m.cols(); ++c) {
            // Minus zero compares equal and counts as zero, while NaN does not, so a NaN off the
            // diagonal yields Some and is never skipped.
            if (m(r, c) == T(0)) continue;
            if (r != c) return MomentZeros::Some;
            diagonal_zero = false;
        }
    }
    return diagonal_zero ? MomentZeros::All : MomentZeros::OffDiagonal;
}

// For a diagonal moment S the trace of inv S needs only the products of matching diagonal entries:
// S = diag(2, 3) with inverse diagonal (0.5, 1) gives 1 + 3 = 4. The chol argument serves the
// general path alone, and inv_finite is the caller's word that inv holds no infinity or NaN.
template <std::floating_point T>
T Covariances<T>::trace_under(const LeafMoments<T>& leaves, std::size_t i, linalg::MatrixRef<T> chol,
                              linalg::MatrixRef<T> inv, bool inv_finite) {
    const SecondMoment<T>& s = leaves.moments[i];
    const MomentZeros zeros = leaves.zeros_of(i);
    if (!inv_finite || zeros == MomentZeros::Some) return s.trace_under(chol, inv);
    const linalg::Matrix<T>& m = s.dense().matrix;
    const std::size_t n = m.rows();
    if (n == 0 || zeros == MomentZeros::All) return T(0);
    require(inv.rows() >= n, "trace_under: inverse smaller than the second moment");
    // The diagonal terms in the order the Frobenius product meets them.
    T acc = T(0);
    for (std::size_t j = 0; j < n; ++j) {
        require(inv.row_len(j) >= n, "trace_under: inverse row too short");
        acc = acc + inv.row(j)[j] * m(j, j);
    }
    return acc;
}

// Adds s times moment i to acc within the first d rows. The shortcut writes diagonal entries only,
// so a 3 x 3 moment with d = 2 changes two values.
template <std::floating_point T>
void Covariances<T>::add_to_dense(const LeafMoments<T>& leaves, std::size_t i, linalg::Matrix<T>& acc, std::size_t d,
                                  T s) {
    const SecondMoment<T>& moment = leaves.moments[i];
    const MomentZeros zeros = leaves.zeros_of(i);
    // The scale is tested here because an infinite or NaN s would turn the zero entries into NaN,
    // which only the general routine reproduces.
    if (!std::isfinite(s) || zeros == MomentZeros::Some) {
        moment.add_to_dense(acc, d, s);
        return;
    }
    if (zeros == MomentZeros::All) return;
    const linalg::Matrix<T>& m = moment.dense().matrix;
    const std::size_t rows = std::min(m.rows(), d);
    require(acc.rows() >= rows, "add_to_dense: accumulator smaller than the second moment");
    const std::size_t len = std::min(m.cols(), acc.cols());
    for (std::size_t r = 0; r < rows && r < len; ++r) acc(r, r) = m(r, r) * s + acc(r, r);
}

// Adds s S v to each row of out, for the matching row v of vs. With S = diag(2, 3), v = (1, 4) and
// s = 0.5 the row gains (1, 6).
template <std::floating_point T>
void Covariances<T>::add_mul_rows(const LeafMoments<T>& leaves, std::size_t i, linalg::MatrixRef<T> vs, bool vs_finite,
                                  T s, linalg::Matrix<T>& out) {
    const SecondMoment<T>& moment = leaves.moments[i];
    const MomentZeros zeros = leaves.zeros_of(i);
    if (!vs_finite || !std::isfinite(s) || zeros == MomentZeros::Some) {
        moment.add_mul_rows(vs, s, out);
        return;
    }
    if (zeros == MomentZeros::All) return;
    const linalg::Matrix<T>& m = moment.dense().matrix;
    const std::size_t rows = m.rows();
    const std::size_t count = std::min(vs.rows(), out.rows());
    if (count > 0) require(out.cols() >= rows, "add_mul_rows: output shorter than the second moment");
    // Entry r of S v is the sum over k from +0 of S[k][r] v[k], which only k = r can move off +0.
    for (std::size_t a = 0; a < count; ++a) {
        const T* v = vs.row(a);
        const std::size_t len = std::min(m.cols(), vs.row_len(a));
        T* o = out.data() + a * out.cols();
        for (std::size_t r = 0; r < rows; ++r) {
            // Adding to T(0) turns a product of -0 into +0, as a sum started from +0 would.
            // Positions beyond the end of v count as zero.
            const T p = r < len ? T(0) + m(r, r) * v[r] : T(0);
            o[r] = p * s + o[r];
        }
    }
}

// Leaf i's mean lands at offset i * d of the flat array, so all leaves must share the first one's
// dimension. A longer mean is cut to d values. Without leaves the default table is returned.
template <class F>
LeafMoments<typename F::Scalar> leaf_moments(std::span<const F> leaves) {
    using T = typename F::Scalar;
    LeafMoments<T> out;
    if (leaves.empty()) return out;
    const std::size_t n = leaves.size();
    const std::size_t d = leaves.front().dimension();
    out.d = d;
    out.means.reserve(n * d);
    out.weights.reserve(n);
    out.moments.reserve(n);
    for (const F& leaf : leaves) {
        // A leaf's second moment may be a dense matrix of d x d values.
        interrupt::poll_row(out.weights.size(), d * d);
        require(leaf.dimension() == d && leaf.mean.size() >= d, "leaf dimension differs from the first leaf");
        out.means.insert(out.means.end(), leaf.mean.begin(), leaf.mean.begin() + static_cast<std::ptrdiff_t>(d));
        out.weights.push_back(static_cast<T>(leaf.w));
        // Built from the double weight; zero (no rows, no isotropic term) when the weight is `weightless` in T.
        out.moments.push_back(leaf.second_moment());
        // Classifies the moment just stored, so this must follow its push_back. The pattern is not
        // recomputed later: changing a moment without its entry here would make the diagonal
        // shortcuts drop values.
        out.zeros.push_back(zeros_of(out.moments.back()));
    }
    return out;
}

// Averages, by weight, each leaf's own second moment plus the outer product of its mean's offset
// from the common centre. In one dimension, means 0 and 4 with weights 1 and 3 and zero moments
// give centre 3 and (9 + 3) / 4 = 3.
template <std::floating_point T>
linalg::Matrix<T> Covariances<T>::global_cov(std::span<const T> means, std::span<const T> weights,
                                             std::span<const SecondMoment<T>> moments, std::size_t d) {
    const std::size_t n = weights.size();
    require(moments.size() == n && means.size() >= n * d, "global_cov: one mean and one second moment per weight");
    T total = T(-0.0);
    for (const T w : weights) total = total + w;
    // Covers no leaves and all-zero weights, avoiding a division by zero. A NaN total fails this
    // test and carries on into the result.
    if (total <= T(0)) return linalg::Matrix<T>::identity(d);

    std::vector<T> center(d, T(0));
    const interrupt::RowPolls polls(d);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        const T* m = means.data() + i * d;
        for (std::size_t j = 0; j < d; ++j) center[j] = center[j] + weights[i] * m[j];
    }
    for (std::size_t j = 0; j < d; ++j) center[j] = center[j] / total;

    linalg::Matrix<T> pooled(d, d);
    std::vector<T> diff(d);
    const interrupt::RowPolls matrix_polls(d * d);
    for (std::size_t i = 0; i < n; ++i) {
        matrix_polls(i);
        const T w = weights[i];
        const T* m = means.data() + i * d;
        for (std::size_t j = 0; j < d; ++j) diff[j] = m[j] - center[j];
        moments[i].add_to_dense(pooled, d, w);
        for (std::size_t a = 0; a < d; ++a) {
            const T left = diff[a] * w;
            T* row = pooled[a].data();
            for (std::size_t b = 0; b < d; ++b) row[b] = row[b] + left * diff[b];
        }
    }
    for (T& v : pooled.values()) v = v / total;
    return pooled;
}

// The same pooling reduced to one variance per coordinate, with the traces standing in for the
// moments. For d = 2, means (0,0) and (4,0), weights 1 and 3 and traces of 2, the spread is 11 + 9
// = 20 and the result 20 / (4 * 2) = 2.5.
template <std::floating_point T>
T Covariances<T>::pooled_variance(const LeafMoments<T>& leaves, std::span<const T> traces) {
    const std::size_t n = leaves.size();
    const std::size_t d = leaves.d;
    require(traces.size() == n, "pooled_variance: one trace per leaf");
    T total = T(0);
    for (const T w : leaves.weights) total = total + w;
    // Written as a negation so that a NaN total also returns 1.
    if (!(total > T(0))) return T(1);
    std::vector<T> centre(d, T(0));
    const interrupt::RowPolls polls(d);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        const std::span<const T> m = leaves.mean(i);
        for (std::size_t j = 0; j < d; ++j) centre[j] = centre[j] + leaves.weights[i] * m[j];
    }
    for (std::size_t j = 0; j < d; ++j) centre[j] = centre[j] / total;
    T spread = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        polls(i);
        const std::span<const T> m = leaves.mean(i);
        T e = T(0);
        for (std::size_t j = 0; j < d; ++j) {
            const T diff = m[j] - centre[j];
            e = e + diff * diff;
        }
        spread = spread + (e + traces[i]) * leaves.weights[i];
    }
    const T v = spread / (total * static_cast<T>(d));
    // Coinciding leaves without spread give 0; the floor keeps the result strictly positive.
    const T floor = static_cast<T>(1e-12);
    return v > floor ? v : floor;  // a NaN quotient (d = 0) takes the floor
}

namespace {

// The delta part of accumulate_scatter_rows: out_a += c (v_a . delta) delta.
template <std::floating_point T>
void add_delta_rows(linalg::MatrixRef<T> vs, std::span<const T> delta, linalg::Matrix<T>& out, T c) {
    // The dot product is taken first, so no d x d outer product is formed. With v = (1, 2), delta
    // = (3, 1) and c = 0.5, the coefficient is 2.5 and the row gains (7.5, 2.5).
    const std::size_t count = std::min(vs.rows(), out.rows());
    const std::size_t len = std::min(delta.size(), out.cols());
    for (std::size_t a = 0; a < count; ++a) {
        const T* v = vs.row(a);
        const std::size_t vlen = std::min(vs.row_len(a), delta.size());
        T p = T(0);
        for (std::size_t j = 0; j < vlen; ++j) p = p + v[j] * delta[j];
        const T g = p * c;
        if (g == T(0)) continue;  // a NaN coefficient is applied
        T* o = out.data() + a * out.cols();
        for (std::size_t j = 0; j < len; ++j) o[j] = delta[j] * g + o[j];
    }
}

}  // namespace

template <std::floating_point T>
void Covariances<T>::accumulate_scatter_rows(linalg::MatrixRef<T> vs, const SecondMoment<T>& s,
                                             std::span<const T> delta, linalg::Matrix<T>& out, T c) {
    s.add_mul_rows(vs, c, out);
    add_delta_rows(vs, delta, out, c);
}

// Variant for many leaves against the same vs: the caller tests vs for finiteness once and passes
// the answer, and the stored zero pattern selects the shortcut.
template <std::floating_point T>
void Covariances<T>::accumulate_scatter_rows(linalg::MatrixRef<T> vs, bool vs_finite, const LeafMoments<T>& leaves,
                                             std::size_t i, std::span<const T> delta, linalg::Matrix<T>& out, T c) {
    Covariances<T>::add_mul_rows(leaves, i, vs, vs_finite, c, out);
    add_delta_rows(vs, delta, out, c);
}

// Subspace iteration: multiply the basis by the group's scatter, orthonormalise, repeat. On return
// product holds the scatter times the final basis rows, so the two must be used as a pair. A
// non-empty whiten scales coordinates both before and after the scatter, which keeps the operator
// symmetric.
template <std::floating_point T>
void Covariances<T>::subspace_products(const LeafMoments<T>& leaves, std::span<const std::size_t> labels,
                                       std::size_t group, std::span<const T> centre, T mass, std::span<const T> whiten,
                                       linalg::Matrix<T>& basis, linalg::Matrix<T>& product) {
    const std::size_t q = basis.rows();
    const std::size_t d = leaves.d;
    require(labels.size() == leaves.size() && centre.size() >= d && (whiten.empty() || whiten.size() >= d) &&
                basis.cols() == d,
            "subspace_products: one label per leaf and d values per vector");
    product = linalg::Matrix<T>(q, d);
    linalg::Matrix<T> scaled = whiten.empty() ? linalg::Matrix<T>() : linalg::Matrix<T>(q, d);
    std::vector<T> delta(d);
    for (int pass = 0; pass < 3; ++pass) {
        // The leaves add into product, and after a swap it holds the previous basis, so it must be
        // cleared on every pass.
        std::fill(product.values().begin(), product.values().end(), T(0));
        if (!whiten.empty()) {
            for (std::size_t a = 0; a < q; ++a) {
                for (std::size_t t = 0; t < d; ++t) scaled(a, t) = basis(a, t) * whiten[t];
            }
        }
        const linalg::Matrix<T>& directions = whiten.empty() ? basis : scaled;
        const bool finite = std::all_of(directions.values().begin(), directions.values().end(),
                                        [](T v) { return std::isfinite(v); });
        const interrupt::RowPolls polls(q * d);
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            if (labels[i] != group) continue;
            polls(i);
            for (std::size_t t = 0; t < d; ++t) delta[t] = leaves.mean(i)[t] - centre[t];
            // Dividing by mass makes the sum a weighted mean when mass is the group's total
            // weight: weights 2 and 6 with mass 8 count as 0.25 and 0.75.
            Covariances<T>::accumulate_scatter_rows(directions, finite, leaves, i, delta, product,
                                                    leaves.weights[i] / mass);
        }
        if (!whiten.empty()) {
            for (std::size_t a = 0; a < q; ++a) {
                for (std::size_t t = 0; t < d; ++t) product(a, t) = product(a, t) * whiten[t];
            }
        }
        if (pass == 2) break;  // the basis stays the one this product used
        // The orthonormalised product becomes the next basis, and the old basis storage is reused
        // for the next product.
        linalg::orthonormalize(product.values(), q, d);
        std::swap(basis, product);
    }
}

// The template bodies live in this source file, so a further scalar or leaf type needs its own
// instantiation here to link.
template struct Covariances<float>;
template struct Covariances<double>;
template LeafMoments<float> leaf_moments(std::span<const Spherical<float>>);
template LeafMoments<double> leaf_moments(std::span<const Spherical<double>>);
template LeafMoments<float> leaf_moments(std::span<const Diagonal<float>>);
template LeafMoments<double> leaf_moments(std::span<const Diagonal<double>>);
template LeafMoments<float> leaf_moments(std::span<const Full<float>>);
template LeafMoments<double> leaf_moments(std::span<const Full<double>>);
template LeafMoments<float> leaf_moments(std::span<const FdSketch<float>>);
template LeafMoments<double> leaf_moments(std::span<const FdSketch<double>>);

}  // namespace sorvan::covariance
