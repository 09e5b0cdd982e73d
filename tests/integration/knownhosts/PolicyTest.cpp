// The host-key policy that connect applies before login, with OpenSSH's ssh as the referee:
// the same file goes to the library and to `ssh -o StrictHostKeyChecking=...`, and both must
// accept or refuse alike (and what accept-new records must satisfy ssh afterwards).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "KnownHostsSupport.h"
#include "support/LogCapture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Counts line ends, so a last line without one is not counted. A missing file gives 0, the same as
// an empty one, which lets the "no file" cases use the same arithmetic as the others.
std::size_t lineCount(const std::string& path) {
    if (!exists(path)) return 0;
    const std::string text = readFile(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::shared_ptr<TzSSHSession> sessionWith(const SshdServer& server, const TzSSHHostKeyPolicy& policy) {
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    // The policy has to be in place before `connect()`, which is where it is applied.
    session->setHostKeyPolicy(policy);
    return session;
}

class HostKeyPolicyTest : public ::testing::Test {
protected:
    // The server is shared with other tests in the binary, whereas `dir` is new for each test, so
    // recorded hosts do not carry over from one test to the next.
    KindServer& s = serverFor("ed25519");
    TempDir dir{"tzssh-policy"};
    std::string name() const { return hostPort("127.0.0.1", s.server->port()); }
};

}  // namespace

TEST_F(HostKeyPolicyTest, StrictAndAcceptNewDecideAsOpenSshDoesOnTheSameFile) {
    enum Kind { Comment, Known, Changed, OtherHost, RevokedForAll, RevokedForHost, OtherKeyRevoked, Authority };
    auto text = [&](Kind kind) -> std::string {
        switch (kind) {
            case Comment: return "# kept\n";
            case Known: return name() + " " + s.hostKey() + "\n";
            case Changed: return name() + " " + s.otherKey() + "\n";
            case OtherHost: return "192.0.2.1 " + s.hostKey() + "\n";
            case RevokedForAll: return "@revoked * " + s.hostKey() + "\n";
            case RevokedForHost: return "@revoked " + name() + " " + s.hostKey() + "\n";
            case OtherKeyRevoked: return "@revoked * " + s.otherKey() + "\n";
            case Authority: return "@cert-authority * " + s.hostKey() + "\n";
        }
        // Each enumerator returns inside the switch. This return only keeps the lambda from
        // running off its end for some other value, which would be undefined behaviour.
        return "";
    };
    struct Case {
        const char* label;
        HostKeyCheck check;
        // An empty vector creates an empty file, while nullopt leaves the path without a file.
        // Both are tried with strict and with accept-new.
        std::optional<std::vector<Kind>> lines;  // nullopt: no file
        bool accepted;
        const char* status;  // of the refusal
        std::size_t line;    // the line that disagreed, 0 for none
        bool recorded;       // accept-new wrote the host
    } cases[] = {
        {"strict, known", HostKeyCheckStrict, std::vector{Comment, Known}, true, "", 0, false},
        {"strict, empty file", HostKeyCheckStrict, std::vector<Kind>{}, false, "Not found", 0, false},
        {"strict, no file", HostKeyCheckStrict, std::nullopt, false, "Not found", 0, false},
        {"strict, another host", HostKeyCheckStrict, std::vector{OtherHost}, false, "Not found", 0, false},
        {"strict, changed key", HostKeyCheckStrict, std::vector{Comment, Changed}, false, "Mismatch", 2, false},
        {"strict, known but revoked for all", HostKeyCheckStrict, std::vector{Known, RevokedForAll}, false, "Revoked", 2,
         false},
        {"strict, revoked for the host", HostKeyCheckStrict, std::vector{RevokedForHost}, false, "Revoked", 1, false},
        {"strict, another key revoked", HostKeyCheckStrict, std::vector{OtherKeyRevoked, Known}, true, "", 0, false},
        {"strict, only a certificate authority", HostKeyCheckStrict, std::vector{Authority}, false, "Not found", 0,
         false},
        {"accept-new, empty file", HostKeyCheckAcceptNew, std::vector<Kind>{}, true, "", 0, true},
        {"accept-new, no file", HostKeyCheckAcceptNew, std::nullopt, true, "", 0, true},
        {"accept-new, another host", HostKeyCheckAcceptNew, std::vector{OtherHost}, true, "", 0, true},
        {"accept-new, known", HostKeyCheckAcceptNew, std::vector{Known}, true, "", 0, false},
        {"accept-new, changed key", HostKeyCheckAcceptNew, std::vector{OtherHost, Changed}, false, "Mismatch", 2, false},
        {"accept-new, revoked", HostKeyCheckAcceptNew, std::vector{RevokedForAll}, false, "Revoked", 1, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The library and ssh get separate copies because accept-new writes to the file. With a
        // shared one, ssh's run would already have recorded the host by the time the library
        // looked.
        const std::string mine = dir.file("mine" + std::to_string(n)), theirs = dir.file("theirs" + std::to_string(n));
        ++n;
        if (c.lines) {
            std::string contents;
            for (Kind kind : *c.lines) contents += text(kind);
            writeFile(mine, contents);
            writeFile(theirs, contents);
        }
        // Taken before the library connects, as the baseline for the check on what was recorded.
        const std::size_t before = lineCount(mine);

        const bool acceptNew = c.check == HostKeyCheckAcceptNew;
        auto ssh = sshWithKnownHosts(s, theirs, acceptNew ? "accept-new" : "yes");
        // The table is checked against ssh before the library is tried, so a wrong expectation
        // stops the test here and is not mistaken for a fault in the library.
        ASSERT_EQ(ssh.status == 0, c.accepted) << "the referee disagrees with the table: " << ssh.output;

        LogCapture logs;
        auto session = sessionWith(*s.server, TzSSHHostKeyPolicy(c.check, std::vector{mine}));
        EXPECT_EQ(session->connect(), c.accepted) << logs.dump();
        if (c.accepted) {
            EXPECT_FALSE(session->lastConnectError());
        } else {
            const auto record = session->lastConnectError();
            ASSERT_TRUE(record) << logs.dump();
            EXPECT_EQ(record->code, TzSSHConnectErrorHostKeyRefused);
            EXPECT_EQ(record->description, "Host key verification failed");
            EXPECT_EQ(record->userInfo.at("status"), c.status) << *record;
            EXPECT_EQ(record->userInfo.at("fingerprint").rfind("SHA256:", 0), 0u) << *record;
            // Only refusals caused by a particular entry name a file and line. For Not found there
            // is no such entry, and the record must then carry no "line" at all.
            if (c.line) {
                EXPECT_EQ(record->userInfo.at("file"), mine) << *record;
                EXPECT_EQ(record->userInfo.at("line"), std::to_string(c.line)) << *record;
            } else {
                EXPECT_EQ(record->userInfo.count("line"), 0u) << *record;
            }
            // The raw session is already gone after a refusal, so nothing is left on which a login
            // could be tried.
            EXPECT_EQ(session->rawSession(), nullptr) << "refused before any login";
        }
        // `status` is a plain C string, so it is wrapped in `std::string` to compare the text and
        // not the pointers.
        if (std::string(c.status) == "Revoked") {
            EXPECT_TRUE(logs.contains("Host key for " + name() + " is revoked in " + mine)) << logs.dump();
        }
        // Recording adds one line and keeps the old ones: with another host's entry the count goes
        // from 1 to 2, with an empty or missing file from 0 to 1. When the host is already known
        // or is refused, the count stays as it was.
        EXPECT_EQ(lineCount(mine), before + (c.recorded ? 1 : 0)) << readFile(mine);
        EXPECT_EQ(lineCount(theirs), lineCount(mine)) << "ssh recorded the same way: " << readFile(theirs);
        session->disconnect();
        // What accept-new wrote is what ssh needs to accept the host strictly.
        if (c.recorded) {
            // Uses `mine`, the file the library wrote. ssh's own copy would say nothing about the
            // library's entry.
            EXPECT_EQ(sshWithKnownHosts(s, mine, "yes").status, 0) << readFile(mine);
        }
    }
}

TEST_F(HostKeyPolicyTest, ACertificateAuthorityIsNoMatchAndSaysSoOnce) {
    const std::string file = dir.file("ca");
    // Both authority lines apply to this host, one through the wildcard and one by name, and they
    // come before the plain entry. So there are two occasions to warn, and the plain line still
    // has to be reached.
    writeFile(file, "@cert-authority * " + s.hostKey() + "\n@cert-authority " + name() + " " + s.hostKey() + "\n" +
                        name() + " " + s.hostKey() + "\n");
    // Capturing starts before `connect()`, because the policy reads the file, and warns, during
    // the connect.
    LogCapture logs;
    auto session = sessionWith(*s.server, TzSSHHostKeyPolicy::strict(std::vector{file}));
    ASSERT_TRUE(session->connect()) << "the plain entry matches" << logs.dump();
    int warnings = 0;
    for (const auto& message : logs.messages())
        if (message.find("certificates are not supported") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 1) << logs.dump();
    logs.clear();
    EXPECT_EQ(session->knownHostStatusWithFile(file), KnownHostStatusMatch);
    session->disconnect();
}

TEST_F(HostKeyPolicyTest, OffLetsAChangedKeyPassButNoSecretGoesToTheServer) {
    const std::string mine = dir.file("mine"), theirs = dir.file("theirs");
    // Both files list the server under a key it does not have, so each side meets a changed key
    // and not an unknown host.
    for (const auto& file : {mine, theirs}) writeFile(file, name() + " " + s.otherKey() + "\n");
    ASSERT_EQ(sshWithKnownHosts(s, theirs, "no").status, 0) << "ssh goes on with StrictHostKeyChecking=no";

    LogCapture logs;
    auto session = sessionWith(*s.server, TzSSHHostKeyPolicy(HostKeyCheckOff, std::vector{mine}));
    ASSERT_TRUE(session->connect()) << logs.dump();
    EXPECT_TRUE(logs.containsFragment("has changed")) << logs.dump();
    // With the check off, the changed key does not stop the connect, but it does close the logins
    // that would hand a secret to the server. The log line checked next shows that the library
    // itself declined, and not that the server turned down a wrong password.
    EXPECT_FALSE(session->authenticateByPassword(std::string("never-sent-password")));
    EXPECT_TRUE(logs.contains("Password authentication is disabled to avoid man-in-the-middle attacks.")) << logs.dump();
    // The callback would answer any prompt, so a false result does not come from a lack of
    // answers.
    EXPECT_FALSE(session->authenticateByKeyboardInteractiveUsingBlock([](const std::string&) { return "x"; }));
    EXPECT_TRUE(session->authenticateByPublicKey(std::nullopt, s.server->clientKey("ed25519"), std::nullopt))
        << "a key login proves nothing a man in the middle could reuse";
    session->disconnect();
    EXPECT_EQ(readFile(mine), readFile(theirs)) << "neither records a changed key";

    // The next connect to a server whose key is known starts clean.
    writeFile(mine, name() + " " + s.hostKey() + "\n");
    // The same session object is used again after its file was corrected, which shows that the
    // policy reads the file anew on each connect.
    ASSERT_TRUE(session->connect());
    logs.clear();
    EXPECT_FALSE(logs.contains("Password authentication is disabled to avoid man-in-the-middle attacks."));
    session->disconnect();

    // A revoked key is refused even so (ssh would go on; nothing good comes of it).
    writeFile(mine, "@revoked * " + s.hostKey() + "\n");
    // The policy is still `HostKeyCheckOff`. Turning the check off lets a changed key through, but
    // not a revoked one.
    EXPECT_FALSE(session->connect());
    ASSERT_TRUE(session->lastConnectError());
    EXPECT_EQ(session->lastConnectError()->userInfo.at("status"), "Revoked");
}

TEST_F(HostKeyPolicyTest, AskListenerKeepsTheListenerInCharge) {
    const std::string file = dir.file("changed");
    writeFile(file, name() + " " + s.otherKey() + "\n");
    TzSSHHostKeyPolicy policy;
    EXPECT_EQ(policy.check(), HostKeyCheckAskListener);
    // The file with the wrong key is given to the policy on purpose: the connect below succeeds
    // although a listed file disagrees, because with this check the policy leaves the decision to
    // the listener.
    policy.setKnownHostsFiles(std::vector{file});
    auto session = sessionWith(*s.server, policy);
    // This session is never connected, so its host name does not matter; it is made only to read
    // the policy a new session starts with.
    EXPECT_EQ(TzSSHSession::create("h", 22, std::nullopt)->hostKeyPolicy(), TzSSHHostKeyPolicy())
        << "a new session asks the listener";
    ASSERT_TRUE(session->connect()) << "no listener: the session goes on, as it always did";
    EXPECT_EQ(session->knownHostStatusWithFile(file), KnownHostStatusMismatch);
    session->disconnect();
    // Still the one line written above: neither the connect nor the status check recorded the
    // server's real key.
    EXPECT_EQ(lineCount(file), 1u);
}

TEST_F(HostKeyPolicyTest, TheListenerIsStillAskedAfterThePolicyPasses) {
    // Refuses every host and counts how often it is asked, so the test can tell a refusal by the
    // listener from one made before the listener's turn.
    struct Refusing : TzSSHSessionDelegate {
        bool sessionShouldConnectToHostWithFingerprint(TzSSHSession&, const std::optional<std::string>&) override {
            ++calls;
            return false;
        }
        int calls = 0;
    };
    const std::string file = dir.file("known");
    writeFile(file, name() + " " + s.hostKey() + "\n");
    auto listener = std::make_shared<Refusing>();
    auto session = sessionWith(*s.server, TzSSHHostKeyPolicy::strict(std::vector{file}));
    session->setDelegate(listener);
    EXPECT_FALSE(session->connect());
    EXPECT_EQ(listener->calls, 1);
    // The two refusals carry different codes: `FingerprintRefused` when the listener says no,
    // `HostKeyRefused` when the policy does.
    EXPECT_EQ(session->lastConnectError()->code, TzSSHConnectErrorFingerprintRefused);
    // A refusal by the policy comes first: the listener is not asked then.
    writeFile(file, name() + " " + s.otherKey() + "\n");
    EXPECT_FALSE(session->connect());
    // The count is still 1, from the first connect. The changed key ended the second one before
    // the listener was reached.
    EXPECT_EQ(listener->calls, 1);
    EXPECT_EQ(session->lastConnectError()->code, TzSSHConnectErrorHostKeyRefused);
}

TEST_F(HostKeyPolicyTest, AliasAndHashedRecordsAreWhatOpenSshLooksUp) {
    const std::string alias = "policy-alias.example";
    struct Case {
        const char* label;
        std::optional<std::string> alias;
        bool hashed;
        // An alias replaces the whole lookup name, port included, so that entry is found as
        // "policy-alias.example". Without an alias it is found under the host and port form that
        // `name()` builds.
        std::string lookedUp;  // what ssh-keygen -F must find
    } cases[] = {
        {"plain", std::nullopt, false, name()},
        {"hashed", std::nullopt, true, name()},
        {"alias", alias, false, alias},
        {"hashed alias", alias, true, alias},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs an empty start: if an earlier entry already matched, accept-new would
        // add nothing and the form of the new entry would go untested.
        const std::string file = dir.file("record" + std::to_string(n++));
        auto policy = TzSSHHostKeyPolicy::acceptNew(std::vector{file});
        policy.setHostKeyAlias(c.alias);
        policy.setHashesNewEntries(c.hashed);
        auto session = sessionWith(*s.server, policy);
        ASSERT_TRUE(session->connect());
        session->disconnect();
        const auto found = keygenFind(c.lookedUp, file);
        // Exactly one line shows that the host was recorded once, and under the name ssh looks up.
        // `ssh-keygen -F` finds hashed names too, so the same lookup serves all four cases.
        ASSERT_EQ(found.size(), 1u) << readFile(file);
        EXPECT_EQ(found.front().rfind("|1|", 0) == 0, c.hashed) << found.front();
        EXPECT_EQ(sshWithKnownHosts(s, file, "yes", c.alias).status, 0) << readFile(file);
        // The recorded host now passes a strict check.
        policy.setCheck(HostKeyCheckStrict);
        // The changed policy goes to a new session and keeps its alias and hashing settings.
        // Strict never records, so this connect passes only if the library can find the entry it
        // wrote itself.
        auto again = sessionWith(*s.server, policy);
        EXPECT_TRUE(again->connect());
        again->disconnect();
    }
}

TEST_F(HostKeyPolicyTest, DefaultFilesAreTheUsersThenTheLibrarysOwn) {
    TempDir root{"tzssh-policy-home"};
    // The overrides must come before the default paths are asked for. They also keep the test away
    // from the real known-hosts files of whoever runs it, since accept-new below writes to the
    // first default file.
    EnvOverride home("HOME", root.path());
    EnvOverride data("XDG_DATA_HOME", root.file("data"));
    const auto defaults = TzSSHHostKeyPolicy::defaultKnownHostsFiles();
    ASSERT_EQ(defaults.size(), 2u);
    // The first path keeps its "~" unexpanded, while the second already has the value of
    // XDG_DATA_HOME filled in. Code that opens the first one has to expand it.
    EXPECT_EQ(defaults[0], "~/.ssh/known_hosts");
    EXPECT_EQ(defaults[1], root.file("data/TzSSH/known_hosts"));
    EXPECT_EQ(TzSSHHostKeyPolicy().knownHostsFiles(), defaults);

    // Only the library's own file lists the host: a strict check passes on it.
    ::mkdir(root.file("data").c_str(), 0700);
    ::mkdir(root.file("data/TzSSH").c_str(), 0700);
    // At this point `HOME` has no .ssh folder, so the first default file is missing. The strict
    // check has to go on to the second file and not stop there.
    writeFile(root.file("data/TzSSH/known_hosts"), name() + " " + s.hostKey() + "\n");
    auto session = sessionWith(*s.server, TzSSHHostKeyPolicy::strict());
    EXPECT_TRUE(session->connect());
    session->disconnect();

    // accept-new records in the first file, making ~/.ssh as ssh does.
    ::unlink(root.file("data/TzSSH/known_hosts").c_str());
    session = sessionWith(*s.server, TzSSHHostKeyPolicy::acceptNew());
    ASSERT_TRUE(session->connect());
    session->disconnect();
    struct stat folder{};
    // Nothing in the test makes .ssh, so finding the folder here shows that the connect created
    // it. The mask below drops the file type bits and leaves the permissions, which must give
    // access to the owner alone.
    ASSERT_EQ(::stat(root.file(".ssh").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(keygenFind(name(), root.file(".ssh/known_hosts")).size(), 1u);
    // The entry went to the first file only; the second, removed above, was not made again.
    EXPECT_FALSE(exists(root.file("data/TzSSH/known_hosts")));
}

// The server has ed25519, ecdsa and rsa keys; the file lists only ed25519. libssh2 on its own
// would pick ecdsa and the host would read Not found.
TEST(HostKeyPolicyPreference, KeyTypesOfThePolicysFilesGoFirst) {
    // This test starts its own server, because those from `serverFor` have a single host key and
    // would leave no choice between key types.
    SshdServer server;
    TempDir dir{"tzssh-policy-pref"};
    const std::string file = dir.file("known_hosts");
    writeFile(file, hostPort(server.host(), server.port()) + " " + server.hostPublicKey("ed25519") + "\n");

    auto plain = TzSSHSession::create(server.host(), server.port(), server.user());
    ASSERT_TRUE(plain->connect());
    // Sets up the contrast for the strict connect below. If libssh2 picked ed25519 without help,
    // that connect would succeed even if the policy had no influence on the order of key types.
    ASSERT_EQ(plain->knownHostStatusWithFile(file), KnownHostStatusNotFound) << "libssh2's own choice is not ed25519";
    plain->disconnect();

    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    session->setHostKeyPolicy(TzSSHHostKeyPolicy::strict(std::vector{file}));
    ASSERT_TRUE(session->connect()) << session->lastError();
    int type = 0;
    std::size_t length = 0;
    // Asks libssh2 which host key type was really negotiated, so the order is confirmed directly
    // and not only through the successful connect.
    libssh2_session_hostkey(session->rawSession(), &length, &type);
    EXPECT_EQ(type, LIBSSH2_HOSTKEY_TYPE_ED25519);
    session->disconnect();

    // The command is spelled out here because `sshWithKnownHosts` takes a `KindServer` and sets
    // HostKeyAlgorithms to one algorithm. That would hide the thing being compared, which is ssh
    // choosing the order from the file.
    auto ssh = runCommand("ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                          shellQuote(file) + " -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -i " +
                          shellQuote(server.clientKey("ed25519")) + " -p " + std::to_string(server.port()) + " " +
                          shellQuote(server.user() + "@" + server.host()) + " true 2>&1");
    EXPECT_EQ(ssh.status, 0) << "ssh orders its host key types after the file too: " << ssh.output;
}
