// The remote file object and its stream adapters.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <iterator>
#include <sstream>

#include "SftpFixture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// Readable as well as writable, because the tests read back through the handle they wrote with.
// Truncation lets a test open the same path again and start from an empty file.
constexpr std::uint64_t kCreate = LIBSSH2_FXF_READ | LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;

// How many descriptors the server's sftp-server processes hold on `path`.
int serverDescriptorsOn(pid_t listener, const std::string& path) {
    int count = 0;
    // Only processes named sftp-server count, so a descriptor held by another process below the
    // listener does not change the result.
    for (const auto& [pid, name] : processesBelow(listener)) {
        if (name != "sftp-server") continue;
        std::error_code ec;
        // A process may exit between the listing and this line. The error_code overload then gives
        // an end iterator, so that process adds nothing instead of throwing out of the test.
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            std::error_code ignored;
            // The kernel shows each descriptor as a link to an absolute, resolved path, so `path`
            // has to be written that way to match. Two opens of one file count as two, and an
            // unreadable link yields an empty path that matches nothing.
            if (std::filesystem::read_symlink(fd.path(), ignored) == path) ++count;
        }
    }
    return count;
}

}  // namespace

TEST_F(SftpTest, HandleReadsWritesSeeksAndStatsLikeAFile) {
    // The odd 17 bytes make the size 3145745, so the last piece is a partial one.
    const auto data = randomBytes(3 * 1024 * 1024 + 17, 11);  // several requests' worth
    ErrorInfo error;
    auto file = TzSFTPHandle::open(sftp, remote("f"), kCreate, 0600, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_TRUE(file->isOpen());
    EXPECT_EQ(file->path(), remote("f"));
    struct stat st {};
    ASSERT_EQ(::stat(remote("f").c_str(), &st), 0);
    // An exact comparison works because 0600 has no group or other bits for a usual umask to
    // clear.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(file->write(data, &error)) << error;
    EXPECT_EQ(file->tell(), data.size());
    EXPECT_EQ(readFile(remote("f")), std::string(data.begin(), data.end()));

    file->seek(100);
    auto middle = file->read(50, &error);
    ASSERT_TRUE(middle) << error;
    EXPECT_EQ(*middle, std::vector<std::uint8_t>(data.begin() + 100, data.begin() + 150));
    EXPECT_EQ(file->tell(), 150u);

    file->seek(0);
    // The buffer is 1000 bytes longer than the file, so the read must run into the end and report
    // a short count. The resize below drops the unused tail before the contents are compared.
    std::vector<std::uint8_t> whole(data.size() + 1000);
    auto count = file->read(whole.data(), whole.size(), &error);
    ASSERT_TRUE(count) << error;
    EXPECT_EQ(*count, data.size()) << "fewer bytes only where the file ends";
    whole.resize(*count);
    EXPECT_EQ(whole, data);
    // The end of the file is an empty vector, not an empty optional. An empty optional means
    // failure, as the read after close shows, so this comparison tells the two apart.
    EXPECT_EQ(file->read(10), std::vector<std::uint8_t>{}) << "at the end";

    file->seek(10);
    ASSERT_TRUE(file->write(bytesOf("XYZ")));
    // Seven bytes from offset 8: two old ones, XYZ at 10 to 12, then two old ones at 13 and 14.
    // This catches a write that lands at the wrong offset or disturbs its neighbours.
    EXPECT_EQ(readFile(remote("f")).substr(8, 7),
              std::string(data.begin() + 8, data.begin() + 10) + "XYZ" + std::string(data.begin() + 13, data.begin() + 15));

    auto info = file->stat(&error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->filename(), "f");
    EXPECT_EQ(info->fileSize(), std::optional<std::uint64_t>(data.size()));
    // The write at 10 ended at 13, so cutting the file to 12 bytes puts the position one byte
    // beyond the new end.
    ASSERT_TRUE(file->truncate(12));
    EXPECT_EQ(file->tell(), 13u) << "the position stays";
    EXPECT_EQ(readFile(remote("f")).size(), 12u);
    EXPECT_TRUE(file->fsync(&error)) << error;

    EXPECT_TRUE(file->close(&error)) << error;
    EXPECT_FALSE(file->isOpen());
    EXPECT_TRUE(file->close()) << "closing twice does nothing";
    EXPECT_EQ(file->tell(), 13u);
    EXPECT_FALSE(file->read(1, &error));
    // A closed handle answers with the library's own error domain. Statuses that come from the
    // server carry kSFTPErrorDomain instead.
    EXPECT_EQ(error.domain, kTzSSHErrorDomain);
    EXPECT_EQ(error.code, TzSSHSftpErrorNotConnected);
    EXPECT_FALSE(file->write(bytesOf("x")));
    // The size is still that of the truncation, so the refused write did not reach the file.
    EXPECT_EQ(readFile(remote("f")).size(), 12u);
}

TEST_F(SftpTest, HandleOpenFlagsAreTheServersToApply) {
    writeFile(remote("existing"), "abc");
    // The order of the rows matters: the append turns "abc" into "abcde", and the exclusive open
    // after it expects to find exactly that left alone.
    const struct {
        const char* name;
        std::string path;
        std::uint64_t flags;
        const char* write;  // null: no write
        bool opens;
        const char* after;  // the file afterwards; null: absent
        long code;          // the SFTP status of a refused open
    } cases[] = {
        {"append", remote("existing"), LIBSSH2_FXF_WRITE | LIBSSH2_FXF_APPEND, "de", true, "abcde", 0},
        {"exclusive over a file", remote("existing"), LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL,
         nullptr, false, "abcde", LIBSSH2_FX_FAILURE},
        {"read a missing file", remote("missing"), LIBSSH2_FXF_READ, nullptr, false, nullptr, LIBSSH2_FX_NO_SUCH_FILE},
        {"create", remote("new"), LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, "n", true, "n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorInfo error;
        auto file = TzSFTPHandle::open(sftp, c.path, c.flags, 0644, &error);
        ASSERT_EQ(file != nullptr, c.opens) << error;
        if (file && c.write) {
            EXPECT_TRUE(file->write(bytesOf(c.write)));
        }
        if (!file) {
            EXPECT_EQ(error.domain, kSFTPErrorDomain);
            EXPECT_EQ(error.code, c.code) << error;
            // The error handed to the caller and the one the client records must be the same.
            EXPECT_EQ(sftp->lastError(), error);
        }
        // The handle is let go before the local file is examined, so each row is judged on its
        // final state.
        file.reset();
        if (c.after) {
            EXPECT_EQ(readFile(c.path), c.after);
        } else {
            EXPECT_FALSE(pathExists(c.path));
        }
    }
    // Writing where the handle only reads is the server's to refuse.
    auto reader = TzSFTPHandle::open(sftp, remote("existing"), LIBSSH2_FXF_READ);
    ASSERT_TRUE(reader);
    ErrorInfo error;
    // The open itself succeeded, so the refusal comes back as an SFTP status of the write.
    EXPECT_FALSE(reader->write(bytesOf("zz"), &error));
    EXPECT_EQ(error.domain, kSFTPErrorDomain) << error;
    EXPECT_EQ(readFile(remote("existing")), "abcde");
}

// The object's destructor and the client's disconnect both close the server's file; a
// handle of a connection that has gone is let go of and fails cleanly.
TEST(SftpHandleLife, ClosedByItsDestructorByDisconnectAndLetGoWithItsConnection) {
    // This test starts its own server because it counts descriptors below that server's pid and
    // later drops the whole connection.
    SshdServer server;
    auto session = loggedInSession(server);
    ASSERT_TRUE(session);
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    ScratchDir dir;
    const std::string path = dir.file("f");
    // The server closes files in another process, so the count can lag behind the client's call.
    // Polling 250 times with 20 ms between tries allows about 5 seconds before giving up.
    auto eventually = [&](int wanted) {
        for (int i = 0; i < 250; ++i) {
            if (serverDescriptorsOn(server.pid(), path) == wanted) return true;
            usleep(20000);
        }
        return false;
    };

    auto file = TzSFTPHandle::open(sftp, path, kCreate);
    ASSERT_TRUE(file);
    ASSERT_TRUE(eventually(1));
    file.reset();
    EXPECT_TRUE(eventually(0)) << "the destructor left the server's file open";

    // Two handles on one path give a count of two, so the disconnect has more than one open file
    // to deal with.
    file = TzSFTPHandle::open(sftp, path, kCreate);
    auto second = TzSFTPHandle::open(sftp, path, LIBSSH2_FXF_READ);
    ASSERT_TRUE(file && second);
    ASSERT_TRUE(eventually(2));
    sftp->disconnect();
    EXPECT_FALSE(file->isOpen());
    ErrorInfo error;
    EXPECT_FALSE(file->write(bytesOf("x"), &error));
    EXPECT_EQ(error.code, TzSSHSftpErrorNotConnected);
    // The same client object connects again, which must not bring handles from its earlier
    // connection back to life.
    ASSERT_TRUE(sftp->connect());
    EXPECT_FALSE(second->read(1, &error)) << "a handle of the old SFTP handle";
    EXPECT_EQ(error.code, TzSSHSftpErrorNotConnected);
    // Both stale handles are destroyed while the client is connected anew, so their destructors
    // run against a live client that no longer owns them.
    file.reset();
    second.reset();

    file = TzSFTPHandle::open(sftp, path, LIBSSH2_FXF_READ);
    ASSERT_TRUE(file);
    session->disconnect();
    // The session object is reused for a new connection, so a live session alone must not make the
    // old handle usable.
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt));
    EXPECT_FALSE(file->read(1, &error)) << "a handle of the closed connection";
    EXPECT_EQ(error.code, TzSSHSftpErrorNotConnected);
    EXPECT_FALSE(file->isOpen());
    file.reset();  // must not touch the old connection's handle
    session->disconnect();
}

TEST_F(SftpTest, StreamBufferCarriesIostreamsBothWays) {
    auto file = TzSFTPHandle::open(sftp, remote("text"), kCreate);
    ASSERT_TRUE(file);
    {
        TzSFTPStreamBuffer buffer(*file, 16);  // small: the buffer refills and flushes many times
        std::ostream out(&buffer);
        for (int i = 0; i < 200; ++i) out << "line " << i << "\n";
        const std::string big(1000, 'b');  // larger than the buffer: written straight through
        out.write(big.data(), static_cast<std::streamsize>(big.size())) << "\nend\n";
        out.flush();
        ASSERT_TRUE(out.good()) << buffer.lastError().value_or(ErrorInfo{});
    }
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "line " + std::to_string(i) + "\n";
    expected += std::string(1000, 'b') + "\nend\n";
    EXPECT_EQ(readFile(remote("text")), expected);

    // Writing left the handle at the end of the file, so it is rewound before a new buffer starts
    // reading from it.
    file->seek(0);
    TzSFTPStreamBuffer buffer(*file, 64);
    std::istream in(&buffer);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "line 0");
    EXPECT_EQ(in.tellg(), std::streampos(7));
    // "end\n" is 4 bytes, so this lands on the start of the last line.
    in.seekg(-4, std::ios_base::end);
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "end");
    in.clear();
    in.seekg(0);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, expected);

    // Reading, then writing where the reading stopped, then reading on: one position.
    in.clear();
    in.seekg(5);
    std::iostream both(&buffer);
    char digit = 0;
    both.get(digit);
    EXPECT_EQ(digit, '0');
    both.write("#", 1);
    // A stream open both ways needs a flush or a seek between writing and reading.
    both.flush();
    both.get(digit);
    EXPECT_EQ(digit, 'l') << "the read goes on after the written byte";
    EXPECT_EQ(readFile(remote("text")).substr(0, 8), "line 0#l");
}

TEST_F(SftpTest, StreamBufferFailuresReachTheStreamAndTheirRecord) {
    writeFile(remote("ro"), "abc");
    auto reader = TzSFTPHandle::open(sftp, remote("ro"), LIBSSH2_FXF_READ);
    ASSERT_TRUE(reader);
    TzSFTPStreamBuffer buffer(*reader);
    std::ostream out(&buffer);
    out << "x";
    // The buffer may hold the byte without sending it, so the server's refusal is only certain to
    // show once the stream is flushed.
    out.flush();
    EXPECT_TRUE(out.bad());
    ASSERT_TRUE(buffer.lastError());
    EXPECT_EQ(buffer.lastError()->domain, kSFTPErrorDomain);
    EXPECT_EQ(readFile(remote("ro")), "abc");

    reader->close();
    // A buffer can be built on a closed handle; the failure appears at the first read.
    TzSFTPStreamBuffer closed(*reader);
    std::istream in(&closed);
    char c;
    EXPECT_FALSE(in.get(c));
    ASSERT_TRUE(closed.lastError());
    EXPECT_EQ(closed.lastError()->code, TzSSHSftpErrorNotConnected);
}

TEST_F(SftpTest, InputStreamOfAHandleFeedsTheUploads) {
    const auto data = randomBytes(200000, 3);
    writeFile(remote("source"), std::string(data.begin(), data.end()));
    auto file = TzSFTPHandle::open(sftp, remote("source"), LIBSSH2_FXF_READ);
    ASSERT_TRUE(file);
    auto stream = file->inputStream();
    ASSERT_TRUE(sftp->writeStream(*stream, remote("copy")));
    EXPECT_EQ(readFile(remote("copy")), readFile(remote("source")));
    EXPECT_TRUE(file->isOpen()) << "the stream's close leaves the handle open";

    // The resume step moves the stream to the remote length.
    writeFile(remote("partial"), std::string(data.begin(), data.begin() + 1234));
    // The partial file already holds 1234 of the 200000 bytes, so 198766 remain. Comparing whole
    // files shows a gap or a repeat at the joint.
    auto again = file->inputStream();
    ASSERT_TRUE(sftp->resumeStream(*again, remote("partial")));
    EXPECT_EQ(readFile(remote("partial")), readFile(remote("source")));
}

TEST_F(SftpTest, HandleCallsAreRefusedWhileTheSessionIsNonBlocking) {
    auto file = TzSFTPHandle::open(sftp, remote("f"), kCreate);
    ASSERT_TRUE(file);
    LIBSSH2_SESSION* raw = session->rawSession();
    // The mode is changed directly on the libssh2 session, so the handle has to notice it at the
    // time of the call.
    libssh2_session_set_blocking(raw, 0);  // as a shell keeps it
    ErrorInfo error;
    EXPECT_FALSE(file->write(bytesOf("x"), &error));
    EXPECT_EQ(error.code, TzSSHSftpErrorRefused);
    EXPECT_FALSE(file->read(1, &error));
    EXPECT_EQ(error.code, TzSSHSftpErrorRefused);
    libssh2_session_set_blocking(raw, 1);
    EXPECT_TRUE(file->write(bytesOf("x")));
    // The file holds a single "x", so the write refused earlier sent nothing, and the handle
    // survived the refusals.
    EXPECT_EQ(readFile(remote("f")), "x");
}

// A large write and read on every server, dropbear's small channel window included, and
// fsync where the server has it.
TEST(SftpHandlePeers, LargeWritesAndReadsAndFsyncWhereTheServerHasIt) {
    const auto data = randomBytes(1536 * 1024, 17);
    // Each login is a function, so a peer's shared server is asked for only when its turn comes.
    const struct {
        const char* name;
        std::function<std::shared_ptr<TzSSHSession>()> logIn;
        bool fsync;
    } peers[] = {
        {"openssh", [] { return loggedInSession(sharedSshd()); }, true},
        {"dropbear", [] { return loggedInPeerSession(sharedDropbear()); }, true},
        {"asyncssh", [] { return loggedInPeerSession(sharedAsyncsshServer()); }, true},
        {"paramiko", [] { return loggedInPeerSession(sharedParamikoServer()); }, false},
    };
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.name);
        auto session = peer.logIn();
        ASSERT_TRUE(session);
        auto sftp = TzSFTP::connectWithSession(session);
        ScratchDir dir;
        auto file = TzSFTPHandle::open(sftp, dir.file("f"), kCreate);
        ASSERT_TRUE(file);
        ErrorInfo error;
        ASSERT_TRUE(file->write(data, &error)) << error;
        EXPECT_EQ(file->fsync(&error), peer.fsync) << error;
        if (!peer.fsync) {
            EXPECT_EQ(error.domain, kSFTPErrorDomain);
            EXPECT_EQ(error.code, LIBSSH2_FX_OP_UNSUPPORTED);
        }
        file->seek(0);
        // Asking for one byte more than was written makes the read meet the end of the file, so
        // extra data on the server would show too.
        EXPECT_EQ(file->read(data.size() + 1, &error), data) << error;
        EXPECT_TRUE(file->close());
        EXPECT_EQ(readFile(dir.file("f")), std::string(data.begin(), data.end()));
        session->disconnect();
    }
}

// Handles and the client's other operations from several threads at once, and a disconnect
// from another thread while a handle is in use: every call runs whole under the session lock,
// and the handle fails cleanly once its client has gone.
TEST_F(SftpTest, HandlesAreSafeToUseFromSeveralThreadsAndAcrossADisconnect) {
    const auto data = randomBytes(64 * 1024, 23);
    auto first = TzSFTPHandle::open(sftp, remote("one"), kCreate);
    auto second = TzSFTPHandle::open(sftp, remote("two"), kCreate);
    ASSERT_TRUE(first && second);
    // Threads count their failures here, and the main thread checks the total after joining them.
    std::atomic<int> failures{0};
    // Each writer has its own handle and so its own position. Forty blocks of 64 KiB make 2621440
    // bytes per file, and mixed or lost requests would show in the comparison below.
    auto writer = [&](TzSFTPHandle& file) {
        for (int i = 0; i < 40; ++i)
            if (!file.write(data)) ++failures;
    };
    std::thread a(writer, std::ref(*first)), b(writer, std::ref(*second));
    std::thread c([&] {
        for (int i = 0; i < 40; ++i)
            if (!sftp->contentsOfDirectoryAtPath(dir.path()) || !sftp->stat(remote("one"))) ++failures;
    });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures.load(), 0);
    std::string expected;
    for (int i = 0; i < 40; ++i) expected.append(data.begin(), data.end());
    EXPECT_EQ(readFile(remote("one")), expected);
    EXPECT_EQ(readFile(remote("two")), expected);

    first->seek(0);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(4096);
        while (!stop) {
            if (!first->read(buffer.data(), buffer.size())) break;
            ++reads;
            // Going back to the start keeps every read on existing data, so the loop does not
            // drift to the end of the file.
            first->seek(0);
        }
    });
    // The disconnect should meet a reader at work, so five reads are awaited first. The deadline
    // keeps the test from hanging if the reader has already stopped on a failed read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaledSeconds(10));
    while (reads < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This must not be a fatal check: returning here would destroy a joinable thread, which
    // terminates the program.
    EXPECT_GE(reads.load(), 5) << "the reader never got going";
    sftp->disconnect();
    // Set after the disconnect, so the reader can still be calling into the handle as the client
    // goes. It ends on a failed read or on this flag, whichever it meets first.
    stop = true;
    reader.join();
    EXPECT_FALSE(first->isOpen());
    ErrorInfo error;
    EXPECT_FALSE(first->read(1, &error));
    EXPECT_EQ(error.code, TzSSHSftpErrorNotConnected);
}
