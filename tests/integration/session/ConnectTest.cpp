#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/ScriptedServer.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

std::shared_ptr<TzSSHSession> sessionFor(SshdServer& server) {
    return TzSSHSession::create(server.host(), server.port(), server.user());
}

class Refusing : public TzSSHSessionDelegate {
public:
    bool sessionShouldConnectToHostWithFingerprint(TzSSHSession& session,
                                                   const std::optional<std::string>& fingerprint) override {
        seen = fingerprint;
        rawSessionDuringCall = session.rawSession() != nullptr;
        connectedDuringCall = session.isConnected();
        return false;
    }
    std::optional<std::string> seen;
    bool rawSessionDuringCall = false;
    bool connectedDuringCall = true;
};

class DisconnectRecorder : public TzSSHSessionDelegate {
public:
    void sessionDidDisconnectWithError(TzSSHSession& session, const ErrorInfo& error) override {
        errors.push_back(error);
        connectedWhenTold = session.isConnected();
    }
    std::vector<ErrorInfo> errors;
    bool connectedWhenTold = false;
};

// The hex of `ssh-keygen -l -E hash` for a public key file, upper-case and without the prefix.
std::string keygenFingerprint(const std::string& hash, const std::string& publicKeyFile) {
    auto result = runCommand("ssh-keygen -l -E " + hash + " -f " + shellQuote(publicKeyFile));
    std::istringstream in(result.output);
    std::string bits, print;
    in >> bits >> print;
    print = print.substr(print.find(':') + 1);
    for (auto& c : print) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return print;
}

std::string negotiatedHostKeyType(TzSSHSession& session) {
    std::size_t length = 0;
    int type = 0;
    libssh2_session_hostkey(session.rawSession(), &length, &type);
    switch (type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return "rsa";
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ed25519";
        default: return "ecdsa";
    }
}

// A loopback listener that takes TCP connections and never says anything.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

}  // namespace

TEST(Connect, ConnectsReportsBannerAndDisconnects) {
    auto& server = sharedSshd();
    LogCapture logs;
    auto session = sessionFor(server);
    ASSERT_TRUE(session->connect()) << logs.dump();
    EXPECT_TRUE(session->isConnected());
    EXPECT_NE(session->rawSession(), nullptr);
    EXPECT_GE(session->socket(), 0);
    EXPECT_EQ(session->timeout(), 0);
    ASSERT_TRUE(session->remoteBanner());
    EXPECT_EQ(session->remoteBanner()->rfind("SSH-2.0-OpenSSH", 0), 0u);
    EXPECT_TRUE(logs.contains("Socket connection to 127.0.0.1 on port " + std::to_string(server.port()) + " succesful"));
    EXPECT_TRUE(logs.contains("Remote host banner is " + *session->remoteBanner()));
    EXPECT_TRUE(logs.contains("SSH session started"));

    auto handle = session->rawSession();
    session->disconnect();
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(session->rawSession(), nullptr);
    EXPECT_EQ(session->sessionToFree(), handle);
    EXPECT_EQ(session->socket(), -1);
    EXPECT_TRUE(logs.contains("Disconnected"));
    EXPECT_EQ(session->lastError().description,
              "Error retrieving last session error due to absence of an active session.");
}

TEST(Connect, SameObjectConnectsAgainAndReconnectDisconnectsFirst) {
    auto& server = sharedSshd();
    auto session = sessionFor(server);
    ASSERT_TRUE(session->connect());
    auto first = session->rawSession();
    {
        LogCapture logs;
        ASSERT_TRUE(session->connect());
        auto messages = logs.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front(), "Disconnected");
        EXPECT_NE(session->rawSession(), first);
    }
    session->disconnect();
    ASSERT_TRUE(session->connect()) << "a disconnected session connects again";
    session->disconnect();
}

TEST(Connect, FingerprintsEqualWhatSshKeygenPrints) {
    auto& server = sharedSshd();
    auto session = sessionFor(server);
    session->setFingerprintHash(HostKeyHashSHA1);
    LogCapture logs;
    ASSERT_TRUE(session->connect());
    const std::string publicKey = server.hostKeyPath(negotiatedHostKeyType(*session)) + ".pub";
    auto md5 = session->fingerprint(HostKeyHashMD5);
    auto sha1 = session->fingerprint(HostKeyHashSHA1);
    ASSERT_TRUE(md5 && sha1);
    EXPECT_EQ(md5->size(), 47u);
    EXPECT_EQ(sha1->size(), 59u);
    EXPECT_EQ(*md5, keygenFingerprint("md5", publicKey));
    // ssh-keygen prints SHA-1 as base64; compare the bytes.
    auto raw = libssh2_hostkey_hash(session->rawSession(), LIBSSH2_HOSTKEY_HASH_SHA1);
    std::string hex;
    char pair[4];
    for (int i = 0; i < 20; ++i) {
        std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", static_cast<unsigned char>(raw[i]));
        hex += pair;
    }
    EXPECT_EQ(*sha1, hex);
    unsigned char encoded[64] = {0};
    EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(raw), 20);
    std::string expected(reinterpret_cast<char*>(encoded));
    while (!expected.empty() && expected.back() == '=') expected.pop_back();
    auto printed = runCommand("ssh-keygen -l -E sha1 -f " + shellQuote(publicKey)).output;
    EXPECT_NE(printed.find("SHA1:" + expected), std::string::npos) << printed << " vs " << expected;
    EXPECT_TRUE(logs.contains("The host's fingerprint is " + *sha1)) << "the fingerprintHash setting decides the log";
    auto sha256 = session->fingerprint(HostKeyHashSHA256);
    ASSERT_TRUE(sha256);
    EXPECT_EQ(sha256->rfind("SHA256:", 0), 0u);
    EXPECT_NE(runCommand("ssh-keygen -l -E sha256 -f " + shellQuote(publicKey)).output.find(" " + *sha256 + " "),
              std::string::npos);
    session->disconnect();
}

TEST(Connect, ListenerReceivesTheFingerprintOfTheChosenHash) {
    auto& server = sharedSshd();
    auto listener = std::make_shared<Refusing>();
    auto session = sessionFor(server);
    session->setDelegate(listener);
    session->setFingerprintHash(HostKeyHashSHA256);
    EXPECT_FALSE(session->connect());
    ASSERT_TRUE(listener->seen);
    EXPECT_EQ(listener->seen->rfind("SHA256:", 0), 0u);
    EXPECT_EQ(listener->seen->size(), 50u);
}

TEST(Connect, RefusingListenerLeavesSessionDisconnectedWithParkedHandle) {
    auto& server = sharedSshd();
    auto listener = std::make_shared<Refusing>();
    auto session = sessionFor(server);
    session->setDelegate(listener);
    LogCapture logs;
    EXPECT_FALSE(session->connect());
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(session->rawSession(), nullptr);
    EXPECT_NE(session->sessionToFree(), nullptr);
    ASSERT_TRUE(listener->seen);
    EXPECT_EQ(listener->seen->size(), 47u);
    EXPECT_TRUE(listener->rawSessionDuringCall);
    EXPECT_FALSE(listener->connectedDuringCall);
    int refused = logs.indexOf("Fingerprint refused, aborting connection...");
    EXPECT_GE(refused, 0);
    EXPECT_GT(logs.indexOf("Disconnected", refused), refused);
}

TEST(Connect, ListenerReleasedBeforeConnectIsNotCalled) {
    auto& server = sharedSshd();
    auto session = sessionFor(server);
    {
        auto listener = std::make_shared<Refusing>();
        session->setDelegate(listener);
    }
    EXPECT_TRUE(session->connect()) << "the session holds its listener weakly";
    session->disconnect();
}

TEST(Connect, RefusedPortFailsWithLogLines) {
    const int port = freeLoopbackPort();
    auto session = TzSSHSession::create("127.0.0.1", port, std::string("nobody"));
    LogCapture logs;
    EXPECT_FALSE(session->connect());
    EXPECT_FALSE(session->isConnected());
    EXPECT_TRUE(logs.contains("Socket connection to 127.0.0.1 on port " + std::to_string(port) +
                              " failed with reason -1, trying next address..."))
        << logs.dump();
    int failure = logs.indexOf("Failure establishing socket connection");
    EXPECT_GE(failure, 0);
    EXPECT_GT(logs.indexOf("Disconnected", failure), failure);
    EXPECT_EQ(session->socket(), -1);
}

TEST(Connect, UnresolvableNameFailsWithLogLines) {
    auto session = TzSSHSession::create("no-such-host.invalid", 22, std::string("nobody"));
    LogCapture logs;
    EXPECT_FALSE(session->connect());
    EXPECT_TRUE(logs.contains("Start no-such-host.invalid resolution"));
    EXPECT_TRUE(logs.contains("Unable to resolve host no-such-host.invalid"));
    EXPECT_TRUE(logs.contains("Failure establishing socket connection"));
    EXPECT_TRUE(logs.contains("Disconnected"));
}

TEST(Connect, ServerThatNeverSpeaksFailsWithinTheTimeout) {
    // Accepts TCP connections (the kernel does) but never sends a banner.
    SilentListener listener;
    auto session = TzSSHSession::create("127.0.0.1", listener.port(), std::string("nobody"));
    LogCapture logs;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->connectWithTimeout(1.0));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(elapsed, 1.0 + scaledSeconds(4.0));
    EXPECT_TRUE(logs.contains("Failure establishing SSH session"));
}

TEST(Connect, TimeoutSettingReachesLibssh2InWholeSeconds) {
    auto& server = sharedSshd();
    auto session = sessionFor(server);
    session->setTimeout(5);
    EXPECT_EQ(session->timeout(), 0) << "nothing is remembered without a handle";
    ASSERT_TRUE(session->connect());
    EXPECT_EQ(session->timeout(), 0);
    session->setTimeout(2.7);
    EXPECT_EQ(libssh2_session_get_timeout(session->rawSession()), 2000);
    EXPECT_EQ(session->timeout(), 2);
    session->disconnect();
}

TEST(Connect, ServerDisconnectMessageReachesListenerThenSessionDisconnects) {
    ScriptedServer server("disconnect", {{"reason", "11"}, {"text", "bye"}});
    auto listener = std::make_shared<DisconnectRecorder>();
    auto session = TzSSHSession::create(server.host(), server.port(), std::string("alice"));
    session->setDelegate(listener);
    LogCapture logs;
    ASSERT_TRUE(session->connect()) << server.log();
    // Logging in makes libssh2 read the server's disconnect message.
    EXPECT_FALSE(session->supportedAuthenticationMethods());
    ASSERT_EQ(listener->errors.size(), 1u) << logs.dump();
    const ErrorInfo& error = listener->errors.front();
    EXPECT_EQ(error.domain, "TzSSH");
    EXPECT_EQ(error.code, 11);
    EXPECT_EQ(error.description, "bye");
    EXPECT_TRUE(listener->connectedWhenTold) << "the listener hears of it before the session disconnects";
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(session->rawSession(), nullptr);
    EXPECT_TRUE(logs.contains("Disconnected"));
}

TEST(Connect, WritingAfterTheServerIsGoneDoesNotRaiseSigpipe) {
    SshdServer server;
    auto session = sessionFor(server);
    ASSERT_TRUE(session->connect());
    auto before = server.connectionPids();
    ASSERT_FALSE(before.empty());
    for (pid_t pid : before) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Each of these sends packets on the dead connection; SIGPIPE would end the test binary.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(session->supportedAuthenticationMethods());
    session->disconnect();
    SUCCEED();
}

TEST(Connect, FirstAddressRefusesSecondAccepts) {
    // A name with two addresses, ::1 first: only a private mount namespace can give us one.
    if (std::getenv("TZSSH_DUAL_CHILD")) {
        const int port = std::atoi(std::getenv("TZSSH_DUAL_PORT"));
        auto session = TzSSHSession::create("tzssh-dual", port, std::string("nobody"));
        LogCapture logs;
        ASSERT_TRUE(session->connect()) << logs.dump();
        EXPECT_TRUE(logs.contains("Socket connection to ::1 on port " + std::to_string(port) +
                                  " failed with reason -1, trying next address..."))
            << logs.dump();
        EXPECT_TRUE(logs.contains("Socket connection to 127.0.0.1 on port " + std::to_string(port) + " succesful"));
        session->disconnect();
        return;
    }
    auto& server = sharedSshd();
    TempDir dir;
    writeFile(dir.file("hosts"), "::1 tzssh-dual\n127.0.0.1 tzssh-dual\n");
    std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -m -r";
    if (runCommand(unshare + " true").status != 0) GTEST_SKIP() << "mount namespaces are not available here";
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    auto result = runCommand("TZSSH_DUAL_CHILD=1 TZSSH_DUAL_PORT=" + std::to_string(server.port()) + " " + unshare +
                             " sh -c " +
                             shellQuote("mount --bind " + dir.file("hosts") + " /etc/hosts && exec " +
                                        std::string(self) + " --gtest_filter=Connect.FirstAddressRefusesSecondAccepts"));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(Keepalive, StoppedServerIsDetectedWithinIntervalTimesCount) {
    SshdServer server;
    auto session = sessionFor(server);
    session->setKeepaliveInterval(1);
    session->setKeepaliveCountMax(2);
    ASSERT_TRUE(session->connect());
    auto pids = server.connectionPids();
    ASSERT_FALSE(pids.empty());
    for (pid_t pid : pids) ::kill(pid, SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session->supportedAuthenticationMethods());
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (pid_t pid : pids) ::kill(pid, SIGCONT);
    // Two unanswered keepalives a second apart.
    EXPECT_LT(elapsed, 2.0 + scaledSeconds(3.0));
    session->disconnect();
}

TEST(Connect, FreeingAParkedHandleLeavesAReusedDescriptorAlone) {
    auto& server = sharedSshd();
    auto first = sessionFor(server);
    ASSERT_TRUE(first->connect());
    const int descriptor = first->socket();
    first->disconnect();
    // Another socket now carries the old descriptor number, non-blocking as sessions use it.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(dup2(pair[0], descriptor), descriptor);
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL, 0) | O_NONBLOCK);
    first.reset();  // frees the parked handle of the first connection
    EXPECT_TRUE(fcntl(descriptor, F_GETFL, 0) & O_NONBLOCK) << "libssh2 must not make it blocking again";
    ::close(descriptor);
    ::close(pair[0]);
    ::close(pair[1]);
}

// After a failed connect the reason stays readable: lastConnectError, and lastError while
// there is no libssh2 session, instead of "absence of an active session".
TEST(ConnectError, EachFailureKeepsItsReasonAfterTheHandleIsParked) {
    auto& server = sharedSshd();
    SilentListener silent;
    const int closedPort = freeLoopbackPort();
    struct Case {
        const char* label;
        std::string host;
        int port;
        bool refusingListener;
        double timeout;
        long code;
        std::string reasonFragment;                        // in the failure reason
        std::map<std::string, std::string> entryFragments;  // in these entries
    } cases[] = {
        {"refused port", "127.0.0.1", closedPort, false, 10, TzSSHConnectErrorNoAddressConnected,
         "Connection refused", {{"addresses", "127.0.0.1 port " + std::to_string(closedPort) + ": Connection refused"}}},
        {"unresolvable name", "no-such-host.invalid", 22, false, 10, TzSSHConnectErrorResolveFailed, "", {}},
        {"server that never speaks", "127.0.0.1", silent.port(), false, 1, TzSSHConnectErrorTimeout, "",
         {{"libssh2Code", "-"}}},
        {"listener refuses the key", server.host(), server.port(), true, 10, TzSSHConnectErrorFingerprintRefused, "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto session = TzSSHSession::create(c.host, c.port, std::string("nobody"));
        auto listener = std::make_shared<Refusing>();
        if (c.refusingListener) session->setDelegate(listener);
        EXPECT_FALSE(session->lastConnectError()) << "no connect yet";
        ASSERT_FALSE(session->connectWithTimeout(c.timeout));
        ASSERT_EQ(session->rawSession(), nullptr);
        const auto record = session->lastConnectError();
        ASSERT_TRUE(record);
        EXPECT_EQ(session->lastError(), *record);
        EXPECT_EQ(record->domain, "TzSSH");
        EXPECT_EQ(record->code, c.code) << *record;
        EXPECT_FALSE(record->description.empty());
        EXPECT_EQ(record->userInfo.at("host"), c.host);
        EXPECT_EQ(record->userInfo.at("port"), std::to_string(c.port));
        if (!c.reasonFragment.empty()) {
            ASSERT_TRUE(record->failureReason) << *record;
            EXPECT_NE(record->failureReason->find(c.reasonFragment), std::string::npos) << *record;
        }
        for (const auto& [key, fragment] : c.entryFragments) {
            ASSERT_TRUE(record->userInfo.count(key)) << key << " in " << *record;
            EXPECT_NE(record->userInfo.at(key).find(fragment), std::string::npos) << *record;
        }
        session->disconnect();
        EXPECT_EQ(session->lastConnectError(), record) << "a disconnect keeps the reason";
    }
    // A connect that succeeds forgets the earlier failure.
    auto session = sessionFor(server);
    session->setPort(closedPort);
    ASSERT_FALSE(session->connect());
    ASSERT_TRUE(session->lastConnectError());
    session->setPort(server.port());
    ASSERT_TRUE(session->connect());
    EXPECT_FALSE(session->lastConnectError());
    EXPECT_EQ(session->lastError().domain, "libssh2");
    session->disconnect();
    EXPECT_EQ(session->lastError().description,
              "Error retrieving last session error due to absence of an active session.");
}
