#include "model_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "kit/errors.hpp"
#include "sorvan/estimator/room_check.hpp"

namespace sorvan::python::model_file {

namespace {

FileError os_error(int errnum) {
    return {std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")"};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Closes a descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    // Closes it now, reporting a failure of the last writes.
    bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// "{folder}/" of a path ("" for a bare name) and the name after it.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The folder as a path of its own: "." for a bare name's, "/" for the root.
std::string folder_path(const std::string& folder) {
    if (folder.empty()) return ".";
    return folder.size() == 1 ? folder : folder.substr(0, folder.size() - 1);
}

// Whether the link `path` lives in the proc file system, where a link is the kernel's handle on an open file (or a
// process's folder) and its text no path to follow: a pipe's reads "pipe:[4026]", a removed file's "... (deleted)".
bool proc_link(const std::string& path) {
    struct statfs fs {};
    return ::statfs(folder_path(split_path(path).first).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// What a save writes to.
struct Target {
    std::string path;
    bool handle = false;  // a link of the proc file system: only the kernel resolves it
};

// Symbolic links followed at most this often, as the kernel does for a path.
constexpr int MAX_LINK_HOPS = 40;

// The path itself, or what its chain of symbolic links ends at (which need not exist yet), or the first link of the
// chain that is a handle. A relative link target is read from the link's own folder.
Target follow_links(std::string path) {
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {std::move(path)};
        if (proc_link(path)) return {std::move(path), true};
        std::vector<char> buffer(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) throw os_error(errno);
        // A link that grew since lstat: read it again with room to spare.
        if (static_cast<std::size_t>(n) == buffer.size()) {
            buffer.resize(buffer.size() * 2 + 4096);
            continue;
        }
        std::string target(buffer.data(), static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        if (!target.empty() && target.front() != '/' && slash != std::string::npos) {
            target = path.substr(0, slash + 1) + target;
        }
        path = std::move(target);
    }
    throw os_error(ELOOP);
}

// The descriptor of this process that the handle `link` stands for, or -1: the link's folder is this process's (or
// this thread's) table of descriptors, its name a number, and that descriptor holds `file`.
int own_descriptor(const std::string& link, const struct stat& file) {
    const auto [folder, name] = split_path(link);
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return -1;
    struct stat table {};
    if (::stat(folder_path(folder).c_str(), &table) != 0) return -1;
    bool ours = false;
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat st {};
        ours = ours || (::stat(own, &st) == 0 && same_file(st, table));
    }
    const int fd = std::stoi(name);
    struct stat held {};
    return ours && ::fstat(fd, &held) == 0 && same_file(held, file) ? fd : -1;
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) throw os_error(errno);
        if (n == 0) throw FileError{"failed to write whole buffer"};
        if (n > 0) done += static_cast<std::size_t>(n);
        // A write that a signal cut short (a FIFO or a terminal whose reader lags) runs the handlers, so that Ctrl-C
        // ends the wait; one that raised nothing is retried.
        if (done < bytes.size() && PyErr_CheckSignals() < 0) throw PythonError{};
    }
}

// Writes through to the device, FIFO or terminal at `path`; false, with nothing written, when what it opened is a
// regular file after all (one put there since the path was looked at).
bool write_through(const std::string& path, const struct stat& node, std::span<const std::uint8_t> bytes) {
    if (S_ISSOCK(node.st_mode)) throw FileError{"a save cannot write to a socket"};
    // Opened without waiting, so that a FIFO that no process reads is refused (ENXIO) rather than waited on.
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0 && errno == ENXIO && S_ISFIFO(node.st_mode)) throw FileError{"no process reads the FIFO"};
    if (raw < 0) throw os_error(errno);
    Fd fd(raw);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) throw os_error(errno);
    if (S_ISREG(opened.st_mode)) return false;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw os_error(errno);
    write_all(fd.get(), bytes);
    if (!fd.close()) throw os_error(errno);
    return true;
}

// A temporary's name: the prefix and TEMPORARY_LETTERS random letters, about 71 bits of them.
constexpr std::string_view TEMPORARY_PREFIX = ".sorvan-save-";
constexpr std::size_t TEMPORARY_LETTERS = 12;
constexpr std::string_view LETTERS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool temporary_name(std::string_view name) {
    return name.size() == TEMPORARY_PREFIX.size() + TEMPORARY_LETTERS && name.starts_with(TEMPORARY_PREFIX) &&
           name.find_first_not_of(LETTERS, TEMPORARY_PREFIX.size()) == std::string_view::npos;
}

std::string random_letters() {
    std::uint64_t bits[2]{};
    if (::getrandom(bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        // Without the system's pool: the clock, the process and a count, mixed (SplitMix64's finaliser). The
        // exclusive creation keeps two saves apart whatever the names.
        static std::atomic<std::uint64_t> count{0};
        const auto mix = [](std::uint64_t z) {
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            return z ^ (z >> 31);
        };
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        bits[0] = mix(now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ count.fetch_add(1));
        bits[1] = mix(bits[0] + 0x9e3779b97f4a7c15ULL);
    }
    std::string letters;
    for (std::size_t i = 0; i < TEMPORARY_LETTERS; ++i) {
        std::uint64_t& word = bits[i * 2 / TEMPORARY_LETTERS];
        letters += LETTERS[word % LETTERS.size()];
        word /= LETTERS.size();
    }
    return letters;
}

// Removes the temporaries in `folder` that no save holds: a save locks its temporary from its creation until it is
// renamed or removed, and the lock goes with the process that held it, on whatever machine. A temporary that cannot
// be opened or locked (another user's, or on a file system that keeps no locks) is left; so is a folder that cannot
// be listed.
void remove_stale_temporaries(const std::string& folder) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_path(folder).c_str()), &::closedir);
    if (!dir) return;
    while (const dirent* e = ::readdir(dir.get())) {
        if (!temporary_name(e->d_name)) continue;
        const std::string path = folder + e->d_name;
        const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat held {};
        if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // The name may have moved on since it was opened (a temporary renamed into place, another made under it).
        struct stat named {};
        if (::lstat(path.c_str(), &named) == 0 && same_file(held, named)) ::unlink(path.c_str());
    }
}

// A save's temporary beside its target, locked while it lives; removed unless it was renamed into place.
class Temporary {
public:
    // A new file in `folder` with `mode` before the umask; the errno of a failure.
    static std::pair<std::unique_ptr<Temporary>, int> create(const std::string& folder, mode_t mode) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string path = folder + std::string(TEMPORARY_PREFIX) + random_letters();
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) return {nullptr, errno};
            auto temporary = std::unique_ptr<Temporary>(new Temporary(fd, std::move(path)));
            if (temporary->lock()) return {std::move(temporary), 0};
            // Another save's cleaning took it between its creation and the lock: the name is no longer its.
            temporary->kept_ = true;
        }
        return {nullptr, EEXIST};
    }

    ~Temporary() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
        if (lock_ >= 0) ::close(lock_);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }
    // Closes the descriptor written through, reporting a failure of the last writes; the lock stays until the end.
    bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }
    void keep() noexcept { kept_ = true; }

private:
    Temporary(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    // Takes the lock on a descriptor of its own, held past close(); false when the name no longer leads to the
    // file. A file system that keeps no locks goes without: no save can then take the file as stale either.
    bool lock() {
        lock_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (lock_ < 0) return true;
        int status = 0;
        do {
            status = ::flock(lock_, LOCK_EX);
        } while (status != 0 && errno == EINTR);
        struct stat held {}, named {};
        return ::fstat(fd_, &held) != 0 || (::lstat(path_.c_str(), &named) == 0 && same_file(held, named));
    }

    int fd_;
    int lock_ = -1;
    std::string path_;
    bool kept_ = false;
};

// Gives the temporary the owner and group of the file it replaces, or what of them this process may give: without
// the right to give a file away, only a group the process belongs to (EPERM); an id this process's user namespace
// does not hold cannot be given either (EINVAL).
void keep_owner(int fd, const struct stat& old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) throw os_error(errno);
    if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return;
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) return;
    if (errno != EPERM && errno != EINVAL) throw os_error(errno);
    if (now.st_gid != old.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM &&
        errno != EINVAL) {
        throw os_error(errno);
    }
}

// Writes a new file beside `target` and renames it over it; `old` is the regular file it replaces, if any.
void replace(const std::string& target, const struct stat* old, std::span<const std::uint8_t> bytes) {
    const std::string folder = split_path(target).first;
    remove_stale_temporaries(folder);
    // A new file gets 0666 less the umask, as the target itself would; a replacement stays private until it holds
    // the whole content, then takes the owner, group and mode of the file it replaces.
    auto [tmp, error] = Temporary::create(folder, old != nullptr ? 0600 : 0666);
    if (!tmp) {
        FileError failure = os_error(error);
        if (error == EACCES && old != nullptr && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0) {
            failure.folder = folder_path(folder);
        }
        throw failure;
    }
    write_all(tmp->fd(), bytes);
    if (old != nullptr) {
        keep_owner(tmp->fd(), *old);
        // After the owner, whose change clears the set-id bits.
        if (::fchmod(tmp->fd(), old->st_mode & 07777) != 0) throw os_error(errno);
    }
    // The new content is on disk before it replaces the old file.
    if (::fsync(tmp->fd()) != 0 && errno != EINVAL && errno != EROFS) throw os_error(errno);
    if (!tmp->close()) throw os_error(errno);
    if (::rename(tmp->path().c_str(), target.c_str()) != 0) throw os_error(errno);
    tmp->keep();
}

// The refusal of a regular file that another process's descriptor leads to: its offset is not this process's to
// write at, and a rename would replace a file it still writes.
constexpr std::string_view OTHERS_FILE =
    "a file behind another process's descriptor is neither replaced nor written to";

}  // namespace

void write_file(std::string_view path, std::span<const std::uint8_t> bytes) {
    if (path.find('\0') != std::string_view::npos) throw FileError{std::string(NUL_IN_PATH)};
    const Target target = follow_links(std::string(path));
    struct stat node {};
    if (::stat(target.path.c_str(), &node) != 0) {
        // Nothing there yet: a new file, unless a handle leads to nothing.
        if (errno != ENOENT || target.handle) throw os_error(errno);
        replace(target.path, nullptr, bytes);
        return;
    }
    if (S_ISDIR(node.st_mode)) throw os_error(EISDIR);
    if (target.handle) {
        if (const int fd = own_descriptor(target.path, node); fd >= 0) return write_all(fd, bytes);
        if (S_ISREG(node.st_mode)) throw FileError{std::string(OTHERS_FILE)};
    }
    if (!S_ISREG(node.st_mode)) {
        if (write_through(target.path, node, bytes)) return;
        // A regular file stands there now.
        if (target.handle) throw FileError{std::string(OTHERS_FILE)};
        if (::stat(target.path.c_str(), &node) != 0) throw os_error(errno);
    }
    replace(target.path, &node, bytes);
}

std::vector<std::uint8_t> read_file(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) throw FileError{std::string(NUL_IN_PATH)};
    const std::string name(path);
    int raw = -1;
    do {
        raw = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) throw os_error(errno);
    // Closed on every way out, a failed allocation's among them.
    const Fd fd(raw);
    std::vector<std::uint8_t> bytes;
    // Room for the whole file at once, rather than the doublings of a growing buffer beside it, once the process is
    // known to have it.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<double>(st.st_size);
        estimator::require_room(size, "the model", "its file takes",
                                [&](double room) { return estimator::give_more(size - room); },
                                estimator::available_now);
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_error(errno);
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

}  // namespace sorvan::python::model_file
