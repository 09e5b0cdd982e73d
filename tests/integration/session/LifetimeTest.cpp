// The session, its channel and its SFTP client keep each other alive only as far as the caller
// holds them: dropping the caller's last reference ends the connection.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <tzssh/TzSSH.h>

#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// True once the server has no connection left (its per-connection processes are gone).
bool connectionsEnd(SshdServer& server) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(scaledSeconds(5.0));
    while (!server.connectionPids().empty()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct Kept {
    std::shared_ptr<TzSSHSession> session;
    std::shared_ptr<TzSSHChannel> channel;
    std::shared_ptr<TzSFTP> sftp;
};

}  // namespace

TEST(Lifetime, DroppingTheCallersLastReferenceEndsTheConnection) {
    struct Case {
        const char* name;
        // What the caller keeps after using all three, and a use of it that needs the connection.
        std::function<Kept(const Kept&)> keep;
        std::function<bool(Kept&)> use;
    };
    const Case cases[] = {
        {"nothing", [](const Kept&) { return Kept{}; }, nullptr},
        {"the channel only", [](const Kept& all) { return Kept{nullptr, all.channel, nullptr}; },
         [](Kept& k) {
             return k.channel->execute("echo still") == "still\n" && k.channel->session()->channel() == k.channel;
         }},
        {"the SFTP client only", [](const Kept& all) { return Kept{nullptr, nullptr, all.sftp}; },
         [](Kept& k) { return k.sftp->fileExistsAtPath("/etc/hostname") && k.sftp->session()->sftp() == k.sftp; }},
        {"the session only", [](const Kept& all) { return Kept{all.session, nullptr, nullptr}; },
         [](Kept& k) {
             // The session still holds its own: the SFTP client connected above, the same channel.
             return k.session->sftp()->isConnected() && k.session->channel()->execute("echo still") == "still\n" &&
                    k.session->channel() == k.session->channel();
         }},
    };
    SshdServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kept all{loggedInSession(server), nullptr, nullptr};
        ASSERT_TRUE(all.session);
        all.channel = all.session->channel();
        ASSERT_EQ(all.channel->execute("echo hello"), "hello\n");
        all.sftp = all.session->sftp();
        ASSERT_TRUE(all.sftp->connect());
        EXPECT_EQ(all.session->channel(), all.channel) << "the same object while the caller holds it";
        EXPECT_EQ(all.session->sftp(), all.sftp);
        ASSERT_FALSE(server.connectionPids().empty());

        // The object itself, not the caller's handle to it (which ends with the caller's last one).
        std::weak_ptr<TzSSHSession> watch = all.session->shared_from_this();
        Kept kept = c.keep(all);
        all = {};
        if (c.use) {
            EXPECT_FALSE(watch.expired());
            EXPECT_TRUE(c.use(kept)) << "what the caller holds still works";
            EXPECT_FALSE(server.connectionPids().empty());
        }
        kept = {};
        EXPECT_TRUE(watch.expired()) << "nothing else holds the session";
        EXPECT_TRUE(connectionsEnd(server)) << server.log();
    }
}
