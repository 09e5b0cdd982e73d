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

/// Creates `path` for writing (mode 0644 less umask): the one creator of a download's local
/// file. Whatever is there is removed first and the new file is created exclusively, so a
/// symbolic link is replaced, never written through, also one planted meanwhile (the create
/// is tried again, a bounded number of times). A directory, or a link to one, is left alone:
/// invalid with errno EISDIR. A regular file that cannot be removed (a folder we may not
/// change) is rewritten in place, never through a link. `replaced` tells whether something
/// was there. Invalid with errno set on failure.
core::FileDescriptor createReplacing(const std::string& path, bool& replaced);

}  // namespace tzssh::platform
