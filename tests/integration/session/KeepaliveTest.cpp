// Keepalives while the caller is idle, and what a broken transport does to the session.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

class LossRecorder : public TzSSHSessionDelegate {
public:
    void sessionDidDisconnectWithError(TzSSHSession&, const ErrorInfo& error) override {
        std::lock_guard lock(mutex);
        errors.push_back(error);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return errors.size();
    }
    // Waits (bounded) for the first notice.
    bool told(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (count() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return count() > 0;
    }
    std::mutex mutex;
    std::vector<ErrorInfo> errors;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}


}  // namespace

// sshd (ClientAliveInterval 1, ClientAliveCountMax 1) drops a client that stays silent for two
// seconds, as the interop fault test shows. With the background keepalive the idle session
// stays up; and when its server goes away the worker notices without any call of the caller.
TEST(Keepalive, BackgroundKeepaliveKeepsAnIdleSessionUpAndNoticesWhenItsServerIsGone) {
    SshdServer server({.extraConfig = "ClientAliveInterval 1\nClientAliveCountMax 1"});
    auto session = loggedInSession(server);
    ASSERT_TRUE(session);
    auto recorder = std::make_shared<LossRecorder>();
    session->setDelegate(recorder);
    session->setKeepaliveInterval(1);
    session->setBackgroundKeepalive(true);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(session->channel()->execute("echo alive"), "alive\n");
    EXPECT_EQ(server.log().find("Timeout, client not responding"), std::string::npos) << server.log();
    EXPECT_EQ(recorder->count(), 0u);

    LogCapture logs;
    server.signalConnections(SIGKILL);
    ASSERT_TRUE(recorder->told(scaledSeconds(3))) << logs.dump();
    EXPECT_EQ(recorder->count(), 1u);
    EXPECT_EQ(recorder->errors.front().domain, "TzSSH");
    EXPECT_EQ(recorder->errors.front().code, TzSSHSessionErrorConnectionLost);
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(session->rawSession(), nullptr);
    EXPECT_TRUE(logs.contains("The connection to the server was lost: The server closed the connection")) << logs.dump();
}

// A healthy server answers the keepalives, so a long idle time is no silence; a stopped one
// answers nothing and is found within max(2, interval) x count seconds and one look.
TEST(Keepalive, BackgroundKeepaliveKeepsAnIdleHealthySessionAndFindsAStoppedServer) {
    SshdServer server;
    auto session = loggedInSession(server);
    ASSERT_TRUE(session);
    auto recorder = std::make_shared<LossRecorder>();
    session->setDelegate(recorder);
    session->setKeepaliveInterval(2);
    session->setKeepaliveCountMax(2);
    session->setBackgroundKeepalive(true);
    std::this_thread::sleep_for(std::chrono::seconds(7));  // beyond the 4 s of allowed silence
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(recorder->count(), 0u);
    ASSERT_EQ(session->channel()->execute("echo alive"), "alive\n") << "the unread answers did no harm";

    server.signalConnections(SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    const bool told = recorder->told(4 + 1 + scaledSeconds(4));
    const double seconds = secondsSince(stopped);
    server.signalConnections(SIGCONT);
    ASSERT_TRUE(told);
    EXPECT_GT(seconds, 2.0) << "a stopped server is given its allowed silence";
    EXPECT_EQ(recorder->errors.front().code, TzSSHSessionErrorConnectionLost);
    EXPECT_FALSE(session->isConnected());
    session->setBackgroundKeepalive(false);
}

TEST(Keepalive, SendKeepaliveSaysWhetherTheConnectionIsUp) {
    struct Case {
        const char* name;
        std::function<void(SshdServer&, TzSSHSession&)> before;
        bool up;
        long code;  ///< when not up
        bool listenerTold;
    };
    const Case cases[] = {
        {"healthy", [](SshdServer&, TzSSHSession&) {}, true, 0, false},
        {"server gone", [](SshdServer& s, TzSSHSession&) {
             s.signalConnections(SIGKILL);
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }, false, TzSSHSessionErrorConnectionLost, true},
        {"not connected", [](SshdServer&, TzSSHSession& s) { s.disconnect(); }, false, TzSSHSessionErrorNotConnected,
         false},
    };
    SshdServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = loggedInSession(server);
        ASSERT_TRUE(session);
        auto recorder = std::make_shared<LossRecorder>();
        session->setDelegate(recorder);
        c.before(server, *session);
        ErrorInfo error;
        EXPECT_EQ(session->sendKeepalive(&error), c.up);
        if (!c.up) {
            EXPECT_EQ(error.code, c.code);
        }
        EXPECT_EQ(recorder->count(), c.listenerTold ? 1u : 0u);
        EXPECT_EQ(session->isConnected(), c.up);
        if (c.up) {
            EXPECT_TRUE(session->sendKeepalive()) << "twice within the interval is no failure";
            EXPECT_EQ(session->channel()->execute("echo up"), "up\n");
        }
        session->disconnect();
    }
}
