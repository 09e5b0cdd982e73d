// The default sink: syslog where a system log listens at /dev/log, else standard error. Run in
// a child of this binary inside a private mount namespace whose /dev is an empty tmpfs, so the
// test decides whether a socket is there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <tzssh/TzSSHLogger.h>

#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// What a logger with the default sink wrote to standard error while it logged `message`.
std::string standardErrorOf(const std::string& message) {
    TempDir dir("tzssh-sink");
    const std::string file = dir.file("stderr");
    const int saved = ::dup(STDERR_FILENO);
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDERR_FILENO);
    ::close(out);
    {
        TzSSHLogger logger;  // a logger of its own starts with the default sink
        logger.logError(message);
        logger.flush();
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return readFile(file);
}

}  // namespace

TEST(DefaultSink, WritesToSyslogWhereItListensElseToStandardError) {
    if (!std::getenv("TZSSH_SINK_CHILD")) {
        if (runCommand("unshare -m true").status != 0) GTEST_SKIP() << "mount namespaces are not available here";
        char self[4096] = {0};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
        auto result = runCommand("TZSSH_SINK_CHILD=1 unshare -m sh -c " +
                                 shellQuote("mount -t tmpfs none /dev && exec " + std::string(self) +
                                            " --gtest_filter=DefaultSink.* 2>&1"));
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
        return;
    }
    ASSERT_NE(::access("/dev/log", F_OK), 0) << "the child's /dev starts empty";
    EXPECT_EQ(standardErrorOf("no syslog here"), "TzSSH: no syslog here\n");

    // A system log appears: the next message goes there, and nothing to standard error.
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/dev/log");
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(standardErrorOf("to syslog"), "");
    pollfd ready{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(scaledSeconds(5) * 1000)), 1);
    char entry[512] = {0};
    ASSERT_GT(::recv(listener, entry, sizeof entry - 1, 0), 0);
    EXPECT_NE(std::string(entry).find("TzSSH: to syslog"), std::string::npos) << entry;
    ::close(listener);
}
