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

std::size_t heapInUse() { return mallinfo2().uordblks; }

// Counted with the logger idle: its sink (syslog) may hold a descriptor while it delivers.
int descriptorsWhenIdle() {
    TzSSHLogger::sharedLogger().flush();
    return openFileDescriptorCount();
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
    std::size_t heapHalfway = 0;
    for (int i = 0; i < cycles; ++i) {
        failed += !cycle(server);
        if (i == cycles / 2) heapHalfway = heapInUse();
    }
    const double seconds = secondsSince(start);

    const int fdsAfter = descriptorsWhenIdle();
    const std::size_t heapAfter = heapInUse();
    std::printf("[ figures  ] %d cycles in %.1f s (%.1f ms each); fds %d -> %d; heap in use halfway %zu, at the end "
                "%zu bytes\n",
                cycles, seconds, 1000 * seconds / cycles, fdsBefore, fdsAfter, heapHalfway, heapAfter);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(fdsAfter, fdsBefore);
    // OpenSSL's and glibc's caches fill during the first hundred cycles and then still grow by
    // a few bytes per cycle on average; a block leaked per cycle (48 bytes or more with the
    // allocator's header) stands out over the second half of the run.
    if (!kSanitized) {
        EXPECT_LT(heapAfter, heapHalfway + static_cast<std::size_t>(cycles - cycles / 2) * 32);
    }
}

}  // namespace
