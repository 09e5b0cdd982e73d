// cancel() from another thread ends every blocking call of the session promptly, and the
// disconnect after it completes at once.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `call` on a thread, cancels the session after `after` seconds, and returns how long the
// call took after the cancel; a call still running `limit` seconds after it fails the test
// (then `rescue` unblocks it, so the binary does not hang).
double secondsAfterCancel(TzSSHSession& session, const std::function<void()>& call, double after, double limit,
                          const std::function<void()>& rescue) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread worker([&] {
        call();
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_all();
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(after));
    const auto cancelled = std::chrono::steady_clock::now();
    session.cancel();
    {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, std::chrono::duration<double>(limit), [&] { return finished; })) {
            ADD_FAILURE() << "the call still ran " << limit << " s after cancel()";
            lock.unlock();
            rescue();
        }
    }
    const double seconds = secondsSince(cancelled);
    worker.join();
    return seconds;
}


}  // namespace

// A command still running: execute returns with the "cancelled" record, and what the command
// had printed before is kept as lastResponse.
TEST(Cancel, RunningCommandReturnsCancelledWithTheOutputReadSoFar) {
    SshdServer server;
    auto session = loggedInSession(server);
    ASSERT_TRUE(session);
    auto channel = session->channel();
    std::optional<std::string> result = std::string("not run");
    ErrorInfo error;
    LogCapture logs;
    const double seconds = secondsAfterCancel(
        *session, [&] { result = channel->execute("echo first-part; sleep 8; echo second-part", &error); },
        1.0, scaledSeconds(3), [&] { server.signalConnections(SIGKILL); });
    EXPECT_LT(seconds, scaledSeconds(1.5));
    EXPECT_FALSE(result);
    EXPECT_EQ(error.domain, "TzSSH");
    EXPECT_EQ(error.code, TzSSHSessionErrorCancelled);
    EXPECT_EQ(error.description, "cancelled");
    EXPECT_EQ(error.userInfo["command"], "echo first-part; sleep 8; echo second-part");
    EXPECT_EQ(channel->lastResponse(), "first-part\n") << "the output read before the cancel";
    EXPECT_TRUE(session->isCancelled());

    const auto start = std::chrono::steady_clock::now();
    session->disconnect();
    EXPECT_LT(secondsSince(start), scaledSeconds(1.0)) << "disconnect after cancel waits for nothing";
    EXPECT_FALSE(session->isConnected());
    EXPECT_TRUE(logs.contains("Session cancelled")) << logs.dump();

    ASSERT_TRUE(session->connect()) << "a later connect starts afresh";
    EXPECT_FALSE(session->isCancelled());
    ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt));
    EXPECT_EQ(session->channel()->execute("echo again"), "again\n");
    session->disconnect();
}

TEST(Cancel, EveryBlockingCallReturnsPromptly) {
    struct Case {
        const char* name;
        // Makes the call that blocks (the server is stopped, or never speaks); true when it failed.
        std::function<bool(TzSSHSession&)> call;
        bool connectFirst;
        std::optional<long> connectRecord;  ///< the code the connect record must have
    };
    SshdServer server;
    LoopbackListener silent;
    LoopbackListener full(true);
    const Case cases[] = {
        {"a TCP connect without a time-out that is never answered",
         [&](TzSSHSession& s) {
             s.setPort(full.port());
             return !s.connectWithTimeout(0.0);
         },
         false, TzSSHSessionErrorCancelled},
        {"connect without a time-out to a server that never speaks",
         [&](TzSSHSession& s) {
             s.setPort(silent.port());
             return !s.connectWithTimeout(std::nullopt);
         },
         false, TzSSHSessionErrorCancelled},
        {"a login while the server is stopped",
         [](TzSSHSession& s) { return !s.authenticateByPublicKey(std::nullopt, "/nonexistent", std::nullopt); }, true,
         std::nullopt},
        {"an SFTP start while the server is stopped", [](TzSSHSession& s) { return !s.sftp()->connect(); }, true,
         std::nullopt},
        {"a shell start while the server is stopped", [](TzSSHSession& s) { return !s.channel()->startShell(); },
         true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = c.connectFirst ? loggedInSession(server)
                                      : TzSSHSession::create("127.0.0.1", server.port(), server.user());
        ASSERT_TRUE(session);
        if (c.connectFirst) server.signalConnections(SIGSTOP);
        bool failed = false;
        const double seconds = secondsAfterCancel(
            *session, [&] { failed = c.call(*session); }, 0.5, scaledSeconds(3),
            [&] { server.signalConnections(SIGKILL); });
        EXPECT_LT(seconds, scaledSeconds(1.5));
        EXPECT_TRUE(failed);
        if (c.connectRecord) {
            const auto record = session->lastConnectError();
            ASSERT_TRUE(record);
            EXPECT_EQ(record->code, *c.connectRecord);
            EXPECT_EQ(record->description, "cancelled");
        }
        const auto start = std::chrono::steady_clock::now();
        session->disconnect();
        EXPECT_LT(secondsSince(start), scaledSeconds(1.0));
        server.signalConnections(SIGKILL);
    }
}
