/*
 * Covers what a session does without an SSH server: host text becomes a URL, the URL gives create
 * its host and port, and the host is then resolved or dialed on loopback. The two-argument create
 * parses the host text, while the form with a port takes host and port as they are, so each test
 * picks the form it needs. Failures show as empty results and log lines; a LogCapture is therefore
 * made right before the calls whose messages count.
 */
#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"

using namespace tzssh;
using namespace tzssh::test;

TEST(URLForHost, WrapsHostTextsIntoSshUrls) {
    struct Case {
        const char* text;
        const char* url;
        const char* host;
        // Empty when the text names no port; the default of 22 comes in only when a session is
        // created.
        std::optional<long> port;
    };
    // Brackets decide where an IPv6 address ends. "[::1]:2200" has port 2200, but in
    // "2001:db8::7:22" the 22 belongs to the address and there is no port.
    const Case cases[] = {
        {"server", "ssh://server", "server", std::nullopt},
        {"server:2222", "ssh://server:2222", "server", 2222},
        {"192.0.2.7:2222", "ssh://192.0.2.7:2222", "192.0.2.7", 2222},
        {"::1", "ssh://[::1]", "::1", std::nullopt},
        {"[::1]:2200", "ssh://[::1]:2200", "::1", 2200},
        {"2001:db8::7:22", "ssh://[2001:db8::7:22]", "2001:db8::7:22", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = TzSSHSession::URLForHost(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->text, c.url) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
    }
}

TEST(URLForHost, TextsThatAreNoUrlGiveNull) {
    for (const char* text : {"two words", "a\nb", "[::1", "host:port"}) EXPECT_FALSE(TzSSHSession::URLForHost(text)) << text;
    // 9 characters of address, the NUL and 5 characters of port make 15. Cut at the NUL, the text
    // would be a valid address and lose its port unnoticed.
    EXPECT_FALSE(TzSSHSession::URLForHost(std::string("192.0.2.7\0:2222", 15))) << "a NUL ends nothing early";
}

TEST(SessionCreate, HostTextFormTakesHostAndPortFromTheUrl) {
    struct Case {
        const char* text;
        std::optional<std::string> host;
        long port;
    };
    // Text that gives no URL still yields a session, but one without a host and with port 22.
    const Case cases[] = {
        {"server", "server", 22},
        {"server:2222", "server", 2222},
        {"::1", "::1", 22},
        {"[::1]:2200", "::1", 2200},
        {"two words", std::nullopt, 22},
    };
    for (const auto& c : cases) {
        auto session = TzSSHSession::create(std::string(c.text), std::string("u"));
        EXPECT_EQ(session->host(), c.host) << c.text;
        EXPECT_EQ(session->port(), c.port) << c.text;
    }
}

TEST(SessionCreate, PortBeyondThirtyTwoBitsIsRefusedWithAReason) {
    // 4294967318 is 2^32 + 22, so cut to 32 bits it would quietly become port 22. 2147483648 is
    // one more than a signed 32-bit integer holds.
    for (const char* text : {"server:99999999999999999999", "server:4294967318", "[::1]:2147483648"}) {
        LogCapture logs;
        auto session = TzSSHSession::create(std::string(text), std::string("u"));
        EXPECT_FALSE(session->host()) << text << ": no host, so connect fails instead of dialing another port";
        EXPECT_EQ(session->port(), 22) << text;
        EXPECT_TRUE(logs.contains(std::string("The port of host text ") + text + " is out of range")) << text;
    }
    // The largest value that fits is accepted without a message, although it is far above any TCP
    // port; the range check is about the integer type only.
    LogCapture logs;
    EXPECT_EQ(TzSSHSession::create(std::string("server:2147483647"), std::string("u"))->port(), 2147483647);
    EXPECT_TRUE(logs.messages().empty());
}

TEST(SessionCreate, NewSessionHasItsDefaultsAndTouchesNothing) {
    auto session = TzSSHSession::create(std::string("server"), 2200, std::string("alice"));
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(session->host(), "server");
    EXPECT_EQ(session->port(), 2200);
    EXPECT_EQ(session->username(), "alice");
    EXPECT_EQ(session->fingerprintHash(), HostKeyHashMD5);
    EXPECT_FALSE(session->banner());
    EXPECT_EQ(session->rawSession(), nullptr);
    EXPECT_EQ(session->socket(), -1);
    EXPECT_EQ(session->timeout(), 0);
    EXPECT_FALSE(session->remoteBanner());
    EXPECT_FALSE(session->hostConfig());
    LogCapture logs;
    EXPECT_FALSE(session->fingerprint(HostKeyHashMD5));
    EXPECT_TRUE(logs.messages().empty()) << "no handle, nothing logged";
    auto error = session->lastError();
    EXPECT_EQ(error.domain, "libssh2");
    // Code 0 does not mean success here: without a handle the description alone says why there is
    // no error to report.
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.description, "Error retrieving last session error due to absence of an active session.");
    EXPECT_FALSE(error.failureReason);
}

TEST(SessionCreate, DisconnectOnANewSessionOnlyLogs) {
    auto session = TzSSHSession::create(std::string("server"), 22, std::string("alice"));
    LogCapture logs;
    session->disconnect();
    // Compares the whole list, so any further message would fail the test too.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Disconnected"});
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(session->sessionToFree(), nullptr);
}

TEST(SessionCreate, ChannelAndSftpAreMadeOnceUntilDisconnect) {
    auto session = TzSSHSession::create(std::string("server"), 22, std::string("alice"));
    auto channel = session->channel();
    auto sftp = session->sftp();
    EXPECT_EQ(session->channel(), channel);
    EXPECT_EQ(session->sftp(), sftp);
    session->disconnect();
    // The variables still hold the old objects, so a new one cannot reuse an old address and pass
    // for the same.
    EXPECT_NE(session->channel(), channel);
    EXPECT_NE(session->sftp(), sftp);
    session->disconnect();  // breaks the new cycles again
}

TEST(HostIPAddresses, TakesTheNameOutOfTheHostText) {
    struct Case {
        const char* text;
        const char* name;
    };
    // The port is cut off and brackets go with it, but "[::1]" without a port keeps its brackets,
    // and the colons of a bare "::1" are not taken for a port separator.
    const Case cases[] = {
        {"127.0.0.1:2222", "127.0.0.1"}, {"[::1]:22", "::1"}, {"::1", "::1"},
        {"[::1]", "[::1]"}, {"[2001:db8::7]:22", "2001:db8::7"}, {"localhost", "localhost"},
    };
    for (const auto& c : cases) {
        // The form with a port leaves the host text unparsed, so hostIPAddresses has to take it
        // apart itself.
        auto session = TzSSHSession::create(std::optional<std::string>(c.text), 22, std::string("u"));
        LogCapture logs;
        // The result is ignored because only the name in the log matters; the lookup itself may
        // fail.
        session->hostIPAddresses();
        EXPECT_TRUE(logs.contains(std::string("Start ") + c.name + " resolution")) << c.text << "\n" << logs.dump();
    }
}

TEST(HostIPAddresses, GivesSocketAddressBuffersOfBothFamilies) {
    auto v4 = TzSSHSession::create(std::optional<std::string>("127.0.0.1"), 22, std::string("u"))->hostIPAddresses();
    ASSERT_TRUE(v4);
    ASSERT_EQ(v4->size(), 1u);
    // Each buffer holds a raw socket address: 16 bytes is the size of sockaddr_in, and 28 below
    // that of sockaddr_in6.
    EXPECT_EQ(v4->front().size(), 16u);
    auto v6 = TzSSHSession::create(std::optional<std::string>("::1"), 22, std::string("u"))->hostIPAddresses();
    ASSERT_TRUE(v6);
    ASSERT_EQ(v6->size(), 1u);
    EXPECT_EQ(v6->front().size(), 28u);
}

TEST(HostIPAddresses, MissingHostLogsAndGivesNull) {
    auto session = TzSSHSession::create(std::optional<std::string>(), 22, std::string("u"));
    LogCapture logs;
    EXPECT_FALSE(session->hostIPAddresses());
    EXPECT_TRUE(logs.contains("Error allocating CFHost for (null)"));
    // connect fails on the same missing host, and its own message follows in the same capture.
    EXPECT_FALSE(session->connect());
    EXPECT_TRUE(logs.contains("Failure establishing socket connection"));
}

TEST(Connect, PortAbove65535IsLoggedWholeButConnectsOnItsLowBits) {
    // 65558 & 0xFFFF is 22; nothing listens there, so the attempt is refused.
    auto session = TzSSHSession::create(std::optional<std::string>("127.0.0.1"), 65558, std::string("u"));
    LogCapture logs;
    // The timeout bounds the test in case the attempt is neither accepted nor refused.
    EXPECT_FALSE(session->connectWithTimeout(2.0));
    // The space after the number makes sure that the logged port ends there.
    EXPECT_TRUE(logs.containsFragment("on port 65558 ")) << logs.dump();
}
