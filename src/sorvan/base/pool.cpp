#include "pool.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <tbb/global_control.h>
#include <tbb/info.h>

namespace sorvan::pool {
namespace {

int configured_threads() {
    if (const char* text = std::getenv("SORVAN_NUM_THREADS")) {
        int n = 0;
        const char* end = text + std::strlen(text);
        auto [ptr, ec] = std::from_chars(text, end, n);
        if (ec == std::errc() && ptr == end && n > 0) return n;
    }
    return tbb::info::default_concurrency();
}

}  // namespace

tbb::task_arena& arena() {
    static const int threads = [] {
        const int n = configured_threads();
        // oneTBB starts no more workers than the processors the process may run on unless told otherwise, which
        // would leave an arena asked for more threads short of them. Raised only, never lowered, and kept for the
        // life of the process.
        if (n > tbb::info::default_concurrency())
            new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
        return n;
    }();
    static tbb::task_arena the_arena(threads);
    return the_arena;
}

std::size_t size() {
    auto& a = arena();
    a.initialize();
    return static_cast<std::size_t>(a.max_concurrency());
}

}  // namespace sorvan::pool
