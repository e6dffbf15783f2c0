#include "pool.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <tbb/global_control.h>
#include <tbb/info.h>

namespace sorvan::pool {
namespace {

// The arena's size as SORVAN_NUM_THREADS sets it, read once, and the text it held when that was no positive integer.
struct Setting {
    int threads = 0;
    std::optional<std::string> refused;
};

const Setting& setting() {
    static const Setting read = [] {
        Setting s;
        s.threads = tbb::info::default_concurrency();
        // Set but empty reads as unset, as a shell's `SORVAN_NUM_THREADS= command` means.
        if (const char* text = std::getenv("SORVAN_NUM_THREADS"); text != nullptr && *text != '\0') {
            int n = 0;
            const char* end = text + std::strlen(text);
            auto [ptr, ec] = std::from_chars(text, end, n);
            if (ec == std::errc() && ptr == end && n > 0) s.threads = n;
            else s.refused = text;
        }
        return s;
    }();
    return read;
}

std::atomic<bool> setting_reported{false};

}  // namespace

std::optional<std::string> setting_warning() {
    const Setting& s = setting();
    if (!s.refused || setting_reported.exchange(true)) return std::nullopt;
    return "SORVAN_NUM_THREADS='" + *s.refused + "' is not a positive integer, so the worker pool takes its " +
           "default of " + std::to_string(s.threads) + " threads, one per processor. Set it to a count of threads " +
           "such as 4, or unset it.";
}

tbb::task_arena& arena() {
    static const int threads = [] {
        const int n = setting().threads;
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
