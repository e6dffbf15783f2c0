#include "pool.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "setting.hpp"

namespace sorvan::pool {
namespace {

// Four threads per processor at most: oneTBB's own ceiling on its workers (for up to 128 processors), and past it
// more threads only queue for the processors while each holds a stack.
constexpr int THREADS_PER_PROCESSOR = 4;

// SORVAN_NUM_THREADS as read once: its text when set and not empty, and the count it asks for when that text is a
// positive integer (saturated at INT_MAX, far above any pool) or else 0.
struct Setting {
    std::optional<std::string> text;
    int count = 0;
};

int positive_count(std::string_view text) {
    long long n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        n = std::min<long long>(n * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<int>(n);
}

const Setting& setting() {
    static const Setting read = [] {
        Setting s;
        // Set but empty reads as unset, as a shell's `SORVAN_NUM_THREADS= command` means.
        if (const char* text = std::getenv("SORVAN_NUM_THREADS"); text != nullptr && *text != '\0') {
            s.text = text;
            s.count = positive_count(*s.text);
        }
        return s;
    }();
    return read;
}

struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

void* wait_at(void* gate) {
    auto& g = *static_cast<Gate*>(gate);
    std::unique_lock lock(g.mutex);
    g.opened.wait(lock, [&] { return g.open; });
    return nullptr;
}

// The threads the process holds, as the kernel counts them; 0 when it cannot be read.
int thread_count() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    int count = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "Threads: %d", &count) == 1) break;
    std::fclose(status);
    return count;
}

// How many threads with a stack of `stack_size` bytes the process can hold at once, up to `wanted`: each one
// started waits until the last has been tried, then all are joined. A joined thread still counts with the kernel
// for a moment, against the same limits, so this returns once the process is back to the threads it had (or after
// a second, if others start meanwhile).
int startable_threads(int wanted, std::size_t stack_size) {
    const int held = thread_count();
    Gate gate;
    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(wanted));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return 0;
    if (stack_size == 0 || pthread_attr_setstacksize(&attributes, stack_size) == 0) {
        for (pthread_t thread; static_cast<int>(started.size()) < wanted; started.push_back(thread))
            if (pthread_create(&thread, &attributes, wait_at, &gate) != 0) break;
    }
    pthread_attr_destroy(&attributes);
    {
        const std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    for (const pthread_t thread : started) pthread_join(thread, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (thread_count() > held && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return static_cast<int>(started.size());
}

// The address space one worker with a stack of `stack_size` bytes needs to start: beside its stack, a malloc arena
// of its own (glibc gives a thread one at its first allocation, 64 MiB of address space, and maps twice that for a
// moment to make it).
std::size_t worker_space(std::size_t stack_size) { return stack_size + (std::size_t{128} << 20); }

// How many workers with a stack of `stack_size` bytes fit in what is left of a limit on the address space
// (`ulimit -v`), INT_MAX without one: oneTBB's workers allocate as they start, and a worker's stack that did not fit
// then would end the process.
int workers_in_address_space(std::size_t stack_size) {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    if (!read) return 0;
    const std::size_t used = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t per_worker = worker_space(stack_size);
    return limit.rlim_cur <= used ? 0 : static_cast<int>(std::min<std::size_t>((limit.rlim_cur - used) / per_worker,
                                                                                INT_MAX));
}

// Why the pool is smaller than SORVAN_NUM_THREADS asks, or than its default.
enum class Cut { none, ceiling, system };

struct Pool {
    int threads = 1;
    Cut cut = Cut::none;
    // The workers that a limit on the address space left out, and their address space: a process given that much
    // more starts them.
    int unstarted = 0;
    std::size_t unstarted_space = 0;
    tbb::task_arena arena;

    Pool() {
        const Setting& s = setting();
        const int processors = tbb::info::default_concurrency();
        const int ceiling = THREADS_PER_PROCESSOR * processors;
        threads = s.count > 0 ? s.count : processors;
        if (threads > ceiling) threads = ceiling, cut = Cut::ceiling;
        // oneTBB starts no more workers than the processors the process may run on unless told otherwise, which
        // would leave an arena asked for more threads short of them. Raised only, never lowered, and kept for the
        // life of the process.
        if (threads > processors)
            new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        arena.initialize(threads);
        // oneTBB starts its workers one by one as work comes, and ends the process when one cannot be started (it
        // throws from the worker that starts the next). So, once oneTBB's own tables are made, the pool takes no
        // more workers than fit under a limit on the address space, nor than threads of oneTBB's stack size that
        // the process can start at once (one fewer when that falls short: room for a thread started elsewhere
        // meanwhile), and has them all started now, before the call that creates the pool allocates.
        const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
        const int room = std::min(threads - 1, workers_in_address_space(stack));
        unstarted = threads - 1 - room;
        unstarted_space = static_cast<std::size_t>(unstarted) * worker_space(stack);
        if (const int workers = startable_threads(room, stack); workers < threads - 1) {
            threads = workers < room ? std::max(workers, 1) : workers + 1;
            cut = Cut::system;
            arena.terminate();
            arena.initialize(threads);
        }
        start_workers();
    }

    // Runs one task per thread, each waiting until all have started (or a deadline has passed): the demand that has
    // oneTBB start every worker now. Each task allocates once, so that every worker holds its malloc arena from
    // the start: the address space the pool takes is then all in the process's size when a call measures what it
    // may still take, rather than mapped by the first parallel section that allocates.
    void start_workers() {
        if (threads == 1) return;
        std::atomic<int> arrived{0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        arena.execute([&] {
            tbb::parallel_for(
                tbb::blocked_range<int>(0, threads, 1),
                [&](const tbb::blocked_range<int>& r) {
                    for (int i = r.begin(); i != r.end(); ++i) {
                        void* volatile block = std::malloc(64);
                        std::free(block);
                        ++arrived;
                        while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline)
                            std::this_thread::sleep_for(std::chrono::microseconds(100));
                    }
                },
                tbb::simple_partitioner());
        });
    }
};

Pool& the_pool() {
    static Pool pool;
    return pool;
}

std::atomic<bool> setting_reported{false};

std::string threads_text(int n) { return std::to_string(n) + (n == 1 ? " thread" : " threads"); }

}  // namespace

std::optional<std::string> setting_warning() {
    const Setting& s = setting();
    // Unset, the variable has nothing to report; set, the pool is made now to learn the size it takes.
    if (!s.text) return std::nullopt;
    const Pool& pool = the_pool();
    if ((s.count > 0 && pool.cut == Cut::none) || setting_reported.exchange(true)) return std::nullopt;
    const std::string named = "SORVAN_NUM_THREADS='" + setting::echo(*s.text) + "' ";
    const std::string why = pool.cut == Cut::system ? ", as many as the system would start. "
                                                    : ", " + std::to_string(THREADS_PER_PROCESSOR) +
                                                          " per processor. ";
    if (s.count == 0) {
        return named + "is not a positive integer, so the worker pool takes " +
               (pool.cut == Cut::none ? "its default of " + threads_text(pool.threads) + ", one per processor. "
                                      : threads_text(pool.threads) + why) +
               "Set it to a count of threads such as 4, or unset it.";
    }
    return named + "asks for more threads than " +
           (pool.cut == Cut::system ? "the system would start" : "this machine can run well") +
           ", so the worker pool takes " + threads_text(pool.threads) + why + "Set it to " +
           (pool.threads == 1 ? "1" : "a count of threads from 1 to " + std::to_string(pool.threads)) +
           ", or unset it.";
}

tbb::task_arena& arena() { return the_pool().arena; }

std::size_t size() { return static_cast<std::size_t>(the_pool().threads); }

std::size_t unstarted_workers() { return static_cast<std::size_t>(the_pool().unstarted); }

double unstarted_space() { return static_cast<double>(the_pool().unstarted_space); }

}  // namespace sorvan::pool
