/*
 * Tunes a transfer's window by measuring the rate over successive spans and doubling while that
 * pays. State moves one way, from started to warmed up to settled, after which moved() does
 * nothing. The total passed in must never shrink, because the unsigned subtraction would wrap.
 */
#include "core/Window.h"

#include <algorithm>

namespace tzssh::core {

namespace {
// A doubling of the window must raise the rate by this much to be kept.
constexpr double kWorthwhileGain = 1.1;
}  // namespace

Window::Window(std::uint64_t start, std::uint64_t limit, std::uint64_t spans) noexcept
    : size_(std::max<std::uint64_t>(1, std::min(start, limit))),
      limit_(std::max<std::uint64_t>(1, limit)),
      spans_(std::max<std::uint64_t>(1, spans)) {}

void Window::capAt(std::uint64_t cap) noexcept {
    limit_ = std::max<std::uint64_t>(1, std::min(limit_, cap));
    size_ = std::min(size_, limit_);
    previous_ = std::min(previous_, limit_);
}

void Window::moved(std::uint64_t total, Clock::time_point now) noexcept {
    if (settled_) return;
    if (!started_) {
        started_ = true;
        spanBytes_ = total;
        spanStart_ = now;
        return;
    }
    // With a size of 2 MiB and 2 spans, nothing is judged before 4 MiB more have moved.
    if (total - spanBytes_ < spans_ * size_) return;
    const double seconds = std::chrono::duration<double>(now - spanStart_).count();
    const double rate = seconds > 0 ? static_cast<double>(total - spanBytes_) / seconds : 0;
    spanBytes_ = total;
    spanStart_ = now;
    if (!warmedUp_) {
        warmedUp_ = true;
        return;
    }
    // After 100 MB/s, a doubled window that reaches only 105 misses the needed 110 and is undone.
    if (previous_ != 0 && rate < lastRate_ * kWorthwhileGain) {
        // The last doubling did not pay: keep the memory.
        size_ = previous_;
        settled_ = true;
        return;
    }
    lastRate_ = rate;
    if (size_ >= limit_) {
        settled_ = true;
        return;
    }
    previous_ = size_;
    size_ = std::min(limit_, 2 * size_);
}

}  // namespace tzssh::core
