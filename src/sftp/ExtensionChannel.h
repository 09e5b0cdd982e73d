#pragma once

// A second SFTP channel for the extended requests libssh2 1.10 cannot send (posix-rename,
// hardlink): libssh2 neither offers them nor lets a caller put a packet of its own on its SFTP
// channel, whose replies it reads and matches itself. This channel speaks just enough of the
// protocol: the version exchange and one extended request at a time. A request goes out whether
// or not the server's version packet lists it (paramiko's handles posix-rename unlisted): a
// server answers one it does not know with "operation unsupported".

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Epoch.h"
#include "core/Handles.h"

namespace tzssh::detail {

class SftpCall;

class ExtensionChannel {
public:
    /// Opens a session channel on the call's connection, starts the "sftp" subsystem on it and
    /// reads the server's version packet, each wait bounded by `bound` seconds. Null (the
    /// failure recorded on the call) when any step fails.
    static std::shared_ptr<ExtensionChannel> open(SftpCall& call, std::optional<double> bound);
    ~ExtensionChannel();
    ExtensionChannel(const ExtensionChannel&) = delete;
    ExtensionChannel& operator=(const ExtensionChannel&) = delete;

    /// Sends the extended request `name` with string arguments and reads its status. The
    /// status (LIBSSH2_FX_*), or nullopt when the exchange failed (recorded on the call, with
    /// `path`); a status other than OK is recorded as the server's answer.
    std::optional<unsigned long> request(SftpCall& call, std::string_view name,
                                         std::initializer_list<std::string_view> arguments, const std::string& path);
    /// Closes the channel (the server's answer awaited at most `bound` seconds).
    void close(SftpCall& call, std::optional<double> bound);
    /// Lets go of the channel unfreed: its connection is gone.
    void abandon() { channel_.release(); }
    /// Frees the channel of a connection that was parked just now (nothing reaches the server).
    void closeParked() {
        channel_.close();
        channel_.release();
    }

    core::Epoch epoch() const { return epoch_; }

private:
    ExtensionChannel() = default;
    bool send(SftpCall& call, const std::vector<std::uint8_t>& packet);
    /// One whole packet (type and payload, without its length).
    std::optional<std::vector<std::uint8_t>> receive(SftpCall& call);

    core::ChannelHandle channel_;
    core::Epoch epoch_ = 0;
    std::uint32_t nextId_ = 1;
};

}  // namespace tzssh::detail
