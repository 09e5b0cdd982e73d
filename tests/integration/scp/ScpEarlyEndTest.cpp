#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/ScriptedServer.h"

using namespace tzssh;
using namespace tzssh::test;

// A server whose SCP data stops short of the size it announced, ending the stream in each way
// a peer can: exit (EOF and close), close without EOF, or a cut connection.
TEST(ScpEarlyEnd, DownloadFailsWithoutHangingAndKeepsTheBytesReceived) {
    const char* const ends[] = {"exit", "close", "drop"};
    for (const std::string end : ends) {
        SCOPED_TRACE("stream ends by " + end);
        ScriptedServer server("scp-early-end",
                              {{"password", "scripted"}, {"size", "100000"}, {"sent", "3000"}, {"end", end}});
        auto session = TzSSHSession::create(server.host(), server.port(), "tester");
        ASSERT_TRUE(session->connect());
        ASSERT_TRUE(session->authenticateByPassword("scripted"));
        auto channel = session->channel();
        TempDir dir;
        LogCapture logs;

        auto download = std::async(std::launch::async, [&] {
            return channel->downloadFile("/remote/early.bin", dir.file("early.bin"));
        });
        if (download.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            server.stop();  // ends the blocked read so the test can report instead of hanging
            download.wait();
            FAIL() << "download still waiting for data that will never come\n" << server.log();
        }
        EXPECT_FALSE(download.get());
        EXPECT_TRUE(logs.contains("Failed to read SCP data")) << logs.dump() << server.log();
        const std::string kept = readFile(dir.file("early.bin"));
        EXPECT_EQ(kept.find_first_not_of('x'), std::string::npos);
        // A cut connection may lose what was still in flight; a clean end loses nothing.
        if (end == "drop")
            EXPECT_LE(kept.size(), 3000u);
        else
            EXPECT_EQ(kept.size(), 3000u);
        EXPECT_EQ(channel->channel(), nullptr);
        EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
        session->disconnect();
    }
}
