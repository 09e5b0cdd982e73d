// Many connect/login/exec/disconnect cycles in one process leave no descriptor and no heap
// behind (LeakSanitizer checks the heap in the sanitizer build; mallinfo2 here).

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "ReliabilitySupport.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// TZSSH_CYCLES overrides the count (for a longer soak run).
int cycleCount() {
    if (const char* text = std::getenv("TZSSH_CYCLES")) {
        const int n = std::atoi(text);
        if (n > 0) return n;
    }
    return 500;
}

bool cycle(SshdServer& server) {
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    if (!session->connect()) return false;
    const bool ok = session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt) &&
                    session->channel()->execute("true") == std::string();
    session->disconnect();
    return ok;
}

// Both counted with the logger idle: its sink (syslog) may hold a descriptor while it
// delivers, and its queue holds the messages not yet delivered.
int descriptorsWhenIdle() {
    TzSSHLogger::sharedLogger().flush();
    return openFileDescriptorCount();
}
std::size_t heapWhenIdle() {
    TzSSHLogger::sharedLogger().flush();
    return mallinfo2().uordblks;
}

TEST(Cycles, ConnectLoginExecDisconnectLeavesDescriptorsAndHeapWhereTheyWere) {
    SshdServer server(reliabilityServerOptions());
    const int cycles = cycleCount();
    // The first cycles make what lives for the whole process: libssh2 and OpenSSL state, the
    // logger's queue thread.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(cycle(server));
    const int fdsBefore = descriptorsWhenIdle();

    const auto start = std::chrono::steady_clock::now();
    int failed = 0;
    std::size_t heapHalfway = 0, heapThreeQuarters = 0;
    for (int i = 0; i < cycles; ++i) {
        failed += !cycle(server);
        if (i == cycles / 2) heapHalfway = heapWhenIdle();
        if (i == cycles / 2 + cycles / 4) heapThreeQuarters = heapWhenIdle();
    }
    const double seconds = secondsSince(start);

    const int fdsAfter = descriptorsWhenIdle();
    const std::size_t heapAfter = heapWhenIdle();
    std::printf("[ figures  ] %d cycles in %.1f s (%.1f ms each); fds %d -> %d; heap in use halfway %zu, at three "
                "quarters %zu, at the end %zu bytes\n",
                cycles, seconds, 1000 * seconds / cycles, fdsBefore, fdsAfter, heapHalfway, heapThreeQuarters,
                heapAfter);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(fdsAfter, fdsBefore);
    // OpenSSL's and glibc's caches fill during the first hundred cycles and then still grow by
    // a few bytes per cycle on average, now and then by tens of kilobytes at once (on a small
    // busy machine; ctest turns glibc's per-thread caches off for this binary, which keeps the
    // count flat). A block leaked per cycle (48 bytes or more with the allocator's header)
    // stands out in both quarters of the second half; a one-time growth in one only.
    if (!kSanitized) {
        const auto limit = static_cast<std::size_t>(cycles / 4) * 32;
        const bool thirdQuarterGrew = heapThreeQuarters > heapHalfway + limit;
        const bool fourthQuarterGrew = heapAfter > heapThreeQuarters + limit;
        EXPECT_FALSE(thirdQuarterGrew && fourthQuarterGrew) << "the heap grew by more than 32 bytes a cycle";
    }
}

}  // namespace
