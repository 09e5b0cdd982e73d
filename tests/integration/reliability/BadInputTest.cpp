// Hostile input: remote paths full of shell syntax reach the file system as exactly that name
// and run nothing; host texts that are no host fail cleanly with a log line.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "ReliabilitySupport.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A command substitution that leaves a marker behind if any shell ever runs it. The marker is
// a bare name, so it lands in the remote shell's working folder (the user's home) or in ours.
std::string markerName(const std::string& kind) { return "tzssh-marker-" + kind + "-" + std::to_string(getpid()); }

// How SCP must treat a name: carry it, or refuse it (but never write the file under another
// name or with other bytes).
enum class Scp { Carries, MayRefuse, KnownFault };

struct HostilePath {
    const char* name;
    std::string component;  // one path component, no "/"
    Scp scp = Scp::Carries;
};

std::vector<HostilePath> hostilePaths() {
    return {
        {"Spaces", "two  spaces "},
        {"SingleQuotes", "it's 'quoted'"},
        {"DoubleQuotes", "say \"hi\""},
        {"Semicolon", "a;touch " + markerName("semicolon") + ";b"},
        {"CommandSubstitution", "$(touch " + markerName("dollar") + ")"},
        {"Backticks", "`touch " + markerName("backtick") + "`"},
        {"VariableAndGlob", "$HOME *?[ab] ~ !event"},
        {"Operators", "a|b&c>d<e(f)g{h}i#j\\k"},
        {"LeadingDash", "-rf --help"},
        {"Utf8", "na\xC3\xAFve-\xE6\x97\xA5\xE6\x9C\xAC"},
        // The SCP protocol announces each file in a line of text, and libssh2 refuses control
        // characters in it: such names may fail over SCP, but never under another name.
        {"Tab", "a\ttab", Scp::MayRefuse},
        {"Newline", "first line\nsecond line; touch " + markerName("newline"), Scp::KnownFault},
    };
}

class HostilePaths : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new SshdServer(reliabilityServerOptions()); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        session = loggedInSession(*server_);
        ASSERT_TRUE(session);
    }
    void TearDown() override {
        if (session) session->disconnect();
        // No command ran: no marker anywhere a shell could have made one.
        const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
        char cwd[4096];
        const std::string here = getcwd(cwd, sizeof cwd) ? cwd : ".";
        for (const char* kind : {"semicolon", "dollar", "backtick", "newline"}) {
            for (const std::string& folder : {home, here, remote.path()}) {
                const std::string marker = folder + "/" + markerName(kind);
                EXPECT_FALSE(exists(marker)) << "a remote shell ran the " << kind << " command";
                ::unlink(marker.c_str());
            }
        }
    }

    static SshdServer* server_;
    std::shared_ptr<TzSSHSession> session;
    TempDir remote{"tzssh-hostile-remote"};
    TempDir local{"tzssh-hostile-local"};
};

SshdServer* HostilePaths::server_ = nullptr;

TEST_F(HostilePaths, SftpUsesEveryNameExactlyAsGiven) {
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    for (const auto& p : hostilePaths()) {
        SCOPED_TRACE(p.name);
        const std::string path = remote.file(p.component);
        const std::string content = "content of " + p.component;
        ASSERT_TRUE(sftp->writeContents(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
                                        path));
        EXPECT_EQ(readFile(path), content);
        EXPECT_TRUE(sftp->fileExistsAtPath(path));
        auto back = sftp->contentsAtPath(path);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), content);
        auto listing = sftp->contentsOfDirectoryAtPath(remote.path());
        ASSERT_TRUE(listing);
        EXPECT_TRUE(std::any_of(listing->begin(), listing->end(),
                                [&](const TzSFTPFile& f) { return f.filename() == p.component; }));
        const std::string folder = remote.file("dir " + p.component);
        EXPECT_TRUE(sftp->createDirectoryAtPath(folder));
        EXPECT_TRUE(sftp->directoryExistsAtPath(folder));
        EXPECT_TRUE(sftp->moveItemAtPath(path, folder + "/" + p.component));
        EXPECT_EQ(readFile(folder + "/" + p.component), content);
        EXPECT_TRUE(sftp->removeFileAtPath(folder + "/" + p.component));
        EXPECT_TRUE(sftp->removeDirectoryAtPath(folder));
        EXPECT_FALSE(exists(folder));
    }
}

// Lists a folder's entries, one per line, for comparing what a transfer left behind.
std::string entriesOf(const std::string& folder) { return runCommand("ls -A " + shellQuote(folder)).output; }

// One name over SCP: exactly that name and those bytes, or (where allowed) a refusal that
// leaves nothing behind.
void expectScpCarriesOrRefuses(TzSSHChannel& channel, const HostilePath& hostile, const TempDir& local,
                               const TempDir& remote) {
    HostilePath p = hostile;
    const bool mayRefuse = p.scp != Scp::Carries;
    {
        const std::string content = "scp content of " + p.component;
        const std::string source = local.file("source");
        writeFile(source, content);
        const std::string path = remote.file(p.component);

        // Up, to a named path. A name SCP cannot carry may be refused, but never written
        // under another name.
        const bool uploaded = channel.uploadFile(source, path);
        if (!mayRefuse) {
            EXPECT_TRUE(uploaded);
        }
        if (uploaded) {
            EXPECT_EQ(readFile(path), content);
        } else {
            EXPECT_EQ(entriesOf(remote.path()), "") << "a refused upload left a file behind";
            writeFile(path, content);
        }

        // Down, into a named file and into a folder (which takes the remote name).
        const std::string target = local.file("target");
        const bool downloaded = channel.downloadFile(path, target);
        if (!mayRefuse) {
            EXPECT_TRUE(downloaded);
        }
        if (downloaded) {
            EXPECT_EQ(readFile(target), content);
        }
        const std::string folder = local.file("into") + "/";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const bool intoFolder = channel.downloadFile(path, folder);
        if (!mayRefuse) {
            EXPECT_TRUE(intoFolder);
        }
        if (intoFolder) {
            EXPECT_EQ(readFile(folder + p.component), content);
        } else {
            EXPECT_EQ(entriesOf(folder), "") << "a refused download left a file behind";
        }

        // Up into a remote folder, which takes the local file's name.
        const std::string named = local.file(p.component);
        writeFile(named, content);
        const std::string remoteFolder = remote.file("into");
        ASSERT_EQ(mkdir(remoteFolder.c_str(), 0755), 0);
        const bool intoRemoteFolder = channel.uploadFile(named, remoteFolder + "/");
        if (!mayRefuse) {
            EXPECT_TRUE(intoRemoteFolder);
        }
        if (intoRemoteFolder) {
            EXPECT_EQ(readFile(remoteFolder + "/" + p.component), content);
        } else {
            EXPECT_EQ(entriesOf(remoteFolder), "") << "a refused upload left a file behind";
        }

        runCommand("rm -rf " + shellQuote(folder) + " " + shellQuote(remoteFolder) + " " + shellQuote(path) + " " +
                   shellQuote(named) + " " + shellQuote(target));
    }
}

TEST_F(HostilePaths, ScpUsesEveryNameExactlyAsGivenOrRefusesIt) {
    for (const auto& p : hostilePaths()) {
        SCOPED_TRACE(p.name);
        if (p.scp != Scp::KnownFault) expectScpCarriesOrRefuses(*session->channel(), p, local, remote);
    }
}

// SCP announces the file in a line "C0644 <size> <name>": a newline in the name ends that line
// early, the rest of the name is taken as file data and the tail of the data as protocol.
TEST_F(HostilePaths, ScpRefusesANameWithANewlineInsteadOfMisreadingIt) {
    for (const auto& p : hostilePaths()) {
        SCOPED_TRACE(p.name);
        if (p.scp == Scp::KnownFault) expectScpCarriesOrRefuses(*session->channel(), p, local, remote);
    }
}

// ---- host texts ----

struct HostText {
    const char* name;
    std::string text;
};

std::vector<HostText> hostTexts() {
    return {
        {"Empty", ""},
        {"Space", "host name"},
        {"LeadingSpace", " localhost"},
        {"AddressThenWords", "127.0.0.1 ; touch marker"},
        {"Tab", "host\tname"},
        {"Newline", "host\nname"},
        {"ControlCharacters", "host\x01\x02\x1b[2J\x7f"},
        {"EmbeddedNul", std::string("local\0host", 10)},
        {"NotUtf8", "\xff\xfe\xc3"},
        {"UnbalancedBracket", "[::1"},
        {"EmptyBrackets", "[]:22"},
        {"OnlyColons", "::::::"},
        {"PortOnly", ":22"},
        {"HugeName", std::string(1 << 20, 'a')},
        {"HugeColons", std::string(1 << 20, ':')},
        {"HugeLabels", [] {
             std::string t;
             while (t.size() < (1u << 20)) t += "label.";
             return t;
         }()},
    };
}

// Run inside a network namespace of their own (see below), so that no lookup of these names
// can leave the machine: only loopback exists there, and it is down.
void expectCleanFailure(const HostText& h) {
    SCOPED_TRACE(h.name);
    (void)TzSSHSession::URLForHost(h.text);
    {
        LogCapture logs;
        auto session = TzSSHSession::create(h.text, 22, std::string("nobody"));
        (void)session->hostIPAddresses();
        EXPECT_FALSE(session->connect());
        EXPECT_FALSE(session->isConnected());
        EXPECT_EQ(session->rawSession(), nullptr);
        EXPECT_TRUE(logs.contains("Failure establishing socket connection"));
        session->disconnect();
    }
    {
        LogCapture logs;
        auto session = TzSSHSession::create(h.text, std::string("nobody"));
        EXPECT_FALSE(session->connectWithTimeout(1));
        EXPECT_TRUE(logs.contains("Failure establishing socket connection"));
        EXPECT_FALSE(session->authenticateByPassword(std::string("never-sent-pw")));
    }
}

constexpr const char* kIsolatedEnv = "TZSSH_TEST_ISOLATED_NETWORK";

TEST(HostTexts, EveryBadHostTextFailsWithALogLineAndNoCrash) {
    if (std::getenv(kIsolatedEnv)) {
        for (const auto& h : hostTexts()) expectCleanFailure(h);
        return;
    }
    // Lookups of such names would go to the machine's resolver: run this test again in a
    // process of its own inside a fresh network namespace.
    if (geteuid() != 0 || runCommand("unshare -n true").status != 0)
        GTEST_SKIP() << "needs unshare -n (root) to keep name lookups off the network";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    auto run = runCommand(std::string(kIsolatedEnv) + "=1 unshare -n /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_color=no --gtest_filter=" + shellQuote(filter));
    EXPECT_EQ(run.status, 0) << run.output.substr(run.output.size() > 20000 ? run.output.size() - 20000 : 0);
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos)
        << run.output.substr(run.output.size() > 20000 ? run.output.size() - 20000 : 0);
}

}  // namespace
