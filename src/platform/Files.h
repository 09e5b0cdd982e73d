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

/// Creates `path` for writing (mode 0644 less umask). Whatever non-directory is there is
/// removed first, so a symbolic link is replaced rather than written through; a directory is
/// left alone and the open fails. `replaced` tells whether something was removed.
core::FileDescriptor createReplacing(const std::string& path, bool& replaced);

}  // namespace tzssh::platform
