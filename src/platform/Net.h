#pragma once

// Sockets and names: the one socket-address type and the one resolver of the library.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/FileDescriptor.h"

namespace tzssh::platform {

/// An IPv4 or IPv6 socket address (sockaddr_in / sockaddr_in6) with its port.
class SocketAddress {
public:
    SocketAddress() = default;
    /// The address in socket-address bytes (16 bytes IPv4, 28 bytes IPv6, as
    /// `TzSSHSession::hostIPAddresses` gives them); nullopt for anything else.
    static std::optional<SocketAddress> fromBytes(std::span<const std::uint8_t> bytes);
    /// An IPv4 or IPv6 sockaddr of `length` bytes; nullopt for another family.
    static std::optional<SocketAddress> fromSockaddr(const sockaddr* address, socklen_t length);
    /// The address a socket is bound to (`peer` false) or connected to (`peer` true).
    static std::optional<SocketAddress> ofSocket(int fd, bool peer);

    int family() const { return storage_.ss_family; }
    int port() const;
    void setPort(int port);
    /// The address as text without the port ("127.0.0.1", "::1").
    std::string text() const;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t length() const { return length_; }
    std::vector<std::uint8_t> bytes() const;

    bool operator==(const SocketAddress& other) const;

private:
    sockaddr_storage storage_{};
    socklen_t length_ = 0;
};

/// How a name is resolved.
struct Resolution {
    /// The port put into every address.
    int port = 0;
    /// For binding a listener (AI_PASSIVE).
    bool passive = false;
};

/// Every IPv4 and IPv6 address of `name`, in resolver order and without repeats; nullopt when
/// the name does not resolve to any (`failure` then gets the resolver's text). A name that is empty or
/// holds a NUL (which would cut it short: "a\0.evil" is no name for "a") never resolves. Blocks
/// in the resolver.
std::optional<std::vector<SocketAddress>> resolve(const std::string& name, Resolution how = {},
                                                  std::string* failure = nullptr);

/// A stream socket of the family, close-on-exec (and non-blocking when asked).
core::FileDescriptor createStreamSocket(int family, bool nonBlocking = false);

/// Small request/answer packets must not wait for Nagle's algorithm: TCP_NODELAY.
void setNoDelay(int fd) noexcept;

/// Connects `fd` to the address. 0 connected, -1 error, -2 time-out; errno tells why. A time-out of zero or
/// less leaves the wait to the system. The socket is blocking again afterwards.
int connectWithTimeout(int fd, const SocketAddress& address, double timeoutSeconds);

}  // namespace tzssh::platform
