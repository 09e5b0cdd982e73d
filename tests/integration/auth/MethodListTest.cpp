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
