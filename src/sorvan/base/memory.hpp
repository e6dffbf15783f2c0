#pragma once
// The memory the process may still take, for calls that can tell before a large allocation whether it can fit.
//
// Linux only: the figures come from getrlimit, /proc and the memory control groups under /sys/fs/cgroup. A figure
// that cannot be read is passed over; where none can be read there is no answer, and callers go ahead.

#include <cstdint>
#include <optional>
#include <string>

namespace sorvan::memory {

// Where the figures are read. Tests point these at files of their own; the limits always come from getrlimit.
struct Sources {
    std::string status = "/proc/self/status";   // VmSize and VmData, in kB
    std::string meminfo = "/proc/meminfo";       // MemAvailable, in kB
    std::string cgroups = "/proc/self/cgroup";   // the process's control group in each hierarchy
    std::string cgroup_root = "/sys/fs/cgroup";  // where the hierarchies are mounted
};

// The bytes the process may still take: the smallest of
//   the soft RLIMIT_AS less VmSize, and the soft RLIMIT_DATA less VmData;
//   for each memory control group from the process's own up to the root, its limit less its usage (cgroup v2:
//   memory.max and memory.current, mounted at the root or at its `unified` folder; v1: memory.limit_in_bytes and
//   memory.usage_in_bytes under `memory`), the file cache it can reclaim (active and inactive files of its
//   memory.stat) counted as free;
//   MemAvailable.
// A usage above its limit gives 0. None when not one figure can be read.
std::optional<std::uint64_t> available(const Sources& sources = {});

// The same figures apart by what they limit: the address space (the two rlimits) and the resident memory (the
// control groups and MemAvailable), each the smallest of its own, none where not one of them can be read. Pages the
// allocator gives back leave the resident set but may stay mapped, and the pool's arenas are mapped before they are
// written: a call whose two peaks differ measures each against its own room. available() is the smaller of the two.
struct Rooms {
    std::optional<std::uint64_t> address;
    std::optional<std::uint64_t> resident;
};
Rooms rooms(const Sources& sources = {});

// Hands the pages the allocator holds free back to the system (glibc's malloc_trim; nothing under other C
// libraries). Memory a call freed stays in the allocator's arenas, resident and in the control group's usage, where
// available() would count it as taken: a refused call's, above all.
void give_back() noexcept;

// available() once the allocator has given back what it holds free: what the process may take, the memory its
// earlier calls freed among it.
std::optional<std::uint64_t> available_given_back();

// The bytes the process's allocator has handed out and not taken back, written or not: glibc's count (mallinfo2),
// or under AddressSanitizer, whose allocator that count does not see, the sanitizer's own.
double heap_bytes();

}  // namespace sorvan::memory
