#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

TEST(Connect, ConnectsAndDisconnects) {
    auto& server = sharedSshd();
    LogCapture logs;
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    ASSERT_TRUE(session->connect()) << logs.dump();
    EXPECT_TRUE(session->isConnected());
    EXPECT_NE(session->rawSession(), nullptr);
    auto banner = session->remoteBanner();
    ASSERT_TRUE(banner);
    EXPECT_NE(banner->find("OpenSSH"), std::string::npos);
    session->disconnect();
    EXPECT_FALSE(session->isConnected());
    EXPECT_TRUE(logs.contains("Disconnected"));
}
