// Persistence of Sorvan objects: save and load through a file, pickling through bytes. The byte image is the state
// envelope of the whole estimator (sorvan/io/estimator_record.hpp); a decoded image replaces the estimator only once
// it has been read and checked whole, so a failure, or a stop, leaves the object as it was. A load that drops
// clustering results no fit writes (io::decode_estimator) says so in a UserWarning. A file, or a state, that does not
// fit in what the process may still take is refused with MemoryError before it is held.
//
// `save` writes a fresh file beside the target and renames it over the target, so a save that fails midway leaves
// the previous file whole. A symbolic link at the path is followed and its target replaced; the new file takes the
// permission bits of the one it replaces. The temporary's name carries the writer's process id, so a later save to
// the same target removes the temporaries of writers that were killed.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "estimator.hpp"
#include "kit/kit.hpp"
#include "sorvan/estimator/room_check.hpp"
#include "sorvan/io/estimator_record.hpp"

namespace sorvan::python {
using namespace estimator_class;

namespace {

constexpr Signature SAVE_SIG{"save", std::array{Param{"path"}}, "$self"};
constexpr Signature LOAD_SIG{"load", std::array{Param{"path"}}, ""};
constexpr Signature GETSTATE_SIG{"__getstate__", std::array<Param, 0>{}, "$self"};
constexpr Signature SETSTATE_SIG{"__setstate__", std::array{Param{"state"}}, "$self"};
constexpr Signature GETNEWARGS_SIG{"__getnewargs__", std::array<Param, 0>{}, "$self"};
constexpr Signature REDUCE_SIG{"__reduce__", std::array<Param, 0>{}, "$self"};

// A file operation's failure as the messages frame it.
struct FileError {
    std::string text;
};

FileError os_error(int errnum) {
    return {std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")"};
}

constexpr std::string_view NUL_IN_PATH = "file name contained an unexpected NUL byte";

// Closes the descriptor, and removes the temporary file unless it was renamed into place.
class TempFile {
public:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }
    // Closes the descriptor, reporting a failure of the last writes.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    void keep() noexcept { kept_ = true; }

private:
    int fd_;
    std::string path_;
    bool kept_ = false;
};

// Symbolic links followed at most this often, as the kernel does for a path.
constexpr int MAX_LINK_HOPS = 40;

// The path itself, or what its chain of symbolic links ends at (which need not exist yet). A relative link target
// is read from the link's own folder.
std::string follow_links(std::string path) {
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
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
        if (!target.empty() && target.front() != '/' && slash != std::string::npos) target = path.substr(0, slash + 1) + target;
        path = std::move(target);
    }
    throw os_error(ELOOP);
}

// "{folder}/" of a path ("" for a bare name) and the name after it.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The process id in a temporary's name "{target}.tmp-{pid}-{n}", or 0 when `name` is not one of `target`'s.
pid_t temporary_owner(std::string_view name, std::string_view target) {
    const std::string_view infix = ".tmp-";
    if (name.size() <= target.size() + infix.size() || name.substr(0, target.size()) != target ||
        name.substr(target.size(), infix.size()) != infix) {
        return 0;
    }
    std::string_view rest = name.substr(target.size() + infix.size());
    const std::size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return 0;
    const auto digits = [](std::string_view s) {
        return s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)) || dash > 9) return 0;
    return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
}

// Removes the temporaries of `target` left by saves whose process no longer exists. A live process (this one
// included) may still be writing its own; a folder that cannot be listed is left alone.
void remove_stale_temporaries(const std::string& target) {
    const auto [folder, name] = split_path(target);
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = ::readdir(dir)) {
        const pid_t owner = temporary_owner(e->d_name, name);
        if (owner <= 0 || !(::kill(owner, 0) != 0 && errno == ESRCH)) continue;
        const std::string path = folder + e->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
    ::closedir(dir);
}

// A new file beside `target`, created with `mode` before the umask.
std::unique_ptr<TempFile> create_beside(const std::string& target, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
        const std::string path = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return std::make_unique<TempFile>(fd, path);
        if (errno != EEXIST || attempt >= 100) throw os_error(errno);
    }
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_error(errno);
        if (n == 0) throw FileError{"failed to write whole buffer"};
        done += static_cast<std::size_t>(n);
    }
}

void write_file(std::string_view path, const std::vector<std::uint8_t>& bytes) {
    if (path.find('\0') != std::string_view::npos) throw FileError{std::string(NUL_IN_PATH)};
    const std::string target = follow_links(std::string(path));
    remove_stale_temporaries(target);
    // A new file gets 0666 less the umask, as the target itself would; a replacement stays private until it holds
    // the whole content, then takes the permission bits of the file it replaces.
    struct stat old {};
    const bool replaces = ::stat(target.c_str(), &old) == 0;
    std::unique_ptr<TempFile> tmp = create_beside(target, replaces ? 0600 : 0666);
    write_all(tmp->fd(), bytes);
    if (replaces && ::fchmod(tmp->fd(), old.st_mode & 0777) != 0) throw os_error(errno);
    // The new content is on disk before it replaces the old file.
    if (::fsync(tmp->fd()) != 0 && errno != EINVAL && errno != EROFS) throw os_error(errno);
    if (!tmp->close()) throw os_error(errno);
    if (::rename(tmp->path().c_str(), target.c_str()) != 0) throw os_error(errno);
    tmp->keep();
}

std::vector<std::uint8_t> read_file(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) throw FileError{std::string(NUL_IN_PATH)};
    const std::string name(path);
    int fd = -1;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw os_error(errno);
    // Closed on every way out, a failed allocation's among them.
    const struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closing{fd};
    std::vector<std::uint8_t> bytes;
    // Room for the whole file at once, rather than the doublings of a growing buffer beside it, once the process is
    // known to have it.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<double>(st.st_size);
        estimator::require_room(size, "the model", "its file takes",
                                [&](double room) { return estimator::give_more(size - room); },
                                estimator::available_now);
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_error(errno);
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

std::vector<std::uint8_t> encoded(const Estimator& e) { return value_or_raise(io::encode_estimator(e)); }

Ref save(const Estimator& e, const Args<1>& a) {
    const std::string path = to_path(a[0], "path");
    const std::vector<std::uint8_t> bytes = encoded(e);
    try {
        write_file(path, bytes);
    } catch (const FileError& err) {
        raise_value_error("write failed: " + err.text);
    }
    return Ref::borrow(Py_None);
}

Ref load(const Args<1>& a) {
    const std::string path = to_path(a[0], "path");
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_file(path);
    } catch (const FileError& err) {
        raise_value_error("read failed: " + err.text);
    }
    io::Loaded loaded = value_or_raise(io::decode_estimator(bytes));
    warn(loaded.warning);
    return Sorvan::adopt(reinterpret_cast<PyTypeObject*>(sorvan_type()), std::move(loaded.estimator));
}

Ref bytes_of(const std::vector<std::uint8_t>& bytes) {
    return Ref::steal(check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<Py_ssize_t>(bytes.size()))));
}

Ref getstate(const Estimator& e, const Args<0>&) { return bytes_of(encoded(e)); }

Ref setstate(Estimator& e, const Args<1>& a) {
    if (!PyBytes_Check(a[0])) {
        raise_type_error(std::string("argument 'state': '") + Py_TYPE(a[0])->tp_name +
                         "' object cannot be converted to 'PyBytes'");
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                                              static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
    // Decoded and checked whole before the old estimator is let go; a warning the filters turn into an error leaves
    // it too.
    io::Loaded loaded = value_or_raise(io::decode_estimator(bytes));
    warn(loaded.warning);
    e = std::move(loaded.estimator);
    return Ref::borrow(Py_None);
}

Ref getnewargs(const Estimator&, const Args<0>&) { return Ref::steal(check(PyTuple_New(0))); }

// copyreg.__newobj__(cls) calls cls.__new__(cls), as pickle protocol 2 does, and then __setstate__ gets the state:
// the same road for every protocol, 0 and 1 included, and for copy.deepcopy.
Ref reduce(PyObject* self, const Estimator& e, const Args<0>&) {
    const std::vector<std::uint8_t> bytes = encoded(e);
    Ref copyreg = Ref::steal(check(PyImport_ImportModule("copyreg")));
    Ref newobj = Ref::steal(check(PyObject_GetAttrString(copyreg.get(), "__newobj__")));
    Ref state = bytes_of(bytes);
    return Ref::steal(
        check(Py_BuildValue("(O(O)O)", newobj.get(), reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get())));
}

}  // namespace

namespace estimator_class {

// Each takes its borrow before matching its arguments.
std::vector<MethodRow> persistence_methods() {
    return {
        Sorvan::method<SAVE_SIG, save, READ_FIRST>(
            "Save the fitted (or partial) estimator to a file as version-tagged CBOR.\n\nThe file is written "
            "beside `path` and renamed over it: a symbolic link at `path` is followed and its target replaced, "
            "and the new file keeps the permission bits of the file it replaces."),
        Sorvan::static_method<LOAD_SIG, load>("Load an estimator previously written with [`Sorvan::save`]."),
        Sorvan::method<GETSTATE_SIG, getstate, READ_FIRST>("Pickle support: serialize the estimator state to bytes."),
        Sorvan::method<SETSTATE_SIG, setstate, WRITE_FIRST>("Pickle support: restore the estimator state from bytes."),
        Sorvan::method<GETNEWARGS_SIG, getnewargs, READ_FIRST>(
            "Pickle support: reconstruct via the default constructor, then `__setstate__`."),
        Sorvan::method<REDUCE_SIG, reduce, READ_FIRST>(
            "Pickle support, every protocol: rebuild through `__new__` without arguments, then `__setstate__` "
            "with the bytes of `__getstate__`."),
    };
}

}  // namespace estimator_class

}  // namespace sorvan::python
