#pragma once
// The file side of Sorvan.save and Sorvan.load: what a save writes to, and how.
//
// A save never replaces what is not a regular file. A path (after its symbolic links) that names
//  - a regular file, or nothing yet: the bytes go to a new file beside it, renamed over it once whole, so a save
//    that fails midway leaves the previous file as it was. The new file takes the owner and group (where this
//    process may give them) and the mode bits of the file it replaces;
//  - a device, a FIFO or a terminal: the bytes are written through to it, with no temporary and no rename. A FIFO
//    that no process reads is refused at once rather than waited on; a socket is refused;
//  - one of this process's open descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N): the bytes are written
//    through that descriptor, at its offset, so what was written to it before stays and what follows comes after;
//    a regular file behind another process's descriptor is refused.
//
// The temporary is a short random name in the target's folder, locked while its save runs. A save removes the
// temporaries in its folder that no save holds: those of saves that were killed, whatever process or machine ran
// them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvan::python::model_file {

// A failure of a file operation: its text in the "{} (os error {})" frame, or a sentence of ours.
struct FileError {
    std::string text;
    // Set when the folder refused the save though the file itself is writable.
    std::string folder = {};
};

inline constexpr std::string_view NUL_IN_PATH = "file name contained an unexpected NUL byte";

// Writes `bytes` as the whole content of what `path` names (above). Throws FileError; a pending signal whose handler
// raised while a write waited (a FIFO whose reader is slow) throws PythonError.
void write_file(std::string_view path, std::span<const std::uint8_t> bytes);

// The whole content of the file `path`; a file larger than the memory the process may still take is refused before
// it is held (estimator::require_room). Throws FileError.
std::vector<std::uint8_t> read_file(std::string_view path);

}  // namespace sorvan::python::model_file
