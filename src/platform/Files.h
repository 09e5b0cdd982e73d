#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/FileDescriptor.h"

namespace tzssh::platform {

/// read() that retries when a signal interrupted it.
ssize_t readSome(int fd, void* buffer, std::size_t count) noexcept;
/// Writes every byte, in as many writes as the system takes (signals, nearly full disks).
/// False with errno set on failure (EIO when the system took nothing).
bool writeAll(int fd, const void* data, std::size_t count) noexcept;
/// The same at a file offset (pwrite), leaving the descriptor's own position alone.
bool writeAllAt(int fd, const void* data, std::size_t count, std::uint64_t offset) noexcept;

/// The largest text file the library reads whole (known-hosts, host-key preference and
/// configuration files): 64 MiB, far beyond any real one. A bigger file is not read at all.
inline constexpr std::size_t kMaxTextFileSize = 64 * 1024 * 1024;

/// A file read whole by `readRegularFile`.
struct FileContents {
    enum Status {
        Read,        ///< `bytes` holds the file (also for /dev/null, which reads as empty)
        Missing,     ///< nothing at the path (ENOENT, ENOTDIR)
        NotRegular,  ///< a FIFO, device, socket or directory: never read, it might never end
        TooLarge,    ///< more than the limit
        Failed,      ///< the open or a read failed; `error` holds errno
    };
    Status status = Failed;
    bool directory = false;  ///< NotRegular because it is a directory
    std::string bytes;
    int error = 0;
    /// "is not a regular file", "is larger than 67108864 bytes", strerror(error), ...
    std::string reason() const;
};

/// Reads a regular file of at most `limit` bytes, never blocking on what is no regular file
/// (the open does not wait for a FIFO's writer). Follows symbolic links. Never throws.
FileContents readRegularFile(const std::string& path, std::size_t limit = kMaxTextFileSize) noexcept;

/// Creates `path` for writing (mode 0644 less umask): the one creator of a download's local
/// file. Whatever is there is removed first and the new file is created exclusively, so a
/// symbolic link is replaced, never written through, also one planted meanwhile (the create
/// is tried again, a bounded number of times). A directory, or a link to one, is left alone:
/// invalid with errno EISDIR. A regular file that cannot be removed (a folder we may not
/// change) is rewritten in place, never through a link. `replaced` tells whether something
/// was there. Invalid with errno set on failure.
core::FileDescriptor createReplacing(const std::string& path, bool& replaced);

/// Opens the regular file at `path` for reading and writing, to go on with it (a resumed
/// download): a symbolic link at the path is not followed (ELOOP), and anything but a regular
/// file (a FIFO, a device) is refused without blocking (EINVAL; a directory EISDIR). Invalid
/// with errno set on failure (ENOENT when nothing is there).
core::FileDescriptor openToContinue(const std::string& path);

}  // namespace tzssh::platform
