// How much a transfer keeps in flight, against links simulated by their rate for each window
// size: one bound by the round trip (rate grows with the window), one bound by the CPU (rate
// flat), and one where a larger window gains only a little.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/Window.h"

using tzssh::core::Window;

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

struct Simulated {
    std::uint64_t finalSize = 0;
    std::uint64_t largestSize = 0;
};

// Moves on to `total` bytes in 1 ms steps at the rate the link gives for the window's current
// size, from `moved` bytes at `now`.
Simulated simulate(Window& window, const std::function<double(std::uint64_t size)>& bytesPerSecond, std::uint64_t total,
             Window::Clock::time_point now = {}, double moved = 0) {
    Simulated run;
    if (moved == 0) window.moved(0, now);
    while (moved < static_cast<double>(total)) {
        now += std::chrono::milliseconds(1);
        moved += bytesPerSecond(window.size()) / 1000.0;
        window.moved(static_cast<std::uint64_t>(moved), now);
        run.largestSize = std::max(run.largestSize, window.size());
    }
    run.finalSize = window.size();
    return run;
}

}  // namespace

TEST(TransferWindow, GrowsWhileTheThroughputGrowsAndNeverPassesItsLimit) {
    struct Case {
        const char* link;
        std::function<double(std::uint64_t)> rate;
        std::uint64_t limit;
        std::uint64_t expectedFinal;
        std::uint64_t expectedLargest;
    };
    const double rtt = 0.05;
    const Case cases[] = {
        // Over a long round trip the window is the limit: it grows to the limit and stays.
        {"round trip bound", [&](std::uint64_t size) { return static_cast<double>(size) / rtt; }, 8 * MiB, 8 * MiB,
         8 * MiB},
        {"round trip bound, write limit", [&](std::uint64_t size) { return static_cast<double>(size) / rtt; },
         16 * MiB, 16 * MiB, 16 * MiB},
        // Bound by the CPU: one doubling is tried, it does not pay, the memory is given back.
        {"cpu bound", [](std::uint64_t) { return 200e6; }, 8 * MiB, 2 * MiB, 4 * MiB},
        // Up to 4 MiB the round trip bounds it, beyond that the CPU does.
        {"round trip then cpu", [&](std::uint64_t size) { return std::min(static_cast<double>(size) / rtt, 85e6); },
         16 * MiB, 4 * MiB, 8 * MiB},
        // A doubling that gains 5 % is not worth twice the memory.
        {"small gain", [](std::uint64_t size) { return size > 2 * MiB ? 105e6 : 100e6; }, 8 * MiB, 2 * MiB,
         4 * MiB},
        // A limit below the start holds from the first byte.
        {"limit below start", [&](std::uint64_t size) { return static_cast<double>(size) / rtt; }, MiB, MiB, MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        Window window(2 * MiB, c.limit);
        const Simulated run = simulate(window, c.rate, 512 * MiB);
        EXPECT_EQ(run.finalSize, c.expectedFinal);
        EXPECT_EQ(run.largestSize, c.expectedLargest);
        EXPECT_LE(run.largestSize, c.limit);
    }
}

TEST(TransferWindow, StartUpSpanIsNotCountedAsTheRateOfTheStartSize) {
    // The first span holds the connection's start: counting it would make the first doubling
    // look worthwhile on any link.
    Window window(2 * MiB, 8 * MiB);
    auto now = Window::Clock::time_point{};
    window.moved(0, now);
    // Start-up: 4 MiB took a whole second.
    now += std::chrono::seconds(1);
    window.moved(4 * MiB, now);
    EXPECT_EQ(window.size(), 2 * MiB);
    // Then a flat 200 MB/s whatever the size.
    const Simulated run = simulate(
        window, [](std::uint64_t) { return 200e6; }, 256 * MiB, now, 4 * MiB);
    EXPECT_EQ(run.finalSize, 2 * MiB);
}

TEST(TransferWindow, CapLowersTheSizeAndTheLimit) {
    Window window(2 * MiB, 16 * MiB);
    window.capAt(48 * 1024);  // twice a small server window
    EXPECT_EQ(window.size(), 48u * 1024);
    EXPECT_EQ(window.limit(), 48u * 1024);
    window.capAt(64 * MiB);
    EXPECT_EQ(window.limit(), 48u * 1024) << "a cap never raises the limit";
}
