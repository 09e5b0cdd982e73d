// Entries the library writes and reads, for every host key type, with OpenSSH as the referee.

#include <gtest/gtest.h>

#include "KnownHostsSupport.h"
#include "support/LogCapture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// A new fixture object is made for each test, so `dir` starts out fresh, while `server()` hands
// back an sshd that `serverFor` keeps for the whole binary. Tests may leave files behind in `dir`,
// but must not change the server.
class KnownHostsByKeyType : public ::testing::TestWithParam<KeyKind> {
protected:
    KindServer& server() { return serverFor(GetParam().name); }
    TempDir dir{"tzssh-kh"};
};

// The result becomes part of the test name, where gtest takes only letters, digits and underscores
// and wants no duplicates. A new entry in `keyKinds()` has to keep to that, as "ecdsa256" does.
std::string kindName(const ::testing::TestParamInfo<KeyKind>& info) { return info.param.name; }

}  // namespace

TEST_P(KnownHostsByKeyType, AddedEntryMatchesAndOpenSshAcceptsIt) {
    auto& s = server();
    const int serverPort = s.server->port();
    struct Case {
        const char* label;
        int recordPort;  // 0: the server's port
        bool hashed;
        bool viaAlias;  // the recorded port is not the server's: ssh looks the entry up by alias
        bool refereeControl;  // first make sure ssh refuses the host while the file is empty
    } cases[] = {
        {"server port", 0, false, false, true},
        {"server port, hashed", 0, true, false, false},
        {"port 22", 22, false, true, true},
        {"port 2222", 2222, false, true, false},
        {"port 2222, hashed", 2222, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int port = c.recordPort ? c.recordPort : serverPort;
        const std::string name = hostPort("127.0.0.1", port);
        // Each case needs a file of its own, because the check below expects to find no entry yet.
        // The two cases for port 2222 differ only by the suffix: "kh-2222" and "kh-2222-h".
        const std::string file = dir.file(std::string("kh-") + std::to_string(port) + (c.hashed ? "-h" : ""));
        auto session = connectedSession(*s.server);
        // Nothing has written the file at this point, so this also pins down that a missing file
        // reads as Not found and not as Failure.
        ASSERT_EQ(session->knownHostStatusWithFile(file), KnownHostStatusNotFound);
        // Without this control, the accepting run further down could pass for a reason that has
        // nothing to do with the entry.
        if (c.refereeControl) {
            ASSERT_NE(sshWithKnownHosts(s, file, "yes", c.viaAlias ? std::optional(name) : std::nullopt).status, 0)
                << "the referee must refuse an unknown host";
        }

        ASSERT_TRUE(session->addKnownHostName("127.0.0.1", port, file,
                                              c.hashed ? std::optional<std::string>(kSalt) : std::nullopt));
        const std::string text = readFile(file);
        const std::string expectedStart = c.hashed ? std::string("|1|") + kSalt + "|" : name + " ";
        EXPECT_EQ(text.rfind(expectedStart, 0), 0u) << text;
        EXPECT_NE(text.find(std::string(" ") + s.hostKey() + "\n"), std::string::npos) << text;

        // The status check takes no port argument and looks the host up under the session's own
        // port, so the session must first be given the port that was recorded. The connection
        // itself was made before and stays up.
        session->setPort(port);
        EXPECT_EQ(session->knownHostStatusWithFile(file), KnownHostStatusMatch);
        auto found = keygenFind(name, file);
        ASSERT_EQ(found.size(), 1u) << text;
        // `keygenFind` drops the line end. With it put back, the comparison covers the whole file,
        // so a second line or stray text would fail here.
        EXPECT_EQ(found[0] + "\n", text);
        auto ssh = sshWithKnownHosts(s, file, "yes", c.viaAlias ? std::optional(name) : std::nullopt);
        EXPECT_EQ(ssh.status, 0) << ssh.output << "\nfile:\n" << text;
        session->disconnect();
    }
}

TEST_P(KnownHostsByKeyType, EntryForAnotherPortIsNotFound) {
    auto& s = server();
    const std::string file = dir.file("known_hosts");
    auto session = connectedSession(*s.server);
    // The session's port is left alone here, unlike in the test above, so the lookup uses the
    // server's port. Right address and right key must not be enough when the port differs.
    ASSERT_TRUE(session->addKnownHostName("127.0.0.1", 2222, file, std::nullopt));
    EXPECT_EQ(session->knownHostStatusWithFile(file), KnownHostStatusNotFound);
    session->disconnect();
}

TEST_P(KnownHostsByKeyType, FileWrittenByOpenSshMatches) {
    auto& s = server();
    for (const char* hash : {"no", "yes"}) {
        SCOPED_TRACE(std::string("HashKnownHosts=") + hash);
        const std::string file = dir.file(std::string("openssh-") + hash);
        auto ssh = sshWithKnownHosts(s, file, "accept-new", std::nullopt, std::string("-o HashKnownHosts=") + hash);
        ASSERT_EQ(ssh.status, 0) << ssh.output;
        // Both sides are booleans, so this checks that ssh hashed the name for "yes" and left it
        // plain for "no". Otherwise the two rounds could be testing the same format.
        ASSERT_EQ(readFile(file).rfind("|1|", 0) == 0, std::string(hash) == "yes") << readFile(file);

        auto session = connectedSession(*s.server);
        EXPECT_EQ(session->knownHostStatusWithFile(file), KnownHostStatusMatch);
        EXPECT_EQ(session->knownHostStatusInFiles(std::vector<std::string>{file}), KnownHostStatusMatch);
        session->disconnect();
    }
}

TEST_P(KnownHostsByKeyType, ChangedHostKeyIsMismatchAndLaterFilesAreNotOpened) {
    auto& s = server();
    const std::string changed = dir.file("changed"), later = dir.file("later");
    writeFile(changed, hostPort("127.0.0.1", s.server->port()) + " " + s.otherKey() + "\n");
    // If the check went on to this file, it would meet text that cannot be read, which gives
    // Failure when the file is checked alone below.
    writeFile(later, kUnparsable);
    auto ssh = sshWithKnownHosts(s, changed);
    ASSERT_NE(ssh.status, 0);
    // A non-zero status alone could come from any ssh error. The message shows that ssh refused
    // because of the changed key.
    ASSERT_NE(ssh.output.find("HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << ssh.output;

    auto session = connectedSession(*s.server);
    LogCapture logs;
    // The watch has to come after `writeFile`: inotify needs an existing file, and the open done
    // for writing would otherwise be counted.
    OpenWatch watch(later);
    EXPECT_EQ(session->knownHostStatusInFiles(std::vector<std::string>{changed, later}), KnownHostStatusMismatch);
    // `opened()` also empties the event queue, so the true result expected further down can come
    // only from the read in between.
    EXPECT_FALSE(watch.opened());
    EXPECT_TRUE(logs.contains("Mismatch")) << logs.dump();
    EXPECT_FALSE(logs.containsFragment(later)) << logs.dump();

    // The watch does see the file being read.
    EXPECT_EQ(session->knownHostStatusWithFile(later), KnownHostStatusFailure);
    EXPECT_TRUE(watch.opened());
    session->disconnect();
}

// Every TEST_P above runs once per key kind, under names such as
// HostKeys/KnownHostsByKeyType.FileWrittenByOpenSshMatches/rsa.
INSTANTIATE_TEST_SUITE_P(HostKeys, KnownHostsByKeyType, ::testing::ValuesIn(keyKinds()), kindName);
