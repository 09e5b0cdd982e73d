#pragma once

#include <libssh2.h>

#include <cstdint>

#include "core/Window.h"

namespace tzssh::core {

/// Keeps what the server may still send on `channel` (its receive window) between half of
/// `wanted` and `wanted`, widening it back to `wanted` once it falls below half: libssh2 on its
/// own tops the window up only to the size the channel was opened with. The widening is a
/// packet of its own, sent in blocking mode; it is left for the next call while libssh2 has
/// another packet half sent (which must be finished first).
void keepReceiveWindow(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, std::uint64_t wanted) noexcept;

/// The receive window of a channel that brings bulk data to us (a command's output, an SCP
/// download), sized for the round trip: libssh2's 2 MiB at first, doubled while that raises
/// the rate (a core::Window), up to kBulkReceiveWindow. A fixed large window measured 2x faster
/// over a 20 ms round trip but 2-3x slower on loopback (libssh2 then decrypts and queues up to
/// the whole window before it hands out a byte), and the memory it holds unread.
class BulkReceiveWindow {
public:
    BulkReceiveWindow(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel) noexcept;
    /// `total` bytes have been read from the channel so far (under the session lock).
    void read(std::uint64_t total) noexcept;
    std::uint64_t size() const noexcept { return window_.size(); }

private:
    LIBSSH2_SESSION* session_;
    LIBSSH2_CHANNEL* channel_;
    Window window_;
};

}  // namespace tzssh::core
