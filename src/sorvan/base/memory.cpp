#include "memory.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#ifdef __SANITIZE_ADDRESS__
// The sanitizer runtime's count of the bytes it has handed out (declared by its allocator interface, whose header
// not every compiler installs).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace sorvan::memory {

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

// The leading unsigned decimal of `text` after blanks; none for anything else ("max" among them).
std::optional<std::uint64_t> leading_number(std::string_view text) {
    const std::size_t at = text.find_first_not_of(" \t");
    if (at == std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    // Figures in kB ("VmSize:  1234 kB") are given in bytes.
    const std::string_view rest(end, static_cast<std::size_t>(text.data() + text.size() - end));
    if (rest.starts_with(" kB")) {
        if (value > UINT64_MAX / 1024) return std::nullopt;
        value *= 1024;
    }
    return value;
}

// The figure of the line that starts with `key` followed by ':' or a blank ("VmSize:", "active_file ").
std::optional<std::uint64_t> field(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        if (line.size() > key.size() && line.starts_with(key) && (line[key.size()] == ':' || line[key.size()] == ' ')) {
            return leading_number(line.substr(key.size() + 1));
        }
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> file_number(const std::string& path) {
    const std::optional<std::string> text = read_file(path);
    return text ? leading_number(*text) : std::nullopt;
}

std::uint64_t room(std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; }

void take(std::optional<std::uint64_t>& least, std::optional<std::uint64_t> figure) {
    if (figure && (!least || *figure < *least)) least = figure;
}

std::optional<std::uint64_t> rlimit_room(int resource, std::optional<std::uint64_t> used) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || !used) return std::nullopt;
    return room(static_cast<std::uint64_t>(limit.rlim_cur), *used);
}

// The file names of one cgroup hierarchy's memory controller.
struct Controller {
    const char* limit;
    const char* usage;
    const char* active_file;
    const char* inactive_file;
};
constexpr Controller V2{"memory.max", "memory.current", "active_file", "inactive_file"};
constexpr Controller V1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_active_file", "total_inactive_file"};

// Every group from `group` (a path below `mount`) up to the mount itself: a limit binds all the groups below it.
// Folders that do not exist (a group path of the host seen from a container's own mount) are passed over.
void walk_groups(const std::string& mount, std::string group, const Controller& c,
                 std::optional<std::uint64_t>& least) {
    while (true) {
        const std::string dir = mount + group;
        const std::optional<std::uint64_t> limit = file_number(dir + "/" + c.limit);
        const std::optional<std::uint64_t> usage = file_number(dir + "/" + c.usage);
        if (limit && usage) {
            std::uint64_t used = *usage;
            if (const std::optional<std::string> stat = read_file(dir + "/memory.stat")) {
                const std::uint64_t cache = field(*stat, c.active_file).value_or(0) +
                                            field(*stat, c.inactive_file).value_or(0);
                used = used > cache ? used - cache : 0;
            }
            take(least, room(*limit, used));
        }
        const std::size_t slash = group.find_last_of('/');
        if (group.empty() || slash == std::string::npos) return;
        group.erase(slash);
    }
}

// "hierarchy:controllers:path" lines: the v2 group (empty controllers) and the v1 group of the memory controller.
void cgroup_rooms(const Sources& s, std::optional<std::uint64_t>& least) {
    const std::optional<std::string> text = read_file(s.cgroups);
    if (!text) return;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
        if (b == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(a + 1, b - a - 1);
        std::string group(line.substr(b + 1));
        if (group == "/") group.clear();
        if (controllers.empty()) {
            walk_groups(s.cgroup_root, group, V2, least);
            walk_groups(s.cgroup_root + "/unified", group, V2, least);
        } else {
            bool memory = false;
            for (std::string_view list = controllers; !list.empty() && !memory;) {
                const std::size_t comma = list.find(',');
                memory = list.substr(0, comma) == "memory";
                list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            }
            if (memory) walk_groups(s.cgroup_root + "/memory", group, V1, least);
        }
    }
}

}  // namespace

std::optional<std::uint64_t> available(const Sources& sources) {
    const Rooms apart = rooms(sources);
    std::optional<std::uint64_t> least = apart.address;
    take(least, apart.resident);
    return least;
}

Rooms rooms(const Sources& sources) {
    Rooms out;
    const std::optional<std::string> status = read_file(sources.status);
    take(out.address, rlimit_room(RLIMIT_AS, status ? field(*status, "VmSize") : std::nullopt));
    take(out.address, rlimit_room(RLIMIT_DATA, status ? field(*status, "VmData") : std::nullopt));
    cgroup_rooms(sources, out.resident);
    if (const std::optional<std::string> meminfo = read_file(sources.meminfo)) {
        take(out.resident, field(*meminfo, "MemAvailable"));
    }
    return out;
}

void give_back() noexcept {
#ifdef __GLIBC__
    (void)malloc_trim(0);
#endif
}

std::optional<std::uint64_t> available_given_back() {
    give_back();
    return available();
}

double heap_bytes() {
#ifdef __SANITIZE_ADDRESS__
    return static_cast<double>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks) + static_cast<double>(m.hblkhd);
#endif
}

}  // namespace sorvan::memory
