#pragma once

// An eventfd that a worker polls beside its sockets, so that another thread can wake it.

#include "core/FileDescriptor.h"

namespace tzssh::platform {

class WakeEvent {
public:
    /// Non-blocking and close-on-exec; not valid when the system gives no eventfd.
    WakeEvent() noexcept;
    bool valid() const noexcept { return fd_.valid(); }
    /// The descriptor to poll for POLLIN (-1 when not valid).
    int fd() const noexcept { return fd_.get(); }
    /// Wakes the poller; any thread.
    void signal() noexcept;
    /// Takes the wake-ups seen so far, after a poll reported the descriptor readable.
    void drain() noexcept;

private:
    core::FileDescriptor fd_;
};

}  // namespace tzssh::platform
