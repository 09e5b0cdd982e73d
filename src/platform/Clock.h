#pragma once

#include <chrono>

namespace tzssh::platform {

/// Seconds with a fraction on a clock that never jumps (deadlines only compare two readings).
inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tzssh::platform
