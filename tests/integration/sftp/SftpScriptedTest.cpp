// SFTP against servers that answer what OpenSSH's never would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/ScriptedServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

std::shared_ptr<TzSSHSession> sessionWithoutLogin(ScriptedServer& server) {
    auto session = TzSSHSession::create(server.host(), server.port(), std::string("tester"));
    if (!session->connect()) return nullptr;
    session->supportedAuthenticationMethods();
    return session->isAuthorized() ? session : nullptr;
}

}  // namespace

// Linux names stop at 255 bytes, other servers' do not: a listing must hold every name the
// server sends, however long, and lose nothing after a long one.
TEST(SftpListingScripted, NamesOfAnyLengthAreAllListed) {
    ScriptedServer server("sftp-listing", {{"names", "a|b*511|c|d*512|e|f*60000|g"}});
    auto session = sessionWithoutLogin(server);
    ASSERT_TRUE(session) << server.log();
    auto sftp = TzSFTP::connectWithSession(session);
    ASSERT_TRUE(sftp->isConnected()) << server.log();
    LogCapture logs;
    auto entries = sftp->contentsOfDirectoryAtPath("/anything");
    ASSERT_TRUE(entries) << logs.dump();
    std::vector<std::string> names;
    for (const auto& entry : *entries) names.push_back(entry.filename());
    EXPECT_EQ(names, (std::vector<std::string>{"a", std::string(511, 'b'), "c", std::string(512, 'd'), "e",
                                               std::string(60000, 'f'), "g"}))
        << logs.dump();
    EXPECT_FALSE(logs.contains("Unable to read directory")) << logs.dump();
    EXPECT_FALSE(sftp->lastError()) << *sftp->lastError();
    session->disconnect();
}
