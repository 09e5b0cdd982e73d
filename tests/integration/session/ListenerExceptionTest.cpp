// Listener methods the library calls where an exception must not go on: it is caught, logged
// and counts as the listener's refusal.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/ScriptedServer.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// Throws from both session callbacks. The disconnect callback counts before it throws, so a test
// can tell that it was called once even though it never returns normally.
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
    // The scripted server sends a disconnect message with reason 11 and the text "bye" once the
    // session is connected.
    ScriptedServer server("disconnect", {{"reason", "11"}, {"text", "bye"}});
    auto listener = std::make_shared<Throwing>();
    auto session = TzSSHSession::create(server.host(), server.port(), std::string("alice"));
    ASSERT_TRUE(session->connect()) << server.log();
    // Set only after connect has succeeded, because this listener's fingerprint callback would
    // refuse the host.
    session->setDelegate(listener);
    LogCapture logs;
    // The disconnect message is met during this call, so the notice and its exception have both
    // happened by the time it returns, and the count can be read without waiting.
    EXPECT_FALSE(session->supportedAuthenticationMethods());
    EXPECT_EQ(listener->disconnects, 1) << logs.dump();
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(session->rawSession(), nullptr);
    EXPECT_TRUE(logs.contains("An exception thrown by sessionDidDisconnectWithError was caught and ignored"))
        << logs.dump();
    EXPECT_TRUE(logs.contains("Disconnected"));
}

namespace {

// Throws for the first prompt only and answers the second. This shows that one failed answer does
// not spoil those that follow in the same login.
class ThrowingPrompts : public TzSSHSessionDelegate {
public:
    std::optional<std::string> sessionKeyboardInteractiveRequest(TzSSHSession&, const std::string& prompt) override {
        if (prompt == "First: ") throw std::runtime_error("prompt listener broke");
        return std::string("two");
    }
};

// Throws from each callback it overrides, but records what it was given first, so the test can see
// which calls arrived.
class ThrowingChannelListener : public TzSSHChannelDelegate {
public:
    void channelDidReadData(TzSSHChannel&, const std::string& text) override {
        // The guard is released while the exception unwinds, so the next read can take the mutex
        // again.
        std::lock_guard lock(mutex);
        output += text;
        throw std::runtime_error("data listener broke");
    }
    void channelDidReadRawData(TzSSHChannel&, std::span<const std::uint8_t>) override {
        throw std::runtime_error("raw data listener broke");
    }
    void channelShellDidClose(TzSSHChannel&) override {
        // Set before the throw, since nothing after it would run and the test polls this flag.
        closed = true;
        throw std::runtime_error("close listener broke");
    }
    std::mutex mutex;
    std::string output;
    // Written on the reader's thread and polled by the test without the mutex, hence atomic.
    std::atomic<bool> closed{false};
};

}  // namespace

// Called by libssh2 from inside the login: the throw must not reach libssh2's C frames.
TEST(ListenerExceptions, ThrowingKeyboardInteractiveListenerAnswersEmptyForThatPrompt) {
    // The bar separates entries: "First: " and "Second: " are asked, and "|two" expects an empty
    // answer followed by "two". The login therefore succeeds only if the throwing prompt is
    // answered with an empty string and the second with the listener's text.
    ScriptedServer server("kbdint", {{"prompts", "First: |Second: "}, {"answers", "|two"}});
    auto listener = std::make_shared<ThrowingPrompts>();
    auto session = TzSSHSession::create(server.host(), server.port(), std::string("tester"));
    session->setDelegate(listener);
    ASSERT_TRUE(session->connect()) << server.log();
    LogCapture logs;
    EXPECT_TRUE(session->authenticateByKeyboardInteractive()) << logs.dump() << server.log();
    EXPECT_TRUE(logs.contains("An exception thrown by the keyboard-interactive responder was caught and ignored"))
        << logs.dump();
    session->disconnect();
}

// The shell's listener runs on the reader's worker: a throw there would end the process.
TEST(ListenerExceptions, ThrowingShellListenerLeavesTheReaderRunningAndTheCloseDelivered) {
    auto session = loggedInSession();
    ASSERT_TRUE(session);
    auto channel = TzSSHChannel::create(session);
    auto listener = std::make_shared<ThrowingChannelListener>();
    channel->setDelegate(listener);
    LogCapture logs;
    ASSERT_TRUE(channel->startShell());
    // The trailing exit makes the shell end by itself, which brings about the close callback
    // without a call from the test.
    ASSERT_TRUE(channel->write("echo first-line; echo second-line; exit\n"));
    // The close listener's throw is caught and logged on the reader's thread after it set `closed`.
    const std::string closeCaught = "An exception thrown by channelShellDidClose was caught and ignored";
    // Polls for at most 200 x 50 ms = 10 s. It waits for the log line as well as the flag, because
    // the flag is set before the exception has been caught and logged.
    for (int i = 0; i < 200 && !(listener->closed && logs.contains(closeCaught)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(listener->closed) << logs.dump();
    {
        // The reader may still hold or want the string, so it is read under the listener's mutex,
        // in a scope of its own to let go of it early.
        std::lock_guard lock(listener->mutex);
        EXPECT_NE(listener->output.find("second-line"), std::string::npos) << "every read after a throw is delivered";
    }
    // Text and raw data go to separate callbacks, and each one's exception must be caught on its
    // own: a throw from one may not keep the other from being called.
    for (const char* what : {"channelDidReadData", "channelDidReadRawData", "channelShellDidClose"})
        EXPECT_TRUE(logs.contains(std::string("An exception thrown by ") + what + " was caught and ignored")) << what;
    session->disconnect();
}
