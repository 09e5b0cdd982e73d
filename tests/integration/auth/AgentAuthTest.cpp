#include <gtest/gtest.h>

#include <sstream>

#include <tzssh/TzSSH.h>

#include "AuthSupport.h"
#include "support/LogCapture.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

std::shared_ptr<TzSSHSession> connectTo(const SshdServer& server) {
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    EXPECT_TRUE(session->connect());
    return session;
}

// The lines sshd logged for one client connection, found by the client's port.
std::vector<std::string> serverLinesFor(const SshdServer& server, int clientPort) {
    std::vector<std::string> lines;
    std::istringstream in(server.log());
    const std::string tag = " port " + std::to_string(clientPort) + " ssh2";
    for (std::string line; std::getline(in, line);)
        if (line.find(tag) != std::string::npos) lines.push_back(line);
    return lines;
}

TEST(AgentLogin, TriesIdentitiesInOrderAndLogsInWithTheSecond) {
    auto& server = sharedSshd();
    TestAgent agent;
    agent.add(server.unauthorizedClientKey());
    agent.add(server.clientKey("ed25519"));
    LogCapture logs;
    auto session = connectTo(server);
    ASSERT_TRUE(session->isConnected());
    const int port = localPort(session->socket());

    EXPECT_TRUE(session->connectToAgent()) << logs.dump() << server.log();
    EXPECT_TRUE(session->isAuthorized());
    EXPECT_NE(session->agent(), nullptr);
    // Failed identities are not logged by us; sshd shows the stranger first, then the accepted key.
    for (const auto& message : logs.messages()) EXPECT_EQ(message.find("Failed"), std::string::npos) << message;
    const auto lines = serverLinesFor(server, port);
    const std::string stranger = keyFingerprint(server.unauthorizedClientKey());
    const std::string authorised = keyFingerprint(server.clientKey("ed25519"));
    int strangerAt = -1, acceptedAt = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        const auto& line = lines[static_cast<std::size_t>(i)];
        if (strangerAt < 0 && line.find(stranger) != std::string::npos) strangerAt = i;
        if (line.find("Accepted publickey") != std::string::npos && line.find(authorised) != std::string::npos)
            acceptedAt = i;
    }
    EXPECT_GE(strangerAt, 0) << server.log();
    EXPECT_GT(acceptedAt, strangerAt) << server.log();

    session->disconnect();
    EXPECT_EQ(session->agent(), nullptr);
}

TEST(AgentLogin, FailsWithTheLineOfEachAgentFailure) {
    auto& server = sharedSshd();
    struct Case {
        const char* name;
        bool runAgent;
        bool addStranger;
        std::optional<std::string> socketOverride;
        const char* line;
    } cases[] = {
        {"agent without identities", true, false, std::nullopt, "Failed to find a valid identity for the agent"},
        {"only an identity the server refuses", true, true, std::nullopt,
         "Failed to find a valid identity for the agent"},
        {"socket that does not exist", false, false, std::string("/nonexistent/tzssh-agent.sock"),
         "Failed connection to agent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TestAgent> agent;
        if (c.runAgent) agent.emplace();
        if (c.addStranger) agent->add(server.unauthorizedClientKey());
        std::optional<ScopedEnv> env;
        if (c.socketOverride) env.emplace("SSH_AUTH_SOCK", c.socketOverride);
        LogCapture logs;
        auto session = connectTo(server);
        ASSERT_TRUE(session->isConnected());
        EXPECT_FALSE(session->connectToAgent());
        EXPECT_FALSE(session->isAuthorized());
        EXPECT_TRUE(session->isConnected());
        // The handle stays with the session until disconnect, on failure too.
        EXPECT_NE(session->agent(), nullptr);
        bool found = false;
        for (auto& [level, message] : logs.entries())
            if (level == LogLevelError && message == std::string("TzSSH: ") + c.line) found = true;
        EXPECT_TRUE(found) << logs.dump();
        // A failed agent login leaves the session free to log in another way.
        EXPECT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ecdsa"), std::nullopt));
        session->disconnect();
        EXPECT_EQ(session->agent(), nullptr);
    }
}

// Each agent handle holds a connected socket: a second call must release the first one.
TEST(AgentLogin, SecondConnectToAgentReleasesTheFirstHandle) {
    auto& server = sharedSshd();
    TestAgent agent;
    agent.add(server.unauthorizedClientKey());
    // The default sink opens and closes a syslog socket on the logger's thread; keep it out of the count.
    LogCapture logs;
    const int before = openFileDescriptorCount();
    auto session = connectTo(server);
    ASSERT_TRUE(session->isConnected());

    EXPECT_FALSE(session->connectToAgent());
    LIBSSH2_AGENT* first = session->agent();
    ASSERT_NE(first, nullptr);
    const int afterFirst = openFileDescriptorCount();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(session->connectToAgent());
    EXPECT_NE(session->agent(), nullptr);
    EXPECT_EQ(openFileDescriptorCount(), afterFirst);

    session->disconnect();
    EXPECT_EQ(session->agent(), nullptr);
    EXPECT_EQ(openFileDescriptorCount(), before);
}

}  // namespace
