// A server that stops answering (SIGSTOP on the processes of its connection): with the
// session's time-out set, every blocking operation gives up within that time-out and a small
// margin; without one it waits, and finishes once the server goes on.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "ReliabilitySupport.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

constexpr double kTimeout = 2;

class StoppedServer : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        if (HasFatalFailure()) return;
        writeFile(local.file("small.txt"), "small file\n");
        ASSERT_EQ(mkdir(local.file("folder").c_str(), 0755), 0);
        writeFile(local.file("folder/inside"), "x");
    }
    void TearDown() override {
        signalConnections(*server_, SIGCONT);
        if (session) session->disconnect();
        signalConnections(*server_, SIGKILL);
    }
    static std::function<void()> rescue() {
        return [] { signalConnections(*server_, SIGCONT); };
    }

    // Once the server goes on.
    void expectRecovery() { expectReconnects(); }

    TempDir local{"tzssh-stopped"};
};


struct StoppedCase {
    const char* name;
    bool needsSftp;
    // Runs the operation; true when it reported failure.
    std::function<bool(TzSSHSession&, const TempDir&)> failed;
};

const StoppedCase kStoppedCases[] = {
    {"Exec", false, [](TzSSHSession& s, const TempDir&) { return !s.channel()->execute("echo hi"); }},
    {"Shell", false, [](TzSSHSession& s, const TempDir&) { return !s.channel()->startShell(); }},
    {"ScpUpload", false,
     [](TzSSHSession& s, const TempDir& d) { return !s.channel()->uploadFile(d.file("small.txt"), d.file("up.txt")); }},
    {"ScpDownload", false,
     [](TzSSHSession& s, const TempDir& d) {
         return !s.channel()->downloadFile(d.file("small.txt"), d.file("down.txt"));
     }},
    {"SftpConnect", false, [](TzSSHSession& s, const TempDir&) { return !s.sftp()->connect(); }},
    {"SftpRead", true, [](TzSSHSession& s, const TempDir& d) { return !s.sftp()->contentsAtPath(d.file("small.txt")); }},
    {"SftpWrite", true,
     [](TzSSHSession& s, const TempDir& d) {
         const std::string text = "written while stopped";
         return !s.sftp()->writeContents(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                          d.file("sftp-up.txt"));
     }},
    {"SftpListing", true,
     [](TzSSHSession& s, const TempDir& d) { return !s.sftp()->contentsOfDirectoryAtPath(d.file("folder")); }},
    {"SftpQuery", true, [](TzSSHSession& s, const TempDir& d) { return !s.sftp()->fileExistsAtPath(d.file("small.txt")); }},
};

void PrintTo(const StoppedCase& c, std::ostream* out) { *out << c.name; }

class StoppedServerWithTimeout : public StoppedServer, public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(StoppedServerWithTimeout, OperationFailsWithinTheTimeout) {
    const auto& c = GetParam();
    if (c.needsSftp) {
        ASSERT_TRUE(session->sftp()->connect());
    }
    session->setTimeout(kTimeout);
    ASSERT_EQ(session->timeout(), 2);
    LogCapture logs;
    StoppedConnections stopped(*server_);
    ASSERT_GT(stopped.count(), 0);
    auto run = runBounded(60, [&] { return c.failed(*session, local); }, rescue());
    std::printf("[ figures  ] %s against a stopped server: %.2f s (time-out %.0f s)\n", c.name, run.seconds, kTimeout);
    EXPECT_FALSE(run.overran);
    EXPECT_TRUE(run.value) << "reported success against a stopped server";
    // libssh2 measures its time-out on a clock of whole seconds: a call that starts just before
    // one ticks over gives up up to a second early (seen: 1.00 s of 2 on a busy machine).
    EXPECT_GE(run.seconds, (kTimeout - 1) * 0.9) << "gave up before the time-out";
    EXPECT_LT(run.seconds, kTimeout + scaledSeconds(1.5));
    EXPECT_FALSE(logs.messages().empty());
    stopped.resume();
    expectRecovery();
}

INSTANTIATE_TEST_SUITE_P(Operations, StoppedServerWithTimeout, ::testing::ValuesIn(kStoppedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a time-out, a blocking call waits for the server however long it takes, and then
// completes normally: stopping the server is no error.
TEST_F(StoppedServer, WithoutATimeoutOperationsWaitAndThenSucceed) {
    ASSERT_TRUE(session->sftp()->connect());
    ASSERT_EQ(session->timeout(), 0);
    StoppedConnections stopped(*server_);
    ASSERT_GT(stopped.count(), 0);
    std::optional<std::vector<std::uint8_t>> read;
    std::optional<std::string> output;
    std::thread resumer([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(kTimeout + 1));
        stopped.resume();
    });
    auto run = runBounded(
        60,
        [&] {
            read = session->sftp()->contentsAtPath(local.file("small.txt"));
            output = session->channel()->execute("echo after");
            return true;
        },
        rescue());
    resumer.join();
    EXPECT_FALSE(run.overran);
    EXPECT_GE(run.seconds, kTimeout + 1) << "did not wait for the stopped server";
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), "small file\n");
    EXPECT_EQ(output, "after\n");
}

// A command that is running when the server stops: the execution's own time-out ends it, and
// closing the channel afterwards waits no longer than the session's time-out.
TEST_F(StoppedServer, RunningCommandEndsAtItsOwnTimeout) {
    session->setTimeout(kTimeout);
    std::optional<StoppedConnections> stopped;
    std::thread stopper([&] {
        if (waitForProcess(*server_, "sleep")) stopped.emplace(*server_);
    });
    ErrorInfo error;
    std::optional<std::string> output;
    auto run = runBounded(
        60, [&] { output = session->channel()->execute("echo started; sleep 30", &error, 3.0); return true; }, rescue());
    stopper.join();
    ASSERT_TRUE(stopped && stopped->count() > 0);
    std::printf("[ figures  ] exec with a 3 s time-out against a stopped server: %.2f s\n", run.seconds);
    EXPECT_FALSE(run.overran);
    EXPECT_LT(run.seconds, 3 + kTimeout + scaledSeconds(1.5));
    EXPECT_EQ(error.code, TzSSHChannelErrorTimeout);
    EXPECT_EQ(error.description, "Connection timed out");
    stopped->resume();
    expectRecovery();
}

}  // namespace
