#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "sorvan/labelling/nmf.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

using linalg::Matrix;

// n x d uniform values in [lo, lo + 1).
template <class T>
Matrix<T> uniform(std::size_t n, std::size_t d, double lo, std::uint64_t seed) {
    SplitMix64 g(seed);
    Matrix<T> m(n, d);
    for (T& v : m.values()) v = static_cast<T>(lo + g.uniform());
    return m;
}

template <class T>
Matrix<T> product(const Matrix<T>& w, const Matrix<T>& h) {
    Matrix<T> out(w.rows(), h.cols());
    for (std::size_t i = 0; i < w.rows(); ++i)
        for (std::size_t j = 0; j < h.cols(); ++j)
            for (std::size_t k = 0; k < h.rows(); ++k) out(i, j) += w(i, k) * h(k, j);
    return out;
}

template <class T>
class Projection : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Projection, Scalars);

TYPED_TEST(Projection, SvdSizesFollowTheRequestAndTheMatrix) {
    using T = TypeParam;
    struct Case {
        const char* name;
        std::size_t n, d, r, k;
    };
    const std::vector<Case> cases{
        {"no components asked", 5, 4, 0, 0},
        {"rows without values", 5, 0, 3, 0},
        {"more than min(n, d) asked", 6, 3, 8, 3},
        {"fewer rows than columns", 2, 7, 5, 2},
        {"a plain request", 30, 12, 4, 4},
    };
    for (const Case& c : cases) {
        const auto s = nmf::randomized_svd<T>(uniform<T>(c.n, c.d, -0.5, 3), c.r, 1);
        EXPECT_EQ(s.values.size(), c.k) << c.name;
        EXPECT_EQ(s.left.rows(), c.k) << c.name;
        EXPECT_EQ(s.right.rows(), c.k) << c.name;
        if (c.k == 0) continue;
        EXPECT_EQ(s.left.cols(), c.n) << c.name;
        EXPECT_EQ(s.right.cols(), c.d) << c.name;
        for (std::size_t t = 1; t < c.k; ++t) EXPECT_LE(s.values[t], s.values[t - 1]) << c.name;
    }
}

TYPED_TEST(Projection, SvdOfDegenerateMatrices) {
    using T = TypeParam;
    // A zero matrix: every component is a zero component.
    const auto zero = nmf::randomized_svd<T>(Matrix<T>(4, 3), 2, 0);
    ASSERT_EQ(zero.values.size(), 2u);
    for (const T v : zero.values) EXPECT_EQ(v, T(0));
    for (const T v : zero.left.values()) EXPECT_EQ(v, T(0));
    for (const T v : zero.right.values()) EXPECT_EQ(v, T(0));

    // One row x: the value is |x|, the vectors are [s] and s x / |x| with one sign s.
    Matrix<T> x(1, 3);
    x(0, 0) = T(3);
    x(0, 1) = T(-4);
    x(0, 2) = T(12);
    const auto one = nmf::randomized_svd<T>(x, 5, 11);
    ASSERT_EQ(one.values.size(), 1u);
    EXPECT_NEAR(one.values[0], T(13), T(1e-5));
    const T s = one.left(0, 0);
    EXPECT_NEAR(std::abs(s), T(1), T(1e-6));
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(one.right(0, c), s * x(0, c) / T(13), T(1e-6));

    // Rank 1 in a 3-column matrix: the trailing components fall under the cut-off.
    Matrix<T> rank1(6, 3);
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t c = 0; c < 3; ++c) rank1(i, c) = static_cast<T>((i + 1.0) * (c + 1.0));
    const auto low = nmf::randomized_svd<T>(rank1, 3, 2);
    EXPECT_GT(low.values[0], T(1));
    EXPECT_EQ(low.values[2], T(0));
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(low.right(2, c), T(0));
}

TYPED_TEST(Projection, NndsvdarIsPositiveAndFillsOnlyWhatIsNotPositive) {
    using T = TypeParam;
    // k above min(n, d): the extra components hold fill values only, below the scale 0.01 x mean.
    const Matrix<T> x = uniform<T>(5, 3, 0.0, 4);
    const auto f = nmf::nndsvdar<T>(x, 5, 9);
    ASSERT_EQ(f.w.rows(), 5u);
    ASSERT_EQ(f.w.cols(), 5u);
    ASSERT_EQ(f.h.rows(), 5u);
    double mean = 0.0;
    for (const T v : x.values()) mean += static_cast<double>(v) / 15.0;
    for (const T v : f.w.values()) EXPECT_GT(v, T(0));
    for (const T v : f.h.values()) EXPECT_GT(v, T(0));
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 3; j < 5; ++j) EXPECT_LT(f.w(i, j), static_cast<T>(0.01 * mean * 1.001));

    // An all-zero matrix: W and H are wholly random in [0, 1e-10).
    const auto z = nmf::nndsvdar<T>(Matrix<T>(4, 2), 2, 9);
    for (const T v : z.w.values()) EXPECT_LT(v, T(1e-10));
    for (const T v : z.h.values()) EXPECT_LT(v, T(1e-10));

    // Same input, same start; another seed, another fill.
    const auto again = nmf::nndsvdar<T>(x, 5, 9);
    EXPECT_EQ(again.w, f.w);
    EXPECT_EQ(again.h, f.h);
    EXPECT_NE(nmf::nndsvdar<T>(Matrix<T>(4, 2), 2, 10).w, z.w);
}

TYPED_TEST(Projection, CanonicalOrderKeepsTheProduct) {
    using T = TypeParam;
    Matrix<T> w = uniform<T>(6, 4, 0.0, 1);
    Matrix<T> h = uniform<T>(4, 5, 0.0, 2);
    for (std::size_t c = 0; c < 5; ++c) h(2, c) = T(0);  // a dead part keeps its row and its column of W
    for (std::size_t i = 0; i < 6; ++i) w(i, 0) = w(i, 0) * T(0.01);
    const Matrix<T> before = product(w, h);
    const std::vector<T> dead_column = [&] {
        std::vector<T> v;
        for (std::size_t i = 0; i < 6; ++i) v.push_back(w(i, 2));
        return v;
    }();
    nmf::canonicalize<T>(w, h);
    const Matrix<T> after = product(w, h);
    for (std::size_t v = 0; v < before.values().size(); ++v)
        EXPECT_NEAR(after.values()[v], before.values()[v], T(1e-5));
    std::vector<T> energy(4, T(0));
    bool dead_found = false;
    for (std::size_t j = 0; j < 4; ++j) {
        T sq = T(0);
        for (const T v : h[j]) sq += v * v;
        for (std::size_t i = 0; i < 6; ++i) energy[j] += w(i, j) * w(i, j);
        if (sq == T(0)) {
            dead_found = true;
            for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(w(i, j), dead_column[i]);
        } else {
            EXPECT_NEAR(sq, T(1), T(1e-5));
        }
        if (j > 0) {
            EXPECT_GE(energy[j - 1], energy[j]);
        }
    }
    EXPECT_TRUE(dead_found);

    // The scale moves into W before the energies are compared; equal energies keep their index order. One row
    // (w0, w1) of W and the parts (a, 0) and (0, b): after the call, W's row and the first entry of H's row 0.
    struct Small {
        T w0, w1, a, b;
        T want_w0, want_w1, want_h00;
    };
    for (const Small& c : {Small{1, 1, 2, 3, 3, 2, 0}, Small{3, 2, 2, 3, 6, 6, 1}}) {
        Matrix<T> sw(1, 2), sh(2, 2);
        sw(0, 0) = c.w0;
        sw(0, 1) = c.w1;
        sh(0, 0) = c.a;
        sh(1, 1) = c.b;
        nmf::canonicalize<T>(sw, sh);
        EXPECT_EQ(sw(0, 0), c.want_w0);
        EXPECT_EQ(sw(0, 1), c.want_w1);
        EXPECT_EQ(sh(0, 0), c.want_h00);
    }
}

TYPED_TEST(Projection, FactorisationsBoundTheRankAndIgnoreNegativeValues) {
    using T = TypeParam;
    Matrix<T> x = uniform<T>(7, 4, -0.3, 5);
    Matrix<T> clipped = x;
    for (T& v : clipped.values()) v = v > T(0) ? v : T(0);
    const std::vector<T> ones(7, T(1));
    for (const bool kl : {false, true}) {
        const auto fit = [&](const Matrix<T>& m, std::size_t rank, std::size_t iters) {
            return kl ? nmf::weighted_nmf_kl<T>(m, ones, rank, iters, 3)
                      : nmf::weighted_nmf<T>(m, ones, rank, iters, 3);
        };
        EXPECT_EQ(fit(x, 0, 5).h.rows(), 1u) << kl;
        EXPECT_EQ(fit(x, 9, 5).h.rows(), 4u) << kl;
        const auto a = fit(x, 2, 30);
        const auto b = fit(clipped, 2, 30);
        EXPECT_EQ(a.w, b.w) << kl;
        EXPECT_EQ(a.h, b.h) << kl;
        for (const T v : a.w.values()) EXPECT_GE(v, T(0)) << kl;
        for (const T v : a.h.values()) EXPECT_GE(v, T(0)) << kl;
    }
}

TYPED_TEST(Projection, ZeroWeightsAndZeroRowsGiveZeroCodes) {
    using T = TypeParam;
    Matrix<T> x = uniform<T>(8, 5, 0.1, 6);
    for (std::size_t c = 0; c < 5; ++c) x(3, c) = T(0);  // a zero row
    const std::vector<T> weights{1, 2, T(0.5), 1, -1, 1, 0, 3};
    const auto frob = nmf::weighted_nmf<T>(x, weights, 3, 50, 1);
    for (const std::size_t i : {std::size_t{4}, std::size_t{6}})  // weight <= 0
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(frob.w(i, j), T(0)) << i;
    const auto kl = nmf::weighted_nmf_kl<T>(x, weights, 3, 50, 1);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(kl.w(3, j), T(0));
    // The KL code update ignores weights: a zero-weight row still gets a code.
    T code = T(0);
    for (std::size_t j = 0; j < 3; ++j) code += kl.w(6, j);
    EXPECT_GT(code, T(0));
}

TYPED_TEST(Projection, ResidualOfExactAndEmptyFactorisations) {
    using T = TypeParam;
    const Matrix<T> w = uniform<T>(5, 2, 0.0, 7);
    const Matrix<T> h = uniform<T>(2, 3, 0.0, 8);
    const Matrix<T> x = product(w, h);
    EXPECT_NEAR(nmf::residual<T>(x, w, h, 3), T(0), T(1e-10));
    // No components: the sum of squares of the first d columns, row partials added in row order.
    T squares = T(0);
    for (std::size_t i = 0; i < 5; ++i) {
        T row = T(0);
        for (std::size_t c = 0; c < 2; ++c) row = row + x(i, c) * x(i, c);
        squares = squares + row;
    }
    EXPECT_EQ(nmf::residual<T>(x, Matrix<T>(5, 0), Matrix<T>(0, 3), 2), squares);
    EXPECT_EQ(nmf::residual<T>(Matrix<T>(0, 3), Matrix<T>(0, 2), h, 3), T(0));
    EXPECT_EQ(nmf::residual<T>(x, w, h, 0), T(0));
}

TEST(ProjectionChunks, WtXMatchesThePlainProductAcrossChunkBoundaries) {
    for (const std::size_t n : {1, 63, 64, 65, 200}) {
        Matrix<double> w = uniform<double>(n, 3, 0.0, n);
        for (std::size_t i = 0; i < n; i += 3) w(i, 1) = 0.0;  // exact zeros are skipped
        const Matrix<double> y = uniform<double>(n, 4, 0.0, n + 1);
        const Matrix<double> b = nmf::detail::wt_x(w, y);
        for (std::size_t j = 0; j < 3; ++j) {
            for (std::size_t c = 0; c < 4; ++c) {
                double s = 0.0;
                for (std::size_t i = 0; i < n; ++i) s += w(i, j) * y(i, c);
                EXPECT_NEAR(b(j, c), s, 1e-12 * n) << n;
            }
        }
    }
}

}  // namespace
}  // namespace sorvan
