// A configured session whose configuration file names ProxyJump hosts connects through them:
// three real sshd instances, the target reached through two jump hosts.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// Records every server the library asks about, in order.
class RecordingDelegate : public TzSSHSessionDelegate {
public:
    // The host key is accepted unseen, so a connect with this delegate cannot fail over an unknown
    // key. The port stands for the server's identity, because the jump hosts and the target share
    // the loopback address and differ only in their ports.
    bool sessionShouldConnectToHostWithFingerprint(TzSSHSession& session, const std::optional<std::string>&) override {
        std::lock_guard lock(mutex);
        ports.push_back(session.port());
        return true;
    }
    // Guards ports while callbacks append to it. The test reads ports without the lock, so that
    // read has to wait until connect() has returned.
    std::mutex mutex;
    std::vector<long> ports;
};

// Builds one complete Host block. The text in more goes in verbatim after the last option, so it
// must consist of whole lines that end in a newline; otherwise the Host line of the next section
// would be glued to it. IdentitiesOnly limits the login to the given key, so a key held by an
// agent cannot make a login succeed by accident.
std::string section(const std::string& alias, const SshdServer& server, const std::string& key,
                    const std::string& more = "") {
    return "Host " + alias + "\n  HostName " + server.host() + "\n  Port " + std::to_string(server.port()) +
           "\n  User " + server.user() + "\n  IdentityFile " + key + "\n  IdentitiesOnly yes\n" + more;
}

// The servers are shared by every test of the suite, so their logs keep growing from test to test.
// A test that looks for its own traffic must first remember how the log stood.
class ProxyJump : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        first_ = new SshdServer();
        second_ = new SshdServer();
        target_ = new SshdServer();
    }
    static void TearDownTestSuite() {
        delete first_;
        delete second_;
        delete target_;
    }

    // Each call overwrites the same file in the test's directory. If the text does not load, the
    // failed expectation is recorded and an empty configuration is returned, so the caller goes on
    // without dereferencing an empty optional. An ASSERT would not compile here, since it returns
    // void from the function.
    TzSSHConfig configFile(const std::string& text) {
        writeFile(dir_.file("config"), text, 0600);
        auto config = TzSSHConfig::initWithFile(dir_.file("config"));
        EXPECT_TRUE(config);
        return config.value_or(TzSSHConfig{});
    }

    // Static because SetUpTestSuite is static and runs once, while a new fixture object is made
    // for each test. The suite owns these raw pointers and releases them in TearDownTestSuite.
    static SshdServer* first_;
    static SshdServer* second_;
    static SshdServer* target_;
    // Not static, so every test writes its configuration and known hosts files into a directory of
    // its own.
    TempDir dir_;
};

SshdServer* ProxyJump::first_ = nullptr;
SshdServer* ProxyJump::second_ = nullptr;
SshdServer* ProxyJump::target_ = nullptr;

}  // namespace

TEST_F(ProxyJump, LogsInThroughTwoJumpHostsReadFromAFile) {
    auto& first = *first_;
    auto& second = *second_;
    auto& target = *target_;
    // The two hops log in with different key types, ed25519 and ecdsa, so a key taken from the
    // wrong block would be refused by the server it is offered to.
    const std::string hops = section("jump1", first, first.clientKey("ed25519")) +
                             section("jump2", second, second.clientKey("ecdsa"));
    // All cases describe the same route, jump1, then jump2, then the target, and so share one set
    // of checks. In the second, the target names only jump2, and jump2's own ProxyJump adds jump1
    // in front; two Host jump2 blocks apply together there. The third gives the jump hosts no
    // IdentityFile, so ownLogin supplies the keys, and it uses the first server's user for both
    // hops.
    struct Case {
        const char* name;
        std::string text;
        bool ownLogin;
    } cases[] = {
        {"one chain", section("target", target, target.clientKey("ed25519"), "  ProxyJump jump1,jump2\n") + hops, false},
        {"the first hop's own ProxyJump",
         section("target", target, target.clientKey("ed25519"), "  ProxyJump %r@jump2\n") +
             "Host jump2\n  ProxyJump jump1\n" + hops,
         false},
        {"the caller's login for the jump hosts",
         section("target", target, target.clientKey("ed25519"), "  ProxyJump jump1,jump2\n") +
             "Host jump*\n  HostName 127.0.0.1\n  User " + first.user() + "\nHost jump1\n  Port " + std::to_string(first.port()) +
             "\nHost jump2\n  Port " + std::to_string(second.port()) + "\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = configFile(c.text);
        auto delegate = std::make_shared<RecordingDelegate>();
        // The name and port 22 are only where the lookup starts. The checks after the connect
        // expect the HostName and Port of the matching block instead.
        auto session = TzSSHSession::create("target", {config}, 22, std::nullopt);
        session->setDelegate(delegate);
        std::vector<long> loggedInPorts;
        if (c.ownLogin) {
            // The block captures this iteration's locals by reference, so it must not run after
            // the iteration ends. It picks the key by the port of the hop it is handed.
            session->setJumpHostLoginBlock([&](TzSSHSession& jump) {
                loggedInPorts.push_back(jump.port());
                const auto& server = jump.port() == first.port() ? first : second;
                return jump.authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt);
            });
        }
        // Earlier cases left the same kind of lines in these logs. The old lengths serve below as
        // start offsets for find(), so only text added by this connect can match: with 4000
        // characters logged before, the search begins at offset 4000.
        const std::string firstLog = first.log(), secondLog = second.log();
        LogCapture logs;
        ASSERT_TRUE(session->connect()) << logs.dump() << first.log() << second.log();
        EXPECT_EQ(session->host(), target.host());
        EXPECT_EQ(session->port(), target.port());

        // A copy of the list, kept because the session's own list is expected to be empty after
        // disconnect(), while the hops themselves are still questioned at the end of the loop.
        const auto jumps = session->jumpSessions();
        ASSERT_EQ(jumps.size(), 2u);
        EXPECT_EQ(jumps[0]->port(), first.port());
        EXPECT_EQ(jumps[1]->port(), second.port());
        for (const auto& jump : jumps) EXPECT_TRUE(jump->isAuthorized());
        // Equality of the whole vector checks three things at once: each server was asked about
        // exactly once, none was skipped, and the order ran from the nearest hop to the target.
        EXPECT_EQ(delegate->ports, (std::vector<long>{first.port(), second.port(), target.port()}));
        if (c.ownLogin) {
            // The target's port is absent: the login block serves the jump hosts only.
            EXPECT_EQ(loggedInPorts, (std::vector<long>{first.port(), second.port()}));
        }

        // Each jump server opened the connection to the next hop.
        const std::string toSecond = "target 127.0.0.1 port " + std::to_string(second.port());
        const std::string toTarget = "target 127.0.0.1 port " + std::to_string(target.port());
        EXPECT_NE(first.log().find(toSecond, firstLog.size()), std::string::npos);
        EXPECT_NE(second.log().find(toTarget, secondLog.size()), std::string::npos);

        // connect() has logged in to the jump hosts, but the target still needs its own login,
        // here with the IdentityFile of its block.
        ASSERT_TRUE(session->authenticateByHostConfig()) << logs.dump();
        auto output = session->channel()->execute("echo through two jump hosts");
        ASSERT_TRUE(output);
        EXPECT_EQ(*output, "through two jump hosts\n");

        session->disconnect();
        EXPECT_TRUE(session->jumpSessions().empty());
        for (const auto& jump : jumps) EXPECT_FALSE(jump->isConnected());
    }
}

// The first hop gets a valid key and the second an unauthorized one, so the failure falls in the
// middle of the route, when one hop is already logged in and has to be closed again.
TEST_F(ProxyJump, AJumpHostThatRefusesTheLoginStopsTheConnect) {
    auto& first = *first_;
    auto& second = *second_;
    auto& target = *target_;
    const auto config = configFile(section("target", target, target.clientKey("ed25519"), "  ProxyJump jump1,jump2\n") +
                                   section("jump1", first, first.clientKey("ed25519")) +
                                   section("jump2", second, second.unauthorizedClientKey()));
    auto session = TzSSHSession::create("target", {config}, 22, std::nullopt);
    std::vector<std::shared_ptr<TzSSHSession>> seen;
    session->setJumpHostLoginBlock([&](TzSSHSession& jump) {
        // Stored before the login is tried, so the refused hop is kept as well. The shared
        // pointers keep both sessions alive after the failed connect, which is what allows their
        // state to be checked.
        seen.push_back(jump.shared_from_this());
        return jump.authenticateByHostConfig();
    });
    LogCapture logs;
    EXPECT_FALSE(session->connect());
    EXPECT_FALSE(session->isConnected());
    EXPECT_TRUE(session->jumpSessions().empty());
    // Two entries show that the first login succeeded and the route went on to the second hop; a
    // refusal at the first hop would have left one.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& jump : seen) EXPECT_FALSE(jump->isConnected());
    EXPECT_TRUE(logs.contains("Failure logging in to jump host 127.0.0.1 on port " + std::to_string(second.port())))
        << logs.dump();

    // A jump host that cannot be reached at all.
    const int closed = freeLoopbackPort();
    const auto unreachable = configFile(section("target", target, target.clientKey("ed25519"), "  ProxyJump gone\n") +
                                        "Host gone\n  HostName 127.0.0.1\n  Port " + std::to_string(closed) + "\n");
    auto direct = TzSSHSession::create("target", {unreachable}, 22, std::nullopt);
    // Drops the messages of the first connect, so the next check can be met only by the second
    // one.
    logs.clear();
    EXPECT_FALSE(direct->connect());
    EXPECT_TRUE(logs.contains("Failure connecting to jump host 127.0.0.1 on port " + std::to_string(closed)))
        << logs.dump();
}

// ConnectTimeout bounds the connect of a configured session: a server that accepts the TCP
// connection and never speaks is given up after it, not after the default 10 seconds.
TEST_F(ProxyJump, ConnectTimeoutBoundsTheConnect) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind(). getsockname() then fills
    // in the chosen port for the configuration.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // There is no accept() call: the kernel completes the TCP handshake for a listening socket by
    // itself. The client therefore gets its connection and then waits for a server greeting that
    // does not come.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    const auto config = configFile("Host silent\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
                                   "\n  ConnectTimeout 1\n");
    auto session = TzSSHSession::create("silent", {config}, 22, std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->connect());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // However slow the machine, well short of the default 10 seconds.
    EXPECT_LT(seconds, std::min(scaledSeconds(6.0), 9.0));
    // A connect that failed at once, for instance because it was refused, would also stay under
    // the upper limit. The lower one shows that the timeout of 1 second really ran, with a tenth
    // of a second of slack.
    EXPECT_GE(seconds, 0.9);
    ::close(listener);
}

namespace {

std::string knownLine(const SshdServer& server, const std::string& type, const std::optional<std::string>& alias = {}) {
    const std::string name = alias ? *alias : "[" + server.host() + "]:" + std::to_string(server.port());
    return name + " " + server.hostPublicKey(type) + "\n";
}

// The lines `ssh-keygen -F name -f file` prints for entries (not its comments).
std::size_t entriesFor(const std::string& name, const std::string& file) {
    // A missing file yields no output and so a count of 0, because the error text is discarded.
    auto found = runCommand("ssh-keygen -F " + shellQuote(name) + " -f " + shellQuote(file) + " 2>/dev/null");
    std::size_t n = 0;
    std::istringstream in(found.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') ++n;
    return n;
}

}  // namespace

// StrictHostKeyChecking, UserKnownHostsFile and HostKeyAlias of each record decide how that
// host's key is checked: the target's and every jump host's.
TEST_F(ProxyJump, EachHopsKeyIsCheckedAsItsOwnConfigurationSays) {
    auto& first = *first_;
    auto& second = *second_;
    auto& target = *target_;
    // One file per host, so an entry found or written in the wrong place shows up as a failure.
    const std::string khTarget = dir_.file("kh_target"), khFirst = dir_.file("kh_first"),
                      khSecond = dir_.file("kh_second");
    const std::string text =
        section("target", target, target.clientKey("ed25519"),
                "  ProxyJump jump1,jump2\n  StrictHostKeyChecking yes\n  UserKnownHostsFile " + khTarget +
                    "\n  HostKeyAlias target-alias\n") +
        section("jump1", first, first.clientKey("ed25519"),
                "  StrictHostKeyChecking accept-new\n  UserKnownHostsFile " + khFirst + "\n") +
        section("jump2", second, second.clientKey("ed25519"), "  StrictHostKeyChecking yes\n  UserKnownHostsFile " +
                                                                  khSecond + "\n");
    const auto config = configFile(text);
    const std::string firstName = "[127.0.0.1]:" + std::to_string(first.port());
    // In the second case jump2's name is listed with the first server's key, so the mismatch is
    // reported as a failed jump host. In the third the target's right key is listed under its
    // address and port, but the lookup uses target-alias, so the refusal concerns the target
    // itself.
    struct Case {
        const char* label;
        std::string target, second;  // the files' texts
        bool connects;
        long code;             // of the refusal
        const char* reason;    // a fragment of its failure reason
    } cases[] = {
        {"every key as listed, the first hop recorded", knownLine(target, "ed25519", "target-alias"),
         knownLine(second, "ed25519"), true, 0, ""},
        {"the second jump host's key changed", knownLine(target, "ed25519", "target-alias"),
         "[127.0.0.1]:" + std::to_string(second.port()) + " " + first.hostPublicKey("ed25519") + "\n", false,
         TzSSHConnectErrorJumpHostFailed, "has changed"},
        {"the target is not listed under its alias", knownLine(target, "ed25519"), knownLine(second, "ed25519"), false,
         TzSSHConnectErrorHostKeyRefused, "target-alias"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case starts from known files. The first hop's file is removed, so an entry found
        // in it later must come from this connect; on the first pass there is nothing to remove,
        // which is why the result of unlink is ignored.
        writeFile(khTarget, c.target);
        writeFile(khSecond, c.second);
        ::unlink(khFirst.c_str());
        auto session = TzSSHSession::create("target", {config}, 22, std::nullopt);
        // The policy is read before connect(), so the options must already have been taken over
        // when the session was created.
        EXPECT_EQ(session->hostKeyPolicy().check(), HostKeyCheckStrict);
        EXPECT_EQ(session->hostKeyPolicy().knownHostsFiles(), std::vector<std::string>{khTarget});
        EXPECT_EQ(session->hostKeyPolicy().hostKeyAlias(), "target-alias");
        LogCapture logs;
        EXPECT_EQ(session->connect(), c.connects) << logs.dump();
        // Holds for the refused cases too: the first hop is checked before the later ones, so its
        // key is recorded even though the connect then fails.
        EXPECT_EQ(entriesFor(firstName, khFirst), 1u) << "accept-new recorded the first hop";
        if (!c.connects) {
            const auto record = session->lastConnectError();
            ASSERT_TRUE(record) << logs.dump();
            EXPECT_EQ(record->code, c.code) << *record;
            ASSERT_TRUE(record->failureReason) << *record;
            EXPECT_NE(record->failureReason->find(c.reason), std::string::npos) << *record;
            EXPECT_TRUE(session->jumpSessions().empty());
        }
        session->disconnect();
    }

    // Without StrictHostKeyChecking the listener decides, and ssh's own files are named.
    auto unset = TzSSHSession::create("jump1", {configFile(section("jump1", first, first.clientKey("ed25519")))}, 22,
                                      std::nullopt);
    // This session is never connected; only the policy derived from its configuration is examined.
    EXPECT_EQ(unset->hostKeyPolicy().check(), HostKeyCheckAskListener);
    EXPECT_EQ(unset->hostKeyPolicy().knownHostsFiles(),
              (std::vector<std::string>{"~/.ssh/known_hosts", "~/.ssh/known_hosts2"}));
    // UserKnownHostsFile none: no file, so a strict check knows no host.
    auto none = TzSSHSession::create(
        "jump1",
        {configFile(section("jump1", first, first.clientKey("ed25519"),
                            "  StrictHostKeyChecking yes\n  UserKnownHostsFile none\n"))},
        22, std::nullopt);
    // An empty list differs from an unset option, which gives the two default files above.
    EXPECT_TRUE(none->hostKeyPolicy().knownHostsFiles().empty());
    EXPECT_FALSE(none->connect());
    EXPECT_EQ(none->lastConnectError()->code, TzSSHConnectErrorHostKeyRefused);
}

// A ProxyJump value that cannot be used must not turn into a direct connection to the target.
TEST_F(ProxyJump, AnUnusableProxyJumpFailsTheConnectInsteadOfGoingDirect) {
    auto& first = *first_;
    auto& target = *target_;
    struct Case {
        const char* label;
        std::string text;
    } cases[] = {
        {"an unknown token in the target's ProxyJump",
         section("target", target, target.clientKey("ed25519"), "  ProxyJump jump-%z\n")},
        {"an unknown token in the first hop's own ProxyJump",
         section("target", target, target.clientKey("ed25519"), "  ProxyJump jump1\n") +
             section("jump1", first, first.clientKey("ed25519"), "  ProxyJump %z\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto session = TzSSHSession::create("target", {configFile(c.text)}, 22, std::nullopt);
        // Whole logs are compared afterwards, not searched, so even a connection dropped before
        // login would show if the server logged it. In the second case this means that jump1's own
        // ProxyJump has to be judged before jump1 is dialled.
        const std::string targetLog = target.log(), firstLog = first.log();
        LogCapture logs;
        EXPECT_FALSE(session->connect());
        EXPECT_FALSE(session->isConnected());
        const auto record = session->lastConnectError();
        ASSERT_TRUE(record) << logs.dump();
        EXPECT_EQ(record->code, TzSSHConnectErrorJumpRouteUnusable) << *record;
        ASSERT_TRUE(record->failureReason);
        // The fragment starts at the token and includes the closing quote, so it fits both values,
        // jump-%z and %z.
        EXPECT_NE(record->failureReason->find("%z\" cannot be used"), std::string::npos) << *record;
        EXPECT_TRUE(logs.containsFragment(*record->failureReason)) << logs.dump();
        EXPECT_EQ(target.log(), targetLog) << "nothing reached the target";
        EXPECT_EQ(first.log(), firstLog) << "nor the jump host";
    }
}
