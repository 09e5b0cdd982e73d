#pragma once

// Calls into code the library does not control (listeners, callbacks, the deferred
// disconnect) from places an exception must not leave: a destructor, a worker thread, a C
// callback of libssh2.

#include <optional>
#include <type_traits>
#include <utility>

namespace tzssh::core {

/// Logs that `what` threw (never what it threw: a listener's text may hold a secret).
void logListenerException(const char* what) noexcept;

/// Runs `call`, catching whatever it throws and logging it at error level. The call's result,
/// or nullopt when it threw (true / false for a call without a result).
template <class Call>
auto callListener(const char* what, Call&& call) noexcept {
    using Result = std::invoke_result_t<Call&>;
    if constexpr (std::is_void_v<Result>) {
        try {
            call();
            return true;
        } catch (...) {
            logListenerException(what);
            return false;
        }
    } else {
        try {
            return std::optional<Result>(call());
        } catch (...) {
            logListenerException(what);
            return std::optional<Result>();
        }
    }
}

}  // namespace tzssh::core
