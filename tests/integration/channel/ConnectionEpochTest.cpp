// A channel object that outlives its session's connection: the handle it kept belongs to the
// parked (and, after the next disconnect, freed) libssh2 session and must never be touched.

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

bool reconnect(TzSSHSession& session) {
    return session.connect() &&
           session.authenticateByPublicKey(std::nullopt, sharedSshd().clientKey("ed25519"), std::nullopt);
}

}  // namespace

TEST(ChannelEpoch, ChannelKeptAcrossReconnectsForgetsItsOldHandleAndOpensOnTheNewConnection) {
    auto session = loggedInSession();
    ASSERT_TRUE(session) << sharedSshd().log();
    // Not the session's own channel: the session's disconnect does not close it.
    auto own = TzSSHChannel::create(session);
    ASSERT_TRUE(own->openChannel());
    ASSERT_NE(own->channel(), nullptr);
    // The second disconnect frees the first connection's parked handle, channel and all.
    session->disconnect();
    ASSERT_TRUE(reconnect(*session));
    session->disconnect();
    ASSERT_TRUE(reconnect(*session));

    LogCapture logs;
    EXPECT_EQ(own->channel(), nullptr) << "the handle belongs to a closed connection";
    EXPECT_EQ(own->type(), TzSSHChannelTypeClosed);
    EXPECT_TRUE(logs.contains("Channel dropped: its SSH connection has been closed")) << logs.dump();
    ErrorInfo error;
    EXPECT_EQ(own->execute("echo again", &error), "again\n") << error;
    EXPECT_EQ(own->lastExitStatus(), 0);
    session->disconnect();
}
