// Found by the hostile-path tests: libssh2 1.10 reads a symbolic-link request's status from
// the place where the request id stands, so the result says "done" exactly when the request
// id is 0 (the first request of an SFTP session), whatever the server answered.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "ReliabilitySupport.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

TEST(SftpSymbolicLinks, ResultFollowsTheServerWhateverRequestCameBefore) {
    auto& server = sharedSshd();
    auto session = loggedInSession(server);
    ASSERT_TRUE(session);
    auto sftp = session->sftp();
    ASSERT_TRUE(sftp->connect());
    TempDir dir("tzssh-symlink");
    writeFile(dir.file("taken"), "x");

    // The first request of the session, which the server refuses: the link path is taken.
    EXPECT_FALSE(sftp->createSymbolicLinkAtPath(dir.file("taken"), dir.file("target")))
        << "a refused link was reported as made";
    // A later request, which the server carries out.
    EXPECT_TRUE(sftp->createSymbolicLinkAtPath(dir.file("link"), dir.file("target")))
        << "a link that was made was reported as refused";
    char buffer[4096] = {0};
    const ssize_t n = readlink(dir.file("link").c_str(), buffer, sizeof buffer - 1);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), dir.file("target"));
    session->disconnect();
}

}  // namespace
