// The smallest scenario for each interoperability fault the matrix finds, against the server
// that shows it. Each is disabled until its fault is mended; enabling it is part of the mend
// (and so is deleting the fault's lines from kExpected in InteropMatrixTest.cpp).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include "InteropSupport.h"
#include "support/LogCapture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

std::shared_ptr<TzSSHSession> logIn(const Peer& peer) {
    auto session = TzSSHSession::create(peer.host, peer.port, peer.user);
    if (!session->connect() || !session->authenticateByPublicKey(std::nullopt, peer.key, std::nullopt)) return nullptr;
    return session;
}

SshdServer& sshdWith(const std::string& config, std::vector<std::string> hostKeyTypes = {"ed25519"},
                     bool passwordAuthentication = false) {
    static std::map<std::string, std::unique_ptr<SshdServer>> servers;
    auto& server = servers[config];
    if (!server) {
        server = std::make_unique<SshdServer>(SshdOptions{
            .hostKeyTypes = hostKeyTypes, .extraConfig = config, .passwordAuthentication = passwordAuthentication});
        printLogWhenATestFails("sshd (" + config + ")", [s = server.get()] { return s->log(); });
    }
    return *server;
}

Peer sshdPeer(const std::string& config, bool passwordAuthentication = false) {
    return describe("sshd", sshdWith(config, {"ed25519"}, passwordAuthentication), {"ed25519"});
}

// dropbear's 24 KiB window: blocking SFTP writes of more than 16 KiB come back with 0 now and
// then, which is "not yet", not a failure.
TEST(InteropFault, SftpWritesAboveSixteenKiBCompleteAgainstASmallChannelWindow) {
    const Peer peer = describe("dropbear", sharedDropbear(), {"ed25519"});
    TempDir dir("tzssh-fault-window");
    const auto data = randomBytes(1024 * 1024, 21);
    writeFile(dir.file("up.bin"), std::string(data.begin(), data.end()));
    CellRun run;
    runBounded(run, 60, [&](CellRun& r) {
        auto session = logIn(peer);
        if (!r.check(session != nullptr, "login")) return;
        r.track(session);
        auto sftp = TzSFTP::connectWithSession(session);
        sftp->setBufferSize(64 * 1024);
        r.check(sftp->writeContents(data, dir.file("single.bin")), "writeContents with a 64 KiB buffer");
        r.checkEqual(sha256File(dir.file("single.bin")), sha256(data.data(), data.size()), "uploaded bytes");
        session->disconnect();
        const auto result = TzSFTPParallel::upload(
            [&] {
                auto segment = logIn(peer);
                if (segment) r.track(segment);
                return segment;
            },
            dir.file("up.bin"), dir.file("parallel.bin"), {},
            ParallelTransferOptions{.sessions = 2, .bufferSize = 1024 * 1024});
        r.check(result.complete, "parallel upload with a 1 MiB buffer");
    });
    EXPECT_FALSE(run.failed()) << testing::PrintToString(run.failures());
}

// The SCP exchange ends with the source's NUL and the sink's answer, both ways; AsyncSSH drops
// the whole connection when the library leaves it out.
TEST(InteropFault, ScpTransfersToAsyncsshLeaveTheConnectionUsable) {
    const Peer peer = describe("asyncssh", sharedAsyncsshServer());
    TempDir dir("tzssh-fault-scp");
    writeFile(dir.file("up.bin"), std::string(70000, 'u'));
    auto session = logIn(peer);
    ASSERT_TRUE(session);
    session->setTimeout(scaledSeconds(10));
    auto channel = session->channel();
    EXPECT_TRUE(channel->uploadFile(dir.file("up.bin"), dir.file("remote.bin")));
    EXPECT_EQ(channel->execute("echo alive", nullptr, scaledSeconds(10)), "alive\n") << "after the upload";
    EXPECT_TRUE(channel->downloadFile(dir.file("remote.bin"), dir.file("down.bin")));
    EXPECT_EQ(channel->execute("echo alive", nullptr, scaledSeconds(10)), "alive\n") << "after the download";
    session->disconnect();
}

// AsyncSSH sends the exit status after end of file and drops it once the client's close came.
TEST(InteropFault, ExitStatusSentAfterEndOfFileIsKept) {
    auto session = logIn(describe("asyncssh", sharedAsyncsshServer()));
    ASSERT_TRUE(session);
    session->setTimeout(scaledSeconds(10));
    int kept = 0;
    for (int i = 0; i < 20; ++i) {
        session->channel()->execute("exit 5", nullptr, scaledSeconds(10));
        kept += session->channel()->lastExitStatus() == 5;
    }
    EXPECT_EQ(kept, 20);
    session->disconnect();
}

// Each login asked the server for its methods again, and each such "none" request counts
// against MaxAuthTries.
TEST(InteropFault, LoginsDoNotSpendTheServersAuthenticationTries) {
    struct Case {
        const char* config;
        bool strangerFirst;  ///< as `ssh -i stranger -i mine`
        bool askMethodsFirst;
    };
    for (const Case& c : {Case{"Match all\n  MaxAuthTries 2", true, false},
                          Case{"Match all\n  MaxAuthTries 1", false, true}}) {
        SCOPED_TRACE(c.config);
        const Peer peer = sshdPeer(c.config);
        auto session = TzSSHSession::create(peer.host, peer.port, peer.user);
        ASSERT_TRUE(session->connect());
        if (c.askMethodsFirst) {
            EXPECT_TRUE(session->supportedAuthenticationMethods());
        }
        if (c.strangerFirst) {
            EXPECT_FALSE(session->authenticateByPublicKey(std::nullopt, peer.strangerKey, std::nullopt));
        }
        EXPECT_TRUE(session->authenticateByPublicKey(std::nullopt, peer.key, std::nullopt));
        session->disconnect();
    }
}

// A subsystem that ends without a word: the SFTP start-up must give up by itself, without a
// session time-out set by the caller.
TEST(InteropFault, SftpStartUpEndsWhenTheSubsystemEndsSilently) {
    DropbearServer dropbear({.hostKeyTypes = {"ed25519"}, .clientKeyTypes = {"ed25519"}, .extraArgs = {"-c", "/bin/true"}});
    for (const Peer& peer : {sshdPeer("Match all\n  ForceCommand /bin/true"), describe("dropbear -c", dropbear, {"ed25519"})}) {
        SCOPED_TRACE(peer.name);
        CellRun run;
        runBounded(run, 60, [&](CellRun& r) {
            auto session = logIn(peer);
            if (!r.check(session != nullptr, "login")) return;
            r.track(session);
            r.check(!TzSFTP::connectWithSession(session)->isConnected(), "no SFTP client");
            r.check(session->channel()->execute("true", nullptr, scaledSeconds(10)).has_value(), "the session still works");
            session->disconnect();
        });
        EXPECT_FALSE(run.failed()) << testing::PrintToString(run.failures());
    }
}

// libssh2 sends OpenSSH's (reversed) symlink argument order; AsyncSSH takes the standard one
// from other clients.
TEST(InteropFault, SymbolicLinkPointsToItsDestinationOnAsyncssh) {
    auto session = logIn(describe("asyncssh", sharedAsyncsshServer()));
    ASSERT_TRUE(session);
    TempDir dir("tzssh-fault-link");
    writeFile(dir.file("target"), "t");
    auto sftp = TzSFTP::connectWithSession(session);
    LogCapture logs;
    EXPECT_TRUE(sftp->createSymbolicLinkAtPath(dir.file("link"), dir.file("target")));
    char target[4096] = {0};
    const ssize_t n = ::readlink(dir.file("link").c_str(), target, sizeof target - 1);
    EXPECT_EQ(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "", dir.file("target")) << logs.dump();
    EXPECT_EQ(::access(dir.file("target").c_str(), F_OK), 0) << "the destination is untouched";
    session->disconnect();
}

// A failed handshake names what did not match instead of the parked handle's message.
TEST(InteropFault, FailedHandshakeSaysWhichAlgorithmListHadNoMatch) {
    struct Case {
        std::string config;
        std::vector<std::string> hostKeyTypes;
        std::string named;  ///< a word the log must contain, and the record's "algorithms"
        std::string serverList;  ///< what the server offers, named in the reason
    };
    for (const Case& c : {Case{"MACs hmac-sha2-256-etm@openssh.com", {"ed25519"}, "MAC", "hmac-sha2-256-etm@openssh.com"},
                          Case{"", {"rsa"}, "host key", "rsa-sha2-512,rsa-sha2-256"}}) {
        SCOPED_TRACE(c.named);
        auto& server = sshdWith(c.config, c.hostKeyTypes);
        auto session = TzSSHSession::create(server.host(), server.port(), server.user());
        LogCapture logs;
        EXPECT_FALSE(session->connect());
        EXPECT_NE(session->lastError().description,
                  "Error retrieving last session error due to absence of an active session.");
        EXPECT_TRUE(logs.containsFragment(c.named)) << logs.dump();
        const auto record = session->lastConnectError();
        ASSERT_TRUE(record);
        EXPECT_EQ(session->lastError(), *record);
        EXPECT_EQ(record->code, TzSSHConnectErrorHandshakeFailed);
        EXPECT_EQ(record->userInfo.at("algorithms"), c.named);
        ASSERT_TRUE(record->failureReason);
        EXPECT_NE(record->failureReason->find("the server offers " + c.serverList), std::string::npos)
            << *record->failureReason;
        // libssh2's own reason, taken before the handle was parked.
        EXPECT_EQ(record->userInfo.at("libssh2Code"), std::to_string(LIBSSH2_ERROR_KEX_FAILURE));
        EXPECT_FALSE(record->userInfo.at("libssh2Message").empty());
    }
}

// sshd's AuthenticationMethods publickey,password: the key is a partial success, not an error.
TEST(InteropFault, PartialSuccessIsReportedAsSuch) {
    const Peer peer = sshdPeer("AuthenticationMethods publickey,password", true);
    auto session = TzSSHSession::create(peer.host, peer.port, peer.user);
    ASSERT_TRUE(session->connect());
    LogCapture logs;
    EXPECT_FALSE(session->authenticateByPublicKey(std::nullopt, peer.key, std::nullopt));
    for (const auto& [level, message] : logs.entries()) {
        EXPECT_NE(level, LogFlagError) << message;
        EXPECT_EQ(message.find("Invalid signature"), std::string::npos) << message;
    }
    EXPECT_TRUE(logs.containsFragment("password")) << "the methods the server asks for next\n" << logs.dump();
    EXPECT_TRUE(logs.containsFragment("Partial success")) << logs.dump();
    EXPECT_EQ(session->lastError().description.rfind("Partial success", 0), 0u) << session->lastError();
    EXPECT_EQ(session->supportedAuthenticationMethods(), std::vector<std::string>{"password"});
    session->disconnect();
}

int localPortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

class DisconnectRecorder : public TzSSHSessionDelegate {
public:
    void sessionDidDisconnectWithError(TzSSHSession&, const ErrorInfo&) override { ++calls; }
    std::atomic<int> calls{0};
};

// sshd with ClientAliveInterval 1 / ClientAliveCountMax 1 drops a client that stays idle: the
// next operation's transport error marks the session disconnected and tells the listener.
TEST(InteropFault, TransportErrorAfterTheServerDroppedAnIdleSessionDisconnectsIt) {
    auto& server = sshdWith("ClientAliveInterval 1\nClientAliveCountMax 1");
    auto session = logIn(describe("sshd", server, {"ed25519"}));
    ASSERT_TRUE(session);
    auto recorder = std::make_shared<DisconnectRecorder>();
    session->setDelegate(recorder);
    const std::string gone = "client not responding from user " + server.user() + " 127.0.0.1 port " +
                             std::to_string(localPortOf(session->socket()));
    for (int i = 0; i < 300 && server.log().find(gone) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(server.log().find(gone), std::string::npos) << "sshd has not dropped the idle session";
    EXPECT_FALSE(session->channel()->execute("true", nullptr, scaledSeconds(10)).has_value()) << "the server has dropped it";
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(recorder->calls.load(), 1);
    session->disconnect();
}

// paramiko's SFTP servers (and the SFTP drafts) refuse to open a directory as a file, so a test
// for a directory that opens it fails on an existing one.
TEST(InteropFault, ExistingDirectoryIsFoundOnParamiko) {
    auto session = logIn(describe("paramiko", sharedParamikoServer()));
    ASSERT_TRUE(session);
    TempDir dir("tzssh-fault-dir");
    auto sftp = TzSFTP::connectWithSession(session);
    EXPECT_TRUE(sftp->directoryExistsAtPath(dir.path()));
    auto info = sftp->infoForFileAtPath(dir.path());
    EXPECT_TRUE(info && info->isDirectory());
    session->disconnect();
}

}  // namespace
