/*
 * Checks the dense matrix routines in float and double: Cholesky factor, inverse and Mahalanobis
 * form from that factor, Jacobi eigenpairs, matrix logarithm and orthonormalisation. Small
 * matrices worked by hand come first and cover the edge inputs. After them, cases read from
 * linalg_ref.txt are compared either within a tolerance (names starting with spd_) or bit for bit
 * (names starting with exact). The data file is parsed once into a shared list that stays
 * unchanged; case names serve as test parameters, and each test looks its case up again by name.
 * The reference checks confirm that a factor exists before they pass it on to the routines that
 * need one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "sorvan/base/fault.hpp"
#include "sorvan/base/linalg.hpp"

namespace sorvan::linalg {
namespace {

// Builds a matrix from double literals cast to T, so one table serves both precisions. The first
// row sets the width, so all rows must have its length.
template <class T>
Matrix<T> mat(std::initializer_list<std::initializer_list<double>> rows) {
    // An empty list has no first row to measure, so its width is taken as 0 without dereferencing
    // begin().
    Matrix<T> m(rows.size(), rows.size() == 0 ? 0 : rows.begin()->size());
    std::size_t i = 0;
    for (const auto& row : rows) {
        std::size_t j = 0;
        for (double v : row) m(i, j++) = static_cast<T>(v);
        ++i;
    }
    return m;
}

// Stricter than == for numbers and looser for NaN: +0 and -0 differ here, while two NaNs match
// whatever their payload or sign.
template <class T>
bool same_bits(T a, T b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // The integer type follows the size of T, because bit_cast requires both types to have the
    // same size.
    return std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>>(a) ==
           std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>>(b);
}

// ------------------------------------------------------------------ worked examples, both precisions

template <class T>
class LinalgExamples : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LinalgExamples, Scalars);

// Worked by hand: l00 = sqrt(4) = 2, l10 = 2 / 2 = 1, l11 = sqrt(3 - 1 * 1) = sqrt(2). Each value
// before the last root is exact in float and double, so plain equality holds.
TYPED_TEST(LinalgExamples, CholeskyOfTwoByTwo) {
    using T = TypeParam;
    auto l = cholesky_lower(mat<T>({{4, 2}, {2, 3}}));
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ((*l)(0, 0), T(2));
    EXPECT_EQ((*l)(0, 1), T(0));
    EXPECT_EQ((*l)(1, 0), T(1));
    EXPECT_EQ((*l)(1, 1), std::sqrt(T(2)));
}

TYPED_TEST(LinalgExamples, CholeskyFailures) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    struct Row {
        const char* what;
        Matrix<T> a;
        bool factors;
    };
    // A pivot has to be positive and finite for the matrix to factor. In the second row it is 1 -
    // 2 * 2 = -3, in the first exactly 0. Non-finite values below the diagonal must also end in
    // failure, since they flow into the next pivot.
    const std::vector<Row> table = {
        {"zero second pivot", mat<T>({{1, 0}, {0, 0}}), false},
        {"negative second pivot", mat<T>({{1, 2}, {2, 1}}), false},
        {"negative first pivot", mat<T>({{-1}}), false},
        {"nan above the diagonal is never read", mat<T>({{4, nan}, {2, 3}}), true},
        {"nan below the diagonal", mat<T>({{4, 2}, {nan, 3}}), false},
        {"infinite off-diagonal value", mat<T>({{4, 2}, {inf, 3}}), false},
        {"infinite diagonal value", mat<T>({{inf, 0}, {0, 1}}), false},
        {"nan pivot", mat<T>({{1, 0}, {0, nan}}), false},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(cholesky_lower(row.a).has_value(), row.factors);
    }
    // Success alone would not show that the NaN stayed out. The factor must equal that of the
    // clean matrix, with the upper triangle written as zero and not copied from the input.
    auto l = cholesky_lower(mat<T>({{4, nan}, {2, 3}}));
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ((*l)(1, 0), T(1));
    EXPECT_EQ((*l)(0, 1), T(0));
}

// Dimension 0 is valid input for these routines: each returns an empty result and none reports a
// failure.
TYPED_TEST(LinalgExamples, EmptyMatrices) {
    using T = TypeParam;
    const Matrix<T> empty;
    auto l = cholesky_lower(empty);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->rows(), 0u);
    EXPECT_EQ(inv_from_chol(empty).rows(), 0u);
    const T m = mahalanobis_sq_from_chol(empty, std::span<const T>{});
    EXPECT_EQ(m, T(0));
    // The empty sum comes out as -0. The equality above cannot tell it from +0, so the sign bit is
    // checked separately; code that starts its sum from +0 would fail here.
    EXPECT_TRUE(std::signbit(m));
    const Eigen<T> eig = jacobi_eigen(empty);
    EXPECT_TRUE(eig.values.empty());
    EXPECT_EQ(eig.vectors.rows(), 0u);
    EXPECT_EQ(matrix_log(empty, T(1)).rows(), 0u);
}

TYPED_TEST(LinalgExamples, MahalanobisWithIdentityReadsOnlyFirstDValues) {
    using T = TypeParam;
    // The vector may be longer than the matrix. With d = 3 the result is 1 + 4 + 9 = 14; reading
    // the fourth value would add 10000.
    const std::vector<T> x = {T(1), T(-2), T(3), T(100)};
    EXPECT_EQ(mahalanobis_sq_from_chol(Matrix<T>::identity(3), x), T(14));
    // Against a non-trivial factor: A = [[4, 2], [2, 3]], x = (2, 1): x^T A^-1 x = 1.
    const std::vector<T> y = {T(2), T(1)};
    // With L = [[2, 0], [1, sqrt(2)]], forward substitution gives z0 = 2 / 2 = 1 and z1 = (1 - 1 *
    // 1) / sqrt(2) = 0, so the squared length of z is 1.
    EXPECT_NEAR(mahalanobis_sq_from_chol(*cholesky_lower(mat<T>({{4, 2}, {2, 3}})), y), T(1), T(1e-6));
}

// The result is the inverse of A = L L^T, not the inverse of the factor L that is passed in.
TYPED_TEST(LinalgExamples, InverseOfSmallFactor) {
    using T = TypeParam;
    const Matrix<T> inv = inv_from_chol(*cholesky_lower(mat<T>({{4, 2}, {2, 3}})));
    // [[4, 2], [2, 3]]^-1 = [[3, -2], [-2, 4]] / 8
    const Matrix<T> want = mat<T>({{0.375, -0.25}, {-0.25, 0.5}});
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(inv(i, j), want(i, j), T(1e-6));
    }
}

TYPED_TEST(LinalgExamples, ZeroPivotGivesNonFiniteInverseWithoutFault) {
    using T = TypeParam;
    // The factor is written by hand because cholesky_lower refuses a zero pivot. The routines that
    // take a factor do not check it: the division by zero shows up as a non-finite result, and the
    // caller has to look for that.
    const Matrix<T> l = mat<T>({{1, 0}, {1, 0}});
    const Matrix<T> inv = inv_from_chol(l);
    EXPECT_FALSE(std::isfinite(inv(1, 1)));
    const std::vector<T> x = {T(1), T(1)};
    // Here z0 = 1 and z1 = (1 - 1 * 1) / 0, which is 0 / 0 and so NaN.
    EXPECT_FALSE(std::isfinite(mahalanobis_sq_from_chol(l, x)));
}

// Equality is exact because a matrix that is already diagonal must pass the convergence test
// before any rotation. A needless rotation could leave rounding in the values or change the
// identity.
TYPED_TEST(LinalgExamples, JacobiOfDiagonalDoesNotRotate) {
    using T = TypeParam;
    const Matrix<T> a = mat<T>({{3, 0, 0}, {0, -1, 0}, {0, 0, 2.5}});
    const Eigen<T> eig = jacobi_eigen(a);
    EXPECT_EQ(eig.values, (std::vector<T>{T(3), T(-1), T(2.5)}));
    EXPECT_EQ(eig.vectors, Matrix<T>::identity(3));
    // The zero matrix gives the convergence test nothing to scale by, and it must still count as
    // converged.
    const Eigen<T> zero = jacobi_eigen(Matrix<T>(4, 4));
    EXPECT_EQ(zero.values, std::vector<T>(4, T(0)));
    EXPECT_EQ(zero.vectors, Matrix<T>::identity(4));
}

// Eigenvalues are returned in the order they end up on the diagonal, not sorted by the routine.
// Callers that need an order must sort the values and the vector columns together.
TYPED_TEST(LinalgExamples, JacobiKeepsDiagonalOrder) {
    using T = TypeParam;
    const Eigen<T> eig = jacobi_eigen(mat<T>({{2, 1}, {1, 2}}));
    ASSERT_EQ(eig.values.size(), 2u);
    EXPECT_NEAR(eig.values[0], T(1), T(1e-6));
    EXPECT_NEAR(eig.values[1], T(3), T(1e-6));
    // The sign of an eigenvector is arbitrary. The checks therefore use the sum or difference of
    // the two components, which is 0 for either sign, and the absolute size of one of them.
    const T inv_sqrt2 = T(1) / std::sqrt(T(2));
    // Column 0 is +-(1, -1)/sqrt(2), column 1 +-(1, 1)/sqrt(2).
    EXPECT_NEAR(eig.vectors(0, 0) + eig.vectors(1, 0), T(0), T(1e-6));
    EXPECT_NEAR(std::abs(eig.vectors(0, 0)), inv_sqrt2, T(1e-6));
    EXPECT_NEAR(eig.vectors(0, 1) - eig.vectors(1, 1), T(0), T(1e-6));
    EXPECT_NEAR(std::abs(eig.vectors(0, 1)), inv_sqrt2, T(1e-6));
}

// With no entry off the diagonal there is nothing to rotate, so the value must pass through
// unchanged. The NaN case needs same_bits, as NaN never equals itself.
TYPED_TEST(LinalgExamples, JacobiOfOneByOne) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    for (T v : {T(-7.5), nan}) {
        const Eigen<T> eig = jacobi_eigen(mat<T>({{v}}));
        ASSERT_EQ(eig.values.size(), 1u);
        EXPECT_TRUE(same_bits(eig.values[0], v));
        EXPECT_EQ(eig.vectors, Matrix<T>::identity(1));
    }
}

TYPED_TEST(LinalgExamples, JacobiOfNonFiniteMatrixStops) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const T inf = std::numeric_limits<T>::infinity();
    // A NaN never passes the convergence test, so all 100 sweeps run. An infinite entry off the diagonal must not
    // pass for converged with the finite diagonal as eigenvalues.
    for (const Matrix<T>& a : {mat<T>({{1, nan, 0}, {nan, 2, 1}, {0, 1, 3}}), mat<T>({{2, 1}, {1, nan}}),
                               mat<T>({{inf, 1}, {1, 2}}), mat<T>({{1, inf}, {inf, 2}})}) {
        const Eigen<T> eig = jacobi_eigen(a);
        ASSERT_EQ(eig.values.size(), a.rows());
        // The routine has no separate failure signal: the number of values still matches the
        // matrix, and at least one non-finite eigenvalue tells the caller that the result is
        // unusable.
        EXPECT_TRUE(std::any_of(eig.values.begin(), eig.values.end(), [](T v) { return !std::isfinite(v); }));
    }
}

// Entries whose squares overflow: the tolerance must stay finite, or no rotation happens at all.
TYPED_TEST(LinalgExamples, JacobiOfHugeFiniteMatrixRotates) {
    using T = TypeParam;
    // Each entry fits its type but its square does not: 1e30 squared exceeds the float range, and
    // 1e300 squared exceeds the double range.
    const T big = std::is_same_v<T, float> ? T(1e30) : T(1e300);
    const Matrix<T> a = mat<T>({{2, 1, 0}, {1, 2, 1}, {0, 1, 2}});
    Matrix<T> huge = a;
    for (T& v : huge.values()) v = v * big;
    const Eigen<T> small_eig = jacobi_eigen(a);
    const Eigen<T> huge_eig = jacobi_eigen(huge);
    for (std::size_t k = 0; k < 3; ++k) {
        // Scaling a matrix scales its eigenvalues and leaves the eigenvectors alone, so the
        // unscaled matrix serves as the reference. Vectors are compared with their signs, which
        // also requires the same rotations at both scales.
        EXPECT_NEAR(huge_eig.values[k] / big, small_eig.values[k], T(1e-5)) << k;
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(huge_eig.vectors(i, k), small_eig.vectors(i, k), T(1e-5));
    }
}

TYPED_TEST(LinalgExamples, MatrixLogFloors) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN();
    const Matrix<T> zero_log = matrix_log(Matrix<T>::identity(3), T(1e-6));
    EXPECT_EQ(zero_log, Matrix<T>(3, 3));
    // The equality above accepts -0, so the sign of each zero is checked here.
    for (std::size_t i = 0; i < 9; ++i) EXPECT_FALSE(std::signbit(zero_log.values()[i]));

    struct Row {
        const char* what;
        Matrix<T> a;
        T floor;
        T d0, d1;
    };
    // The floor replaces eigenvalues below it before the logarithm is taken: -2 with floor 0.5
    // gives log(0.5). A NaN floor replaces nothing, so 2 stays 2. The matrices are diagonal, so no
    // rotation adds rounding and the results can be compared exactly.
    const std::vector<Row> table = {
        {"zero eigenvalue takes the floor", mat<T>({{0, 0}, {0, 4}}), T(1e-3), std::log(T(1e-3)), std::log(T(4))},
        {"negative eigenvalue takes the floor", mat<T>({{-2, 0}, {0, 4}}), T(0.5), std::log(T(0.5)), std::log(T(4))},
        {"nan floor keeps the eigenvalue", mat<T>({{2, 0}, {0, 4}}), nan, std::log(T(2)), std::log(T(4))},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        const Matrix<T> r = matrix_log(row.a, row.floor);
        EXPECT_EQ(r(0, 0), row.d0);
        EXPECT_EQ(r(1, 1), row.d1);
    }
    // A 1x1 matrix is its own eigenvalue, so a NaN there reaches the floor rule with V = [[1]].
    EXPECT_EQ(matrix_log(mat<T>({{nan}}), T(0.5))(0, 0), std::log(T(0.5)));
    // With both the eigenvalue and the floor NaN there is no number to fall back on, and the NaN
    // must reach the result.
    EXPECT_TRUE(std::isnan(matrix_log(mat<T>({{nan}}), nan)(0, 0)));
    // A rotated matrix with eigenvalues 1 and 3 (the 2x2 example): log is V diag(0, log 3) V^T.
    const Matrix<T> r = matrix_log(mat<T>({{2, 1}, {1, 2}}), T(1e-6));
    // The eigenvalue 1 contributes log(1) = 0. The other one has the vector (1, 1) / sqrt(2),
    // whose outer product is 1/2 in each entry, so all four entries equal log(3) / 2.
    const T h = std::log(T(3)) / T(2);
    EXPECT_NEAR(r(0, 0), h, T(1e-6));
    EXPECT_NEAR(r(0, 1), h, T(1e-6));
    EXPECT_NEAR(r(1, 1), h, T(1e-6));
}

TYPED_TEST(LinalgExamples, AcceptsNestedRowsAndStridedBuffers) {
    using T = TypeParam;
    const std::vector<std::vector<T>> nested = {{T(4), T(2), T(9)}, {T(2), T(3), T(9)}};
    // Two rows: the routines work at d = 2 and ignore the third value of each row.
    const auto l = cholesky_lower(nested);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ((*l)(1, 0), T(1));
    // The last argument below is the distance between row starts. The -1 at positions 2 and 5 is
    // padding; reading the rows back to back would start the second row at -1 instead of 2.
    const T flat[] = {T(4), T(2), T(-1), T(2), T(3), T(-1)};
    const auto l2 = cholesky_lower(MatrixRef<T>(flat, 2, 2, 3));
    ASSERT_TRUE(l2.has_value());
    EXPECT_EQ(*l2, *l);
    EXPECT_EQ(Matrix<T>::from_rows(l->to_rows()), *l);
    // Generic code names the scalar type; a flat square buffer comes with its size.
    const std::vector<T> square = {T(4), T(2), T(2), T(3)};
    EXPECT_EQ(*cholesky_lower<T>({square, 2}), *l);
    EXPECT_EQ(jacobi_eigen<T>({square, 2}).values, jacobi_eigen(mat<T>({{4, 2}, {2, 3}})).values);
    EXPECT_EQ(matrix_log<T>(*l, 1).rows(), 2u);
    // Three values cannot hold a 2x2 matrix, so the view refuses at construction and no later read
    // can run past the buffer.
    EXPECT_THROW((MatrixRef<T>(std::span<const T>(square).first(3), 2)), ProgramFault);
    // A matrix can take over a flat buffer and hand it back in the same order. take_values is
    // called on an rvalue, after which the matrix should not be used.
    Matrix<T> owned(2, 2, std::vector<T>(square));
    EXPECT_EQ(std::move(owned).take_values(), square);
    // The count must match the shape: 2 x 3 needs six values and the buffer has four.
    EXPECT_THROW((Matrix<T>(2, 3, std::vector<T>(square))), ProgramFault);
}

TYPED_TEST(LinalgExamples, ShortRowsAreProgramFaults) {
    using T = TypeParam;
    // The second row lacks its diagonal entry, so this input is too short even for cholesky_lower,
    // which reads only the lower triangle.
    const std::vector<std::vector<T>> ragged = {{T(1), T(0)}, {T(0)}};
    EXPECT_THROW(jacobi_eigen(ragged), ProgramFault);
    EXPECT_THROW(matrix_log(ragged, T(1)), ProgramFault);
    EXPECT_THROW(cholesky_lower(ragged), ProgramFault);
    const std::vector<T> x = {T(1)};
    EXPECT_THROW(mahalanobis_sq_from_chol(Matrix<T>::identity(2), x), ProgramFault);
    // Only the lower triangle is needed for the factor routines.
    const std::vector<std::vector<T>> lower = {{T(1)}, {T(0), T(1)}};
    EXPECT_TRUE(cholesky_lower(lower).has_value());
    EXPECT_EQ(inv_from_chol(lower), Matrix<T>::identity(2));
}

// ------------------------------------------------------------------ reference data

struct RefCase {
    std::string name;
    std::size_t d = 0;
    // Values by field name, kept in double for the float cases too and converted on access.
    // Matrices are stored row by row. A field may be absent, and for some of them the absence
    // itself says what to expect.
    std::map<std::string, std::vector<double>> fields;

    bool has(const std::string& key) const { return fields.count(key) != 0; }
    // Throws with the case and field name, so that a gap in the data file is reported as such and
    // not as a numeric mismatch.
    const std::vector<double>& at(const std::string& key) const {
        auto it = fields.find(key);
        if (it == fields.end()) throw std::runtime_error(name + ": no field " + key);
        return it->second;
    }
    template <class T>
    Matrix<T> matrix(const std::string& key) const {
        const std::vector<double>& v = at(key);
        Matrix<T> m(d, d);
        // The checked at() makes a field with fewer than d * d values throw instead of being read
        // past its end.
        for (std::size_t i = 0; i < d * d; ++i) m.data()[i] = static_cast<T>(v.at(i));
        return m;
    }
    template <class T>
    std::vector<T> vec(const std::string& key) const {
        const std::vector<double>& v = at(key);
        return std::vector<T>(v.begin(), v.end());
    }
};

// Parses the data file on the first call and returns the same list afterwards. References into it
// stay valid for the rest of the run because nothing modifies the list.
const std::vector<RefCase>& ref_cases() {
    static const std::vector<RefCase> cases = [] {
        std::vector<RefCase> out;
        std::ifstream in(std::string(SORVAN_TEST_DATA_DIR) + "/linalg_ref.txt");
        if (!in) throw std::runtime_error("cannot open linalg_ref.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string key;
            ls >> key;
            if (key == "case") {
                // A case line opens a new record, and the field lines that follow go to the last
                // one. A case line must therefore come before any field.
                out.emplace_back();
                ls >> out.back().name >> out.back().d;
            } else if (key == "end" || key.empty()) {
                // The end marker and blank lines carry no data; a record is closed simply by the
                // next case line.
                continue;
            } else {
                std::size_t n = 0;
                ls >> n;
                std::vector<double> values(n);
                for (double& v : values) {
                    std::string tok;
                    ls >> tok;
                    // Values are read as words and passed to strtod because it accepts nan, inf
                    // and hexadecimal floats, which stream extraction into a double does not
                    // handle reliably.
                    v = std::strtod(tok.c_str(), nullptr);
                }
                out.back().fields[key] = std::move(values);
            }
        }
        return out;
    }();
    return cases;
}

std::vector<std::string> case_names(const std::string& prefix) {
    std::vector<std::string> names;
    for (const RefCase& c : ref_cases()) {
        // rfind with start position 0 can match only at the beginning, so this is a prefix test
        // that does not scan the rest of the name.
        if (c.name.rfind(prefix, 0) == 0) names.push_back(c.name);
    }
    return names;
}

// Returns a reference into the shared list, which callers can keep. Should a name occur twice, the
// first case wins.
const RefCase& find_case(const std::string& name) {
    for (const RefCase& c : ref_cases()) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("no reference case " + name);
}

// max |got - want| over max |want|, the relative error of the whole matrix.
template <class Range>
double rel_error(const Range& got, const std::vector<double>& want) {
    // A size mismatch gives an infinite error, which fails any finite tolerance and keeps the loop
    // below within both ranges.
    if (got.size() != want.size()) return std::numeric_limits<double>::infinity();
    double err = 0.0, scale = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        err = std::max(err, std::abs(static_cast<double>(got[i]) - want[i]));
        scale = std::max(scale, std::abs(want[i]));
    }
    // For want = {1, 2} and got = {1, 2.5} this is 0.5 / 2 = 0.25. An all-zero reference offers no
    // scale, so the absolute error is returned.
    return scale > 0 ? err / scale : err;
}

// ------------------------------------------------------------------ random SPD matrices against NumPy/SciPy

class LinalgReference : public ::testing::TestWithParam<std::string> {};

// Runs the routines in T and measures errors in double. The inverse and the solve use the factor
// computed here, not the reference factor, so their tolerance also covers the error of the
// factorisation.
template <class T>
void check_against_numpy(const RefCase& c, double tol) {
    const std::size_t d = c.d;
    const Matrix<T> a = c.matrix<T>("a");
    const std::vector<T> x = c.vec<T>("x");

    const auto l = cholesky_lower(a);
    // Leaves this helper on failure, since the lines below dereference the factor.
    ASSERT_TRUE(l.has_value());
    EXPECT_LE(rel_error(l->values(), c.at("chol")), tol) << "cholesky";
    EXPECT_LE(rel_error(inv_from_chol(*l).values(), c.at("inv")), tol) << "inverse";
    const T maha = mahalanobis_sq_from_chol(*l, x);
    EXPECT_LE(std::abs(static_cast<double>(maha) - c.at("maha")[0]), tol * c.at("maha")[0]) << "solve";

    // Eigenpairs sorted ascending; each vector compared up to its sign.
    const Eigen<T> eig = jacobi_eigen(a);
    // order[k] is the column holding the k-th smallest eigenvalue: values {3, 1, 2} give {1, 2,
    // 0}. Sorting indices keeps each value paired with its vector.
    std::vector<std::size_t> order(d);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        return eig.values[i] < eig.values[j];
    });
    const std::vector<double>& ref_val = c.at("eigval");
    const std::vector<double>& ref_vec = c.at("eigvec");
    // The reference values ascend, so the last is the largest. Errors are measured against it
    // because a small eigenvalue cannot be expected to keep the same relative accuracy as the
    // largest one.
    const double lam_max = std::abs(ref_val.back());
    for (std::size_t k = 0; k < d; ++k) {
        const std::size_t o = order[k];
        EXPECT_LE(std::abs(static_cast<double>(eig.values[o]) - ref_val[k]), tol * lam_max) << "eigenvalue " << k;
        double dot = 0.0;
        // Reference eigenvectors are columns of a row-major matrix, so component i of vector k is
        // at i * d + k. A negative dot product means that the computed vector points the other way
        // and has to be flipped before comparing.
        for (std::size_t i = 0; i < d; ++i) dot += static_cast<double>(eig.vectors(i, o)) * ref_vec[i * d + k];
        const double sign = dot < 0 ? -1.0 : 1.0;
        double err = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
            err = std::max(err, std::abs(sign * static_cast<double>(eig.vectors(i, o)) - ref_vec[i * d + k]));
        }
        EXPECT_LE(err, tol) << "eigenvector " << k;
    }

    EXPECT_LE(rel_error(matrix_log(a, T(1e-12)).values(), c.at("logm")), tol) << "matrix log";
}

TEST_P(LinalgReference, DoubleAgreesWithNumpy) { check_against_numpy<double>(find_case(GetParam()), 1e-10); }

// Single precision computes in single precision end to end: it tracks the double reference only to float accuracy.
TEST_P(LinalgReference, FloatAgreesWithNumpyToSinglePrecision) {
    check_against_numpy<float>(find_case(GetParam()), 5e-4);
}

// The case name becomes the test name suffix, so names in the data file must be unique and consist
// of letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Spd, LinalgReference, ::testing::ValuesIn(case_names("spd_")),
                         [](const auto& info) { return info.param; });

// ------------------------------------------------------------------ bit-exact replay of the operation order

class LinalgExact : public ::testing::TestWithParam<std::string> {};

// type_identity_t keeps T from being deduced from the span. Callers name T explicitly and can then
// pass a vector, which converts to a span.
template <class T>
void expect_bits(std::type_identity_t<std::span<const T>> got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // References are held in double. A float widened to double returns to the same float when
        // cast back, so the comparison stays exact.
        EXPECT_TRUE(same_bits(got[i], static_cast<T>(want[i])))
            << what << "[" << i << "]: got " << got[i] << " want " << want[i];
    }
}

// Compares each result with the recorded one bit for bit, so even a reordered sum that is
// mathematically equal can fail here.
template <class T>
void check_exact(const RefCase& c) {
    const Matrix<T> a = c.matrix<T>("a");
    const std::vector<T> x = c.vec<T>("x");
    const auto l = cholesky_lower(a);
    // A case without a chol field is one where the factorisation must fail. The eigenvalue checks
    // below still run for it.
    ASSERT_EQ(l.has_value(), c.has("chol"));
    if (l) {
        expect_bits<T>(l->values(), c.at("chol"), "cholesky");
        expect_bits<T>(inv_from_chol(*l).values(), c.at("inv"), "inverse");
        const T m = mahalanobis_sq_from_chol(*l, x);
        expect_bits<T>(std::span<const T>(&m, 1), c.at("maha"), "mahalanobis");
    }
    // No sorting and no sign correction here: the order of the eigenvalues and the signs of the
    // vectors are part of what has to match.
    const Eigen<T> eig = jacobi_eigen(a);
    expect_bits<T>(eig.values, c.at("eigval"), "eigenvalues");
    expect_bits<T>(eig.vectors.values(), c.at("eigvec"), "eigenvectors");
    // The logarithm is recorded only for some cases; those that have it must also give the floor
    // it was computed with.
    if (c.has("logm")) {
        expect_bits<T>(matrix_log(a, static_cast<T>(c.at("floor")[0])).values(), c.at("logm"), "matrix log");
    }
}

TEST_P(LinalgExact, MatchesReplayBitForBit) {
    const RefCase& c = find_case(GetParam());
    // The name selects the precision: exact64_ cases run in double, and the other names picked up
    // by the exact prefix run in float.
    if (c.name.rfind("exact64_", 0) == 0) {
        check_exact<double>(c);
    } else {
        check_exact<float>(c);
    }
}

INSTANTIATE_TEST_SUITE_P(Replay, LinalgExact, ::testing::ValuesIn(case_names("exact")),
                         [](const auto& info) { return info.param; });

TEST(LinalgOrthonormalize, DependentVectorsBecomeZeroAndStayInTheList) {
    // v2 = 2 v0 + 1.5 v1 cancels exactly; v3 has a component of its own. (A dependence that leaves rounding residue
    // above the floor is normalised like any other vector.)
    std::vector<double> v = {1, 0, 0, 0, /**/ 0, 2, 0, 0, /**/ 2, 3, 0, 0, /**/ 1, 0, 1, 3};
    // The four vectors lie one after another in the buffer. v0 and v1 become unit axes, v2 = (2,
    // 3, 0, 0) loses 2 and 3 along them and is left as zero, and v3 = (1, 0, 1, 3) becomes (0, 0,
    // 1, 3) / sqrt(10).
    orthonormalize(std::span<double>(v), 4, 4);
    const auto dot = [&](std::size_t a, std::size_t b) {
        double s = 0;
        for (std::size_t i = 0; i < 4; ++i) s += v[a * 4 + i] * v[b * 4 + i];
        return s;
    };
    // Values 8 to 11 are v2. It keeps its place as a zero row, so the index of v3 does not shift.
    for (const double x : std::span<const double>(v).subspan(8, 4)) EXPECT_EQ(x, 0.0);
    // Index 2 is left out because a zero vector has no unit length to check.
    for (const std::size_t a : {0u, 1u, 3u}) {
        EXPECT_NEAR(dot(a, a), 1.0, 1e-15);
        for (const std::size_t b : {0u, 1u, 3u}) {
            if (b < a) {
                EXPECT_NEAR(dot(a, b), 0.0, 1e-15);
            }
        }
    }
}

TEST(LinalgOrthonormalize, OnlySingleVectorsBelowTheFloorAreNormalised) {
    std::vector<double> tiny = {1e-160, 0.0};
    orthonormalize(std::span<double>(tiny), 1, 2);
    EXPECT_EQ(tiny, (std::vector<double>{0.0, 0.0}));  // at most 1e-150: zeroed
    // The square of 1e-18 is 1e-36, still within the normal float range, so the length can be
    // formed and the vector scaled to exactly 1.
    std::vector<float> small = {0.0f, 1e-18f};
    orthonormalize(std::span<float>(small), 1, 2);
    EXPECT_EQ(small, (std::vector<float>{0.0f, 1.0f}));  // the floor is 0 in single precision
}

}  // namespace
}  // namespace sorvan::linalg
