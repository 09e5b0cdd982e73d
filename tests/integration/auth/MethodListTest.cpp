#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

TEST(MethodList, ServerListIsSplitInOrderAndComparedExactly) {
    SshdOptions options;
    // sshd keeps the first value of a keyword; a Match block overrides the fixture default.
    options.extraConfig = "Match all\nPasswordAuthentication yes\n";
    SshdServer server(options);
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    ASSERT_TRUE(session->connect());
    LogCapture logs;
    auto methods = session->supportedAuthenticationMethods();
    ASSERT_TRUE(methods);
    EXPECT_EQ(*methods, (std::vector<std::string>{"publickey", "password"}));
    EXPECT_TRUE(logs.contains("User auth list: publickey,password"));
    EXPECT_TRUE(session->supportsAuthenticationMethod("password"));
    EXPECT_FALSE(session->supportsAuthenticationMethod("Password"));
    EXPECT_FALSE(session->supportsAuthenticationMethod("keyboard-interactive"));
    session->disconnect();
}

TEST(MethodList, WithoutAHandleNothingIsAskedAndEveryLoginFails) {
    auto session = TzSSHSession::create(std::string("127.0.0.1"), 22, std::string("alice"));
    LogCapture logs;
    EXPECT_FALSE(session->supportedAuthenticationMethods());
    EXPECT_TRUE(logs.contains("Failed to get authentication method for host 127.0.0.1:22"));
    EXPECT_FALSE(session->authenticateByPassword(std::string("x")));
    EXPECT_FALSE(session->connectToAgent());
    EXPECT_FALSE(session->authenticateByKeyboardInteractive());
    EXPECT_FALSE(session->isAuthorized());
}

// The list is asked for once per connection; after a refused attempt a login whose method is
// still listed goes ahead without a "none" request, and one whose method is missing asks again
// (after a partial success the server names the methods that are left).
TEST(MethodList, AskedOncePerConnectionAndAgainOnlyForAMethodThePreviousListLacked) {
    SshdOptions options;
    options.extraConfig = "AuthenticationMethods publickey,password";
    options.passwordAuthentication = true;
    SshdServer server(options);
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    ASSERT_TRUE(session->connect());
    LogCapture logs;
    EXPECT_FALSE(session->authenticateByPublicKey(std::nullopt, server.unauthorizedClientKey(), std::nullopt));
    EXPECT_FALSE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt))
        << "a partial success is no login";
    EXPECT_FALSE(session->authenticateByPassword(std::string("not the password")));
    std::vector<std::string> lists;
    for (const auto& m : logs.messages())
        if (m.rfind("User auth list: ", 0) == 0) lists.push_back(m);
    EXPECT_EQ(lists, (std::vector<std::string>{"User auth list: publickey", "User auth list: password"}))
        << logs.dump();

    session->disconnect();
    ASSERT_TRUE(session->connect());
    logs.clear();
    EXPECT_TRUE(session->supportsAuthenticationMethod("publickey")) << "a new connection asks anew";
    EXPECT_TRUE(logs.contains("User auth list: publickey"));
    session->disconnect();
}
