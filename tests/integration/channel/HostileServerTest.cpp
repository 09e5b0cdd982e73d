// Channels against a server that breaks the channel rules (the scripted "channel-hostile"
// scenario): a close never confirmed, an exit signal that claims more bytes than it carries.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <tzssh/TzSSH.h>

#include "integration/channel/ChannelSupport.h"
#include "support/LogCapture.h"
#include "support/ScriptedServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

// The server never answers the client's EOF or CLOSE. Every way of ending a channel must come
// back within the session's time-out, or within 5 s when none is set, plus the command's own.
TEST(HostileChannel, EveryCloseEndsWithinItsBoundWhenTheServerNeverConfirmsIt) {
    struct Case {
        const char* name;
        std::string end;
        long sessionTimeout;  // seconds, 0 for none
        double bound;         // seconds the operation may take on a quiet machine
        std::function<void(TzSSHSession&, TzSSHChannel&)> run;
    };
    const Case cases[] = {
        {"command that never ends, with a time-out", "never", 0, 2.0 + 1.0,
         [](TzSSHSession&, TzSSHChannel& c) {
             ErrorInfo error;
             EXPECT_EQ(c.execute("anything", &error, 2.0), "hello\n");
             EXPECT_EQ(error.code, TzSSHChannelErrorTimeout) << error;
         }},
        {"command that ended, close never confirmed", "eof", 0, 5.0,
         [](TzSSHSession&, TzSSHChannel& c) {
             ErrorInfo error = untouchedRecord();
             EXPECT_EQ(c.execute("anything", &error), "hello\n");
             EXPECT_EQ(error, untouchedRecord());
             EXPECT_EQ(c.lastExitStatus(), 0) << "the status arrived before the missing close";
         }},
        {"the same with a session time-out of 2 s", "eof", 2, 2.0,
         [](TzSSHSession&, TzSSHChannel& c) { EXPECT_EQ(c.execute("anything"), "hello\n"); }},
        {"shell closed by the caller", "never", 0, 5.0,
         [](TzSSHSession&, TzSSHChannel& c) {
             ASSERT_TRUE(c.startShell());
             c.closeShell();
         }},
        {"disconnect with a shell open", "never", 2, 2.0,
         [](TzSSHSession& s, TzSSHChannel& c) {
             ASSERT_TRUE(c.startShell());
             s.disconnect();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server("channel-hostile", {{"deaf", "1"}, {"end", c.end}});
        auto session = loggedInSession(server);
        ASSERT_TRUE(session) << server.log();
        if (c.sessionTimeout) session->setTimeout(c.sessionTimeout);
        auto channel = session->channel();
        LogCapture logs;
        const auto start = std::chrono::steady_clock::now();
        c.run(*session, *channel);
        const double elapsed = secondsSince(start);
        EXPECT_LT(elapsed, c.bound + scaledSeconds(1.5)) << server.log();
        EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
        EXPECT_EQ(channel->channel(), nullptr);
        // libssh2 counts its close as done once any packet follows it; only a server that has
        // ended its side is waited for until the bound.
        if (c.end == "eof") {
            EXPECT_TRUE(logs.contains("The server did not answer the channel's close; leaving the channel to libssh2"))
                << logs.dump();
        }
        const auto before = std::chrono::steady_clock::now();
        session->disconnect();
        EXPECT_LT(secondsSince(before), scaledSeconds(2.0)) << "nothing is left to wait for";
    }
}

// libssh2 1.10 keeps an exit-signal name whose length field exceeds the packet as an
// uninitialised buffer (and reads past it for its length): nothing of it may reach the caller.
TEST(HostileChannel, ExitSignalNameLongerThanItsBytesIsDropped) {
    for (const char* declared : {"5", "1000", "100000"}) {
        SCOPED_TRACE(declared);
        ScriptedServer server("channel-hostile", {{"end", "signal-overrun"}, {"declared", declared}});
        auto session = loggedInSession(server);
        ASSERT_TRUE(session) << server.log();
        auto channel = session->channel();
        LogCapture logs;
        ErrorInfo error = untouchedRecord();
        EXPECT_EQ(channel->execute("anything", &error, 10.0), "hello\n");
        EXPECT_EQ(channel->lastExitSignal(), std::nullopt);
        EXPECT_EQ(channel->lastExitStatus(), std::nullopt) << "a signal was sent: there is no exit status";
        EXPECT_TRUE(logs.containsFragment("exit signal")) << logs.dump();
        EXPECT_EQ(channel->execute("again", nullptr, 10.0), "hello\n") << "the session goes on";
        session->disconnect();
    }
}
