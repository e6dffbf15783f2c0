#include "linalg.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "fault.hpp"
#include "interrupt.hpp"

namespace sorvan::linalg {

template <class T>
Matrix<T>::Matrix(std::size_t rows, std::size_t cols, std::vector<T> values)
    : rows_(rows), cols_(cols), values_(std::move(values)) {
    require(values_.size() == rows * cols, "matrix buffer does not hold rows x cols values");
}

template <class T>
MatrixRef<T>::MatrixRef(std::span<const T> square, std::size_t d)
    : flat_(square.data()), stride_(d), rows_(d), len_(d) {
    require(square.size() / (d == 0 ? 1 : d) >= d, "square matrix buffer shorter than d x d");
}

template <class T>
Matrix<T> Matrix<T>::from_rows(const std::vector<std::vector<T>>& rows) {
    const std::size_t cols = rows.empty() ? 0 : rows.front().size();
    Matrix m(rows.size(), cols);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        require(rows[i].size() == cols, "matrix rows must all have the same length");
        for (std::size_t j = 0; j < cols; ++j) m(i, j) = rows[i][j];
    }
    return m;
}

template <class T>
std::vector<std::vector<T>> Matrix<T>::to_rows() const {
    std::vector<std::vector<T>> out(rows_);
    for (std::size_t i = 0; i < rows_; ++i) {
        const auto first = values_.begin() + static_cast<std::ptrdiff_t>(i * cols_);
        out[i].assign(first, first + static_cast<std::ptrdiff_t>(cols_));
    }
    return out;
}

template class Matrix<float>;
template class Matrix<double>;
template class MatrixRef<float>;
template class MatrixRef<double>;

namespace {

// Row i of `a` must hold at least `need(i)` values.
template <class T, class Need>
void require_rows(MatrixRef<T> a, Need need, const char* what) {
    for (std::size_t i = 0; i < a.rows(); ++i) {
        if (a.row_len(i) < need(i)) fault(std::string(what) + ": row " + std::to_string(i) + " is too short");
    }
}

template <class T>
void require_square(MatrixRef<T> a, const char* what) {
    const std::size_t d = a.rows();
    require_rows(a, [d](std::size_t) { return d; }, what);
}

template <class T>
void require_lower(MatrixRef<T> a, const char* what) {
    require_rows(a, [](std::size_t i) { return i + 1; }, what);
}

// -0.0 + sum over k < n of a[k] * b[k], in order, each product rounded before it is added.
template <class T>
T dot_from_neg_zero(const T* a, const T* b, std::size_t n) {
    T s = T(-0.0);
    for (std::size_t k = 0; k < n; ++k) s = s + a[k] * b[k];
    return s;
}

// The lower factor into l (row i at l + i * stride); reads and writes only the lower triangle.
template <class T>
bool cholesky_into(MatrixRef<T> a, T* l, std::size_t stride) {
    require_lower(a, "cholesky_lower");
    const std::size_t d = a.rows();
    interrupt::Work work;
    for (std::size_t i = 0; i < d; ++i) {
        work(i * (i + 1) / 2);
        const T* ai = a.row(i);
        T* li = l + i * stride;
        for (std::size_t j = 0; j <= i; ++j) {
            const T* lj = l + j * stride;
            const T f = ai[j] - dot_from_neg_zero(li, lj, j);
            if (!std::isfinite(f)) return false;
            if (i == j) {
                if (f <= T(0)) return false;
                li[i] = std::sqrt(f);
            } else {
                li[j] = f / lj[j];
            }
        }
    }
    return true;
}

template <class T>
std::optional<Matrix<T>> cholesky_impl(MatrixRef<T> a) {
    Matrix<T> l(a.rows(), a.rows());
    if (!cholesky_into(a, l.data(), l.cols())) return std::nullopt;
    return l;
}

template <class T>
bool cholesky_buffer_impl(MatrixRef<T> a, std::span<T> out) {
    const std::size_t d = a.rows();
    require(out.size() / std::max<std::size_t>(d, 1) >= d, "cholesky_lower: buffer smaller than d x d");
    return cholesky_into(a, out.data(), d);
}

// y = L^-1 b by forward substitution over the first d values of b.
template <class T>
void forward_substitute(MatrixRef<T> l, const T* b, T* y) {
    const std::size_t d = l.rows();
    for (std::size_t k = 0; k < d; ++k) {
        const T* lk = l.row(k);
        y[k] = (b[k] - dot_from_neg_zero(lk, y, k)) / lk[k];
    }
}

template <class T>
Matrix<T> inv_impl(MatrixRef<T> l) {
    require_lower(l, "inv_from_chol");
    const std::size_t d = l.rows();
    Matrix<T> r(d, d);
    std::vector<T> e(d, T(0)), y(d), x(d);
    std::vector<const T*> rows(d);
    for (std::size_t i = 0; i < d; ++i) rows[i] = l.row(i);
    interrupt::Work work;
    for (std::size_t j = 0; j < d; ++j) {
        work(d * d);
        e[j] = T(1);
        forward_substitute(l, e.data(), y.data());
        // Back substitution with L^T reads L by columns below the diagonal.
        for (std::size_t k = d; k-- > 0;) {
            T t = y[k];
            for (std::size_t c = k + 1; c < d; ++c) t = t - rows[c][k] * x[c];
            x[k] = t / rows[k][k];
        }
        for (std::size_t m = 0; m < d; ++m) r(m, j) = x[m];
        e[j] = T(0);
    }
    return r;
}

template <class T>
T mahalanobis_impl(MatrixRef<T> l, std::span<const T> x) {
    require_lower(l, "mahalanobis_sq_from_chol");
    const std::size_t d = l.rows();
    require(x.size() >= d, "mahalanobis_sq_from_chol: vector shorter than the factor");
    // Called per row and component by the heads: small factors solve on the stack.
    constexpr std::size_t on_stack = 64;
    interrupt::poll_for(d * d / 2);
    T stack[on_stack];
    std::vector<T> heap(d > on_stack ? d : 0);
    T* z = d > on_stack ? heap.data() : stack;
    forward_substitute(l, x.data(), z);
    return dot_from_neg_zero(z, z, d);
}

// The tolerance when the plain sum of squares overflows. An infinite tolerance would skip every rotation and
// pass the first convergence test, handing back the unrotated diagonal as eigenvalues; so a finite matrix gets the
// same norm computed on entries scaled by the largest one, and a matrix with an infinite entry gets NaN, which
// never converges and gives non-finite eigenvalues like any other non-finite input. Matrices whose sum of squares
// is finite never come here, so their results are unchanged.
template <class T>
T overflowed_tolerance(const Matrix<T>& m) {
    T amax = T(0);
    for (T v : m.values()) amax = std::max(amax, std::abs(v));
    if (std::isinf(amax)) return std::numeric_limits<T>::quiet_NaN();
    T sq = T(-0.0);
    for (T v : m.values()) sq = sq + (v / amax) * (v / amax);
    // amax * eps first, so the product stays finite for a norm near the top of the range.
    return (amax * std::numeric_limits<T>::epsilon()) * std::sqrt(sq);
}

// One Jacobi rotation applied to the pair (g, h) = (x[r], y[r]) of two distinct rows, element by element.
template <class T>
void rotate_rows(T* __restrict x, T* __restrict y, std::size_t d, T s, T tau) {
    for (std::size_t r = 0; r < d; ++r) {
        const T g = x[r];
        const T h = y[r];
        x[r] = g - (tau * g + h) * s;
        y[r] = (g - tau * h) * s + h;
    }
}

// Whether m(i, j) and m(j, i) hold the same bits everywhere (so -0.0 against +0.0, or any NaN, says no).
template <class T>
bool bitwise_symmetric(const Matrix<T>& m) {
    const std::size_t d = m.rows();
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = i + 1; j < d; ++j)
            if (std::memcmp(&m(i, j), &m(j, i), sizeof(T)) != 0) return false;
    return true;
}

template <class T>
Eigen<T> jacobi_impl(MatrixRef<T> a) {
    require_square(a, "jacobi_eigen");
    const std::size_t d = a.rows();
    Matrix<T> m(d, d);
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = 0; j < d; ++j) m(i, j) = a.row(i)[j];
    }
    if (d == 0) return {};
    if (d == 1) return {{m(0, 0)}, Matrix<T>::identity(1)};
    // The eigenvectors are kept as rows of vt (vt(k, r) = v(r, k)), so each rotation runs over two contiguous rows.
    Matrix<T> vt = Matrix<T>::identity(d);
    // A bitwise symmetric matrix stays so under every rotation below (both mirror entries get the same value), so
    // column p can be read and written as row p: the same values, contiguous. Other inputs keep the column walk.
    const bool symmetric = bitwise_symmetric(m);

    // The tolerance comes from the input once and is never updated.
    T sq = T(-0.0);
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = 0; j < d; ++j) sq = sq + m(i, j) * m(i, j);
    }
    T tol = std::sqrt(sq) * std::numeric_limits<T>::epsilon();
    if (std::isinf(tol)) tol = overflowed_tolerance(m);
    const T skip = tol / static_cast<T>(d);

    constexpr int max_sweeps = 100;
    interrupt::Work work;
    for (int sweep = 0; sweep < max_sweeps; ++sweep) {
        work(d * d / 2);
        // The off-diagonal norm sums from +0.0 (its sign cannot matter: squares only).
        T off_sq = T(0);
        for (std::size_t p = 0; p < d; ++p) {
            for (std::size_t q = p + 1; q < d; ++q) off_sq = off_sq + m(p, q) * m(p, q);
        }
        // A NaN never passes this test, so a matrix holding NaN runs every sweep.
        if (tol >= std::sqrt(off_sq)) break;

        for (std::size_t p = 0; p + 1 < d; ++p) {
            // A rotation runs over rows of d values.
            work((d - p - 1) * d);
            for (std::size_t q = p + 1; q < d; ++q) {
                const T apq = m(p, q);
                // Classical rotation zeroing (p, q); pairs already below tol / d are left alone.
                if (std::abs(apq) <= skip) continue;
                const T theta = ((m(q, q) - m(p, p)) * T(0.5)) / apq;
                T t = T(1) / (std::sqrt(theta * theta + T(1)) + std::abs(theta));
                if (theta < T(0)) t = -t;
                const T new_pp = m(p, p) - apq * t;
                const T new_qq = apq * t + m(q, q);
                const T c = T(1) / std::sqrt(t * t + T(1));
                const T s = t * c;
                const T tau = s / (c + T(1));
                if (symmetric) {
                    // Entries p and q of both rows are overwritten right after the loop.
                    rotate_rows(&m(p, 0), &m(q, 0), d, s, tau);
                    for (std::size_t r = 0; r < d; ++r) {
                        if (r == p || r == q) continue;
                        m(r, p) = m(p, r);
                        m(r, q) = m(q, r);
                    }
                    m(p, p) = new_pp;
                    m(q, q) = new_qq;
                    m(p, q) = T(0);
                    m(q, p) = T(0);
                } else {
                    m(p, p) = new_pp;
                    m(q, q) = new_qq;
                    m(p, q) = T(0);
                    m(q, p) = T(0);
                    for (std::size_t r = 0; r < d; ++r) {
                        if (r == p || r == q) continue;
                        const T g = m(r, p);
                        const T h = m(r, q);
                        const T np = g - (tau * g + h) * s;
                        const T nq = (g - tau * h) * s + h;
                        m(r, p) = np;
                        m(p, r) = np;
                        m(r, q) = nq;
                        m(q, r) = nq;
                    }
                }
                rotate_rows(&vt(p, 0), &vt(q, 0), d, s, tau);
            }
        }
    }

    std::vector<T> values(d);
    for (std::size_t i = 0; i < d; ++i) values[i] = m(i, i);
    Matrix<T> v(d, d);
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t k = 0; k < d; ++k) v(r, k) = vt(k, r);
    return {std::move(values), std::move(v)};
}

template <class T>
Matrix<T> matrix_log_impl(MatrixRef<T> a, T floor) {
    Eigen<T> eig = jacobi_impl(a);
    const std::size_t d = eig.values.size();
    std::vector<T> logs(d);
    for (std::size_t k = 0; k < d; ++k) {
        const T lambda = eig.values[k];
        // max that prefers a number over NaN: a NaN eigenvalue takes the floor, a NaN floor keeps the eigenvalue.
        T kept = lambda;
        if (std::isnan(lambda) || (!std::isnan(floor) && floor > lambda)) kept = floor;
        logs[k] = std::log(kept);
    }
    const Matrix<T>& v = eig.vectors;
    // Row i of v scaled by the logarithms, each product rounded as (V[i][k] * l_k) before the second product.
    Matrix<T> scaled(d, d);
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t k = 0; k < d; ++k) scaled(i, k) = v(i, k) * logs[k];
    }
    Matrix<T> r(d, d);
    interrupt::Work work;
    for (std::size_t i = 0; i < d; ++i) {
        work(d * d);
        for (std::size_t j = 0; j < d; ++j) {
            T s = T(0);  // this sum starts at +0.0, unlike the others
            for (std::size_t k = 0; k < d; ++k) s = s + scaled(i, k) * v(j, k);
            r(i, j) = s;
        }
    }
    return r;
}

template <class T>
void orthonormalize_impl(std::span<T> vectors, std::size_t count, std::size_t len) {
    require(vectors.size() / (len == 0 ? 1 : len) >= count, "orthonormalize: fewer values than count x len");
    // 1e-150 has no single-precision value: there it is 0, and only a zero or NaN norm zeroes a vector.
    const T floor = static_cast<T>(1e-150);
    interrupt::Work work;
    for (std::size_t a = 0; a < count; ++a) {
        work((4 * a + 2) * len);
        T* va = vectors.data() + a * len;
        for (int pass = 0; a > 0 && pass < 2; ++pass) {
            for (std::size_t b = 0; b < a; ++b) {
                const T* vb = vectors.data() + b * len;
                T c = T(0);
                for (std::size_t i = 0; i < len; ++i) c = c + va[i] * vb[i];
                if (c == T(0)) continue;  // a NaN product is not zero and is subtracted
                for (std::size_t i = 0; i < len; ++i) va[i] = va[i] - c * vb[i];
            }
        }
        T sq = T(0);
        for (std::size_t i = 0; i < len; ++i) sq = sq + va[i] * va[i];
        const T norm = std::sqrt(sq);
        if (norm > floor) {
            for (std::size_t i = 0; i < len; ++i) va[i] = va[i] / norm;
        } else {
            std::fill(va, va + len, T(0));
        }
    }
}

}  // namespace

void orthonormalize(std::span<float> vectors, std::size_t count, std::size_t len) {
    orthonormalize_impl(vectors, count, len);
}
void orthonormalize(std::span<double> vectors, std::size_t count, std::size_t len) {
    orthonormalize_impl(vectors, count, len);
}

std::optional<Matrix<float>> cholesky_lower(MatrixRef<float> a) { return cholesky_impl(a); }
std::optional<Matrix<double>> cholesky_lower(MatrixRef<double> a) { return cholesky_impl(a); }
bool cholesky_lower(MatrixRef<float> a, std::span<float> out) { return cholesky_buffer_impl(a, out); }
bool cholesky_lower(MatrixRef<double> a, std::span<double> out) { return cholesky_buffer_impl(a, out); }

Matrix<float> inv_from_chol(MatrixRef<float> l) { return inv_impl(l); }
Matrix<double> inv_from_chol(MatrixRef<double> l) { return inv_impl(l); }

float mahalanobis_sq_from_chol(MatrixRef<float> l, std::span<const float> x) { return mahalanobis_impl(l, x); }
double mahalanobis_sq_from_chol(MatrixRef<double> l, std::span<const double> x) { return mahalanobis_impl(l, x); }

Eigen<float> jacobi_eigen(MatrixRef<float> a) { return jacobi_impl(a); }
Eigen<double> jacobi_eigen(MatrixRef<double> a) { return jacobi_impl(a); }

Matrix<float> matrix_log(MatrixRef<float> a, float floor) { return matrix_log_impl(a, floor); }
Matrix<double> matrix_log(MatrixRef<double> a, double floor) { return matrix_log_impl(a, floor); }

}  // namespace sorvan::linalg
