#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "sorvan/base/interrupt.hpp"
#include "sorvan/base/linalg.hpp"
#include "sorvan/base/pool.hpp"
#include "sorvan/summary/fd_sketch.hpp"
#include "sorvan/summary/feature.hpp"

namespace sorvan {
namespace {

using interrupt::Interrupted;

std::atomic<int> checks{0};
std::atomic<int> stop_at{0};

bool counted_check() { return ++checks >= stop_at; }

void wait_past_the_interval() { std::this_thread::sleep_for(interrupt::CHECK_INTERVAL + std::chrono::milliseconds(5)); }

// A unit of work of `steps` half-millisecond steps that polls before each.
void slow_item(int steps) {
    for (int step = 0; step < steps; ++step) {
        interrupt::poll();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

TEST(Interrupt, PollsWithoutAScopeOrATaskDoNothing) {
    for (int i = 0; i < 1000; ++i) interrupt::poll();
}

TEST(Interrupt, TheCheckRunsOncePerIntervalAndAStopIsFinal) {
    checks = 0;
    stop_at = 2;
    const interrupt::Scope scope(counted_check);
    for (int i = 0; i < 1000; ++i) interrupt::poll();
    EXPECT_EQ(checks, 0);  // the first check comes one interval after the start
    wait_past_the_interval();
    interrupt::poll();
    interrupt::poll();
    EXPECT_EQ(checks, 1);
    wait_past_the_interval();
    EXPECT_THROW(interrupt::poll(), Interrupted);
    // Every later poll of the call throws at once, without asking again.
    EXPECT_THROW(interrupt::poll(), Interrupted);
    EXPECT_EQ(checks, 2);
}

TEST(Interrupt, ScopesNestAndTheOuterCheckComesBack) {
    checks = 0;
    stop_at = 1;
    const interrupt::Scope outer(counted_check);
    {
        const interrupt::Scope inner([] { return false; });
        wait_past_the_interval();
        interrupt::poll();
        EXPECT_EQ(checks, 0);
    }
    wait_past_the_interval();
    EXPECT_THROW(interrupt::poll(), Interrupted);
}

TEST(Interrupt, TheCallersCheckStopsItsParallelSection) {
    checks = 0;
    stop_at = 1;
    const interrupt::Scope scope(counted_check);
    std::atomic<int> done{0};
    const auto start = std::chrono::steady_clock::now();
    // 4000 items of 2 ms each would take seconds on any pool.
    EXPECT_THROW(pool::for_each(4000,
                                [&](std::size_t) {
                                    slow_item(4);
                                    ++done;
                                }),
                 Interrupted);
    EXPECT_LT(done, 4000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(Interrupt, WorkersStopOnceAnotherTaskOfTheirSectionThrew) {
    // No scope: only the cancellation of the section reaches the other tasks' polls.
    std::atomic<int> finished{0};
    EXPECT_THROW(pool::for_each(64,
                                [&](std::size_t i) {
                                    if (i == 0) throw Interrupted{};
                                    slow_item(200);
                                    ++finished;
                                }),
                 Interrupted);
    EXPECT_EQ(finished, 0);
}

TEST(Interrupt, RowBlocksCoverEveryRowOnceOnEitherSideOfThePool) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, pool::PARALLEL_MIN_ROWS - 1, pool::PARALLEL_MIN_ROWS,
                                std::size_t{100'003}}) {
        std::vector<std::atomic<int>> seen(n);
        pool::for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
            ASSERT_LT(begin, end);
            ASSERT_LE(end, n);
            for (std::size_t i = begin; i < end; ++i) ++seen[i];
        });
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const std::atomic<int>& c) { return c == 1; })) << n;
    }
}

TEST(Interrupt, RowBlocksLastAboutAMillisecondWhateverARowCosts) {
    // Rows of 0.1 ms come a few to a block; rows that cost nothing come in few, large blocks.
    std::size_t widest = 0;
    interrupt::for_blocks(300, [&](std::size_t begin, std::size_t end) {
        widest = std::max(widest, end - begin);
        std::this_thread::sleep_for(std::chrono::microseconds(100) * (end - begin));
    });
    EXPECT_LE(widest, 32u);
    std::size_t blocks = 0;
    interrupt::for_blocks(10'000'000, [&](std::size_t, std::size_t) { ++blocks; });
    EXPECT_LT(blocks, 100u);
}

TEST(Interrupt, TheCallersCheckStopsRowBlocksOfRowsThatNeverPoll) {
    // Rows of 0.2 ms that poll nothing themselves, on the calling thread and on the pool: the whole would take
    // seconds, the stop comes between two blocks.
    for (const std::size_t n : {std::size_t{4000}, std::size_t{40'000}}) {
        checks = 0;
        stop_at = 1;
        const interrupt::Scope scope(counted_check);
        std::atomic<std::size_t> done{0};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(pool::for_row_blocks(n,
                                          [&](std::size_t begin, std::size_t end) {
                                              for (std::size_t i = begin; i < end; ++i) {
                                                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                                                  ++done;
                                              }
                                          }),
                     Interrupted);
        EXPECT_LT(done, n);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << n;
    }
}

TEST(Interrupt, WideRowsComeFewerToABlockOfAboutAMillionValues) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, interrupt::ROW_STRIDE},     {1, interrupt::ROW_STRIDE},    {16, interrupt::ROW_STRIDE},
        {4096, interrupt::ROW_STRIDE},  {4097, 128},                   {10'000, 64},
        {274'435, 2},                   {interrupt::WORK_STRIDE, 1},   {std::size_t{1} << 40, 1},
    };
    for (const auto& [width, rows] : cases) {
        EXPECT_EQ(interrupt::row_stride(width), rows) << width;
        // A power of two: a block starts at every multiple of it.
        EXPECT_EQ(rows & (rows - 1), 0u) << width;
    }
}

// Whether f() stops under a scope whose check asks to stop once its first interval has passed.
bool stops(const std::function<void()>& f) {
    const interrupt::Scope scope([] { return true; });
    wait_past_the_interval();
    try {
        f();
    } catch (const Interrupted&) {
        return true;
    }
    return false;
}

TEST(Interrupt, WorkPollsOncePerStrideOfValuesAndHoldsKeepItsPollsOff) {
    interrupt::Work work;
    EXPECT_FALSE(stops([&] {
        for (std::size_t i = 0; i + 1 < interrupt::WORK_STRIDE / 1024; ++i) work(1024);
    }));
    EXPECT_TRUE(stops([&] { work(1024); }));
    EXPECT_FALSE(stops([] { interrupt::poll_for(interrupt::WORK_STRIDE - 1); }));
    EXPECT_TRUE(stops([] { interrupt::poll_for(interrupt::WORK_STRIDE); }));
    EXPECT_FALSE(stops([] {
        const interrupt::Hold hold;
        interrupt::poll();
        interrupt::poll_for(interrupt::WORK_STRIDE);
    }));
    // The stop was only put off: the first poll after the hold takes it.
    EXPECT_TRUE(stops([] {
        { const interrupt::Hold hold; interrupt::poll(); }
        interrupt::poll();
    }));
}

TEST(Interrupt, RunsCoverTheirRangeInOrderAndPollBetweenRunsOfWideRows) {
    for (const std::size_t width : {std::size_t{1}, std::size_t{3000}, std::size_t{1} << 21}) {
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        interrupt::for_runs(5, 1005, width, [&](std::size_t b, std::size_t e) { runs.emplace_back(b, e); });
        std::size_t at = 5;
        for (const auto& [b, e] : runs) {
            ASSERT_EQ(b, at);
            ASSERT_LT(b, e);
            ASSERT_LE((e - b) * width, std::max(interrupt::WORK_STRIDE, width)) << width;
            at = e;
        }
        EXPECT_EQ(at, 1005u);
    }
    EXPECT_FALSE(stops([] { interrupt::for_runs(0, 1000, 16, [](std::size_t, std::size_t) {}); }));
    EXPECT_TRUE(stops([] { interrupt::for_runs(0, 2, interrupt::WORK_STRIDE, [](std::size_t, std::size_t) {}); }));
}

TEST(Interrupt, TablesNamedForReleaseOnUnwindAreGivenBackOnAThreadOfTheirOwnOnlyWhenUnwinding) {
    // Records the thread that destroys it.
    struct Table {
        std::atomic<std::thread::id>* freed_on;
        Table(std::atomic<std::thread::id>* at) : freed_on(at) {}
        Table(Table&& other) noexcept : freed_on(std::exchange(other.freed_on, nullptr)) {}
        ~Table() {
            if (freed_on != nullptr) freed_on->store(std::this_thread::get_id());
        }
    };
    std::atomic<std::thread::id> kept{}, unwound{};
    {
        Table table(&kept);
        const interrupt::ReleaseOnUnwind aside(table);
    }
    EXPECT_EQ(kept.load(), std::this_thread::get_id());
    try {
        Table table(&unwound);
        const interrupt::ReleaseOnUnwind aside(table);
        throw Interrupted{};
    } catch (const Interrupted&) {
    }
    for (int i = 0; i < 200 && unwound.load() == std::thread::id{}; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(unwound.load(), std::thread::id{});
    EXPECT_NE(unwound.load(), std::this_thread::get_id());
}

TEST(Interrupt, TheCallerPollsWhileOtherThreadsRunTheLastLongUnitsOfItsSection) {
    if (pool::size() < 2) GTEST_SKIP() << "one thread runs every unit itself";
    // The calling thread's own unit takes 5 ms without a poll, long enough for the other threads to take the others
    // and short of the first check; a unit on another thread runs 1.5 s, polling, but its polls cannot run the
    // caller's check. The caller, done with its own, keeps polling until the others end.
    const auto caller = std::this_thread::get_id();
    checks = 0;
    stop_at = 1;
    const interrupt::Scope scope(counted_check);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(pool::for_each_in_order(pool::size(),
                                [&](std::size_t) {
                                    if (std::this_thread::get_id() != caller) slow_item(3000);
                                    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                }),
                 Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(Interrupt, SectionsNestedInTheUnitsOfAStoppedSectionStopWithIt) {
    if (pool::size() < 2) GTEST_SKIP() << "one thread runs every unit itself";
    // Each unit of the outer section (a restart, say) runs a section of its own whose items poll every half
    // millisecond and would take seconds in all; the caller's check stops its own unit, and the units on other
    // threads must stop with it rather than run their sections to the end, nor go on as if those had ended.
    checks = 0;
    stop_at = 1;
    const interrupt::Scope scope(counted_check);
    std::atomic<int> after_inner{0};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(pool::for_each_in_order(pool::size(),
                                         [&](std::size_t) {
                                             pool::for_each(64, [](std::size_t) { slow_item(200); });
                                             ++after_inner;
                                         }),
                 Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(after_inner, 0);
}

// A factorisation, inverse, decomposition or orthonormalisation of one large matrix, or the covariance of a wide leaf,
// is a long unit of its own: it polls within, by the values it reads; one of a few values never does.
TEST(Interrupt, LinearAlgebraOnLargeMatricesPollsWithin) {
    const auto spd = [](std::size_t d) {
        linalg::Matrix<double> a(d, d);
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j) a(i, j) = i == j ? double(d) : 1.0 / double(1 + i + j);
        return a;
    };
    // A leaf of two rows, its covariance made dense: d(d + 1) / 2 cells of a scatter, or a d x d product per row of a
    // sketch.
    const auto leaf_covariance = [](auto leaf, std::size_t d) {
        std::vector<double> x(d);
        for (std::size_t i = 0; i < d; ++i) x[i] = double(i % 7);
        leaf.add_point(x);
        x[0] = 1.0;
        leaf.add_point(x);
        (void)leaf.cov_dense();
    };
    struct Case {
        const char* name;
        std::size_t large, small;
        std::function<void(std::size_t)> run;
    };
    const Case cases[] = {
        {"cholesky_lower", 256, 16, [&](std::size_t d) { (void)linalg::cholesky_lower<double>(spd(d)); }},
        {"inv_from_chol", 128, 16,
         [&](std::size_t d) {
             const linalg::Matrix<double> l = *linalg::cholesky_lower<double>(spd(d));
             (void)linalg::inv_from_chol<double>(l);
         }},
        {"jacobi_eigen", 128, 16, [&](std::size_t d) { (void)linalg::jacobi_eigen<double>(spd(d)); }},
        {"matrix_log", 128, 16, [&](std::size_t d) { (void)linalg::matrix_log<double>(spd(d), 1e-12); }},
        {"mahalanobis_sq_from_chol", 1500, 16,
         [&](std::size_t d) {
             linalg::Matrix<double> l(d, d);
             for (std::size_t i = 0; i < d; ++i) l(i, i) = 1.0;
             const std::vector<double> x(d, 1.0);
             (void)linalg::mahalanobis_sq_from_chol<double>(l, x);
         }},
        {"orthonormalize", std::size_t{1} << 17, 16,
         [&](std::size_t len) {
             std::vector<double> v(8 * len);
             for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i % 7) - double(i % 5);
             linalg::orthonormalize(std::span<double>(v), 8, len);
         }},
        {"Full::cov_dense", 1500, 16, [&](std::size_t d) { leaf_covariance(Full<double>::empty(d), d); }},
        {"FdSketch::cov_dense", 1100, 16, [&](std::size_t d) { leaf_covariance(FdSketch<double>::empty(d), d); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(stops([&] { c.run(c.large); }));
        EXPECT_FALSE(stops([&] { c.run(c.small); }));
        EXPECT_FALSE(stops([&] {
            const interrupt::Hold hold;
            c.run(c.large);
        }));
    }
}

}  // namespace
}  // namespace sorvan
