#pragma once

// The pumps running on each session, for the session's disconnect.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tzssh {
class TzSSHSession;
}

namespace tzssh::detail {

class ForwardPump;

class PumpRegistry {
public:
    /// The one registry of the process, never destroyed (pump threads may still deregister
    /// while the process exits).
    static PumpRegistry& instance();
    void add(const std::shared_ptr<ForwardPump>& pump);
    void remove(const ForwardPump* pump);
    std::vector<std::shared_ptr<ForwardPump>> pumpsOf(const TzSSHSession* session);
    /// Wakes every pump of `session` but `except`: packets one pump read may be another's.
    void wakeOthers(const TzSSHSession* session, const ForwardPump* except);
    std::size_t size();

private:
    std::mutex mutex_;
    std::vector<std::pair<const ForwardPump*, std::weak_ptr<ForwardPump>>> pumps_;
};

}  // namespace tzssh::detail
