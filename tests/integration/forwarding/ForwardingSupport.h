#pragma once

// Loopback TCP peers for the forwarding tests: a target server with one handler thread per
// connection, and client helpers that send and receive at the same time.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tzssh/TzSSH.h>

#include "support/SshdServer.h"

namespace tzssh::test {

/// Polls `condition` every 10 ms until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& condition, double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

/// A blocking client socket connected to 127.0.0.1:port, or -1.
inline int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

inline bool sendAll(int fd, const void* data, std::size_t size) {
    auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool sendText(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

/// Reads until end of file, an error or `seconds`; `sawEof` tells which.
inline std::string readUntilEof(int fd, double seconds = 20.0, bool* sawEof = nullptr) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    if (sawEof) *sawEof = false;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return text;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (sawEof) *sawEof = n == 0;
        return text;
    }
}

/// Sends `data`, then shuts down the sending side, while reading everything that comes back
/// until end of file. Empty result with `ok` false on a time-out or an error.
inline std::vector<std::uint8_t> exchange(int fd, const std::vector<std::uint8_t>& data, bool& ok,
                                          double seconds = 60.0) {
    std::vector<std::uint8_t> received;
    std::size_t sent = 0;
    bool shut = false;
    ok = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        if (!shut && sent == data.size()) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if (p.revents & POLLIN) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0) {
                ok = shut;
                return received;
            }
            if (n > 0) received.insert(received.end(), buffer.begin(), buffer.begin() + n);
            else if (errno != EAGAIN) return {};
        }
        if (!shut && (p.revents & POLLOUT)) {
            ssize_t n = ::send(fd, data.data() + sent, std::min<std::size_t>(data.size() - sent, 65536),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            else if (errno != EAGAIN) return {};
        }
        if (p.revents & (POLLERR | POLLHUP) && !(p.revents & POLLIN)) return {};
    }
}

/// A TCP server on 127.0.0.1 and a free port that runs `handler` on a thread of its own for
/// each connection and closes the connection when the handler returns.
class TcpTarget {
public:
    using Handler = std::function<void(int fd)>;

    explicit TcpTarget(Handler handler) : handler_(std::move(handler)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto address = loopback(0);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 256) != 0)
            throw std::runtime_error("cannot listen on loopback");
        socklen_t length = sizeof address;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~TcpTarget() {
        stopping_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        ::close(listenFd_);
    }

    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    int active() const { return active_.load(); }

private:
    void acceptLoop() {
        for (;;) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            ++accepted_;
            ++active_;
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] {
                handler_(fd);
                {
                    std::lock_guard lock(mutex_);
                    std::erase(open_, fd);
                }
                ::close(fd);
                --active_;
            });
        }
    }

    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> active_{0};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

/// Echoes everything until end of file, then ends its own sending side.
inline void echo(int fd) {
    std::vector<char> buffer(65536);
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (!sendAll(fd, buffer.data(), static_cast<std::size_t>(n))) break;
    }
    ::shutdown(fd, SHUT_WR);
}

/// A session logged in to `server`.
inline std::shared_ptr<TzSSHSession> loggedIn(SshdServer& server) {
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    if (!session->connect() ||
        !session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt))
        throw std::runtime_error("cannot log in to the test server");
    return session;
}

/// A test with a session logged in to the shared server, disconnected afterwards.
class LoggedInSessionTest : public ::testing::Test {
protected:
    void SetUp() override { session = loggedIn(sharedSshd()); }
    void TearDown() override {
        if (session) session->disconnect();
    }
    std::shared_ptr<TzSSHSession> session;
};

/// True when a listening socket can be bound to 127.0.0.1:port right now.
inline bool portIsFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto address = loopback(port);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

/// True when a TCP connect to 127.0.0.1:port is refused.
inline bool connectionRefused(int port) {
    int fd = connectLoopback(port);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

}  // namespace tzssh::test
