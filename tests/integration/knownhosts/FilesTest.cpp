// Which files a check reads and how their verdicts combine; what an add does to a file; the
// host name a check looks up; sessions without a libssh2 session.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "KnownHostsSupport.h"
#include "support/LogCapture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

constexpr std::uint64_t kInfo = LogLevelInfo;
constexpr std::uint64_t kError = LogLevelError;

// A path that cannot be examined, such as a missing one, counts as no directory instead of raising
// an error. Links are followed, so a link to a folder passes.
bool isDirectory(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any failure of stat counts as absence, including a missing parent folder, so a whole path can be
// probed before its folders exist. A link whose target is gone counts as absent too.
bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Compares the whole message and its level, and adds the library's prefix itself, so callers pass
// the bare text. It stops at the first hit and cannot tell one occurrence from several; a test
// that cares about the number checks the message count as well.
bool logged(LogCapture& logs, std::uint64_t level, const std::string& text) {
    for (const auto& [l, message] : logs.entries())
        if (l == level && message == "TzSSH: " + text) return true;
    return false;
}

// Gives each test a fresh temp folder and the two lines most of the verdicts rest on. Both name
// the same host and port and differ just in the key, so a file holding one yields a match and a
// file holding the other a mismatch.
class KnownHostsFiles : public ::testing::Test {
protected:
    KindServer& s = serverFor("ed25519");
    TempDir dir{"tzssh-kh"};
    // Ends in a newline, so it equals the exact bytes a plain add appends: a file after one add
    // can be compared with entry(), and after two adds with entry() + entry().
    std::string entry() const { return hostPort("127.0.0.1", s.server->port()) + " " + s.hostKey() + "\n"; }
    std::string changedEntry() const { return hostPort("127.0.0.1", s.server->port()) + " " + s.otherKey() + "\n"; }
};

}  // namespace

TEST_F(KnownHostsFiles, SupportFolderFollowsXdgDataHomeElseHome) {
    struct Case {
        const char* label;
        std::optional<std::string> xdg;  // relative to the temp folder when it does not start with "/"
        std::string expected;            // relative to the temp folder
    } cases[] = {
        {"absolute XDG_DATA_HOME", "/xdg/deep", "xdg/deep/TzSSH"},
        {"XDG_DATA_HOME with a trailing slash", "/xdg2/", "xdg2/TzSSH"},
        {"no XDG_DATA_HOME", std::nullopt, "home/.local/share/TzSSH"},
        {"relative XDG_DATA_HOME is ignored", "relative/data", "home/.local/share/TzSSH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs its own root: the last two expect the same folder under home, and the
        // one left by the third case would make the fourth fail its check that nothing exists yet.
        TempDir root{"tzssh-kh-env"};
        EnvOverride home("HOME", root.file("home"));
        std::optional<std::string> xdgValue = c.xdg;
        // An absolute value is moved under the temp root, so "/xdg/deep" becomes the root's path
        // followed by "/xdg/deep". A relative one is passed on untouched, since the library must
        // see it as relative to ignore it.
        if (xdgValue && xdgValue->starts_with("/")) xdgValue = root.path() + *xdgValue;
        EnvOverride xdg("XDG_DATA_HOME", xdgValue);
        auto session = TzSSHSession::create("127.0.0.1", 22, std::nullopt);
        const std::string expected = root.file(c.expected);
        // Has to come before the call below, which creates the folder as well as returning its
        // path.
        ASSERT_FALSE(exists(expected));
        EXPECT_EQ(session->applicationSupportDirectory(), expected);
        EXPECT_TRUE(isDirectory(expected));
        EXPECT_EQ(session->userKnownHostsFileName(), expected + "/known_hosts");
        // Asking for the file's name creates the folder at most; the file itself appears with the
        // first add.
        EXPECT_FALSE(exists(expected + "/known_hosts"));
    }
}

TEST_F(KnownHostsFiles, NullListUsesTheLibrarysOwnFile) {
    // Points the library's own folder into the temp folder, which keeps the test away from the
    // known hosts of whoever runs it.
    EnvOverride xdg("XDG_DATA_HOME", dir.file("data"));
    const std::string folder = dir.file("data/TzSSH"), own = folder + "/known_hosts";
    auto session = connectedSession(*s.server);
    {
        LogCapture logs;
        // A null list means the library's own file, unlike the empty list in the next test. The
        // check creates the folder but finds no file in it, and that counts as not found, not as a
        // failure.
        EXPECT_EQ(session->knownHostStatusInFiles(std::nullopt), KnownHostStatusNotFound);
        EXPECT_TRUE(isDirectory(folder));
        EXPECT_TRUE(logged(logs, kInfo, "No known hosts file " + own + ".")) << logs.dump();
        // With a single message, the missing file is reported once and no "Check for host" line
        // follows it.
        EXPECT_EQ(logs.messages().size(), 1u) << logs.dump();
    }
    // The first nullopt selects the library's own file, the second asks for a plain entry instead
    // of a hashed one.
    ASSERT_TRUE(session->addKnownHostName("127.0.0.1", s.server->port(), std::nullopt, std::nullopt));
    EXPECT_EQ(readFile(own), entry());
    LogCapture logs;
    EXPECT_EQ(session->knownHostStatusInFiles(std::nullopt), KnownHostStatusMatch);
    EXPECT_TRUE(logged(logs, kInfo,
                       "Check for host 127.0.0.1, port " + std::to_string(s.server->port()) + " in file " + own))
        << logs.dump();
    EXPECT_TRUE(logged(logs, kInfo, "Match")) << logs.dump();
    session->disconnect();
}

// An empty list is not taken as a null one: with no file to give a verdict the result is a
// failure, and the library does not fall back on its own file. The missing support folder at the
// end shows that it was not even looked up.
TEST_F(KnownHostsFiles, EmptyListIsFailureAndReadsNothing) {
    EnvOverride xdg("XDG_DATA_HOME", dir.file("data"));
    auto session = connectedSession(*s.server);
    LogCapture logs;
    EXPECT_EQ(session->knownHostStatusInFiles(std::vector<std::string>{}), KnownHostStatusFailure);
    EXPECT_TRUE(logs.messages().empty()) << logs.dump();
    EXPECT_FALSE(exists(dir.file("data/TzSSH")));
    session->disconnect();
}

// A match or mismatch ends the search, while the other results let it go on and the last file's
// result stands. So an unparsable file followed by a missing one gives NotFound, and the same two
// in reverse order give Failure.
TEST_F(KnownHostsFiles, FirstMatchOrMismatchWinsElseTheLastFileDecides) {
    enum Kind { Missing, Matching, Changed, OtherHost, Unparsable };
    struct Case {
        std::vector<Kind> files;
        KnownHostStatus expected;
    } cases[] = {
        {{Missing, Matching}, KnownHostStatusMatch},
        {{Missing, Unparsable}, KnownHostStatusFailure},
        {{Unparsable, Missing}, KnownHostStatusNotFound},
        {{Unparsable, Matching}, KnownHostStatusMatch},
        {{OtherHost, Matching}, KnownHostStatusMatch},
        {{Matching, Changed}, KnownHostStatusMatch},
        {{Changed, Matching}, KnownHostStatusMismatch},
        {{OtherHost, Changed, Unparsable}, KnownHostStatusMismatch},
        {{OtherHost}, KnownHostStatusNotFound},
        {{Missing}, KnownHostStatusNotFound},
        {{Unparsable}, KnownHostStatusFailure},
    };
    auto session = connectedSession(*s.server);
    // Counts on across the cases, so each path is new and a Missing file cannot turn out to be one
    // that an earlier case wrote.
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> paths;
        std::string trace;
        for (Kind kind : c.files) {
            const std::string path = dir.file("f" + std::to_string(n++));
            paths.push_back(path);
            trace += std::to_string(kind) + " ";
            switch (kind) {
                case Missing: break;
                case Matching: writeFile(path, "# mine\n" + entry()); break;
                case Changed: writeFile(path, changedEntry()); break;
                // The server's own key under another host's name: NotFound here shows that a known
                // key does not count unless the name fits as well.
                case OtherHost: writeFile(path, "192.0.2.1 " + s.hostKey() + "\n"); break;
                case Unparsable: writeFile(path, kUnparsable); break;
            }
        }
        SCOPED_TRACE("files " + trace);
        LogCapture logs;
        EXPECT_EQ(session->knownHostStatusInFiles(paths), c.expected) << logs.dump();
        // Replays the expected search beside the log. For {OtherHost, Changed, Unparsable} the
        // second file sets `decided`, so the third path must not occur in the log, although
        // reading it would have logged an error.
        bool decided = false;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            if (decided) {
                EXPECT_FALSE(logs.containsFragment(paths[i])) << "read after the verdict: " << logs.dump();
                continue;
            }
            if (c.files[i] == Missing) {
                EXPECT_TRUE(logged(logs, kInfo, "No known hosts file " + paths[i] + "."));
            } else if (c.files[i] == Unparsable) {
                EXPECT_TRUE(logged(logs, kError, "Failed to read known hosts file " + paths[i] + "."));
            }
            // Unparsable is left out on purpose: a file that cannot be read does not end the
            // search, so the next one must still be looked at.
            decided = c.files[i] == Matching || c.files[i] == Changed;
        }
    }
    session->disconnect();
}

TEST_F(KnownHostsFiles, CheckLooksUpTheNameConnectResolves) {
    bool haveIpv6 = true;
    // Asking for a free port on the IPv6 loopback throws where that address cannot be used, and
    // the "::1" cases are then skipped instead of failing on such a machine.
    try {
        freeLoopbackPort("::1");
    } catch (const std::exception&) {
        haveIpv6 = false;
    }
    struct Case {
        const char* address;      // where the server listens
        std::string hostText;     // the session's host text; "%p" stands for the server's port
        bool setAfterConnect;     // texts connect cannot resolve are set once connected
        const char* recordedName;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:%p", false, "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1:2200", false, "127.0.0.1"},
        {"::1", "::1", false, "::1"},
        {"::1", "[::1]:%p", false, "::1"},
        {"::1", "[::1]", true, "::1"},
    };
    for (const auto& c : cases) {
        if (std::string(c.address) == "::1" && !haveIpv6) continue;
        auto& server = serverFor("ed25519", c.address);
        std::string hostText = c.hostText;
        // The port is known once the server runs, so the table holds a two-character mark that is
        // replaced here. A text without the mark, such as the one ending in 2200, stays as it is.
        if (auto at = hostText.find("%p"); at != std::string::npos)
            hostText.replace(at, 2, std::to_string(server.server->port()));
        SCOPED_TRACE(hostText);
        const std::string name = hostPort(c.recordedName, server.server->port());
        const std::string matching = dir.file("match"), changed = dir.file("changed");
        writeFile(matching, name + " " + server.hostKey() + "\n");
        writeFile(changed, name + " " + server.otherKey() + "\n");
        // OpenSSH agrees on the name stored.
        ASSERT_EQ(sshWithKnownHosts(server, matching).status, 0);

        // "[::1]" without a port is a text connect cannot resolve, so that case connects with the
        // default host and changes the text afterwards. The checks read the host text when they
        // run, so the late change still takes effect.
        auto session = connectedSession(*server.server, c.setAfterConnect ? std::nullopt : std::optional(hostText));
        if (c.setAfterConnect) session->setHost(hostText);
        LogCapture logs;
        EXPECT_EQ(session->knownHostStatusWithFile(matching), KnownHostStatusMatch);
        EXPECT_EQ(session->knownHostStatusWithFile(changed), KnownHostStatusMismatch);
        // The log repeats the host text as it was set, port and brackets included, although the
        // lookup used the bare name.
        EXPECT_TRUE(logged(logs, kInfo,
                           "Check for host " + hostText + ", port " + std::to_string(server.server->port()) +
                               " in file " + changed))
            << logs.dump();
        session->disconnect();
    }
}

TEST_F(KnownHostsFiles, AddAppendsOneLineAndKeepsEveryExistingByte) {
    // Mixes comments, a blank line, patterns, markers, a hashed name, a foreign key type and a
    // CRLF ending. An add that parsed the file and wrote it out again would be likely to change
    // some of them, which the byte comparison below would show.
    const std::string foreign =
        "# my hosts\n"
        "\n"
        "   # indented comment\n"
        "alpha,192.0.2.10 " + s.otherKey() + " alpha's key\n"
        "!bad.example.com,*.example.com " + s.otherKey() + "\n"
        "@cert-authority *.example.org " + s.otherKey() + "\n"
        "@revoked beta.example.org " + s.otherKey() + "\n"
        "gamma sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIA==\n"
        "|1|AAECAwQFBgcICQoLDA0ODxAREhM=|mN5G2bRbgW+5JFPsCSnmk3nMpxA= " + s.otherKey() + "\n"
        "delta " + s.otherKey() + "\r\n";
    // `separator` is what the add has to put between the old bytes and its own line. It is a
    // newline when the last line has none, as otherwise the new entry would run on from epsilon's
    // key, and it is empty in the other cases.
    struct Case {
        const char* label;
        std::string before;
        std::string separator;
    } cases[] = {
        {"comments and foreign lines", foreign, ""},
        {"last line without newline", foreign + "epsilon " + s.otherKey(), "\n"},
        {"empty file", "", ""},
    };
    auto session = connectedSession(*s.server);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = dir.file("kh" + std::to_string(n++));
        // The mode differs from the 0600 that a newly created file gets, so replacing the file
        // instead of appending to it would show in the mode check below.
        writeFile(file, c.before, 0640);
        LogCapture logs;
        ASSERT_TRUE(session->addKnownHostName("127.0.0.1", s.server->port(), file, std::nullopt)) << logs.dump();
        EXPECT_TRUE(logged(logs, kInfo, "Host added to known hosts.")) << logs.dump();
        EXPECT_EQ(readFile(file), c.before + c.separator + entry());
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        // The library, ssh-keygen and ssh each read the result, so the new line has to work for
        // OpenSSH too and in the midst of the foreign lines.
        EXPECT_EQ(session->knownHostStatusWithFile(file), KnownHostStatusMatch);
        EXPECT_EQ(keygenFind(hostPort("127.0.0.1", s.server->port()), file).size(), 1u);
        auto ssh = sshWithKnownHosts(s, file);
        EXPECT_EQ(ssh.status, 0) << ssh.output;
    }
    session->disconnect();
}

// An add does not look for an existing entry of the same host and key. A caller that wants no
// duplicates has to check the status first.
TEST_F(KnownHostsFiles, AddToMissingFileCreatesItAndAddingTwiceLeavesTwoEntries) {
    const std::string file = dir.file("new_known_hosts");
    auto session = connectedSession(*s.server);
    ASSERT_TRUE(session->addKnownHostName("127.0.0.1", s.server->port(), file, std::nullopt));
    EXPECT_EQ(readFile(file), entry());
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // A file the add creates is open to its owner alone; an existing one keeps its mode, as the
    // test above shows.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(session->addKnownHostName("127.0.0.1", s.server->port(), file, std::nullopt));
    EXPECT_EQ(readFile(file), entry() + entry());
    EXPECT_EQ(keygenFind(hostPort("127.0.0.1", s.server->port()), file).size(), 2u);
    EXPECT_EQ(session->knownHostStatusWithFile(file), KnownHostStatusMatch);

    // A hashed entry of the same host beside the plain ones.
    ASSERT_TRUE(session->addKnownHostName("127.0.0.1", s.server->port(), file, kSalt));
    // ssh-keygen hashes the name with the entry's salt to compare it, so the hashed entry is found
    // along with the two plain ones: 2 + 1 = 3.
    EXPECT_EQ(keygenFind(hostPort("127.0.0.1", s.server->port()), file).size(), 3u);
    session->disconnect();
}

// An add can fail on its salt, on a file it cannot parse or on a path it cannot write. In each
// case it returns false, logs the reason at error level and leaves no partial line or new file
// behind.
TEST_F(KnownHostsFiles, FailedAddLogsAndLeavesTheFileAlone) {
    const std::string saltError = "Failed to add host to known hosts: the salt is not the base64 text of 20 bytes";
    struct Case {
        const char* label;
        std::optional<std::string> before;  // nullopt: no file
        std::optional<std::string> salt;
        std::string file;                   // relative to the temp folder
        std::string logLine;                // logged at error level; a "*" suffix matches a prefix
    } cases[] = {
        {"salt is not base64", std::nullopt, "not base64!", "a", saltError},
        {"empty salt", std::nullopt, "", "b", saltError},
        {"salt of 4 bytes", std::nullopt, "c2FsdA==", "c", saltError},
        {"salt without its padding", std::nullopt, "AAECAwQFBgcICQoLDA0ODxAREhM", "d", saltError},
        {"salt with a space", std::nullopt, "AAECAwQFBgcI CQoLDA0ODxAREhM=", "e", saltError},
        {"salt with non-canonical bits", std::nullopt, "AAECAwQFBgcICQoLDA0ODxAREhN=", "f", saltError},
        {"unparsable file", std::string("# keep\n") + kUnparsable, std::nullopt, "g",
         "Failed to read known hosts file."},
        {"folder missing", std::nullopt, std::nullopt, "missing/known_hosts",
         "Couldn't write to " + dir.file("missing/known_hosts") + ": Error Domain=POSIX Code=2 *"},
        {"file is a folder", std::nullopt, std::nullopt, "folder", "Couldn't write to " + dir.file("folder") + ": *"},
    };
    ::mkdir(dir.file("folder").c_str(), 0755);
    auto session = connectedSession(*s.server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = dir.file(c.file);
        if (c.before) writeFile(file, *c.before);
        LogCapture logs;
        EXPECT_FALSE(session->addKnownHostName("127.0.0.1", s.server->port(), file, c.salt));
        bool found = false;
        for (const auto& [level, message] : logs.entries()) {
            // Drops the seven characters of "TzSSH: ". It relies on the captured messages carrying
            // that prefix, since substr throws on a text shorter than seven characters.
            const std::string text = message.substr(7);
            // A trailing "*" is cut off and the rest compared as a prefix, which keeps the
            // system's own error wording out of the test. Without it the whole text has to be
            // equal.
            if (level == kError && (c.logLine.ends_with("*") ? text.starts_with(c.logLine.substr(0, c.logLine.size() - 1))
                                                             : text == c.logLine))
                found = true;
        }
        EXPECT_TRUE(found) << logs.dump();
        EXPECT_FALSE(logs.contains("Host added to known hosts."));
        // A file that was there must keep its bytes, and one that was not must not appear. The
        // folder case is exempt from the second rule because the test itself made that path.
        if (c.before) {
            EXPECT_EQ(readFile(file), *c.before);
        } else if (!isDirectory(file)) {
            EXPECT_FALSE(exists(file));
        }
    }
    // A refused add is a local matter and must not cost the session its connection.
    EXPECT_TRUE(session->isConnected());
    session->disconnect();
}

TEST_F(KnownHostsFiles, WithoutLibssh2SessionEveryOperationFailsCleanly) {
    const std::string file = dir.file("known_hosts");
    // The file holds the right entry, so the failures below cannot come from the file; a connected
    // session would report a match.
    writeFile(file, entry());
    auto never = TzSSHSession::create("127.0.0.1", s.server->port(), s.server->user());
    auto disconnected = connectedSession(*s.server);
    disconnected->disconnect();
    for (auto* session : {never.get(), disconnected.get()}) {
        SCOPED_TRACE(session == never.get() ? "never connected" : "disconnected");
        // The precondition of the test: both sessions must lack the libssh2 session, one because
        // it never had it and the other because disconnect() gave it up.
        ASSERT_EQ(session->rawSession(), nullptr);
        LogCapture logs;
        EXPECT_EQ(session->knownHostStatusWithFile(file), KnownHostStatusFailure);
        EXPECT_EQ(session->knownHostStatusInFiles(std::vector<std::string>{file}), KnownHostStatusFailure);
        EXPECT_FALSE(session->addKnownHostName("127.0.0.1", s.server->port(), file, std::nullopt));
        // The salt is one that works elsewhere and the file does not exist, so this covers the
        // hashed path and shows that no empty file is left when the host key cannot be had.
        EXPECT_FALSE(session->addKnownHostName("127.0.0.1", 22, dir.file("other"), kSalt));
        EXPECT_TRUE(logged(logs, kError, "Failed to get host key.")) << logs.dump();
        EXPECT_EQ(readFile(file), entry());
        EXPECT_FALSE(exists(dir.file("other")));
    }
}

// With a salt the library hashes the host text itself, except a name that already is the base64
// of a 20-byte hash, given with port 22: that one is taken as the hashed name, as it always was.
TEST_F(KnownHostsFiles, HashedAddHashesTheHostTextUnlessItIsAHashedNameForPort22) {
    // ssh-keygen -H gives the salt and the hashed name of "127.0.0.1".
    const std::string scratch = dir.file("scratch");
    // Written without a port, so the hash ssh-keygen makes is that of the bare name, the form an
    // entry for port 22 has.
    writeFile(scratch, "127.0.0.1 " + s.hostKey() + "\n");
    ASSERT_EQ(runCommand("ssh-keygen -H -f " + shellQuote(scratch)).status, 0);
    const std::string hashedLine = readFile(scratch);
    ASSERT_EQ(hashedLine.rfind("|1|", 0), 0u) << hashedLine;
    // The field has the form |1|salt|hash. The salt starts at index 3 and ends before the next
    // bar: 20 bytes make 28 base64 characters, so that bar is at index 31 and the length is 31 - 3
    // = 28. Base64 has no bar of its own, so the cuts are unambiguous.
    const std::string field = hashedLine.substr(0, hashedLine.find(' '));
    const std::string salt = field.substr(3, field.find('|', 3) - 3);
    const std::string hashedHost = field.substr(field.rfind('|') + 1);
    const int port = s.server->port();

    struct Case {
        const char* label;
        std::string hostName;
        int port;
        std::string lookedUp;  // what ssh-keygen -F finds the entry under
        bool nameKept;         // the entry's hash is the given name
    } cases[] = {
        {"a host name with its port", "127.0.0.1", port, hostPort("127.0.0.1", port), false},
        {"a hashed name for port 22", hashedHost, 22, "127.0.0.1", true},
        {"a hashed-looking name with another port", hashedHost, 2222, "[" + hashedHost + "]:2222", false},
        {"base64 of 16 bytes is a host name", "AAAAAAAAAAAAAAAAAAAAAA==", 22, "AAAAAAAAAAAAAAAAAAAAAA==", false},
    };
    auto session = connectedSession(*s.server);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = dir.file("hashed" + std::to_string(n++));
        // Reuses the salt from ssh-keygen. The given hash was made with it, so an entry that keeps
        // this hash can be found under the original name only together with the same salt.
        ASSERT_TRUE(session->addKnownHostName(c.hostName, c.port, file, salt));
        const std::string written = readFile(file);
        EXPECT_EQ(written.rfind("|1|" + salt + "|", 0), 0u) << written;
        // Both sides are booleans: the comparison tells whether the name went in unhashed, and it
        // must be true for the port 22 case and false for the others.
        EXPECT_EQ(written.substr(0, written.find(' ')) == "|1|" + salt + "|" + c.hostName, c.nameKept) << written;
        // Finding the entry proves which text was hashed. The hashed name given with port 2222 is
        // found under its bracketed form, so there it was treated as an ordinary host name and
        // hashed again.
        EXPECT_EQ(keygenFind(c.lookedUp, file).size(), 1u) << written;
    }
    session->disconnect();
}
