#pragma once

// One forwarded connection of a pump: a local socket, its channel and the bytes between them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/FileDescriptor.h"
#include "core/Handles.h"

namespace tzssh::detail {

/// Bytes of one direction per read, and the most one direction holds.
inline constexpr std::size_t kForwardBufferSize = 64 * 1024;

/// The bytes read from one side and not yet taken by the other. Memory is held only while the
/// direction is active (`release` gives it back).
struct ForwardBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t begin = 0;
    std::size_t end = 0;

    bool empty() const { return begin == end; }
    std::size_t size() const { return end - begin; }
    std::uint8_t* data() { return bytes.get() + begin; }
    // Filled only when empty, so the whole buffer is free then.
    std::uint8_t* space() {
        if (!bytes) bytes = std::make_unique<std::uint8_t[]>(kForwardBufferSize);
        return bytes.get();
    }
    void filled(std::size_t n) {
        begin = 0;
        end = n;
    }
    void consume(std::size_t n) {
        begin += n;
        if (begin >= end) begin = end = 0;
    }
    void release() {
        bytes.reset();
        begin = end = 0;
    }
};

struct ForwardLink {
    enum class State {
        Waiting,     // accepted, its channel not asked for yet
        Opening,     // channel asked for, answer pending
        Connecting,  // channel from the server, local connect pending
        Open,
        Closing,     // channel close sent, the server's confirmation pending
        Done,
    };

    ForwardLink() = default;
    // A pump lets go of every channel before it drops its links; one still held here belongs to
    // a pump that never ran, without the session lock, and is left to the session's handle.
    ~ForwardLink() { channel.release(); }
    ForwardLink(const ForwardLink&) = delete;
    ForwardLink& operator=(const ForwardLink&) = delete;

    /// Closes the local socket and drops both buffers.
    void closeLocal() {
        fd.close();
        toChannel.release();
        toLocal.release();
    }

    State state = State::Waiting;
    core::FileDescriptor fd;
    core::ChannelHandle channel;  // under the session lock only
    std::string originHost = "127.0.0.1";
    int originPort = 0;
    std::size_t nextTarget = 0;
    ForwardBuffer toChannel;
    ForwardBuffer toLocal;
    bool localEof = false;     // the local peer shut down its sending side
    bool eofSent = false;      // ...and the server was told
    bool channelEof = false;   // the server sent end of file
    bool localShutWr = false;  // ...and the local peer was told
    short revents = 0;
    double closingSince = 0;
};

/// What a libssh2 result on a link's channel means for the pump.
enum class ChannelResult {
    Progress,       ///< done (0 or a byte count)
    Retry,          ///< would block, or another caller's half-sent packet is in the way
    ChannelBroken,  ///< this channel failed; the connection goes on
    TransportLost,  ///< the SSH connection itself is gone
};
ChannelResult classify(long rc);

}  // namespace tzssh::detail
