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

}  // namespace
}  // namespace sorvan
