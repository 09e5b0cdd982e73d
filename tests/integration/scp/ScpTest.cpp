#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

struct Login {
    std::shared_ptr<TzSSHSession> session;
    std::shared_ptr<TzSSHChannel> channel;
    ~Login() {
        if (session) session->disconnect();
    }
};

std::unique_ptr<Login> login() {
    auto& server = sharedSshd();
    auto result = std::make_unique<Login>();
    result->session = TzSSHSession::create(server.host(), server.port(), server.user());
    if (!result->session->connect() ||
        !result->session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt))
        return nullptr;
    result->channel = result->session->channel();
    return result;
}

std::string bytesText(std::size_t count, std::uint32_t seed) {
    auto bytes = randomBytes(count, seed);
    return std::string(bytes.begin(), bytes.end());
}

mode_t permissions(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 07777 + 1;
    return st.st_mode & 07777;
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

class ScopedHome {
public:
    explicit ScopedHome(const std::string& home) {
        if (const char* old = std::getenv("HOME")) previous_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~ScopedHome() {
        if (previous_)
            ::setenv("HOME", previous_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    std::optional<std::string> previous_;
};

// The state every transfer leaves behind, whatever its outcome.
void expectChannelClosed(TzSSHChannel& channel) {
    EXPECT_EQ(channel.channel(), nullptr);
    EXPECT_EQ(channel.type(), TzSSHChannelTypeClosed);
    if (auto raw = channel.session()->rawSession()) {
        EXPECT_EQ(libssh2_session_get_blocking(raw), 1);
    }
}

bool loggedAt(LogCapture& logs, std::uint64_t level, const std::string& text) {
    for (const auto& [entryLevel, message] : logs.entries())
        if (entryLevel == level && message == "TzSSH: " + text) return true;
    return false;
}

// Compares without printing megabytes of binary on failure.
::testing::AssertionResult holdsBytes(const std::string& path, const std::string& expected) {
    const std::string actual = readFile(path);
    if (actual == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " holds " << actual.size() << " bytes, expected "
                                         << expected.size() << (actual.size() == expected.size() ? " (different)" : "");
}

const char* const kFailureTexts[] = {"Can't read local file", "Unable to open SCP session", "Failed writing file",
                                     "Failed to read SCP data", "Failed to write to local file"};

}  // namespace

// ---- whole files, both ways ----

class ScpLargeFile : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ScpLargeFile, RoundTripsIntactWithStrictlyIncreasingProgress) {
    const std::uint64_t bufferSize = GetParam();
    auto login = ::login();
    ASSERT_TRUE(login);
    if (bufferSize != 0) login->channel->setBufferSize(bufferSize);
    const std::uint64_t pieceSize = login->channel->bufferSize();

    TempDir dir;
    const std::size_t size = 64 * 1024 * 1024;
    const std::string source = dir.file("source.bin"), remote = dir.file("remote.bin"), back = dir.file("back.bin");
    writeFile(source, bytesText(size, 42));
    const std::string hash = sha256File(source);

    std::vector<std::uint64_t> sent;
    ASSERT_TRUE(login->channel->uploadFile(source, remote, [&](std::uint64_t total) {
        sent.push_back(total);
        return true;
    }));
    expectChannelClosed(*login->channel);
    EXPECT_EQ(sha256File(remote), hash);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), size);
    for (std::size_t i = 1; i < sent.size(); ++i) ASSERT_LT(sent[i - 1], sent[i]) << "call " << i;
    // At least one call per piece read from the local file.
    EXPECT_GE(sent.size(), (size + pieceSize - 1) / pieceSize);

    std::vector<std::uint64_t> received;
    ASSERT_TRUE(login->channel->downloadFile(remote, back, [&](std::uint64_t got, std::uint64_t total) {
        EXPECT_EQ(total, size);
        EXPECT_LE(got - (received.empty() ? 0 : received.back()), pieceSize);
        received.push_back(got);
        return true;
    }));
    expectChannelClosed(*login->channel);
    EXPECT_EQ(sha256File(back), hash);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), size);
    for (std::size_t i = 1; i < received.size(); ++i) ASSERT_LT(received[i - 1], received[i]) << "call " << i;
}

INSTANTIATE_TEST_SUITE_P(Buffers, ScpLargeFile, ::testing::Values(std::uint64_t{0}, std::uint64_t{1024 * 1024}),
                         [](const auto& info) { return info.param == 0 ? "DefaultBuffer" : "OneMiBBuffer"; });

TEST(Scp, ExtremeBufferSizesStillMoveTheWholeFile) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    const std::string contents = bytesText(20000, 3);
    writeFile(dir.file("source"), contents);
    for (std::uint64_t bufferSize : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, UINT64_MAX}) {
        SCOPED_TRACE(bufferSize);
        login->channel->setBufferSize(bufferSize);
        const std::string remote = dir.file("remote-" + std::to_string(bufferSize));
        const std::string back = dir.file("back-" + std::to_string(bufferSize));
        ASSERT_TRUE(login->channel->uploadFile(dir.file("source"), remote));
        EXPECT_TRUE(holdsBytes(remote, contents));
        ASSERT_TRUE(login->channel->downloadFile(remote, back));
        EXPECT_TRUE(holdsBytes(back, contents));
    }
}

TEST(Scp, EmptyFileUploadsWithEndOfFileAndDownloads) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    writeFile(dir.file("empty"), "");
    LogCapture logs;
    int calls = 0;
    EXPECT_TRUE(login->channel->uploadFile(dir.file("empty"), dir.file("remote-empty"), [&](std::uint64_t) {
        ++calls;
        return true;
    }));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(logs.contains("Sent EOF to host (return code = 0)")) << logs.dump();
    ASSERT_TRUE(exists(dir.file("remote-empty")));
    EXPECT_EQ(readFile(dir.file("remote-empty")), "");
    expectChannelClosed(*login->channel);

    EXPECT_TRUE(login->channel->downloadFile(dir.file("remote-empty"), dir.file("back-empty")));
    ASSERT_TRUE(exists(dir.file("back-empty")));
    EXPECT_EQ(readFile(dir.file("back-empty")), "");
    expectChannelClosed(*login->channel);
}

// ---- paths ----

TEST(Scp, PathsEndingInSlashTakeTheOtherSidesName) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("remote").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("local").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("home").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("home/in").c_str(), 0755), 0);
    writeFile(dir.file("up.txt"), "up contents");
    writeFile(dir.file("home/tilde.txt"), "tilde contents");
    ScopedHome home(dir.file("home"));

    struct Case {
        const char* name;
        bool upload;
        std::string from, to, expectedPath, expectedContents;
    } cases[] = {
        {"upload into remote folder", true, dir.file("up.txt"), dir.file("remote/"), dir.file("remote/up.txt"),
         "up contents"},
        {"upload to plain remote path", true, dir.file("up.txt"), dir.file("remote/renamed"), dir.file("remote/renamed"),
         "up contents"},
        {"upload from tilde path", true, "~/tilde.txt", dir.file("remote/"), dir.file("remote/tilde.txt"),
         "tilde contents"},
        {"download into local folder", false, dir.file("remote/up.txt"), dir.file("local/"), dir.file("local/up.txt"),
         "up contents"},
        {"download to plain local path", false, dir.file("remote/up.txt"), dir.file("local/other"),
         dir.file("local/other"), "up contents"},
        {"download into tilde folder", false, dir.file("remote/tilde.txt"), "~/in/", dir.file("home/in/tilde.txt"),
         "tilde contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = c.upload ? login->channel->uploadFile(c.from, c.to) : login->channel->downloadFile(c.from, c.to);
        EXPECT_TRUE(ok);
        EXPECT_EQ(readFile(c.expectedPath), c.expectedContents);
    }
}

// ---- modes ----

TEST(Scp, UploadAnnouncesModeWithoutExecuteAndGroupOrOtherWrite) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    // The remote scp (a child of the fixture's sshd) creates files under this process's umask.
    const mode_t remoteUmask = currentUmask();
    const mode_t cases[][2] = {{0755, 0644}, {0600, 0600}, {0777, 0644}, {0640, 0640}, {0400, 0400}};
    for (const auto& [local, announced] : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << "local 0" << local);
        const std::string name = "mode-" + std::to_string(local);
        writeFile(dir.file(name), "mode test", static_cast<int>(local));
        ASSERT_TRUE(login->channel->uploadFile(dir.file(name), dir.file(name + ".remote")));
        EXPECT_EQ(permissions(dir.file(name + ".remote")), announced & ~remoteUmask);
    }
}

TEST(Scp, DownloadedFileIs0644LessTheUmaskWhateverTheRemoteMode) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    writeFile(dir.file("remote"), "mode test", 0700);
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}, mode_t{027}}) {
        SCOPED_TRACE(::testing::Message() << std::oct << "umask 0" << mask);
        const std::string local = dir.file("local-" + std::to_string(mask));
        ScopedUmask scoped(mask);
        ASSERT_TRUE(login->channel->downloadFile(dir.file("remote"), local));
        EXPECT_EQ(permissions(local), 0644 & ~mask);
    }
}

// ---- stopping and failing ----

TEST(Scp, UploadStoppedByCallbackSendsEndOfFileAndClosesChannel) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    writeFile(dir.file("big"), bytesText(1024 * 1024, 7));
    LogCapture logs;
    int calls = 0;
    EXPECT_FALSE(login->channel->uploadFile(dir.file("big"), dir.file("big.remote"), [&](std::uint64_t sent) {
        ++calls;
        EXPECT_GT(sent, 0u);
        return false;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(logs.contains("Sent EOF to host (return code = 0)")) << logs.dump();
    expectChannelClosed(*login->channel);
    for (const char* text : kFailureTexts) EXPECT_FALSE(logs.contains(text)) << text;
}

TEST(Scp, DownloadStoppedByCallbackKeepsTheBytesReceived) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    const std::string contents = bytesText(1024 * 1024, 8);
    writeFile(dir.file("big"), contents);
    LogCapture logs;
    std::uint64_t firstCount = 0;
    int calls = 0;
    EXPECT_FALSE(login->channel->downloadFile(dir.file("big"), dir.file("partial"),
                                              [&](std::uint64_t got, std::uint64_t total) {
                                                  ++calls;
                                                  firstCount = got;
                                                  EXPECT_EQ(total, contents.size());
                                                  return false;
                                              }));
    EXPECT_EQ(calls, 1);
    expectChannelClosed(*login->channel);
    ASSERT_GT(firstCount, 0u);
    ASSERT_LT(firstCount, contents.size());
    EXPECT_TRUE(holdsBytes(dir.file("partial"), contents.substr(0, firstCount)));
    for (const char* text : kFailureTexts) EXPECT_FALSE(logs.contains(text)) << text;
}

TEST(Scp, ThrowingCallbackLeavesNoChannelOpen) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    writeFile(dir.file("file"), bytesText(100000, 12));
    EXPECT_THROW(login->channel->uploadFile(dir.file("file"), dir.file("up"),
                                            [](std::uint64_t) -> bool { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    expectChannelClosed(*login->channel);
    EXPECT_THROW(login->channel->downloadFile(dir.file("file"), dir.file("down"),
                                              [](std::uint64_t, std::uint64_t) -> bool { throw std::runtime_error("stop"); }),
                 std::runtime_error);
    expectChannelClosed(*login->channel);
    EXPECT_TRUE(login->channel->downloadFile(dir.file("file"), dir.file("down")));
}

TEST(Scp, DownloadOverLongerFileLeavesExactlyTheNewBytes) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    const std::string fresh = bytesText(5000, 9);
    writeFile(dir.file("remote"), fresh);
    writeFile(dir.file("local"), bytesText(300000, 10), 0600);
    LogCapture logs;
    ASSERT_TRUE(login->channel->downloadFile(dir.file("remote"), dir.file("local")));
    EXPECT_TRUE(holdsBytes(dir.file("local"), fresh));
    EXPECT_TRUE(loggedAt(logs, LogLevelInfo, "A file already exists at " + dir.file("local") + ", it will be overwritten"))
        << logs.dump();
    // Replaced, not rewritten in place: the new file has the download's own mode.
    EXPECT_EQ(permissions(dir.file("local")), 0644 & ~currentUmask());
}

TEST(Scp, DownloadToUnwritableLocalPathFailsAndRemovesNothing) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    writeFile(dir.file("remote"), "some bytes");
    writeFile(dir.file("remote-empty"), "");
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    writeFile(dir.file("folder/keep"), "kept");
    ASSERT_EQ(::symlink(dir.file("folder").c_str(), dir.file("link-to-folder").c_str()), 0);

    struct Case {
        const char* name;
        std::string remote, local;
    } cases[] = {
        {"directory, non-empty remote file", dir.file("remote"), dir.file("folder")},
        {"directory, empty remote file", dir.file("remote-empty"), dir.file("folder")},
        {"link to a directory, non-empty remote file", dir.file("remote"), dir.file("link-to-folder")},
        {"missing parent folder, empty remote file", dir.file("remote-empty"), dir.file("missing/file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        EXPECT_FALSE(login->channel->downloadFile(c.remote, c.local));
        EXPECT_TRUE(loggedAt(logs, LogLevelError, "Failed to write to local file")) << logs.dump();
        EXPECT_FALSE(logs.containsFragment("A file already exists at")) << logs.dump();
        expectChannelClosed(*login->channel);
    }
    EXPECT_EQ(readFile(dir.file("folder/keep")), "kept");
    EXPECT_FALSE(exists(dir.file("folder/remote")));
    char target[4096] = {0};
    EXPECT_GT(::readlink(dir.file("link-to-folder").c_str(), target, sizeof target - 1), 0) << "the link is left";
    EXPECT_EQ(std::string(target), dir.file("folder"));
    EXPECT_FALSE(exists(dir.file("missing")));
}

TEST(Scp, UnreadableLocalFileWithOpenShellClosesShellAndFails) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("a-folder").c_str(), 0755), 0);
    for (const std::string& local : {dir.file("does-not-exist"), dir.file("a-folder")}) {
        SCOPED_TRACE(local);
        ASSERT_TRUE(login->channel->startShell());
        ASSERT_EQ(login->channel->type(), TzSSHChannelTypeShell);
        LogCapture logs;
        EXPECT_FALSE(login->channel->uploadFile(local, dir.file("remote/")));
        EXPECT_TRUE(loggedAt(logs, LogLevelWarn, "The channel will be closed before continue")) << logs.dump();
        EXPECT_TRUE(loggedAt(logs, LogLevelError, "Can't read local file")) << logs.dump();
        EXPECT_FALSE(logs.contains("Unable to open SCP session"));
        EXPECT_EQ(login->channel->channel(), nullptr);
        EXPECT_EQ(login->channel->type(), TzSSHChannelTypeClosed);
    }
    EXPECT_FALSE(exists(dir.file("remote")));
}

TEST(Scp, RefusedRemotePathFailsToOpenAndLeavesLocalFileAlone) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    writeFile(dir.file("local"), "precious");
    struct Case {
        const char* name;
        bool upload;
        std::string remote;
    } cases[] = {
        {"upload into missing remote folder", true, dir.file("missing/file")},
        {"download of missing remote file", false, dir.file("missing-file")},
        {"download of remote folder", false, dir.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        bool ok = c.upload ? login->channel->uploadFile(dir.file("local"), c.remote)
                           : login->channel->downloadFile(c.remote, dir.file("local"));
        EXPECT_FALSE(ok);
        EXPECT_TRUE(loggedAt(logs, LogLevelError, "Unable to open SCP session")) << logs.dump();
        expectChannelClosed(*login->channel);
        EXPECT_EQ(readFile(dir.file("local")), "precious");
    }
    EXPECT_FALSE(exists(dir.file("missing")));
    // The session stays usable after each refusal.
    EXPECT_TRUE(login->channel->uploadFile(dir.file("local"), dir.file("copy")));
    EXPECT_EQ(readFile(dir.file("copy")), "precious");
}

TEST(Scp, UploadOfFileThatShrinksWhileSendingFails) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    const std::string path = dir.file("shrinking");
    writeFile(path, bytesText(1024 * 1024, 11));
    LogCapture logs;
    bool truncated = false;
    EXPECT_FALSE(login->channel->uploadFile(path, dir.file("shrinking.remote"), [&](std::uint64_t) {
        if (!truncated) truncated = ::truncate(path.c_str(), 100000) == 0;
        return true;
    }));
    ASSERT_TRUE(truncated);
    EXPECT_TRUE(loggedAt(logs, LogLevelError, "Can't read local file")) << logs.dump();
    expectChannelClosed(*login->channel);

    // What was announced never arrived; the session still carries the next transfer.
    writeFile(dir.file("after"), "after");
    EXPECT_TRUE(login->channel->uploadFile(dir.file("after"), dir.file("after.remote")));
    EXPECT_EQ(readFile(dir.file("after.remote")), "after");
}

TEST(Scp, TransfersOnUnconnectedSessionFailWithoutTouchingFiles) {
    auto session = TzSSHSession::create("127.0.0.1", 22, "nobody");
    auto channel = session->channel();
    TempDir dir;
    writeFile(dir.file("local"), "local");
    LogCapture logs;
    EXPECT_FALSE(channel->uploadFile(dir.file("local"), "/tmp/"));
    EXPECT_FALSE(channel->downloadFile("/etc/hostname", dir.file("local")));
    int refusals = 0;
    for (const auto& message : logs.messages()) refusals += message == "Unable to open SCP session";
    EXPECT_EQ(refusals, 2) << logs.dump();
    EXPECT_EQ(readFile(dir.file("local")), "local");
    EXPECT_EQ(channel->channel(), nullptr);
    session->disconnect();  // breaks the session/channel pair
}

// Each failure leaves its reason in lastTransferError (a local file's with its errno and path);
// the next transfer that succeeds clears it.
TEST(Scp, FailuresLeaveTheirRecordAndASuccessClearsIt) {
    auto login = ::login();
    ASSERT_TRUE(login);
    TempDir dir;
    writeFile(dir.file("local"), "local bytes");
    writeFile(dir.file("remote"), "remote bytes");
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    auto& channel = *login->channel;
    EXPECT_EQ(channel.lastTransferError(), std::nullopt) << "nothing failed yet";

    struct Case {
        const char* name;
        std::function<bool()> transfer;
        std::string domain;
        long code;
        std::string path;  // the "path" entry, when the record has one
    };
    const Case cases[] = {
        {"missing local file", [&] { return channel.uploadFile(dir.file("missing"), dir.file("up")); }, "POSIX",
         ENOENT, dir.file("missing")},
        {"local directory as the upload's file", [&] { return channel.uploadFile(dir.file("folder"), dir.file("up")); },
         "POSIX", EISDIR, dir.file("folder")},
        {"missing remote file", [&] { return channel.downloadFile(dir.file("no-such"), dir.file("down")); }, "TzSSH",
         TzSSHScpErrorOpenFailed, dir.file("no-such")},
        {"missing remote folder", [&] { return channel.uploadFile(dir.file("local"), dir.file("no-such/up")); },
         "TzSSH", TzSSHScpErrorOpenFailed, dir.file("no-such/up")},
        {"local directory as the download's file",
         [&] { return channel.downloadFile(dir.file("remote"), dir.file("folder")); }, "POSIX", EISDIR,
         dir.file("folder")},
        {"name with a line break", [&] { return channel.uploadFile(dir.file("local"), dir.file("bad\nname")); },
         "TzSSH", TzSSHScpErrorInvalidPath, dir.file("bad\nname")},
        {"upload stopped", [&] { return channel.uploadFile(dir.file("local"), dir.file("up"), [](std::uint64_t) { return false; }); },
         "TzSSH", TzSSHScpErrorCancelled, ""},
        {"download stopped",
         [&] {
             return channel.downloadFile(dir.file("remote"), dir.file("down"),
                                         [](std::uint64_t, std::uint64_t) { return false; });
         },
         "TzSSH", TzSSHScpErrorCancelled, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.transfer());
        const auto error = channel.lastTransferError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, c.domain) << *error;
        EXPECT_EQ(error->code, c.code) << *error;
        EXPECT_FALSE(error->description.empty()) << *error;
        if (!c.path.empty()) {
            EXPECT_EQ(error->userInfo.at("path"), c.path) << *error;
        }
        // libssh2 keeps only its own text of the refusal, not the remote side's message.
        if (c.domain == "TzSSH" && c.code == TzSSHScpErrorOpenFailed) {
            EXPECT_TRUE(error->failureReason && !error->failureReason->empty()) << *error;
        }
        EXPECT_TRUE(channel.downloadFile(dir.file("remote"), dir.file("ok")));
        EXPECT_EQ(channel.lastTransferError(), std::nullopt);
    }
}
