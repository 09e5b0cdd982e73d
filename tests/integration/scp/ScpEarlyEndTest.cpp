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
// a peer can: exit (EOF and close), close without EOF, or a cut connection; and once with
// standard error first (an unread standard-error packet hides libssh2's end of file).
TEST(ScpEarlyEnd, DownloadFailsWithoutHangingAndKeepsTheBytesReceived) {
    const struct {
        std::string end;
        std::string stderrText;
    } cases[] = {{"exit", ""}, {"close", ""}, {"drop", ""}, {"exit", "scp: the disk went away\n"}};
    for (const auto& [end, stderrText] : cases) {
        SCOPED_TRACE("stream ends by " + end + (stderrText.empty() ? "" : ", standard error first"));
        ScriptedServer server("scp-early-end", {{"password", "scripted"},
                                                {"size", "100000"},
                                                {"sent", "3000"},
                                                {"end", end},
                                                {"stderr", stderrText}});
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
        const auto error = channel->lastTransferError();
        ASSERT_TRUE(error);
        if (end != "drop") {
            EXPECT_EQ(error->domain, "TzSSH");
            EXPECT_EQ(error->code, TzSSHScpErrorShortData) << *error;
            EXPECT_EQ(error->userInfo.at("received"), "3000") << *error;
        }
        if (!stderrText.empty()) {
            EXPECT_EQ(error->failureReason, "scp: the disk went away") << *error;
        }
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
