/*
 * Logs in to the shared sshd through sessions whose settings come from parsed configuration text.
 * One test lets the text supply address, port, user and key for an alias; the other uses a host
 * that the text does not match, so the arguments of create decide. Both check the resolved values
 * before they connect, authenticate by public key and disconnect.
 */
#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

// A Host alias resolved through two configurations reaches the real server and logs in with
// the identity file the text named; "=" separators are read as OpenSSH reads them.
TEST(ConfiguredConnect, AliasFromConfigurationTextConnectsAndLogsIn) {
    auto& server = sharedSshd();
    const std::string key = server.clientKey("ed25519");
    auto primary = TzSSHConfig::initWithString(
        "# test alias\n"
        "Host tzssh-alias other-alias\n"
        "  HostName=" + server.host() + "\n"
        "  Port = " + std::to_string(server.port()) + "\n"
        "  User " + server.user() + "\n"
        "  IdentityFile \"" + key + "\"\n");
    ASSERT_TRUE(primary);
    TempDir dir;
    // Each value here would break the login. Port 1 and nobody-here must lose to the primary's
    // values, which shows that the earlier configuration in the list wins.
    writeFile(dir.file("fallback"), "Host *\n  User nobody-here\n  Port 1\n  IdentityFile /nonexistent/key\n");
    auto fallback = TzSSHConfig::configFromFile(dir.file("fallback"));
    ASSERT_TRUE(fallback);

    LogCapture logs;
    auto session = TzSSHSession::create("tzssh-alias", {*primary, *fallback}, 22, std::string("default-user"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->host(), server.host());
    EXPECT_EQ(session->port(), server.port());
    EXPECT_EQ(session->username(), server.user());
    auto config = session->hostConfig();
    ASSERT_TRUE(config);
    // Patterns and identity files accumulate over both configurations in list order, while host,
    // port and user keep the first value found.
    EXPECT_EQ(config->hostPatterns(), (std::vector<std::string>{"tzssh-alias", "other-alias", "*"}));
    EXPECT_EQ(config->identityFiles(), (std::vector<std::string>{key, "/nonexistent/key"}));

    ASSERT_TRUE(session->connect()) << logs.dump() << server.log();
    // front() is the server's client key because the primary comes first; the nonexistent fallback
    // key is second and is not tried.
    EXPECT_TRUE(session->authenticateByPublicKey(std::nullopt, config->identityFiles().front(), std::nullopt))
        << logs.dump();
    EXPECT_TRUE(session->isAuthorized());
    session->disconnect();
}

// Without a matching section the defaults decide, so the same call reaches the server too.
TEST(ConfiguredConnect, UnmatchedHostUsesTheDefaults) {
    auto& server = sharedSshd();
    auto config = TzSSHConfig::initWithString("Host elsewhere\n  Port 1\n  User nobody-here\n");
    ASSERT_TRUE(config);
    auto session = TzSSHSession::create(server.host(), {*config}, server.port(), server.user());
    ASSERT_TRUE(session->hostConfig());
    EXPECT_TRUE(session->hostConfig()->hostPatterns().empty());
    EXPECT_TRUE(session->hostConfig()->identityFiles().empty());
    LogCapture logs;
    ASSERT_TRUE(session->connect()) << logs.dump();
    EXPECT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt)) << logs.dump();
    session->disconnect();
}
