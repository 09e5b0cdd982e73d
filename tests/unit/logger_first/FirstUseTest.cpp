#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <tzssh/TzSSHLogger.h>

// Alone in its binary, so these really are the first calls of the process.
TEST(LoggerFirstUse, ConcurrentFirstCallsGetOneInstance) {
    constexpr int kThreads = 16;
    std::vector<const tzssh::TzSSHLogger*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            seen[static_cast<std::size_t>(i)] = i % 2 ? &tzssh::TzSSHLogger::logger() : &tzssh::TzSSHLogger::sharedLogger();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<const tzssh::TzSSHLogger*>(seen.begin(), seen.end()).size(), 1u);
}
