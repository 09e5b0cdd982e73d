#include "core/ReceiveWindow.h"

#include <algorithm>

#include "core/Limits.h"
#include "core/SessionLock.h"

namespace tzssh::core {

void keepReceiveWindow(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel, std::uint64_t wanted) noexcept {
    if (!channel || isHalfSent(session)) return;
    // The protocol counts the window in 32 bits.
    wanted = std::min<std::uint64_t>(wanted, UINT32_MAX);
    const std::uint64_t open = libssh2_channel_window_read_ex(channel, nullptr, nullptr);
    if (open >= wanted / 2) return;
    // Sent whole or not at all: a widening left half sent would refuse the reader's next packet.
    BlockingMode blocking(session, Mode::Blocking);
    unsigned int stored = 0;
    libssh2_channel_receive_window_adjust2(channel, static_cast<unsigned long>(wanted - open), 1, &stored);
}

BulkReceiveWindow::BulkReceiveWindow(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel) noexcept
    : session_(session), channel_(channel), window_(LIBSSH2_CHANNEL_WINDOW_DEFAULT, kBulkReceiveWindow) {}

void BulkReceiveWindow::read(std::uint64_t total) noexcept {
    window_.moved(total, Window::Clock::now());
    // At the start size libssh2's own top-up (to the size the channel opened with) does it.
    if (window_.size() > LIBSSH2_CHANNEL_WINDOW_DEFAULT) keepReceiveWindow(session_, channel_, window_.size());
}

}  // namespace tzssh::core
