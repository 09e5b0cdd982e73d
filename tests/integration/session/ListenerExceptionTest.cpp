// Listener methods the library calls where an exception must not go on: it is caught, logged
// and counts as the listener's refusal.

#include <gtest/gtest.h>

#include <stdexcept>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/ScriptedServer.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

class Throwing : public TzSSHSessionDelegate {
public:
    bool sessionShouldConnectToHostWithFingerprint(TzSSHSession&, const std::optional<std::string>&) override {
        throw std::runtime_error("fingerprint listener broke");
    }
    void sessionDidDisconnectWithError(TzSSHSession&, const ErrorInfo&) override {
        ++disconnects;
        throw std::runtime_error("disconnect listener broke");
    }
    int disconnects = 0;
};

}  // namespace

TEST(ListenerExceptions, ThrowingFingerprintListenerRefusesTheHost) {
    auto& server = sharedSshd();
    auto listener = std::make_shared<Throwing>();
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    session->setDelegate(listener);
    LogCapture logs;
    EXPECT_FALSE(session->connect());
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(session->rawSession(), nullptr);
    EXPECT_TRUE(logs.contains("An exception thrown by sessionShouldConnectToHostWithFingerprint was caught and ignored"))
        << logs.dump();
    EXPECT_TRUE(logs.contains("Fingerprint refused, aborting connection...")) << logs.dump();
}

// The notice of a server's disconnect message runs where the lock is let go of, in a
// destructor: a throw there used to end the process.
TEST(ListenerExceptions, ThrowingDisconnectListenerStillLeavesTheSessionDisconnected) {
    ScriptedServer server("disconnect", {{"reason", "11"}, {"text", "bye"}});
    auto listener = std::make_shared<Throwing>();
    auto session = TzSSHSession::create(server.host(), server.port(), std::string("alice"));
    ASSERT_TRUE(session->connect()) << server.log();
    session->setDelegate(listener);
    LogCapture logs;
    EXPECT_FALSE(session->supportedAuthenticationMethods());
    EXPECT_EQ(listener->disconnects, 1) << logs.dump();
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(session->rawSession(), nullptr);
    EXPECT_TRUE(logs.contains("An exception thrown by sessionDidDisconnectWithError was caught and ignored"))
        << logs.dump();
    EXPECT_TRUE(logs.contains("Disconnected"));
}
