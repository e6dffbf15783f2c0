#pragma once
// Dense linear algebra on small symmetric matrices: a Cholesky factorisation that reports failure instead of
// repairing it, inverse and squared Mahalanobis norm from such a factor, cyclic Jacobi eigen-decomposition and the
// matrix logarithm built on it.
//
// Every routine exists for float and double and computes entirely in that precision. The order of every sum and
// rotation is fixed (sums start at -0.0 unless noted, no fused multiply-add), so results are reproducible bit for
// bit. Inputs are only read; every result is a new matrix owned by the caller.

#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorvan::linalg {

// A dense matrix of rows x cols values of T in one row-major buffer. `m[i]` is row i as a span, so `m[i][j]` reads
// like the rows of a nested vector.
template <class T>
class Matrix {
public:
    Matrix() = default;
    // rows x cols zeros.
    Matrix(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols), values_(rows * cols, T(0)) {}
    // Takes over rows * cols values, row after row.
    Matrix(std::size_t rows, std::size_t cols, std::vector<T> values);
    static Matrix identity(std::size_t d) {
        Matrix m(d, d);
        for (std::size_t i = 0; i < d; ++i) m(i, i) = T(1);
        return m;
    }
    // From nested rows; every row must hold `cols` values (the length of the first row when rows exist).
    static Matrix from_rows(const std::vector<std::vector<T>>& rows);

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    bool empty() const noexcept { return rows_ == 0; }

    T& operator()(std::size_t i, std::size_t j) noexcept { return values_[i * cols_ + j]; }
    const T& operator()(std::size_t i, std::size_t j) const noexcept { return values_[i * cols_ + j]; }
    std::span<T> operator[](std::size_t i) noexcept { return {values_.data() + i * cols_, cols_}; }
    std::span<const T> operator[](std::size_t i) const noexcept { return {values_.data() + i * cols_, cols_}; }

    T* data() noexcept { return values_.data(); }
    const T* data() const noexcept { return values_.data(); }
    // All values, row after row.
    std::span<const T> values() const noexcept { return values_; }
    std::span<T> values() noexcept { return values_; }
    // Hands the buffer over (for example to an array that takes it without a copy); the matrix is left empty.
    std::vector<T> take_values() && {
        rows_ = cols_ = 0;
        return std::move(values_);
    }
    std::vector<std::vector<T>> to_rows() const;

    bool operator==(const Matrix&) const = default;

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<T> values_;
};

// A read-only view of a square-ish matrix given as rows: a `Matrix`, nested row vectors, or a strided flat buffer.
// The number of rows is d, the size every routine works at; rows too short for what a routine reads are a program
// fault of the caller.
template <class T>
class MatrixRef {
public:
    MatrixRef(const Matrix<T>& m) noexcept : flat_(m.data()), stride_(m.cols()), rows_(m.rows()), len_(m.cols()) {}
    MatrixRef(std::span<const std::vector<T>> rows) noexcept : nested_(rows.data()), rows_(rows.size()) {}
    MatrixRef(const std::vector<std::vector<T>>& rows) noexcept : nested_(rows.data()), rows_(rows.size()) {}
    // A square d x d matrix stored row-major in `square`, which must hold at least d * d values.
    MatrixRef(std::span<const T> square, std::size_t d);
    // `rows` rows of `cols` values, row i starting at data + i * stride.
    MatrixRef(const T* data, std::size_t rows, std::size_t cols, std::size_t stride) noexcept
        : flat_(data), stride_(stride), rows_(rows), len_(cols) {}

    std::size_t rows() const noexcept { return rows_; }
    const T* row(std::size_t i) const noexcept { return nested_ ? nested_[i].data() : flat_ + i * stride_; }
    std::size_t row_len(std::size_t i) const noexcept { return nested_ ? nested_[i].size() : len_; }

private:
    const T* flat_ = nullptr;
    const std::vector<T>* nested_ = nullptr;
    std::size_t stride_ = 0;
    std::size_t rows_ = 0;
    std::size_t len_ = 0;
};

// Eigenvalues in the order the rotations leave them on the diagonal (not sorted) and the d x d eigenvector matrix
// whose column k is the unit eigenvector of values[k].
template <class T>
struct Eigen {
    std::vector<T> values;
    Matrix<T> vectors;
};

// Lower factor L with L L^T = A, reading only the lower triangle of A (row i needs i + 1 values). No value when a
// pivot is <= 0 or any intermediate value is NaN or infinite; nothing is added to the diagonal, nothing retried.
std::optional<Matrix<float>> cholesky_lower(MatrixRef<float> a);
std::optional<Matrix<double>> cholesky_lower(MatrixRef<double> a);
// The same factor into a caller's d x d row-major buffer (only its lower triangle is written, the rest is left as
// it was), for callers that factor per row without allocating; false where the form above gives no value.
bool cholesky_lower(MatrixRef<float> a, std::span<float> out);
bool cholesky_lower(MatrixRef<double> a, std::span<double> out);

// (L L^T)^-1 from a lower factor, solved column by column; not symmetrised. Zero pivots give inf or NaN.
Matrix<float> inv_from_chol(MatrixRef<float> l);
Matrix<double> inv_from_chol(MatrixRef<double> l);

// x^T (L L^T)^-1 x = |L^-1 x|^2 by forward substitution; x needs at least d values (extra ones are ignored).
// -0.0 for d = 0.
float mahalanobis_sq_from_chol(MatrixRef<float> l, std::span<const float> x);
double mahalanobis_sq_from_chol(MatrixRef<double> l, std::span<const double> x);

// Cyclic Jacobi eigen-decomposition of a symmetric matrix (both triangles read, d values per row), at most 100
// sweeps, converged when the off-diagonal norm is at most epsilon times the input's Frobenius norm (computed on
// scaled entries when the plain sum of squares overflows). Never fails: a NaN or infinite entry gives non-finite
// eigenvalues after the last sweep.
Eigen<float> jacobi_eigen(MatrixRef<float> a);
Eigen<double> jacobi_eigen(MatrixRef<double> a);

// V diag(log(max(lambda_k, floor))) V^T from `jacobi_eigen`; a NaN eigenvalue counts as the floor, a NaN floor
// leaves the eigenvalue as it is. Not symmetrised.
Matrix<float> matrix_log(MatrixRef<float> a, float floor);
Matrix<double> matrix_log(MatrixRef<double> a, double floor);

// Two-pass modified Gram-Schmidt, in place, over `count` vectors of `len` values stored one after another in
// `vectors`. Vector a loses, twice over, its projection on each earlier vector b (a dot product summed in index order
// from +0.0; an exactly zero product subtracts nothing) and is then divided by its norm when that exceeds 1e-150
// (0 in single precision), else set to zero, so a dependent vector stays in the list as a zero vector.
void orthonormalize(std::span<float> vectors, std::size_t count, std::size_t len);
void orthonormalize(std::span<double> vectors, std::size_t count, std::size_t len);

// The same routines for generic code that names the scalar type: `linalg::jacobi_eigen<T>(m)`, or with a flat
// square buffer `linalg::jacobi_eigen<T>({values, d})`.
template <class T>
std::optional<Matrix<T>> cholesky_lower(std::type_identity_t<MatrixRef<T>> a) {
    return cholesky_lower(a);
}
template <class T>
Matrix<T> inv_from_chol(std::type_identity_t<MatrixRef<T>> l) {
    return inv_from_chol(l);
}
template <class T>
T mahalanobis_sq_from_chol(std::type_identity_t<MatrixRef<T>> l, std::type_identity_t<std::span<const T>> x) {
    return mahalanobis_sq_from_chol(l, x);
}
template <class T>
Eigen<T> jacobi_eigen(std::type_identity_t<MatrixRef<T>> a) {
    return jacobi_eigen(a);
}
template <class T>
Matrix<T> matrix_log(std::type_identity_t<MatrixRef<T>> a, std::type_identity_t<T> floor) {
    return matrix_log(a, floor);
}

extern template class Matrix<float>;
extern template class Matrix<double>;
extern template class MatrixRef<float>;
extern template class MatrixRef<double>;

}  // namespace sorvan::linalg
