#pragma once

// A read-readiness source on a descriptor: the stand-in for a dispatch read source.

#include <functional>
#include <memory>

namespace tzssh {

/// Watches one descriptor on a background worker of its own and runs an event handler there
/// whenever the descriptor is ready, when poked, or after an idle interval.
///
/// Guarantees: one handler runs at a time, always on the worker; once `cancel` has returned
/// no event handler starts again; the cancel handler runs exactly once, on the worker, after
/// the last event handler has returned; both handlers (and what they capture) are released
/// on the worker right after the cancel handler. `cancel` never waits for the worker, so it
/// may be called from a handler or with any lock held. The worker is detached: nothing
/// ever joins it, so it can never be joined from itself.
class ReadSource {
public:
    /// Why the event handler runs.
    enum class Event {
        Ready,  ///< the descriptor is ready in the direction asked for
        Poked,  ///< `poke` was called: data may wait in a library buffer already
        Idle,   ///< nothing happened for the idle interval
    };
    /// What the worker waits for before the next event.
    enum class Interest {
        Readable,
        Writable,
    };
    using EventHandler = std::function<Interest(Event)>;
    using CancelHandler = std::function<void()>;

    /// Interval after which an idle event runs while the descriptor is watched.
    static constexpr int kIdleMilliseconds = 200;

    /// A suspended source; nothing runs before `resume`.
    static std::shared_ptr<ReadSource> create(int descriptor, EventHandler onEvent, CancelHandler onCancel);
    /// Cancels (see `cancel`) without waiting for the worker.
    ~ReadSource();
    ReadSource(const ReadSource&) = delete;
    ReadSource& operator=(const ReadSource&) = delete;

    /// Starts the worker. False when no thread could be started (then nothing ever runs).
    bool resume();
    /// Stops the source: a flag and a wake-up, never a wait. Idempotent.
    void cancel();
    /// Asks for one event soon, even when the descriptor has nothing new.
    void poke();
    int descriptor() const;

    struct Core;

private:
    explicit ReadSource(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

namespace platform {

/// Waits at most `milliseconds` for `descriptor` to become readable (`inbound`) and/or
/// writable (`outbound`) with poll(), so any descriptor number works; with neither
/// direction it only waits. Returns poll()'s result.
int waitForSocket(int descriptor, bool inbound, bool outbound, int milliseconds);

}  // namespace platform
}  // namespace tzssh
