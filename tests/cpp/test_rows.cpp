#include "sorvan/summary/rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "sorvan/summary/feature_bounds.hpp"

namespace sorvan::rows {
namespace {

template <class T>
class RowsFinite : public ::testing::Test {};
using Scalars = ::testing::Types<double, float>;
TYPED_TEST_SUITE(RowsFinite, Scalars);

TYPED_TEST(RowsFinite, FindsOneBadValueAtEveryBlockSeam) {
    using T = TypeParam;
    const std::size_t n = 3 * 4096 + 5;
    for (T bad : {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                  -std::numeric_limits<T>::infinity()}) {
        for (std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, std::size_t{8192}, n - 1}) {
            std::vector<T> v(n, T(1));
            v[at] = bad;
            EXPECT_FALSE(all_finite<T>(v)) << at;
        }
    }
    const std::vector<T> edge{std::numeric_limits<T>::max(), -std::numeric_limits<T>::max(),
                              std::numeric_limits<T>::denorm_min(), T(-0.0), T(0)};
    EXPECT_TRUE(all_finite<T>(edge));
    EXPECT_TRUE(all_finite<T>(std::vector<T>{}));
}

TYPED_TEST(RowsFinite, MagnitudeBoundIsTheLargestPowerOfTwoWhoseWeightedSquaredDistancesStayFinite) {
    using T = TypeParam;
    for (std::size_t dim : {1, 2, 3, 4, 5, 17, 1000, 1 << 20}) {
        const int e = magnitude_exponent<T>(dim);
        const T columns = std::ldexp(T(1), static_cast<int>(std::ceil(std::log2(static_cast<double>(dim)))));
        // The difference of two values at the bound, squared, over every column, times 2^32 rows of weight.
        const auto worst = [&](int exponent) {
            const T gap = std::ldexp(T(2), exponent);
            return gap * gap * columns * std::ldexp(T(1), 32);
        };
        EXPECT_TRUE(std::isfinite(worst(e))) << dim;
        EXPECT_FALSE(std::isfinite(worst(e + 1))) << dim;
    }
    EXPECT_EQ(magnitude_exponent<double>(1), 494);
    EXPECT_EQ(magnitude_exponent<float>(1), 46);
    EXPECT_EQ(magnitude_exponent<float>(4), 45);
}

TYPED_TEST(RowsFinite, ScanFlagsMagnitudesAtTheBoundAndPrefersNonFinite) {
    using T = TypeParam;
    const std::size_t dim = 3, n = 3 * 4096 + 5;
    const T bound = std::ldexp(T(1), magnitude_exponent<T>(dim));
    std::vector<T> v(n, T(1));
    v[7] = std::nextafter(bound, T(0));
    v[8] = -v[7];
    v[9] = std::numeric_limits<T>::denorm_min();
    EXPECT_EQ(scan<T>(v, dim), Scan::Usable);
    for (T large : {bound, -bound, std::numeric_limits<T>::max()}) {
        for (std::size_t at : {std::size_t{0}, std::size_t{4096}, n - 1}) {
            std::vector<T> w = v;
            w[at] = large;
            EXPECT_EQ(scan<T>(w, dim), Scan::TooLarge) << at;
            // A NaN anywhere, before or after the large value, is what the scan reports.
            w[at == 0 ? n - 1 : 0] = std::numeric_limits<T>::quiet_NaN();
            EXPECT_EQ(scan<T>(w, dim), Scan::NotFinite) << at;
        }
    }
    // The bound depends on the column count.
    std::vector<T> wide(4096, T(1));
    wide[5] = std::ldexp(T(1), magnitude_exponent<T>(4096));
    EXPECT_EQ(scan<T>(wide, 4096), Scan::TooLarge);
    EXPECT_EQ(scan<T>(wide, 1), Scan::Usable);
}

TEST(RowsGather, ByteSwappedSourcesOnEveryPath) {
    // A 3 x 2 matrix in the other byte order, read in memory order, with reversed rows and Fortran-like strides.
    const double m[3][2] = {{1.5, -2}, {3, 4.25}, {-5, 6}};
    std::vector<std::byte> raw(sizeof(m));
    for (std::size_t v = 0; v < 6; ++v)
        for (std::size_t b = 0; b < 8; ++b)
            raw[v * 8 + b] = reinterpret_cast<const std::byte*>(&m[0][0])[v * 8 + (7 - b)];
    const std::byte* base = raw.data();
    constexpr auto item = std::ptrdiff_t{sizeof(double)};
    std::vector<double> wide(6);
    gather<double, double>({base, 3, 2, 2 * item, item, true}, std::span<double>(wide));
    EXPECT_EQ(wide, (std::vector<double>{1.5, -2, 3, 4.25, -5, 6}));
    std::vector<float> narrow(6);
    gather<double, float>({base + 4 * item, 3, 2, -2 * item, item, true}, std::span<float>(narrow));
    EXPECT_EQ(narrow, (std::vector<float>{-5, 6, 3, 4.25, 1.5, -2}));
    // The transpose (rows one value apart, columns two) takes the column walk.
    std::vector<double> transposed(6);
    gather<double, double>({base, 2, 3, item, 2 * item, true}, std::span<double>(transposed));
    EXPECT_EQ(transposed, (std::vector<double>{1.5, 3, -5, -2, 4.25, 6}));
    // Unswapped, the same bytes are other numbers entirely.
    gather<double, double>({base, 3, 2, 2 * item, item}, std::span<double>(wide));
    EXPECT_NE(wide[0], 1.5);
    // The scan sees the swapped-back values.
    std::vector<std::byte> nan_raw = raw;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t b = 0; b < 8; ++b) nan_raw[3 * 8 + b] = reinterpret_cast<const std::byte*>(&nan)[7 - b];
    EXPECT_EQ((gather_scan<double, double>({nan_raw.data(), 3, 2, 2 * item, item, true}, std::span<double>(wide))),
              Scan::NotFinite);
}

TEST(RowsGather, NegativeZeroAndMisalignedStrides) {
    // A 3 x 2 matrix stored one byte off alignment, read with reversed rows and reversed columns.
    const double m[3][2] = {{1, 2}, {3, 4}, {5, 6}};
    std::vector<std::byte> raw(sizeof(m) + 1);
    std::memcpy(raw.data() + 1, m, sizeof(m));
    const std::byte* base = raw.data() + 1;
    std::vector<float> out(6);
    gather<double, float>({base + 5 * sizeof(double), 3, 2, -2 * std::ptrdiff_t{sizeof(double)},
                           -std::ptrdiff_t{sizeof(double)}},
                          std::span<float>(out));
    EXPECT_EQ(out, (std::vector<float>{6, 5, 4, 3, 2, 1}));
    std::vector<double> rep(6);
    gather<double, double>({base + 2 * sizeof(double), 3, 2, 0, sizeof(double)}, std::span<double>(rep));
    EXPECT_EQ(rep, (std::vector<double>{3, 4, 3, 4, 3, 4}));
}

TEST(RowsGather, ColumnMajorSourcesAcrossBlocks) {
    // Fortran order, enough rows for several blocks of the column walk and of the finiteness scan.
    const std::size_t n = 40000, dim = 3;
    std::vector<double> fortran(n * dim);
    for (std::size_t j = 0; j < dim; ++j)
        for (std::size_t i = 0; i < n; ++i) fortran[j * n + i] = static_cast<double>(i * 10 + j);
    const Strided src{reinterpret_cast<const std::byte*>(fortran.data()), n, dim, sizeof(double),
                      static_cast<std::ptrdiff_t>(n * sizeof(double))};
    std::vector<float> out(n * dim);
    std::vector<double> wide(n * dim);
    ASSERT_EQ((gather_scan<double, float>(src, std::span<float>(out))), Scan::Usable);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < dim; ++j) ASSERT_EQ(out[i * dim + j], static_cast<float>(i * 10 + j));
    for (std::size_t at : {std::size_t{0}, n - 1, 2 * n + 21845}) {
        std::vector<double> bad = fortran;
        bad[at] = std::numeric_limits<double>::infinity();
        const Strided b{reinterpret_cast<const std::byte*>(bad.data()), n, dim, sizeof(double),
                        static_cast<std::ptrdiff_t>(n * sizeof(double))};
        EXPECT_EQ((gather_scan<double, double>(b, std::span<double>(wide))), Scan::NotFinite);
    }
    // A finite double beyond the float range becomes infinite when narrowed and is caught.
    std::vector<double> huge(n * dim, 1.0);
    huge[n * dim - 1] = 1e39;
    const Strided h{reinterpret_cast<const std::byte*>(huge.data()), n, dim,
                    static_cast<std::ptrdiff_t>(dim * sizeof(double)), sizeof(double)};
    EXPECT_EQ((gather_scan<double, double>(h, std::span<double>(wide))), Scan::Usable);
    EXPECT_EQ((gather_scan<double, float>(h, std::span<float>(out))), Scan::NotFinite);
}

TEST(RowsTransform, UnitLengthAndSheet) {
    std::vector<double> v{3, 4, 0, 0, 0, 0, 7, 3, 4};
    std::vector<double> unit = v;
    transform<double>(std::span<double>(unit), 3, Mode::UnitLength);
    EXPECT_EQ(unit[0], 0.6);
    EXPECT_EQ(unit[1], 0.8);
    EXPECT_EQ(unit[3], 0.0);
    EXPECT_EQ(unit[6], 7.0 / std::sqrt(74.0));
    transform<double>(std::span<double>(v), 3, Mode::Sheet);
    EXPECT_EQ(v[6], std::sqrt(26.0));
    EXPECT_EQ(v[3], 1.0);
    std::vector<float> one{5, -2};
    transform<float>(std::span<float>(one), 1, Mode::Sheet);
    EXPECT_EQ(one, (std::vector<float>{1, 1}));
}

// The checked copy tests rows in their own precision against bounds::row_limit, a double that float32 may not hold:
// the largest float below the limit passes and the least at or above it is refused, both as a row is taken and as a
// written row is checked.
TEST(RowCopy, FloatRowsMeetTheLimitExactly) {
    for (const std::uint64_t dim : {1, 2, 3, 5, 6, 7}) {
        const double limit = bounds::row_limit<float>(dim);
        float below = static_cast<float>(limit);
        if (static_cast<double>(below) >= limit) below = std::nextafter(below, 0.0f);
        const float at = std::nextafter(below, std::numeric_limits<float>::infinity());
        bounds::RowCopy<float> copy(dim);
        std::vector<float> row(dim, 0.0f);
        row[dim - 1] = -below;
        EXPECT_NO_THROW((void)copy.take(row)) << dim;
        std::copy(row.begin(), row.end(), copy.scratch().begin());
        EXPECT_NO_THROW((void)copy.checked()) << dim;
        row[dim - 1] = -at;
        EXPECT_THROW((void)copy.take(row), bounds::RowsChanged) << dim;
        std::copy(row.begin(), row.end(), copy.scratch().begin());
        EXPECT_THROW((void)copy.checked(), bounds::RowsChanged) << dim;
    }
}

}  // namespace
}  // namespace sorvan::rows
