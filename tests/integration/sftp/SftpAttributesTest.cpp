// stat, lstat, the pieces of setstat, readlink, realpath, file-system space and the OpenSSH
// extensions, checked against the local file system the test server works on.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "SftpFixture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// Reads the expected values straight from the local file system. A failed call is reported but
// does not stop the test, and the zeroed structure is returned in that case.
struct stat localStat(const std::string& path, bool follow = true) {
    struct stat st {};
    EXPECT_EQ(follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TzSFTPFile::Timestamp at(std::int64_t seconds) { return TzSFTPFile::Timestamp(std::chrono::seconds(seconds)); }

}  // namespace

// The server works on the local file system, so each path is read both through SFTP and by the
// local stat or lstat, and the two must agree.
TEST_F(SftpTest, StatFollowsLinksAndLstatReadsTheLinkItself) {
    writeFile(remote("file"), "12345");
    ASSERT_EQ(mkdir(remote("dir").c_str(), 0750), 0);
    ASSERT_EQ(symlink(remote("file").c_str(), remote("to-file").c_str()), 0);
    ASSERT_EQ(symlink(remote("dir").c_str(), remote("to-dir").c_str()), 0);
    ASSERT_EQ(symlink(remote("nowhere").c_str(), remote("dangling").c_str()), 0);
    const struct {
        const char* name;
        bool statFinds;
        bool statIsDirectory;
        // First character of the symbolic permissions that lstat gives: '-' for a file, 'd' for a
        // folder, 'l' for a link.
        char lstatType;
    } cases[] = {
        {"file", true, false, '-'},
        {"dir", true, true, 'd'},
        {"to-file", true, false, 'l'},
        {"to-dir", true, true, 'l'},
        {"dangling", false, false, 'l'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = remote(c.name);
        ErrorInfo error;
        auto followed = sftp->stat(path, &error);
        ASSERT_EQ(followed.has_value(), c.statFinds);
        if (followed) {
            const struct stat st = localStat(path);
            // Keeps the name that was asked for: "to-file" stays "to-file" although the attributes
            // are those of "file".
            EXPECT_EQ(followed->filename(), c.name);
            EXPECT_EQ(followed->isDirectory(), c.statIsDirectory);
            EXPECT_EQ(followed->permissions(), TzSFTPFile::convertPermissionToSymbolicNotation(st.st_mode));
            EXPECT_EQ(followed->fileSize(), std::optional<std::uint64_t>(st.st_size));
            // Compared in whole seconds, as SFTP's times carry no fractions here; st_mtime leaves
            // out the nanoseconds too.
            EXPECT_EQ(followed->modificationDate(), std::chrono::system_clock::from_time_t(st.st_mtime));
        } else {
            EXPECT_EQ(error.domain, kSFTPErrorDomain);
            EXPECT_EQ(error.code, LIBSSH2_FX_NO_SUCH_FILE);
            // The client keeps the error it handed out, so both ways of asking must give the same
            // one.
            EXPECT_EQ(sftp->lastError(), error);
        }
        auto itself = sftp->lstat(path);
        ASSERT_TRUE(itself);
        const struct stat lst = localStat(path, false);
        EXPECT_EQ(itself->permissions()->front(), c.lstatType);
        EXPECT_EQ(itself->permissions(), TzSFTPFile::convertPermissionToSymbolicNotation(lst.st_mode));
        EXPECT_EQ(itself->isDirectory(), c.lstatType == 'd') << "a link to a directory is no directory";
        // For a link this is the length of the target's path, not the size of the target.
        EXPECT_EQ(itself->fileSize(), std::optional<std::uint64_t>(lst.st_size));
    }
}

// The steps build on each other: the mode set first is checked again after the times are set, to
// show that one request does not disturb what another wrote.
TEST_F(SftpTest, SetstatPiecesChangeOnlyWhatTheyName) {
    writeFile(remote("file"), "0123456789");
    // Sets the mode explicitly, because the one a new file gets depends on the process's umask.
    ASSERT_EQ(chmod(remote("file").c_str(), 0644), 0);
    const struct stat before = localStat(remote("file"));

    // 0100000 is the type of a regular file. Of 0104640 only 04640 may reach the file.
    ASSERT_TRUE(sftp->setPermissions(remote("file"), 0100640 | 04000));
    struct stat st = localStat(remote("file"));
    EXPECT_EQ(st.st_mode & 07777, 04640u) << "the type bits are dropped, set-user-id kept";
    EXPECT_EQ(st.st_size, 10);

    // The access time comes first, then the modification time. Two different values make a swap of
    // the two show up.
    ASSERT_TRUE(sftp->setTimes(remote("file"), at(1'000'000'000), at(1'234'567'890)));
    st = localStat(remote("file"));
    EXPECT_EQ(st.st_atime, 1'000'000'000);
    EXPECT_EQ(st.st_mtime, 1'234'567'890);
    EXPECT_EQ(st.st_mode & 07777, 04640u);

    // The test account is root: any owner can be given.
    ASSERT_TRUE(sftp->setOwner(remote("file"), 4321, 8765));
    st = localStat(remote("file"));
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    // Gives the file back to its first owner, so the steps below start from the usual ownership.
    ASSERT_TRUE(sftp->setOwner(remote("file"), before.st_uid, before.st_gid));

    // Shortens the 10 bytes to 4, then lengthens them to 6: the lost "45" does not come back, the
    // gap is filled with zero bytes.
    ASSERT_TRUE(sftp->truncateFileAtPath(remote("file"), 4));
    EXPECT_EQ(readFile(remote("file")), "0123");
    ASSERT_TRUE(sftp->truncateFileAtPath(remote("file"), 6));
    // The length 6 has to be given, as a string made from the literal alone would end at the first
    // zero byte.
    EXPECT_EQ(readFile(remote("file")), std::string("0123\0\0", 6));
}

// The domain tells who refused: kSFTPErrorDomain carries the server's status, kTzSSHErrorDomain an
// argument the client turned down because the protocol's 32-bit fields cannot hold it. The limits
// are tried one step outside: -1 lies below 0, and 2^32 is one above the largest value.
TEST_F(SftpTest, SetstatPiecesReportWhatTheServerOrTheWireRefuses) {
    const struct {
        const char* name;
        std::function<bool(ErrorInfo*)> operation;
        const char* domain;
        long code;
    } cases[] = {
        {"chmod of a missing path", [&](ErrorInfo* e) { return sftp->setPermissions(remote("missing"), 0600, e); },
         kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE},
        {"truncate of a missing path", [&](ErrorInfo* e) { return sftp->truncateFileAtPath(remote("missing"), 0, e); },
         kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE},
        {"a time before 1970", [&](ErrorInfo* e) { return sftp->setTimes(dir.path(), at(-1), at(0), e); },
         kTzSSHErrorDomain, TzSSHSftpErrorInvalidArgument},
        {"a time after 2106", [&](ErrorInfo* e) { return sftp->setTimes(dir.path(), at(0), at(0x100000000LL), e); },
         kTzSSHErrorDomain, TzSSHSftpErrorInvalidArgument},
        {"an owner id above 32 bits", [&](ErrorInfo* e) { return sftp->setOwner(dir.path(), 1ULL << 32, 0, e); },
         kTzSSHErrorDomain, TzSSHSftpErrorInvalidArgument},
        {"readlink of a folder", [&](ErrorInfo* e) { return sftp->readlink(dir.path(), e).has_value(); },
         kSFTPErrorDomain, LIBSSH2_FX_NO_SUCH_FILE},  // EINVAL, as OpenSSH's server words it
    };
    // Taken before the cases run. Either refused time, cut to 32 bits and sent after all, would
    // set the modification time to 0, which the comparison at the end would show.
    const struct stat before = localStat(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorInfo error;
        EXPECT_FALSE(c.operation(&error));
        EXPECT_EQ(error.domain, c.domain) << error;
        EXPECT_EQ(error.code, c.code) << error;
    }
    const struct stat after = localStat(dir.path());
    EXPECT_EQ(after.st_mtime, before.st_mtime) << "a refused time was sent anyway";
    EXPECT_EQ(after.st_uid, before.st_uid);
}

TEST_F(SftpTest, ReadlinkGivesTheTargetAndRealpathTheCanonicalPath) {
    writeFile(remote("file"), "x");
    ASSERT_EQ(mkdir(remote("dir").c_str(), 0755), 0);
    // A target of 3000 + 1 + 200 = 3201 bytes, to show that a long answer is not cut short. The
    // parts may exceed the limit for file names because symlink stores the text without looking it
    // up.
    const std::string longTarget = std::string(3000, 'a') + "/" + std::string(200, 'b');
    ASSERT_EQ(symlink("relative/target", remote("relative").c_str()), 0);
    ASSERT_EQ(symlink(longTarget.c_str(), remote("long").c_str()), 0);
    // Holds a UTF-8 letter, a space, a line feed and a byte that is not valid UTF-8, so any
    // conversion or trimming on the way would change it.
    ASSERT_EQ(symlink("caf\xc3\xa9 \n\xff", remote("odd").c_str()), 0);
    EXPECT_EQ(sftp->readlink(remote("relative")), "relative/target");
    EXPECT_EQ(sftp->readlink(remote("long")), longTarget);
    EXPECT_EQ(sftp->readlink(remote("odd")), "caf\xc3\xa9 \n\xff") << "the bytes unchanged";

    char canonical[PATH_MAX];
    // The test folder's own path may run through links, so the expected prefix is resolved locally
    // first.
    ASSERT_NE(::realpath(dir.path().c_str(), canonical), nullptr);
    // Both visits to "dir" are undone by the ".." after them, and "." adds nothing, which leaves
    // "file" in the test folder.
    EXPECT_EQ(sftp->realpath(remote("dir") + "/../dir/./../file"), std::string(canonical) + "/file");
    // The server runs on this machine, so the local account database knows the login folder.
    const passwd* account = getpwnam(server.user().c_str());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(sftp->realpath("."), std::string(account->pw_dir)) << "relative paths start in the login folder";
}

// Compares figures that stay put between the two calls. Free space may change at any moment, so it
// is only checked against the total.
TEST_F(SftpTest, FileSystemInfoIsTheServersStatvfs) {
    struct statvfs local {};
    ASSERT_EQ(::statvfs(dir.path().c_str(), &local), 0);
    ErrorInfo error;
    auto info = sftp->fileSystemInfoAtPath(dir.path(), &error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->blockSize, local.f_bsize);
    EXPECT_EQ(info->fragmentSize, local.f_frsize);
    EXPECT_EQ(info->blocks, local.f_blocks);
    EXPECT_EQ(info->files, local.f_files);
    EXPECT_EQ(info->maximumNameLength, local.f_namemax);
    EXPECT_EQ(info->readOnly, (local.f_flag & ST_RDONLY) != 0);
    // Blocks are counted in fragments, so the total is blocks times f_frsize, not times f_bsize.
    // With 1000 blocks and fragments of 4096 bytes it is 4,096,000 bytes.
    EXPECT_EQ(info->totalBytes(), static_cast<std::uint64_t>(local.f_blocks) * local.f_frsize);
    EXPECT_LE(info->availableBytes(), info->totalBytes());
    EXPECT_FALSE(sftp->fileSystemInfoAtPath(remote("missing"), &error));
    EXPECT_EQ(error.domain, kSFTPErrorDomain);
    EXPECT_EQ(error.code, LIBSSH2_FX_NO_SUCH_FILE);
}

TEST_F(SftpTest, ReplacingMoveAndHardLinksUseTheServersExtensions) {
    writeFile(remote("from"), "new");
    writeFile(remote("to"), "old");
    ErrorInfo error;
    ASSERT_TRUE(sftp->moveItemReplacingAtPath(remote("from"), remote("to"), &error)) << error;
    EXPECT_FALSE(pathExists(remote("from")));
    EXPECT_EQ(readFile(remote("to")), "new");
    // Repeats the move that has just succeeded: "from" no longer exists, and the error must name
    // it as the path at fault.
    EXPECT_FALSE(sftp->moveItemReplacingAtPath(remote("from"), remote("to"), &error)) << "the source is gone";
    EXPECT_EQ(error.code, LIBSSH2_FX_NO_SUCH_FILE);
    EXPECT_EQ(error.userInfo["path"], remote("from"));

    // The new link comes first, the existing file second.
    ASSERT_TRUE(sftp->createHardLinkAtPath(remote("second"), remote("to"), &error)) << error;
    const struct stat first = localStat(remote("to")), second = localStat(remote("second"));
    // The same inode shows that both names lead to one file; a copy would have its own inode and
    // leave the link count at 1.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_nlink, 2u);
    writeFile(remote("taken"), "keep");
    EXPECT_FALSE(sftp->createHardLinkAtPath(remote("taken"), remote("to"), &error)) << "never replaces";
    EXPECT_EQ(error.domain, kSFTPErrorDomain);
    // The path reported is the new name that was already taken, not the existing file the link
    // should lead to.
    EXPECT_EQ(error.userInfo["path"], remote("taken"));
    EXPECT_EQ(readFile(remote("taken")), "keep");
    EXPECT_TRUE(sftp->fileExistsAtPath(remote("to"))) << "the client's own channel is untouched";
}

// The requests libssh2 cannot send go over a second subsystem, made once and shut down with
// the client.
TEST(SftpExtensions, SecondChannelIsMadeOnceAndEndsWithTheClient) {
    // A server of its own, because the test counts subsystem processes below it and other tests'
    // sessions would add to the count.
    SshdServer server;
    auto session = loggedInSession(server);
    ASSERT_TRUE(session);
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    ScratchDir dir;
    // Three moves, so that a channel opened per request would show as more processes.
    for (int i = 0; i < 3; ++i) {
        writeFile(dir.file("a"), std::to_string(i));
        ASSERT_TRUE(sftp->moveItemReplacingAtPath(dir.file("a"), dir.file("b")));
    }
    EXPECT_EQ(readFile(dir.file("b")), "2");
    // One process serves the client's own channel and one the extension requests; one channel per
    // move would make four.
    EXPECT_EQ(sftpServersUnder(server.pid()), 2);
    sftp->disconnect();
    bool gone = false;
    // The processes end some time after disconnect returns, so this polls for up to 500 x 20 ms =
    // 10 s. The session stays connected, so it is the client's disconnect that has to end them.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = sftpServersUnder(server.pid()) == 0;
        if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone) << "a subsystem was left open";
    // The same client connects again over the same session; the extension channel of the first
    // connection is gone and must not be used again.
    ASSERT_TRUE(sftp->connect());
    writeFile(dir.file("a"), "again");
    EXPECT_TRUE(sftp->moveItemReplacingAtPath(dir.file("a"), dir.file("b"))) << "a new channel for the new handle";
    EXPECT_EQ(readFile(dir.file("b")), "again");
    session->disconnect();
}

// Where the servers differ: what each offers, and what a server without an extension says.
TEST(SftpExtensions, EachServerAnswersAsItsExtensionsAllow) {
    const struct {
        const char* name;
        std::function<std::shared_ptr<TzSSHSession>()> logIn;
        // What each server is expected to support. The flags decide both the result of a call and
        // the state of the files afterwards.
        bool replacingMove, hardLink, fileSystemInfo;
    } peers[] = {
        {"openssh", [] { return loggedInSession(sharedSshd()); }, true, true, true},
        {"asyncssh", [] { return loggedInPeerSession(sharedAsyncsshServer()); }, true, true, true},
        {"paramiko", [] { return loggedInPeerSession(sharedParamikoServer()); }, true, false, false},
    };
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.name);
        auto session = peer.logIn();
        ASSERT_TRUE(session);
        auto sftp = TzSFTP::connectWithSession(session);
        ASSERT_TRUE(sftp->isConnected());
        ScratchDir dir;
        writeFile(dir.file("from"), "new");
        writeFile(dir.file("to"), "old");
        // A missing extension must be reported as unsupported, distinct from a request that the
        // server tried and failed.
        const auto expectUnsupported = [](const ErrorInfo& error) {
            EXPECT_EQ(error.domain, kSFTPErrorDomain) << error;
            EXPECT_EQ(error.code, LIBSSH2_FX_OP_UNSUPPORTED) << error;
        };
        ErrorInfo error;
        EXPECT_EQ(sftp->moveItemReplacingAtPath(dir.file("from"), dir.file("to"), &error), peer.replacingMove) << error;
        // A refused move must leave the target as it was, so the content is checked in both cases.
        EXPECT_EQ(readFile(dir.file("to")), peer.replacingMove ? "new" : "old");
        if (!peer.replacingMove) expectUnsupported(error);
        EXPECT_EQ(sftp->createHardLinkAtPath(dir.file("link"), dir.file("to"), &error), peer.hardLink) << error;
        EXPECT_EQ(pathExists(dir.file("link")), peer.hardLink);
        if (!peer.hardLink) expectUnsupported(error);
        EXPECT_EQ(sftp->fileSystemInfoAtPath(dir.path(), &error).has_value(), peer.fileSystemInfo) << error;
        if (!peer.fileSystemInfo) expectUnsupported(error);
        // An ordinary request after the extension calls, refused or not, shows that they did not
        // upset the client's main channel.
        EXPECT_TRUE(sftp->directoryExistsAtPath(dir.path())) << "the client goes on working";
        session->disconnect();
    }
}
