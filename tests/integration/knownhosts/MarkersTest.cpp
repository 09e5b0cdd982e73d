// @revoked and @cert-authority lines in the files a check reads, with keys made by ssh-keygen,
// files hashed by `ssh-keygen -H`, and OpenSSH's ssh as the referee on each file.

#include <gtest/gtest.h>

#include <sstream>

#include "KnownHostsSupport.h"
#include "support/LogCapture.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// The file after `ssh-keygen -H`: plain host names hashed, marker lines as they were.
std::string hashedByKeygen(const std::string& file) {
    // `ssh-keygen -H` rewrites the file in place, which is why the result is read back from the
    // same path. Its messages are captured along with the output so that the exception can show
    // them.
    auto result = runCommand("ssh-keygen -H -f " + shellQuote(file) + " 2>&1");
    if (result.status != 0) throw std::runtime_error("ssh-keygen -H failed: " + result.output);
    return readFile(file);
}

// The host field of the first hashed line of a text.
std::string firstHashedName(const std::string& text) {
    // A hashed line looks like "|1|salt|hash type key". Cutting at the first space leaves
    // "|1|salt|hash", which can stand as the host field of another line.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("|1|", 0) == 0) return line.substr(0, line.find(' '));
    throw std::runtime_error("no hashed line in " + text);
}

}  // namespace

TEST(KnownHostsMarkers, RevokedKeysMismatchAndCertificateAuthoritiesNeverMatch) {
    auto& s = serverFor("ed25519");
    TempDir dir{"tzssh-kh-markers"};
    const std::string name = hostPort("127.0.0.1", s.server->port());
    // The line end belongs to the string, so the case texts below can put `known` before or after
    // a marker line by plain concatenation.
    const std::string known = name + " " + s.hostKey() + "\n";

    // ssh-keygen hashes a known entry; its hashed name also serves a hand-written @revoked line.
    const std::string scratch = dir.file("scratch");
    // Hashing happens in a scratch file because it changes the file it is given; the cases get
    // only the resulting text.
    writeFile(scratch, known);
    const std::string hashedKnown = hashedByKeygen(scratch);
    const std::string hashedName = firstHashedName(hashedKnown);

    struct Case {
        const char* label;
        std::string text;
        bool hashWithKeygen;
        KnownHostStatus expected;
        bool revokedLogged;
        bool authorityLogged;
    } cases[] = {
        {"every key revoked", "@revoked * " + s.hostKey() + "\n", false, KnownHostStatusMismatch, true, false},
        {"known, and revoked for the host", known + "@revoked " + name + " " + s.hostKey() + "\n", true,
         KnownHostStatusMismatch, true, false},
        {"revoked under the hashed name", hashedKnown + "@revoked " + hashedName + " " + s.hostKey() + "\n", false,
         KnownHostStatusMismatch, true, false},
        {"another key revoked", "@revoked * " + s.otherKey() + "\n" + known, true, KnownHostStatusMatch, false, false},
        {"revoked for another host", "@revoked 192.0.2.1 " + s.hostKey() + "\n" + known, false, KnownHostStatusMatch,
         false, false},
        {"revoked for a host excluded by !", "@revoked *,!" + name + " " + s.hostKey() + "\n" + known, false,
         KnownHostStatusMatch, false, false},
        {"a certificate authority alone", "@cert-authority * " + s.hostKey() + "\n", false, KnownHostStatusNotFound,
         false, true},
        {"a certificate authority and the known key", "@cert-authority " + name + " " + s.hostKey() + "\n" + known, true,
         KnownHostStatusMatch, false, true},
    };
    // One connection serves all cases: the server's key stays the same and only the file handed to
    // the check changes.
    auto session = connectedSession(*s.server);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = dir.file("kh" + std::to_string(n++));
        writeFile(file, c.text);
        if (c.hashWithKeygen) {
            const std::string hashed = hashedByKeygen(file);
            // Each case with `hashWithKeygen` set contains the plain `known` line, so at least one
            // name must come out hashed. If none did, the case would repeat the unhashed form.
            ASSERT_NE(hashed.find("|1|"), std::string::npos) << hashed;
        }
        const bool sshAccepts = sshWithKnownHosts(s, file).status == 0;
        // ssh only accepts or refuses, so Mismatch and Not found both count as a refusal here.
        // Telling the two apart is left to the library's status below.
        ASSERT_EQ(sshAccepts, c.expected == KnownHostStatusMatch) << "the referee disagrees: " << readFile(file);

        // A new capture per case keeps messages from earlier files out of the checks and the count
        // below.
        LogCapture logs;
        EXPECT_EQ(session->knownHostStatusWithFile(file), c.expected) << readFile(file) << logs.dump();
        EXPECT_EQ(logs.contains("Host key for 127.0.0.1 is revoked in " + file), c.revokedLogged) << logs.dump();
        // The lines are counted, not just searched for, so a warning given twice for one file
        // fails as well as a missing one.
        int authorityLines = 0;
        for (const auto& message : logs.messages())
            if (message.find("certificates are not supported") != std::string::npos) ++authorityLines;
        EXPECT_EQ(authorityLines, c.authorityLogged ? 1 : 0) << logs.dump();
    }
    session->disconnect();
}
