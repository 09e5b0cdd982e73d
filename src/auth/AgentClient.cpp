#include "auth/AgentClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "auth/Wire.h"
#include "platform/Clock.h"

namespace tzssh::auth {

namespace {

constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;
// What OpenSSH's agent takes as its longest message.
constexpr std::uint32_t kMaxMessage = 256 * 1024;

// Waits for the descriptor until `deadline`; false on time-out or error.
bool waitFor(int fd, short events, double deadline) {
    for (;;) {
        const double left = deadline - platform::now();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes, double deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL: an agent that went away must not raise SIGPIPE in the host program.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool receiveAll(int fd, std::uint8_t* out, std::size_t count, double deadline) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::recv(fd, out + done, count - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLIN, deadline)) return false;
        } else {
            return false;  // closed, or an error
        }
    }
    return true;
}

}  // namespace

bool AgentClient::connect(const std::string& socketPath) {
    fd_.reset();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path || socketPath.find('\0') != std::string::npos)
        return false;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = fd_.get();
    int rc = -1;
    if (fd >= 0) {
        do {
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        } while (rc != 0 && errno == EINTR);
    }
    // Non-blocking from here on, so that every request can be bounded.
    const int flags = rc == 0 ? fcntl(fd, F_GETFL, 0) : -1;
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fd_.reset();
        return false;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> AgentClient::request(const std::vector<std::uint8_t>& message) {
    if (!fd_.valid()) return std::nullopt;
    const double deadline = platform::now() + timeoutSeconds_;
    std::vector<std::uint8_t> framed;
    framed.reserve(message.size() + 4);
    putString(framed, message);
    std::uint8_t header[4];
    if (sendAll(fd_.get(), framed, deadline) && receiveAll(fd_.get(), header, sizeof header, deadline)) {
        const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                     (std::uint32_t{header[2]} << 8) | header[3];
        if (length > 0 && length <= kMaxMessage) {
            std::vector<std::uint8_t> answer(length);
            if (receiveAll(fd_.get(), answer.data(), length, deadline)) return answer;
        }
    }
    // A request that failed halfway leaves the stream out of step: no further use.
    fd_.reset();
    return std::nullopt;
}

std::optional<std::vector<AgentClient::Identity>> AgentClient::identities() {
    auto answer = request({kRequestIdentities});
    if (!answer) return std::nullopt;
    WireReader reader(*answer);
    if (reader.byte() != kIdentitiesAnswer) return std::nullopt;
    auto count = reader.u32();
    if (!count) return std::nullopt;
    std::vector<Identity> list;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto blob = reader.string();
        auto comment = reader.text();
        if (!blob || !comment) return std::nullopt;
        list.push_back({{blob->begin(), blob->end()}, std::string(*comment)});
    }
    return list;
}

std::optional<std::vector<std::uint8_t>> AgentClient::sign(std::span<const std::uint8_t> keyBlob,
                                                           std::span<const std::uint8_t> data, std::uint32_t flags) {
    std::vector<std::uint8_t> message{kSignRequest};
    putString(message, keyBlob);
    putString(message, data);
    putU32(message, flags);
    auto answer = request(message);
    if (!answer) return std::nullopt;
    WireReader reader(*answer);
    if (reader.byte() != kSignResponse) return std::nullopt;  // a refusal is SSH_AGENT_FAILURE (5)
    auto signature = reader.string();
    if (!signature) return std::nullopt;
    return std::vector<std::uint8_t>(signature->begin(), signature->end());
}

std::optional<std::vector<std::uint8_t>> unwrapSignature(std::span<const std::uint8_t> blob, std::string_view algorithm) {
    WireReader reader(blob);
    auto name = reader.text();
    auto bytes = reader.string();
    if (name != algorithm || !bytes || !reader.atEnd()) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace tzssh::auth
