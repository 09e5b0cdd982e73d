/*
 * Checks which signature algorithm an RSA key is offered with, on OpenSSH servers with different
 * accepted lists and on dropbear. A test takes a server, connects, remembers the length of the
 * server's log, logs in through logIn() or the session, and then reads the new part of the log
 * with logSince(). The client's view comes from LogCapture and lastError(), the server's from that
 * log text. Servers are shared between tests, so the remembered offset is what separates one
 * login's lines from earlier ones.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include <tzssh/TzSSH.h>

#include "AuthSupport.h"
#include "auth/RsaLogin.h"
#include "support/DropbearServer.h"
#include "support/LogCapture.h"
#include "support/RsaKeyFiles.h"
#include "support/SecretAudit.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

constexpr const char* kWrongPassphrase = "not the fixture passphrase";
// Passed through scaledSeconds() before use, so the real wait can differ from this figure.
constexpr double kWaitForLogSeconds = 5;

// A server whose authorized_keys holds the fixture's RSA key. `algorithms` replaces sshd's
// PubkeyAcceptedAlgorithms; empty keeps OpenSSH 9.2's default, which refuses "ssh-rsa".
SshdServer& rsaServer(const std::string& algorithms = "") {
    // One server per algorithm list, started on first use and kept until the program ends.
    // References to map elements stay valid when others are added, so a server handed out earlier
    // is not affected by a new one.
    static std::map<std::string, std::unique_ptr<SshdServer>> servers;
    auto& server = servers[algorithms];
    if (!server) {
        // For example "ssh-rsa,ssh-ed25519" gives the line "PubkeyAcceptedAlgorithms
        // ssh-rsa,ssh-ed25519"; an empty list adds no line.
        std::string config = algorithms.empty() ? "" : "PubkeyAcceptedAlgorithms " + algorithms + "\n";
        server = std::make_unique<SshdServer>(SshdOptions{{"ed25519"}, config});
        // The RSA key is appended by writing the old contents back with it, which keeps the
        // fixture's own keys valid. sshd reads authorized_keys at each login, so the running
        // server needs no restart.
        writeFile(server->file("authorized_keys"),
                  readFile(server->file("authorized_keys")) + readFile(rsaKeyFiles().publicKey), 0600);
    }
    return *server;
}

// What a server wrote to its log from a point on; waits until `fragment` shows (sshd's
// processes write their lines a moment after the client has its answer).
std::string logSince(const std::function<std::string()>& log, std::size_t offset, const std::string& fragment) {
    // The steady clock keeps the wait right when the system time is changed; the cast is needed
    // because the seconds are a double.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(scaledSeconds(kWaitForLogSeconds)));
    for (;;) {
        // The log is passed as a function, not as text, so that each round sees what has been
        // written in the meantime.
        std::string text = log();
        // substr() throws when the offset lies beyond the end, so a log shorter than the offset is
        // treated as having nothing new.
        text = text.size() > offset ? text.substr(offset) : "";
        // An empty fragment returns at once. After the deadline the text is returned without the
        // fragment, so the caller still has to check for it.
        if (fragment.empty() || text.find(fragment) != std::string::npos || std::chrono::steady_clock::now() > deadline)
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int occurrences(const std::string& text, const std::string& fragment) {
    int n = 0;
    // Moves on by one character after each hit, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

std::shared_ptr<TzSSHSession> connectTo(const std::string& host, int port, const std::string& user) {
    auto session = TzSSHSession::create(host, port, user);
    EXPECT_TRUE(session->connect());
    return session;
}

enum class Source { File, Memory, Agent };

std::string sourceName(Source source) {
    return source == Source::File ? "file" : source == Source::Memory ? "memory" : "agent";
}

// One login with the key at `keyPath`: by file, by text, or through a fresh ssh-agent holding it.
bool logIn(TzSSHSession& session, Source source, const std::string& keyPath,
           const std::optional<std::string>& passphrase, bool givePublicKey = false) {
    switch (source) {
        case Source::File:
            return session.authenticateByPublicKey(givePublicKey ? std::optional(keyPath + ".pub") : std::nullopt,
                                                   keyPath, passphrase);
        case Source::Memory:
            return session.authenticateByInMemoryPublicKey(
                givePublicKey ? std::optional(readFile(keyPath + ".pub")) : std::nullopt, readFile(keyPath), passphrase);
        // The agent lives only for this login: the return value is computed before it is
        // destroyed. The passphrase and givePublicKey have no effect in this branch.
        case Source::Agent: {
            TestAgent agent;
            agent.add(keyPath);
            return session.connectToAgent();
        }
    }
    // Not reached with the three sources above; it gives the function a value on every path.
    return false;
}

struct KeyCase {
    const char* name;
    // A pointer to a member instead of a path: the table is built before main(), and the path is
    // looked up with keys.*c.key only when a test runs, so building the table does not need the
    // key files.
    std::string RsaKeyFiles::*key;
    std::optional<std::string> passphrase;
    bool givePublicKey;
    // Otherwise the libssh2 code that lastError() must hold after the failed login.
    int code;  // 0: logged in
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class RsaKeyLogin : public ::testing::TestWithParam<std::tuple<KeyCase, Source>> {};

// On a default OpenSSH server, which refuses SHA-1: every format logs in with rsa-sha2-512 at
// the first attempt; a wrong passphrase is reported as such without asking the server.
TEST_P(RsaKeyLogin, LogsInWithSha512OrReportsTheWrongPassphrase) {
    const auto& [c, source] = GetParam();
    const auto& keys = rsaKeyFiles();
    registerSecret(kWrongPassphrase);
    auto& server = rsaServer();
    LogCapture logs;
    auto session = connectTo(server.host(), server.port(), server.user());
    ASSERT_TRUE(session->isConnected());
    // The server's log is shared, and the client's port is what identifies this connection in it.
    const int port = localPort(session->socket());
    // Taken right before the login, so that lines of earlier logins cannot satisfy the checks
    // below.
    const std::size_t offset = server.log().size();

    const bool result = logIn(*session, source, keys.*c.key, c.passphrase, c.givePublicKey);
    EXPECT_EQ(result, c.code == 0) << logs.dump();
    EXPECT_EQ(session->isAuthorized(), c.code == 0);
    EXPECT_TRUE(session->isConnected());

    // The fingerprint is that of keys.openssh for every row: the other formats must hold the same
    // key pair, or their logins would not match this line.
    const std::string accepted = "Accepted publickey for " + server.user() + " from 127.0.0.1 port " +
                                 std::to_string(port) + " ssh2: RSA " + keyFingerprint(keys.openssh);
    // A key that cannot be opened leaves no line to wait for, so the fragment is empty and the log
    // is read at once.
    const std::string log = logSince([&] { return server.log(); }, offset, c.code == 0 ? accepted : "");
    if (c.code == 0) {
        EXPECT_NE(log.find(accepted), std::string::npos) << log;
        // Exactly one test request means that the first algorithm offered was taken; a fallback
        // would show up as a second one.
        EXPECT_EQ(occurrences(log, "userauth_pubkey: publickey test pkalg"), 1) << log;
        EXPECT_NE(log.find("pkalg rsa-sha2-512"), std::string::npos) << log;
        EXPECT_TRUE(logs.contains("Public key authentication succeeded.")) << logs.dump();
    } else {
        const ErrorInfo error = session->lastError();
        EXPECT_EQ(error.code, c.code) << error;
        EXPECT_TRUE(logs.contains("Public key authentication failed with reason " + std::to_string(c.code)))
            << logs.dump();
        // A key that cannot be opened is never offered.
        EXPECT_EQ(log.find("userauth_pubkey"), std::string::npos) << log;
        // A missing passphrase must give the same text as a wrong one, since the row with
        // std::nullopt comes through here too.
        EXPECT_EQ(error.description, "Wrong passphrase for the private key");
    }
    session->disconnect();
}

// The first seven rows log in, each with one format or encryption of the key; the last three fail
// with LIBSSH2_ERROR_FILE, in the OpenSSH and PEM formats.
const KeyCase kKeyCases[] = {
    {"OpenSsh", &RsaKeyFiles::openssh, std::nullopt, false, 0},
    {"OpenSsh_PublicKeyGiven", &RsaKeyFiles::openssh, std::nullopt, true, 0},
    {"OpenSshEncrypted", &RsaKeyFiles::opensshEncrypted, std::string(kKeyPassphrase), false, 0},
    {"OpuxLuyQot222Myt", &RsaKeyFiles::opensshCbc, std::string(kKeyPassphrase), false, 0},
    {"Pem", &RsaKeyFiles::pem, std::nullopt, false, 0},
    {"PemEncrypted_PublicKeyGiven", &RsaKeyFiles::pemEncrypted, std::string(kKeyPassphrase), true, 0},
    {"Pkcs8Encrypted", &RsaKeyFiles::pkcs8Encrypted, std::string(kKeyPassphrase), false, 0},
    {"OpenSshEncrypted_WrongPassphrase", &RsaKeyFiles::opensshEncrypted, std::string(kWrongPassphrase), false,
     LIBSSH2_ERROR_FILE},
    {"OpenSshEncrypted_NullPassphrase", &RsaKeyFiles::opensshEncrypted, std::nullopt, false, LIBSSH2_ERROR_FILE},
    {"PemEncrypted_WrongPassphrase", &RsaKeyFiles::pemEncrypted, std::string(kWrongPassphrase), false,
     LIBSSH2_ERROR_FILE},
};

// Ten rows times two sources make 20 tests. Source::Agent is not combined here because logIn()
// would ignore the passphrase and the public key that the rows vary.
INSTANTIATE_TEST_SUITE_P(FilesAndTexts, RsaKeyLogin,
                         ::testing::Combine(::testing::ValuesIn(kKeyCases),
                                            ::testing::Values(Source::File, Source::Memory)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    (std::get<1>(info.param) == Source::File ? "File" : "Memory");
                         });

// OpenSSH's own client as the referee: the RSA key that `ssh` logs in with on a default sshd
// logs in through the library too, from its file, as a text and from an agent.
TEST(RsaReferee, TheKeySshLogsInWithLogsInByFileTextAndAgent) {
    const auto& keys = rsaKeyFiles();
    auto& server = rsaServer();
    // BatchMode keeps ssh from stopping at a prompt. The empty configuration, IdentitiesOnly and
    // IdentityAgent=none leave the key given with -i as the one it offers, so a success can only
    // come from that key.
    const auto ssh = runCommand("ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                                " -o IdentitiesOnly=yes -o IdentityAgent=none -i " + shellQuote(keys.openssh) + " -p " +
                                std::to_string(server.port()) + " " + shellQuote(server.user() + "@" + server.host()) +
                                " true 2>&1");
    // If ssh itself cannot log in, the comparison below has no meaning, so the test stops here and
    // shows what ssh printed.
    ASSERT_EQ(ssh.status, 0) << ssh.output;
    for (Source source : {Source::File, Source::Memory, Source::Agent}) {
        SCOPED_TRACE(sourceName(source));
        auto session = connectTo(server.host(), server.port(), server.user());
        EXPECT_TRUE(logIn(*session, source, keys.openssh, std::nullopt)) << session->lastError();
        EXPECT_TRUE(session->isAuthorized());
        session->disconnect();
    }
}

// The fallback order on OpenSSH: rsa-sha2-512, then rsa-sha2-256, then libssh2's "ssh-rsa",
// for files, texts and agent identities alike.
TEST(RsaFallback, EachSourceFallsBackToTheAlgorithmTheServerTakes) {
    // refusedFirst follows from the order of the offers: a server that takes only "ssh-rsa" for
    // RSA keys refuses rsa-sha2-512 and rsa-sha2-256 first, which makes 2.
    struct Case {
        const char* algorithms;
        const char* acceptedWith;
        int refusedFirst;  // attempts the server refused before
    } cases[] = {
        {"", "rsa-sha2-512", 0},
        {"rsa-sha2-256,ssh-ed25519", "rsa-sha2-256", 1},
        {"ssh-rsa,ssh-ed25519", "ssh-rsa", 2},
    };
    const auto& keys = rsaKeyFiles();
    for (const auto& c : cases) {
        for (auto source : {Source::File, Source::Memory, Source::Agent}) {
            SCOPED_TRACE(std::string(c.acceptedWith) + " by " + sourceName(source));
            // Each list has its own server, and the empty one is the default server that other
            // tests use as well.
            auto& server = rsaServer(c.algorithms);
            LogCapture logs;
            auto session = connectTo(server.host(), server.port(), server.user());
            ASSERT_TRUE(session->isConnected());
            const std::size_t offset = server.log().size();
            EXPECT_TRUE(logIn(*session, source, keys.openssh, std::nullopt)) << logs.dump() << server.log();
            const std::string log = logSince([&] { return server.log(); }, offset, "Accepted publickey");
            EXPECT_EQ(occurrences(log, "Accepted publickey"), 1) << log;
            // sshd logs the accepted algorithm in the signed request's line.
            EXPECT_NE(log.find("pkalg " + std::string(c.acceptedWith)), std::string::npos) << log;
            // Compared in both directions: with refusedFirst 1 the sha2-512 line must be there and
            // the sha2-256 line must not.
            EXPECT_EQ(logs.contains("Public key refused with rsa-sha2-512"), c.refusedFirst >= 1) << logs.dump();
            EXPECT_EQ(logs.contains("Public key refused with rsa-sha2-256"), c.refusedFirst >= 2) << logs.dump();
            // The warning about a refused "ssh-rsa" must not appear when the login succeeds, not
            // even after two refusals.
            EXPECT_FALSE(logs.containsFragment(auth::kRsaRefusedLine));
            session->disconnect();
        }
    }
}

// A key the server does not know costs three attempts and ends with libssh2's code, as before.
TEST(RsaFallback, UnknownKeyIsTriedWithEachAlgorithmAndRefused) {
    const auto& keys = rsaKeyFiles();
    auto& server = rsaServer();
    for (auto source : {Source::File, Source::Memory, Source::Agent}) {
        SCOPED_TRACE(sourceName(source));
        LogCapture logs;
        auto session = connectTo(server.host(), server.port(), server.user());
        ASSERT_TRUE(session->isConnected());
        const std::size_t offset = server.log().size();
        EXPECT_FALSE(logIn(*session, source, keys.stranger, std::nullopt));
        EXPECT_FALSE(session->isAuthorized());
        EXPECT_TRUE(session->isConnected());
        // For the agent only the failure itself and the log lines are checked, not the error code.
        if (source != Source::Agent) {
            EXPECT_EQ(session->lastError().code, LIBSSH2_ERROR_AUTHENTICATION_FAILED);
            EXPECT_TRUE(logs.contains("Public key authentication failed with reason -18")) << logs.dump();
        }
        EXPECT_TRUE(logs.contains("Public key refused with rsa-sha2-512")) << logs.dump();
        EXPECT_TRUE(logs.contains("Public key refused with rsa-sha2-256")) << logs.dump();
        // Belongs to the last of the three attempts, so waiting for it gives the lines of the
        // first two time to arrive as well.
        const std::string sshRsaRefused = "signature algorithm ssh-rsa not in PubkeyAcceptedAlgorithms";
        const std::string log = logSince([&] { return server.log(); }, offset, sshRsaRefused);
        EXPECT_EQ(occurrences(log, "method publickey"), 3) << log;
        // find() returns npos, the largest value, when there is no match. The chain of "less than"
        // together with the npos check on the third therefore proves both the order and that all
        // three are present.
        const auto first = log.find("pkalg rsa-sha2-512"), second = log.find("pkalg rsa-sha2-256"),
                   third = log.find(sshRsaRefused);
        EXPECT_TRUE(first < second && second < third && third != std::string::npos) << log;
        // The session can still log in another way.
        EXPECT_TRUE(logIn(*session, Source::File, keys.openssh, std::nullopt));
        session->disconnect();
    }
}

// A public key that is not the private key's own (a certificate, another key) is the caller's
// choice: it goes to libssh2 as given, without SHA-2 offers of the private key.
TEST(RsaFallback, APublicKeyOfAnotherKeyIsLeftToLibssh2) {
    const auto& keys = rsaKeyFiles();
    auto& server = rsaServer();
    for (auto source : {Source::File, Source::Memory}) {
        SCOPED_TRACE(sourceName(source));
        LogCapture logs;
        auto session = connectTo(server.host(), server.port(), server.user());
        ASSERT_TRUE(session->isConnected());
        const std::size_t offset = server.log().size();
        // Called directly instead of through logIn(), which can only pass the public key that
        // belongs to the private one.
        const bool result =
            source == Source::File
                ? session->authenticateByPublicKey(keys.stranger + ".pub", keys.openssh, std::nullopt)
                : session->authenticateByInMemoryPublicKey(readFile(keys.stranger + ".pub"), readFile(keys.openssh),
                                                           std::nullopt);
        EXPECT_FALSE(result);
        EXPECT_EQ(session->lastError().code, LIBSSH2_ERROR_AUTHENTICATION_FAILED);
        EXPECT_FALSE(logs.containsFragment("Public key refused with")) << logs.dump();
        const std::string log =
            logSince([&] { return server.log(); }, offset, "signature algorithm ssh-rsa not in PubkeyAcceptedAlgorithms");
        // One attempt instead of three: no fallback runs when the two keys do not belong together.
        EXPECT_EQ(occurrences(log, "method publickey"), 1) << log;
        // The shortened name covers both rsa-sha2-256 and rsa-sha2-512.
        EXPECT_EQ(log.find("pkalg rsa-sha2"), std::string::npos) << log;
        session->disconnect();
    }
}

// The agent's identities in order: a stranger first (refused with each algorithm), then the
// authorised RSA key with rsa-sha2-512.
TEST(RsaAgentLogin, TriesTheStrangerThenLogsInWithTheAuthorisedKey) {
    const auto& keys = rsaKeyFiles();
    auto& server = rsaServer();
    TestAgent agent;
    // Added first so that it is offered first; with the authorised key in front the login would
    // succeed before the stranger was tried.
    agent.add(keys.stranger);
    agent.add(keys.openssh);
    LogCapture logs;
    auto session = connectTo(server.host(), server.port(), server.user());
    ASSERT_TRUE(session->isConnected());
    const std::size_t offset = server.log().size();
    // logIn() is not used here because it starts an agent of its own that holds a single key.
    EXPECT_TRUE(session->connectToAgent()) << logs.dump();
    EXPECT_TRUE(session->isAuthorized());
    const std::string log = logSince([&] { return server.log(); }, offset, "Accepted publickey");
    const auto stranger = log.find(keyFingerprint(keys.stranger));
    const auto accepted = log.find("Accepted publickey");
    EXPECT_NE(stranger, std::string::npos) << log;
    EXPECT_NE(accepted, std::string::npos) << log;
    // The stranger's fingerprint must come before the acceptance, which shows that its refusal did
    // not end the login.
    EXPECT_LT(stranger, accepted) << log;
    EXPECT_NE(log.find("pkalg rsa-sha2-512", stranger), std::string::npos) << log;
    session->disconnect();
}

// dropbear is no OpenSSH: the key goes out as libssh2's "ssh-rsa" alone, which it takes, and
// a refusal there gets the warning that the server may want rsa-sha2.
TEST(RsaDropbear, OffersSshRsaOnlyAndWarnsWhenItIsRefused) {
    if (!DropbearServer::available()) GTEST_SKIP() << "needs dropbear and mount namespaces";
    const auto& keys = rsaKeyFiles();
    // "-s" turns off password logins in dropbear. The RSA key is authorised in addition to the
    // fixture's own client keys, so only the stranger is refused.
    DropbearServer server({.hostKeyTypes = {"ed25519"},
                           .clientKeyTypes = {"ed25519"},
                           .extraArgs = {"-s"},
                           .extraAuthorizedKeys = readFile(keys.publicKey)});
    struct Case {
        const char* key;
        bool accepted;
    } cases[] = {{"authorised", true}, {"stranger", false}};
    for (const auto& c : cases) {
        for (auto source : {Source::File, Source::Memory, Source::Agent}) {
            SCOPED_TRACE(std::string(c.key) + " by " + sourceName(source));
            LogCapture logs;
            auto session = connectTo(server.host(), server.port(), server.user());
            ASSERT_TRUE(session->isConnected());
            // Makes sure the peer really announces itself as dropbear, on which the expectations
            // below rest; a missing banner becomes an empty string and fails the check.
            EXPECT_EQ(session->remoteBanner().value_or("").rfind("SSH-2.0-dropbear", 0), 0u);
            // Six logins share this server, and without the offset the success line of an earlier
            // one would satisfy the check for a later one.
            const std::size_t offset = server.log().size();
            const bool result = logIn(*session, source, c.accepted ? keys.openssh : keys.stranger, std::nullopt);
            EXPECT_EQ(result, c.accepted) << logs.dump() << server.log();
            // No SHA-2 refusal may be logged for either key, since no SHA-2 offer is made to this
            // server.
            EXPECT_FALSE(logs.containsFragment("Public key refused with")) << logs.dump();
            // The warning has to appear exactly when the key is refused: always for the stranger,
            // never for the authorised key.
            EXPECT_EQ(logs.containsFragment(auth::kRsaRefusedLine), !c.accepted) << logs.dump();
            if (c.accepted) {
                const std::string log = logSince([&] { return server.log(); }, offset, "Pubkey auth succeeded");
                // Names the user, the algorithm and the fingerprint together, so a login with
                // another key or key type would not match.
                EXPECT_NE(log.find("Pubkey auth succeeded for '" + server.user() + "' with ssh-rsa key " + keyFingerprint(keys.openssh)),
                          std::string::npos)
                    << log;
            } else if (source != Source::Agent) {
                EXPECT_EQ(session->lastError().code, LIBSSH2_ERROR_AUTHENTICATION_FAILED);
            }
            session->disconnect();
        }
    }
}

}  // namespace
