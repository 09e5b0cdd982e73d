// Resumed downloads: a partial local file goes on from its length.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "SftpFixture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// The string is built from an iterator pair, so its length comes from the range and zero bytes
// inside the data do not cut it short.
std::string randomText(std::size_t size, std::uint32_t seed) {
    auto bytes = randomBytes(size, seed);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

TEST_F(SftpTest, ResumedDownloadAppendsWhatIsMissingAfterTheOverlapCheck) {
    const std::string whole = randomText(250000, 5);
    writeFile(remote("remote.bin"), whole);
    std::string corrupted = whole.substr(0, 100000);
    // One flipped bit ten bytes before the end of the 100000-byte partial: the length still fits,
    // so only comparing the tail with the remote file can tell.
    corrupted[99990] ^= 1;
    // Each row gives the local file before the call, whether the overlap is checked, and what must
    // be left after. Unchecked, the flipped bit stays and the other 150000 bytes land behind it. A
    // local file of 250001 bytes fails with or without the check, because its length alone rules
    // it out.
    const struct {
        const char* name;
        std::optional<std::string> local;  // nullopt: no local file
        bool check;
        bool succeeds;
        std::string after;  // the local file afterwards
        long code;          // the failure's TzSSH code
    } cases[] = {
        {"partial", whole.substr(0, 100000), true, true, whole, 0},
        {"partial shorter than the overlap block", whole.substr(0, 1000), true, true, whole, 0},
        {"empty", std::string(), true, true, whole, 0},
        {"complete", whole, true, true, whole, 0},
        {"missing", std::nullopt, true, true, whole, 0},
        {"last block differs", corrupted, true, false, corrupted, TzSSHSftpErrorResumeMismatch},
        {"last block differs, unchecked", corrupted, false, true, corrupted + whole.substr(100000), 0},
        {"longer than the remote file", whole + "x", true, false, whole + "x", TzSSHSftpErrorResumeMismatch},
        {"longer, unchecked", whole + "x", false, false, whole + "x", TzSSHSftpErrorResumeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string local = dir.file("local.bin");
        ::unlink(local.c_str());
        // Without a value the path stays absent after the unlink, while an empty string creates a
        // file of length 0; both must fetch everything.
        if (c.local) writeFile(local, *c.local);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
        ErrorInfo error;
        EXPECT_EQ(sftp->resumeDownloadFileAtPath(remote("remote.bin"), local, c.check, &error,
                                                 [&](std::uint64_t reached, std::uint64_t total) {
                                                     calls.emplace_back(reached, total);
                                                     return true;
                                                 }),
                  c.succeeds)
            << error;
        EXPECT_EQ(readFile(local), c.after);
        // A refused resume leaves the local file as it was and never reaches the progress
        // callback, and lastError() holds the same error as the out parameter.
        if (!c.succeeds) {
            EXPECT_EQ(error.domain, kTzSSHErrorDomain);
            EXPECT_EQ(error.code, c.code);
            EXPECT_EQ(sftp->lastError(), error);
            EXPECT_TRUE(calls.empty());
            continue;
        }
        EXPECT_FALSE(sftp->lastError());
        const std::uint64_t start = c.local ? c.local->size() : 0;
        // For the "complete" row 250000 equals 250000, so the call succeeds without a single
        // report.
        if (start == whole.size()) {
            EXPECT_TRUE(calls.empty()) << "nothing to fetch";
            continue;
        }
        ASSERT_FALSE(calls.empty());
        // With 100000 bytes already present the first count must be above 100000, and the last
        // must be 250000 of 250000.
        EXPECT_GT(calls.front().first, start) << "counts start at the local length";
        EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t{whole.size()}, std::uint64_t{whole.size()}));
    }
}

TEST_F(SftpTest, ResumedDownloadStoppedKeepsWhatArrivedAndGoesOnLater) {
    const std::string whole = randomText(600000, 9);
    writeFile(remote("remote.bin"), whole);
    const std::string local = dir.file("local.bin");
    ErrorInfo error;
    // The callback asks to stop once 100000 bytes are reached, so the partial file holds at least
    // that many and fewer than 600000.
    EXPECT_FALSE(sftp->resumeDownloadFileAtPath(remote("remote.bin"), local, true, &error,
                                                [](std::uint64_t reached, std::uint64_t) { return reached < 100000; }));
    EXPECT_EQ(error.code, TzSSHSftpErrorCancelled);
    const std::string partial = readFile(local);
    EXPECT_GE(partial.size(), 100000u);
    EXPECT_LT(partial.size(), whole.size());
    EXPECT_EQ(partial, whole.substr(0, partial.size()));
    // The second call has the overlap check on, so it also shows that the tail left by the stopped
    // run matches the remote file.
    EXPECT_TRUE(sftp->resumeDownloadFileAtPath(remote("remote.bin"), local, true, &error)) << error;
    EXPECT_EQ(readFile(local), whole);
}

// The local file is gone on with only where it is a regular file at the path itself.
TEST_F(SftpTest, ResumedDownloadNeverFollowsALinkNorWaitsOnAFifo) {
    writeFile(remote("remote.bin"), "0123456789");
    // "0123" is a true beginning of the remote contents, so an overlap check would not object; if
    // the link were followed, this file would grow to ten bytes.
    writeFile(dir.file("elsewhere"), "0123");
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("link").c_str()), 0);
    // Nobody has the other end of the fifo open, so a plain blocking open would wait forever; the
    // time limit below catches that.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    const struct {
        const char* name;
        int errnoValue;
    } cases[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"folder", EISDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorInfo error;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(sftp->resumeDownloadFileAtPath(remote("remote.bin"), dir.file(c.name), true, &error));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), scaledSeconds(5));
        // These refusals come from the local file system, so they carry errno values in the POSIX
        // domain, not TzSSH codes as a mismatch does.
        EXPECT_EQ(error.domain, kPOSIXErrorDomain) << error;
        EXPECT_EQ(error.code, c.errnoValue) << error;
        EXPECT_EQ(error.userInfo["path"], dir.file(c.name));
    }
    EXPECT_EQ(readFile(dir.file("elsewhere")), "0123") << "written through the link";
    EXPECT_EQ(localLinkTarget(dir.file("link")), dir.file("elsewhere"));
}
