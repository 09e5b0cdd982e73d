#pragma once

// Sizes more than one part of the library agrees on.

#include <cstdint>

namespace tzssh::core {

/// The default buffer of a channel (reads of commands and the shell, SCP chunks) and of an
/// SFTP client after connect: 16 KiB.
inline constexpr std::uint64_t kDefaultBufferSize = 16 * 1024;
/// The largest channel buffer a setting gives: 16 MiB.
inline constexpr std::uint64_t kLargestChannelBuffer = 16 * 1024 * 1024;

}  // namespace tzssh::core
