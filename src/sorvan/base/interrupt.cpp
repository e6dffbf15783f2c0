/*
 * Holds the slower parts of poll(): the pool's cancellation query and the rate-limited check that
 * a Scope installs per thread.
 */
#include "interrupt.hpp"

#include <tbb/task_group.h>

namespace sorvan::interrupt {

namespace detail {

bool group_cancelling() noexcept { return tbb::is_current_task_group_canceling(); }

void ask(ThreadState& s) {
    if (s.stopped) throw Interrupted{};
    const auto now = std::chrono::steady_clock::now();
    if (now < s.next) return;
    // Counted from now, not from the missed deadline: after a 200 ms gap one check runs, not four.
    s.next = now + CHECK_INTERVAL;
    if (s.check()) {
        s.stopped = true;
        throw Interrupted{};
    }
}

}  // namespace detail

Scope::Scope(Check check) noexcept : saved_(detail::state) {
    detail::state.check = check;
    detail::state.next = std::chrono::steady_clock::now() + CHECK_INTERVAL;
    detail::state.stopped = false;
    // The pool tasks this thread was running stay counted.
}

}  // namespace sorvan::interrupt
