#include "core/ReceiveWindow.h"

#include <algorithm>

#include "core/SessionLock.h"

namespace tzssh::core {

void keepReceiveWindow(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, std::uint64_t wanted) noexcept {
    if (!channel || !isBlocking(session)) return;
    // The protocol counts the window in 32 bits.
    wanted = std::min<std::uint64_t>(wanted, UINT32_MAX);
    const std::uint64_t open = libssh2_channel_window_read_ex(channel, nullptr, nullptr);
    if (open >= wanted / 2) return;
    unsigned int stored = 0;
    libssh2_channel_receive_window_adjust2(channel, static_cast<unsigned long>(wanted - open), 1, &stored);
}

}  // namespace tzssh::core
