#pragma once

// Private state of a TzSSHChannel, shared by the channel, shell and SCP code.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libssh2.h>

#include <tzssh/TzSSHChannel.h>
#include <tzssh/TzSSHSession.h>

#include "core/Epoch.h"
#include "core/Handles.h"
#include "core/Limits.h"
#include "core/SessionLock.h"
#include "platform/ReadSource.h"

namespace tzssh {

struct TzSSHChannel::State {
    // Guards `session` only; a leaf lock, never held while taking another one.
    mutable std::mutex sessionMutex;
    std::shared_ptr<TzSSHSession> session;
    // Stands in for the session lock while the channel has no session.
    mutable std::recursive_mutex orphanMutex;

    // Everything below is guarded by the session lock (see detail::ChannelLock).
    std::uint64_t bufferSize = core::kDefaultBufferSize;
    std::weak_ptr<TzSSHChannelDelegate> delegate;
    TzSSHChannelType type = TzSSHChannelTypeClosed;
    std::optional<std::string> lastResponse;
    bool requestPty = false;
    bool ptyOptional = false;
    TzSSHChannelPtyTerminal ptyTerminalType = TzSSHChannelPtyTerminalVanilla;
    std::optional<std::map<std::string, std::string>> environmentVariables;
    // Freed only by closeChannelLocked; let go of unfreed when its connection is gone.
    core::ChannelHandle channel;
    // The session's connection epoch when `channel` was made: on another epoch the handle
    // belongs to a parked (or freed) libssh2 session and is never touched again.
    core::Epoch epoch = 0;
    // Changes whenever `channel` does, so an operation that let go of the lock can tell
    // whether its channel is still the open one (a freed handle may be reused at once).
    std::uint64_t generation = 0;
    std::shared_ptr<ReadSource> source;
    // The shell reader leaves the channel alone while the shell request is in flight.
    bool shellRequestPending = false;
    // The open shell is counted among its connection's shells (see ChannelLock::noteShellOpened).
    bool shellCounted = false;

    // A libssh2 write that answered would-block must be repeated with the same bytes before
    // the next write on the channel; this is that write.
    struct PendingWrite {
        std::uint64_t ticket = 0;
        std::vector<std::uint8_t> bytes;
        // The write call gave up (time-out): nobody waits for the result any more.
        bool abandoned = false;
        // Part of its packet is on the wire: libssh2 can send nothing else before the rest.
        // Otherwise it only waits for window space and other calls may go first.
        bool halfSent = false;
    };
    std::optional<PendingWrite> pendingWrite;
    std::uint64_t nextWriteTicket = 1;
    // Results of pending writes that another party completed, for the write call waiting on them.
    std::map<std::uint64_t, long> completedWrites;

    // Why the last SCP transfer failed.
    std::optional<ErrorInfo> lastTransferError;

    // Outcome of the last command run by `execute`.
    std::optional<int> lastExitStatus;
    std::optional<std::string> lastExitSignal;
};

TzSSHChannel::State& detail_state(TzSSHChannel& channel);

namespace detail {

/// The deadline of a call without a time-out.
inline constexpr double kNoDeadline = std::numeric_limits<double>::infinity();

/// Holds the lock that guards a channel: its session's lock (the one that serialises every
/// libssh2 call on the session's handles), or the channel's own while it has no session.
/// Keeps the session alive while held. Recursive, like the session lock.
///
/// Taking it, and every wait with it released, checks the channel's connection epoch: a handle
/// made on a connection that has gone since (the session disconnected or reconnected) is let go
/// of unfreed and the channel counts as closed, as after `closeChannel`; a shell reader of it
/// is stopped. So no libssh2 call ever reaches a handle of a parked (or freed) session.
class ChannelLock {
public:
    explicit ChannelLock(TzSSHChannel& channel);
    ~ChannelLock();
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;

    TzSSHChannel::State& state() { return state_; }
    /// The channel's session (may be null).
    const std::shared_ptr<TzSSHSession>& session() const { return session_; }
    /// The session's live libssh2 handle, or null.
    LIBSSH2_SESSION* rawSession() const;
    /// The session's socket descriptor, or -1.
    int socket() const;
    /// The session's current connection epoch (0 without a session).
    core::Epoch epoch() const;
    /// The session lock held, or null while the channel has no session.
    core::SessionLock* sessionLock() { return sessionLock_ ? &*sessionLock_ : nullptr; }

    /// Changes the mode the session's job keeps (see core::SessionLock::setMode); nothing
    /// without a session.
    void setMode(core::Mode mode);
    /// Stores a new handle made on the session's current connection (or none).
    void adoptChannel(LIBSSH2_CHANNEL* channel);
    /// The shell request on the channel succeeded / a shell of the channel ended (see
    /// core::SessionLock::isShellOpen).
    void noteShellOpened();
    void noteShellClosed();

    /// Waits for the session socket in the directions libssh2 is blocked in, at most
    /// `milliseconds`, with the lock released meanwhile when this is the thread's only hold;
    /// then drops the channel when its connection has gone meanwhile, and puts the session
    /// into its lasting mode when another thread took the channel over meanwhile.
    void waitSocket(int milliseconds = 500);
    /// The same wait, ending at `deadline` at the latest (at least 1 ms): a caller's time-out
    /// is not overshot by the rest of a step that began before it.
    /// (kNoDeadline: as waitSocket.)
    void waitSocketBefore(double deadline, int milliseconds = 500);
    /// Runs `call` (a caller's callback) with the lock let go of when this is the thread's only
    /// hold, then checks the channel as after a wait.
    void withoutLock(const std::function<void()>& call);

private:
    void dropIfStale();
    void settleAfterRelease(std::uint64_t generation);

    TzSSHChannel::State& state_;
    std::shared_ptr<TzSSHSession> session_;
    std::optional<core::SessionLock> sessionLock_;
    std::unique_lock<std::recursive_mutex> orphanLock_;
};

/// Forgets the channel handle without freeing it and resets what belongs to an open channel
/// (type closed, pending writes dropped, generation moved on).
void forgetChannel(ChannelLock& lock);

/// Repeats a pending write of the channel once (blocking or not, as the session is set) and
/// files its result for the write call that made it. Returns the libssh2 result, 0 when
/// nothing was pending. Needs the channel lock.
long completePendingWrite(TzSSHChannel::State& state, LIBSSH2_SESSION* session);

/// Before a call other than a write: finishes a half-sent pending write, waiting on the
/// socket between would-block results (lock released meanwhile) until it is done or the
/// channel changes or the session's time-out (if one is set) has passed. 0 when nothing is
/// half-sent any more, else the libssh2 error (LIBSSH2_ERROR_BAD_USE when the channel changed,
/// LIBSSH2_ERROR_TIMEOUT at the time-out).
long flushPendingWrite(ChannelLock& lock);

/// Read-buffer size for a `bufferSize` setting: at least 1 byte, at most 16 MiB.
std::size_t effectiveBufferSize(std::uint64_t bufferSize);

enum class CloseMode {
    /// Close, wait for the peer's close (which sshd sends once the command has ended), free.
    WaitForPeer,
    /// Close and free without waiting for a command that may still run (after a time-out).
    WithoutWaiting,
};

/// How the command of a closed channel ended: an exit status, a signal name, or neither
/// (a time-out, a close the server never answered before its command ended, a malformed
/// exit signal).
struct ExitOutcome {
    std::optional<int> status;
    std::optional<std::string> signal;
};

/// The longest a close waits when the session has no time-out of its own.
inline constexpr double kCloseSecondsWithoutTimeout = 5.0;

/// The deadline of a close (or of a transfer's closing exchange) starting now: the session's
/// time-out, or kCloseSecondsWithoutTimeout.
double closeDeadline(LIBSSH2_SESSION* raw);

/// Waits a little (at most 100 ms) on the socket in libssh2's blocked directions, with the lock
/// held; false, without waiting, once `deadline` has passed.
bool waitBefore(LIBSSH2_SESSION* raw, int fd, double deadline);

/// Repeats a libssh2 call of a non-blocking session while it would block, waiting on the socket
/// with the lock held (closes run inside other operations), until `deadline`; its last result.
template <class Call>
int repeatUntil(LIBSSH2_SESSION* raw, int fd, double deadline, Call&& call) {
    for (;;) {
        const int rc = static_cast<int>(call());
        if (rc != LIBSSH2_ERROR_EAGAIN || !waitBefore(raw, fd, deadline)) return rc;
    }
}

/// Closes and frees the libssh2 channel and sets the type to closed; fills `outcome`. Never
/// waits longer than the session's time-out (or kCloseSecondsWithoutTimeout): a close the
/// server does not answer by then leaves the handle to libssh2 (freed with the session) with a
/// warning. When the server's side has ended, its close is awaited (briefly) before ours is
/// sent: some servers send the exit status after their end of file and drop it once the
/// client's close came. Without a live session handle the channel handle is only forgotten:
/// it belongs to the parked session, whose owner releases it with the session.
void closeChannelLocked(ChannelLock& lock, CloseMode mode, ExitOutcome* outcome = nullptr);

/// Gives up whatever job the channel's one slot holds before another starts: a shell with
/// closeShell, a command (another thread's, still running) without waiting for its end, any
/// other channel with a close that waits for the peer's.
void closeJob(TzSSHChannel& channel, ChannelLock& lock);

}  // namespace detail
}  // namespace tzssh
