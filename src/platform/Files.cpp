#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

core::FileDescriptor createReplacing(const std::string& path, bool& replaced) {
    replaced = false;
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return core::FileDescriptor();
    }
    struct stat existing{};
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode)) {
        replaced = true;
        ::unlink(path.c_str());
    }
    return core::FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

}  // namespace tzssh::platform
