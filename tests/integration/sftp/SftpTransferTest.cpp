/*
 * Moves data through one SFTP client in every direction it offers (read, download, write, resume,
 * append, copy) and compares the resulting bytes, progress counts and log lines. The server's
 * files are reachable through the local file system too, so tests prepare and inspect them with
 * writeFile and readFile, independent of the client under test. ProbeStream stands in as an upload
 * source that counts calls or refuses to seek, and Progress records what the callbacks report. A
 * LogCapture has to exist before the call whose messages it checks. The last tests cover a dying
 * server, shared use by two threads, and operations refused because of the buffer size or a
 * non-blocking session.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "SftpFixture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// Finds the first entry whose whole text matches and returns its level. A message that was not
// logged gives nullopt, so comparing the result with an optional level checks presence and level
// in one step.
std::optional<std::uint64_t> levelOf(LogCapture& logs, const std::string& text) {
    for (const auto& [level, message] : logs.entries())
        if (message == "TzSSH: " + text) return level;
    return std::nullopt;
}

// Only log lines at warn level or above.
std::vector<std::string> problems(LogCapture& logs) {
    std::vector<std::string> found;
    for (const auto& [level, message] : logs.entries())
        if (level == LogLevelWarn || level == LogLevelError) found.push_back(message);
    return found;
}

std::string randomText(std::size_t size, std::uint32_t seed = 7) {
    auto bytes = randomBytes(size, seed);
    return {bytes.begin(), bytes.end()};
}

// Wraps a byte stream, counting reads and optionally refusing to move.
class ProbeStream : public InputStream {
public:
    // The probe owns the inner stream. With canSeek false it still reads normally and only refuses
    // to be positioned.
    explicit ProbeStream(const std::string& text, bool canSeek = true)
        : inner_(InputStream::inputStreamWithData(bytesOf(text))), canSeek_(canSeek) {}
    long streamStatus() const override { return inner_->streamStatus(); }
    void open() override { inner_->open(); }
    bool hasBytesAvailable() const override { return inner_->hasBytesAvailable(); }
    // Counts attempts before the result is known, so reads == 0 proves the source was never
    // touched.
    std::int64_t read(std::uint8_t* buffer, std::uint64_t maxLength) override {
        ++reads;
        return inner_->read(buffer, maxLength);
    }
    void close() override {
        ++closes;
        inner_->close();
    }
    // When seeking is off the inner stream is not asked at all, so its position stays where it
    // was.
    bool setFileCurrentOffset(std::uint64_t offset) override {
        return canSeek_ && inner_->setFileCurrentOffset(offset);
    }
    int reads = 0;
    int closes = 0;

private:
    std::unique_ptr<InputStream> inner_;
    bool canSeek_;
};

// Records the reports of one transfer without ever stopping it. The callbacks hold a pointer to
// this object, so it must stay alive and in place until the transfer returns.
struct Progress {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    ProgressTotalCallback total() {
        return [this](std::uint64_t a, std::uint64_t b) {
            calls.emplace_back(a, b);
            return true;
        };
    }
    ProgressCallback single() {
        return [this](std::uint64_t a) {
            // This callback form has no total; 0 fills the second place, so only the first number
            // of each pair means anything.
            calls.emplace_back(a, 0);
            return true;
        };
    }
    // A repeated count fails just as a falling one does. With no calls or one call the result is
    // true, so callers first assert that there were reports.
    bool strictlyIncreasing() const {
        for (std::size_t i = 1; i < calls.size(); ++i)
            if (calls[i].first <= calls[i - 1].first) return false;
        return true;
    }
};

}  // namespace

// ---- reading ----

TEST_F(SftpTest, ContentsOfAnEmptyFileIsEmptyNotNullAndNeverReports) {
    writeFile(remote("empty"), "");
    Progress progress;
    auto contents = sftp->contentsAtPath(remote("empty"), progress.total());
    // An empty file gives an optional that holds an empty buffer; null is kept for failure, so
    // callers can tell the two apart.
    ASSERT_TRUE(contents);
    EXPECT_TRUE(contents->empty());
    EXPECT_TRUE(progress.calls.empty());
}

TEST_F(SftpTest, ContentsReportIncreasingCountsAgainstTheFileSize) {
    const std::string data = randomText(40000);
    writeFile(remote("f"), data);
    Progress progress;
    auto contents = sftp->contentsAtPath(remote("f"), progress.total());
    ASSERT_TRUE(contents);
    EXPECT_EQ(textOf(*contents), data);
    // Two chunks of 16384 bytes make 32768, less than 40000, so a single report would mean that
    // chunks were skipped or merged.
    ASSERT_GE(progress.calls.size(), 2u) << "16384-byte chunks";
    EXPECT_TRUE(progress.strictlyIncreasing());
    EXPECT_EQ(progress.calls.back().first, 40000u);
    for (const auto& call : progress.calls) EXPECT_EQ(call.second, 40000u);
}

TEST_F(SftpTest, ContentsOfA256MiBFileArriveIntact) {
    const std::string path = remote("big");
    ASSERT_EQ(runCommand("head -c 268435456 /dev/urandom > " + shellQuote(path)).status, 0);
    auto contents = sftp->contentsAtPath(path);
    ASSERT_TRUE(contents);
    ASSERT_EQ(contents->size(), 268435456u);
    // Comparing digests keeps a mismatch down to two short hashes in the output instead of 256 MiB
    // of data.
    EXPECT_EQ(sha256(contents->data(), contents->size()), sha256File(path));
}

// Stopping from the callback gives null even though bytes have arrived, and as the caller's own
// choice it must not show up as a warning or an error.
TEST_F(SftpTest, ContentsStoppedOnTheFirstCallGiveNullAndLogNothing) {
    writeFile(remote("f"), randomText(40000));
    LogCapture logs;
    int calls = 0;
    auto contents = sftp->contentsAtPath(remote("f"), [&](std::uint64_t, std::uint64_t) {
        ++calls;
        return false;
    });
    EXPECT_FALSE(contents);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(problems(logs).empty()) << logs.dump();
}

TEST_F(SftpTest, ContentsOfAMissingPathLogOnlyTheOpenFailure) {
    LogCapture logs;
    EXPECT_FALSE(sftp->contentsAtPath(remote("missing")));
    // The count is exact: the open failure and the SFTP error line, and nothing else at warn level
    // or above.
    EXPECT_EQ(problems(logs).size(), 2u) << logs.dump();
    EXPECT_TRUE(logs.containsFragment("Could not open file at path " + remote("missing") + " (Error -31: "));
    EXPECT_TRUE(logs.contains("SFTP error 2"));
    // The open fails first, so the attribute query's own warning must not follow. A copy from a
    // missing source does log it, as tested further down.
    EXPECT_FALSE(logs.contains("contentsAtPath:progress: failed to get file attributes"));
}

TEST_F(SftpTest, ContentsOfAFileThatGrowsWhileReadArriveWhole) {
    // The size asked before reading is only a hint: bytes beyond it must still arrive.
    const std::string first = randomText(1 << 20, 1), more = randomText(100000, 2);
    writeFile(remote("growing"), first);
    bool appended = false;
    auto contents = sftp->contentsAtPath(remote("growing"), [&](std::uint64_t, std::uint64_t) {
        // The file grows once, during the first report, when reading is already under way. The
        // temporary ofstream closes at the end of the statement, so the extra bytes are in the
        // file before the callback returns.
        if (!appended) std::ofstream(remote("growing"), std::ios::app | std::ios::binary) << more;
        appended = true;
        return true;
    });
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->size(), first.size() + more.size());
    // Compared inside EXPECT_TRUE, so a failure does not print more than a megabyte of text.
    EXPECT_TRUE(textOf(*contents) == first + more);
}

// ---- downloading into a local file ----

TEST_F(SftpTest, DownloadToAFileArrivesIntactForSeveralBufferSizes) {
    // 3145851 bytes divide evenly by none of the buffer sizes: 851 are left over for 1000, and 123
    // for both 16384 and 1 MiB. Every pass therefore ends on a partly filled buffer.
    const std::string data = randomText(3 * 1024 * 1024 + 123);
    writeFile(remote("f"), data);
    for (std::uint64_t size : {std::uint64_t{1000}, std::uint64_t{16384}, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(size);
        sftp->setBufferSize(size);
        Progress progress;
        // Each pass downloads over the result of the one before, so replacing an existing file is
        // exercised as well.
        ASSERT_TRUE(sftp->downloadFileAtPath(remote("f"), dir.file("down"), progress.total()));
        EXPECT_EQ(sha256File(dir.file("down")), sha256File(remote("f")));
        ASSERT_FALSE(progress.calls.empty());
        EXPECT_TRUE(progress.strictlyIncreasing());
        EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{data.size()}, std::uint64_t{data.size()}));
    }
}

TEST_F(SftpTest, DownloadReplacesWhatIsAtTheLocalPathButNeverADirectory) {
    writeFile(remote("f"), "new");
    const std::string local = dir.file("local"), elsewhere = dir.file("elsewhere");

    // 1000 bytes are replaced by three; if the old file were overwritten in place without cutting
    // it, 997 x's would remain.
    writeFile(local, std::string(1000, 'x'));
    LogCapture logs;
    ASSERT_TRUE(sftp->downloadFileAtPath(remote("f"), local));
    EXPECT_EQ(readFile(local), "new");
    EXPECT_TRUE(logs.contains("A file already exists at " + local + ", it will be overwritten"));

    // A symbolic link is replaced, not written through.
    writeFile(elsewhere, "keep");
    // symlink() fails when the name already exists, so the file from the first part has to go
    // first.
    ASSERT_EQ(::unlink(local.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), local.c_str()), 0);
    ASSERT_TRUE(sftp->downloadFileAtPath(remote("f"), local));
    EXPECT_EQ(readFile(elsewhere), "keep");
    struct stat st{};
    // lstat looks at the entry itself. With stat, a link left in place would also look like a
    // regular file, through its target.
    ASSERT_EQ(::lstat(local.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(local), "new");

    const std::string folder = dir.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    writeFile(folder + "/inside", "kept");
    // Replacing must stop short of removing a directory: the call fails and the file inside
    // survives.
    EXPECT_FALSE(sftp->downloadFileAtPath(remote("f"), folder));
    EXPECT_TRUE(logs.contains("Could not create local file at path " + folder));
    EXPECT_EQ(readFile(folder + "/inside"), "kept");

    // A link to a directory counts as the directory: left as it is.
    const std::string linkToFolder = dir.file("link-to-folder");
    ASSERT_EQ(::symlink(folder.c_str(), linkToFolder.c_str()), 0);
    EXPECT_FALSE(sftp->downloadFileAtPath(remote("f"), linkToFolder));
    EXPECT_TRUE(logs.contains("Could not create local file at path " + linkToFolder));
    // Here too lstat is needed, to see that the link itself is still there and was not swapped for
    // a file.
    ASSERT_EQ(::lstat(linkToFolder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(folder + "/inside"), "kept");
}

// The remote file has to be opened before the local path is touched; in the other order a missing
// remote file would cost the user the local copy.
TEST_F(SftpTest, DownloadOfAMissingFileLeavesTheLocalFileAlone) {
    writeFile(dir.file("local"), "before");
    EXPECT_FALSE(sftp->downloadFileAtPath(remote("missing"), dir.file("local")));
    EXPECT_EQ(readFile(dir.file("local")), "before");
}

TEST_F(SftpTest, DownloadStoppedOnTheFirstCallKeepsTheBytesReceived) {
    writeFile(remote("f"), randomText(100000));
    std::uint64_t first = 0;
    // Only the first count is kept and the transfer is stopped at once, so the local file must
    // hold exactly that many bytes, with nothing written beyond what was reported.
    EXPECT_FALSE(sftp->downloadFileAtPath(remote("f"), dir.file("local"), [&](std::uint64_t got, std::uint64_t total) {
        EXPECT_EQ(total, 100000u);
        if (first == 0) first = got;
        return false;
    }));
    // Needed for the comparison below, which with a count of 0 would match two empty strings.
    ASSERT_GT(first, 0u);
    EXPECT_EQ(readFile(dir.file("local")), readFile(remote("f")).substr(0, first));
}

// ---- writing ----

TEST_F(SftpTest, RoundTripsForSeveralBufferSizes) {
    const std::string data = randomText(3 * 1024 * 1024 + 123);
    writeFile(dir.file("local"), data);
    // Each buffer size goes through three paths: writing from memory, reading back into memory,
    // and writing from a local file. From the second pass on, both remote files already exist and
    // are overwritten.
    for (std::uint64_t size : {std::uint64_t{1000}, std::uint64_t{16384}, std::uint64_t{1} << 20}) {
        SCOPED_TRACE(size);
        sftp->setBufferSize(size);
        ASSERT_TRUE(sftp->writeContents(bytesOf(data), remote("up")));
        EXPECT_EQ(sha256File(remote("up")), sha256File(dir.file("local")));
        auto back = sftp->contentsAtPath(remote("up"));
        ASSERT_TRUE(back);
        EXPECT_EQ(sha256(back->data(), back->size()), sha256File(dir.file("local")));
        ASSERT_TRUE(sftp->writeFileAtPath(dir.file("local"), remote("file-up")));
        EXPECT_EQ(sha256File(remote("file-up")), sha256File(dir.file("local")));
    }
}

// Opening for writing has to truncate; otherwise "hello" would be followed by the 95 remaining
// x's.
TEST_F(SftpTest, WriteOverALongerFileLeavesOnlyTheNewBytes) {
    writeFile(remote("f"), std::string(100, 'x'));
    Progress progress;
    ASSERT_TRUE(sftp->writeContents(bytesOf("hello"), remote("f"), progress.single()));
    EXPECT_EQ(readFile(remote("f")), "hello");
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back().first, 5u);
}

// An empty buffer is refused before the remote file is opened, so none is created. An empty local
// file is treated differently: that upload succeeds and empties the target.
TEST_F(SftpTest, WriteOfAnEmptyBufferLogsAndCreatesNothing) {
    LogCapture logs;
    EXPECT_FALSE(sftp->writeContents({}, remote("f")));
    EXPECT_EQ(levelOf(logs, "No bytes available in the stream"), std::optional<std::uint64_t>(LogLevelWarn));
    EXPECT_FALSE(pathExists(remote("f")));
}

TEST_F(SftpTest, WriteStoppedOnTheFirstCallKeepsOnlyTheFirstWrite) {
    const std::string data = randomText(100000);
    std::uint64_t first = 0;
    EXPECT_FALSE(sftp->writeContents(bytesOf(data), remote("f"), [&](std::uint64_t sent) {
        first = sent;
        return false;
    }));
    ASSERT_GT(first, 0u);
    // The data must need more than one write, or stopping after the first would look the same as
    // finishing.
    ASSERT_LT(first, data.size());
    EXPECT_EQ(readFile(remote("f")), data.substr(0, first));
}

// An empty local file is a valid upload of zero bytes, while a missing one fails. The missing one
// must be noticed before the remote open, whose truncation would wipe the existing contents.
TEST_F(SftpTest, WriteFileOfAnEmptyOrMissingLocalFile) {
    writeFile(dir.file("empty-local"), "");
    writeFile(remote("target"), "old contents");
    EXPECT_TRUE(sftp->writeFileAtPath(dir.file("empty-local"), remote("target")));
    EXPECT_EQ(readFile(remote("target")), "") << "opened with truncation, nothing written";

    writeFile(remote("kept"), "kept");
    LogCapture logs;
    EXPECT_FALSE(sftp->writeFileAtPath(dir.file("missing-local"), remote("kept")));
    EXPECT_TRUE(logs.contains("No bytes available in the stream"));
    EXPECT_EQ(readFile(remote("kept")), "kept");
}

TEST_F(SftpTest, WriteStreamToAHandleNeedsAnOpenStreamAndLeavesBothOpen) {
    // The handle belongs to the test: writeStream borrows it, and the test closes it itself with
    // libssh2.
    auto* handle = sftp->openFileAtPath(remote("f"), LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
    ASSERT_NE(handle, nullptr);

    // This stream has bytes but was never opened. The handle form does not open it on the caller's
    // behalf; it fails without reading.
    ProbeStream notOpen("abc");
    EXPECT_FALSE(sftp->writeStream(notOpen, handle));
    EXPECT_EQ(notOpen.reads, 0);

    // This one is open but has nothing to give, which also counts as failure and is found out
    // without a read.
    ProbeStream atEnd("");
    atEnd.open();
    EXPECT_FALSE(sftp->writeStream(atEnd, handle));
    EXPECT_EQ(atEnd.reads, 0);

    ProbeStream first("abc"), second("def");
    first.open();
    second.open();
    // The write position lives in the handle, so the second stream's "def" lands at offset 3,
    // right after "abc".
    EXPECT_TRUE(sftp->writeStream(first, handle));
    EXPECT_TRUE(sftp->writeStream(second, handle)) << "the handle is still open and positioned";
    EXPECT_EQ(first.closes + second.closes, 0);
    // A result of 0 shows that neither writeStream call had closed the handle already.
    EXPECT_EQ(libssh2_sftp_close_handle(handle), 0);
    EXPECT_EQ(readFile(remote("f")), "abcdef");
}

// Given a path instead of a handle, writeStream manages the stream: it opens a stream that is not
// yet open and closes it afterwards, on failure too.
TEST_F(SftpTest, WriteStreamOpensAndClosesTheStream) {
    ProbeStream stream("payload");
    EXPECT_TRUE(sftp->writeStream(stream, remote("f")));
    EXPECT_EQ(stream.streamStatus(), InputStream::Closed);
    EXPECT_EQ(readFile(remote("f")), "payload");

    ProbeStream failedOpen("payload");
    EXPECT_FALSE(sftp->writeStream(failedOpen, remote("missing-dir") + "/f"));
    EXPECT_EQ(failedOpen.streamStatus(), InputStream::Closed) << "closed once the remote open was tried";
}

// ---- resume ----

TEST_F(SftpTest, ResumeSendsTheRestFromTheRemoteLength) {
    const std::string data = randomText(250);
    writeFile(dir.file("local"), data);
    writeFile(remote("r"), data.substr(0, 100));
    LogCapture logs;
    Progress progress;
    ASSERT_TRUE(sftp->resumeFileAtPath(dir.file("local"), remote("r"), progress.total()));
    EXPECT_EQ(readFile(remote("r")), data);
    ASSERT_FALSE(progress.calls.empty());
    // Upload counts cover only what this run sends, 250 - 100 = 150, while the total stays the
    // full local size. The last pair is thus (150, 250), unlike a resumed download, whose counts
    // start at the length already present.
    EXPECT_EQ(progress.calls.back(), (std::pair<std::uint64_t, std::uint64_t>(150, 250)));
    EXPECT_EQ(levelOf(logs, "Resume destFile " + remote("r")), std::optional<std::uint64_t>(LogLevelVerbose));
    EXPECT_EQ(levelOf(logs, "Seek to position 100 of destFile"), std::optional<std::uint64_t>(LogLevelVerbose));
}

// A missing remote file counts as length 0: it is created and the upload starts at position 0.
TEST_F(SftpTest, ResumeToAMissingPathSendsEverything) {
    const std::string data = randomText(70000);
    writeFile(dir.file("local"), data);
    LogCapture logs;
    ASSERT_TRUE(sftp->resumeFileAtPath(dir.file("local"), remote("new")));
    EXPECT_EQ(readFile(remote("new")), data);
    EXPECT_TRUE(logs.contains("Seek to position 0 of destFile"));
}

// A remote file at least as long as the source counts as complete. With "tail" added it has 254
// bytes against 250; nothing is cut and the call still succeeds, where a resumed download would
// report a mismatch.
TEST_F(SftpTest, ResumeWhenTheRemoteIsCompleteWritesNothingAndSucceeds) {
    const std::string data = randomText(250);
    writeFile(dir.file("local"), data);
    struct Case {
        const char* name;
        std::string remoteContents;
        std::function<bool(TzSFTP&, const std::string&, ProgressTotalCallback)> resume;
    };
    const Case cases[] = {
        {"file stream, same length", data,
         [&](TzSFTP& s, const std::string& p, ProgressTotalCallback cb) {
             return s.resumeFileAtPath(dir.file("local"), p, cb);
         }},
        {"file stream, remote longer", data + "tail",
         [&](TzSFTP& s, const std::string& p, ProgressTotalCallback cb) {
             return s.resumeFileAtPath(dir.file("local"), p, cb);
         }},
        {"byte stream, same length", data,
         [&](TzSFTP& s, const std::string& p, ProgressTotalCallback cb) {
             // A fresh stream is made on every call, because reading or closing uses one up.
             auto stream = InputStream::inputStreamWithData(bytesOf(data));
             return s.resumeStream(*stream, p, cb);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(remote("r"), c.remoteContents);
        Progress progress;
        // Success without any progress report, so a caller cannot rely on the callback to learn
        // that a resume has finished.
        EXPECT_TRUE(c.resume(*sftp, remote("r"), progress.total()));
        EXPECT_TRUE(progress.calls.empty());
        EXPECT_EQ(readFile(remote("r")), c.remoteContents);
    }
}

// The remote file already has 100 bytes, so the source must be moved to offset 100 first. When it
// refuses, the call has to fail before the first write, and the stream is closed all the same.
TEST_F(SftpTest, ResumeWithAStreamThatCannotSeekFailsAndSendsNothing) {
    const std::string data = randomText(250);
    writeFile(remote("r"), data.substr(0, 100));
    ProbeStream stream(data, /*canSeek=*/false);
    EXPECT_FALSE(sftp->resumeStream(stream, remote("r")));
    EXPECT_EQ(readFile(remote("r")), data.substr(0, 100)) << "the source's start must not land at offset 100";
    EXPECT_EQ(stream.streamStatus(), InputStream::Closed);
}

TEST_F(SftpTest, ResumeWithAStreamThatCannotSeekStartsAFreshUpload) {
    const std::string data = randomText(250);
    // Missing and empty remote files both mean starting at offset 0, where the source already
    // stands, so a refusal to seek must not matter. The unlink at the end of each pass gives the
    // next a clean start.
    for (const bool exists : {false, true}) {
        if (exists) writeFile(remote("fresh"), "");
        ProbeStream stream(data, /*canSeek=*/false);
        EXPECT_TRUE(sftp->resumeStream(stream, remote("fresh"))) << "remote file existed: " << exists;
        EXPECT_EQ(readFile(remote("fresh")), data);
        ::unlink(remote("fresh").c_str());
    }
}

// ---- append ----

TEST_F(SftpTest, AppendAddsAtTheEndOrCreates) {
    writeFile(remote("a"), "abc");
    {
        // Each append has its own LogCapture in its own block, so the message about position 3
        // cannot be mixed up with the one about position 0.
        LogCapture logs;
        EXPECT_TRUE(sftp->appendContents(bytesOf("de"), remote("a")));
        EXPECT_EQ(readFile(remote("a")), "abcde");
        EXPECT_EQ(levelOf(logs, "Seek to position 3"), std::optional<std::uint64_t>(LogLevelVerbose));
    }
    {
        LogCapture logs;
        EXPECT_TRUE(sftp->appendContents(bytesOf("de"), remote("missing")));
        EXPECT_EQ(readFile(remote("missing")), "de");
        EXPECT_TRUE(logs.contains("Seek to position 0"));
    }
    ProbeStream partly("xyz");
    partly.open();
    std::uint8_t skipped;
    // One byte is taken from the open stream beforehand. appendStream must neither rewind nor
    // reopen it, so only "yz" follows the "abcde" already there.
    ASSERT_EQ(partly.read(&skipped, 1), 1);
    EXPECT_TRUE(sftp->appendStream(partly, remote("a")));
    EXPECT_EQ(readFile(remote("a")), "abcdeyz") << "read from the stream's current position";
}

// ---- copy ----

TEST_F(SftpTest, CopyReportsProgressAgainstTheSourceSize) {
    const std::string data = randomText(50000);
    writeFile(remote("src"), data);
    Progress progress;
    ASSERT_TRUE(sftp->copyContentsOfPath(remote("src"), remote("dst"), progress.total()));
    EXPECT_EQ(readFile(remote("dst")), data);
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_TRUE(progress.strictlyIncreasing());
    // The copy reports against the source's size, and the last report has to reach it: 50000 of
    // 50000.
    EXPECT_EQ(progress.calls.back(), (std::pair<std::uint64_t, std::uint64_t>(50000, 50000)));
    for (const auto& call : progress.calls) EXPECT_EQ(call.second, 50000u);
}

// The longer destination must be cut to the source's length, or 9995 z's would follow "short". An
// empty source writes nothing, so there the cut alone empties the file.
TEST_F(SftpTest, CopyOverALongerDestinationLeavesExactlyTheSource) {
    writeFile(remote("src"), "short");
    writeFile(remote("dst"), std::string(10000, 'z'));
    ASSERT_TRUE(sftp->copyContentsOfPath(remote("src"), remote("dst")));
    EXPECT_EQ(readFile(remote("dst")), "short");

    writeFile(remote("empty"), "");
    ASSERT_TRUE(sftp->copyContentsOfPath(remote("empty"), remote("dst")));
    EXPECT_EQ(readFile(remote("dst")), "");
}

TEST(SftpCopy, ServerThatRefusesSetstatStillCopiesToANewOrShorterFile) {
    SshdOptions options;
    // The -P option of OpenSSH's sftp-server refuses the listed requests, which leaves the client
    // no way to cut a file through its attributes.
    options.sftpServer = "/usr/lib/openssh/sftp-server -P setstat,fsetstat";
    SshdServer server(options);
    auto session = loggedInSession(server);
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    const std::string base = server.file("copy-");
    const std::string data = randomText(30000);
    writeFile(base + "src", data);
    writeFile(base + "short", "abc");
    writeFile(base + "long", std::string(40000, 'z'));
    // A new or a 3-byte destination ends at 30000 bytes by writing alone, so no cut is needed and
    // the refusal does not matter.
    EXPECT_TRUE(sftp->copyContentsOfPath(base + "src", base + "new"));
    EXPECT_EQ(readFile(base + "new"), data);
    EXPECT_TRUE(sftp->copyContentsOfPath(base + "src", base + "short"));
    EXPECT_EQ(readFile(base + "short"), data);
    LogCapture logs;
    // 30000 bytes written over 40000 would leave 10000 old ones behind. As the cut is refused, the
    // copy must report failure instead of a mixed file.
    EXPECT_FALSE(sftp->copyContentsOfPath(base + "src", base + "long")) << "a longer destination must be cut";
    EXPECT_TRUE(logs.contains("Unable to cut file " + base + "long to 30000 bytes")) << logs.dump();
    sftp->disconnect();
    session->disconnect();
}

TEST_F(SftpTest, CopyFromAMissingSourceFailsAndLeavesAnExistingDestinationAlone) {
    LogCapture logs;
    EXPECT_FALSE(sftp->copyContentsOfPath(remote("missing"), remote("new-dst")));
    const std::string openFailure = "Could not open file at path " + remote("missing") + " (Error -31: ";
    int failures = 0;
    // rfind with position 0 is a starts-with test, and its true or false adds 1 or 0 to the count.
    for (const auto& m : logs.messages()) failures += m.rfind(openFailure, 0) == 0;
    EXPECT_EQ(failures, 2) << "the source open and the attribute query" << logs.dump();
    EXPECT_EQ(levelOf(logs, "contentsAtPath:progress: failed to get file attributes"),
              std::optional<std::uint64_t>(LogLevelWarn));
    // A failed copy still leaves a new, empty destination, because the destination gets opened as
    // well. An existing one keeps its contents, so that open must not truncate.
    EXPECT_TRUE(pathExists(remote("new-dst")));
    EXPECT_EQ(readFile(remote("new-dst")), "");

    writeFile(remote("dst"), "precious");
    EXPECT_FALSE(sftp->copyContentsOfPath(remote("missing"), remote("dst")));
    EXPECT_EQ(readFile(remote("dst")), "precious");
}

// With an empty source there is no write that could fail, so the failed open of the destination
// has to decide the result by itself.
TEST_F(SftpTest, CopyToADestinationThatCannotBeOpenedFailsEvenForAnEmptySource) {
    writeFile(remote("empty"), "");
    EXPECT_FALSE(sftp->copyContentsOfPath(remote("empty"), remote("no-such-dir") + "/dst"));
}

// Source and destination are the same file, so truncating at open would destroy the data before it
// is read. Cutting to the source's length afterwards changes nothing.
TEST_F(SftpTest, CopyOfAFileOntoItselfKeepsIt) {
    const std::string data = randomText(40000);
    writeFile(remote("self"), data);
    EXPECT_TRUE(sftp->copyContentsOfPath(remote("self"), remote("self")));
    EXPECT_EQ(readFile(remote("self")), data);
}

// ---- lost connection ----

TEST(SftpLostConnection, TransferWhoseServerDiesFailsInsteadOfHanging) {
    SshdServer server;
    auto session = loggedInSession(server);
    ASSERT_TRUE(session);
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    ScratchDir dir;
    // 8 MiB, so that plenty is still unsent when the server is killed during the first progress
    // report.
    const std::string data = randomText(8 * 1024 * 1024);
    LogCapture logs;
    int calls = 0;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(sftp->writeContents(bytesOf(data), dir.file("f"), [&](std::uint64_t) {
        // Every process of the connection, so nobody is left to answer or to close cleanly.
        if (++calls == 1)
            for (const auto& [pid, name] : processesBelow(server.pid())) ::kill(pid, SIGKILL);
        // The callback keeps agreeing to go on, so the failure can only come from the connection
        // and not from a stop.
        return true;
    }));
    EXPECT_TRUE(logs.containsFragment("libssh2_sftp_write failed (Error ")) << logs.dump();
    // A later call on the dead connection has to fail as well, and the time limit at the end
    // covers it together with both disconnects.
    EXPECT_FALSE(sftp->contentsAtPath(dir.file("f")));
    sftp->disconnect();
    session->disconnect();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), scaledSeconds(20));
}

// ---- threads ----

TEST_F(SftpTest, TwoThreadsSharingOneClientEachGetTheirOwnBytes) {
    auto work = [&](int id, int& good) {
        for (int round = 0; round < 8; ++round) {
            // The thread's id and the round set seed, size and path: thread 1 uses seeds 100 to
            // 107 and 50001 bytes, thread 2 seeds 200 to 207 and 50002 bytes. A reply that reached
            // the wrong thread would therefore show up as different data.
            const auto seed = static_cast<std::uint32_t>(id * 100 + round);
            const std::string data = randomText(50000 + static_cast<std::size_t>(id), seed);
            const std::string path = remote(id == 1 ? "t1" : "t2");
            bool ok = sftp->writeContents(bytesOf(data), path);
            auto back = sftp->contentsAtPath(path, [](std::uint64_t, std::uint64_t) { return true; });
            ok = ok && back && textOf(*back) == data && sftp->contentsOfDirectoryAtPath(dir.path()).has_value();
            // Each thread adds to its own counter, which is read only after join(), so the
            // counters need no lock.
            good += ok;
        }
    };
    int goodA = 0, goodB = 0;
    std::thread a(work, 1, std::ref(goodA)), b(work, 2, std::ref(goodB));
    a.join();
    b.join();
    EXPECT_EQ(goodA, 8);
    EXPECT_EQ(goodB, 8);
}

// ---- refusals ----

TEST_F(SftpTest, UnusableBufferSizeFailsEveryTransferAtOnce) {
    writeFile(remote("src"), "abc");
    writeFile(dir.file("local"), "abc");
    // The two ends of the range: 0 could never move a byte, and UINT64_MAX cannot be allocated.
    // The second must come back as an ordinary failure, not as an exception out of the call.
    const struct {
        std::uint64_t size;
        std::string log;
    } cases[] = {
        {0, "SFTP transfer refused: bufferSize is 0"},
        {UINT64_MAX, "SFTP transfer refused: cannot allocate a buffer of 18446744073709551615 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        sftp->setBufferSize(c.size);
        LogCapture logs;
        EXPECT_FALSE(sftp->contentsAtPath(remote("src")));
        EXPECT_FALSE(sftp->downloadFileAtPath(remote("src"), dir.file("down")));
        EXPECT_FALSE(sftp->writeContents(bytesOf("abc"), remote("w")));
        EXPECT_FALSE(sftp->writeFileAtPath(dir.file("local"), remote("w")));
        EXPECT_FALSE(sftp->resumeFileAtPath(dir.file("local"), remote("w")));
        EXPECT_FALSE(sftp->appendContents(bytesOf("abc"), remote("w")));
        EXPECT_FALSE(sftp->copyContentsOfPath(remote("src"), remote("w")));
        // Every upload form and the copy aim at the same path, so a single one that opened its
        // target before checking the buffer would leave the file behind.
        EXPECT_FALSE(pathExists(remote("w"))) << "refused before anything was opened";
        EXPECT_FALSE(pathExists(dir.file("down")));
        EXPECT_TRUE(logs.contains(c.log)) << logs.dump();
    }
}

// A shell keeps the session non-blocking; the same state is made here through the raw handle,
// which callers may use with libssh2 themselves.
TEST_F(SftpTest, NonBlockingSessionIsRefusedBeforeLibssh2AndLeftUsable) {
    writeFile(remote("src"), randomText(100000));
    writeFile(dir.file("local"), "abc");
    LIBSSH2_SESSION* raw = session->rawSession();
    // In this mode libssh2 calls return LIBSSH2_ERROR_EAGAIN instead of waiting, so code written
    // for blocking calls could spin or stop halfway through a request.
    libssh2_session_set_blocking(raw, 0);

    LogCapture logs;
    const std::string refused = "SFTP operation refused: the session is non-blocking while a shell is open";
    // Each entry turns its result into a bool that is true when the operation got through, so one
    // loop can expect false from all of them.
    const std::vector<std::pair<const char*, std::function<bool()>>> operations{
        {"contents", [&] { return sftp->contentsAtPath(remote("src")).has_value(); }},
        {"write", [&] { return sftp->writeContents(bytesOf("abc"), remote("w")); }},
        {"write file", [&] { return sftp->writeFileAtPath(dir.file("local"), remote("w")); }},
        {"resume", [&] { return sftp->resumeFileAtPath(dir.file("local"), remote("w")); }},
        {"append", [&] { return sftp->appendContents(bytesOf("abc"), remote("w")); }},
        {"copy", [&] { return sftp->copyContentsOfPath(remote("src"), remote("w")); }},
        {"open", [&] { return sftp->openFileAtPath(remote("src"), LIBSSH2_FXF_READ, 0) != nullptr; }},
        {"list", [&] { return sftp->contentsOfDirectoryAtPath(dir.path()).has_value(); }},
        {"exists", [&] { return sftp->fileExistsAtPath(remote("src")); }},
        {"mkdir", [&] { return sftp->createDirectoryAtPath(remote("d")); }},
        {"connect", [&] { return sftp->connect(); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        // Cleared before each operation, since the check below wants the refusal to be its one and
        // only message.
        logs.clear();
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(operation());
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), scaledSeconds(5))
            << "must not hang";
        EXPECT_EQ(logs.messages(), std::vector<std::string>{refused});
    }
    EXPECT_FALSE(pathExists(remote("w")));
    EXPECT_FALSE(pathExists(remote("d")));
    EXPECT_TRUE(sftp->isConnected()) << "a refused connect leaves the client as it was";
    EXPECT_EQ(libssh2_session_get_blocking(raw), 0) << "the shell's mode is left alone";

    // Nothing was left half-done inside libssh2: back in blocking mode everything works.
    libssh2_session_set_blocking(raw, 1);
    auto contents = sftp->contentsAtPath(remote("src"));
    ASSERT_TRUE(contents);
    EXPECT_EQ(textOf(*contents), readFile(remote("src")));
    EXPECT_TRUE(sftp->writeContents(bytesOf("abc"), remote("w")));
    EXPECT_EQ(readFile(remote("w")), "abc");
}

// Disconnecting is the exception to the refusal: it must finish even in non-blocking mode, so that
// the SFTP session is really gone, and then restore the mode it found.
TEST_F(SftpTest, DisconnectOnANonBlockingSessionRunsToCompletion) {
    LIBSSH2_SESSION* raw = session->rawSession();
    libssh2_session_set_blocking(raw, 0);
    sftp->disconnect();
    EXPECT_EQ(sftp->sftpSession(), nullptr);
    EXPECT_FALSE(sftp->isConnected());
    EXPECT_EQ(libssh2_session_get_blocking(raw), 0) << "the shell's mode is put back";
    // Blocking mode has to return before connect(), which is refused on a non-blocking session.
    libssh2_session_set_blocking(raw, 1);
    ASSERT_TRUE(sftp->connect()) << "the session is still in a state libssh2 can use";
    EXPECT_TRUE(sftp->directoryExistsAtPath(dir.path()));
}
