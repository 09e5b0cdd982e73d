/*
 * Logs in to a real sshd with Ed25519 and ECDSA keys and compares the result, the session state
 * and the log lines with what each case expects. KeyLogin runs every row of a table twice, once
 * with key paths and once with key texts; the other tests cover "~/" in paths and a second login
 * on the same session. Each session is connected first, then authenticated, inspected and
 * disconnected. A LogCapture has to exist before the calls whose lines are checked.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <tzssh/TzSSH.h>

#include "AuthSupport.h"
#include "support/LogCapture.h"
#include "support/SecretAudit.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

constexpr const char* kWrongPassphrase = "not the fixture passphrase";

enum class KeySource { File, Memory };

struct KeyCase {
    const char* name;
    const char* type;          // "ed25519" or "ecdsa"; "stranger" is the key the server does not know
    bool protectedKey;
    // std::nullopt passes no passphrase at all, which for a protected key must fail just as a
    // wrong one does.
    std::optional<std::string> passphrase;
    // When false, the public key argument stays null and the login has to work from the private
    // key alone.
    bool givePublicKey;
    bool accepted;
};

const KeyCase kKeyCases[] = {
    {"Ed25519_NoPassphrase_PublicKeyNull", "ed25519", false, std::nullopt, false, true},
    {"Ed25519_NoPassphrase_PublicKeyGiven", "ed25519", false, std::nullopt, true, true},
    {"Ecdsa_NoPassphrase_PublicKeyNull", "ecdsa", false, std::nullopt, false, true},
    {"Ecdsa_NoPassphrase_PublicKeyGiven", "ecdsa", false, std::nullopt, true, true},
    {"Ed25519_RightPassphrase", "ed25519", true, kKeyPassphrase, false, true},
    {"Ecdsa_RightPassphrase_PublicKeyGiven", "ecdsa", true, kKeyPassphrase, true, true},
    {"Ed25519_WrongPassphrase", "ed25519", true, kWrongPassphrase, false, false},
    {"Ecdsa_WrongPassphrase_PublicKeyGiven", "ecdsa", true, kWrongPassphrase, true, false},
    {"Ecdsa_ProtectedKeyNullPassphrase", "ecdsa", true, std::nullopt, false, false},
    {"UnknownKey", "stranger", false, std::nullopt, true, false},
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(KeySource source, std::ostream* out) { *out << (source == KeySource::File ? "file" : "memory"); }

std::string privateKeyPath(const SshdServer& server, const KeyCase& c) {
    // The stranger has no protected variant here: protectedKey is ignored for it.
    return std::string(c.type) == "stranger" ? server.unauthorizedClientKey() : server.clientKey(c.type, c.protectedKey);
}

std::shared_ptr<TzSSHSession> connectTo(const SshdServer& server) {
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. Tests that cannot go on without a connection assert isConnected()
    // themselves.
    EXPECT_TRUE(session->connect());
    return session;
}

class KeyLogin : public ::testing::TestWithParam<std::tuple<KeyCase, KeySource>> {};

TEST_P(KeyLogin, LogsInOnlyWithAnAuthorisedKeyAndTheRightPassphrase) {
    const auto& [c, source] = GetParam();
    registerSecret(kWrongPassphrase);
    auto& server = sharedSshd();
    LogCapture logs;
    auto session = connectTo(server);
    ASSERT_TRUE(session->isConnected()) << logs.dump();
    const std::string key = privateKeyPath(server, c);

    bool result;
    if (source == KeySource::File) {
        std::optional<std::string> publicKey;
        if (c.givePublicKey) publicKey = key + ".pub";
        result = session->authenticateByPublicKey(publicKey, key, c.passphrase);
    } else {
        std::optional<std::string> publicKey;
        // Here both arguments carry the contents of the files, while the branch above passes their
        // paths.
        if (c.givePublicKey) publicKey = readFile(key + ".pub");
        result = session->authenticateByInMemoryPublicKey(publicKey, readFile(key), c.passphrase);
    }

    EXPECT_EQ(result, c.accepted) << logs.dump() << server.log();
    EXPECT_EQ(session->isAuthorized(), c.accepted);
    // A refused key must not cost the connection: the caller may still try another login on it.
    EXPECT_TRUE(session->isConnected());
    EXPECT_TRUE(logs.contains("User auth list: publickey")) << logs.dump();
    if (c.accepted) {
        EXPECT_TRUE(logs.contains("Public key authentication succeeded.")) << logs.dump();
    } else {
        bool failureLine = false;
        // The prefix ends with the minus sign, so it fits any negative code, such as "reason -18",
        // and the cases need not name theirs.
        for (auto& [level, message] : logs.entries())
            if (level == LogLevelError && message.rfind("TzSSH: Public key authentication failed with reason -", 0) == 0)
                failureLine = true;
        EXPECT_TRUE(failureLine) << logs.dump();
    }
    // No message may carry a passphrase, right or wrong, or the key itself; "PRIVATE KEY" is part
    // of the header line of a key text.
    for (const auto& message : logs.messages()) {
        EXPECT_EQ(message.find(kKeyPassphrase), std::string::npos) << message;
        EXPECT_EQ(message.find(kWrongPassphrase), std::string::npos) << message;
        EXPECT_EQ(message.find("PRIVATE KEY"), std::string::npos) << message;
    }
    // The error text reaches the caller and may end up in its own logs, so it is held to the same
    // rule for passphrases.
    const auto error = session->lastError().toString();
    EXPECT_EQ(error.find(kKeyPassphrase), std::string::npos);
    EXPECT_EQ(error.find(kWrongPassphrase), std::string::npos);
    session->disconnect();
}

// Ten rows times two sources give 20 tests, with names such as "UnknownKey_Memory". GoogleTest
// requires each name to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(FilesAndTexts, KeyLogin,
                         ::testing::Combine(::testing::ValuesIn(kKeyCases),
                                            ::testing::Values(KeySource::File, KeySource::Memory)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == KeySource::File ? "_File" : "_Memory");
                         });

// A leading "~/" must reach libssh2 with the home directory in its place; the literal path does not exist.
TEST(KeyLoginTilde, PrivateAndPublicKeyPathsUnderHomeAreExpanded) {
    auto& server = sharedSshd();
    TempDir home("tzssh-home");
    ASSERT_EQ(mkdir(home.file(".ssh").c_str(), 0700), 0);
    writeFile(home.file(".ssh/id_test"), readFile(server.clientKey("ed25519")), 0600);
    writeFile(home.file(".ssh/id_test.pub"), readFile(server.clientKey("ed25519") + ".pub"), 0644);
    // Set after the files are in place and before the first login, since "~/" is resolved against
    // HOME while logging in.
    ScopedEnv env("HOME", home.path());

    // The first round expands the private path alone, the second both paths.
    const std::optional<std::string> publicKeys[] = {std::nullopt, std::string("~/.ssh/id_test.pub")};
    for (const auto& publicKey : publicKeys) {
        SCOPED_TRACE(publicKey.value_or("(null)"));
        LogCapture logs;
        auto session = connectTo(server);
        ASSERT_TRUE(session->isConnected());
        EXPECT_TRUE(session->authenticateByPublicKey(publicKey, "~/.ssh/id_test", std::nullopt)) << logs.dump();
        EXPECT_TRUE(session->isAuthorized());
        session->disconnect();
    }
}

TEST(KeyLoginTilde, PathWithoutTildeUnderHomeIsNotRewritten) {
    auto& server = sharedSshd();
    TempDir home("tzssh-home");
    writeFile(home.file("id_test"), readFile(server.clientKey("ed25519")), 0600);
    ScopedEnv env("HOME", home.path());
    auto session = connectTo(server);
    ASSERT_TRUE(session->isConnected());
    // "id_test" relative to the working folder, not to HOME.
    EXPECT_FALSE(session->authenticateByPublicKey(std::nullopt, "id_test", std::nullopt));
    // The same file logs in by its full path on the same session, so the refusal above came from
    // the path and not from the key.
    EXPECT_TRUE(session->authenticateByPublicKey(std::nullopt, home.file("id_test"), std::nullopt));
    session->disconnect();
}

// A server ignores login requests once the user is in; asking again must not wait for an answer.
TEST(KeyLoginAgain, SecondLoginOnAnAuthorisedSessionReturnsAtOnce) {
    auto& server = sharedSshd();
    auto session = connectTo(server);
    // The first login runs under the session's normal time-out; the short one is set only once the
    // user is in.
    ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt));
    // Bounds a regression: libssh2 would wait for the answer until its time-out.
    session->setTimeout(2);
    LogCapture logs;
    // There is no list to give any more, and the error must be something other than a time-out,
    // which would mean that a request had gone out and waited.
    EXPECT_EQ(session->supportedAuthenticationMethods(), std::nullopt);
    EXPECT_NE(session->lastError().code, LIBSSH2_ERROR_TIMEOUT);
    EXPECT_FALSE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ecdsa"), std::nullopt));
    EXPECT_NE(session->lastError().code, LIBSSH2_ERROR_TIMEOUT);
    // The failed second attempt leaves the earlier login in force.
    EXPECT_TRUE(session->isAuthorized());
    EXPECT_TRUE(session->isConnected());
    EXPECT_TRUE(logs.contains("Failed to get authentication method for host " + server.host() + ":" +
                              std::to_string(server.port())))
        << logs.dump();
    session->disconnect();
}

}  // namespace
