/*
 * Implements the counted session lock and the guards that let go of it or switch libssh2's
 * blocking mode for one scope. They share the session's Connection, whose depth, epoch, mode and
 * handle they work on while its mutex is held. An operation takes a SessionLock first and builds a
 * BlockingMode or Released on it. Since a Released lets other threads in, epochs are compared
 * afterwards to see whether the connection is still the same.
 */
#include "core/SessionLock.h"

#include <atomic>

#include <tzssh/TzSSHSession.h>

#include "core/Listener.h"
#include "logging/Log.h"
#include "platform/ReadSource.h"

namespace tzssh::core {

// fetch_add returns the value before the addition, so the first epoch is 1; isParked relies on 0
// standing for no connection.
Epoch nextEpoch() noexcept {
    static std::atomic<Epoch> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void logListenerException(const char* what) noexcept {
    // Building the message can itself throw, which would end the process in a noexcept function.
    try {
        TZ_LOG_ERROR("An exception thrown by ", what, " was caught and ignored");
    } catch (...) {
    }
}

bool isBlocking(LIBSSH2_SESSION* session) noexcept {
    return !session || libssh2_session_get_blocking(session) != 0;
}

bool isHalfSent(LIBSSH2_SESSION* session) noexcept {
    return session && (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
}

int waitForTransport(LIBSSH2_SESSION* session, int fd, int milliseconds) noexcept {
    const int directions = session ? libssh2_session_block_directions(session) : 0;
    return platform::waitForSocket(fd, (directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0,
                                   (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0, milliseconds);
}

namespace {
void putInMode(LIBSSH2_SESSION* session, Mode mode) noexcept {
    if (session) libssh2_session_set_blocking(session, mode == Mode::Blocking ? 1 : 0);
}
}  // namespace

BlockingMode::BlockingMode(LIBSSH2_SESSION* session, Mode mode) noexcept : session_(session) {
    // Already in the wanted mode: changed_ stays false, so a nested guard's end leaves the outer
    // guard's mode alone.
    if (!session_ || isBlocking(session_) == (mode == Mode::Blocking)) return;
    previous_ = mode == Mode::Blocking ? Mode::NonBlocking : Mode::Blocking;
    putInMode(session_, mode);
    changed_ = true;
}

BlockingMode::BlockingMode(SessionLock& lock, Mode mode) noexcept : BlockingMode(lock.raw(), mode) {
    connection_ = &lock.connection();
    epoch_ = lock.epoch();
}

BlockingMode::~BlockingMode() {
    if (!changed_) return;
    // The raw-handle form has no connection_ and skips this test, hence its rule never to span a
    // release of the lock.
    if (connection_ && (connection_->epoch != epoch_ || connection_->handle.get() != session_)) return;
    putInMode(session_, previous_);
}

SessionLock::SessionLock(TzSSHSession& session) : session_(session), connection_(connectionOf(session)) {
    connection_.mutex.lock();
    ++connection_.lockDepth;
}

SessionLock::~SessionLock() {
    std::optional<ErrorInfo> pending;
    // Only the last level takes the record out, so an inner unlock never runs the listener in
    // mid-operation.
    if (connection_.lockDepth == 1 && connection_.pendingDisconnect) {
        pending = std::move(connection_.pendingDisconnect);
        connection_.pendingDisconnect.reset();
    }
    // Locked into a strong pointer while the mutex still guards the connection; the call itself
    // comes after the unlock.
    auto delegate = pending ? connection_.delegate.lock() : nullptr;
    --connection_.lockDepth;
    connection_.mutex.unlock();
    if (!pending) return;
    // The session may be on its way out (a lock taken by its destructor); then nobody listens.
    auto self = session_.weak_from_this().lock();
    if (!self) return;
    if (delegate) {
        callListener("sessionDidDisconnectWithError",
                     [&] { delegate->sessionDidDisconnectWithError(*self, *pending); });
    }
    callListener("the disconnect after the server's disconnect message", [&] { self->disconnect(); });
}

void SessionLock::setMode(Mode mode) {
    connection_.mode = mode;
    putInMode(raw(), mode);
}

void SessionLock::resumeLastingMode() { putInMode(raw(), connection_.mode); }

void SessionLock::noteShellOpened(Epoch epoch) {
    if (epoch != connection_.epoch) return;
    // The first shell of a new epoch restarts the count: two shells left from epoch 4 do not count
    // in epoch 5.
    if (connection_.openShellsEpoch != epoch) {
        connection_.openShellsEpoch = epoch;
        connection_.openShells = 0;
    }
    ++connection_.openShells;
}

void SessionLock::noteShellClosed(Epoch epoch) {
    if (epoch == connection_.openShellsEpoch && connection_.openShells > 0) --connection_.openShells;
}

void SessionLock::waitForTransport(int milliseconds) {
    // Handle, socket and directions are read before the release, since another thread may change
    // them during the wait.
    LIBSSH2_SESSION* session = raw();
    const int fd = socket();
    const int directions = session ? libssh2_session_block_directions(session) : 0;
    Released released(*this, Released::When::Outermost);
    platform::waitForSocket(fd, (directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0,
                            (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0, milliseconds);
}

SessionLock::Released::Released(SessionLock& lock, When when) : connection_(lock.connection()) {
    if (when == When::Outermost && !lock.isOutermost()) return;
    epoch_ = connection_.epoch;
    mode_ = isBlocking(connection_.handle.get()) ? Mode::Blocking : Mode::NonBlocking;
    if (mode_ == Mode::NonBlocking) ++connection_.nonBlockingWaits;
    depth_ = connection_.lockDepth;
    // Zeroed before the unlocks: after the last one the counter belongs to whichever thread locks
    // next.
    connection_.lockDepth = 0;
    for (int i = 0; i < depth_; ++i) connection_.mutex.unlock();
}

SessionLock::Released::~Released() {
    if (depth_ == 0) return;
    for (int i = 0; i < depth_; ++i) connection_.mutex.lock();
    connection_.lockDepth = depth_;
    if (mode_ == Mode::NonBlocking) --connection_.nonBlockingWaits;
    const Mode wanted = connection_.epoch == epoch_ ? mode_ : connection_.mode;
    if (LIBSSH2_SESSION* session = connection_.handle.get(); session && isBlocking(session) != (wanted == Mode::Blocking))
        putInMode(session, wanted);
}

}  // namespace tzssh::core
