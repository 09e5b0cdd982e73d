// Several channel objects (and an SFTP client) of one session used from several threads at
// once: each operation runs in the blocking mode it set, whatever the others do meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <tzssh/TzSSH.h>

#include "integration/channel/ChannelSupport.h"
#include "support/LogCapture.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

// While a command with a time-out waits on the socket, other threads open and close channels,
// copy a file by SCP and ask SFTP questions on the same session, each of which wants blocking
// mode: the command must still read non-blocking (else it sits inside libssh2 with the lock
// until the command prints), and no SFTP call may be refused as if a shell were open.
TEST(SharedSession, TimedCommandKeepsItsModeWhileOtherThreadsUseTheSessionBlocking) {
    auto session = loggedInSession();
    ASSERT_TRUE(session) << sharedSshd().log();
    auto command = TzSSHChannel::create(session);
    auto other = TzSSHChannel::create(session);
    auto sftp = TzSFTP::connectWithSession(session);
    ASSERT_TRUE(sftp->isConnected());
    TempDir dir;
    writeFile(dir.file("small"), "small file");

    LogCapture logs;
    std::atomic<bool> running{true};
    std::atomic<int> sftpAnswers{0}, sftpFailures{0}, otherRounds{0};
    std::thread opener([&] {
        for (int i = 0; running; ++i) {
            if (i % 2 == 0) {
                other->openChannel();
                other->closeChannel();
            } else {
                other->uploadFile(dir.file("small"), dir.file("copy"));
            }
            ++otherRounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread asker([&] {
        while (running) {
            if (sftp->fileExistsAtPath(dir.file("small")))
                ++sftpAnswers;
            else
                ++sftpFailures;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    ErrorInfo error = untouchedRecord();
    const auto start = std::chrono::steady_clock::now();
    auto output = command->execute("echo begun; sleep 10; echo late", &error, 2.0);
    const double elapsed = secondsSince(start);
    running = false;
    opener.join();
    asker.join();

    EXPECT_EQ(output, "begun\n");
    EXPECT_EQ(error.code, TzSSHChannelErrorTimeout) << error;
    EXPECT_LT(elapsed, 2.0 + scaledSeconds(2.0));
    EXPECT_GT(otherRounds.load(), 0);
    EXPECT_GT(sftpAnswers.load(), 0);
    EXPECT_EQ(sftpFailures.load(), 0) << logs.dump();
    EXPECT_FALSE(logs.containsFragment("SFTP operation refused")) << logs.dump();

    // A shell that really is open still makes SFTP refuse, and only while it is open.
    ASSERT_TRUE(other->startShell());
    EXPECT_FALSE(sftp->fileExistsAtPath(dir.file("small")));
    EXPECT_TRUE(logs.containsFragment("SFTP operation refused")) << logs.dump();
    other->closeShell();
    EXPECT_TRUE(sftp->fileExistsAtPath(dir.file("small")));
    session->disconnect();
}

// A command that another thread's job on the same channel object interrupts is closed without
// waiting for it to end: sshd answers that close only once the command has ended, and the wait
// would hold the session lock, so a timed command on another channel overran its time-out.
TEST(SharedSession, InterruptedCommandIsClosedWithoutHoldingTheSessionForItsEnd) {
    auto session = loggedInSession();
    ASSERT_TRUE(session) << sharedSshd().log();
    auto sharedChannel = TzSSHChannel::create(session);
    auto other = TzSSHChannel::create(session);
    const auto sleeps = [] {
        int n = 0;
        for (const auto& [pid, name] : processesBelow(sharedSshd().pid())) n += name == "sleep";
        return n;
    };
    const auto waitForSleeps = [&](int count) {
        const auto start = std::chrono::steady_clock::now();
        while (sleeps() < count && secondsSince(start) < scaledSeconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return sleeps() >= count;
    };
    const int before = sleeps();

    ErrorInfo interruptedError = untouchedRecord();
    std::optional<std::string> interrupted = "not returned";
    std::thread first([&] { interrupted = sharedChannel->execute("sleep 8", &interruptedError); });
    ASSERT_TRUE(waitForSleeps(before + 1));

    ErrorInfo timedError = untouchedRecord();
    std::optional<std::string> timed;
    double timedSeconds = 0;
    std::thread timedCommand([&] {
        const auto start = std::chrono::steady_clock::now();
        timed = other->execute("echo begun; sleep 8", &timedError, 2.0);
        timedSeconds = secondsSince(start);
    });
    ASSERT_TRUE(waitForSleeps(before + 2));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sharedChannel->execute("echo next"), "next\n");
    const double nextSeconds = secondsSince(start);
    first.join();
    timedCommand.join();

    EXPECT_FALSE(interrupted) << *interrupted;
    EXPECT_EQ(interruptedError.code, TzSSHChannelErrorResponseFailed) << interruptedError;
    EXPECT_LT(nextSeconds, scaledSeconds(2.0));
    EXPECT_EQ(timed, "begun\n");
    EXPECT_EQ(timedError.code, TzSSHChannelErrorTimeout) << timedError;
    EXPECT_LT(timedSeconds, 2.0 + scaledSeconds(1.5));
    session->disconnect();
}

// A timed command whose wait ends at its deadline gets the lock back only when another thread
// lets go of it (here an SCP progress callback, which runs with the lock held), after the
// command has ended: that is still a time-out, not a success read late (found by the stress test).
TEST(SharedSession, TimedCommandThatGetsTheLockBackLateStillTimesOut) {
    auto session = loggedInSession();
    ASSERT_TRUE(session) << sharedSshd().log();
    TempDir dir;
    writeFile(dir.file("small"), "small file");
    const auto sleeps = [] {
        int n = 0;
        for (const auto& [pid, name] : processesBelow(sharedSshd().pid())) n += name == "sleep";
        return n;
    };
    const std::string line = "echo begun; sleep 2; echo late";
    struct Call {
        const char* name;
        std::function<std::optional<std::string>(TzSSHChannel&, ErrorInfo&)> run;
    } calls[] = {
        {"execute", [&](TzSSHChannel& c, ErrorInfo& e) { return c.execute(line, &e, 1.0); }},
        {"runCommand",
         [&](TzSSHChannel& c, ErrorInfo& e) -> std::optional<std::string> {
             auto result = c.runCommand(line, {}, &e, 1.0);
             if (!result) return std::nullopt;
             return std::string(result->output.begin(), result->output.end());
         }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        auto command = TzSSHChannel::create(session);
        auto other = TzSSHChannel::create(session);
        const int before = sleeps();
        ErrorInfo error = untouchedRecord();
        std::optional<std::string> output;
        std::thread timed([&] { output = call.run(*command, error); });
        const auto start = std::chrono::steady_clock::now();
        while (sleeps() <= before && secondsSince(start) < scaledSeconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool held = false;
        // Holds the session past the command's deadline and past its end.
        EXPECT_TRUE(other->uploadFile(dir.file("small"), dir.file("copy"), [&](std::uint64_t) {
            if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            held = true;
            return true;
        }));
        timed.join();

        EXPECT_TRUE(held);
        EXPECT_EQ(error.code, TzSSHChannelErrorTimeout) << error << " output " << testing::PrintToString(output);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->rfind("begun\n", 0), 0u) << *output;
        EXPECT_FALSE(command->lastExitStatus()) << "a timed-out command leaves no exit status";
    }
    session->disconnect();
}

// A command whose channel another thread takes over while the command has let go of the lock
// (waiting on the socket, or in its output callback) gives up; it must leave the session in the
// mode the other thread's job left, not in its own non-blocking one (with no shell open, SFTP
// then refused to run as if one were).
TEST(SharedSession, CommandGivenUpAfterItsChannelWasTakenLeavesTheSessionAsTheTakerLeftIt) {
    auto session = loggedInSession();
    ASSERT_TRUE(session) << sharedSshd().log();
    auto sftp = TzSFTP::connectWithSession(session);
    ASSERT_TRUE(sftp->isConnected());
    TempDir dir;
    writeFile(dir.file("small"), "small file");
    const auto sleeping = [] {
        for (const auto& [pid, name] : processesBelow(sharedSshd().pid()))
            if (name == "sleep") return true;
        return false;
    };
    // Takes the channel object's one slot: the command's channel is closed under it.
    const auto takeOver = [](TzSSHChannel& channel) {
        EXPECT_TRUE(channel.openChannel());
        channel.closeChannel();
    };

    struct Case {
        const char* where;
        bool inCallback;
    };
    for (const Case c : {Case{"waiting on the socket", false}, Case{"in its output callback", true}}) {
        SCOPED_TRACE(c.where);
        auto sharedChannel = TzSSHChannel::create(session);
        ErrorInfo error = untouchedRecord();
        bool returned = true;
        std::thread command;
        if (c.inCallback) {
            command = std::thread([&] {
                auto result = sharedChannel->runCommand("echo begun; sleep 3", {}, &error, 0.0,
                                                        [&](std::span<const std::uint8_t>) {
                                                            std::thread other([&] { takeOver(*sharedChannel); });
                                                            other.join();
                                                            return true;
                                                        });
                returned = result.has_value();
            });
        } else {
            command = std::thread([&] { returned = sharedChannel->execute("sleep 3", &error).has_value(); });
            const auto start = std::chrono::steady_clock::now();
            while (!sleeping() && secondsSince(start) < scaledSeconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(sleeping());
            takeOver(*sharedChannel);
        }
        command.join();
        EXPECT_FALSE(returned);
        EXPECT_EQ(error.code, TzSSHChannelErrorResponseFailed) << error;

        LogCapture logs;
        EXPECT_TRUE(sftp->fileExistsAtPath(dir.file("small")));
        EXPECT_FALSE(logs.containsFragment("SFTP operation refused")) << logs.dump();
    }
    session->disconnect();
}
