// The channel lock, the protocol of a pending write and the close of a channel.

#include <tzssh/TzSSHChannel.h>

#include <algorithm>
#include <cmath>

#include <tzssh/TzSSHSession.h>

#include "channel/ChannelState.h"
#include "core/Handles.h"
#include "core/Limits.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/ReadSource.h"

namespace tzssh {

namespace detail {

ChannelLock::ChannelLock(TzSSHChannel& channel) : state_(detail_state(channel)) {
    {
        std::lock_guard guard(state_.sessionMutex);
        session_ = state_.session;
    }
    if (session_) {
        sessionLock_.emplace(*session_);
    } else {
        orphanLock_ = std::unique_lock(state_.orphanMutex);
    }
    dropIfStale();
}

void ChannelLock::dropIfStale() {
    if (!state_.channel || !sessionLock_ || sessionLock_->isCurrent(state_.epoch)) return;
    TZ_LOG_WARN("Channel dropped: its SSH connection has been closed");
    if (state_.source) {
        state_.source->cancel();
        state_.source.reset();
    }
    forgetChannel(*this);
}

ChannelLock::~ChannelLock() = default;

LIBSSH2_SESSION* ChannelLock::rawSession() const { return sessionLock_ ? sessionLock_->raw() : nullptr; }

int ChannelLock::socket() const { return sessionLock_ ? sessionLock_->socket() : -1; }

core::Epoch ChannelLock::epoch() const { return sessionLock_ ? sessionLock_->epoch() : 0; }

void ChannelLock::setMode(core::Mode mode) {
    if (sessionLock_) sessionLock_->setMode(mode);
}

void ChannelLock::adoptChannel(LIBSSH2_CHANNEL* channel) {
    state_.channel.release();
    state_.channel.reset(channel);
    state_.epoch = epoch();
    ++state_.generation;
}

void ChannelLock::noteShellOpened() {
    if (!sessionLock_ || state_.shellCounted) return;
    sessionLock_->noteShellOpened(state_.epoch);
    state_.shellCounted = true;
}

void ChannelLock::noteShellClosed() {
    if (!state_.shellCounted) return;
    state_.shellCounted = false;
    if (sessionLock_) sessionLock_->noteShellClosed(state_.epoch);
}

void ChannelLock::waitSocket(int milliseconds) {
    if (!sessionLock_) {
        platform::waitForSocket(-1, false, false, milliseconds);
        return;
    }
    const auto generation = state_.generation;
    // Lets the shell reader and other threads in while this one only waits.
    sessionLock_->waitForTransport(milliseconds);
    settleAfterRelease(generation);
}

void ChannelLock::withoutLock(const std::function<void()>& call) {
    if (!sessionLock_) return call();
    const auto generation = state_.generation;
    {
        core::SessionLock::Released released(*sessionLock_, core::SessionLock::Released::When::Outermost);
        call();
    }
    settleAfterRelease(generation);
}

void ChannelLock::settleAfterRelease(std::uint64_t generation) {
    // Another thread took the channel's slot meanwhile (closed it, or started its own job):
    // this thread's job is over and leaves the session as the other one left it.
    if (state_.generation != generation) sessionLock_->resumeLastingMode();
    dropIfStale();
}

void ChannelLock::waitSocketBefore(double deadline, int milliseconds) {
    const double left = std::ceil((deadline - platform::now()) * 1000.0);
    waitSocket(static_cast<int>(std::clamp(left, 1.0, static_cast<double>(milliseconds))));
}

void forgetChannel(ChannelLock& lock) {
    auto& s = lock.state();
    lock.noteShellClosed();
    s.channel.release();
    s.type = TzSSHChannelTypeClosed;
    ++s.generation;
    s.shellRequestPending = false;
    s.pendingWrite.reset();
    s.completedWrites.clear();
}

long completePendingWrite(TzSSHChannel::State& state, LIBSSH2_SESSION* session) {
    if (!state.pendingWrite) return 0;
    if (!state.channel || !session) {
        state.pendingWrite.reset();
        return 0;
    }
    auto& pending = *state.pendingWrite;
    const long rc = static_cast<long>(libssh2_channel_write_ex(
        state.channel.get(), 0, reinterpret_cast<const char*>(pending.bytes.data()), pending.bytes.size()));
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        pending.halfSent = core::isHalfSent(session);
        return rc;
    }
    if (!pending.abandoned) state.completedWrites[pending.ticket] = rc;
    state.pendingWrite.reset();
    return rc;
}

long flushPendingWrite(ChannelLock& lock) {
    auto& s = lock.state();
    const auto generation = s.generation;
    // A server that stopped reading holds the rest of the packet: the session's time-out is
    // the bound, as for every other blocking call (none set: wait, as they do).
    const long timeout = lock.rawSession() ? libssh2_session_get_timeout(lock.rawSession()) : 0;
    const double deadline = timeout > 0 ? platform::now() + static_cast<double>(timeout) / 1000.0 : kNoDeadline;
    while (s.pendingWrite && s.pendingWrite->halfSent) {
        const long rc = completePendingWrite(s, lock.rawSession());
        if (rc != LIBSSH2_ERROR_EAGAIN) return rc < 0 ? rc : 0;
        if (platform::now() >= deadline) return LIBSSH2_ERROR_TIMEOUT;
        lock.waitSocketBefore(deadline);
        if (s.generation != generation) return LIBSSH2_ERROR_BAD_USE;
    }
    return 0;
}

double closeDeadline(LIBSSH2_SESSION* raw) {
    const long milliseconds = libssh2_session_get_timeout(raw);
    return platform::now() +
           (milliseconds > 0 ? static_cast<double>(milliseconds) / 1000.0 : kCloseSecondsWithoutTimeout);
}

bool waitBefore(LIBSSH2_SESSION* raw, int fd, double deadline) {
    const double left = deadline - platform::now();
    if (left <= 0) return false;
    core::waitForTransport(raw, fd, std::clamp(static_cast<int>(left * 1000.0) + 1, 1, 100));
    return true;
}

std::size_t effectiveBufferSize(std::uint64_t bufferSize) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(bufferSize, 1, core::kLargestChannelBuffer));
}

namespace {

// How long the server's own close is awaited after its end of file before ours is sent.
constexpr double kPeerCloseGraceSeconds = 2.0;

// Closes a channel whose command may still run, without waiting for it to end. sshd answers a
// close only once the command has ended, but libssh2 lets go of a closed channel as soon as
// any packet follows the close: so the server is given something to answer at once, a
// throwaway channel that is opened and closed again. The lock stays held throughout: a
// channel open is session-wide state in libssh2 that no other thread may step into.
// Returns false when the server did not answer within the grace time (stopped or gone).
bool closeWithoutWaiting(ChannelLock& lock, LIBSSH2_SESSION* raw, LIBSSH2_CHANNEL* channel) {
    core::ChannelHandle ping;
    bool opening = false;
    int rc;
    {
        core::BlockingMode nonBlocking(raw, core::Mode::NonBlocking);
        const double until = platform::now() + 1.0;
        for (;;) {
            rc = libssh2_channel_close(channel);
            if (rc != LIBSSH2_ERROR_EAGAIN || platform::now() > until) break;
            if (ping) {
                if (libssh2_channel_close(ping.get()) != LIBSSH2_ERROR_EAGAIN) ping.close();
            } else {
                // Repeated with the same arguments while it would block; a refused open is an answer too.
                ping.reset(libssh2_channel_open_ex(raw, "session", 7, LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                                   LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0));
                opening = !ping && libssh2_session_last_errno(raw) == LIBSSH2_ERROR_EAGAIN;
            }
            core::waitForTransport(raw, lock.socket(), 100);
        }
    }
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        // No answer within the grace time: the server is not answering at all. Blocking calls
        // now would wait for it without end (or for the whole session time-out, call after
        // call); the channels are left to libssh2, which frees them with the session.
        ping.release();
        return false;
    }
    // The throwaway channel is finished the same way, within a grace time of its own: a server
    // that answers opens but never a close must not keep the caller either.
    core::BlockingMode nonBlocking(raw, core::Mode::NonBlocking);
    const double until = platform::now() + 1.0;
    while (opening && !ping && platform::now() <= until) {
        ping.reset(libssh2_channel_open_ex(raw, "session", 7, LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                           LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0));
        opening = !ping && libssh2_session_last_errno(raw) == LIBSSH2_ERROR_EAGAIN;
        if (opening) core::waitForTransport(raw, lock.socket(), 100);
    }
    if (ping) {
        if (repeatUntil(raw, lock.socket(), until, [&] { return libssh2_channel_close(ping.get()); }) ==
            LIBSSH2_ERROR_EAGAIN)
            ping.release();
        else
            ping.close();
    }
    return true;
}

}  // namespace

namespace {

// Closes, waits for the server's close and reports whether it came within the bound.
bool closeAndWait(LIBSSH2_SESSION* raw, int fd, LIBSSH2_CHANNEL* channel) {
    core::BlockingMode nonBlocking(raw, core::Mode::NonBlocking);
    const double deadline = closeDeadline(raw);
    if (libssh2_channel_eof(channel) == 1) {
        const int rc = repeatUntil(raw, fd, std::min(deadline, platform::now() + kPeerCloseGraceSeconds),
                                   [&] { return libssh2_channel_wait_closed(channel); });
        if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN) return true;  // a broken transport answers nothing more
    }
    int rc = repeatUntil(raw, fd, deadline, [&] { return libssh2_channel_close(channel); });
    // libssh2 waits for the server's close only once ours is out and the server's EOF came.
    if (rc == 0) rc = repeatUntil(raw, fd, deadline, [&] { return libssh2_channel_wait_closed(channel); });
    return rc != LIBSSH2_ERROR_EAGAIN;
}

// The exit status or signal libssh2 kept for the channel. A signal whose name libssh2 could
// not take from the packet (its length field exceeds the bytes sent) reads as empty, thanks to
// the session's allocator (core::newLibssh2Session): it is dropped, status and all.
void readOutcome(LIBSSH2_SESSION* raw, LIBSSH2_CHANNEL* channel, bool statusArrived, ExitOutcome& outcome) {
    outcome = {};
    core::Libssh2Memory<char> name(raw);
    std::size_t length = 0;
    if (libssh2_channel_get_exit_signal(channel, name.out(), &length, nullptr, nullptr, nullptr, nullptr) == 0 &&
        name.get()) {
        if (length == 0 || std::string_view(name.get(), length).find('\0') != std::string_view::npos) {
            TZ_LOG_WARN("The server sent a malformed exit signal; it is ignored");
            return;
        }
        outcome.signal = std::string(name.get(), length);
        return;
    }
    if (statusArrived) outcome.status = libssh2_channel_get_exit_status(channel);
}

}  // namespace

void closeChannelLocked(ChannelLock& lock, CloseMode mode, ExitOutcome* outcome) {
    auto& s = lock.state();
    LIBSSH2_SESSION* raw = lock.rawSession();
    lock.setMode(core::Mode::Blocking);
    if (!s.channel) return;
    LIBSSH2_CHANNEL* channel = s.channel.get();
    if (raw) {
        // libssh2 must finish a half-sent write before it can send the close; a write that
        // only waits for window space is dropped with the channel.
        if (s.pendingWrite && s.pendingWrite->halfSent) completePendingWrite(s, raw);
        s.pendingWrite.reset();
        const bool ended = libssh2_channel_eof(channel) == 1;
        const bool answered = mode == CloseMode::WithoutWaiting ? closeWithoutWaiting(lock, raw, channel)
                                                                : closeAndWait(raw, lock.socket(), channel);
        if (!answered) TZ_LOG_WARN("The server did not answer the channel's close; leaving the channel to libssh2");
        // A status can only be told from a missing one (libssh2 reads both as 0) once the
        // server has ended its side or answered the close.
        if (outcome) readOutcome(raw, channel, answered ? mode == CloseMode::WaitForPeer : ended, *outcome);
        if (answered) s.channel.close();
    }
    // Unfreed here the handle belongs to the (parked) session, whose owner releases it with the session.
    forgetChannel(lock);
}

}  // namespace detail

}  // namespace tzssh
