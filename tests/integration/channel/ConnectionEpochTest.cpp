// A channel object that outlives its session's connection: the handle it kept belongs to the
// parked (and, after the next disconnect, freed) libssh2 session and must never be touched.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <tzssh/TzSSH.h>

#include "integration/channel/ChannelSupport.h"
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

// The session's own channel is dropped by disconnect; an object kept from before must still
// notice that the shell it starts later belongs to a connection that ends, and stop reading.
TEST(ChannelEpoch, ShellOfAKeptChannelEndsWithTheConnectionItWasStartedOn) {
    auto session = loggedInSession();
    ASSERT_TRUE(session) << sharedSshd().log();
    auto kept = session->channel();
    session->disconnect();
    ASSERT_TRUE(reconnect(*session));
    auto listener = std::make_shared<RecordingDelegate>();
    kept->setDelegate(listener);
    ASSERT_TRUE(kept->startShell());
    ASSERT_TRUE(kept->write("echo started\n"));
    ASSERT_TRUE(listener->waitForRaw("started", scaledSeconds(10))) << listener->raw();

    session->disconnect();
    EXPECT_TRUE(listener->waitForClose(1, scaledSeconds(5))) << "the reader of a gone connection must stop";
    EXPECT_EQ(kept->type(), TzSSHChannelTypeClosed);
    EXPECT_EQ(kept->channel(), nullptr);
    EXPECT_EQ(kept->source(), nullptr);

    // The next connection (whose socket may well have the old number) is nobody else's.
    ASSERT_TRUE(reconnect(*session));
    for (int i = 0; i < 10; ++i) {
        ErrorInfo error = untouchedRecord();
        ASSERT_EQ(session->channel()->execute("echo next " + std::to_string(i), &error, scaledSeconds(10)),
                  "next " + std::to_string(i) + "\n")
            << error;
    }
    EXPECT_TRUE(disconnectAndRelease(session, kept));
}

// One thread runs commands on channel objects of the session while another disconnects and
// logs in again and again: each command either runs whole or fails cleanly with code 4, and
// no call reaches a handle of a connection that has gone (the sanitizer stages run this).
TEST(ChannelEpoch, CommandsWhileAnotherThreadReconnectsRunWholeOrFailWithCodeFour) {
    auto session = loggedInSession();
    ASSERT_TRUE(session) << sharedSshd().log();
    const std::shared_ptr<TzSSHChannel> channels[] = {TzSSHChannel::create(session), session->channel()};
    std::atomic<bool> done{false};
    std::atomic<int> reconnects{0};
    std::thread reconnecter([&] {
        for (int i = 0; i < 12; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40 + 37 * (i % 5)));
            session->disconnect();
            if (reconnect(*session)) ++reconnects;
        }
        done = true;
    });
    int whole = 0, failed = 0, round = 0;
    while (!done) {
        auto& channel = channels[round++ % 2];
        ErrorInfo error = untouchedRecord();
        auto output = channel->execute("echo one; sleep 0.05; echo two", &error, scaledSeconds(10));
        if (output == "one\ntwo\n" && error == untouchedRecord()) {
            ++whole;
            continue;
        }
        ++failed;
        EXPECT_FALSE(output) << "a part of the output: " << testing::PrintToString(output);
        EXPECT_EQ(error.domain, "TzSSH") << error;
        EXPECT_EQ(error.code, TzSSHChannelErrorAllocationFailed) << error;
    }
    reconnecter.join();
    EXPECT_EQ(reconnects.load(), 12);
    EXPECT_GT(whole, 0);
    EXPECT_GT(failed, 0);
    ASSERT_TRUE(session->isConnected());
    EXPECT_EQ(channels[0]->execute("echo after", nullptr, scaledSeconds(10)), "after\n");
    EXPECT_EQ(session->channel()->execute("echo after", nullptr, scaledSeconds(10)), "after\n");
    session->disconnect();
}
