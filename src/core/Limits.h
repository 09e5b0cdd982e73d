#pragma once

// Sizes more than one part of the library agrees on.

#include <cstdint>

namespace tzssh::core {

/// The default buffer of a channel (reads of commands and the shell, SCP chunks) and of an
/// SFTP client after connect: 16 KiB.
inline constexpr std::uint64_t kDefaultBufferSize = 16 * 1024;
/// The largest channel buffer a setting gives: 16 MiB.
inline constexpr std::uint64_t kLargestChannelBuffer = 16 * 1024 * 1024;
/// The largest receive window of the channels that carry bulk data to us (a command's output,
/// an SCP download; see core::BulkReceiveWindow): the server sends no further ahead than it,
/// so over a 20 ms round trip libssh2's 2 MiB default caps a channel near 100 MB/s. Measured at
/// 20 ms (bench relay, 128 MiB): 8 MiB gave 1.56x and 32 MiB 1.98x the default. Up to this much
/// may wait in memory unread.
inline constexpr std::uint64_t kBulkReceiveWindow = 32 * 1024 * 1024;

}  // namespace tzssh::core
