/*
 * Runs TzSFTPParallel downloads and uploads against an SshdServer and judges them by what ends up
 * on disk. The "remote" paths lie in the same local temporary folder as the local ones, so both
 * ends can be written and hashed directly. Each transfer is given a session factory rather than a
 * session, which lets the tests count logins, refuse them or make them throw. The later cases
 * cancel a transfer or break it, and check that the result says so instead of claiming completion.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <stdexcept>
#include <mutex>

#include <tzssh/TzSSH.h>

#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// The returned factory holds the server by reference and the counter by pointer, so both must
// outlive every transfer using it. A failed connect or login gives a null pointer and is not
// counted. The counter is atomic because segments call the factory from their own threads.
SessionFactory factoryFor(SshdServer& server, std::atomic<int>* made = nullptr) {
    return [&server, made] {
        auto session = TzSSHSession::create(server.host(), server.port(), server.user());
        if (!session->connect() || !session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt)) {
            session->disconnect();
            return std::shared_ptr<TzSSHSession>();
        }
        if (made) ++*made;
        return session;
    };
}

// The hash is taken from the bytes in memory, not read back from the file, so it is independent of
// the disk copy it is later compared with.
std::string writeRandomFile(const std::string& path, std::size_t size, std::uint32_t seed) {
    auto bytes = randomBytes(size, seed);
    writeFile(path, std::string(bytes.begin(), bytes.end()));
    return sha256(bytes.data(), bytes.size());
}

}  // namespace

TEST(ParallelTransfer, DownloadAndUploadArriveIntactOverSeveralSessions) {
    auto& server = sharedSshd();
    TempDir dir;
    // 48 MiB + 12345 is 50343993 bytes, which leaves a remainder of 1 when divided by the 4
    // sessions, so an even split would lose the last byte.
    const std::size_t size = 48 * 1024 * 1024 + 12345;  // not a multiple of the segments
    const std::string hash = writeRandomFile(dir.file("source"), size, 7);
    std::atomic<int> made{0};
    ParallelTransferOptions options;
    options.sessions = 4;

    std::vector<std::uint64_t> seen;
    auto result = TzSFTPParallel::download(factoryFor(server, &made), dir.file("source"), dir.file("down"),
                                           [&](std::uint64_t moved, std::uint64_t total) {
                                               EXPECT_EQ(total, size);
                                               // Appended without a lock, so this relies on
                                               // progress calls not overlapping.
                                               seen.push_back(moved);
                                               return true;
                                           },
                                           options);
    ASSERT_TRUE(result.complete) << (result.error ? result.error->toString() : "");
    EXPECT_TRUE(result.missing.empty());
    EXPECT_EQ(result.size, size);
    EXPECT_EQ(sha256File(dir.file("down")), hash);
    EXPECT_EQ(made.load(), 1 + 4) << "one session for the size, one per segment";
    ASSERT_FALSE(seen.empty());
    // Equal neighbours pass, but a total that ever goes backwards fails.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    // The downloaded copy is the source here, so the final hash covers both trips.
    auto up = TzSFTPParallel::upload(factoryFor(server), dir.file("down"), dir.file("up"), {}, options);
    ASSERT_TRUE(up.complete) << (up.error ? up.error->toString() : "");
    EXPECT_EQ(sha256File(dir.file("up")), hash);
}

TEST(ParallelTransfer, UploadOverALongerRemoteFileLeavesExactlyTheSource) {
    auto& server = sharedSshd();
    TempDir dir;
    const std::string hash = writeRandomFile(dir.file("source"), 3 * 1024 * 1024 + 5, 8);
    // The old target is 6 MiB minus 5 bytes longer than the source. If the upload only overwrote
    // the start, that tail would remain and change the hash.
    writeRandomFile(dir.file("target"), 9 * 1024 * 1024, 9);
    auto result = TzSFTPParallel::upload(factoryFor(server), dir.file("source"), dir.file("target"));
    ASSERT_TRUE(result.complete);
    EXPECT_EQ(sha256File(dir.file("target")), hash);
}

TEST(ParallelTransfer, SmallAndEmptyFilesNeedNoSplitting) {
    auto& server = sharedSshd();
    TempDir dir;
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(1000)}) {
        const std::string hash = writeRandomFile(dir.file("s"), size, 3);
        std::atomic<int> made{0};
        auto result = TzSFTPParallel::download(factoryFor(server, &made), dir.file("s"), dir.file("d"));
        ASSERT_TRUE(result.complete) << size;
        EXPECT_EQ(sha256File(dir.file("d")), hash) << size;
        // An upper bound, not an exact count: one session to learn the size and at most one more
        // for the data.
        EXPECT_LE(made.load(), 2) << size;
    }
}

TEST(ParallelTransfer, CancelledTransferReportsTheMissingRanges) {
    auto& server = sharedSshd();
    TempDir dir;
    const std::size_t size = 32 * 1024 * 1024;
    writeRandomFile(dir.file("source"), size, 4);
    ParallelTransferOptions options;
    options.sessions = 3;
    // 32 MiB is 512 buffers of 64 KiB, so the refusal at the first progress call comes with most
    // of the file still to move.
    options.bufferSize = 64 * 1024;
    auto result = TzSFTPParallel::download(factoryFor(server), dir.file("source"), dir.file("down"),
                                           [](std::uint64_t, std::uint64_t) { return false; }, options);
    EXPECT_FALSE(result.complete);
    ASSERT_FALSE(result.missing.empty());
    // How much was moved before the cancel depends on timing, so only the bounds of each range and
    // a sum above zero are checked.
    std::uint64_t missing = 0;
    for (auto& range : result.missing) {
        EXPECT_LE(range.offset + range.length, size);
        missing += range.length;
    }
    EXPECT_GT(missing, 0u);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->description, "The transfer was cancelled");
    EXPECT_EQ(result.error->domain, "TzSSH");
    EXPECT_EQ(result.error->code, TzSSHParallelErrorCancelled);
}

TEST(ParallelTransfer, FailuresAreReportedNotHidden) {
    auto& server = sharedSshd();
    TempDir dir;
    writeRandomFile(dir.file("source"), 1024 * 1024, 5);
    // A factory that cannot log in.
    SessionFactory broken = [&server] {
        auto session = TzSSHSession::create(server.host(), server.port(), server.user());
        session->connect();
        return session;  // connected but not logged in: SFTP cannot start
    };
    auto noLogin = TzSFTPParallel::download(broken, dir.file("source"), dir.file("d"));
    EXPECT_FALSE(noLogin.complete);
    EXPECT_TRUE(noLogin.error);
    auto none = TzSFTPParallel::download([] { return std::shared_ptr<TzSSHSession>(); }, dir.file("source"), dir.file("d"));
    EXPECT_FALSE(none.complete);
    // The error is dereferenced next, so the test has to stop here if it is absent.
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->code, TzSSHParallelErrorNoSession);
    auto missing = TzSFTPParallel::download(factoryFor(server), dir.file("no-such-file"), dir.file("d"));
    EXPECT_FALSE(missing.complete);
    auto noLocal = TzSFTPParallel::upload(factoryFor(server), dir.file("no-such-local"), dir.file("u"));
    EXPECT_FALSE(noLocal.complete);
    ASSERT_TRUE(noLocal.error);
    EXPECT_EQ(noLocal.error->description, "Can't read local file");
    EXPECT_EQ(noLocal.error->code, TzSSHParallelErrorLocalReadFailed);
    // The segments call the factory on threads of their own: what it throws there must fail
    // the transfer, not end the process.
    std::atomic<int> calls{0};
    // The first call sees 0 and returns a real session, enough to learn the size. The second sees
    // 1 and throws, as does each later one, so the failure falls in the segments.
    SessionFactory throwsLater = [&] {
        if (calls++ > 0) throw std::runtime_error("factory broke");
        return factoryFor(server)();
    };
    auto thrown = TzSFTPParallel::download(throwsLater, dir.file("source"), dir.file("t"));
    EXPECT_FALSE(thrown.complete);
    ASSERT_TRUE(thrown.error);
    EXPECT_EQ(thrown.error->domain, "TzSSH");
    // An exception from the factory ends in the same code as a factory that returns null.
    EXPECT_EQ(thrown.error->code, TzSSHParallelErrorNoSession);
}

TEST(ParallelTransfer, ServerDyingMidwayFailsAndNamesWhatIsLeft) {
    // A server of its own, because killing connections on the shared one could disturb other
    // tests.
    SshdServer server;
    TempDir dir;
    const std::size_t size = 64 * 1024 * 1024;
    writeRandomFile(dir.file("source"), size, 6);
    ParallelTransferOptions options;
    options.sessions = 2;
    options.bufferSize = 32 * 1024;
    bool killed = false;
    auto result = TzSFTPParallel::download(factoryFor(server), dir.file("source"), dir.file("down"),
                                           [&](std::uint64_t moved, std::uint64_t) {
                                               // Waiting for the first moved bytes puts the kill
                                               // inside the transfer, and the flag keeps it to one
                                               // round. With 2048 buffers of 32 KiB in the file,
                                               // plenty is left at that point.
                                               if (!killed && moved > 0) {
                                                   killed = true;
                                                   for (pid_t pid : server.connectionPids()) ::kill(pid, SIGKILL);
                                               }
                                               return true;
                                           },
                                           options);
    // Without this, a callback that never reported any bytes would leave the server alive and the
    // cause of a failure unclear.
    EXPECT_TRUE(killed);
    EXPECT_FALSE(result.complete);
    EXPECT_FALSE(result.missing.empty());
    EXPECT_TRUE(result.error);
}
