#pragma once

#include <chrono>
#include <cstdint>

namespace tzssh::core {

/// How much a bulk transfer keeps in flight (SFTP requests, a channel's receive window), sized
/// by what it gains: it starts at `start`, doubles after each span of `spans` times its size whose rate
/// beat the span before by a tenth or more (the first span, which holds the start-up, is not
/// counted), goes back to the last size that paid once a doubling does not and then stays, and
/// never passes its limit. Over a long round trip the rate grows with the window, so it grows;
/// where the CPU is the bound (loopback), it stays where it began and costs no more memory.
class Window {
public:
    using Clock = std::chrono::steady_clock;

    /// `spans`: how many windows' worth of bytes one measured span holds (at least 1).
    Window(std::uint64_t start, std::uint64_t limit, std::uint64_t spans = 2) noexcept;
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t limit() const noexcept { return limit_; }
    /// Lowers the limit (and the size with it).
    void capAt(std::uint64_t cap) noexcept;
    /// `total` bytes have been moved by `now` (reads delivered, writes acknowledged). Measures
    /// the rate over spans of `spans` windows (the first span, which holds the start-up, is
    /// not counted) and changes size() between spans.
    void moved(std::uint64_t total, Clock::time_point now) noexcept;

private:
    std::uint64_t size_;
    std::uint64_t limit_;
    std::uint64_t spans_;
    std::uint64_t previous_ = 0;  // the size before the last doubling
    double lastRate_ = 0;         // bytes per second of the last span counted
    bool warmedUp_ = false;
    bool settled_ = false;
    bool started_ = false;
    std::uint64_t spanBytes_ = 0;
    Clock::time_point spanStart_{};
};

}  // namespace tzssh::core
