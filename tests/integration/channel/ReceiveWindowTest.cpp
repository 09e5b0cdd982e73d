// The receive window of the channels that bring bulk data (a command's output, an SCP
// download): the server may send that far ahead of what the client has read, so a long round
// trip does not bound the transfer. The client reads nothing for a while, behind a relay that
// takes whatever the server sends (as a long network path holds it): the command (or the
// server's scp) gets all of a 20 MiB output written meanwhile. With libssh2's 2 MiB default it
// waits on its pipe after about 2 MiB.

#include <gtest/gtest.h>

#include <libssh2.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <tzssh/TzSSH.h>

#include "support/DelayRelay.h"
#include "support/ServerProcess.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

constexpr std::uint64_t kAhead = 20u << 20;

// Polls `done` every 50 ms until it holds or `seconds` pass.
bool within(double seconds, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// What the process of that name under the server has written so far (its /proc io count).
std::optional<std::uint64_t> writtenBy(SshdServer& server, const std::string& name) {
    for (const auto& [pid, process] : processesBelow(server.pid())) {
        if (process != name) continue;
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value)
            if (key == "wchar:") return value;
    }
    return std::nullopt;
}

std::shared_ptr<TzSSHSession> logInThrough(DelayRelay& relay, SshdServer& server) {
    auto session = TzSSHSession::create(relay.host(), relay.port(), server.user());
    if (!session->connect() || !session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt))
        return nullptr;
    return session;
}

}  // namespace

TEST(ReceiveWindow, ServerSendsTwentyMiBAheadOfAClientThatReadsNothing) {
    SshdServer& server = sharedSshd();
    DelayRelay relay(server.port(), std::chrono::milliseconds(1));
    TempDir dir("tzssh-window");
    const auto bytes = randomBytes(kAhead, 3);
    writeFile(dir.file("big"), std::string(bytes.begin(), bytes.end()));

    {
        SCOPED_TRACE("a command's output");
        auto session = logInThrough(relay, server);
        ASSERT_TRUE(session);
        auto channel = session->channel();
        ASSERT_TRUE(channel->openChannel());
        const std::string command = "cat " + shellQuote(dir.file("big")) + " && touch " + shellQuote(dir.file("done"));
        ASSERT_EQ(libssh2_channel_exec(channel->channel(), command.c_str()), 0);
        EXPECT_TRUE(within(scaledSeconds(20), [&] { return access(dir.file("done").c_str(), F_OK) == 0; }))
            << "the command waits for the client to read";
        channel->closeChannel();
        session->disconnect();
    }
    {
        SCOPED_TRACE("an SCP download");
        auto session = logInThrough(relay, server);
        ASSERT_TRUE(session);
        std::optional<std::uint64_t> written;
        // The first progress call comes with the first bytes; nothing more is read meanwhile.
        // The server's scp then waits for the end-of-file answer, so it is still there.
        EXPECT_TRUE(session->channel()->downloadFile(dir.file("big"), dir.file("copy"), [&](std::uint64_t, std::uint64_t) {
            if (!written)
                within(scaledSeconds(20), [&] {
                    written = writtenBy(server, "scp");
                    return written && *written >= kAhead;
                });
            if (!written) written = 0;
            return true;
        }));
        ASSERT_TRUE(written);
        EXPECT_GE(*written, kAhead) << "the server's scp waits for the client to read";
        EXPECT_EQ(sha256File(dir.file("copy")), sha256File(dir.file("big")));
        session->disconnect();
    }
}
