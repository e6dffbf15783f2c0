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
// end; work whose state is sound at every unit boundary (a tree between two insertions) may stop there.

#include <chrono>
#include <cstddef>
#include <exception>

namespace sorvan::interrupt {

struct Interrupted final : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// The calling thread's check: true when the call must stop. It is called from the calling thread only, also from
// inside the pool's tasks that thread runs.
using Check = bool (*)();

inline constexpr std::chrono::milliseconds CHECK_INTERVAL{50};

// Loops over rows poll once per this many rows.
inline constexpr std::size_t ROW_STRIDE = 256;

namespace detail {

struct ThreadState {
    Check check = nullptr;
    std::chrono::steady_clock::time_point next{};  // the check runs again from then on
    unsigned tasks = 0;                            // pool tasks this thread is running, nested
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
    if (s.tasks != 0 && detail::group_cancelling()) throw Interrupted{};
    if (s.check != nullptr) detail::ask(s);
}

// poll() once every ROW_STRIDE rows, for loops whose unit is one row.
inline void poll_row(std::size_t i) {
    if (i % ROW_STRIDE == 0) poll();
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
