/*
 * Keeps running summaries of weighted rows: a weight, a mean and squared deviations about that
 * mean, held as one total, one sum per column or a packed upper triangle. Adding a row and merging
 * a feature work alike: the difference from the old mean moves the mean by a share of itself, and
 * its square, scaled by the weights, joins the deviations. Deviations are stored undivided; the
 * variance and covariance methods divide by the weight when asked, and a weight of zero or less
 * counts as empty. Each feature hands out its covariance as a dense SecondMoment, whose methods
 * also serve a low-rank form: rows B plus `iso` times the identity.
 */
#pragma once
// The bodies of the clustering features declared in feature.hpp (the sketch's are in fd_sketch.cpp). Only
// feature.cpp includes this file: it instantiates every feature once, for float and double, and every other file
// links against those instances.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "../base/fault.hpp"
#include "feature.hpp"
#include "../base/interrupt.hpp"
#include "../base/kernels.hpp"
#include "../base/linalg.hpp"

namespace sorvan {

namespace detail {

// Full's rank-one scatter update: cell (i, j), i <= j, of the packed d x d upper triangle becomes
// (diff(j) * s) * diff(i) + cell, plus their cell when merging. The differences and their scaled copies are formed a
// piece of columns at a time into buffers on the stack (diff(i) of an earlier piece is formed again, the same value
// every time); each cell is updated once, so the piece order gives the same bits as whole difference vectors, and
// nothing is allocated per row.
inline constexpr std::size_t SCATTER_PIECE = 128;

template <std::floating_point T, class Diff>
inline void rank_one_cells(std::size_t d, T s, Diff diff, T* cells, const T* theirs) {
    // Left uninitialised: each piece writes its first j1 - j0 entries before the cell loop reads
    // them, and a shorter last piece leaves the tail unread.
    std::array<T, SCATTER_PIECE> dp, scaled;
    for (std::size_t j0 = 0; j0 < d; j0 += SCATTER_PIECE) {
        const std::size_t j1 = std::min(d, j0 + SCATTER_PIECE);
        for (std::size_t j = j0; j < j1; ++j) {
            dp[j - j0] = diff(j);
            scaled[j - j0] = dp[j - j0] * s;
        }
        // Rows from j1 on have no upper-triangle cell in these columns. With d = 300 the pieces
        // end at 128, 256 and 300, and the second one visits rows 0 to 255.
        for (std::size_t i = 0; i < j1; ++i) {
            const T di = i >= j0 ? dp[i - j0] : diff(i);
            // A row above the piece starts at the piece's first column, a row inside it at its own
            // diagonal, so no cell is visited by two pieces.
            const std::size_t first = std::max(i, j0);
            // Row i starts after the longer rows above it. With d = 4, i = 1 and first = 2 this is
            // 4 - 1 + 2 = 5: row 0 fills cells 0 to 3, and (1, 1) is cell 4.
            const std::size_t at = i * d - i * (i + 1) / 2 + first;  // packed_index(i, first)
            const T* sj = scaled.data() + (first - j0);
            T* cell = cells + at;
            const std::size_t len = j1 - first;
            if (theirs == nullptr) {
                for (std::size_t j = 0; j < len; ++j) cell[j] = sj[j] * di + cell[j];
            } else {
                const T* other = theirs + at;
                // The two stored cells are added first and the product after; another grouping
                // would round differently.
                for (std::size_t j = 0; j < len; ++j) cell[j] = sj[j] * di + (cell[j] + other[j]);
            }
        }
    }
}

}  // namespace detail

// ----- SecondMoment -----

template <std::floating_point T>
std::size_t SecondMoment<T>::dimension() const noexcept {
    if (const auto* d = std::get_if<Dense>(&shape)) return d->matrix.rows();
    return static_cast<std::size_t>(std::get<LowRank>(shape).dim);
}

template <std::floating_point T>
T SecondMoment<T>::trace_under(linalg::MatrixRef<T> chol, linalg::MatrixRef<T> inv) const {
    if (const auto* dense = std::get_if<Dense>(&shape)) {
        const linalg::Matrix<T>& m = dense->matrix;
        const std::size_t n = m.rows();
        if (n == 0) return T(0);
        require(inv.rows() >= n && m.cols() >= n, "trace_under: inverse smaller than the second moment");
        // The Frobenius product of Sigma^-1 and S, which is tr(Sigma^-1 S) for symmetric matrices.
        T acc = T(0);
        for (std::size_t i = 0; i < n; ++i) {
            require(inv.row_len(i) >= n, "trace_under: inverse row too short");
            const T* irow = inv.row(i);
            const T* srow = m.data() + i * m.cols();
            for (std::size_t j = 0; j < n; ++j) acc = acc + irow[j] * srow[j];
        }
        return acc;
    }
    const LowRank& lr = std::get<LowRank>(shape);
    const std::size_t d = chol.rows();
    const std::size_t n = inv.rows();
    T acc = T(0);
    if (lr.rows.rows() >= 1 && d >= 1) {
        require(lr.rows.cols() >= d, "trace_under: low-rank rows shorter than the factor");
        // Row j of the factor is read only up to its diagonal, so a triangular layout with j + 1
        // entries in row j is long enough.
        for (std::size_t j = 0; j < d; ++j) require(chol.row_len(j) > j, "trace_under: factor row too short");
        std::vector<T> z(d);
        for (std::size_t r = 0; r < lr.rows.rows(); ++r) {
            const T* b = lr.rows.data() + r * lr.rows.cols();
            // Forward substitution L z = b, then |z|^2: the squared Mahalanobis norm of b under Sigma.
            for (std::size_t j = 0; j < d; ++j) {
                const T* lj = chol.row(j);
                // -0.0 is the neutral start of a floating-point sum: terms that are all -0.0 keep
                // their sign, where a start at +0.0 would lose it.
                T t = T(-0.0);
                for (std::size_t k = 0; k < j; ++k) t = t + lj[k] * z[k];
                // Needs z[0] to z[j - 1] finished, hence the ascending order, and a nonzero
                // diagonal in the factor.
                z[j] = (b[j] - t) / lj[j];
            }
            T m = T(-0.0);
            for (std::size_t j = 0; j < d; ++j) m = m + z[j] * z[j];
            acc = acc + m;
        }
    }
    T tr = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        require(inv.row_len(i) > i, "trace_under: inverse row too short");
        tr = tr + inv.row(i)[i];
    }
    // The isotropic part is added even when there are no low-rank rows; then it is the whole
    // result.
    return acc + tr * lr.iso;
}

// For the low-rank form the trace of B^T B is the sum of the squares of all entries of B, and the
// identity adds iso once per dimension. One row (1, 2) with iso = 0.5 and dim = 2 gives 2 * 0.5 +
// 5 = 6.
template <std::floating_point T>
T SecondMoment<T>::trace() const {
    if (const auto* dense = std::get_if<Dense>(&shape)) {
        const linalg::Matrix<T>& m = dense->matrix;
        require(m.cols() >= m.rows(), "second moment rows too short");
        T acc = T(0);
        for (std::size_t i = 0; i < m.rows(); ++i) acc = acc + m(i, i);
        return acc;
    }
    const LowRank& lr = std::get<LowRank>(shape);
    T q = T(0);
    for (std::size_t r = 0; r < lr.rows.rows(); ++r) {
        T row = T(0);
        for (const T v : lr.rows[r]) row = row + v * v;
        q = q + row;
    }
    return static_cast<T>(lr.dim) * lr.iso + q;
}

// Returns the first `d` diagonal entries. A dense moment must be at least that large, while
// low-rank rows shorter than `d` count as zero in the columns they lack and still receive `iso`
// there.
template <std::floating_point T>
std::vector<T> SecondMoment<T>::diagonal(std::size_t d) const {
    std::vector<T> out(d, T(0));
    if (const auto* dense = std::get_if<Dense>(&shape)) {
        const linalg::Matrix<T>& m = dense->matrix;
        require(d <= m.rows() && d <= m.cols(), "diagonal: second moment smaller than requested");
        for (std::size_t i = 0; i < d; ++i) out[i] = out[i] + m(i, i);
        return out;
    }
    const LowRank& lr = std::get<LowRank>(shape);
    const std::size_t len = std::min(lr.rows.cols(), d);
    for (std::size_t r = 0; r < lr.rows.rows(); ++r) {
        const T* b = lr.rows.data() + r * lr.rows.cols();
        for (std::size_t k = 0; k < len; ++k) out[k] = b[k] * b[k] + out[k];
    }
    if (lr.iso != T(0)) {
        for (std::size_t k = 0; k < d; ++k) out[k] = out[k] + lr.iso;
    }
    return out;
}

// Adds s * S to `acc` in place, so a caller can accumulate several moments into one matrix. The
// low-rank form adds one outer product b b^T per row and then `iso` on the diagonal.
template <std::floating_point T>
void SecondMoment<T>::add_to_dense(linalg::Matrix<T>& acc, std::size_t d, T s) const {
    if (const auto* dense = std::get_if<Dense>(&shape)) {
        const linalg::Matrix<T>& m = dense->matrix;
        const std::size_t rows = std::min(m.rows(), d);
        require(acc.rows() >= rows, "add_to_dense: accumulator smaller than the second moment");
        // Rows and columns are clipped to the smaller matrix, but `acc` must have every row that
        // is written.
        const std::size_t len = std::min(m.cols(), acc.cols());
        for (std::size_t r = 0; r < rows; ++r) {
            const T* src = m.data() + r * m.cols();
            T* dst = acc.data() + r * acc.cols();
            for (std::size_t k = 0; k < len; ++k) dst[k] = src[k] * s + dst[k];
        }
        return;
    }
    const LowRank& lr = std::get<LowRank>(shape);
    require(acc.rows() >= d && acc.cols() >= d, "add_to_dense: accumulator smaller than d x d");
    if (lr.rows.rows() > 0) require(lr.rows.cols() >= d, "add_to_dense: low-rank rows shorter than d");
    for (std::size_t r = 0; r < lr.rows.rows(); ++r) {
        const T* b = lr.rows.data() + r * lr.rows.cols();
        for (std::size_t o = 0; o < d; ++o) {
            const T u = b[o] * s;
            // A zero factor would add only zeros for finite rows, so the whole row of `acc` is
            // skipped; this pays off when b is mostly zeros.
            if (u == T(0)) continue;  // a NaN u is applied
            T* dst = acc.data() + o * acc.cols();
            for (std::size_t k = 0; k < d; ++k) dst[k] = b[k] * u + dst[k];
        }
    }
    const T c = lr.iso * s;
    if (c != T(0)) {
        for (std::size_t k = 0; k < d; ++k) acc(k, k) = acc(k, k) + c;
    }
}

// Adds s * (S v) to row i of `out` for row v of `vs`. The low-rank form computes it as B^T (B v) +
// iso v, two passes over each row of B in place of a d x d product. Rows without a partner in the
// other matrix are left alone.
template <std::floating_point T>
void SecondMoment<T>::add_mul_rows(linalg::MatrixRef<T> vs, T s, linalg::Matrix<T>& out) const {
    const std::size_t count = std::min(vs.rows(), out.rows());
    if (const auto* dense = std::get_if<Dense>(&shape)) {
        const linalg::Matrix<T>& m = dense->matrix;
        const std::size_t rows = m.rows();
        if (count > 0) require(out.cols() >= rows, "add_mul_rows: output shorter than the second moment");
        // A square dense moment is symmetric, so the terms S[r][k] v[k] of a block of rows can be read from row k,
        // one contiguous run per k: the block's sums run side by side, each still from +0 in k order.
        constexpr std::size_t block = 64;
        const bool square = m.cols() == rows;
        for (std::size_t i = 0; i < count; ++i) {
            const T* v = vs.row(i);
            const std::size_t len = std::min(m.cols(), vs.row_len(i));
            T* o = out.data() + i * out.cols();
            // Without a square matrix the symmetry cannot be used, so each output is a plain dot
            // product along its own row.
            if (!square) {
                for (std::size_t r = 0; r < rows; ++r) {
                    const T* row = m.data() + r * m.cols();
                    T p = T(0);
                    for (std::size_t k = 0; k < len; ++k) p = p + row[k] * v[k];
                    o[r] = p * s + o[r];
                }
                continue;
            }
            for (std::size_t r0 = 0; r0 < rows; r0 += block) {
                // With 100 rows the blocks are 64 and 36 wide; only the first `width` sums are set
                // and read.
                const std::size_t width = std::min(block, rows - r0);
                T p[block];
                std::fill(p, p + width, T(0));
                for (std::size_t k = 0; k < len; ++k) {
                    // Points at S[k][r0], which equals S[r0][k]. The stride is `rows` because the
                    // matrix is square here.
                    const T* run = m.data() + k * rows + r0;
                    const T vk = v[k];
                    for (std::size_t b = 0; b < width; ++b) p[b] = p[b] + run[b] * vk;
                }
                for (std::size_t b = 0; b < width; ++b) o[r0 + b] = p[b] * s + o[r0 + b];
            }
        }
        return;
    }
    const LowRank& lr = std::get<LowRank>(shape);
    const T c = lr.iso * s;
    for (std::size_t i = 0; i < count; ++i) {
        const T* v = vs.row(i);
        const std::size_t vlen = vs.row_len(i);
        T* o = out.data() + i * out.cols();
        const std::size_t plen = std::min(lr.rows.cols(), vlen);
        const std::size_t olen = std::min(lr.rows.cols(), out.cols());
        for (std::size_t r = 0; r < lr.rows.rows(); ++r) {
            const T* b = lr.rows.data() + r * lr.rows.cols();
            T p = T(0);
            for (std::size_t k = 0; k < plen; ++k) p = p + b[k] * v[k];
            // The projection of v on b, scaled; adding b times this gives the share of b b^T in
            // the product.
            const T u = p * s;
            if (u == T(0)) continue;  // a NaN u is applied
            for (std::size_t k = 0; k < olen; ++k) o[k] = b[k] * u + o[k];
        }
        if (c != T(0)) {
            const std::size_t len = std::min(vlen, out.cols());
            for (std::size_t k = 0; k < len; ++k) o[k] = v[k] * c + o[k];
        }
    }
}

// ----- Spherical -----

template <std::floating_point T>
Spherical<T> Spherical<T>::empty(std::size_t dim) {
    Spherical f;
    f.mean.assign(dim, T(0));
    return f;
}

template <std::floating_point T>
void Spherical<T>::add_point(std::span<const T> x) {
    const double wn = w + 1.0;
    const double inv = 1.0 / wn;
    const double c = 1.0 - inv;
    const T inv_t = static_cast<T>(inv);
    const std::size_t n = std::min(x.size(), mean.size());
    T q = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        // Taken before the mean moves, and used for both the mean and the spread; the factor `c`
        // is only right for the old mean.
        const T delta = x[i] - mean[i];
        mean[i] = inv_t * delta + mean[i];
        q = q + delta * delta;
    }
    // The squares are summed in T, but the running total is a double, so small additions to a
    // large spread are kept better in single precision.
    ssd = static_cast<double>(static_cast<T>(c) * q) + ssd;
    w = wn;
}

// Joins two summaries as if their rows had been added to one. With w = 1 at mean 0 and other.w = 3
// at mean 4, rho = 0.75 puts the mean at 3 and kappa = 3 / 4 adds 0.75 * 16 = 12: one row at
// distance 3 and three at distance 1.
template <std::floating_point T>
void Spherical<T>::merge(const Spherical& other) {
    const double a = other.w;
    const double b = w;
    // Returning here also keeps two empty features from reaching the division by `total`, which
    // would be zero.
    if (a <= 0.0) return;
    if (b <= 0.0) {
        *this = other;
        return;
    }
    const double total = a + b;
    const double kappa = (b * a) / total;
    const T rho = static_cast<T>(a / total);
    const std::size_t n = std::min(mean.size(), other.mean.size());
    T q = T(0);
    for (std::size_t i = 0; i < n; ++i) {
        const T delta = other.mean[i] - mean[i];
        mean[i] = rho * delta + mean[i];
        q = q + delta * delta;
    }
    ssd = (ssd + other.ssd) + static_cast<double>(static_cast<T>(kappa) * q);
    w = total;
}

// Shrinks or grows the weight and the spread by one factor and leaves the mean, so their ratio,
// the variance, stays the same up to rounding.
template <std::floating_point T>
void Spherical<T>::scale(T f) {
    const double fd = static_cast<double>(f);
    w = w * fd;
    ssd = ssd * fd;
}

template <std::floating_point T>
linalg::Matrix<T> Spherical<T>::cov_dense() const {
    const std::size_t d = mean.size();
    linalg::Matrix<T> out(d, d);
    if (weightless<T>(w)) return out;
    // The total is shared evenly among the columns: ssd = 12 with w = 4 and d = 3 gives a variance
    // of 1 on each diagonal cell.
    const T v = static_cast<T>((ssd / w) / static_cast<double>(d));
    for (std::size_t i = 0; i < d; ++i) out(i, i) = v;
    return out;
}

// The undivided spread, not the trace of the covariance: that one is smaller by the factor w.
template <std::floating_point T>
T Spherical<T>::trace() const {
    return static_cast<T>(ssd);
}

// The coordinate is ignored because one variance holds for all columns.
template <std::floating_point T>
T Spherical<T>::var_at(std::size_t) const {
    if (w <= 0.0) return T(0);
    return static_cast<T>((ssd / w) / static_cast<double>(mean.size()));
}

template <std::floating_point T>
void Spherical<T>::variances(std::span<T> out) const {
    variances(0, out);
}

// The first coordinate does not matter here; the parameter keeps the signature shared with the
// other features.
template <std::floating_point T>
void Spherical<T>::variances(std::size_t, std::span<T> out) const {
    const T v = var_at(0);
    std::fill(out.begin(), out.end(), v);
}

template <std::floating_point T>
SecondMoment<T> Spherical<T>::second_moment() const {
    return {typename SecondMoment<T>::Dense{cov_dense()}};
}

// ----- Diagonal -----

template <std::floating_point T>
Diagonal<T> Diagonal<T>::empty(std::size_t dim) {
    Diagonal f;
    f.mean.assign(dim, T(0));
    f.ssd.assign(dim, T(0));
    return f;
}

template <std::floating_point T>
void Diagonal<T>::add_point(std::span<const T> x) {
    add_point(x, nullptr);
}

// The update of Spherical done per column, in one kernel pass over row, mean and spread. With w =
// 3 the kernel gets inv_t = 0.25 for the mean and c = 0.75 for the spread. `copy` goes straight to
// the kernel and is null when the caller wants none.
template <std::floating_point T>
void Diagonal<T>::add_point(std::span<const T> x, T* copy) {
    const double wn = w + 1.0;
    const double inv = 1.0 / wn;
    const T inv_t = static_cast<T>(inv);
    const T c = static_cast<T>(1.0 - inv);
    // The kernel gets bare pointers and this one count, so it must be the shortest of the three
    // lengths.
    const std::size_t n = std::min({x.size(), mean.size(), ssd.size()});
    kernels::welford_step<T>(x.data(), mean.data(), ssd.data(), n, c, inv_t, copy);
    w = wn;
}

// Each column is joined on its own. Two features of weight 1 with means 2 and 6 have kappa = rho =
// 0.5: the spread grows by 0.5 * 16 = 8 and the mean becomes 4.
template <std::floating_point T>
void Diagonal<T>::merge(const Diagonal& other) {
    const double a = other.w;
    const double b = w;
    if (a <= 0.0) return;
    if (b <= 0.0) {
        *this = other;
        return;
    }
    const double total = a + b;
    const T kappa = static_cast<T>((b * a) / total);
    const T rho = static_cast<T>(a / total);
    const std::size_t n = std::min({mean.size(), ssd.size(), other.mean.size(), other.ssd.size()});
    for (std::size_t i = 0; i < n; ++i) {
        const T delta = other.mean[i] - mean[i];
        ssd[i] = (kappa * delta) * delta + (other.ssd[i] + ssd[i]);
        mean[i] = delta * rho + mean[i];
    }
    w = total;
}

// The weight and every column's spread take the same factor, so each variance is kept up to
// rounding.
template <std::floating_point T>
void Diagonal<T>::scale(T f) {
    w = w * static_cast<double>(f);
    for (T& v : ssd) v = v * f;
}

template <std::floating_point T>
linalg::Matrix<T> Diagonal<T>::cov_dense() const {
    const std::size_t d = mean.size();
    linalg::Matrix<T> out(d, d);
    if (weightless<T>(w)) return out;
    const T wt = static_cast<T>(w);
    const std::size_t n = std::min(d, ssd.size());
    for (std::size_t i = 0; i < n; ++i) out(i, i) = ssd[i] / wt;
    return out;
}

template <std::floating_point T>
T Diagonal<T>::trace() const {
    // Over no columns the result is -0.0, which compares equal to zero.
    T acc = T(-0.0);
    for (const T v : ssd) acc = acc + v;
    return acc;
}

template <std::floating_point T>
T Diagonal<T>::var_at(std::size_t i) const {
    // Tested before the index, so an empty feature answers zero for any coordinate.
    if (w <= 0.0) return T(0);
    require(i < ssd.size(), "var_at: coordinate outside the feature");
    return ssd[i] / static_cast<T>(w);
}

template <std::floating_point T>
void Diagonal<T>::variances(std::span<T> out) const {
    variances(0, out);
}

// Fills `out` with the variances of the columns from `first` on, so a caller can walk a wide
// feature in pieces.
template <std::floating_point T>
void Diagonal<T>::variances(std::size_t first, std::span<T> out) const {
    if (w <= 0.0) {
        std::fill(out.begin(), out.end(), T(0));
        return;
    }
    // Comparing with the room left after `first` avoids the sum first + out.size(), which could
    // wrap. With 5 columns and first = 3, at most 2 values may be asked for.
    require(first <= ssd.size() && out.size() <= ssd.size() - first, "variances: coordinate outside the feature");
    const T wt = static_cast<T>(w);
    const T* s = ssd.data() + first;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = s[i] / wt;
}

template <std::floating_point T>
SecondMoment<T> Diagonal<T>::second_moment() const {
    return {typename SecondMoment<T>::Dense{cov_dense()}};
}

// ----- Full -----

template <std::floating_point T>
Full<T> Full<T>::empty(std::size_t dim) {
    Full f;
    f.mean.assign(dim, T(0));
    // One cell per pair i <= j, row after row: 10 cells for 4 columns instead of 16.
    f.scatter.assign(dim * (dim + 1) / 2, T(0));
    f.dim = dim;
    return f;
}

template <std::floating_point T>
void Full<T>::add_point(std::span<const T> x) {
    const std::size_t d = dimension();
    // The cell loop works on bare pointers and checks nothing itself, so all lengths are tested
    // before the first write.
    require(x.size() >= d && mean.size() >= d && scatter.size() >= d * (d + 1) / 2,
            "Full feature: row, mean or scatter shorter than its dimension");
    const double wn = w + 1.0;
    const double inv = 1.0 / wn;
    const T inv_t = static_cast<T>(inv);
    const T c = static_cast<T>(1.0 - inv);
    // The mean moves only after every cell: each diff(i) is x_i minus the old mean.
    detail::rank_one_cells<T>(d, c, [&](std::size_t i) { return x[i] - mean[i]; }, scatter.data(), nullptr);
    // Each entry depends only on its own old value, so the mean can be updated in place.
    for (std::size_t i = 0; i < d; ++i) mean[i] = (x[i] - mean[i]) * inv_t + mean[i];
    w = wn;
}

template <std::floating_point T>
void Full<T>::merge(const Full& other) {
    const double a = other.w;
    const double b = w;
    if (a <= 0.0) return;
    if (b <= 0.0) {
        *this = other;
        return;
    }
    const std::size_t d = dimension();
    const std::size_t packed = d * (d + 1) / 2;
    require(mean.size() >= d && other.mean.size() >= d && scatter.size() >= packed && other.scatter.size() >= packed,
            "Full feature: mean or scatter shorter than its dimension");
    const double total = a + b;
    const T kappa = static_cast<T>((b * a) / total);
    const T rho = static_cast<T>(a / total);
    // One pass adds the other feature's cells and the kappa-weighted product of the mean
    // differences. Both means must still be the old ones here, so this feature's mean moves in the
    // loop after it.
    detail::rank_one_cells<T>(d, kappa, [&](std::size_t i) { return other.mean[i] - mean[i]; }, scatter.data(),
                              other.scatter.data());
    for (std::size_t i = 0; i < d; ++i) mean[i] = (other.mean[i] - mean[i]) * rho + mean[i];
    w = total;
}

template <std::floating_point T>
void Full<T>::scale(T f) {
    w = w * static_cast<double>(f);
    for (T& v : scatter) v = v * f;
}

template <std::floating_point T>
linalg::Matrix<T> Full<T>::cov_dense() const {
    const std::size_t d = dimension();
    linalg::Matrix<T> out(d, d);
    if (weightless<T>(w)) return out;
    require(scatter.size() >= d * (d + 1) / 2, "Full feature: scatter shorter than its dimension");
    // Multiplying by a reciprocal spares a division per cell; a diagonal cell may therefore differ
    // in its last bits from var_at, which divides.
    const T r = static_cast<T>(1.0 / w);
    const T* cell = scatter.data();
    // Millions of cells on wide leaves, each written twice: it polls by the cells.
    interrupt::Work work;
    for (std::size_t i = 0; i < d; ++i) {
        // Row i of the triangle holds d - i cells, so d = 3 reports 3, 2 and 1.
        work(d - i);
        // `cell` advances in exactly the packed order, row by row from the diagonal, so no index
        // is computed; changing the loop order would pair values with the wrong cells.
        for (std::size_t j = i; j < d; ++j, ++cell) {
            const T v = *cell * r;
            out(i, j) = v;
            out(j, i) = v;
        }
    }
    return out;
}

// Sums the diagonal cells of the packed triangle without dividing by the weight, as the other
// features' traces do.
template <std::floating_point T>
T Full<T>::trace() const {
    const std::size_t d = dimension();
    require(scatter.size() >= d * (d + 1) / 2, "Full feature: scatter shorter than its dimension");
    T acc = T(-0.0);
    for (std::size_t i = 0; i < d; ++i) acc = acc + scatter[diagonal_index(i)];
    return acc;
}

template <std::floating_point T>
T Full<T>::var_at(std::size_t i) const {
    if (w <= 0.0) return T(0);
    // Checks the packed position as well as the coordinate, since `scatter` could be shorter than
    // the dimension calls for.
    require(i < dimension() && diagonal_index(i) < scatter.size(), "var_at: coordinate outside the feature");
    return scatter[diagonal_index(i)] / static_cast<T>(w);
}

template <std::floating_point T>
void Full<T>::variances(std::span<T> out) const {
    variances(0, out);
}

template <std::floating_point T>
void Full<T>::variances(std::size_t first, std::span<T> out) const {
    if (w <= 0.0) {
        std::fill(out.begin(), out.end(), T(0));
        return;
    }
    // An empty feature has already returned zeros above, so the range and the triangle's size are
    // only required when cells are read.
    require(first <= dimension() && out.size() <= dimension() - first &&
                scatter.size() >= dimension() * (dimension() + 1) / 2,
            "variances: coordinate outside the feature");
    const T wt = static_cast<T>(w);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = scatter[diagonal_index(first + i)] / wt;
}

template <std::floating_point T>
SecondMoment<T> Full<T>::second_moment() const {
    return {typename SecondMoment<T>::Dense{cov_dense()}};
}

}  // namespace sorvan
