// The binary-safe command call (runCommand) against the fixture's sshd.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <tzssh/TzSSH.h>

#include "integration/channel/ChannelSupport.h"
#include "support/LogCapture.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// Copies by iterator, so zero bytes inside the string are kept. The caller must build such a
// string with an explicit length, as in std::string("x\0y", 3), or it ends at the first zero.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Gives repeat * 256 bytes, so everyByte(4) is 1024 bytes long. The inner counter is an int
// because an 8-bit one would wrap at 255 and never end the loop.
std::vector<std::uint8_t> everyByte(std::size_t repeat) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < repeat; ++i)
        for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
    return bytes;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own logged-in session
// and can disconnect or cancel it without disturbing the others.
class CommandResultTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = loggedInSession();
        ASSERT_TRUE(session) << sharedSshd().log();
        channel = session->channel();
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp failed, and then there is no session.
        if (session) session->disconnect();
    }
    std::shared_ptr<TzSSHSession> session;
    std::shared_ptr<TzSSHChannel> channel;
};

}  // namespace

// Bytes in, bytes out: every byte value through standard input, out of both outputs, with the
// status or the signal; lastResponse is left alone.
TEST_F(CommandResultTest, BytesGoThroughBothWaysWithStatusAndSignal) {
    const auto all = everyByte(4);
    // Just over 3 MiB and not a round size. With `cat` the output comes back while input is still
    // being sent, so a call that wrote everything before reading would stall once the buffers
    // between the two sides were full.
    const auto big = randomBytes(3 * 1024 * 1024 + 11, 5);
    channel->setLastResponse(std::string("untouched"));
    // Expected outcome per command. Status and signal exclude each other: `kill -TERM $$` gives
    // the signal "TERM" and no status. In "input left unread" the command quits after 3 bytes, and
    // the call must still deliver those bytes and status 2.
    const struct {
        const char* name;
        std::string command;
        std::vector<std::uint8_t> input;
        std::vector<std::uint8_t> output, error;
        std::optional<int> status;
        std::optional<std::string> signal;
    } cases[] = {
        {"every byte value, echoed", "cat", all, all, {}, 0, std::nullopt},
        {"every byte value to standard error", "cat >&2; exit 4", all, {}, all, 4, std::nullopt},
        {"3 MiB echoed while they are sent", "cat", big, big, {}, 0, std::nullopt},
        {"no input: end of file at once", "cat; printf 'x\\0y'", {}, bytesOf(std::string("x\0y", 3)), {}, 0, std::nullopt},
        {"input left unread", "head -c 3; exit 2", big, bytesOf(std::string(big.begin(), big.begin() + 3)), {}, 2,
         std::nullopt},
        {"a signal", "kill -TERM $$", {}, {}, {}, std::nullopt, "TERM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with a marker so that the comparison after the call shows that success leaves the
        // caller's record alone.
        ErrorInfo error = untouchedRecord();
        auto result = channel->runCommand(c.command, c.input, &error, scaledSeconds(60));
        ASSERT_TRUE(result) << error;
        EXPECT_EQ(error, untouchedRecord());
        EXPECT_EQ(result->output.size(), c.output.size());
        EXPECT_TRUE(result->output == c.output);
        EXPECT_TRUE(result->error == c.error);
        EXPECT_EQ(result->exitStatus, c.status);
        EXPECT_EQ(result->exitSignal, c.signal);
        EXPECT_EQ(channel->lastExitStatus(), c.status);
        EXPECT_EQ(channel->lastExitSignal(), c.signal);
        // The same channel object runs all the cases, so each command must leave it closed and
        // ready for the next.
        EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
    }
    EXPECT_EQ(channel->lastResponse(), "untouched");
}

// Callbacks get every chunk in order instead of the result; one that says stop ends the call
// at once with code 90, one that throws too.
TEST_F(CommandResultTest, CallbacksStreamBothOutputsAndMayStopTheCommand) {
    std::string out, err;
    ErrorInfo error = untouchedRecord();
    auto result = channel->runCommand(
        "head -c 2000000 /dev/zero | tr '\\0' o; echo done; echo e >&2", {}, &error, scaledSeconds(30),
        [&](std::span<const std::uint8_t> chunk) {
            out.append(chunk.begin(), chunk.end());
            return true;
        },
        [&](std::span<const std::uint8_t> chunk) {
            err.append(chunk.begin(), chunk.end());
            return true;
        });
    ASSERT_TRUE(result) << error;
    // Output handed to a callback is not collected a second time in the result.
    EXPECT_TRUE(result->output.empty());
    EXPECT_TRUE(result->error.empty());
    // `tr` turns the zero bytes into "o", so exactly 2000005 bytes must arrive, with "done" last.
    // A lost, repeated or reordered chunk would change the string.
    EXPECT_EQ(out, std::string(2000000, 'o') + "done\n");
    EXPECT_EQ(err, "e\n");
    EXPECT_EQ(result->exitStatus, 0);

    for (const bool throwing : {false, true}) {
        SCOPED_TRACE(throwing ? "throws" : "says stop");
        int calls = 0;
        const auto start = std::chrono::steady_clock::now();
        error = untouchedRecord();
        // `yes` writes without end, so it is the callback that has to finish this call.
        result = channel->runCommand("yes", {}, &error, 0.0, [&](std::span<const std::uint8_t>) -> bool {
            // Lets two chunks pass and stops at the third. The count must still be 3 afterwards,
            // which shows that no chunk is delivered after the stop.
            if (++calls == 3) {
                if (throwing) throw std::runtime_error("enough");
                return false;
            }
            return true;
        });
        // A stopped command still returns a result, with the reason in the error record and no
        // exit status.
        ASSERT_TRUE(result);
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(error.code, TzSSHCommandErrorStopped) << error;
        EXPECT_EQ(result->exitStatus, std::nullopt);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), scaledSeconds(5));
        EXPECT_EQ(channel->runCommand("echo after")->output, bytesOf("after\n")) << "the session goes on";
    }
}

TEST_F(CommandResultTest, TimeOutGivesWhatCameAndFailuresGiveNothing) {
    ErrorInfo error;
    // The limit of 1.5 seconds falls within the 10 second sleep, so the first line has arrived and
    // the command has not ended.
    auto result = channel->runCommand("echo begun; sleep 10", {}, &error, 1.5);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, bytesOf("begun\n"));
    EXPECT_EQ(error.code, TzSSHChannelErrorTimeout);
    EXPECT_EQ(result->exitStatus, std::nullopt);

    // Never connected, so no channel can be opened. That gives no result at all, in contrast to
    // the time-out above, where a partial result comes with the error.
    auto unconnected = TzSSHSession::create(std::string("127.0.0.1"), 22, std::string("nobody"));
    error = untouchedRecord();
    EXPECT_FALSE(unconnected->channel()->runCommand("true", {}, &error));
    EXPECT_EQ(error.code, TzSSHChannelErrorAllocationFailed);
    unconnected->disconnect();
}

// Sixteen channel objects of one session run commands at once from sixteen threads, each with
// input of its own: every result is whole and its own.
TEST_F(CommandResultTest, SixteenCommandsInParallelOverOneConnection) {
    constexpr int kThreads = 16, kRounds = 4;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while the threads start. The other
        // captures are references, which stay valid because all threads are joined before the
        // function returns.
        threads.emplace_back([&, t] {
            auto own = TzSSHChannel::create(session);
            for (int round = 0; round < kRounds; ++round) {
                // Size and second argument differ between threads, so mixed-up data cannot pass:
                // thread 3 in round 2 sends 204803 bytes made with 302.
                const auto input = randomBytes(200 * 1024 + static_cast<std::size_t>(t), static_cast<std::uint32_t>(t * 100 + round));
                ErrorInfo error;
                auto result = own->runCommand("cat; printf " + std::to_string(t) + " >&2; exit " + std::to_string(t),
                                              input, &error, scaledSeconds(60));
                // Input, standard error and exit status all carry the thread's own mark. Thread 3
                // must get its input back, "3" on standard error and status 3.
                const bool whole = result && result->output == input &&
                                   result->error == bytesOf(std::to_string(t)) && result->exitStatus == t;
                if (whole) ++good;
                EXPECT_TRUE(whole) << "thread " << t << " round " << round << ": " << error;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), kThreads * kRounds);
}

// A cancel from another thread ends a running command promptly: the result keeps what came
// until then, with the "cancelled" record.
TEST_F(CommandResultTest, CancelKeepsWhatCameWithTheCancelledRecord) {
    ErrorInfo error;
    std::optional<TzSSHCommandResult> result;
    // Written by the canceller and read here without a lock, which is sound only because the read
    // comes after join().
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
        // One second in, the command has printed its first part and is in the 8 second sleep, so
        // "second-part" must be missing from the result.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cancelledAt = std::chrono::steady_clock::now();
        session->cancel();
    });
    result = channel->runCommand("echo first-part; sleep 8; echo second-part", bytesOf("unread"), &error);
    // Taken before join() so that waiting for the other thread does not count towards the measured
    // time.
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_LT(std::chrono::duration<double>(returned - cancelledAt).count(), scaledSeconds(1.5));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output, bytesOf("first-part\n"));
    EXPECT_EQ(result->exitStatus, std::nullopt);
    EXPECT_EQ(error.code, TzSSHSessionErrorCancelled) << error;
    EXPECT_EQ(error.description, "cancelled");
}

// The connection ends (and a new one starts) while a callback runs: the command fails with
// the connection's code, whatever the callback answers, and the new connection is untouched.
TEST_F(CommandResultTest, ConnectionReplacedDuringACallbackFailsTheCommand) {
    auto own = TzSSHChannel::create(session);
    for (const bool goOn : {false, true}) {
        SCOPED_TRACE(goOn ? "the callback goes on" : "the callback says stop");
        ErrorInfo error = untouchedRecord();
        // The "x" triggers the callback, which replaces the connection while the command is still
        // in its sleep. Even an answer of false must then give the connection's code and no
        // result, not the "stopped" outcome of a callback that merely ends the command.
        auto result = own->runCommand("echo x; sleep 5", {}, &error, scaledSeconds(30),
                                      [&](std::span<const std::uint8_t>) {
                                          session->disconnect();
                                          EXPECT_TRUE(session->connect());
                                          EXPECT_TRUE(session->authenticateByPublicKey(
                                              std::nullopt, sharedSshd().clientKey("ed25519"), std::nullopt));
                                          return goOn;
                                      });
        EXPECT_FALSE(result);
        EXPECT_EQ(error.code, TzSSHChannelErrorAllocationFailed) << error;
        // The channel object outlives the connection it was used on: the same `own` opens its next
        // command on the new one.
        EXPECT_EQ(own->runCommand("echo after")->output, bytesOf("after\n")) << "the new connection works";
    }
}
