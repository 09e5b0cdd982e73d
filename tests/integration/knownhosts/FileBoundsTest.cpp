// Files a check must not wait for (a FIFO, /dev/zero) and files too big to look through one
// entry at a time: every read ends, and the host-key preference stays inside the connect's
// time-out.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "KnownHostsSupport.h"
#include "support/LogCapture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `operation`; one that is still running after the bound fails the test. A reader stuck
// on `fifo` is let go by opening it for writing; anything else stuck ends the binary, which
// would otherwise wait for ctest's time-out.
void finishesWithin(double seconds, const std::string& fifo, const std::function<void()>& operation) {
    auto done = std::async(std::launch::async, operation);
    if (done.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready) {
        done.get();
        return;
    }
    ADD_FAILURE() << "still reading after " << seconds << " s";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    if (done.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        std::fprintf(stderr, "an operation never ended; giving up\n");
        std::_Exit(1);
    }
}

// A hashed entry for some other host: each costs its hash when a name is looked up.
std::string otherHostLine(std::size_t i, const std::string& key) {
    char salt[32], hash[32];
    std::snprintf(salt, sizeof salt, "%020zu", i);
    std::snprintf(hash, sizeof hash, "%020zu", i * 7 + 3);
    auto encode = [](const char* bytes) {
        static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (int at = 0; at < 20; at += 3) {
            unsigned v = static_cast<unsigned char>(bytes[at]) << 16;
            if (at + 1 < 20) v |= static_cast<unsigned char>(bytes[at + 1]) << 8;
            if (at + 2 < 20) v |= static_cast<unsigned char>(bytes[at + 2]);
            out += table[(v >> 18) & 63];
            out += table[(v >> 12) & 63];
            out += at + 1 < 20 ? table[(v >> 6) & 63] : '=';
            out += at + 2 < 20 ? table[v & 63] : '=';
        }
        return out;
    };
    return "|1|" + encode(salt) + "|" + encode(hash) + " " + key + "\n";
}

}  // namespace

TEST(KnownHostsFileBounds, FilesThatNeverEndAreNotRead) {
    auto& s = serverFor("ed25519");
    TempDir dir{"tzssh-kh-bounds"};
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const double bound = scaledSeconds(5);
    const std::string name = hostPort("127.0.0.1", s.server->port());
    for (const std::string& endless : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(endless);
        auto session = connectedSession(*s.server);
        finishesWithin(bound, fifo, [&] {
            LogCapture logs;
            EXPECT_EQ(session->knownHostStatusWithFile(endless), KnownHostStatusFailure);
            EXPECT_TRUE(logs.contains("Failed to read known hosts file " + endless + ".")) << logs.dump();
            EXPECT_FALSE(session->addKnownHostName("127.0.0.1", s.server->port(), endless, std::nullopt));
        });
        session->disconnect();

        // As the preference file it is passed over; as a policy's file it refuses the host.
        finishesWithin(bound, fifo, [&] {
            auto preferring = TzSSHSession::create(s.server->host(), s.server->port(), s.server->user());
            preferring->setHostKeyPreferenceFile(endless);
            EXPECT_TRUE(preferring->connect());
            preferring->disconnect();
        });
        finishesWithin(bound, fifo, [&] {
            const std::string empty = dir.file("empty");
            writeFile(empty, "");
            auto accepting = TzSSHSession::create(s.server->host(), s.server->port(), s.server->user());
            accepting->setHostKeyPolicy(TzSSHHostKeyPolicy::acceptNew(std::vector{empty, endless}));
            EXPECT_FALSE(accepting->connect()) << "an unreadable file might hold a changed key";
            ASSERT_TRUE(accepting->lastConnectError());
            EXPECT_EQ(accepting->lastConnectError()->userInfo.at("status"), "Failure");
            EXPECT_EQ(accepting->lastConnectError()->userInfo.at("file"), endless);
            EXPECT_EQ(readFile(empty), "") << "nothing recorded";
            // Another file that knows the key is enough.
            const std::string known = dir.file("known");
            writeFile(known, name + " " + s.hostKey() + "\n");
            auto strict = TzSSHSession::create(s.server->host(), s.server->port(), s.server->user());
            strict->setHostKeyPolicy(TzSSHHostKeyPolicy::strict(std::vector{endless, known}));
            EXPECT_TRUE(strict->connect());
            strict->disconnect();
        });
    }

    // /dev/null is the empty file it always stood for.
    auto session = connectedSession(*s.server);
    EXPECT_EQ(session->knownHostStatusWithFile("/dev/null"), KnownHostStatusNotFound);
    EXPECT_TRUE(session->addKnownHostName("127.0.0.1", s.server->port(), "/dev/null", std::nullopt));
    session->disconnect();
}

TEST(KnownHostsFileBounds, ManyEntriesForOtherHostsStayInsideTheConnectTimeout) {
    auto& s = serverFor("ed25519");
    TempDir dir{"tzssh-kh-many"};
    const std::string name = hostPort("127.0.0.1", s.server->port());
    auto fileOf = [&](std::size_t entries) {
        const std::string file = dir.file("many" + std::to_string(entries));
        std::string text;
        text.reserve(entries * 120);
        for (std::size_t i = 0; i < entries; ++i) text += otherHostLine(i, s.otherKey());
        writeFile(file, text + name + " " + s.hostKey() + "\n");
        return file;
    };
    const double timeout = scaledSeconds(5);
    {
        // One look through the whole file per entry took 8 s for these 20 000.
        const std::string file = fileOf(20000);
        for (bool policy : {false, true}) {
            SCOPED_TRACE(policy ? "the policy's file" : "the preference file");
            auto session = TzSSHSession::create(s.server->host(), s.server->port(), s.server->user());
            if (policy) session->setHostKeyPolicy(TzSSHHostKeyPolicy::strict(std::vector{file}));
            else session->setHostKeyPreferenceFile(file);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(session->connectWithTimeout(timeout)) << session->lastError();
            EXPECT_LT(secondsSince(start), timeout);
            session->disconnect();
        }
    }
    // Ten times as many, and a time-out far too short for them: connect gives up at its time-out.
    const std::string file = fileOf(200000);
    auto session = TzSSHSession::create(s.server->host(), s.server->port(), s.server->user());
    session->setHostKeyPreferenceFile(file);
    const auto start = std::chrono::steady_clock::now();
    // Looking through them takes some 400 000 hashes, several times 10 ms even on a fast machine.
    EXPECT_FALSE(session->connectWithTimeout(0.01));
    EXPECT_LT(secondsSince(start), 0.01 + scaledSeconds(1));
    ASSERT_TRUE(session->lastConnectError());
    EXPECT_EQ(session->lastConnectError()->code, TzSSHConnectErrorTimeout) << *session->lastConnectError();
    // With the time it needs, the same file works.
    EXPECT_TRUE(session->connectWithTimeout(scaledSeconds(20)));
    session->disconnect();
}
