#include "sorvan/rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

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
    ASSERT_TRUE((gather_finite<double, float>(src, std::span<float>(out))));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < dim; ++j) ASSERT_EQ(out[i * dim + j], static_cast<float>(i * 10 + j));
    for (std::size_t at : {std::size_t{0}, n - 1, 2 * n + 21845}) {
        std::vector<double> bad = fortran;
        bad[at] = std::numeric_limits<double>::infinity();
        const Strided b{reinterpret_cast<const std::byte*>(bad.data()), n, dim, sizeof(double),
                        static_cast<std::ptrdiff_t>(n * sizeof(double))};
        EXPECT_FALSE((gather_finite<double, double>(b, std::span<double>(wide))));
    }
    // A finite double beyond the float range becomes infinite when narrowed and is caught.
    std::vector<double> huge(n * dim, 1.0);
    huge[n * dim - 1] = 1e39;
    const Strided h{reinterpret_cast<const std::byte*>(huge.data()), n, dim,
                    static_cast<std::ptrdiff_t>(dim * sizeof(double)), sizeof(double)};
    EXPECT_TRUE((gather_finite<double, double>(h, std::span<double>(wide))));
    EXPECT_FALSE((gather_finite<double, float>(h, std::span<float>(out))));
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

}  // namespace
}  // namespace sorvan::rows
