/*
 * Runs AgentClient against a real ssh-agent for the good path and against ScriptedAgent, a thread
 * behind a Unix socket, for damaged replies. In the good path a key blob from identities() goes
 * back into sign(), unwrapSignature() strips the algorithm name off the result, and the raw
 * signature is checked against the public key file. Failures are expected as std::nullopt, not as
 * exceptions. ASSERT guards each optional that is dereferenced afterwards.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "AuthSupport.h"
#include "auth/AgentClient.h"
#include "auth/RsaKey.h"
#include "auth/Wire.h"
#include "support/RsaKeyFiles.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::auth;
using namespace tzssh::test;

namespace {

// Returns a view, not a copy, so the string must outlive the span; callers pass named strings that
// live until the test ends.
std::span<const std::uint8_t> bytesOfText(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> publicBlobOf(const std::string& publicKeyPath) {
    // An unreadable public key becomes an empty blob, which shows up as a failed comparison in the
    // caller instead of a dereferenced empty optional.
    return publicKeyBlob(readFile(publicKeyPath)).value_or(std::vector<std::uint8_t>{});
}

// The real agent: what it lists, and the signatures it makes for each flag.
TEST(AgentClient, ListsIdentitiesAndSignsWithTheAlgorithmTheFlagAsksFor) {
    const auto& keys = rsaKeyFiles();
    auto& server = sharedSshd();
    TestAgent agent;
    // The order matters: the checks below expect the identities as they were added, and index 0,
    // the RSA key, is the one that signs.
    agent.add(keys.openssh);
    agent.add(server.clientKey("ed25519"));
    AgentClient client;
    ASSERT_TRUE(client.connect(agent.socket()));

    const auto identities = client.identities();
    ASSERT_TRUE(identities);
    ASSERT_EQ(identities->size(), 2u);
    EXPECT_EQ((*identities)[0].blob, publicBlobOf(keys.publicKey));
    EXPECT_EQ((*identities)[0].comment, "rsa");
    EXPECT_EQ((*identities)[1].blob, publicBlobOf(server.clientKey("ed25519") + ".pub"));

    const std::string data = "data to sign";
    // The flag selects the hash, and the name in the reply must match it: with flags 0 the same
    // RSA key answers "ssh-rsa", and the signature verifies with SHA1.
    struct Case {
        std::uint32_t flags;
        const char* algorithm;
        const char* digest;
    } cases[] = {
        {kAgentRsaSha2_512, "rsa-sha2-512", "SHA512"},
        {kAgentRsaSha2_256, "rsa-sha2-256", "SHA256"},
        {0, "ssh-rsa", "SHA1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        const auto blob = client.sign((*identities)[0].blob, bytesOfText(data), c.flags);
        ASSERT_TRUE(blob);
        const auto signature = unwrapSignature(*blob, c.algorithm);
        ASSERT_TRUE(signature);
        EXPECT_TRUE(signatureVerifies(keys.publicKey, *signature, data, c.digest));
        // An agent that ignores the flag answers "ssh-rsa": that is no SHA-2 signature.
        if (c.flags == 0) {
            EXPECT_EQ(unwrapSignature(*blob, "rsa-sha2-512"), std::nullopt);
        }
    }
    // A key the agent does not hold is refused, and the connection stays usable.
    EXPECT_EQ(client.sign(publicBlobOf(keys.stranger + ".pub"), bytesOfText(data), kAgentRsaSha2_512), std::nullopt);
    EXPECT_TRUE(client.connected());
    // Signing again with a held key shows that the refusal was read completely; leftover bytes
    // would be taken for the start of this answer.
    EXPECT_TRUE(client.sign((*identities)[0].blob, bytesOfText(data), kAgentRsaSha2_512));
}

TEST(AgentClient, ConnectFailsWithoutAnAgentSocket) {
    AgentClient client;
    EXPECT_FALSE(client.connect("/nonexistent/tzssh-agent.sock"));
    EXPECT_FALSE(client.connect(""));
    EXPECT_FALSE(client.connect(std::string(200, 'a')));  // longer than a socket path can be
    EXPECT_FALSE(client.connected());
    // With no connection, asking for identities gives nothing, not an empty list.
    EXPECT_EQ(client.identities(), std::nullopt);
}

// A socket that answers one request with fixed bytes (or not at all), then holds the
// connection open until the test ends.
class ScriptedAgent {
public:
    explicit ScriptedAgent(std::vector<std::uint8_t> reply, bool answer = true)
        : dir_("tzssh-scripted-agent"), path_(dir_.file("agent.sock")) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        // Listening starts before the thread does, so a client can connect as soon as the
        // constructor returns, even if the thread has not reached accept() yet.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0)
            throw std::runtime_error("cannot listen on a Unix socket");
        thread_ = std::thread([this, reply = std::move(reply), answer] {
            pollfd p{fd_, POLLIN, 0};
            // The two 10-second polls let the thread finish when no client connects or no request
            // comes; otherwise join() in the destructor would block forever.
            if (::poll(&p, 1, 10000) != 1) return;
            const int connection = ::accept(fd_, nullptr, nullptr);
            if (connection < 0) return;
            std::uint8_t request[4096];
            pollfd q{connection, POLLIN, 0};
            // The request is read but not parsed. MSG_NOSIGNAL turns a send to a client that has
            // already gone into an error instead of a SIGPIPE that would kill the test program.
            if (::poll(&q, 1, 10000) == 1 && ::recv(connection, request, sizeof request, 0) > 0 && answer)
                ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(connection);
        });
    }
    ~ScriptedAgent() {
        // The flag must be set before join(), or the waiting loop never ends; fd_ is closed last
        // because the thread still uses it until then.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    const std::string& path() const { return path_; }

private:
    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whatever an agent sends back, or fails to, a request ends within its bound with nothing.
TEST(AgentClient, BrokenAnswersEndTheRequestWithinItsBound) {
    // Puts the length in front of a body: message({5}) becomes 0, 0, 0, 1, 5.
    auto message = [](std::vector<std::uint8_t> body) {
        std::vector<std::uint8_t> framed;
        putString(framed, std::span<const std::uint8_t>(body));
        return framed;
    };
    // The raw replies break the framing: one announces 9 bytes and sends 3. The framed ones break
    // the content: after type 14 the cut-short string claims 0x00000100, that is 256 bytes, and
    // none follow.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> reply;
        bool answer;
    } cases[] = {
        {"no answer", {}, false},
        {"a length of 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF}, true},
        {"fewer bytes than announced", {0, 0, 0, 9, 14, 0, 0}, true},
        {"an empty message", {0, 0, 0, 0}, true},
        {"failure", message({5}), true},
        {"signature string cut short", message({14, 0, 0, 1, 0}), true},
        {"another message type", message({12, 0, 0, 0, 0}), true},
    };
    const std::string data = "data";
    const auto blob = publicBlobOf(rsaKeyFiles().publicKey);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAgent agent(c.reply, c.answer);
        AgentClient client(0.5);
        ASSERT_TRUE(client.connect(agent.path()));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.sign(blob, bytesOfText(data), kAgentRsaSha2_512), std::nullopt);
        // The limit is far above the client's 0.5, so this catches a request that hangs and does
        // not measure the exact bound.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), scaledSeconds(5));
    }
}

TEST(AgentClient, UnwrapTakesOnlyAWholeSignatureOfTheNamedAlgorithm) {
    std::vector<std::uint8_t> blob;
    putString(blob, "rsa-sha2-512");
    putString(blob, "raw");
    EXPECT_EQ(unwrapSignature(blob, "rsa-sha2-512"), (std::vector<std::uint8_t>{'r', 'a', 'w'}));
    EXPECT_EQ(unwrapSignature(blob, "rsa-sha2-256"), std::nullopt);
    // One byte after the second string is enough for a refusal. The byte goes onto a copy, because
    // the unextended blob is needed for the next check.
    auto longer = blob;
    longer.push_back(0);
    EXPECT_EQ(unwrapSignature(longer, "rsa-sha2-512"), std::nullopt);
    // Now the second string announces 3 bytes and only 2 are left.
    blob.pop_back();
    EXPECT_EQ(unwrapSignature(blob, "rsa-sha2-512"), std::nullopt);
}

}  // namespace
