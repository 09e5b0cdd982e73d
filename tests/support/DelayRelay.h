// A TCP relay on loopback that holds every chunk it forwards for a fixed one-way delay, to
// measure transfers over a long round trip on a kernel without a delaying qdisc.
//
// The relay only delays: it reads in large chunks, stamps each with the time it arrived,
// queues it and writes it on once it is due, with tens of MiB of queue per direction before
// it stops reading. Each accepted connection gets a connection to the target and two
// threads, one per direction. EOF one way becomes shutdown(SHUT_WR) the other way once the
// queue before it is written; both sockets close when both directions have ended or either
// failed.
//
// Header-only: the benchmark programs and the tests both use it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tzssh::test {

namespace relay_detail {

using Clock = std::chrono::steady_clock;

inline sockaddr_in loopbackAddress(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline void setNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A listening socket on 127.0.0.1 and a port the kernel picked; returns the fd, fills port.
inline int listenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("relay: socket failed");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopbackAddress(0);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("relay: cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
    return fd;
}

inline int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

inline timespec toTimespec(Clock::duration d) {
    const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace relay_detail

class DelayRelay {
public:
    struct Options {
        /// Bytes read from a socket at a time.
        std::size_t chunkSize = 256 * 1024;
        /// Queued bytes per direction beyond which the relay stops reading (TCP then pushes back).
        std::size_t queueLimit = 64 * 1024 * 1024;
    };

    /// Relays 127.0.0.1:port() to 127.0.0.1:targetPort, `oneWay` each way (the round trip adds
    /// twice that). Throws std::runtime_error when it cannot listen.
    DelayRelay(int targetPort, std::chrono::microseconds oneWay) : DelayRelay(targetPort, oneWay, Options{}) {}
    DelayRelay(int targetPort, std::chrono::microseconds oneWay, Options options)
        : targetPort_(targetPort), delay_(oneWay), options_(options) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe failed");
        try {
            listener_ = relay_detail::listenOnLoopback(port_);
        } catch (...) {
            ::close(wake_[0]);
            ::close(wake_[1]);
            throw;
        }
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    /// Stops accepting, ends every relayed connection, joins every thread, closes every socket.
    ~DelayRelay() {
        stopping_ = true;
        // Never read: once written, every poll of the relay's threads returns at once.
        char byte = 0;
        while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        acceptor_.join();
        for (auto& c : connections_) c->join();
        connections_.clear();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    std::chrono::microseconds oneWayDelay() const { return delay_; }
    /// Connections accepted so far.
    std::uint64_t connections() const { return accepted_; }
    /// Bytes written on towards the target and back towards the clients.
    std::uint64_t bytesToTarget() const { return bytesUp_; }
    std::uint64_t bytesToClients() const { return bytesDown_; }
    /// Connections that ended with a socket error (reset, refused target) rather than EOF.
    std::uint64_t failures() const { return failures_; }

private:
    struct Chunk {
        relay_detail::Clock::time_point due;
        std::vector<char> bytes;
        std::size_t sent = 0;
    };

    struct Connection {
        int client = -1;
        int server = -1;
        std::thread up, down;
        std::atomic<int> ended{0};
        std::atomic<bool> failed{false};

        void join() {
            if (up.joinable()) up.join();
            if (down.joinable()) down.join();
        }
        bool finished() const { return ended.load() == 2; }
    };

    void acceptLoop() {
        while (!stopping_) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stopping_ || fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++accepted_;
            int server = relay_detail::connectLoopback(targetPort_);
            if (server < 0) {
                ++failures_;
                ::close(client);
                continue;
            }
            relay_detail::setNoDelay(client);
            relay_detail::setNonBlocking(client);
            relay_detail::setNonBlocking(server);
            reapFinished();
            auto c = std::make_unique<Connection>();
            c->client = client;
            c->server = server;
            Connection& ref = *c;
            c->up = std::thread([this, &ref] { pump(ref, ref.client, ref.server, bytesUp_); });
            c->down = std::thread([this, &ref] { pump(ref, ref.server, ref.client, bytesDown_); });
            connections_.push_back(std::move(c));
        }
    }

    // Only the accept thread and the destructor (after joining it) touch the list.
    void reapFinished() {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished()) {
                (*it)->join();
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void fail(Connection& c) {
        if (!c.failed.exchange(true)) ++failures_;
        // Wakes the other direction: its reads see EOF, its writes fail.
        ::shutdown(c.client, SHUT_RDWR);
        ::shutdown(c.server, SHUT_RDWR);
    }

    // One direction: read `from`, hold each chunk for the delay, write it to `to`.
    void pump(Connection& c, int from, int to, std::atomic<std::uint64_t>& counter) {
        using relay_detail::Clock;
        std::deque<Chunk> queue;
        std::size_t queued = 0;
        bool atEof = false;
        std::vector<char> buffer(options_.chunkSize);
        while (!stopping_ && !c.failed) {
            bool blocked = false;
            auto t = Clock::now();
            while (!queue.empty() && queue.front().due <= t) {
                Chunk& head = queue.front();
                const ssize_t n = ::send(to, head.bytes.data() + head.sent, head.bytes.size() - head.sent, MSG_NOSIGNAL);
                if (n > 0) {
                    head.sent += static_cast<std::size_t>(n);
                    counter += static_cast<std::uint64_t>(n);
                    if (head.sent == head.bytes.size()) {
                        queued -= head.bytes.size();
                        queue.pop_front();
                    }
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    blocked = true;
                    break;
                } else {
                    fail(c);
                    break;
                }
            }
            if (c.failed) break;
            if (atEof && queue.empty()) {
                ::shutdown(to, SHUT_WR);
                break;
            }

            pollfd fds[3];
            nfds_t count = 0;
            fds[count++] = {wake_[0], POLLIN, 0};
            const bool wantRead = !atEof && queued < options_.queueLimit;
            const nfds_t readIndex = count;
            if (wantRead) fds[count++] = {from, POLLIN, 0};
            if (blocked) fds[count++] = {to, POLLOUT, 0};
            timespec timeout{};
            timespec* timeoutPtr = nullptr;
            if (!queue.empty() && !blocked) {
                timeout = relay_detail::toTimespec(queue.front().due - Clock::now());
                timeoutPtr = &timeout;
            }
            if (::ppoll(fds, count, timeoutPtr, nullptr) < 0) {
                if (errno == EINTR) continue;
                fail(c);
                break;
            }
            if (fds[0].revents) break;
            if (!wantRead || !fds[readIndex].revents) continue;
            // A few reads per pass, so that due chunks are not held up by a fast sender.
            for (int i = 0; i < 8 && queued < options_.queueLimit; ++i) {
                const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
                if (n > 0) {
                    queue.push_back(Chunk{Clock::now() + delay_, std::vector<char>(buffer.data(), buffer.data() + n), 0});
                    queued += static_cast<std::size_t>(n);
                    if (static_cast<std::size_t>(n) < buffer.size()) break;
                } else if (n == 0) {
                    atEof = true;
                    break;
                } else if (errno == EINTR) {
                    continue;
                } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                } else {
                    fail(c);
                    break;
                }
            }
        }
        // The second direction to end closes both sockets: the first no longer uses them.
        if (c.ended.fetch_add(1) == 1) {
            ::close(c.client);
            ::close(c.server);
        }
    }

    const int targetPort_;
    const std::chrono::microseconds delay_;
    const Options options_;
    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> accepted_{0}, bytesUp_{0}, bytesDown_{0}, failures_{0};
    std::list<std::unique_ptr<Connection>> connections_;
    std::thread acceptor_;
};

// ---------- checking the relay itself, without ssh ----------

// A loopback peer for the checks, one connection at a time. A connection starts with a mode
// byte and a 64-bit count: 'E' echoes every byte back until EOF; 'S' swallows bytes until EOF
// and answers the count it got; 'G' sends `count` bytes and closes.
class RelayCheckPeer {
public:
    RelayCheckPeer() {
        listener_ = relay_detail::listenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~RelayCheckPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    RelayCheckPeer(const RelayCheckPeer&) = delete;
    RelayCheckPeer& operator=(const RelayCheckPeer&) = delete;
    int port() const { return port_; }

private:
    void serve() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            relay_detail::setNoDelay(fd);
            handle(fd);
            ::close(fd);
        }
    }

    static bool readAll(int fd, void* p, std::size_t n) {
        auto* b = static_cast<char*>(p);
        while (n) {
            ssize_t r = ::recv(fd, b, n, 0);
            if (r <= 0) return false;
            b += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    static bool writeAll(int fd, const void* p, std::size_t n) {
        auto* b = static_cast<const char*>(p);
        while (n) {
            ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            b += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    static void handle(int fd) {
        char mode = 0;
        std::uint64_t count = 0;
        if (!readAll(fd, &mode, 1) || !readAll(fd, &count, sizeof count)) return;
        std::vector<char> buffer(1024 * 1024, 'x');
        if (mode == 'E') {
            ssize_t n;
            while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0)
                if (!writeAll(fd, buffer.data(), static_cast<std::size_t>(n))) return;
        } else if (mode == 'S') {
            std::uint64_t got = 0;
            ssize_t n;
            while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) got += static_cast<std::uint64_t>(n);
            writeAll(fd, &got, sizeof got);
        } else if (mode == 'G') {
            while (count) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
                if (!writeAll(fd, buffer.data(), n)) return;
                count -= n;
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;

    friend struct RelayCheck;
};

// Measures what a relay adds: the round trip of one byte, and how fast it moves bulk data
// each way (which must stay far above what any SSH client here reaches).
struct RelayCheck {
    static double seconds(relay_detail::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    static int open(const DelayRelay& relay, char mode, std::uint64_t count) {
        int fd = relay_detail::connectLoopback(relay.port());
        if (fd < 0) throw std::runtime_error("relay check: cannot connect to the relay");
        char header[9];
        header[0] = mode;
        std::memcpy(header + 1, &count, sizeof count);
        if (!RelayCheckPeer::writeAll(fd, header, sizeof header)) throw std::runtime_error("relay check: send failed");
        return fd;
    }

    /// Round trips of one byte through the relay to an echo peer, in seconds (all of them).
    static std::vector<double> echoRoundTrips(const DelayRelay& relay, int rounds) {
        using relay_detail::Clock;
        std::vector<double> samples;
        int fd = open(relay, 'E', 0);
        char byte = 'p';
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            if (!RelayCheckPeer::writeAll(fd, &byte, 1) || !RelayCheckPeer::readAll(fd, &byte, 1))
                throw std::runtime_error("relay check: echo failed");
            samples.push_back(seconds(Clock::now() - start));
        }
        ::close(fd);
        return samples;
    }

    /// Sends `bytes` through the relay to a sink; seconds from the first byte until the sink's
    /// answer came back (one round trip of the delay included). Checks that every byte arrived.
    static double upload(const DelayRelay& relay, std::uint64_t bytes) {
        using relay_detail::Clock;
        std::vector<char> buffer(1024 * 1024, 'u');
        int fd = open(relay, 'S', 0);
        auto start = Clock::now();
        for (std::uint64_t left = bytes; left;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (!RelayCheckPeer::writeAll(fd, buffer.data(), n)) throw std::runtime_error("relay check: upload failed");
            left -= n;
        }
        ::shutdown(fd, SHUT_WR);
        std::uint64_t got = 0;
        const bool answered = RelayCheckPeer::readAll(fd, &got, sizeof got);
        const double s = seconds(Clock::now() - start);
        ::close(fd);
        if (!answered || got != bytes) throw std::runtime_error("relay check: the sink did not get every byte");
        return s;
    }

    /// Asks a source behind the relay for `bytes`; seconds until its EOF arrived (one round trip
    /// of the delay included). Checks the count.
    static double download(const DelayRelay& relay, std::uint64_t bytes) {
        using relay_detail::Clock;
        std::vector<char> buffer(1024 * 1024);
        auto start = Clock::now();
        int fd = open(relay, 'G', bytes);
        std::uint64_t got = 0;
        ssize_t n;
        while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) got += static_cast<std::uint64_t>(n);
        const double s = seconds(Clock::now() - start);
        ::close(fd);
        if (got != bytes) throw std::runtime_error("relay check: the download lost bytes");
        return s;
    }
};

}  // namespace tzssh::test
