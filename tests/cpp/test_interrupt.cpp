#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sorvan/base/interrupt.hpp"
#include "sorvan/base/pool.hpp"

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

}  // namespace
}  // namespace sorvan
