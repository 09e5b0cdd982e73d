// The server side of a live connection dies (SIGKILL on the per-connection sshd and
// everything below it) while an operation runs: the operation must fail within a few
// seconds with its failure value and a log line, and the same session object must
// disconnect and connect again afterwards.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "ReliabilitySupport.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// Big enough that socket buffers and libssh2's window cannot hold all of it.
constexpr std::size_t kTransferBytes = 32u << 20;

class ServerKilled : public FaultTest {
protected:
    void TearDown() override {
        if (session) session->disconnect();
        signalConnections(*server_, SIGKILL);
    }

    // Kills the server side now and notes when.
    void kill() {
        killedAt = std::chrono::steady_clock::now();
        killed = signalConnections(*server_, SIGKILL);
    }
    // The time from the kill to the operation's return.
    double secondsAfterKill(const Bounded<bool>& run, std::chrono::steady_clock::time_point startedAt) const {
        return run.seconds - std::chrono::duration<double>(killedAt - startedAt).count();
    }
    std::function<void()> rescue() {
        return [] { signalConnections(*server_, SIGKILL); };
    }

    void expectRecovery() {
        expectReconnects();
        if (!HasFatalFailure()) ++survived;
    }

    TempDir local{"tzssh-kill"};
    std::chrono::steady_clock::time_point killedAt;
    int killed = 0;

public:
    static int survived;
};

int ServerKilled::survived = 0;

// The bound on "within a few seconds".
double fewSeconds() { return scaledSeconds(5); }

TEST_F(ServerKilled, DuringExecTheCommandFailsWithAReadError) {
    LogCapture logs;
    std::thread killer([&] {
        if (waitForProcess(*server_, "sleep")) kill();
    });
    ErrorInfo error;
    std::optional<std::string> output = std::string("not run");
    const auto start = std::chrono::steady_clock::now();
    auto run = runBounded(
        60, [&] { output = session->channel()->execute("sleep 60", &error); return true; }, rescue());
    killer.join();
    ASSERT_GT(killed, 0) << "the command never started";
    EXPECT_FALSE(run.overran);
    EXPECT_LT(secondsAfterKill(run, start), fewSeconds());
    EXPECT_EQ(output, std::nullopt);
    EXPECT_EQ(error.domain, "TzSSH");
    EXPECT_EQ(error.code, TzSSHChannelErrorResponseFailed);
    EXPECT_EQ(error.userInfo["command"], "sleep 60");
    EXPECT_TRUE(logs.contains("Error fetching response from command")) << logs.dump();
    EXPECT_EQ(session->channel()->type(), TzSSHChannelTypeClosed);
    expectRecovery();
}

TEST_F(ServerKilled, DuringAShellTheReaderReportsTheClose) {
    LogCapture logs;
    auto watcher = std::make_shared<ShellWatcher>();
    auto channel = session->channel();
    channel->setDelegate(watcher);
    ASSERT_TRUE(channel->startShell());
    ASSERT_TRUE(channel->write("echo shell-$((6*7))\n"));
    ASSERT_TRUE(watcher->waitForOutput("shell-42", 20));
    kill();
    ASSERT_GT(killed, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(watcher->waitForClose(fewSeconds())) << logs.dump();
    EXPECT_LT(secondsSince(start), fewSeconds());
    EXPECT_EQ(watcher->closed(), 1);
    EXPECT_TRUE(logs.contains("Error received, closing channel...") || logs.contains("Host EOF received, closing channel..."))
        << logs.dump();
    EXPECT_TRUE(logs.contains("Shell source cancelled"));
    // The shell is gone: writing is refused at once.
    EXPECT_FALSE(channel->write("echo late\n"));
    EXPECT_TRUE(logs.contains("Shell required"));
    expectRecovery();
    EXPECT_EQ(watcher->closed(), 1);
}

TEST_F(ServerKilled, DuringAnScpUploadTheUploadFails) {
    const std::string source = local.file("upload.bin");
    const auto bytes = randomBytes(kTransferBytes, 11);
    writeFile(source, std::string(bytes.begin(), bytes.end()));
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    bool result = true;
    auto run = runBounded(
        60,
        [&] {
            result = session->channel()->uploadFile(source, local.file("uploaded.bin"), [&](std::uint64_t) {
                if (!killed) kill();
                return true;
            });
            return true;
        },
        rescue());
    ASSERT_GT(killed, 0);
    EXPECT_FALSE(run.overran);
    EXPECT_LT(secondsAfterKill(run, start), fewSeconds());
    EXPECT_FALSE(result);
    EXPECT_TRUE(logs.contains("Failed writing file")) << logs.dump();
    EXPECT_EQ(session->channel()->type(), TzSSHChannelTypeClosed);
    expectRecovery();
}

TEST_F(ServerKilled, DuringAnScpDownloadThePartialFileStaysAndTheDownloadFails) {
    const std::string remote = local.file("remote.bin");
    const auto bytes = randomBytes(kTransferBytes, 12);
    const std::string content(bytes.begin(), bytes.end());
    writeFile(remote, content);
    const std::string target = local.file("downloaded.bin");
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    bool result = true;
    std::uint64_t announced = 0;
    auto run = runBounded(
        60,
        [&] {
            result = session->channel()->downloadFile(remote, target, [&](std::uint64_t, std::uint64_t total) {
                announced = total;
                if (!killed) kill();
                return true;
            });
            return true;
        },
        rescue());
    ASSERT_GT(killed, 0);
    EXPECT_FALSE(run.overran);
    EXPECT_LT(secondsAfterKill(run, start), fewSeconds());
    EXPECT_FALSE(result);
    EXPECT_EQ(announced, kTransferBytes);
    EXPECT_TRUE(logs.contains("Failed to read SCP data")) << logs.dump();
    // What arrived is kept, byte for byte, and it is not the whole file.
    const std::string partial = readFile(target);
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), content.size());
    EXPECT_TRUE(partial == content.substr(0, partial.size()));
    expectRecovery();
}

TEST_F(ServerKilled, DuringAnSftpReadTheReadGivesNull) {
    const std::string remote = local.file("read.bin");
    const auto bytes = randomBytes(kTransferBytes, 13);
    writeFile(remote, std::string(bytes.begin(), bytes.end()));
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::vector<std::uint8_t>> result = std::vector<std::uint8_t>{};
    auto run = runBounded(
        60,
        [&] {
            result = sftp->contentsAtPath(remote, [&](std::uint64_t, std::uint64_t) {
                if (!killed) kill();
                return true;
            });
            return true;
        },
        rescue());
    ASSERT_GT(killed, 0);
    EXPECT_FALSE(run.overran);
    EXPECT_LT(secondsAfterKill(run, start), fewSeconds());
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(logs.containsFragment("Could not read file at path")) << logs.dump();
    expectRecovery();
}

TEST_F(ServerKilled, DuringAnSftpWriteTheWriteFails) {
    const auto bytes = randomBytes(kTransferBytes, 14);
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    bool result = true;
    auto run = runBounded(
        60,
        [&] {
            result = sftp->writeContents(bytes, local.file("written.bin"), [&](std::uint64_t) {
                if (!killed) kill();
                return true;
            });
            return true;
        },
        rescue());
    ASSERT_GT(killed, 0);
    EXPECT_FALSE(run.overran);
    EXPECT_LT(secondsAfterKill(run, start), fewSeconds());
    EXPECT_FALSE(result);
    EXPECT_TRUE(logs.containsFragment("libssh2_sftp_write failed (Error ")) << logs.dump();
    expectRecovery();
}

TEST_F(ServerKilled, DuringAnSftpListingTheListingGivesNull) {
    const std::string folder = local.file("many");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (int i = 0; i < 2000; ++i) writeFile(folder + "/entry-" + std::to_string(i), "");
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    LogCapture logs;
    // The server stops first, so the listing is surely waiting for it when it dies.
    StoppedConnections stopped(*server_);
    ASSERT_GT(stopped.count(), 0);
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill();
    });
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::vector<TzSFTPFile>> listing = std::vector<TzSFTPFile>{};
    auto run = runBounded(
        60, [&] { listing = sftp->contentsOfDirectoryAtPath(folder); return true; }, rescue());
    killer.join();
    ASSERT_GT(killed, 0);
    EXPECT_FALSE(run.overran);
    EXPECT_LT(secondsAfterKill(run, start), fewSeconds());
    EXPECT_EQ(listing, std::nullopt);
    EXPECT_TRUE(logs.containsFragment("Could not open directory at path " + folder)) << logs.dump();
    expectRecovery();
}

// The figure for the closing note.
class FaultCount : public ::testing::Environment {
public:
    void TearDown() override {
        std::printf("[ figures  ] server kills survived: %d\n", ServerKilled::survived);
    }
};
[[maybe_unused]] const auto* const kFaultCount = ::testing::AddGlobalTestEnvironment(new FaultCount);

}  // namespace
