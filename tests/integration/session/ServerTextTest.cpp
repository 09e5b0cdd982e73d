// Text a server chooses (prompts, disconnect messages, algorithm names) reaches the log with
// its control characters escaped: one message stays one line, and no terminal escape gets through.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/ScriptedServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// A line feed followed by text that looks like a log line of the library, then an escape sequence
// that clears a terminal's screen.
constexpr const char* kForged = "\nTzSSH: forged line\x1b[2J";
// The same text as the log must show it: the backslashes are doubled here, so these are the
// printable characters \n and \x1b, not control characters.
constexpr const char* kEscaped = "\\nTzSSH: forged line\\x1b[2J";

// Two lower-case digits per byte, high half first: a line feed (0x0a) becomes "0a". The loop
// variable is unsigned so that bytes from 0x80 up do not turn negative and index outside the
// digits.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The messages holding `fragment`; none may hold a raw control character.
std::vector<std::string> linesWith(LogCapture& logs, const std::string& fragment) {
    std::vector<std::string> found;
    for (const auto& message : logs.messages()) {
        // Checks each captured message, not just the matching ones. The unsigned type matters: as
        // a signed char, a UTF-8 byte such as 0xc3 would be negative and count as below 0x20.
        for (unsigned char c : message) EXPECT_FALSE(c < 0x20 || c == 0x7f) << "raw control character in: " << message;
        if (message.find(fragment) != std::string::npos) found.push_back(message);
    }
    return found;
}

// Writes an SSH string: a four-byte length, highest byte first, then the bytes. "none" becomes 00
// 00 00 04 and the four letters.
void appendString(std::string& out, const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    out += text;
}

// Answers one connection with an identification line and a KEXINIT whose MAC lists hold
// `macs`, then waits for the client to give up.
class KexInitServer {
public:
    // The port is left at 0 for the system to choose, and getsockname reads back the choice. The
    // socket listens before the thread starts and before the constructor returns, so a client may
    // connect at once.
    explicit KexInitServer(std::string macs) : macs_(std::move(macs)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes an accept that is still waiting, which lets the thread end when no client
    // came. With a client connected, the thread ends only when that client closes, so the session
    // has to be disconnected before this server is destroyed.
    ~KexInitServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void serve() {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        // Message number 20, KEXINIT, followed by the 16 bytes of its cookie, whose content does
        // not matter here.
        std::string payload(1, '\x14');
        payload += std::string(16, '\x01');
        // The ten lists in protocol order: key exchange, host key, ciphers, MACs and compression
        // for each direction, then languages. The others name ordinary algorithms, so that the MAC
        // is what the negotiation fails on; aes128-ctr needs a separate MAC, so the list cannot be
        // passed over.
        for (const std::string& list : {std::string("curve25519-sha256"), std::string("ssh-ed25519"),
                                        std::string("aes128-ctr"), std::string("aes128-ctr"), macs_, macs_,
                                        std::string("none"), std::string("none"), std::string(), std::string()})
            appendString(payload, list);
        payload += std::string(5, '\0');  // first_kex_packet_follows, reserved
        // Length field (4), padding length (1), payload and padding must add up to a multiple of
        // 8, with at least 4 bytes of padding. A payload of 200 gives 205 % 8 = 5, so 3, raised to
        // 11: 216 bytes in all.
        std::size_t padding = 8 - (payload.size() + 5) % 8;
        if (padding < 4) padding += 8;
        std::string packet;
        // The string's length prefix doubles as the packet length, which counts the padding length
        // byte, the payload and the padding but not itself. No MAC follows, since no keys are
        // agreed yet.
        appendString(packet, std::string(1, static_cast<char>(padding)) + payload + std::string(padding, '\0'));
        const std::string hello = "SSH-2.0-Scripted\r\n" + packet;
        [[maybe_unused]] auto sent = ::send(client, hello.data(), hello.size(), MSG_NOSIGNAL);
        char sink[4096];
        // Reads and drops what the client sends until it closes, so the client fails over the
        // algorithms and not over a connection closed early.
        while (::recv(client, sink, sizeof sink, 0) > 0) {
        }
        ::close(client);
    }

    std::string macs_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(ServerText, PromptsDisconnectMessagesAndAlgorithmNamesAreEscapedInTheLog) {
    {
        // The prompt is passed in hex, so its control characters reach the scripted server
        // unchanged.
        ScriptedServer server("kbdint", {{"hexprompts", hex(std::string("Code:") + kForged)}, {"answers", "x"}});
        auto session = TzSSHSession::create(server.host(), server.port(), std::string("alice"));
        ASSERT_TRUE(session->connect()) << server.log();
        LogCapture logs;
        session->authenticateByKeyboardInteractiveUsingBlock([](const std::string&) { return "x"; });
        const auto lines = linesWith(logs, "Server request");
        ASSERT_EQ(lines.size(), 1u) << logs.dump();
        EXPECT_EQ(lines.front(), std::string("Server request 'Code:") + kEscaped + "'");
        session->disconnect();
    }
    {
        ScriptedServer server("disconnect", {{"reason", "11"}, {"text", std::string("bye") + kForged}});
        auto session = TzSSHSession::create(server.host(), server.port(), std::string("alice"));
        ASSERT_TRUE(session->connect()) << server.log();
        LogCapture logs;
        EXPECT_FALSE(session->supportedAuthenticationMethods());
        const auto lines = linesWith(logs, "The server disconnected");
        ASSERT_EQ(lines.size(), 1u) << logs.dump();
        EXPECT_EQ(lines.front(), std::string("The server disconnected (reason 11): bye") + kEscaped);
    }
    {
        // The forged text holds no comma, so the client sees it as part of one algorithm name.
        KexInitServer server(std::string("hmac-evil") + kForged);
        auto session = TzSSHSession::create("127.0.0.1", server.port(), std::string("alice"));
        LogCapture logs;
        EXPECT_FALSE(session->connectWithTimeout(scaledSeconds(5)));
        const auto lines = linesWith(logs, "No common MAC algorithm");
        ASSERT_EQ(lines.size(), 1u) << logs.dump();
        EXPECT_NE(lines.front().find(std::string("the server offers hmac-evil") + kEscaped), std::string::npos)
            << lines.front();
        ASSERT_TRUE(session->lastConnectError());
        EXPECT_EQ(session->lastConnectError()->userInfo.at("algorithms"), "MAC");
        session->disconnect();
    }
}
