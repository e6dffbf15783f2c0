/*
 * Checks the pool's parallel loops, maps, join and reduce against results that do not depend on
 * how the work is cut up or scheduled. Tasks write to their own slot or to atomics, and the
 * results are read after the call has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sorvan/base/pool.hpp"
#include "sorvan/base/random.hpp"

namespace sorvan {
namespace {

// Each task seeds a generator with its own index, so tasks share no state and a value landing in
// the wrong slot shows up.
TEST(Pool, MapFillsEverySlotFromItsOwnTask) {
    for (std::size_t n : {0u, 1u, 7u, 4095u, 4096u, 100000u}) {
        auto out = pool::map<std::uint64_t>(n, [](std::size_t i) { return SplitMix64(i).next_u64(); });
        ASSERT_EQ(out.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], SplitMix64(i).next_u64()) << i;
    }
}

TEST(Pool, InOrderFormRunsEveryIndexOnceAndPassesExceptionsOn) {
    for (std::size_t n : {0u, 1u, 3u, 1000u}) {
        // The counters are atomic because tasks may run on several threads; an index run twice
        // would read 2.
        std::vector<std::atomic<int>> runs(n);
        pool::for_each_in_order(n, [&](std::size_t i) { ++runs[i]; });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    }
    EXPECT_THROW(pool::for_each_in_order(100, [](std::size_t i) {
                     if (i == 50) throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
}

TEST(Pool, RowFormsRunBelowTheThresholdOnTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    // One row below the threshold, so no task may see another thread's id.
    pool::for_rows(pool::PARALLEL_MIN_ROWS - 1, 1, [&](std::size_t) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
    });
    EXPECT_EQ(elsewhere.load(), 0);
    auto rows = pool::map_rows<std::size_t>(pool::PARALLEL_MIN_ROWS, 1, [](std::size_t i) { return 3 * i; });
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], 3 * i);
}

TEST(Pool, TaskExceptionsReachTheCaller) {
    EXPECT_THROW(pool::for_each(10000, [](std::size_t i) {
                     if (i == 5000) throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    int a = 0, b = 0;
    pool::join([&] { a = 1; }, [&] { b = 2; });
    EXPECT_EQ(a + b, 3);
}

TEST(Pool, ReduceFoldsPiecesInOrderAndJoinsThemLeftToRight) {
    // Concatenating indices is associative but not commutative: any cut gives 0, 1, ..., n - 1 only when pieces are
    // folded in order and joined left with right.
    using Seq = std::vector<std::size_t>;
    const auto fold = [](Seq acc, std::size_t i) {
        acc.push_back(i);
        return acc;
    };
    const auto join = [](const Seq& left, const Seq& right) {
        Seq out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    };
    // With n = 0 nothing is folded, and the result must be the empty starting sequence.
    for (std::size_t n : {0u, 1u, 5000u}) {
        const Seq got = pool::reduce(n, Seq{}, fold, join);
        ASSERT_EQ(got.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], i);
    }
}

TEST(Pool, HasAtLeastOneWorker) { EXPECT_GE(pool::size(), 1u); }

}  // namespace
}  // namespace sorvan
