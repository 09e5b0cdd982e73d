// Throughput of a local forward against `ssh -L` on the same local sshd, in one run.
//
// usage: bench_forward [--mb N] [--reps N]
// Moves N MiB (default 1024) through the tunnel to a loopback sink (upload) and from a loopback
// source (download), for TzSSHLocalForward and for OpenSSH's ssh -N -L with its default cipher
// and with the cipher and MAC libssh2 negotiated; prints MiB/s (best of the repetitions).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <libssh2.h>
#include <tzssh/TzSSH.h>

#include "support/SshdServer.h"
#include "support/TestUtil.h"

// Times bulk transfers over loopback in three ways: one libssh2 channel driven directly, a
// TzSSHLocalForward, and an ssh -L child process. For the two tunnels, measure builds a fresh Peer
// per repetition and direction, asks a start callback for a tunnel to that peer's port, runs
// upload or download against the port it gets back and keeps the best rate. The direct loop and
// the forward share one logged-in session, so they run one after the other, and the forward is
// released before the session is disconnected. A transfer that falls short counts as a rate of 0
// and does not stop the run.
extern char** environ;

using namespace tzssh;
using namespace tzssh::test;

namespace {

// The steady clock cannot jump when the system time is adjusted; only differences between two
// calls mean anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Port 0 is allowed when binding: the kernel then picks a free port, which Peer reads back.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts on the
// port.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One-connection-at-a-time loopback peer: a sink that counts until EOF, or a source that
// writes `bytes` and closes.
class Peer {
public:
    // The socket is already listening when the thread starts, so a client may connect as soon as
    // the constructor returns and wait in the backlog.
    Peer(bool source, std::uint64_t bytes) : source_(source), bytes_(bytes) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // Reads back the port the kernel chose, since the address was bound with port 0.
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~Peer() {
        // The flag is set before the shutdown wakes accept, so the loop sees it and ends. The
        // descriptor is closed only after the join, when the thread can no longer use it.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::uint64_t lastCount() const { return count_.load(); }

private:
    void loop() {
        std::vector<char> buffer(1 << 20, 'x');
        while (!stop_) {
            // Connections are served strictly in turn; a second client waits in the backlog until
            // the first is finished.
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::uint64_t n = 0;
            if (source_) {
                while (n < bytes_) {
                    // MSG_NOSIGNAL turns a vanished reader into an error return; without it
                    // SIGPIPE would end the whole benchmark.
                    ssize_t w = ::send(c, buffer.data(), std::min<std::uint64_t>(buffer.size(), bytes_ - n), MSG_NOSIGNAL);
                    if (w <= 0) break;
                    n += static_cast<std::uint64_t>(w);
                }
            } else {
                for (ssize_t r; (r = ::recv(c, buffer.data(), buffer.size(), 0)) > 0;) n += static_cast<std::uint64_t>(r);
            }
            // Stored before the close, so a client that waits for the end of file finds the final
            // count. Each connection overwrites the one before, including a probe that sent
            // nothing.
            count_ = n;
            ::close(c);
        }
    }
    bool source_;
    std::uint64_t bytes_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Written by the peer's thread and read by the measuring one, hence atomic.
    std::atomic<std::uint64_t> count_{0};
    std::thread thread_;
};

// Seconds to push `bytes` into the tunnel and see the sink close after the end of file.
double upload(int port, std::uint64_t bytes) {
    std::vector<char> buffer(1 << 20, 'u');
    const double start = now();
    int fd = connectTo(port);
    std::uint64_t sent = 0;
    while (sent < bytes) {
        ssize_t w = ::send(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), bytes - sent), MSG_NOSIGNAL);
        if (w <= 0) return -1;
        sent += static_cast<std::uint64_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
    // After the last send, data may still sit in socket and tunnel buffers. Waiting for the sink's
    // close to come back puts its delivery inside the measured time.
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
    return now() - start;
}

double download(int port, std::uint64_t bytes) {
    std::vector<char> buffer(1 << 20);
    const double start = now();
    int fd = connectTo(port);
    std::uint64_t got = 0;
    for (ssize_t r; (r = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) got += static_cast<std::uint64_t>(r);
    ::close(fd);
    // A stream that ended early gives -1, so a truncated transfer is never taken for a fast one.
    return got == bytes ? now() - start : -1;
}

// Each probe is a real connection, so once the tunnel listens the probe may reach the Peer behind
// it and be served there as a connection of its own.
bool waitForPort(int port, double seconds) {
    const double deadline = now() + seconds;
    while (now() < deadline) {
        int fd = connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A 0 stands for a direction that failed or was not run.
struct Result {
    double up = 0, down = 0;
};

// Best-of-reps MiB/s through a tunnel listening on `port` to the two peers' ports.
template <class Start>
Result measure(Start&& start, std::uint64_t bytes, int reps) {
    Result best;
    for (int rep = 0; rep < reps; ++rep) {
        for (bool source : {false, true}) {
            Peer peer(source, bytes);
            int port = start(peer.port());
            // A tunnel that does not start ends the measurement and drops the rates found so far:
            // both come back as 0.
            if (port < 0) return {};
            double seconds = source ? download(port, bytes) : upload(port, bytes);
            // upload only knows what it handed to the tunnel; the sink's count shows whether all
            // of it arrived.
            if (!source && peer.lastCount() != bytes) seconds = -1;
            // 1024 MiB in 2 s gives 1073741824 / 1048576 / 2 = 512 MiB/s; the -1 of a failed
            // transfer becomes 0.
            double rate = seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0;
            double& slot = source ? best.down : best.up;
            slot = std::max(slot, rate);
        }
    }
    return best;
}

pid_t spawnSsh(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which must stay unchanged until the spawn returns; the list
    // has to end with a null pointer.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawnp(&pid, "ssh", nullptr, nullptr, argv.data(), environ);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mb = 1024;
    int reps = 2;
    // Options are read as name and value pairs; an unknown pair is skipped and a last argument
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--mb")) mb = std::strtoull(argv[i + 1], nullptr, 10);
        if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
    }
    const std::uint64_t bytes = mb << 20;
    SshdServer server;
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    if (!session->connect() ||
        !session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt)) {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }
    // Copied into strings because the ssh runs need the names after the session has been
    // disconnected.
    const std::string cipher = libssh2_session_methods(session->rawSession(), LIBSSH2_METHOD_CRYPT_CS);
    const std::string mac = libssh2_session_methods(session->rawSession(), LIBSSH2_METHOD_MAC_CS);

    // Baseline: libssh2 alone on one blocking direct-tcpip channel, no sockets in between.
    Result rawLibssh2;
    for (int rep = 0; rep < reps; ++rep) {
        for (bool source : {false, true}) {
            Peer peer(source, bytes);
            LIBSSH2_SESSION* raw = session->rawSession();
            std::vector<char> buffer(1 << 20, 'r');
            const double start = now();
            LIBSSH2_CHANNEL* channel = libssh2_channel_direct_tcpip_ex(raw, "127.0.0.1", peer.port(), "127.0.0.1", 0);
            std::uint64_t moved = 0;
            if (!source) {
                while (moved < bytes) {
                    ssize_t w = libssh2_channel_write(channel, buffer.data(), std::min<std::uint64_t>(buffer.size(), bytes - moved));
                    if (w <= 0) break;
                    moved += static_cast<std::uint64_t>(w);
                }
                // As in upload, the end of file makes the sink close, and reading until then keeps
                // the delivery inside the measured time.
                libssh2_channel_send_eof(channel);
                while (libssh2_channel_read(channel, buffer.data(), buffer.size()) > 0) {
                }
            } else {
                for (ssize_t r; (r = libssh2_channel_read(channel, buffer.data(), buffer.size())) > 0;)
                    moved += static_cast<std::uint64_t>(r);
            }
            const double seconds = now() - start;
            libssh2_channel_free(channel);
            double rate = moved == bytes ? static_cast<double>(bytes) / (1 << 20) / seconds : 0;
            double& slot = source ? rawLibssh2.down : rawLibssh2.up;
            slot = std::max(slot, rate);
        }
    }

    std::shared_ptr<TzSSHLocalForward> forward;
    Result library = measure(
        [&](int target) {
            // The old forward is released before a new one starts. Local port 0 leaves the choice
            // open, and localPort() tells which port to connect to.
            forward.reset();
            forward = TzSSHLocalForward::start(session, std::nullopt, 0, "127.0.0.1", target);
            return forward ? forward->localPort() : -1;
        },
        bytes, reps);
    // The forward works over this session, so it goes first.
    forward.reset();
    session->disconnect();

    auto viaSsh = [&](const std::vector<std::string>& extra) {
        // Kept outside the start callback, so each call can end the ssh of the call before and the
        // code after measure can end the last one.
        pid_t pid = -1;
        Result r = measure(
            [&](int target) {
                if (pid > 0) {
                    ::kill(pid, SIGTERM);
                    waitpid(pid, nullptr, 0);
                }
                // ssh needs the port on its command line, so it is chosen before the process
                // exists.
                const int port = freeLoopbackPort();
                std::vector<std::string> args{"ssh", "-N", "-T", "-o", "StrictHostKeyChecking=no", "-o",
                                              "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                                              "ExitOnForwardFailure=yes", "-i", server.clientKey("ed25519"), "-p",
                                              std::to_string(server.port()), "-L",
                                              std::to_string(port) + ":127.0.0.1:" + std::to_string(target)};
                args.insert(args.end(), extra.begin(), extra.end());
                args.push_back(server.user() + "@127.0.0.1");
                pid = spawnSsh(args);
                return waitForPort(port, 10) ? port : -1;
            },
            bytes, reps);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        return r;
    };
    // Setting the variable to any value, even an empty one, skips both ssh runs; their rates and
    // the ratios then print as 0.
    const bool onlyLibrary = std::getenv("ONLY_LIBRARY") != nullptr;
    Result sshDefault = onlyLibrary ? Result{} : viaSsh({});
    Result sshSame = onlyLibrary ? Result{} : viaSsh({"-c", cipher, "-m", mac});

    std::printf("Forward throughput, %llu MiB each way through one connection (best of %d), MiB/s\n",
                static_cast<unsigned long long>(mb), reps);
    std::printf("| tunnel | upload | download |\n|---|---|---|\n");
    std::printf("| TzSSHLocalForward (%s, %s) | %.0f | %.0f |\n", cipher.c_str(), mac.c_str(), library.up, library.down);
    std::printf("| libssh2 alone, one blocking channel (no local socket) | %.0f | %.0f |\n", rawLibssh2.up, rawLibssh2.down);
    std::printf("| ssh -L, same cipher and MAC | %.0f | %.0f |\n", sshSame.up, sshSame.down);
    std::printf("| ssh -L, OpenSSH's default cipher | %.0f | %.0f |\n", sshDefault.up, sshDefault.down);
    std::printf("ratio library / ssh -L (same cipher): upload %.2f, download %.2f\n",
                sshSame.up > 0 ? library.up / sshSame.up : 0, sshSame.down > 0 ? library.down / sshSame.down : 0);
    return 0;
}
