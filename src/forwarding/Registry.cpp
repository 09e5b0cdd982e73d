/*
 * Keeps a mutex-guarded list of running pumps, which each pump joins in start() and leaves at the
 * end of run(). Wakeups and session shutdown first collect strong references to a session's pumps,
 * then call them with the mutex released.
 */
#include "forwarding/Registry.h"

#include "forwarding/Hooks.h"
#include "forwarding/Pump.h"

namespace tzssh::detail {

PumpRegistry& PumpRegistry::instance() {
    static auto* registry = new PumpRegistry();
    return *registry;
}

void PumpRegistry::add(const std::shared_ptr<ForwardPump>& pump) {
    std::lock_guard lock(mutex_);
    pumps_.emplace_back(pump.get(), pump);
}

void PumpRegistry::remove(const ForwardPump* pump) {
    std::lock_guard lock(mutex_);
    // Matches the raw pointer, so no weak reference has to be locked.
    std::erase_if(pumps_, [&](const auto& entry) { return entry.first == pump; });
}

std::vector<std::shared_ptr<ForwardPump>> PumpRegistry::pumpsOf(const TzSSHSession* session) {
    std::vector<std::shared_ptr<ForwardPump>> result;
    std::lock_guard lock(mutex_);
    for (auto& entry : pumps_)
        if (auto pump = entry.second.lock(); pump && pump->transport() == session) result.push_back(std::move(pump));
    return result;
}

void PumpRegistry::wakeOthers(const TzSSHSession* session, const ForwardPump* except) {
    for (auto& pump : pumpsOf(session))
        if (pump.get() != except) pump->wake();
}

std::size_t PumpRegistry::size() {
    // Counts entries, including one whose pump has already expired.
    std::lock_guard lock(mutex_);
    return pumps_.size();
}

void closeForwardingOf(TzSSHSession& session) {
    for (auto& pump : PumpRegistry::instance().pumpsOf(&session)) pump->transportWillClose();
}

}  // namespace tzssh::detail
