#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tzssh::platform {

ssize_t readSome(int fd, void* buffer, std::size_t count) noexcept {
    ssize_t n;
    do {
        n = ::read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

namespace {

template <class Write>
bool writeEvery(const void* data, std::size_t count, Write&& write) noexcept {
    const char* next = static_cast<const char*>(data);
    std::uint64_t done = 0;
    while (count > 0) {
        const ssize_t n = write(next, count, done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        next += n;
        done += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool writeAll(int fd, const void* data, std::size_t count) noexcept {
    return writeEvery(data, count, [fd](const char* p, std::size_t n, std::uint64_t) { return ::write(fd, p, n); });
}

bool writeAllAt(int fd, const void* data, std::size_t count, std::uint64_t offset) noexcept {
    return writeEvery(data, count, [fd, offset](const char* p, std::size_t n, std::uint64_t done) {
        return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
    });
}

std::string FileContents::reason() const {
    switch (status) {
        case Read: return "read";
        case Missing: return "does not exist";
        case NotRegular: return "is not a regular file";
        case TooLarge: return "is larger than " + std::to_string(kMaxTextFileSize) + " bytes";
        case Failed: break;
    }
    return std::strerror(error);
}

FileContents readRegularFile(const std::string& path, std::size_t limit) noexcept {
    FileContents contents;
    try {
        if (path.find('\0') != std::string::npos) {
            contents.error = EINVAL;
            return contents;
        }
        // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
        core::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat status{};
        if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
            contents.error = errno;
            contents.status = errno == ENOENT || errno == ENOTDIR ? FileContents::Missing : FileContents::Failed;
            return contents;
        }
        if (!S_ISREG(status.st_mode)) {
            // /dev/null stands for an empty file wherever a path is asked for (ssh -F /dev/null).
            const bool null = S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3);
            contents.status = null ? FileContents::Read : FileContents::NotRegular;
            contents.directory = S_ISDIR(status.st_mode);
            return contents;
        }
        if (static_cast<std::uintmax_t>(status.st_size) > limit) {
            contents.status = FileContents::TooLarge;
            return contents;
        }
        contents.bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        for (;;) {
            // One byte more than the limit tells a file that grew meanwhile.
            if (done == contents.bytes.size()) contents.bytes.resize(std::min(limit + 1, done + 4096));
            if (done == contents.bytes.size()) break;
            const ssize_t n = readSome(fd.get(), contents.bytes.data() + done, contents.bytes.size() - done);
            if (n < 0) {
                contents.error = errno;
                contents.bytes.clear();
                return contents;
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done > limit) {
            contents.bytes.clear();
            contents.status = FileContents::TooLarge;
            return contents;
        }
        contents.bytes.resize(done);
        contents.status = FileContents::Read;
    } catch (...) {
        contents = FileContents{};
        contents.error = ENOMEM;
    }
    return contents;
}

namespace {

// How often the creator looks again when something appeared at the path between its removal
// and the exclusive create: only a racing writer in the same folder does that.
constexpr int kCreateAttempts = 32;

bool isDirectoryOrLinkToOne(const std::string& path, const struct stat& entry) {
    if (S_ISDIR(entry.st_mode)) return true;
    struct stat target{};
    return S_ISLNK(entry.st_mode) && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

}  // namespace

core::FileDescriptor createReplacing(const std::string& path, bool& replaced) {
    replaced = false;
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return core::FileDescriptor();
    }
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        struct stat existing{};
        if (::lstat(path.c_str(), &existing) == 0) {
            if (isDirectoryOrLinkToOne(path, existing)) {
                errno = EISDIR;
                return core::FileDescriptor();
            }
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                // A file we may write but not remove (a folder of someone else's) is rewritten
                // in place, as before; never through a link.
                if (!S_ISREG(existing.st_mode)) return core::FileDescriptor();
                core::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
                struct stat opened{};
                if (file.valid() && (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode))) {
                    errno = EEXIST;
                    return core::FileDescriptor();
                }
                replaced = file.valid();
                return file;
            }
            replaced = true;
        } else if (errno != ENOENT) {
            return core::FileDescriptor();
        }
        // Exclusive: whatever was planted after the lstat (a link above all) fails the create
        // instead of being opened.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return core::FileDescriptor(fd);
    }
    return core::FileDescriptor();
}

core::FileDescriptor openToContinue(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return core::FileDescriptor();
    }
    int fd;
    // Non-blocking for the open only: a FIFO without a reader must not hold the caller.
    do fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    core::FileDescriptor file(fd);
    if (!file.valid()) return file;
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return core::FileDescriptor();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return core::FileDescriptor();
    }
    if (const int flags = ::fcntl(file.get(), F_GETFL); flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
        return core::FileDescriptor();
    return file;
}

}  // namespace tzssh::platform
