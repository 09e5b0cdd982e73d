// Several channel objects (and an SFTP client) of one session used from several threads at
// once: each operation runs in the blocking mode it set, whatever the others do meanwhile.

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

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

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
