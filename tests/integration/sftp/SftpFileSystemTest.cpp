/*
 * Drives the SFTP client against a real sshd and checks most results on the disk, which the server
 * and the test share: files are prepared and inspected with plain system calls, and only the step
 * under test goes through SFTP. The first tests cover the life of a client and its handle, which
 * depends on the SSH session beneath it: a session that disconnects takes its clients' handles
 * with it, and each client has to connect again after the session has logged in. The later ones
 * cover listings, attributes and changes to the file system.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "SftpFixture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// Keeps the order of the listing, so comparing the result also checks how the client sorted it.
std::vector<std::string> namesOf(const std::vector<TzSFTPFile>& files) {
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.filename());
    return names;
}

// The pair of lines a failed open logs when the server answers "no such file".
void expectNoSuchFileLines(LogCapture& logs, TzSSHSession& session, const std::string& kind, const std::string& path) {
    // Taken before any further request, which could replace the session's last error. The code is
    // -31, the number the expected line spells out.
    const ErrorInfo error = session.lastError();
    EXPECT_EQ(error.code, LIBSSH2_ERROR_SFTP_PROTOCOL);
    const std::string first = "Could not open " + kind + " at path " + path + " (Error -31: " + error.description + ")";
    const int at = logs.indexOf(first);
    EXPECT_GE(at, 0) << logs.dump();
    // The status line has to follow directly: if the first line is at index 4, this one must be at
    // 5. Status 2 is LIBSSH2_FX_NO_SUCH_FILE.
    EXPECT_EQ(logs.indexOf("SFTP error 2", at), at + 1) << logs.dump();
}

// Polls a process-table condition (not a log line) until it holds or time runs out.
bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return condition();
}

}  // namespace

// ---- connecting and disconnecting ----

TEST_F(SftpTest, ConnectGivesHandleDefaultBufferAndBlockingSession) {
    EXPECT_TRUE(sftp->isConnected());
    EXPECT_NE(sftp->sftpSession(), nullptr);
    EXPECT_EQ(sftp->bufferSize(), 16384u);
    EXPECT_EQ(libssh2_session_get_blocking(session->rawSession()), 1);
    EXPECT_EQ(sftp->session(), session);
}

// The session is connected but not logged in, so no channel can be opened for SFTP.
// connectWithSession still returns a client, which means that callers must ask isConnected and
// can't rely on a null check.
TEST(SftpConnect, BeforeLoginFailsAndLeavesClientUnconnected) {
    LogCapture logs;
    auto session = TzSSHSession::create(sharedSshd().host(), sharedSshd().port(), sharedSshd().user());
    ASSERT_TRUE(session->connect());
    auto sftp = TzSFTP::connectWithSession(session);
    ASSERT_TRUE(sftp);
    EXPECT_FALSE(sftp->isConnected());
    // The buffer size is 0 until a connect succeeds, and a later disconnect doesn't reset it.
    EXPECT_EQ(sftp->bufferSize(), 0u);
    EXPECT_EQ(sftp->sftpSession(), nullptr);
    EXPECT_TRUE(logs.contains("Unable to init SFTP session"));
    session->disconnect();
}

TEST(SftpConnect, SecondConnectShutsTheEarlierSubsystemDown) {
    // A server of its own, so that the processes counted below belong to this test's session
    // alone.
    SshdServer server;
    auto session = loggedInSession(server);
    ASSERT_TRUE(session);
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    // Processes start and end on their own time, hence the polling. Seeing the first one before
    // connecting again ensures there is an earlier subsystem to shut down.
    ASSERT_TRUE(eventually([&] { return sftpServersUnder(server.pid()) == 1; }));
    ASSERT_TRUE(sftp->connect());
    EXPECT_TRUE(eventually([&] { return sftpServersUnder(server.pid()) == 1; }))
        << sftpServersUnder(server.pid()) << " sftp-server processes: the first subsystem was left open";
    // The process that remains must be the one the client talks to, not the one it replaced.
    EXPECT_TRUE(sftp->directoryExistsAtPath("/"));
    session->disconnect();
    EXPECT_TRUE(eventually([&] { return sftpServersUnder(server.pid()) == 0; }));
}

TEST_F(SftpTest, DisconnectClearsTheHandleAndLaterCallsFailWithoutIt) {
    writeFile(remote("f"), "x");
    sftp->disconnect();
    EXPECT_FALSE(sftp->isConnected());
    EXPECT_EQ(sftp->sftpSession(), nullptr);
    EXPECT_EQ(sftp->bufferSize(), 16384u) << "bufferSize is kept";
    sftp->disconnect();  // a second disconnect must not hand a freed handle to libssh2

    EXPECT_FALSE(sftp->fileExistsAtPath(remote("f")));
    EXPECT_EQ(sftp->openFileAtPath(remote("f"), LIBSSH2_FXF_READ, 0), nullptr);
    EXPECT_FALSE(sftp->contentsAtPath(remote("f")));
    EXPECT_FALSE(sftp->writeContents(bytesOf("y"), remote("f")));
    EXPECT_FALSE(sftp->removeFileAtPath(remote("f")));
    // The refused write neither truncated the file nor changed it, and the refused removal left it
    // in place.
    EXPECT_EQ(readFile(remote("f")), "x");

    ASSERT_TRUE(sftp->connect()) << "a disconnected client connects again";
    // value_or turns a failed read into an empty text, which fails the comparison instead of
    // throwing.
    EXPECT_EQ(textOf(sftp->contentsAtPath(remote("f")).value_or(std::vector<std::uint8_t>{})), "x");
}

TEST_F(SftpTest, SessionDisconnectDisconnectsItsClientAndTheNextReadMakesANewOne) {
    session->disconnect();
    EXPECT_FALSE(sftp->isConnected());
    EXPECT_EQ(sftp->sftpSession(), nullptr);
    auto next = session->sftp();
    // The fixture still holds the old client, so its address can't have been reused and the
    // inequality proves a new object. The new client isn't connected until connect is called on
    // it.
    EXPECT_NE(next, sftp);
    EXPECT_FALSE(next->isConnected());
}

TEST_F(SftpTest, ClientOfAClosedConnectionDropsItsHandleUnused) {
    writeFile(remote("f"), "x");
    auto own = TzSFTP::connectWithSession(session);  // not the session's client: nobody disconnects it
    ASSERT_TRUE(own->isConnected());
    session->disconnect();
    // The same session object now carries a different connection, so a client can't tell from the
    // session pointer alone whether its handle is still good.
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt));

    LogCapture logs;
    EXPECT_FALSE(own->fileExistsAtPath(remote("f"))) << "the old handle belongs to the closed connection";
    EXPECT_EQ(own->sftpSession(), nullptr);
    EXPECT_FALSE(own->isConnected());
    EXPECT_TRUE(logs.contains("SFTP session dropped: its SSH connection has been closed")) << logs.dump();
    // With the handle already dropped, this has nothing left to shut down and must not disturb the
    // new connection.
    own->disconnect();
    ASSERT_TRUE(own->connect()) << "the client starts over on the new connection";
    EXPECT_TRUE(own->fileExistsAtPath(remote("f")));
    own->disconnect();
}

// libssh2 frees an SFTP handle that its session's teardown finds without the answers queued on
// it, the read requests it gave up on or its open files: the ASan stage's leak check fails when
// a client made with create leaves its handle to the parked connection.
TEST_F(SftpTest, SessionDisconnectFreesTheHandleOfEveryClientAndItsFiles) {
    writeFile(remote("big"), std::string(4 << 20, 'z'));
    auto own = TzSFTP::connectWithSession(session);
    ASSERT_TRUE(own->isConnected());
    // The file has 4 << 20 = 4194304 bytes, far beyond the limit of 100000, so the call fails
    // while answers to its reads may still be on their way.
    EXPECT_FALSE(own->contentsAtPathWithLimit(remote("big"), 100000)) << "gives up with reads under way";
    auto file = TzSFTPHandle::open(own, remote("big"), LIBSSH2_FXF_READ);
    ASSERT_TRUE(file);

    session->disconnect();
    // Checked before any other call on the client, so the handle must have gone during the
    // session's disconnect and not at the next use.
    EXPECT_EQ(own->sftpSession(), nullptr) << "freed with its connection, not left to it";
    EXPECT_FALSE(file->isOpen());
    // Capturing starts after the disconnect, so the line expected below has to come from the read.
    LogCapture logs;
    ErrorInfo error;
    EXPECT_FALSE(file->read(1, &error));
    EXPECT_EQ(error.code, TzSSHSftpErrorNotConnected);
    EXPECT_TRUE(logs.contains("SFTP session dropped: its SSH connection has been closed")) << logs.dump();
    EXPECT_FALSE(own->isConnected());
    // The file object goes while its client has no connection, so its destructor has to cope with
    // a handle that is already closed.
    file.reset();

    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt));
    ASSERT_TRUE(own->connect());
    EXPECT_TRUE(own->fileExistsAtPath(remote("big")));
}

// A progress callback that disconnects: the transfer's handles must stay usable (or fail at
// once) until it returns, instead of being freed under it.
TEST_F(SftpTest, DisconnectFromInsideAProgressCallbackNeverFreesTheHandlesInUse) {
    // 4 MiB, so that plenty is left to transfer when an early progress call disconnects.
    const auto bytes = randomBytes(4 << 20, 7);
    writeFile(remote("big"), std::string(bytes.begin(), bytes.end()));
    // The order is fixed: SFTP needs a logged-in session, and login needs a connection. The &&
    // stops at the first step that fails.
    const auto reconnect = [&] {
        return session->connect() &&
               session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt) &&
               sftp->connect();
    };
    struct Case {
        const char* name;
        bool write;
        bool wholeSession;  // else the client's own disconnect
    };
    // Both directions with both kinds of disconnect. Each round must end connected again, because
    // the next one uses the same session and client.
    for (const Case& c : {Case{"session, read", false, true}, Case{"session, write", true, true},
                          Case{"client, read", false, false}, Case{"client, write", true, false}}) {
        SCOPED_TRACE(c.name);
        bool once = false;
        const auto disconnectOnce = [&] {
            // exchange returns the old value, so the first call sees false and goes on, and later
            // ones return here. The flag is set before the disconnect, so a nested call would also
            // return at once.
            if (std::exchange(once, true)) return;
            if (c.wholeSession) session->disconnect();
            else sftp->disconnect();
        };
        bool done = false;
        if (c.write) {
            // The comma runs the disconnect and then answers true, so the callback never asks for
            // a stop and a failure can come only from the disconnect.
            done = sftp->writeContents(bytes, remote("up"), [&](std::uint64_t) { return disconnectOnce(), true; });
        } else {
            auto back = sftp->contentsAtPath(remote("big"), [&](std::uint64_t, std::uint64_t) { return disconnectOnce(), true; });
            done = back.has_value();
            if (back) {
                EXPECT_EQ(*back, bytes);
            }
        }
        // Without a progress call nothing would have been disconnected, and the checks below would
        // prove nothing.
        ASSERT_TRUE(once);
        // The connection went: the next request fails. The client alone: the running transfer
        // keeps its handle to the end (the callback's answer is what stops one).
        EXPECT_EQ(done, !c.wholeSession);
        if (!done) {
            EXPECT_TRUE(sftp->lastError().has_value());
        } else if (c.write) {
            // A write reported as done after the client's disconnect must have put every byte on
            // the disk.
            EXPECT_EQ(readFile(remote("up")), std::string(bytes.begin(), bytes.end()));
        }
        EXPECT_EQ(sftp->sftpSession(), nullptr) << "shut down once the transfer ended";
        EXPECT_FALSE(sftp->fileExistsAtPath(remote("big")));
        if (c.wholeSession) ASSERT_TRUE(reconnect());
        else ASSERT_TRUE(sftp->connect());
        EXPECT_TRUE(sftp->fileExistsAtPath(remote("big")));
    }

    ErrorInfo error;
    bool refused = false;
    auto back = sftp->contentsAtPath(remote("big"), [&](std::uint64_t, std::uint64_t) {
        // Tries to connect on each progress call until one is refused. The read around it must go
        // on unharmed and return the whole file.
        if (!refused) refused = !sftp->connect();
        return true;
    });
    EXPECT_TRUE(refused) << "a second handle beside the one in use";
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
    EXPECT_TRUE(sftp->fileExistsAtPath(remote("big")));
}

// ---- listings ----

TEST_F(SftpTest, ListingSortsIgnoringCaseMarksDirectoriesAndSkipsDotEntries) {
    writeFile(remote("b.txt"), "bb");
    writeFile(remote("A.txt"), "a");
    ASSERT_EQ(mkdir(remote("c").c_str(), 0755), 0);

    auto files = sftp->contentsOfDirectoryAtPath(dir.path());
    ASSERT_TRUE(files);
    // A folder is listed with a slash after its name, and the entries "." and ".." are absent.
    EXPECT_EQ(namesOf(*files), (std::vector<std::string>{"A.txt", "b.txt", "c/"}));
    ASSERT_EQ(files->size(), 3u);
    EXPECT_FALSE((*files)[0].isDirectory());
    EXPECT_EQ((*files)[1].fileSize(), std::optional<std::uint64_t>(2));
    EXPECT_TRUE((*files)[2].isDirectory());
    // mkdir applies the umask to the mode, so this text needs one that leaves 0755 whole, as 022
    // does.
    EXPECT_EQ((*files)[2].permissions(), std::optional<std::string>("drwxr-xr-x"));
    EXPECT_TRUE((*files)[2].flags() & LIBSSH2_SFTP_ATTR_PERMISSIONS);
}

TEST_F(SftpTest, EmptyDirectoryListsAsEmptyNotNull) {
    ASSERT_EQ(mkdir(remote("empty").c_str(), 0755), 0);
    auto files = sftp->contentsOfDirectoryAtPath(remote("empty"));
    // The optional tells a failed listing from an empty one: here it has to hold a vector, and
    // that vector has no entries.
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
}

TEST_F(SftpTest, MissingDirectoryListsAsNullWithTheServersStatus) {
    LogCapture logs;
    EXPECT_FALSE(sftp->contentsOfDirectoryAtPath(remote("missing")));
    expectNoSuchFileLines(logs, *session, "directory", remote("missing"));
}

TEST_F(SftpTest, ListingLeavesOutNamesThatAreNotUtf8) {
    writeFile(remote("ok.txt"), "");
    // The byte 0xff occurs nowhere in valid UTF-8. The dot ends the hex escape, which would
    // otherwise swallow any hex digits after it.
    writeFile(remote("bad-\xff.bin"), "");
    LogCapture logs;
    auto files = sftp->contentsOfDirectoryAtPath(dir.path());
    ASSERT_TRUE(files);
    // One unreadable name costs that entry only, and the listing as a whole still succeeds.
    EXPECT_EQ(namesOf(*files), (std::vector<std::string>{"ok.txt"}));
    EXPECT_TRUE(logs.containsFragment("whose name is not valid UTF-8")) << logs.dump();
}

// ---- existence and attributes ----

TEST_F(SftpTest, ExistenceAndInfoOfFilesDirectoriesAndMissingPaths) {
    writeFile(remote("file.txt"), "hello");
    ASSERT_EQ(mkdir(remote("dir").c_str(), 0750), 0);
    ASSERT_EQ(symlink(remote("file.txt").c_str(), remote("link").c_str()), 0);
    struct Case {
        std::string path;
        bool isFile;
        bool isDirectory;
        const char* infoName;  // null: no record
    };
    const Case cases[] = {
        {remote("file.txt"), true, false, "file.txt"},
        {remote("dir"), false, true, "dir"},
        {remote("dir") + "/", false, true, "dir"},  // no "/" added here
        {remote("link"), true, false, "link"},        // opened, so the target's attributes
        {remote("missing"), false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(sftp->fileExistsAtPath(c.path), c.isFile);
        EXPECT_EQ(sftp->directoryExistsAtPath(c.path), c.isDirectory);
        auto info = sftp->infoForFileAtPath(c.path);
        ASSERT_EQ(info.has_value(), c.infoName != nullptr);
        // A missing path has nothing to compare with, and the stat below would fail on it.
        if (!info) continue;
        struct stat st;
        // stat follows links, so the link's row is compared with its target, just as the server
        // answers for an opened link. lstat would describe the link itself.
        ASSERT_EQ(stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(info->filename(), c.infoName);
        EXPECT_EQ(info->isDirectory(), c.isDirectory);
        EXPECT_EQ(info->permissions(), TzSFTPFile::convertPermissionToSymbolicNotation(st.st_mode));
        EXPECT_EQ(info->ownerUserID(), st.st_uid);
        EXPECT_EQ(info->ownerGroupID(), st.st_gid);
        EXPECT_EQ(info->modificationDate(), std::chrono::system_clock::from_time_t(st.st_mtime));
        // Only files have a size known beforehand, the 5 bytes of "hello"; a folder's depends on
        // the file system.
        if (c.isFile) {
            EXPECT_EQ(info->fileSize(), std::optional<std::uint64_t>(5));
        }
    }
}

TEST_F(SftpTest, MissingPathQueriesLogTheFileWording) {
    // All three queries log the word "file", even the one that asks for a directory; only a
    // listing says "directory".
    for (auto query : std::vector<std::function<bool(const std::string&)>>{
             [&](const std::string& p) { return sftp->fileExistsAtPath(p); },
             [&](const std::string& p) { return sftp->directoryExistsAtPath(p); },
             [&](const std::string& p) { return sftp->infoForFileAtPath(p).has_value(); }}) {
        // A fresh capture for each query, so that the lines found belong to this one.
        LogCapture logs;
        EXPECT_FALSE(query(remote("missing")));
        expectNoSuchFileLines(logs, *session, "file", remote("missing"));
    }
}

// ---- changes ----

TEST_F(SftpTest, CreateAndRemoveDirectoriesAndFiles) {
    const std::string sub = remote("sub");
    EXPECT_TRUE(sftp->createDirectoryAtPath(sub));
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner's bits are compared, since the umask may clear those of group and others.
    EXPECT_EQ(st.st_mode & 0700, 0700u);

    {
        LogCapture logs;
        EXPECT_FALSE(sftp->createDirectoryAtPath(sub)) << "exists already";
        // A refused mkdir logs nothing, unlike a failed open. The braces end the capture before
        // the failures below.
        EXPECT_TRUE(logs.messages().empty()) << logs.dump();
    }
    writeFile(sub + "/inner", "i");
    EXPECT_FALSE(sftp->removeDirectoryAtPath(sub)) << "not empty";
    EXPECT_FALSE(sftp->removeDirectoryAtPath(sub + "/inner")) << "not a directory";
    // The file has to go first, because the server removes only empty folders.
    EXPECT_TRUE(sftp->removeFileAtPath(sub + "/inner"));
    EXPECT_FALSE(pathExists(sub + "/inner"));
    EXPECT_FALSE(sftp->removeFileAtPath(sub + "/inner"));
    EXPECT_TRUE(sftp->removeDirectoryAtPath(sub));
    EXPECT_FALSE(pathExists(sub));
    EXPECT_FALSE(sftp->removeDirectoryAtPath(sub));
}

TEST_F(SftpTest, MoveToAFreeNameRenames) {
    writeFile(remote("from"), "payload");
    EXPECT_TRUE(sftp->moveItemAtPath(remote("from"), remote("to")));
    EXPECT_FALSE(pathExists(remote("from")));
    EXPECT_EQ(readFile(remote("to")), "payload");
    EXPECT_FALSE(sftp->moveItemAtPath(remote("from"), remote("again"))) << "source is gone";
}

// OpenSSH speaks SFTP version 3, where rename carries no flags and never replaces a file: the
// overwrite request is the server's to grant, and this one refuses without touching either file.
TEST_F(SftpTest, MoveOntoAnExistingFileIsRefusedByOpenSshAndKeepsBoth) {
    writeFile(remote("from"), "new");
    writeFile(remote("to"), "old");
    // The test pins down this refusal: a caller who wants to replace a file can't count on a plain
    // move to do it.
    EXPECT_FALSE(sftp->moveItemAtPath(remote("from"), remote("to")));
    EXPECT_EQ(readFile(remote("from")), "new");
    EXPECT_EQ(readFile(remote("to")), "old");
}

TEST_F(SftpTest, SymbolicLinkPointsWhereAsked) {
    writeFile(remote("target"), "t");
    // The path of the new link comes first and its target second; swapped arguments would leave no
    // link at the link path.
    ASSERT_TRUE(sftp->createSymbolicLinkAtPath(remote("link"), remote("target")));
    char buffer[4096] = {0};
    // readlink adds no terminating zero, so the text is built from the returned length n.
    ssize_t n = readlink(remote("link").c_str(), buffer, sizeof buffer - 1);
    ASSERT_GT(n, 0) << "no link made at the link path";
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), remote("target"));
    EXPECT_EQ(readFile(remote("target")), "t") << "the target is untouched";
    EXPECT_FALSE(sftp->createSymbolicLinkAtPath(remote("link"), remote("other"))) << "link path taken";
}

