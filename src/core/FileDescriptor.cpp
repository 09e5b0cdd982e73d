/*
 * Closes an owned descriptor once, forgetting its number before the system call so no retry
 * follows.
 */
#include "core/FileDescriptor.h"

#include <unistd.h>

namespace tzssh::core {

bool FileDescriptor::close() noexcept {
    if (fd_ < 0) return true;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0;
}

void FileDescriptor::reset(int fd) noexcept {
    if (fd != fd_) close();
    fd_ = fd;
}

}  // namespace tzssh::core
