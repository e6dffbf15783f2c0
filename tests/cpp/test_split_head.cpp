// The test-only head of split_head.hpp runs through the fit entry on every leaf kind, reading the leaf table the
// entry builds for it.
#include "split_head.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "leaf_fixtures.hpp"

namespace sorvan::test_head {
namespace {

// Leaf l holds rows l and l + 4: its first coordinate averages l + 2 over weight 2, except leaf 3, which also
// holds the last row, far out.
const fixtures::RowList ROWS{{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}, {5, 1}, {6, 0}, {7, 1}, {40, 0}};
const std::vector<std::size_t> LEAF_OF{0, 1, 2, 3, 0, 1, 2, 3, 3};

template <class F>
class SplitHeadTest : public ::testing::Test {};
using Kinds = ::testing::Types<Spherical<float>, Diagonal<float>, Full<double>, FdSketch<double>>;
TYPED_TEST_SUITE(SplitHeadTest, Kinds);

TYPED_TEST(SplitHeadTest, SplitsAtTheWeightedMeanOfTheTable) {
    using F = TypeParam;
    const std::vector<F> leaves = fixtures::leaves_of<F>(ROWS, LEAF_OF, 4);
    const model::HeadSettings settings;
    // Means 2, 3, 4 and 50 / 3; weights 2, 2, 2, 3: the weighted mean of the first coordinate is 68 / 9.
    const auto plain = model::FitEntry<SplitHead, Split>::fit(std::span<const F>(leaves), settings, Split{});
    EXPECT_EQ(plain.labels, (std::vector<std::uint64_t>{0, 0, 0, 1}));
    const auto moved = model::FitEntry<SplitHead, Split>::fit(std::span<const F>(leaves), settings, Split{-4.0});
    EXPECT_EQ(moved.labels, (std::vector<std::uint64_t>{0, 0, 1, 1}));
}

}  // namespace
}  // namespace sorvan::test_head
