/*
 * Runs TCP clients against the listening port of a TzSSHLocalForward and checks the data, the
 * closing and the errors that come back. A connection goes from the client to the forward's local
 * port, through a direct-tcpip channel of the session to the SSH server, and from there to a
 * TcpTarget, with both ends on loopback. The forward works in the background, so states that
 * settle later are polled with eventually(), while what stop() must have done on return is checked
 * at once. Code that touches the raw libssh2 session or calls closeForwardingOf holds a
 * SessionLock while it does so.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

#include <tzssh/TzSSH.h>

#include "ForwardingSupport.h"
#include "forwarding/Hooks.h"
#include "core/SessionLock.h"
#include "support/LogCapture.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// Gives the tests their own suite name; the base class logs a new session in before each test and
// disconnects it afterwards.
class LocalForwardTest : public LoggedInSessionTest {};

TEST_F(LocalForwardTest, FiftyConcurrentConnectionsEachEchoOneMebibyteIntact) {
    TcpTarget target(echo);
    ErrorInfo error;
    auto forward = TzSSHLocalForward::start(session, std::nullopt, 0, "127.0.0.1", target.port(), &error);
    ASSERT_TRUE(forward) << error;
    EXPECT_GT(forward->localPort(), 0);
    EXPECT_EQ(forward->localAddress(), "127.0.0.1");

    constexpr int kConnections = 50;
    // Sized before the threads start: each thread writes only its own element and nothing
    // reallocates, so no lock is needed.
    std::vector<std::string> sent(kConnections), received(kConnections);
    // Ints rather than bools, because std::vector<bool> packs its elements into shared words and
    // writes to neighbouring ones from several threads would race.
    std::vector<int> ok(kConnections, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&, i] {
            auto data = randomBytes(1 << 20, static_cast<std::uint32_t>(i + 1));
            // Only digests outlive the thread, so fifty payloads of 1 MiB and their echoes need
            // not be kept until the comparison.
            sent[i] = sha256(data.data(), data.size());
            int fd = connectLoopback(forward->localPort());
            if (fd < 0) return;
            bool done = false;
            auto back = exchange(fd, data, done);
            ::close(fd);
            // exchange() sets this only when end of file arrives after the client has sent
            // everything and shut down its side; an echo cut short leaves it 0.
            ok[i] = done;
            received[i] = sha256(back.data(), back.size());
        });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < kConnections; ++i) {
        EXPECT_TRUE(ok[i]) << "connection " << i;
        EXPECT_EQ(received[i], sent[i]) << "connection " << i;
    }
    // An exact count: every client connection leads to one target connection, with none dropped,
    // retried or opened twice.
    EXPECT_EQ(target.accepted(), kConnections);
    // The client can see its end of file before the forward has finished removing the connection,
    // hence the polling.
    EXPECT_TRUE(eventually([&] { return forward->connectionCount() == 0; }));
    EXPECT_TRUE(forward->isRunning());
}

// End of file travels on its own in each direction: the other direction stays usable.
TEST_F(LocalForwardTest, HalfCloseOfOneSideLeavesTheOtherDirectionOpen) {
    // The target handler runs on a TcpTarget worker thread and the client function on the test
    // thread; each pair forces one order of closing.
    struct Case {
        const char* name;
        TcpTarget::Handler target;
        std::function<void(int fd, std::string& result)> client;
        std::string expected;
    };
    // Declared outside the loop because the second target's handler captures both by reference and
    // runs on another thread.
    std::mutex mutex;
    std::string targetSaw;
    const Case cases[] = {
        {"client shuts down first, target answers afterwards",
         [](int fd) {
             // Returns only once the client's end of file has come through, so the answer is sent
             // when the client-to-target direction is already finished.
             std::string got = readUntilEof(fd);
             sendText(fd, "target got " + got);
         },
         [](int fd, std::string& result) {
             sendText(fd, "hello");
             ::shutdown(fd, SHUT_WR);
             bool eof = false;
             result = readUntilEof(fd, 20, &eof);
             // Marks a time-out or an error in the compared text: \"target got hello\" would
             // become \"target got hello (no end of file)\" and fail the case.
             if (!eof) result += " (no end of file)";
         },
         "target got hello"},
        {"target shuts down first, client sends afterwards",
         [&](int fd) {
             sendText(fd, "banner");
             ::shutdown(fd, SHUT_WR);
             // The target has ended its own sending side but goes on reading, which is the
             // direction under test here.
             std::string got = readUntilEof(fd);
             std::lock_guard lock(mutex);
             targetSaw = got;
         },
         [](int fd, std::string& result) {
             bool eof = false;
             result = readUntilEof(fd, 20, &eof);
             if (!eof) result += " (no end of file)";
             // Sent only after the banner's end of file was seen, so these bytes have to use the
             // direction that is still open.
             sendText(fd, " and late data");
             ::shutdown(fd, SHUT_WR);
             char byte;
             ::recv(fd, &byte, 1, 0);  // the forward closes once both sides are done
         },
         "banner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpTarget target(c.target);
        auto forward = TzSSHLocalForward::start(session, std::nullopt, 0, "127.0.0.1", target.port());
        ASSERT_TRUE(forward);
        int fd = connectLoopback(forward->localPort());
        ASSERT_GE(fd, 0);
        std::string result;
        c.client(fd, result);
        ::close(fd);
        EXPECT_EQ(result, c.expected);
        // Waiting for the handler to finish ensures the late data has been read before the target
        // goes out of scope.
        ASSERT_TRUE(eventually([&] { return target.active() == 0; }));
    }
    // Read without the mutex: the targets were destroyed with their loop iterations, and
    // ~TcpTarget joins the worker that wrote the string.
    EXPECT_EQ(targetSaw, " and late data");
}

TEST_F(LocalForwardTest, StopClosesEveryConnectionAndChannelAndFreesThePort) {
    TcpTarget target(echo);
    LogCapture log;  // keeps the system log's socket out of the descriptor count
    log.clear();
    // Taken after the target's listener and the log capture exist, so the later comparison covers
    // just what the forward and its connections opened.
    const int descriptorsBefore = openFileDescriptorCount();
    auto forward = TzSSHLocalForward::start(session, "127.0.0.1", 0, "127.0.0.1", target.port());
    ASSERT_TRUE(forward);
    const int port = forward->localPort();

    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        int fd = connectLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendText(fd, "ping"));
        char reply[4];
        ASSERT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), 4);  // the channel is open
        clients.push_back(fd);
    }
    // Each client has had its echo, so all three channels are known to be open and the counts can
    // be checked without polling.
    EXPECT_EQ(forward->connectionCount(), 3u);
    EXPECT_EQ(target.active(), 3);

    // Stopping is synchronous: the next checks do not poll, so the listener must be closed and the
    // connections dropped by the time this returns.
    forward->stop();
    EXPECT_FALSE(forward->isRunning());
    EXPECT_EQ(forward->connectionCount(), 0u);
    // A stop that was asked for is not a failure and leaves no error behind, unlike a disconnect
    // or a lost connection.
    EXPECT_FALSE(forward->lastError());
    EXPECT_TRUE(portIsFree(port));
    for (int fd : clients) {
        bool eof = false;
        readUntilEof(fd, 10, &eof);
        char byte;
        EXPECT_TRUE(eof || ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0);
        ::close(fd);
    }
    // The server dropped its ends too: the channels are closed, not just forgotten.
    EXPECT_TRUE(eventually([&] { return target.active() == 0; }));
    // A second stop on a stopped forward must do no harm.
    forward->stop();
    forward.reset();
    log.clear();
    // TcpTarget closes a connection before it lowers active(), so the wait for zero above also
    // means that the target's descriptors are out of this count.
    EXPECT_EQ(openFileDescriptorCount(), descriptorsBefore);

    // The session goes on working, and the same port can be forwarded again.
    auto again = TzSSHLocalForward::start(session, "127.0.0.1", port, "127.0.0.1", target.port());
    ASSERT_TRUE(again);
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    bool ok = false;
    // A two-byte echo with a proper end of file shows that the new forward carries data as well as
    // listening.
    auto back = exchange(fd, {'x', 'y'}, ok);
    ::close(fd);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(back.begin(), back.end()), "xy");
}

// A disconnect on another thread while data flows: no deadlock, and the forward winds down.
TEST_F(LocalForwardTest, SessionDisconnectWhileDataFlowsStopsTheForward) {
    struct Case {
        const char* name;
        bool closeForwardingFirst;  // what TzSSHSession::disconnect does once it calls the hook
    };
    for (const auto& c : {Case{"plain disconnect", false}, Case{"disconnect through the forwarding hook", true}}) {
        SCOPED_TRACE(c.name);
        // Each case disconnects its session, so it logs in its own and leaves the fixture's
        // session alone.
        auto s = loggedIn(sharedSshd());
        TcpTarget target(echo);
        auto forward = TzSSHLocalForward::start(s, std::nullopt, 0, "127.0.0.1", target.port());
        ASSERT_TRUE(forward);
        const int port = forward->localPort();
        // Set once the client has sent its first 64 KiB; the disconnect waits for it so that it
        // happens in the middle of traffic.
        std::atomic<bool> flowing{false};
        std::atomic<bool> clientDone{false};
        std::thread client([&] {
            int fd = connectLoopback(port);
            auto chunk = randomBytes(64 * 1024);
            std::vector<char> sink(64 * 1024);
            // The loop ends when sending fails or the peer reports end of file. An empty receive
            // queue gives -1 instead of 0, so the client just keeps sending.
            while (sendAll(fd, chunk.data(), chunk.size())) {
                flowing = true;
                if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) == 0) break;
            }
            ::close(fd);
            clientDone = true;
        });
        ASSERT_TRUE(eventually([&] { return flowing.load(); }));

        // The disconnect runs on its own thread so that the wait below notices when it blocks
        // against the busy pump.
        auto disconnected = std::async(std::launch::async, [&] {
            if (c.closeForwardingFirst) {
                core::SessionLock guard(*s);
                detail::closeForwardingOf(*s);
            }
            s->disconnect();
        });
        ASSERT_EQ(disconnected.wait_for(std::chrono::duration<double>(scaledSeconds(20))), std::future_status::ready);
        EXPECT_TRUE(eventually([&] { return !forward->isRunning(); }));
        // The forward did not end through its own stop(), so it has to record why it ended.
        ASSERT_TRUE(forward->lastError());
        EXPECT_EQ(forward->lastError()->code, TzSSHForwardErrorSessionDisconnected);
        EXPECT_TRUE(eventually([&] { return clientDone.load(); }));
        client.join();
        // Checked before stop() is called: the forward must give up its listener by itself when
        // the session goes.
        EXPECT_TRUE(portIsFree(port));
        forward->stop();
    }
}

// The server belongs to this test alone, because all its connection processes are killed while the
// session is in use.
TEST(LocalForwardServerLoss, KilledServerConnectionStopsTheForwardWithConnectionLost) {
    SshdServer server;
    auto session = loggedIn(server);
    TcpTarget target(echo);
    auto forward = TzSSHLocalForward::start(session, std::nullopt, 0, "127.0.0.1", target.port());
    ASSERT_TRUE(forward);
    int fd = connectLoopback(forward->localPort());
    ASSERT_TRUE(sendText(fd, "ping"));
    char reply[4];
    // The echo proves that the channel was open before the connection is cut.
    ASSERT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), 4);

    for (pid_t pid : server.connectionPids()) ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !forward->isRunning(); }));
    ASSERT_TRUE(forward->lastError());
    EXPECT_EQ(forward->lastError()->domain, "TzSSH");
    // Nobody called disconnect() on this session yet, so the code must tell a lost connection from
    // SessionDisconnected.
    EXPECT_EQ(forward->lastError()->code, TzSSHForwardErrorConnectionLost);
    bool eof = false;
    readUntilEof(fd, 10, &eof);
    ::close(fd);
    // The local client's own TCP connection was never touched; it ends because the forward closes
    // it in an orderly way.
    EXPECT_TRUE(eof);
    session->disconnect();
}

// A connection the server cannot carry is closed alone; the forward keeps listening.
TEST(LocalForwardRefusal, RefusedConnectionIsClosedAndTheForwardGoesOn) {
    // In sshd, the value remote permits remote forwards only, so direct-tcpip channels are refused
    // although the login works.
    SshdServer forbidding(SshdOptions{.extraConfig = "Match User " + currentUserName() + "\n  AllowTcpForwarding remote"});
    struct Case {
        const char* name;
        SshdServer* server;
        bool closedTarget;
    };
    TcpTarget target(echo);
    const int closedPort = freeLoopbackPort();
    // The first case fails when the server tries to reach the target, the second by the server's
    // policy; the client must see the same thing in both.
    for (const auto& c : {Case{"target port closed", &sharedSshd(), true},
                          Case{"server forbids local forwarding", &forbidding, false}}) {
        SCOPED_TRACE(c.name);
        auto session = loggedIn(*c.server);
        LogCapture log;
        auto forward =
            TzSSHLocalForward::start(session, std::nullopt, 0, "127.0.0.1", c.closedTarget ? closedPort : target.port());
        ASSERT_TRUE(forward);
        // The second attempt shows that the listener survived the first refusal.
        for (int attempt = 0; attempt < 2; ++attempt) {
            int fd = connectLoopback(forward->localPort());
            ASSERT_GE(fd, 0);
            bool eof = false;
            // Connecting succeeds since the forward's own listener takes the connection; the
            // refused channel shows only as an end of file with no data before it.
            EXPECT_EQ(readUntilEof(fd, 10, &eof), "");
            EXPECT_TRUE(eof);
            ::close(fd);
        }
        EXPECT_TRUE(eventually([&] { return forward->connectionCount() == 0; }));
        EXPECT_TRUE(forward->isRunning());
        EXPECT_TRUE(log.containsFragment("Unable to open a direct-tcpip channel to 127.0.0.1 port"));
        forward->stop();
        session->disconnect();
    }
    // The listening target is used only in the forbidden case, where the server must never have
    // dialled it.
    EXPECT_EQ(target.accepted(), 0);
}

TEST_F(LocalForwardTest, StartFailuresFillTheErrorRecord) {
    auto unconnected = TzSSHSession::create(sharedSshd().host(), sharedSshd().port(), sharedSshd().user());
    // Holds a listening socket on a port picked by the system, so the case for a port in use has
    // one that is certainly taken until the descriptor is closed.
    int busyFd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback(0);
    ASSERT_EQ(::bind(busyFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(busyFd, 1), 0);
    socklen_t length = sizeof address;
    getsockname(busyFd, reinterpret_cast<sockaddr*>(&address), &length);
    const int busyPort = ntohs(address.sin_port);

    struct Case {
        const char* name;
        std::shared_ptr<TzSSHSession> session;
        std::optional<std::string> address;
        int localPort;
        int remotePort;
        long code;
    };
    // 65536 is one past the highest TCP port. Zero is refused only as the target port, since as
    // the local port it asks for a free one. The top-level name invalid is reserved and does not
    // resolve.
    const Case cases[] = {
        {"no session", nullptr, std::nullopt, 0, 22, TzSSHForwardErrorSessionNotReady},
        {"session not connected", unconnected, std::nullopt, 0, 22, TzSSHForwardErrorSessionNotReady},
        {"local port too big", session, std::nullopt, 65536, 22, TzSSHForwardErrorInvalidArgument},
        {"target port zero", session, std::nullopt, 0, 0, TzSSHForwardErrorInvalidArgument},
        {"local port in use", session, std::nullopt, busyPort, 22, TzSSHForwardErrorListenFailed},
        {"address that does not resolve", session, "no-such-host.invalid", 0, 22, TzSSHForwardErrorListenFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, so that nothing filled in by an earlier failure can
        // satisfy the checks.
        ErrorInfo error;
        EXPECT_FALSE(TzSSHLocalForward::start(c.session, c.address, c.localPort, "127.0.0.1", c.remotePort, &error));
        EXPECT_EQ(error.domain, "TzSSH");
        EXPECT_EQ(error.code, c.code);
        EXPECT_FALSE(error.description.empty());
    }
    ::close(busyFd);
}

// The pump switches to non-blocking only for its own calls: the mode a caller (an open shell,
// say) set survives traffic through the forward.
TEST_F(LocalForwardTest, TrafficLeavesTheSessionBlockingModeAsItWas) {
    TcpTarget target(echo);
    auto forward = TzSSHLocalForward::start(session, std::nullopt, 0, "127.0.0.1", target.port());
    ASSERT_TRUE(forward);
    // Mode 0 is non-blocking and 1 is blocking in libssh2; both are tried so that a pump which
    // simply resets to one fixed mode fails.
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        {
            // The pump uses the same libssh2 session from another thread, so the mode is changed
            // under the lock, which the braces release before traffic starts.
            core::SessionLock guard(*session);
            libssh2_session_set_blocking(session->rawSession(), mode);
        }
        int fd = connectLoopback(forward->localPort());
        bool ok = false;
        auto data = randomBytes(256 * 1024);
        auto back = exchange(fd, data, ok);
        ::close(fd);
        EXPECT_TRUE(ok);
        EXPECT_EQ(back, data);
        core::SessionLock guard(*session);
        EXPECT_EQ(libssh2_session_get_blocking(session->rawSession()), mode);
    }
    // Puts the session in blocking mode again before the fixture's TearDown disconnects it.
    core::SessionLock guard(*session);
    libssh2_session_set_blocking(session->rawSession(), 1);
}

// Commands on the same session while a transfer runs through the forward and new connections
// keep opening. A small send buffer makes libssh2 half-send packets often: a packet the pump
// left half sent, or a channel open it left waiting for its answer, would fail a command.
TEST_F(LocalForwardTest, SessionRunsCommandsWhileTheForwardCarriesDataAndOpensChannels) {
    int small = 4096;
    ASSERT_EQ(setsockopt(session->socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    TcpTarget target(echo);
    auto forward = TzSSHLocalForward::start(session, std::nullopt, 0, "127.0.0.1", target.port());
    ASSERT_TRUE(forward);
    std::atomic<bool> commandsDone{false};
    std::atomic<bool> ok{false};
    std::atomic<int> shortOnes{0}, shortFailures{0};
    // 8 MiB out and back keeps the forward busy beside the commands. The reply is written by the
    // bulk thread and read only after its join, so it needs no lock.
    std::vector<std::uint8_t> data = randomBytes(8 << 20), back;
    std::thread bulk([&] {
        int fd = connectLoopback(forward->localPort());
        bool done = false;
        back = exchange(fd, data, done);
        ok = done;
        ::close(fd);
    });
    // Opens one short connection after another until the commands are finished, so that channel
    // opens keep falling between the commands' own packets.
    std::thread opener([&] {
        while (!commandsDone) {
            int fd = connectLoopback(forward->localPort());
            bool done = false;
            auto echoed = exchange(fd, {'h', 'i'}, done);
            ::close(fd);
            ++shortOnes;
            if (!done || echoed.size() != 2) ++shortFailures;
        }
    });
    for (int i = 0; i < 20; ++i) {
        ErrorInfo error;
        auto output = session->channel()->execute("echo run " + std::to_string(i), &error);
        // A failed command puts its error text into the comparison, so the test output shows the
        // cause.
        EXPECT_EQ(output.value_or(error.toString()), "run " + std::to_string(i) + "\n");
    }
    // Must be set before the join, since the opener loops until it sees the flag.
    commandsDone = true;
    opener.join();
    bulk.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(back == data);
    // Guards against a run in which the opener never made a connection and the failure count of
    // zero would mean nothing.
    EXPECT_GT(shortOnes.load(), 0);
    EXPECT_EQ(shortFailures.load(), 0);
}

}  // namespace
