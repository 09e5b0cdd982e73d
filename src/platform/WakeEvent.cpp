#include "platform/WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tzssh::platform {

WakeEvent::WakeEvent() noexcept : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::signal() noexcept {
    if (!valid()) return;
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong here.
    [[maybe_unused]] auto written = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::drain() noexcept {
    if (!valid()) return;
    std::uint64_t count;
    while (::read(fd_.get(), &count, sizeof count) > 0) {
    }
}

}  // namespace tzssh::platform
