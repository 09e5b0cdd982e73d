/*
 * Connects one session through another that is already logged in, then checks what works over the
 * tunnel and what happens when it breaks or cannot be opened. TzSSHJumpHost::connectSession, or
 * connectThrough on the session itself, takes the place of connect(); the inner session must still
 * authenticate to its own server afterwards. Tunnels are counted in the shared PumpRegistry, so a
 * test ends the inner sessions it opened before it expects tunnelsGone() to hold. Sessions are
 * taken down from the innermost outwards, except where losing the jump session first is the point.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include <tzssh/TzSSH.h>

#include "ForwardingSupport.h"
#include "forwarding/Hooks.h"
#include "forwarding/Registry.h"
#include "core/SessionLock.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// The session comes back unconnected: the caller chooses between connect() and a tunnel, and
// authenticates after that.
std::shared_ptr<TzSSHSession> sessionFor(SshdServer& server) {
    return TzSSHSession::create(server.host(), server.port(), server.user());
}

// Polls for up to ten seconds, since a pump may leave the registry only after disconnect() has
// returned. The size covers the whole registry, so a pump left behind by another session makes
// this false as well.
bool tunnelsGone() {
    return eventually([] { return detail::PumpRegistry::instance().size() == 0; });
}

TEST(JumpHost, InnerSessionLogsInRunsACommandAndMovesSixteenMebibytesOverSftp) {
    SshdServer inner;
    auto jump = loggedIn(sharedSshd());
    auto session = sessionFor(inner);
    ErrorInfo error;
    ASSERT_TRUE(TzSSHJumpHost::connectSession(session, jump, 10.0, &error)) << error;
    EXPECT_TRUE(session->isConnected());
    // The jump server made the TCP connection.
    EXPECT_NE(sharedSshd().log().find("target 127.0.0.1 port " + std::to_string(inner.port())), std::string::npos);

    // Known hosts see the inner server's key.
    TempDir dir;
    ASSERT_TRUE(session->addKnownHostName(inner.host(), inner.port(), dir.file("known_hosts"), std::nullopt));
    const std::string entry = readFile(dir.file("known_hosts"));
    // Drops everything up to the first space, so the key type takes no part in the search. Without
    // a space, npos + 1 wraps to 0 and the whole string is kept.
    const auto base64 = [](const std::string& key) { return key.substr(key.find(' ') + 1); };
    // The key exchange settles which of the server's host keys the session gets to see, so either
    // type is accepted.
    EXPECT_TRUE(entry.find(base64(inner.hostPublicKey("ecdsa"))) != std::string::npos ||
                entry.find(base64(inner.hostPublicKey("ed25519"))) != std::string::npos)
        << entry;
    EXPECT_EQ(session->knownHostStatusWithFile(dir.file("known_hosts")), KnownHostStatusMatch);

    ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, inner.clientKey("ed25519"), std::nullopt));
    auto output = session->channel()->execute("echo through the jump", &error);
    ASSERT_TRUE(output) << error;
    EXPECT_EQ(*output, "through the jump\n");

    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    // A buffer of 1 MiB against a payload of 16 MiB makes both transfers span many buffers.
    sftp->setBufferSize(1 << 20);
    const auto data = randomBytes(16 << 20, 16);
    const std::string remote = inner.file("through-the-jump.bin");
    ASSERT_TRUE(sftp->writeContents(data, remote));
    // The server runs on this machine, so the uploaded file can be hashed straight from disk. That
    // checks the upload by itself, before the download could hide an error made in both
    // directions.
    EXPECT_EQ(sha256File(remote), sha256(data.data(), data.size()));
    auto back = sftp->contentsAtPath(remote);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == data);

    session->disconnect();
    // The tunnel ends by itself once the inner connection is gone; the jump session goes on.
    EXPECT_TRUE(tunnelsGone());
    auto outer = jump->channel()->execute("echo jump still here");
    ASSERT_TRUE(outer);
    EXPECT_EQ(*outer, "jump still here\n");
    jump->disconnect();
}

// A tunnel's session is itself a jump session for the next hop.
TEST(JumpHost, JumpsChain) {
    SshdServer middle;
    auto first = loggedIn(sharedSshd());
    auto second = sessionFor(middle);
    ASSERT_TRUE(TzSSHJumpHost::connectSession(second, first));
    ASSERT_TRUE(second->authenticateByPublicKey(std::nullopt, middle.clientKey("ed25519"), std::nullopt));
    // The third session logs in to the same server as the first, so the path is shared server,
    // middle server, shared server, and one extra server is enough for two hops.
    auto third = sessionFor(sharedSshd());
    ErrorInfo error;
    ASSERT_TRUE(third->connectThrough(second, 10.0, &error)) << error;  // the session's own form
    ASSERT_TRUE(third->authenticateByPublicKey(std::nullopt, sharedSshd().clientKey("ed25519"), std::nullopt));
    auto output = third->channel()->execute("echo two hops", &error);
    ASSERT_TRUE(output) << error;
    EXPECT_EQ(*output, "two hops\n");
    // Innermost first: each session here is carried by the one disconnected after it.
    third->disconnect();
    second->disconnect();
    first->disconnect();
    EXPECT_TRUE(tunnelsGone());
}

TEST(JumpHost, LosingTheJumpConnectionFailsInnerOperationsCleanly) {
    enum class Loss { KilledServerSide, Disconnect, DisconnectThroughHook };
    struct Case {
        const char* name;
        Loss loss;
    };
    // The inner server stays up through every case, so a failure after the loss comes from the
    // tunnel and not from the target.
    SshdServer inner;
    for (const auto& c : {Case{"jump server connection killed", Loss::KilledServerSide},
                          Case{"jump session disconnected", Loss::Disconnect},
                          Case{"jump session disconnected through the forwarding hook", Loss::DisconnectThroughHook}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own jump server, because the kill below hits every connection process
        // that server reports and would take unrelated sessions down on the shared one.
        SshdServer outerServer;
        auto jump = loggedIn(outerServer);
        auto session = sessionFor(inner);
        ASSERT_TRUE(TzSSHJumpHost::connectSession(session, jump));
        ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, inner.clientKey("ed25519"), std::nullopt));
        // A command that succeeds first shows the tunnel carried traffic before it was lost.
        ASSERT_TRUE(session->channel()->execute("true"));

        if (c.loss == Loss::KilledServerSide) {
            // SIGKILL leaves the server process no chance to send an SSH disconnect message; the
            // client only sees its TCP connection end.
            for (pid_t pid : outerServer.connectionPids()) ::kill(pid, SIGKILL);
        } else {
            if (c.loss == Loss::DisconnectThroughHook) {
                // The guard lives only until the closing brace, so the lock is released again
                // before disconnect() is called.
                core::SessionLock guard(*jump);
                detail::closeForwardingOf(*jump);
            }
            jump->disconnect();
        }

        // Runs on another thread so that the time the calls take can be checked. The result is
        // false only if the command and the SFTP connect both fail.
        auto attempt = std::async(std::launch::async, [&] {
            ErrorInfo error;
            auto output = session->channel()->execute("echo after", &error);
            const bool sftpWorks = session->sftp()->connect();
            return output.has_value() || sftpWorks;
        });
        ASSERT_EQ(attempt.wait_for(std::chrono::duration<double>(scaledSeconds(30))), std::future_status::ready);
        EXPECT_FALSE(attempt.get());
        session->disconnect();
        EXPECT_FALSE(session->isConnected());
        EXPECT_TRUE(tunnelsGone());
        // In the two disconnect cases this is the second call on the same session, so disconnect()
        // has to accept being repeated.
        jump->disconnect();
    }
}

TEST(JumpHost, TunnelFailuresFillTheErrorRecord) {
    auto jump = loggedIn(sharedSshd());
    auto notLoggedIn = sessionFor(sharedSshd());
    // Connected but not authenticated: a TCP connection and key exchange alone must not be enough
    // for a jump session.
    ASSERT_TRUE(notLoggedIn->connect());
    auto closedPort = TzSSHSession::create("127.0.0.1", freeLoopbackPort(), currentUserName());
    // Two cases can share this session because neither attempt gets as far as connecting it.
    auto target = sessionFor(sharedSshd());
    struct Case {
        const char* name;
        std::shared_ptr<TzSSHSession> session;
        std::shared_ptr<TzSSHSession> jump;
        long code;
    };
    const Case cases[] = {
        {"jump not logged in", target, notLoggedIn, TzSSHForwardErrorSessionNotReady},
        {"no jump session", target, nullptr, TzSSHForwardErrorSessionNotReady},
        {"nothing listens at the target", closedPort, jump, TzSSHForwardErrorChannelFailed},
        {"a session as its own jump host", jump, jump, TzSSHForwardErrorInvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorInfo error;
        EXPECT_FALSE(TzSSHJumpHost::connectSession(c.session, c.jump, 10.0, &error));
        EXPECT_EQ(error.domain, "TzSSH");
        EXPECT_EQ(error.code, c.code);
        // In the case where both are the same session it is the logged-in jump session, which
        // rightly stays connected.
        if (c.session != c.jump) {
            EXPECT_FALSE(c.session->isConnected());
        }
    }
    EXPECT_TRUE(tunnelsGone());
    // A refused tunnel leaves the jump session usable.
    auto output = jump->channel()->execute("echo ok");
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "ok\n");
    jump->disconnect();
    notLoggedIn->disconnect();
}

}  // namespace
