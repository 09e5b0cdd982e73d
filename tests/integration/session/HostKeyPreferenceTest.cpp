/*
 * Checks that a known-hosts file given as the preference decides which host key type is
 * negotiated. The server holds an ecdsa and an ed25519 key while the files list only an ed25519
 * one, so a match depends on the client asking for that type. The tests read the negotiated type
 * from libssh2 and disconnect before they set another file.
 */
#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

int negotiatedType(TzSSHSession& session) {
    std::size_t length = 0;
    int type = 0;
    libssh2_session_hostkey(session.rawSession(), &length, &type);
    return type;
}

SshdOptions twoKeyTypes() {
    SshdOptions options;
    options.hostKeyTypes = {"ecdsa", "ed25519"};
    return options;
}

}  // namespace

TEST(HostKeyPreference, KnownEd25519KeyIsNegotiatedAndMatches) {
    SshdServer server(twoKeyTypes());
    TempDir dir;
    const std::string entryHost = "[127.0.0.1]:" + std::to_string(server.port());
    const std::string plain = dir.file("plain"), hashed = dir.file("hashed");
    writeFile(plain, "# recorded by hand\n" + entryHost + " " + server.hostPublicKey("ed25519") + "\n");
    writeFile(hashed, readFile(plain));
    // ssh-keygen -H replaces the host names in the file by salted hashes, so this entry is found
    // only by hashing the host, not by comparing text.
    ASSERT_EQ(runCommand("ssh-keygen -H -f " + shellQuote(hashed)).status, 0);

    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    ASSERT_TRUE(session->connect());
    ASSERT_NE(negotiatedType(*session), LIBSSH2_HOSTKEY_TYPE_ED25519) << "libssh2 would pick ecdsa on its own";
    // The server presents its other key here, which the file does not list, so even the right host
    // gives no match.
    EXPECT_NE(session->knownHostStatusWithFile(plain), KnownHostStatusMatch);
    session->disconnect();

    for (const auto& file : {plain, hashed}) {
        session->setHostKeyPreferenceFile(file);
        ASSERT_TRUE(session->connect());
        EXPECT_EQ(negotiatedType(*session), LIBSSH2_HOSTKEY_TYPE_ED25519) << file;
        EXPECT_EQ(session->knownHostStatusWithFile(file), KnownHostStatusMatch) << file;
        session->disconnect();
    }
}

TEST(HostKeyPreference, FileWithoutTheHostChangesNothing) {
    SshdServer server(twoKeyTypes());
    TempDir dir;
    // The right key stands under port 1, which is not the server's, so the key alone must not sway
    // the choice.
    writeFile(dir.file("other"), "[127.0.0.1]:1 " + server.hostPublicKey("ed25519") + "\n");
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    session->setHostKeyPreferenceFile(dir.file("other"));
    ASSERT_TRUE(session->connect());
    EXPECT_NE(negotiatedType(*session), LIBSSH2_HOSTKEY_TYPE_ED25519);
    session->disconnect();
    session->setHostKeyPreferenceFile(dir.file("missing"));
    EXPECT_TRUE(session->connect());
    session->disconnect();
}
