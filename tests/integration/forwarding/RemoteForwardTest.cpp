/*
 * Asks the SSH server to listen on a port and checks that connections made there reach a target on
 * the client's side. The path is the reverse of a local forward: a client connects to sshd's
 * listener, the server opens a channel on the session, and TzSSHRemoteForward connects that
 * channel to the local target. Both ends are on loopback, so one process can play client and
 * target. Closing the listener is the server's work and happens some time after stop() or a
 * disconnect, so the tests poll for the refused connection.
 */
#include <gtest/gtest.h>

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

// Gives these tests a suite of their own; login and disconnect for each test come from the base
// class.
class RemoteForwardTest : public LoggedInSessionTest {};

TEST_F(RemoteForwardTest, ConnectionsToTheServerPortReachTheLocalEchoServer) {
    TcpTarget target(echo);
    ErrorInfo error;
    // Port 0 leaves the choice to the server, and remotePort() reports the port it picked.
    auto forward = TzSSHRemoteForward::start(session, "127.0.0.1", 0, "127.0.0.1", target.port(), &error);
    ASSERT_TRUE(forward) << error;
    ASSERT_GT(forward->remotePort(), 0);

    constexpr int kConnections = 10;
    // One int per thread, set before the joins and read after them; elements of a
    // std::vector<bool> would share words between threads.
    std::vector<int> intact(kConnections, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&, i] {
            auto data = randomBytes(256 * 1024, static_cast<std::uint32_t>(i + 7));
            int fd = connectLoopback(forward->remotePort());  // sshd's listener, not ours
            if (fd < 0) return;
            bool ok = false;
            auto back = exchange(fd, data, ok);
            ::close(fd);
            // Needs both a complete exchange and equal bytes; a connection that fails early leaves
            // the 0 from the start.
            intact[i] = ok && back == data;
        });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < kConnections; ++i) EXPECT_TRUE(intact[i]) << "connection " << i;
    EXPECT_EQ(target.accepted(), kConnections);
    EXPECT_TRUE(eventually([&] { return forward->connectionCount() == 0; }));
}

TEST_F(RemoteForwardTest, StopCancelsTheServerListenerAndClosesConnections) {
    TcpTarget target(echo);
    auto forward = TzSSHRemoteForward::start(session, std::nullopt, 0, "127.0.0.1", target.port());
    ASSERT_TRUE(forward);
    const int port = forward->remotePort();
    int fd = connectLoopback(port);
    ASSERT_TRUE(sendText(fd, "ping"));
    char reply[4];
    // The echo shows that the channel and the target connection are both up before the forward is
    // stopped.
    ASSERT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), 4);

    forward->stop();
    EXPECT_FALSE(forward->isRunning());
    bool eof = false;
    readUntilEof(fd, 10, &eof);
    ::close(fd);
    // Stopping closes open connections too, so the client sees an orderly end instead of waiting
    // for the time-out.
    EXPECT_TRUE(eof);
    EXPECT_TRUE(eventually([&] { return target.active() == 0; }));
    // The cancel request needs no answer; the server stops listening once it has read it.
    EXPECT_TRUE(eventually([&] { return connectionRefused(port); }));

    // The session takes a new forward on the same port.
    auto again = TzSSHRemoteForward::start(session, std::nullopt, port, "127.0.0.1", target.port());
    ASSERT_TRUE(again);
    // An explicit port has to be reported as given, which also shows that the server released it
    // after the cancel request.
    EXPECT_EQ(again->remotePort(), port);
}

TEST_F(RemoteForwardTest, UnreachableLocalTargetClosesTheServerSideConnection) {
    LogCapture log;
    auto forward = TzSSHRemoteForward::start(session, std::nullopt, 0, "127.0.0.1", freeLoopbackPort());
    ASSERT_TRUE(forward);
    // This succeeds although nothing listens at the target: sshd accepts the connection before the
    // forward tries the local side.
    int fd = connectLoopback(forward->remotePort());
    ASSERT_GE(fd, 0);
    bool eof = false;
    EXPECT_EQ(readUntilEof(fd, 10, &eof), "");
    EXPECT_TRUE(eof);
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return forward->connectionCount() == 0; }));
    // One unreachable target costs only that connection; the listener on the server stays.
    EXPECT_TRUE(forward->isRunning());
    EXPECT_TRUE(log.containsFragment("Unable to connect a forwarded connection to 127.0.0.1 port "));
}

TEST(RemoteForwardDisconnect, SessionDisconnectStopsTheForwardAndItsConnections) {
    for (bool throughHook : {false, true}) {
        SCOPED_TRACE(throughHook ? "disconnect through the forwarding hook" : "plain disconnect");
        // A session per round, because each round ends by disconnecting it.
        auto session = loggedIn(sharedSshd());
        TcpTarget target(echo);
        auto forward = TzSSHRemoteForward::start(session, std::nullopt, 0, "127.0.0.1", target.port());
        ASSERT_TRUE(forward);
        int fd = connectLoopback(forward->remotePort());
        ASSERT_TRUE(sendText(fd, "ping"));
        char reply[4];
        ASSERT_EQ(::recv(fd, reply, sizeof reply, MSG_WAITALL), 4);
        if (throughHook) {
            // The hook is called with the session lock held, and the guard is gone again before
            // disconnect() below.
            core::SessionLock guard(*session);
            detail::closeForwardingOf(*session);
        }
        session->disconnect();
        EXPECT_TRUE(eventually([&] { return !forward->isRunning(); }));
        ASSERT_TRUE(forward->lastError());
        EXPECT_EQ(forward->lastError()->code, TzSSHForwardErrorSessionDisconnected);
        bool eof = false;
        readUntilEof(fd, 10, &eof);
        ::close(fd);
        EXPECT_TRUE(eof);
        // The stopped forward still reports its old port, which is used here to see that the
        // server's listener went away with the session.
        EXPECT_TRUE(eventually([&] { return connectionRefused(forward->remotePort()); }));
        EXPECT_TRUE(eventually([&] { return target.active() == 0; }));
    }
}

TEST(RemoteForwardRefusal, ServerThatForbidsRemoteForwardingRefusesTheListener) {
    // The mirror image of a server that allows only remote forwards: local ones are permitted
    // here, so the request to listen is what sshd turns down.
    SshdServer server(SshdOptions{.extraConfig = "Match User " + currentUserName() + "\n  AllowTcpForwarding local"});
    auto session = loggedIn(server);
    ErrorInfo error;
    // The target port is never contacted, since the start fails at the server's refusal before any
    // connection could arrive.
    EXPECT_FALSE(TzSSHRemoteForward::start(session, std::nullopt, 0, "127.0.0.1", 9, &error));
    EXPECT_EQ(error.domain, "TzSSH");
    EXPECT_EQ(error.code, TzSSHForwardErrorRemoteListenRefused);
    ASSERT_TRUE(error.failureReason);
    // The refusal leaves the session usable.
    auto output = session->channel()->execute("echo still here");
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "still here\n");
    session->disconnect();
}

}  // namespace
