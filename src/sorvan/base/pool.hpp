#pragma once
// The process-wide worker pool.
//
// One oneTBB arena, created on first use and sized by SORVAN_NUM_THREADS (a positive integer) or else by the
// number of processors, at most four threads per processor and no more than the process can start; every worker
// is started with the arena, so that none has to start (and fail to) later. A value that is no positive integer,
// or that the pool cannot take, is reported (setting_warning). Every parallel section of the library runs in it.
// Tasks read shared immutable data and each writes its own slot, so results never depend on the number of threads.
//
// Each section runs isolated: a thread waiting for its section runs only that section's tasks, never those of a
// call made on another thread, so a call's interrupt check (interrupt.hpp) runs only inside its own work. Every
// task polls before it starts: a section stops soon after one of its tasks threw, or its caller was interrupted, and
// so do the sections nested in its tasks.
// The sections that run on lanes (for_each and what is built on it, for_each_in_order, for_row_blocks) keep the caller
// polling while it waits for the units that other threads run, so that a stop never waits for one of them to end;
// for_row_pieces, reduce and join are for units of a few milliseconds at most, whose ends the caller waits for.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "interrupt.hpp"

namespace sorvan::pool {

// Row-parallel work starts at this many rows; fewer run on the calling thread in row order.
inline constexpr std::size_t PARALLEL_MIN_ROWS = 4096;
// The fewest rows a parallel piece of for_row_pieces is cut down to, so that its scratch serves many rows.
inline constexpr std::size_t ROW_PIECE_GRAIN = 256;

tbb::task_arena& arena();

// The warning about a SORVAN_NUM_THREADS that is set but is no positive integer (the pool then takes its default)
// or asks for more threads than the pool takes, naming the value (bytes that are not UTF-8 as \xff escapes) and the
// size taken, given once per process: the first call that finds it takes it; later calls, and every call when the
// variable is unset, empty or taken as it is, get nothing. The variable is read once, by this or by the arena,
// whichever comes first; when it is set, this makes the arena, to learn its size.
std::optional<std::string> setting_warning();

// Runs f in the arena, isolated (see above). A section started inside one of the pool's tasks (the components of
// one restart, say) runs where it is: oneTBB gives what task_arena::execute runs a task group of its own, which the
// cancellation of the enclosing section would never reach, so its tasks would run to their end after a stop. Cancelled
// with the enclosing section, such a section may end with tasks not run and nothing thrown: it throws then, so that
// no code goes on with its results.
template <class F>
void run(F&& f) {
    if (!interrupt::in_task()) {
        arena().execute([&] { tbb::this_task_arena::isolate(f); });
        return;
    }
    tbb::this_task_arena::isolate(f);
    if (tbb::is_current_task_group_canceling()) throw interrupt::Interrupted{};
}

// Runs one task's body: counted as a pool task for interrupt::poll, which it calls first.
template <class F>
void task(F&& f) {
    const interrupt::TaskMark mark;
    interrupt::poll();
    f();
}

// The number of worker threads the arena runs on.
std::size_t size();

// The workers a limit on the address space kept the pool from starting, and their address space (their stacks and
// malloc arenas), 0 without such a limit: a fresh process given that much more starts them before its first call
// measures its room.
std::size_t unstarted_workers();
double unstarted_space();

namespace detail {

// The lanes of one section that are running their work, and the wait of the thread that watches for a stop.
class Lanes {
public:
    void started() { running_.fetch_add(1, std::memory_order_acq_rel); }
    void ended() {
        if (running_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        const std::lock_guard lock(mutex_);
        none_running_.notify_all();
    }

    // Returns once no lane runs its work, or once the section is being cancelled, polling all the while. A wait of
    // microseconds spins, a longer one yields, and a long one sleeps between polls. A lane that starts later finds
    // the work handed out and ends.
    void wait_polling() {
        for (int round = 0; running_.load(std::memory_order_acquire) != 0; ++round) {
            if (round < SPINS) {
                spin_pause();
                continue;
            }
            if (tbb::is_current_task_group_canceling()) return;
            interrupt::poll();
            if (round < SPINS + YIELDS) {
                std::this_thread::yield();
                continue;
            }
            std::unique_lock lock(mutex_);
            none_running_.wait_for(lock, SLEEP, [&] { return running_.load(std::memory_order_acquire) == 0; });
        }
    }

private:
    // A pause of the processor, for waits of a few microseconds.
    static void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    static constexpr int SPINS = 256;
    static constexpr int YIELDS = 64;
    static constexpr std::chrono::milliseconds SLEEP{1};
    std::atomic<std::size_t> running_{0};
    std::mutex mutex_;
    std::condition_variable none_running_;
};

// Counts a lane as running while it does its work, however it leaves it.
class LaneRun {
public:
    explicit LaneRun(Lanes& lanes) : lanes_(lanes) { lanes_.started(); }
    ~LaneRun() { lanes_.ended(); }
    LaneRun(const LaneRun&) = delete;
    LaneRun& operator=(const LaneRun&) = delete;

private:
    Lanes& lanes_;
};

}  // namespace detail

// Runs work() once on each of `lanes` pool tasks, each lane its own task, for work that hands itself out from a
// shared counter as threads come free. An exception thrown by work reaches the caller. The thread that watches for a
// stop (interrupt::watching), its own lane done, waits polling for the lanes still at work elsewhere: a stop then
// comes within a check interval however long their units run, and their next polls end them.
template <class W>
void on_lanes(std::size_t lanes, W&& work) {
    detail::Lanes running;
    run([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, lanes, 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t lane = r.begin(); lane != r.end(); ++lane) {
                    {
                        const detail::LaneRun at_work(running);
                        task(work);
                    }
                    if (interrupt::watching()) running.wait_polling();
                }
            },
            tbb::simple_partitioner());
    });
}

namespace detail {

// f(begin, end) over consecutive blocks that cover [0, n) once, run on lanes (on_lanes): every lane takes the next
// block as it comes free, sized by interrupt::BlockSize so that it runs for about interrupt::BLOCK_TIME, and polls
// after each. A stop waits for one block, or one unit when a unit runs longer, on each thread, and the calling
// thread polls while it waits for the others'.
template <class F>
void blocks_on_lanes(std::size_t n, F&& f) {
    std::atomic<std::size_t> next{0};
    on_lanes(std::min(n, size()), [&] {
        interrupt::BlockSize units;
        for (;;) {
            const std::size_t want = units.next();
            const std::size_t begin = next.fetch_add(want, std::memory_order_relaxed);
            if (begin >= n) return;
            f(begin, std::min(n, begin + want));
            units.done();
            interrupt::poll();
        }
    });
}

}  // namespace detail

// Calls f(i) for every i in [0, n) in parallel, in blocks of consecutive indices (detail::blocks_on_lanes): the
// calling thread never waits for the others' units without polling, however long they run. An exception thrown by
// f reaches the caller.
template <class F>
void for_each(std::size_t n, F&& f) {
    if (n == 0) return;
    detail::blocks_on_lanes(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i != end; ++i) f(i);
    });
}

// Calls f(i) for every i in [0, n) in parallel, handing the indices out one at a time, in increasing order, as
// threads come free, and polling before each. For long units (restarts, the components of a fit of wide leaves):
// the calling thread, its own units done, polls while the others end theirs (on_lanes). Sorted from the costliest
// down, the units still running when the last is handed out are the cheapest, so no thread waits long for the
// others. An exception thrown by f reaches the caller.
template <class F>
void for_each_in_order(std::size_t n, F&& f) {
    if (n == 0) return;
    std::atomic<std::size_t> next{0};
    on_lanes(std::min(n, size()), [&] {
        for (std::size_t i = next++; i < n; i = next++) {
            interrupt::poll();
            f(i);
        }
    });
}

// Slot i of the result is f(i); R must be default-constructible.
template <class R, class F>
std::vector<R> map(std::size_t n, F&& f) {
    std::vector<R> out(n);
    for_each(n, [&](std::size_t i) { out[i] = f(i); });
    return out;
}

// Row-parallel forms: sequential in row order below PARALLEL_MIN_ROWS, parallel from there on. `values`: about the
// values a row costs (its width, or its width times the centres it meets): a run of rows polls once per
// interrupt::row_stride(values) rows, so that wide rows stop as soon as narrow ones.
template <class F>
void for_rows(std::size_t n, std::size_t values, F&& f) {
    if (n < PARALLEL_MIN_ROWS) {
        const interrupt::RowPolls polls(values);
        for (std::size_t i = 0; i < n; ++i) {
            polls(i);
            f(i);
        }
        return;
    }
    const std::size_t stride = interrupt::row_stride(values);
    for_each((n + stride - 1) / stride, [&](std::size_t r) {
        interrupt::poll();
        const std::size_t end = std::min(n, (r + 1) * stride);
        for (std::size_t i = r * stride; i < end; ++i) f(i);
    });
}

// f(begin, end) over contiguous pieces that cover [0, n) once: one piece [0, n) below PARALLEL_MIN_ROWS, pieces
// run in parallel from there on. Scratch that a row needs is made once per piece and reused across its rows.
template <class F>
void for_row_pieces(std::size_t n, F&& f) {
    if (n == 0) return;
    if (n < PARALLEL_MIN_ROWS) {
        f(std::size_t{0}, n);
        return;
    }
    run([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, ROW_PIECE_GRAIN),
                          [&](const tbb::blocked_range<std::size_t>& r) { task([&] { f(r.begin(), r.end()); }); });
    });
}

template <class R, class F>
std::vector<R> map_rows(std::size_t n, std::size_t values, F&& f) {
    std::vector<R> out(n);
    for_rows(n, values, [&](std::size_t i) { out[i] = f(i); });
    return out;
}

// f(begin, end) over contiguous blocks that cover [0, n) once, for passes that must stop promptly whatever a row
// costs (the labelling passes). Every thread sizes its blocks by interrupt::BlockSize, so that one runs for about
// interrupt::BLOCK_TIME, takes the next rows as it comes free and polls before each block: a stop waits for one
// block per thread, and the calling thread, whose check runs only between the blocks it runs itself, never waits
// long on the others. Below PARALLEL_MIN_ROWS the blocks run on the calling thread in row order. Where the blocks
// fall depends on timing, so f must give each row's result from that row alone.
template <class F>
void for_row_blocks(std::size_t n, F&& f) {
    if (n < PARALLEL_MIN_ROWS) {
        interrupt::for_blocks(n, f);
        return;
    }
    detail::blocks_on_lanes(n, f);
}

// out[i] = f(i) for every row, by for_row_blocks.
template <class R, class F>
std::vector<R> map_row_blocks(std::size_t n, F&& f) {
    std::vector<R> out(n);
    for_row_blocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = f(i);
    });
    return out;
}

// Folds the indices [0, n) into one value in parallel: the pool cuts [0, n) into contiguous pieces, folds each in
// index order from `identity` with fold(acc, i), and joins adjacent pieces by combine(left, right). The result
// equals the sequential fold for every cut only when fold and combine pick by a rule that ignores the cut (a
// minimum under a total order, say); the caller owns that.
template <class R, class Fold, class Combine>
R reduce(std::size_t n, const R& identity, Fold&& fold, Combine&& combine) {
    if (n == 0) return identity;
    R out = identity;
    run([&] {
        out = tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, n), identity,
            [&](const tbb::blocked_range<std::size_t>& r, R acc) {
                task([&] {
                    for (std::size_t i = r.begin(); i != r.end(); ++i) acc = fold(acc, i);
                });
                return acc;
            },
            [&](const R& left, const R& right) { return combine(left, right); });
    });
    return out;
}

// Runs a and b, possibly at the same time, and returns when both are done.
template <class A, class B>
void join(A&& a, B&& b) {
    run([&] { tbb::parallel_invoke([&] { task(a); }, [&] { task(b); }); });
}

}  // namespace sorvan::pool
