// Many files over one connection, side by side on several SFTP channels: every file arrives
// whole or is reported, one file's failure does not stop the others, and a stop starts no
// further file.

#include <sys/stat.h>

#include "SftpFixture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

std::string randomText(std::size_t size, std::uint32_t seed) {
    auto bytes = randomBytes(size, seed);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

TEST_F(SftpTest, BatchMovesEveryFileBothWaysAndReportsOnlyTheOnesThatFailed) {
    // Sizes around the edges of a lane's work: empty, one byte, one request (30000), one lane
    // buffer (256 KiB) and more than one.
    const std::size_t sizes[] = {0, 1, 4096, 29999, 30001, 262144, 700001};
    ASSERT_EQ(::mkdir(dir.file("up").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("down").c_str(), 0755), 0);
    std::vector<TzSFTPBatchItem> up, down;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < 120; ++i) {
        const std::string name = "f" + std::to_string(i);
        contents.push_back(randomText(sizes[i % std::size(sizes)], static_cast<std::uint32_t>(i)));
        writeFile(dir.file(name), contents.back());
        up.push_back({dir.file(name), dir.file("up/" + name)});
        down.push_back({dir.file("down/" + name), dir.file("up/" + name)});
    }
    // One of each failure, in the middle of the list.
    const std::size_t missingLocal = 40, missingRemoteFolder = 77;
    up[missingLocal].localPath = dir.file("no-such-file");
    up[missingRemoteFolder].remotePath = dir.file("no-such-folder/x");

    std::vector<std::uint64_t> finished;
    LogCapture logs;
    const auto sent = sftp->uploadFiles(up, [&](std::uint64_t done, std::uint64_t total) {
        finished.push_back(done);
        return total == up.size();
    });
    EXPECT_FALSE(sent.complete);
    ASSERT_EQ(sent.transferred.size(), up.size());
    for (std::size_t i = 0; i < up.size(); ++i) {
        SCOPED_TRACE(i);
        const bool failing = i == missingLocal || i == missingRemoteFolder;
        EXPECT_EQ(sent.transferred[i], !failing);
        if (!failing) {
            EXPECT_TRUE(readFile(up[i].remotePath) == contents[i]);
        }
    }
    ASSERT_TRUE(sent.error);
    EXPECT_TRUE(sftp->lastError());
    EXPECT_TRUE(logs.contains("Can't read local file " + dir.file("no-such-file"))) << logs.dump();
    ASSERT_EQ(finished.size(), up.size()) << "one call per file, failed ones included";
    for (std::size_t i = 0; i < finished.size(); ++i) EXPECT_EQ(finished[i], i + 1);

    // Back again, the two that never went up among them.
    const auto got = sftp->downloadFiles(down);
    ASSERT_EQ(got.transferred.size(), down.size());
    for (std::size_t i = 0; i < down.size(); ++i) {
        SCOPED_TRACE(i);
        const bool failing = i == missingLocal || i == missingRemoteFolder;
        EXPECT_EQ(got.transferred[i], !failing);
        if (failing) {
            EXPECT_FALSE(pathExists(down[i].localPath)) << "a missing remote file leaves the local path alone";
        } else {
            EXPECT_TRUE(readFile(down[i].localPath) == contents[i]);
        }
    }
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->domain, kSFTPErrorDomain);
    EXPECT_EQ(got.error->code, LIBSSH2_FX_NO_SUCH_FILE);

    // Nothing is left open on the client: its own channel still works, the batch's are gone.
    EXPECT_TRUE(sftp->contentsOfDirectoryAtPath(dir.path()));
    EXPECT_TRUE(sftp->uploadFiles({}).complete);
}

TEST_F(SftpTest, BatchStoppedStartsNoFurtherFile) {
    ASSERT_EQ(::mkdir(dir.file("up").c_str(), 0755), 0);
    std::vector<TzSFTPBatchItem> files;
    writeFile(dir.file("source"), randomText(4096, 1));
    for (int i = 0; i < 300; ++i) files.push_back({dir.file("source"), dir.file("up/f" + std::to_string(i))});
    const std::uint64_t stopAt = 10;
    std::uint64_t calls = 0;
    const auto result = sftp->uploadFiles(files, [&](std::uint64_t done, std::uint64_t) {
        ++calls;
        return done < stopAt;
    });
    EXPECT_FALSE(result.complete);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, TzSSHSftpErrorCancelled);
    EXPECT_EQ(calls, stopAt) << "no progress call after the stop";
    std::size_t arrived = 0, started = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        arrived += result.transferred[i];
        started += pathExists(files[i].remotePath);
    }
    // The files moving when the stop came still finish; one lane holds one file at a time.
    EXPECT_GE(arrived, stopAt);
    EXPECT_LE(started, stopAt + 8);
    EXPECT_EQ(arrived, started) << "a file that was started is either whole or reported";
}
