/*
 * Sizes one process-wide TBB arena from SORVAN_NUM_THREADS, falling back to TBB's default
 * concurrency when the variable is unset or is not entirely a positive int.
 */
#include "pool.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <tbb/info.h>

namespace sorvan::pool {
namespace {

int configured_threads() {
    if (const char* text = std::getenv("SORVAN_NUM_THREADS")) {
        int n = 0;
        const char* end = text + std::strlen(text);
        auto [ptr, ec] = std::from_chars(text, end, n);
        // The whole text must parse: "8x" stops before end and is ignored.
        if (ec == std::errc() && ptr == end && n > 0) return n;
    }
    return tbb::info::default_concurrency();
}

}  // namespace

tbb::task_arena& arena() {
    static tbb::task_arena the_arena(configured_threads());
    return the_arena;
}

std::size_t size() {
    auto& a = arena();
    a.initialize();
    return static_cast<std::size_t>(a.max_concurrency());
}

}  // namespace sorvan::pool
