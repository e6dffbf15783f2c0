#pragma once
// Stopping a long call between two units of its work.
//
// Work that can run long calls poll() between its units: a restart, an EM or Lloyd iteration, a refit pass, a
// transport pivot, a block of rows. poll() throws Interrupted when
//  - the pool's task group it runs in is being cancelled because another task of the same call threw, so the
//    workers stop at their next unit instead of finishing work whose result is dropped;
//  - the check of a Scope installed on the calling thread asks to stop. The binding installs one for every entry
//    point; its check runs the interpreter's signal handlers, so Ctrl-C ends a call with KeyboardInterrupt. The
//    check runs at most once per CHECK_INTERVAL, so a poll costs one clock read.
// Without a Scope and outside the pool's tasks, poll() does nothing.
//
// Interrupted unwinds like any exception. Work that must not be left half done builds aside and commits at the
// end; work whose state is sound at every unit boundary (a tree between two insertions) may stop there, and holds
// the polls of what it calls off (Hold) where it is not.
//
// A unit's cost may grow with the width of the data (a row of 270,000 columns, a leaf of as many, a covariance
// matrix of their square): loops whose units cost in proportion to a count they know poll by the work done, not by
// the units (Work, and row_stride for loops over rows), so that a stop waits about as long whatever a unit costs.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <exception>
#include <thread>
#include <tuple>
#include <utility>

namespace sorvan::interrupt {

struct Interrupted final : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// The calling thread's check: true when the call must stop. It is called from the calling thread only, also from
// inside the pool's tasks that thread runs.
using Check = bool (*)();

inline constexpr std::chrono::milliseconds CHECK_INTERVAL{50};

// Loops over rows poll once per this many rows, or per fewer when the rows are wide (row_stride).
inline constexpr std::size_t ROW_STRIDE = 256;

// Loops whose units cost in proportion to a count of values (a row's or a leaf's width, a matrix's rows) poll once
// the values touched since their last poll reach this many: a millisecond or less of plain arithmetic on them.
inline constexpr int WORK_BITS = 20;
inline constexpr std::size_t WORK_STRIDE = std::size_t{1} << WORK_BITS;

// The rows between two polls of a loop over rows of `width` values: ROW_STRIDE, or for rows wider than
// WORK_STRIDE / ROW_STRIDE values the largest power of two of them that holds at most WORK_STRIDE values, and at
// least one row. That power is 2^(WORK_BITS - ceil(log2 width)): a loop over cheap rows may ask for it at each row.
constexpr std::size_t row_stride(std::size_t width) {
    const int bits = std::bit_width(std::max<std::size_t>(width, 1) - 1);
    return bits >= WORK_BITS ? 1 : std::min(ROW_STRIDE, std::size_t{1} << (WORK_BITS - bits));
}

// Loops whose rows cost anything from nanoseconds to a tenth of a millisecond (a labelling pass: a nearest centre
// of a few, or the posterior of hundreds of full-covariance components) run blocks of rows of about this long
// between two polls, so that a stop waits for one block whatever a row costs.
inline constexpr std::chrono::microseconds BLOCK_TIME{1000};

namespace detail {

struct ThreadState {
    Check check = nullptr;
    std::chrono::steady_clock::time_point next{};  // the check runs again from then on
    unsigned tasks = 0;                            // pool tasks this thread is running, nested
    unsigned held = 0;                             // Holds alive on this thread: polls do nothing
    bool stopped = false;                          // the check asked to stop: every later poll throws
};

inline thread_local constinit ThreadState state{};

// Whether the pool task group of the running task is being cancelled.
bool group_cancelling() noexcept;
// The rate-limited call of the thread's check.
void ask(ThreadState& s);

}  // namespace detail

inline void poll() {
    detail::ThreadState& s = detail::state;
    if (s.held != 0) return;
    if (s.tasks != 0 && detail::group_cancelling()) throw Interrupted{};
    if (s.check != nullptr) detail::ask(s);
}

// Whether the calling thread is running one of the pool's tasks (pool.hpp).
inline bool in_task() noexcept { return detail::state.tasks != 0; }

// Whether the calling thread's polls run a check: the one thread whose polls can stop a call, which must keep
// polling while it waits for other threads' work.
inline bool watching() noexcept { return detail::state.check != nullptr; }

// poll() once every ROW_STRIDE rows, for loops whose unit is one row.
inline void poll_row(std::size_t i) {
    if (i % ROW_STRIDE == 0) poll();
}

// poll() once every row_stride(width) rows, for loops whose unit is one row of `width` values and costs in
// proportion to it, `width` changing from row to row.
inline void poll_row(std::size_t i, std::size_t width) {
    if ((i & (row_stride(width) - 1)) == 0) poll();
}

// poll_row for a loop over rows of one width: made before the loop, so that a row pays one test.
class RowPolls {
public:
    explicit RowPolls(std::size_t width) noexcept : mask_(row_stride(width) - 1) {}
    void operator()(std::size_t i) const {
        if ((i & mask_) == 0) poll();
    }

private:
    std::size_t mask_;
};

// The values a loop has touched since its last poll: work(values) before a unit of that many values polls when
// they bring the count to WORK_STRIDE, which starts it again. Units of a few values add a count and nothing else.
class Work {
public:
    void operator()(std::size_t values) {
        done_ += values;
        if (done_ >= WORK_STRIDE) {
            done_ = 0;
            poll();
        }
    }

private:
    std::size_t done_ = 0;
};

// Before a unit of `values` values that stands alone (a call whose own loop polls nothing): polls when the unit
// holds WORK_STRIDE values or more, so that only wide units pay for it.
inline void poll_for(std::size_t values) {
    if (values >= WORK_STRIDE) poll();
}

// f(b, e) over consecutive runs [b, e) that cover [begin, end) once, in order, each of the most rows of `values`
// values that hold at most WORK_STRIDE of them (at least one row), with a poll before every run but the first: one
// run, and no poll, for rows of a few values.
template <class F>
void for_runs(std::size_t begin, std::size_t end, std::size_t values, F&& f) {
    const std::size_t rows = std::max<std::size_t>(WORK_STRIDE / std::max<std::size_t>(values, 1), 1);
    for (std::size_t b = begin; b < end;) {
        if (b != begin) poll();
        const std::size_t e = b + std::min(rows, end - b);
        f(b, e);
        b = e;
    }
}

// While one lives, every poll of the calling thread does nothing: for the stretch of work that must not stop midway
// (a tree from the first to the last change of an insertion), whatever the code it calls polls.
class Hold {
public:
    Hold() noexcept { ++detail::state.held; }
    ~Hold() { --detail::state.held; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// The rows of a loop's next block, sized from the time the last one took: doubled after a block of less than half of
// BLOCK_TIME, halved after one of more than twice it. The first block is one row.
class BlockSize {
public:
    // The rows of the next block; its clock starts.
    std::size_t next() {
        start_ = std::chrono::steady_clock::now();
        return rows_;
    }
    // The block of the last next() is done.
    void done() {
        const auto took = std::chrono::steady_clock::now() - start_;
        if (took < BLOCK_TIME / 2) {
            if (rows_ < MAX_ROWS) rows_ *= 2;
        } else if (took > BLOCK_TIME * 2 && rows_ > 1) {
            rows_ /= 2;
        }
    }

private:
    static constexpr std::size_t MAX_ROWS = std::size_t{1} << 40;
    std::size_t rows_ = 1;
    std::chrono::steady_clock::time_point start_{};
};

// f(begin, end) over consecutive blocks that cover [0, n) once, in row order on the calling thread, sized by
// BlockSize, with a poll before each.
template <class F>
void for_blocks(std::size_t n, F&& f) {
    BlockSize size;
    for (std::size_t begin = 0; begin < n;) {
        poll();
        const std::size_t end = begin + std::min(size.next(), n - begin);
        f(begin, end);
        size.done();
        begin = end;
    }
}

// Frees v on a thread of its own, or here when no thread can be had. The system takes the better part of a second
// to take back the small pages of a table of gigabytes (longer once many threads have written it), which a stopped
// call need not wait for.
template <class V>
void release_aside(V&& v) noexcept {
    try {
        std::thread([w = std::move(v)] {}).detach();
    } catch (...) {
        // The lambda that holds w, and so w, died with the failed start.
    }
}

// f(); when it throws, v goes to release_aside before the exception goes on.
template <class V, class F>
void or_release_aside(V& v, F&& f) {
    try {
        f();
    } catch (...) {
        release_aside(std::move(v));
        throw;
    }
}

// While the stack unwinds through it (a stop, or any other exception), hands the objects it names to release_aside
// rather than leaving the unwinding thread to give their memory back: for the tables of gigabytes of work that runs
// on many threads at once, whose stop waits for every thread's unwinding. Name it after the objects it holds.
template <class... V>
class ReleaseOnUnwind {
public:
    explicit ReleaseOnUnwind(V&... held) noexcept : held_(held...) {}
    ~ReleaseOnUnwind() {
        if (std::uncaught_exceptions() <= uncaught_) return;
        std::apply([](V&... v) { release_aside(std::make_tuple(std::move(v)...)); }, held_);
    }
    ReleaseOnUnwind(const ReleaseOnUnwind&) = delete;
    ReleaseOnUnwind& operator=(const ReleaseOnUnwind&) = delete;

private:
    std::tuple<V&...> held_;
    int uncaught_ = std::uncaught_exceptions();
};

// A vector of n value-initialised elements, filled a block at a time with a poll between blocks (a table of
// gigabytes takes a second to fill), and given back aside when a poll stops it.
template <class V>
V filled(std::size_t n) {
    V v;
    v.reserve(n);
    or_release_aside(v, [&] { for_blocks(n, [&](std::size_t, std::size_t end) { v.resize(end); }); });
    return v;
}

// Installs `check` for the calling thread for its lifetime (the first check runs CHECK_INTERVAL after the start);
// the state it replaced comes back at its end, so scopes nest.
class Scope {
public:
    explicit Scope(Check check) noexcept;
    ~Scope() { detail::state = saved_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    detail::ThreadState saved_;
};

// Marks the calling thread as running one of the pool's tasks for its lifetime (pool.hpp).
class TaskMark {
public:
    TaskMark() noexcept { ++detail::state.tasks; }
    ~TaskMark() { --detail::state.tasks; }
    TaskMark(const TaskMark&) = delete;
    TaskMark& operator=(const TaskMark&) = delete;
};

}  // namespace sorvan::interrupt
