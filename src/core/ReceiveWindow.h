#pragma once

#include <libssh2.h>

#include <cstdint>

namespace tzssh::core {

/// Keeps what the server may still send on `channel` (its receive window) between half of
/// `wanted` and `wanted`, widening it back to `wanted` once it falls below half: libssh2 on its
/// own tops the window up only to the size the channel was opened with. Blocking mode only (a
/// widening is a packet of its own, which must not be left half sent); on a non-blocking
/// session it does nothing.
void keepReceiveWindow(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, std::uint64_t wanted) noexcept;

}  // namespace tzssh::core
