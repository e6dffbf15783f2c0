#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sorvan/base/memory.hpp"

namespace sorvan {
namespace {

namespace fs = std::filesystem;

// A folder of made-up /proc and /sys/fs/cgroup files, removed with the object.
class FakeSystem {
public:
    FakeSystem() : root_(fs::temp_directory_path() / ("sorvan_memory_" + std::to_string(::getpid()))) {
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~FakeSystem() { fs::remove_all(root_); }

    void write(const std::string& path, const std::string& text) const {
        const fs::path file = root_ / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    memory::Sources sources() const {
        return {(root_ / "status").string(), (root_ / "meminfo").string(), (root_ / "cgroup").string(),
                (root_ / "sys").string()};
    }

private:
    fs::path root_;
};

struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::uint64_t> expected;
};

// MiB-sized figures: far below any limit the test process itself may run under.
const std::string MEMINFO = "MemTotal:       8000 kB\nMemAvailable:   6000 kB\nBuffers: 1 kB\n";

TEST(Memory, AvailableIsTheLeastFigureItCanRead) {
    const std::vector<Case> cases = {
        {"nothing readable", {}, std::nullopt},
        {"MemAvailable alone", {{"meminfo", MEMINFO}}, 6000 * 1024},
        // v2: the own group has no limit ("max"), its parent binds; reclaimable file cache counts as free.
        {"v2 parent limit",
         {{"meminfo", MEMINFO},
          {"cgroup", "0::/a/b\n"},
          {"sys/a/b/memory.max", "max\n"},
          {"sys/a/b/memory.current", "900000\n"},
          {"sys/a/memory.max", "1000000\n"},
          {"sys/a/memory.current", "700000\n"},
          {"sys/a/memory.stat", "anon 1\nactive_file 100000\ninactive_file 50000\nfile 150000\n"}},
         1000000 - (700000 - 150000)},
        // Hybrid layout: the v2 hierarchy at unified/.
        {"v2 unified",
         {{"meminfo", MEMINFO}, {"cgroup", "0::/\n"}, {"sys/unified/memory.max", "500000\n"},
          {"sys/unified/memory.current", "200000\n"}},
         300000},
        // v1: the group path of the host is not under the mount (a container's view); the mount's own group binds.
        {"v1 mount root",
         {{"meminfo", MEMINFO},
          {"cgroup", "5:cpu,cpuacct:/x\n4:memory:/docker/abc\n0::/\n"},
          {"sys/memory/memory.limit_in_bytes", "2000000\n"},
          {"sys/memory/memory.usage_in_bytes", "1500000\n"},
          {"sys/memory/memory.stat", "cache 9\ntotal_active_file 1000\ntotal_inactive_file 24000\n"}},
         2000000 - (1500000 - 25000)},
        {"usage over the limit", {{"cgroup", "0::/\n"}, {"sys/memory.max", "100\n"}, {"sys/memory.current", "150\n"}},
         0},
        // A limit without its usage says nothing.
        {"limit alone", {{"meminfo", MEMINFO}, {"cgroup", "0::/\n"}, {"sys/memory.max", "100\n"}}, 6000 * 1024},
    };
    for (const Case& c : cases) {
        const FakeSystem system;
        for (const auto& [path, text] : c.files) system.write(path, text);
        EXPECT_EQ(memory::available(system.sources()), c.expected) << c.name;
    }
}

// The process's own soft limits, against the process's own size.
TEST(Memory, AvailableStaysWithinTheSoftLimits) {
    constexpr std::uint64_t ROOM = std::uint64_t{512} << 20;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        const std::optional<std::uint64_t> before = memory::available();
        ASSERT_TRUE(before.has_value());  // MemAvailable at least
        rlimit saved{};
        ASSERT_EQ(getrlimit(resource, &saved), 0);
        const char* key = resource == RLIMIT_AS ? "VmSize:" : "VmData:";
        std::ifstream status("/proc/self/status");
        std::string word;
        std::uint64_t used_kb = 0;
        while (status >> word) {
            if (word == key) {
                status >> used_kb;
                break;
            }
        }
        ASSERT_GT(used_kb, 0u);
        const rlim_t limit = static_cast<rlim_t>(used_kb * 1024 + ROOM);
        if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit) GTEST_SKIP() << "hard limit below the test's";
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        ASSERT_EQ(setrlimit(resource, &lowered), 0);
        const std::optional<std::uint64_t> under = memory::available();
        ASSERT_EQ(setrlimit(resource, &saved), 0);
        ASSERT_TRUE(under.has_value());
        EXPECT_LE(*under, ROOM);
        // The probe itself maps a little; the rest of the room is there.
        EXPECT_GT(*under, ROOM - (std::uint64_t{16} << 20));
    }
}

// The rooms apart: the address space from the soft rlimits against the sizes the status file gives, the resident
// memory from the control groups and MemAvailable, each none where nothing of its kind can be read; available() is
// the smaller of the two.
TEST(Memory, RoomsReadEachKindOfLimitApart) {
    constexpr std::uint64_t MIB = std::uint64_t{1} << 20, ROOM = 300 * MIB;
    rlimit saved{}, data{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &data), 0);
    if (saved.rlim_cur != RLIM_INFINITY || data.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "limits of the test's own";
    // A GiB above what the process maps, so that it goes on under the limit; the status file places its size ROOM
    // below it.
    std::ifstream own("/proc/self/status");
    std::string word;
    std::uint64_t size_kb = 0;
    while (own >> word) {
        if (word == "VmSize:") {
            own >> size_kb;
            break;
        }
    }
    ASSERT_GT(size_kb, 0u);
    const rlim_t limit = static_cast<rlim_t>(size_kb * 1024 + (std::uint64_t{1} << 30));
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit) GTEST_SKIP() << "hard limit below the test's";
    const std::string status = "VmSize:\t" + std::to_string((limit - ROOM) / 1024) + " kB\nVmData:\t1 kB\n";
    const std::vector<std::pair<std::string, std::string>> group = {
        {"cgroup", "0::/\n"}, {"sys/memory.max", "1000000\n"}, {"sys/memory.current", "600000\n"}};
    struct Apart {
        const char* name;
        bool limited;  // RLIMIT_AS lowered to `limit`
        bool resident_files;
        std::optional<std::uint64_t> address, resident, available;
    };
    const std::vector<Apart> cases = {
        {"both", true, true, ROOM, 400000, 400000},
        {"address alone", true, false, ROOM, std::nullopt, ROOM},
        {"resident alone", false, true, std::nullopt, 400000, 400000},
        {"neither", false, false, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Apart& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeSystem system;
        system.write("status", status);
        if (c.resident_files) {
            system.write("meminfo", MEMINFO);
            for (const auto& [path, text] : group) system.write(path, text);
        }
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        if (c.limited) {
            ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
        }
        const memory::Rooms rooms = memory::rooms(system.sources());
        const std::optional<std::uint64_t> available = memory::available(system.sources());
        ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
        EXPECT_EQ(rooms.address, c.address);
        EXPECT_EQ(rooms.resident, c.resident);
        EXPECT_EQ(available, c.available);
    }
}

}  // namespace
}  // namespace sorvan
