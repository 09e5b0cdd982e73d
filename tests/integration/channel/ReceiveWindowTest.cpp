// The receive window of a channel that brings bulk data is sized for the round trip: over a
// long one it grows, so the server may send far ahead of what the client has read. Seen from
// the server: behind a relay with a 200 ms round trip (it takes whatever the server sends, as a
// long network path holds it), once the download is under way the client stops reading for a
// moment, and the server's scp gets much more than libssh2's 2 MiB default written meanwhile.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <tzssh/TzSSH.h>

#include "support/DelayRelay.h"
#include "support/ServerProcess.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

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

}  // namespace

TEST(ReceiveWindow, GrowsOverALongRoundTripSoTheServerSendsFarAhead) {
    SshdServer& server = sharedSshd();
    DelayRelay relay(server.port(), std::chrono::milliseconds(100));
    TempDir dir("tzssh-window");
    const auto bytes = randomBytes(56 * MiB, 3);
    writeFile(dir.file("big"), std::string(bytes.begin(), bytes.end()));
    auto session = TzSSHSession::create(relay.host(), relay.port(), server.user());
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt));
    session->setTimeout(scaledSeconds(60));

    std::uint64_t readWhenPaused = 0, aheadMost = 0;
    EXPECT_TRUE(session->channel()->downloadFile(dir.file("big"), dir.file("copy"), [&](std::uint64_t got, std::uint64_t) {
        // Nothing is read while the callback runs; the server's scp waits for the end-of-file
        // answer once it is through, so it is still there to ask.
        if (readWhenPaused == 0 && got >= 40 * MiB) {
            readWhenPaused = got;
            within(scaledSeconds(5), [&] {
                const auto written = writtenBy(server, "scp");
                if (written && *written > got) aheadMost = std::max(aheadMost, *written - got);
                return aheadMost >= 6 * MiB;
            });
        }
        return true;
    }));
    ASSERT_GT(readWhenPaused, 0u);
    EXPECT_GE(aheadMost, 6 * MiB) << "the window stayed near libssh2's 2 MiB";
    EXPECT_EQ(sha256File(dir.file("copy")), sha256File(dir.file("big")));

    // A command's output over the same path arrives whole.
    auto output = session->channel()->execute("head -c 16000000 /dev/zero | tr '\\0' x");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->size(), 16000000u);
    session->disconnect();
}
