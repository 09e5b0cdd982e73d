#include "platform/Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/Clock.h"

namespace tzssh::platform {

std::optional<std::vector<std::vector<std::uint8_t>>> resolveHost(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A NUL would cut the name short: "a\0.evil" is no name for "a".
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    // No AI_ADDRCONFIG: it hides ::1 on hosts whose only IPv6 address is loopback.
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
    std::vector<std::vector<std::uint8_t>> result;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        auto* bytes = reinterpret_cast<const std::uint8_t*>(ai->ai_addr);
        std::vector<std::uint8_t> address(bytes, bytes + ai->ai_addrlen);
        if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(std::move(address));
    }
    freeaddrinfo(list);
    return result;
}

int createStreamSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int connectWithTimeout(int fd, const std::vector<std::uint8_t>& address, double timeout) {
    auto* addr = reinterpret_cast<const sockaddr*>(address.data());
    auto length = static_cast<socklen_t>(address.size());
    if (!(timeout > 0)) {
        int rc;
        do { rc = ::connect(fd, addr, length); } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int result = 0;
    if (::connect(fd, addr, length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            result = -1;
        } else {
            double deadline = now() + timeout;
            result = -2;
            for (;;) {
                double left = deadline - now();
                if (left <= 0) break;
                pollfd p{fd, POLLOUT, 0};
                int n = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000.0)));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) { result = -1; break; }
                if (n == 0) continue;
                int error = 0;
                socklen_t len = sizeof error;
                result = (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) ? 0 : -1;
                break;
            }
        }
    }
    fcntl(fd, F_SETFL, flags);
    return result;
}

std::string addressText(const std::vector<std::uint8_t>& address) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.size() == sizeof(sockaddr_in)) {
        inet_ntop(AF_INET, address.data() + 4, text, 16);
    } else if (address.size() == sizeof(sockaddr_in6)) {
        inet_ntop(AF_INET6, address.data() + 8, text, 46);
    }
    return text;
}

void closeSocket(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace tzssh::platform
