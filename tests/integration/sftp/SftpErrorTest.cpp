// The error records of the SFTP client: what a program can tell its user after a failure.
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "SftpFixture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// An sshd whose sftp-server refuses every change (-R): writes fail with "permission denied",
// which a root test account cannot be shown otherwise.
SshdServer& readOnlySftpSshd() {
    // The function-local static starts the server on the first call and gives the same one to both
    // tests that ask for it. The other tests keep their own server, so -R doesn't touch them.
    static SshdServer server(SshdOptions{.hostKeyTypes = {"ed25519"}, .extraConfig = "", .sftpServer = "/usr/lib/openssh/sftp-server -R"});
    return server;
}

// What a failed call should leave behind. The code is a long because it holds either a status from
// the server, an errno or one of the client's own values, and the domain says which.
struct Expected {
    const char* domain;
    long code;
    std::string path;  // "" when the record names none
};

// Compares a record with its expectation. The ASSERT lines return from this helper alone, so a
// table loop that calls it still goes on to its next case.
void expectRecord(const std::optional<ErrorInfo>& error, const Expected& expected) {
    ASSERT_TRUE(error) << "no record";
    EXPECT_EQ(error->domain, expected.domain) << *error;
    EXPECT_EQ(error->code, expected.code) << *error;
    EXPECT_FALSE(error->description.empty()) << *error;
    // An empty path ends the check here: it doesn't prove that the record has no path.
    if (expected.path.empty()) return;
    // The key is looked up first because at() throws when it is absent, which would hide the
    // record printed here.
    ASSERT_TRUE(error->userInfo.count("path")) << *error;
    EXPECT_EQ(error->userInfo.at("path"), expected.path);
}

}  // namespace

TEST_F(SftpTest, FailuresLeaveTheServersStatusOrTheClientsReasonInLastError) {
    writeFile(remote("file"), "x");
    ASSERT_EQ(mkdir(remote("dir").c_str(), 0755), 0);
    // Each operation is reduced to true for success, so optionals and pointers are turned into a
    // bool and one loop can judge them all. The lambdas capture by reference and run only in the
    // loop below.
    const struct {
        const char* name;
        std::function<bool()> operation;
        Expected expected;
    } cases[] = {
        {"info of a missing path", [&] { return sftp->infoForFileAtPath(remote("missing")).has_value(); },
         {kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE, remote("missing")}},
        {"listing of a missing folder", [&] { return sftp->contentsOfDirectoryAtPath(remote("missing")).has_value(); },
         {kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE, remote("missing")}},
        {"mkdir over a folder", [&] { return sftp->createDirectoryAtPath(remote("dir")); },
         {kSFTPErrorDomain, LIBSSH2_FX_FAILURE, remote("dir")}},
        {"rmdir of a file", [&] { return sftp->removeDirectoryAtPath(remote("file")); },  // ENOTDIR, in version 3
         {kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE, remote("file")}},
        {"unlink of a missing file", [&] { return sftp->removeFileAtPath(remote("missing")); },
         {kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE, remote("missing")}},
        {"open of a missing file", [&] { return sftp->openFileAtPath(remote("missing"), LIBSSH2_FXF_READ, 0) != nullptr; },
         {kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE, remote("missing")}},
        {"symlink over a file", [&] { return sftp->createSymbolicLinkAtPath(remote("file"), remote("dir")); },
         {kSFTPErrorDomain, LIBSSH2_FX_FILE_ALREADY_EXISTS, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.operation());
        expectRecord(sftp->lastError(), c.expected);
        // Besides showing that the file survived the failed operation, this call succeeds and so
        // wipes the record. The next case can't pass on a record left over from this one.
        EXPECT_TRUE(sftp->fileExistsAtPath(remote("file")));
        EXPECT_FALSE(sftp->lastError()) << "an operation that succeeds clears the record";
    }
}

TEST(SftpErrors, ServerThatRefusesChangesReportsPermissionDenied) {
    auto session = loggedInSession(readOnlySftpSshd());
    ASSERT_TRUE(session);
    auto sftp = TzSFTP::connectWithSession(session);
    ASSERT_TRUE(sftp->isConnected());
    ScratchDir dir;
    // Written straight to the disk the server shares with the test, since a write through this
    // server would be refused.
    writeFile(dir.file("file"), "x");
    EXPECT_FALSE(sftp->removeFileAtPath(dir.file("file")));
    expectRecord(sftp->lastError(), {kSFTPErrorDomain, LIBSSH2_FX_PERMISSION_DENIED, dir.file("file")});
    EXPECT_EQ(sftp->lastError()->description, "Permission denied");
    // Looks at the disk rather than asking the client, so a removal that was carried out but
    // reported as failed would show.
    EXPECT_TRUE(pathExists(dir.file("file")));
    session->disconnect();
}

TEST_F(SftpTest, ClientStatesThatStopARequestAreTheClientsOwnCodes) {
    writeFile(remote("file"), "x");
    LIBSSH2_SESSION* raw = session->rawSession();
    // The client needs a blocking session, and refuses both a request and a new connect while the
    // mode is off. Neither record names a path, because the mode is at fault and not the file.
    libssh2_session_set_blocking(raw, 0);  // as a shell keeps it
    EXPECT_FALSE(sftp->fileExistsAtPath(remote("file")));
    expectRecord(sftp->lastError(), {kTzSSHErrorDomain, TzSSHSftpErrorRefused, ""});
    EXPECT_FALSE(sftp->connect());
    expectRecord(sftp->lastError(), {kTzSSHErrorDomain, TzSSHSftpErrorRefused, ""});
    // Blocking mode comes back first, so that the failure below stems from the missing connection
    // and not from the mode.
    libssh2_session_set_blocking(raw, 1);

    sftp->disconnect();
    EXPECT_FALSE(sftp->removeFileAtPath(remote("file")));
    expectRecord(sftp->lastError(), {kTzSSHErrorDomain, TzSSHSftpErrorNotConnected, ""});
    EXPECT_TRUE(pathExists(remote("file")));
}

// The start-up bound is the client's to set; a subsystem that never answers fails connect
// after it with libssh2's time-out record, and the session goes on working.
TEST(SftpErrors, StartUpGivesUpAfterTheClientsBound) {
    // ForceCommand also replaces a requested subsystem, so sshd runs /bin/true in place of the
    // SFTP server, and it exits without a word of the protocol.
    SshdServer server(SshdOptions{.hostKeyTypes = {"ed25519"}, .extraConfig = "Match all\n  ForceCommand /bin/true"});
    auto session = loggedInSession(server);
    ASSERT_TRUE(session);
    // Unlike connectWithSession, create doesn't connect yet, which leaves room to set the bound
    // before the start-up it applies to.
    auto sftp = TzSFTP::create(session);
    EXPECT_EQ(sftp->startUpTimeout(), TzSFTP::kDefaultStartUpTimeout);
    sftp->setStartUpTimeout(1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(sftp->connect());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The limit lies well above the bound of 1 so that a slow machine still passes.
    EXPECT_LT(seconds, scaledSeconds(4)) << "the default bound was used instead of the client's";
    expectRecord(sftp->lastError(), {kLibssh2ErrorDomain, LIBSSH2_ERROR_TIMEOUT, ""});
    EXPECT_EQ(session->timeout(), 0) << "the session's own time-out is left as it was";
    // The forced command is harmless here, as it runs the same program as the one asked for. A
    // result shows that the failed start-up didn't spoil the connection for other channels.
    EXPECT_TRUE(session->channel()->execute("true", nullptr, scaledSeconds(10)).has_value());
    session->disconnect();
}

// Each transfer says which side failed and why: the server's status with the remote path, or
// the local errno with the local path, or the client's own reason.
TEST_F(SftpTest, TransferFailuresSayWhichSideFailedAndWhy) {
    // 100000 bytes are more than six times the default bufferSize of 16384, so the stopped copy
    // has a file of some length to give up on.
    writeFile(remote("file"), std::string(100000, 'f'));
    writeFile(dir.file("local"), "local");
    const std::string missingLocal = dir.file("no-folder/local");
    const std::string missingRemote = remote("no-folder/file");
    // Answering false asks a transfer to stop. Uploads report one number, while a copy reports two
    // and therefore gets its own lambda in the last row.
    const auto stop = [](std::uint64_t) { return false; };
    // Rows to note: an empty upload is an invalid argument and not a way to make an empty file,
    // and a stopped copy names its source while a stopped upload names its remote destination.
    const struct {
        const char* name;
        std::function<bool()> transfer;
        Expected expected;
    } cases[] = {
        {"read a missing file", [&] { return sftp->contentsAtPath(missingRemote).has_value(); },
         {kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE, missingRemote}},
        {"download into a missing folder", [&] { return sftp->downloadFileAtPath(remote("file"), missingLocal); },
         {kPOSIXErrorDomain, ENOENT, missingLocal}},
        {"upload a missing local file", [&] { return sftp->writeFileAtPath(missingLocal, remote("up")); },
         {kPOSIXErrorDomain, ENOENT, missingLocal}},
        {"resume a missing local file", [&] { return sftp->resumeFileAtPath(missingLocal, remote("up")); },
         {kPOSIXErrorDomain, ENOENT, missingLocal}},
        {"upload into a missing folder", [&] { return sftp->writeFileAtPath(dir.file("local"), missingRemote); },
         {kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE, missingRemote}},
        {"upload nothing", [&] { return sftp->writeContents({}, remote("up")); },
         {kTzSSHErrorDomain, TzSSHSftpErrorInvalidArgument, remote("up")}},
        {"append into a missing folder", [&] { return sftp->appendContents(bytesOf("x"), missingRemote); },
         {kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE, missingRemote}},
        {"copy a missing file", [&] { return sftp->copyContentsOfPath(missingRemote, remote("copy")); },
         {kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE, missingRemote}},
        {"copy into a missing folder", [&] { return sftp->copyContentsOfPath(remote("file"), missingRemote); },
         {kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE, missingRemote}},
        {"stopped upload", [&] { return sftp->writeContents(bytesOf(std::string(100000, 'u')), remote("up"), stop); },
         {kTzSSHErrorDomain, TzSSHSftpErrorCancelled, remote("up")}},
        {"stopped copy",
         [&] { return sftp->copyContentsOfPath(remote("file"), remote("copy"), [](auto, auto) { return false; }); },
         {kTzSSHErrorDomain, TzSSHSftpErrorCancelled, remote("file")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.transfer());
        // No successful call comes between these rows, so each failure has to replace the record
        // of the one before it.
        expectRecord(sftp->lastError(), c.expected);
    }
    // Comes last because the zero stays set on this client. A write with no buffer is turned down
    // as an invalid argument, with the destination as its path.
    sftp->setBufferSize(0);
    EXPECT_FALSE(sftp->writeContents(bytesOf("x"), remote("up")));
    expectRecord(sftp->lastError(), {kTzSSHErrorDomain, TzSSHSftpErrorInvalidArgument, remote("up")});
}

TEST(SftpErrors, UploadToAServerThatRefusesChangesReportsPermissionDenied) {
    auto session = loggedInSession(readOnlySftpSshd());
    ASSERT_TRUE(session);
    auto sftp = TzSFTP::connectWithSession(session);
    ScratchDir dir;
    // The local side has nothing to fail on here, as the bytes come from memory, so the refusal is
    // the server's and carries the remote path.
    EXPECT_FALSE(sftp->writeContents(bytesOf("x"), dir.file("up")));
    expectRecord(sftp->lastError(), {kSFTPErrorDomain, LIBSSH2_FX_PERMISSION_DENIED, dir.file("up")});
    session->disconnect();
}
