#pragma once

// The owner of every descriptor the library opens: files, sockets, eventfds.

#include <utility>

namespace tzssh::core {

/// Owns one descriptor and closes it on every path. Move-only; -1 means none. `close()` is
/// checked where the data matters, because some file systems report a failed write only there.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    /// Closes the descriptor; false when close() failed, true when there was nothing to close.
    bool close() noexcept;
    /// Closes what is held and takes `fd`.
    void reset(int fd = -1) noexcept;
    /// Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

}  // namespace tzssh::core
