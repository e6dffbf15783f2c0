#include <gtest/gtest.h>

#include <cmath>

#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

TEST(SplitMix64, KnownStreamFromZero) {
    SplitMix64 g(0);
    EXPECT_EQ(g.next_u64(), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(g.next_u64(), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(g.next_u64(), 0x06c45d188009454fULL);
    EXPECT_EQ(g.state, 3 * 0x9E3779B97F4A7C15ULL);
}

TEST(SplitMix64, UniformAndBelowUseTheFullOutput) {
    SplitMix64 a(42), b(42);
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t z = b.next_u64();
        const double u = a.uniform();
        EXPECT_EQ(u, static_cast<double>(z >> 11) * 0x1.0p-53);
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
    SplitMix64 c(7), d(7);
    for (std::uint64_t m : {1ULL, 2ULL, 3ULL, 1000003ULL, ~0ULL}) EXPECT_EQ(c.below(m), d.next_u64() % m);
}

// A normal deviate spends two outputs, radius first: from state 0x9E3779B97F4A7C15 the outputs of the states
// 2 and 3 times the increment (the second and third outputs of the stream from zero).
TEST(SplitMix64, NormalTakesTheRadiusThenTheAngle) {
    SplitMix64 g(0x9E3779B97F4A7C15ULL);
    const double u1 = static_cast<double>(0x6e789e6aa1b965f4ULL >> 11) * 0x1.0p-53;
    const double u2 = static_cast<double>(0x06c45d188009454fULL >> 11) * 0x1.0p-53;
    EXPECT_EQ(g.normal(), std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
    EXPECT_EQ(g.state, 3 * 0x9E3779B97F4A7C15ULL);
}

}  // namespace
}  // namespace sorvan
