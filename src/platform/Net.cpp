/*
 * Wraps the system's socket addresses, name lookup and connect calls. An address is kept as raw
 * sockaddr bytes plus a length, and the factories admit just the IPv4 and IPv6 forms, so the
 * accessors can choose the struct to cast to from the family field. Lookup results and the
 * addresses of open sockets pass through the same check in fromSockaddr. A failed address or
 * lookup comes back as nullopt, a failed connect as a negative code with errno set.
 */
#include "platform/Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/Clock.h"

namespace tzssh::platform {

std::optional<SocketAddress> SocketAddress::fromSockaddr(const sockaddr* address, socklen_t length) {
    if (!address) return std::nullopt;
    // Family and length must agree, so an AF_INET6 address of 16 bytes is refused and the copy
    // below always fits the storage.
    const bool v4 = address->sa_family == AF_INET && length == sizeof(sockaddr_in);
    const bool v6 = address->sa_family == AF_INET6 && length == sizeof(sockaddr_in6);
    if (!v4 && !v6) return std::nullopt;
    SocketAddress result;
    std::memcpy(&result.storage_, address, length);
    result.length_ = length;
    return result;
}

std::optional<SocketAddress> SocketAddress::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != sizeof(sockaddr_in) && bytes.size() != sizeof(sockaddr_in6)) return std::nullopt;
    SocketAddress result;
    std::memcpy(&result.storage_, bytes.data(), bytes.size());
    result.length_ = static_cast<socklen_t>(bytes.size());
    // The size tells the family; the bytes' own family field is not trusted.
    result.storage_.ss_family = bytes.size() == sizeof(sockaddr_in) ? AF_INET : AF_INET6;
    return result;
}

std::optional<SocketAddress> SocketAddress::ofSocket(int fd, bool peer) {
    sockaddr_storage address{};
    // Goes in as the room available and comes back as the address size. A Unix-domain socket gets
    // past this call but is turned down by fromSockaddr.
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? getpeername(fd, raw, &length) : getsockname(fd, raw, &length)) != 0) return std::nullopt;
    return fromSockaddr(raw, length);
}

int SocketAddress::port() const {
    // The port is stored in network byte order. A default-constructed address has neither family
    // and reports 0.
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    return 0;
}

void SocketAddress::setPort(int port) {
    // Just the low 16 bits are kept: 65558 becomes port 22.
    const auto network = htons(static_cast<std::uint16_t>(port & 0xFFFF));
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = network;
    if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = network;
}

std::string SocketAddress::text() const {
    // Zero-filled, so an address of neither family gives an empty string.
    char text[INET6_ADDRSTRLEN] = {0};
    if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
    } else if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
    }
    return text;
}

std::vector<std::uint8_t> SocketAddress::bytes() const {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(&storage_);
    // Copies the used length, not the whole storage, so the result has a size that fromBytes
    // accepts; a default-constructed address gives an empty vector.
    return std::vector<std::uint8_t>(begin, begin + length_);
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    // Compares the raw bytes, so the port counts too: one host with ports 22 and 2222 makes two
    // different addresses.
    return length_ == other.length_ && std::memcmp(&storage_, &other.storage_, length_) == 0;
}

std::optional<std::vector<SocketAddress>> resolve(const std::string& name, Resolution how, std::string* failure) {
    if (name.empty() || name.find('\0') != std::string::npos) {
        if (failure) *failure = gai_strerror(EAI_NONAME);
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a fixed socket type getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: it hides ::1 on hosts whose only IPv6 address is loopback.
    hints.ai_flags = AI_NUMERICSERV | (how.passive ? AI_PASSIVE : 0);
    const std::string service = std::to_string(how.port);
    addrinfo* list = nullptr;
    if (const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &list); rc != 0) {
        if (failure) *failure = gai_strerror(rc);
        return std::nullopt;
    }
    // Frees the list on every way out, also when growing the result throws.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, freeaddrinfo);
    std::vector<SocketAddress> result;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        auto address = SocketAddress::fromSockaddr(ai->ai_addr, ai->ai_addrlen);
        // A linear search instead of a set keeps the resolver's order, which callers may use as
        // the order of preference.
        if (address && std::find(result.begin(), result.end(), *address) == result.end())
            result.push_back(*address);
    }
    if (result.empty()) {
        if (failure) *failure = "no address";
        return std::nullopt;
    }
    return result;
}

core::FileDescriptor createStreamSocket(int family, bool nonBlocking) {
    // Setting close-on-exec within the socket call leaves no moment in which another thread's fork
    // and exec could inherit the descriptor.
    return core::FileDescriptor(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
}

void setNoDelay(int fd) noexcept {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectWithTimeout(int fd, const SocketAddress& address, double timeout) {
    const sockaddr* addr = address.get();
    const socklen_t length = address.length();
    // Written as a negation so that a NaN time-out also takes this branch.
    if (!(timeout > 0)) {
        int rc;
        do { rc = ::connect(fd, addr, length); } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : -1;
    }
    // Kept to be put back at the end, on success and failure alike.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int result = 0;
    if (::connect(fd, addr, length) != 0) {
        // Either error means the attempt goes on in the background, so the code below waits for
        // its outcome instead of connecting again.
        if (errno != EINPROGRESS && errno != EINTR) {
            result = -1;
        } else {
            double deadline = now() + timeout;
            // Stands unless poll reports an outcome: leaving the loop at the deadline means a
            // time-out.
            result = -2;
            for (;;) {
                double left = deadline - now();
                if (left <= 0) break;
                pollfd p{fd, POLLOUT, 0};
                // Rounded up, since 0.4 ms cut down to 0 would make poll return at once and the
                // loop spin until the deadline.
                int n = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000.0)));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) { result = -1; break; }
                if (n == 0) continue;
                int error = 0;
                socklen_t len = sizeof error;
                // Writable only says that the attempt has ended; SO_ERROR says whether it
                // succeeded or why it failed.
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
                result = error == 0 ? 0 : -1;
                if (error != 0) errno = error;
                break;
            }
        }
    }
    // The caller reads errno for its report; restoring the flags must not change it.
    const int saved = result == -2 ? ETIMEDOUT : errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return result;
}

}  // namespace tzssh::platform
