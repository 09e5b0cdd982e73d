// What connect does when its listener uses the session again while it is asked, and when the
// server never stops sending lines before its banner.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

class Reentering : public TzSSHSessionDelegate {
public:
    explicit Reentering(std::function<void(TzSSHSession&)> action) : action_(std::move(action)) {}
    bool sessionShouldConnectToHostWithFingerprint(TzSSHSession& session, const std::optional<std::string>&) override {
        if (calls++ == 0) action_(session);
        return true;
    }
    int calls = 0;

private:
    std::function<void(TzSSHSession&)> action_;
};

}  // namespace

TEST(ConnectReentry, ListenerThatDisconnectsOrConnectsAgainLeavesOneConsistentOutcome) {
    struct Case {
        const char* name;
        std::function<void(TzSSHSession&, bool& inner)> action;
        bool outerConnects;
        const char* logLine;
        std::optional<long> connectError;  ///< the outer connect's record, when it failed
    };
    const Case cases[] = {
        {"disconnect inside the listener ends the outer connect as failed",
         [](TzSSHSession& s, bool&) { s.disconnect(); }, false,
         "The session was disconnected while its listener was asked, aborting connection...",
         TzSSHSessionErrorDisconnectedMeanwhile},
        {"a connect inside the listener is refused and the outer one goes on",
         [](TzSSHSession& s, bool& inner) { inner = s.connect(); }, true,
         "Connect refused: the session is connecting already", std::nullopt},
    };
    auto& server = sharedSshd();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = TzSSHSession::create(server.host(), server.port(), server.user());
        bool inner = false;
        auto listener = std::make_shared<Reentering>([&](TzSSHSession& s) { c.action(s, inner); });
        session->setDelegate(listener);
        const int descriptors = openFileDescriptorCount();
        LogCapture logs;
        EXPECT_EQ(session->connect(), c.outerConnects) << logs.dump();
        EXPECT_FALSE(inner);
        EXPECT_EQ(listener->calls, 1);
        EXPECT_TRUE(logs.contains(c.logLine)) << logs.dump();
        EXPECT_EQ(session->isConnected(), c.outerConnects);
        EXPECT_EQ(session->rawSession() != nullptr, c.outerConnects);
        EXPECT_EQ(session->socket() >= 0, c.outerConnects);
        const auto record = session->lastConnectError();
        EXPECT_EQ(record ? std::optional(record->code) : std::nullopt, c.connectError);
        if (c.outerConnects) {
            EXPECT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt))
                << "the outer connection is the one in use";
        }
        session->disconnect();
        EXPECT_EQ(openFileDescriptorCount(), descriptors) << "no socket is left behind";
        listener->calls = 1;  // quiet from here on
        EXPECT_TRUE(session->connect()) << "the session connects again";
        session->disconnect();
    }
}

// libssh2 reads the lines before a banner one byte per call and never waits while bytes keep
// coming, so its own time-out never fires: the connect's time-out must bound the handshake. With
// pauses between the lines libssh2 waits, and counts its time-out in whole seconds from the
// handshake's start: it must still get its whole time.
TEST(ConnectReentry, EndlessLinesBeforeTheBannerEndWithinTheTimeout) {
    for (const int pauseMs : {0, 200}) {
        SCOPED_TRACE(pauseMs ? "a line every 0.2 s" : "lines without a pause");
        LoopbackListener listener;
        ASSERT_GT(listener.port(), 0);
        std::atomic<bool> stop{false};
        std::thread talker([&] {
            const int peer = ::accept(listener.fd(), nullptr, nullptr);
            const std::string line = "Not a banner, and not the last line either\r\n";
            // Ends by itself, so a connect that ignores its time-out fails the test instead of hanging it.
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaledSeconds(20.0));
            while (peer >= 0 && !stop && std::chrono::steady_clock::now() < end &&
                   ::send(peer, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
                if (pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
            if (peer >= 0) ::close(peer);
        });
        auto session = TzSSHSession::create("127.0.0.1", listener.port(), std::string("nobody"));
        LogCapture logs;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session->connectWithTimeout(3.0));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stop = true;
        session->disconnect();
        talker.join();
        EXPECT_LT(elapsed, 3.0 + scaledSeconds(2.0));
        EXPECT_GT(elapsed, 2.5) << "the handshake had its whole time";
        EXPECT_TRUE(logs.contains("Failure establishing SSH session"));
        const auto record = session->lastConnectError();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->code, TzSSHConnectErrorTimeout);
    }
}
