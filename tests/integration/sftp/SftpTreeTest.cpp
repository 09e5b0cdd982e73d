// Whole trees up and down, and the walks with glob matching.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "SftpFixture.h"
#include "support/LogCapture.h"
#include "support/ScriptedServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// What a tree holds, entry by entry: what must survive a round trip.
struct Node {
    // readTree starts this as '?', which stays for an entry that is neither file, link nor folder,
    // such as a pipe.
    char type;  // 'f', 'd', 'l'
    // The low twelve bits: permissions with setuid, setgid and sticky. Zero for links.
    mode_t mode;
    std::string contents;  // a file's bytes or a link's target
    // Whole seconds, and zero for links or when the tree was read without times, so that trees
    // compare equal regardless of them.
    time_t mtime;
    // Compares the four fields in turn, so one wrong mode bit or one second of difference makes
    // two trees unequal.
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

// Prints the size in place of the contents, which keeps a failed comparison of large files
// readable; two files of equal size and different bytes therefore print alike. std::oct stays set
// on the stream, so std::dec has to follow before the size and the time.
std::ostream& operator<<(std::ostream& out, const Node& node) {
    return out << node.type << " " << std::oct << node.mode << std::dec << " " << node.contents.size() << "B mtime "
               << node.mtime;
}

// Fills the tree by recursion, with keys relative to root so that copies in different places can
// be compared. An empty prefix stands for the root, which gets no entry of its own. Returns void
// because the ASSERT macros need that; a failed one leaves just the current level, and the callers
// carry on with a partial tree.
void readTree(const std::string& root, const std::string& prefix, Tree& tree, bool withTimes) {
    for (const auto& name : listDirectory(root + (prefix.empty() ? "" : "/" + prefix))) {
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        const std::string path = root + "/" + relative;
        struct stat st {};
        // lstat looks at a link itself. With stat, a link to a folder would be read as a folder
        // and walked into.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        // The mask drops the file type bits: 0100644 becomes 0644, while 0104750 keeps its setuid
        // bit as 04750.
        Node node{'?', static_cast<mode_t>(st.st_mode & 07777), "", withTimes ? st.st_mtime : 0};
        if (S_ISREG(st.st_mode)) {
            node.type = 'f';
            node.contents = readFile(path);
        } else if (S_ISLNK(st.st_mode)) {
            node.type = 'l';
            node.contents = localLinkTarget(path);
            node.mode = 0;  // a link's own mode means nothing
            node.mtime = 0;
        } else if (S_ISDIR(st.st_mode)) {
            node.type = 'd';
            readTree(root, relative, tree, withTimes);
        }
        // A folder is stored after its contents, which makes no difference since the map sorts by
        // path.
        tree[relative] = node;
    }
}

Tree treeAt(const std::string& root, bool withTimes = true) {
    Tree tree;
    readTree(root, "", tree, withTimes);
    return tree;
}

// Holds no slash, which a POSIX name cannot contain. The bytes c3 a9 are valid UTF-8 and ff never
// is. A hex escape runs on while hex digits follow, so the spaces after \xa9 and \xff also end
// those escapes.
const std::string kOddName = "odd name \n\t*?[x]\\'\"\xc3\xa9 \xff -";

// 1000 files in 110 folders of three levels, with varied modes and times, two links (one to a
// file, one to a folder, both inside the tree), one to a place outside the tree, and a file
// whose name holds spaces, a line end, glob characters, quotes and a byte that is no UTF-8.
std::uint64_t makeBigTree(const std::string& root) {
    // Picked by n % 5, so the ten files of an inner folder get each mode twice, setuid included.
    const mode_t fileModes[] = {0600, 0644, 0755, 04750, 0640};
    // Picked by b % 4, so the last one, with setgid, goes to inner3 and inner7 of each top folder.
    const mode_t folderModes[] = {0755, 0750, 0700, 02775};
    std::uint64_t bytes = 0;
    int n = 0;
    for (int a = 0; a < 10; ++a) {
        const std::string top = root + "/top" + std::to_string(a);
        EXPECT_EQ(::mkdir(top.c_str(), 0755), 0);
        for (int b = 0; b < 10; ++b) {
            const std::string inner = top + "/inner" + std::to_string(b);
            EXPECT_EQ(::mkdir(inner.c_str(), 0755), 0);
            for (int c = 0; c < 10; ++c, ++n) {
                const std::string file = inner + "/file" + std::to_string(c) + ".dat";
                // Sizes run from 0 to 8999: file 0 is empty, file 1 has 7919 bytes, file 2 has
                // 15838 - 9000 = 6838. As 7919 and 9000 share no factor, no two of the 1000 files
                // have the same size, so swapped files show up.
                const auto data = randomBytes(static_cast<std::size_t>((n * 7919) % 9000), static_cast<std::uint32_t>(n));
                writeFile(file, std::string(data.begin(), data.end()));
                bytes += data.size();
                // Set by chmod because the umask does not apply to it, and after the write because
                // writing can clear the setuid bit.
                EXPECT_EQ(::chmod(file.c_str(), fileModes[n % 5]), 0);
                // The first entry is the access time, the second the modification time. They lie
                // 100 million seconds apart, so a transfer that mixed them up would fail the
                // comparison. The nanoseconds are zero, as the tree holds whole seconds only.
                const timespec times[2] = {{1'600'000'000 + n, 0}, {1'500'000'000 + n, 0}};
                EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
            }
            EXPECT_EQ(::chmod(inner.c_str(), folderModes[b % 4]), 0);
            // Must come after the ten files are made, since each new entry moves the folder's
            // modification time.
            const timespec times[2] = {{1'400'000'000 + b, 0}, {1'300'000'000 + b, 0}};
            EXPECT_EQ(::utimensat(AT_FDCWD, inner.c_str(), times, 0), 0);
        }
    }
    writeFile(root + "/" + kOddName, "odd");
    bytes += 3;
    // Both targets are relative to the root, so they still resolve inside a copy of the tree
    // elsewhere.
    EXPECT_EQ(::symlink("top0/inner0/file0.dat", (root + "/link-to-file").c_str()), 0);
    EXPECT_EQ(::symlink("top1", (root + "/link-to-folder").c_str()), 0);
    // Folders last: their times change with every entry made in them.
    for (int a = 0; a < 10; ++a) {
        const timespec times[2] = {{1'200'000'000 + a, 0}, {1'100'000'000 + a, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (root + "/top" + std::to_string(a)).c_str(), times, 0), 0);
    }
    // The sum of the file sizes alone; links and folders add nothing. The round trip expects this
    // number as the result's bytes and as the progress total.
    return bytes;
}

// Records each progress report of one transfer for checking afterwards.
struct ProgressLog {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    // The callback holds a pointer to this log, so the log must stay in place until the transfer
    // is over. It returns true to let the transfer go on.
    ProgressTotalCallback callback() {
        return [this](std::uint64_t done, std::uint64_t total) {
            calls.emplace_back(done, total);
            return true;
        };
    }
    // Holds when the done count never falls and the total never changes. Repeats are allowed:
    // (5,10), (5,10), (10,10) passes, while (5,10), (6,12) fails on the total. With no calls or a
    // single one it is true, so it says nothing about whether progress was reported.
    bool increasing() const {
        for (std::size_t i = 1; i < calls.size(); ++i)
            if (calls[i].first < calls[i - 1].first || calls[i].second != calls[0].second) return false;
        return true;
    }
};

}  // namespace

// The round trip of a tree of 1000 files: up and down again, byte for byte, modes and times kept.
TEST_F(SftpTest, TreeOfAThousandFilesRoundTripsWithModesTimesLinksAndOddNames) {
    ScratchDir local;
    const std::string source = local.file("source");
    ASSERT_EQ(::mkdir(source.c_str(), 0750), 0);
    const std::uint64_t bytes = makeBigTree(source);
    const Tree original = treeAt(source);
    // The three extra entries are the oddly named file and the two links. This checks the reading
    // of the source itself, as a tree cut short on both sides could otherwise compare equal.
    ASSERT_EQ(original.size(), 1000u + 110u + 3u);

    const TzSFTPTreeOptions keep{.keepPermissions = true, .keepTimes = true, .links = TzSFTPLinks::Copy};
    TzSFTPTreeResult result;
    ErrorInfo error;
    ProgressLog up;
    ASSERT_TRUE(sftp->uploadDirectoryAtPath(source, remote("uploaded"), keep, &result, &error, up.callback())) << error;
    // The 1000 numbered files and the oddly named one.
    EXPECT_EQ(result.files, 1001u);
    // The 110 folders plus the root, which the transfer counts and the tree map leaves out.
    EXPECT_EQ(result.directories, 111u);
    EXPECT_EQ(result.links, 2u);
    EXPECT_EQ(result.bytes, bytes);
    EXPECT_TRUE(result.skipped.empty());
    ASSERT_FALSE(up.calls.empty());
    EXPECT_TRUE(up.increasing());
    EXPECT_EQ(up.calls.back(), std::make_pair(bytes, bytes));
    // The server works on this machine's file system, so its side can be read with plain local
    // calls.
    EXPECT_EQ(treeAt(remote("uploaded")), original);
    // The root has no entry in the tree map, so its mode needs a check of its own.
    struct stat root {};
    ASSERT_EQ(::stat(remote("uploaded").c_str(), &root), 0);
    EXPECT_EQ(root.st_mode & 07777, 0750u) << "the root's mode is kept too";

    ProgressLog down;
    const std::string back = local.file("back");
    // The same result object goes in again, still holding the upload's counts. Expecting 1001
    // files and not 2002 requires the call to start its counts afresh.
    ASSERT_TRUE(sftp->downloadDirectoryAtPath(remote("uploaded"), back, keep, &result, &error, down.callback())) << error;
    EXPECT_EQ(result.files, 1001u);
    EXPECT_EQ(result.links, 2u);
    EXPECT_EQ(result.bytes, bytes);
    EXPECT_TRUE(down.increasing());
    EXPECT_EQ(down.calls.back(), std::make_pair(bytes, bytes));
    // Compared with the source and not with the uploaded copy, so that both directions are covered
    // by one comparison.
    EXPECT_EQ(treeAt(back), original);
}

TEST_F(SftpTest, TreeOptionsDecideModesTimesAndLinks) {
    ScratchDir local;
    const std::string source = local.file("source");
    // 0700 here and 0600 on the file differ from the modes a copy gets by default, so kept and
    // unkept modes can be told apart.
    ASSERT_EQ(::mkdir(source.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((source + "/sub").c_str(), 0700), 0);
    writeFile(source + "/sub/secret", "s");
    ASSERT_EQ(::chmod((source + "/sub/secret").c_str(), 0600), 0);
    const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source + "/sub/secret").c_str(), old, 0), 0);
    ASSERT_EQ(::symlink("sub/secret", (source + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("/etc", (source + "/outside").c_str()), 0);  // never followed out of the tree

    // Each row pairs the options with what they must lead to. The first row passes none and
    // expects links to be made but modes and times not kept.
    const struct {
        const char* name;
        TzSFTPTreeOptions options;
        bool modesKept;
        bool timesKept;
        bool linksMade;
    } cases[] = {
        {"defaults", {}, false, false, true},
        {"modes", {.keepPermissions = true, .keepTimes = false, .links = TzSFTPLinks::Copy}, true, false, true},
        {"times", {.keepPermissions = false, .keepTimes = true, .links = TzSFTPLinks::Copy}, false, true, true},
        {"no links", {.keepPermissions = false, .keepTimes = false, .links = TzSFTPLinks::Skip}, false, false, false},
    };
    // Counts across both directions, giving up0, down1, up2, down3 and so on, so no case finds the
    // copy of an earlier one in its way.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool upload : {true, false}) {
            SCOPED_TRACE(upload ? "upload" : "download");
            const std::string to = upload ? remote("up" + std::to_string(n++)) : local.file("down" + std::to_string(n++));
            TzSFTPTreeResult result;
            ErrorInfo error;
            // The source serves as the local side of the upload and as the remote side of the
            // download, which works because the server sees the same files.
            ASSERT_TRUE(upload ? sftp->uploadDirectoryAtPath(source, to, c.options, &result, &error)
                               : sftp->downloadDirectoryAtPath(source, to, c.options, &result, &error))
                << error;
            struct stat file {}, folder {};
            ASSERT_EQ(::stat((to + "/sub/secret").c_str(), &file), 0);
            ASSERT_EQ(::stat((to + "/sub").c_str(), &folder), 0);
            // The conditional binds more loosely than &, so the mask applies to the default alone:
            // 0644 & ~0022 is still 0644, and 0755 below stays 0755.
            EXPECT_EQ(file.st_mode & 0777, c.modesKept ? 0600u : 0644u & ~0022u);
            EXPECT_EQ(folder.st_mode & 0777, c.modesKept ? 0700u : 0755u & ~0022u);
            // Compares two truth values, so it also fails when the old time is carried over
            // although the options did not ask for it.
            EXPECT_EQ(file.st_mtime == 1'000'000'000, c.timesKept);
            EXPECT_EQ(localLinkTarget(to + "/link"), c.linksMade ? "sub/secret" : "");
            EXPECT_EQ(localLinkTarget(to + "/outside"), c.linksMade ? "/etc" : "");
            EXPECT_EQ(result.links, c.linksMade ? 2u : 0u);
            EXPECT_EQ(result.linksSkipped, c.linksMade ? 0u : 2u);
            // Following "link" would have copied sub/secret a second time, and following "outside"
            // would have brought in the files of /etc.
            EXPECT_EQ(result.files, 1u) << "nothing of what a link points to was copied";
        }
    }
}

TEST_F(SftpTest, StoppedTreeTransferKeepsWhatArrived) {
    ScratchDir local;
    const std::string source = local.file("source");
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    // Starting at 100 gives f100 to f119, names of equal length whose sorted order is the numeric
    // one. Each file holds 50000 bytes of its own letter, 1000000 in total.
    for (int i = 0; i < 20; ++i) writeFile(source + "/f" + std::to_string(100 + i), std::string(50000, 'a' + i % 26));
    // Well below the file size: a file of 50000 bytes takes four buffers of 16384.
    sftp->setBufferSize(16384);
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        const std::string to = upload ? remote("up") : local.file("down");
        TzSFTPTreeResult result;
        ErrorInfo error;
        // Returning false asks for the stop. With 1000000 bytes in total that happens once 500000
        // are done, about ten files in; the bounds of 8 and 20 below leave some room around that.
        const auto stopHalfway = [](std::uint64_t done, std::uint64_t total) { return done < total / 2; };
        EXPECT_FALSE(upload ? sftp->uploadDirectoryAtPath(source, to, {}, &result, &error, stopHalfway)
                            : sftp->downloadDirectoryAtPath(source, to, {}, &result, &error, stopHalfway));
        EXPECT_EQ(error.domain, kTzSSHErrorDomain);
        EXPECT_EQ(error.code, TzSSHSftpErrorCancelled);
        EXPECT_GE(result.files, 8u);
        EXPECT_LT(result.files, 20u);
        const auto names = listDirectory(to);
        // May exceed the count of finished files, as a file cut off in the middle can be there
        // too.
        EXPECT_GE(names.size(), result.files) << "what arrived stays";
        EXPECT_LT(names.size(), 20u) << "nothing after the stop";
        // Only the finished files must match. Taking the first names of the listing relies on the
        // files having been sent in sorted order.
        for (std::size_t i = 0; i < result.files; ++i)
            EXPECT_EQ(readFile(to + "/" + names[i]), readFile(source + "/" + names[i]));
    }
}

TEST_F(SftpTest, TreeTransfersReportWhatIsInTheWayAndGoOn) {
    ScratchDir local;
    const std::string source = local.file("source");
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    writeFile(source + "/a", "a");
    writeFile(source + "/b", "b");
    // A pipe has no contents to copy, and opening one for reading would wait for a writer, so it
    // has to be reported by its type.
    ASSERT_EQ(::mkfifo((source + "/pipe").c_str(), 0600), 0);
    // Where the upload goes: a folder already where the file "a" goes.
    ASSERT_EQ(::mkdir(remote("up").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(remote("up/a").c_str(), 0755), 0);
    TzSFTPTreeResult result;
    ErrorInfo error;
    // False although "b" arrived: a transfer that leaves anything out this way ends as incomplete,
    // and the skipped list says what and why.
    EXPECT_FALSE(sftp->uploadDirectoryAtPath(source, remote("up"), {}, &result, &error));
    EXPECT_EQ(error.code, TzSSHSftpErrorIncomplete) << error;
    EXPECT_EQ(readFile(remote("up/b")), "b") << "the transfer went on";
    ASSERT_EQ(result.skipped.size(), 2u);
    EXPECT_EQ(result.skipped[0].path, "a");
    // The server's own refusal, in the SFTP domain, whereas the pipe gets a code of the tree
    // transfer.
    EXPECT_EQ(result.skipped[0].error.domain, kSFTPErrorDomain) << result.skipped[0].error;
    EXPECT_EQ(result.skipped[1].path, "pipe");
    EXPECT_EQ(result.skipped[1].error.code, TzSSHSftpTreeErrorSpecialFile);

    // Where the download goes: a folder where "b" goes, and a link where "a" goes, pointing out.
    const std::string down = local.file("down");
    ASSERT_EQ(::mkdir(down.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((down + "/b").c_str(), 0755), 0);
    // Lies beside the download folder, so a change to it would mean that the transfer had written
    // through the link.
    writeFile(local.file("victim"), "untouched");
    ASSERT_EQ(::symlink(local.file("victim").c_str(), (down + "/a").c_str()), 0);
    ::unlink((source + "/pipe").c_str());
    EXPECT_FALSE(sftp->downloadDirectoryAtPath(source, down, {}, &result, &error));
    EXPECT_EQ(error.code, TzSSHSftpErrorIncomplete) << error;
    // One entry, not three: the list left by the upload is gone, and the link at "a" was no
    // obstacle.
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_EQ(result.skipped[0].path, "b");
    EXPECT_EQ(result.skipped[0].error.code, TzSSHSftpTreeErrorInTheWay);
    EXPECT_EQ(readFile(local.file("victim")), "untouched") << "written through a link";
    // readFile would give "a" through a link as well, so this check proves the replacement only
    // together with the untouched victim and the missing link target.
    EXPECT_EQ(readFile(down + "/a"), "a");
    EXPECT_EQ(localLinkTarget(down + "/a"), "") << "the link was replaced by the file";
}

// An SFTP client of the scripted listing server, which lets any client in without a login
// method; null when either step failed.
namespace {
// The order matters: asking for the login methods sends a request without credentials, and a
// server that accepts it has thereby logged the session in. The returned list is not needed, only
// that effect, which isAuthorized then confirms. The caller keeps the session and disconnects it.
std::shared_ptr<TzSFTP> connectedToListing(const std::shared_ptr<TzSSHSession>& session) {
    if (!session->connect()) return nullptr;
    session->supportedAuthenticationMethods();
    if (!session->isAuthorized()) return nullptr;
    auto sftp = TzSFTP::connectWithSession(session);
    return sftp->isConnected() ? sftp : nullptr;
}
}  // namespace

// A server may send names no local file system can hold: they are listed, never turned into
// other names, and nothing lands outside the local folder.
TEST(SftpTreeScripted, RemoteNamesTheLocalSideCannotHoldAreListedNotMangled) {
    // The names are separated by bars, and L*300 stands for 300 letters L, more than the 255 bytes
    // common file systems allow in a name. "a/b" and "../escape" hold a slash and would become
    // paths if joined to the folder.
    ScriptedServer server("sftp-listing", {{"names", "ok|a/b|../escape|..|.|L*300"}});
    auto session = TzSSHSession::create(server.host(), server.port(), std::string("tester"));
    auto sftp = connectedToListing(session);
    ASSERT_TRUE(sftp) << server.log();
    ScratchDir local;
    const std::string down = local.file("down");
    TzSFTPTreeResult result;
    ErrorInfo error;
    EXPECT_FALSE(sftp->downloadDirectoryAtPath("/tmp", down, {}, &result, &error)) << server.log();
    EXPECT_EQ(error.code, TzSSHSftpErrorIncomplete) << error;
    EXPECT_EQ(result.files, 1u);
    EXPECT_EQ(readFile(down + "/ok"), "x");
    // Keyed by path so that the order of the reports does not matter. Comparing the whole map also
    // shows that "." and ".." are passed over without a report.
    std::map<std::string, long> skipped;
    for (const auto& skip : result.skipped) skipped[skip.path] = skip.error.code;
    EXPECT_EQ(skipped, (std::map<std::string, long>{{"a/b", TzSSHSftpErrorNameNotStorable},
                                                    {"../escape", TzSSHSftpErrorNameNotStorable},
                                                    {std::string(300, 'L'), TzSSHSftpErrorNameNotStorable}}));
    EXPECT_EQ(listDirectory(down), std::vector<std::string>{"ok"});
    // "../escape" joined to the download folder would land here, next to "down".
    EXPECT_EQ(listDirectory(local.path()), std::vector<std::string>{"down"}) << "something escaped the folder";
    session->disconnect();
}

// Names come from the server: where one reaches a log line (here the refused open of a file
// the listing gave), its line breaks and terminal escapes arrive escaped.
TEST(SftpTreeScripted, RemoteNamesReachTheLogEscaped) {
    // The escape sequence clears a terminal, and the line end would make the rest look like a log
    // line of its own. There is no bar in it, so the server takes it as one name.
    const std::string forged = "evil\x1b[2J\nTzSSH: forged line";
    ScriptedServer server("sftp-listing", {{"names", "ok|" + forged}, {"refused", forged}});
    auto session = TzSSHSession::create(server.host(), server.port(), std::string("tester"));
    auto sftp = connectedToListing(session);
    ASSERT_TRUE(sftp) << server.log();
    ScratchDir local;
    TzSFTPTreeResult result;
    ErrorInfo error;
    // Set up after the login, directly before the download whose messages matter here.
    LogCapture logs;
    EXPECT_FALSE(sftp->downloadDirectoryAtPath("/tmp", local.file("down"), {}, &result, &error)) << server.log();
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_EQ(result.skipped[0].path, forged) << "the record keeps the name as it is";
    bool named = false;
    for (const auto& message : logs.messages()) {
        // The unsigned type is needed: where char is signed, bytes from 0x80 up would be negative
        // and count as below 0x20. Line ends and tabs are control characters here too.
        for (unsigned char c : message) EXPECT_FALSE(c < 0x20 || c == 0x7f) << "raw control character in: " << message;
        // The doubled backslashes look for the visible text \x1b and \n, not for the bytes they
        // stand for.
        named = named || message.find("/tmp/evil\\x1b[2J\\nTzSSH: forged line") != std::string::npos;
    }
    // Without this the loop would also pass if the refused name had not been logged at all.
    EXPECT_TRUE(named) << logs.dump();
    session->disconnect();
}

// A name the server cannot hold (paramiko's takes only UTF-8 paths) is the server's to refuse.
TEST(SftpTreePeers, NamesTheServerRefusesAreListedAndTheRestArrives) {
    auto session = loggedInPeerSession(sharedParamikoServer());
    ASSERT_TRUE(session);
    auto sftp = TzSFTP::connectWithSession(session);
    ScratchDir local, remote;
    const std::string source = local.file("source");
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    writeFile(source + "/good", "g");
    // The local file system takes this name, but the byte ff occurs nowhere in valid UTF-8.
    writeFile(source + "/bad-\xff", "b");
    TzSFTPTreeResult result;
    ErrorInfo error;
    EXPECT_FALSE(sftp->uploadDirectoryAtPath(source, remote.file("up"), {}, &result, &error));
    EXPECT_EQ(error.code, TzSSHSftpErrorIncomplete) << error;
    ASSERT_EQ(result.skipped.size(), 1u);
    EXPECT_EQ(result.skipped[0].path, "bad-\xff");
    // The SFTP domain shows that the refusal came back from the server and was not decided on this
    // side.
    EXPECT_EQ(result.skipped[0].error.domain, kSFTPErrorDomain) << result.skipped[0].error;
    EXPECT_EQ(listDirectory(remote.file("up")), std::vector<std::string>{"good"});
    session->disconnect();
}

TEST_F(SftpTest, FindWalksBothSidesWithGlobs) {
    ASSERT_EQ(::mkdir(remote("logs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(remote("logs/old").c_str(), 0755), 0);
    writeFile(remote("a.log"), "1");
    writeFile(remote("b.txt"), "22");
    writeFile(remote("logs/c.log"), "333");
    writeFile(remote("logs/old/d.log.gz"), "4");
    writeFile(remote("logs/old/e.log"), "55555");
    // The name ends in .log so that the first pattern finds the link, while its target would lead
    // the walk into "logs" a second time.
    ASSERT_EQ(::symlink("logs", remote("link.log").c_str()), 0);  // listed, not walked into
    // A pattern without a slash is matched against the last part of the path at any depth: "*.log"
    // finds logs/old/e.log, but not d.log.gz, as the whole name must fit. One with a slash is
    // matched against the path from the start folder. Folders carry a trailing slash, and results
    // come in sorted order.
    const struct {
        const char* pattern;
        std::vector<std::string> found;
    } cases[] = {
        {"*.log", {"a.log", "link.log", "logs/c.log", "logs/old/e.log"}},
        {"*", {"a.log", "b.txt", "link.log", "logs/", "logs/c.log", "logs/old/", "logs/old/d.log.gz", "logs/old/e.log"}},
        {"logs/*/*.gz", {"logs/old/d.log.gz"}},
        {"[ab].*", {"a.log", "b.txt"}},
        {"nothing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        for (bool remoteSide : {true, false}) {
            SCOPED_TRACE(remoteSide ? "remote" : "local");
            ErrorInfo error;
            // Both walks start in the same folder, so one expected list serves for the two sides.
            auto found = remoteSide ? sftp->findItemsAtPath(dir.path(), c.pattern, &error)
                                    : TzSFTP::findLocalItemsAtPath(dir.path(), c.pattern, &error);
            // Finding nothing is a success with an empty list; an empty optional means that the
            // walk failed.
            ASSERT_TRUE(found) << error;
            std::vector<std::string> names;
            for (const auto& file : *found) names.push_back(file.filename());
            EXPECT_EQ(names, c.found);
            for (const auto& file : *found) {
                if (file.filename() == "logs/old/e.log") {
                    EXPECT_EQ(file.fileSize(), std::optional<std::uint64_t>(5));
                }
                // The leading 'l' of the permission text shows that the link itself is described,
                // not the folder it points to.
                if (file.filename() == "link.log") {
                    EXPECT_EQ(file.permissions()->front(), 'l');
                }
            }
        }
    }
    // A missing start folder is an error and not an empty result. The remote side reports the
    // server's status, the local side the errno of the system.
    ErrorInfo error;
    EXPECT_FALSE(sftp->findItemsAtPath(remote("missing"), "*", &error));
    EXPECT_EQ(error.domain, kSFTPErrorDomain);
    EXPECT_EQ(error.code, LIBSSH2_FX_NO_SUCH_FILE);
    EXPECT_FALSE(TzSFTP::findLocalItemsAtPath(remote("missing"), "*", &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, ENOENT);
    // An empty pattern is refused as an argument error, even though the folder exists.
    EXPECT_FALSE(sftp->findItemsAtPath(dir.path(), "", &error));
    EXPECT_EQ(error.code, TzSSHSftpErrorInvalidArgument);
}
