#pragma once

// The session lock, its scoped release for waits, the blocking-mode guard and the transport
// helpers every libssh2 user of the library goes through.

#include <libssh2.h>

#include <memory>

#include "core/Connection.h"
#include "core/Epoch.h"

namespace tzssh {
class TzSSHSession;
}

namespace tzssh::core {

/// True when libssh2 calls on `session` wait (a null session counts as blocking).
bool isBlocking(LIBSSH2_SESSION* session) noexcept;

/// True when libssh2 has part of a packet on the wire: it sends nothing else before the same
/// call has finished it, so that call must be repeated before any other on the session.
bool isHalfSent(LIBSSH2_SESSION* session) noexcept;

/// Waits at most `milliseconds` (poll) for `fd` in the directions libssh2 reports `session`
/// blocked in; with none (or no session) it only waits. Takes no lock. poll()'s result.
int waitForTransport(LIBSSH2_SESSION* session, int fd, int milliseconds) noexcept;

class SessionLock;

/// Puts a session in `mode` for one scope and back into the mode it found at the end, for a
/// call whose mode differs from the one the session's job keeps (the forwarding pump's
/// non-blocking calls, a blocking request while a shell is open). Needs the session lock for
/// its whole life. A null session makes it do nothing.
///
/// The form with a raw handle is for scopes that never let go of the lock. The form with the
/// lock may span waits that let go of it (SessionLock::Released): at its end it puts the mode
/// back only when the connection is still the one it started on, so it never touches a handle
/// that a disconnect meanwhile parked (or freed).
class BlockingMode {
public:
    BlockingMode(LIBSSH2_SESSION* session, Mode mode) noexcept;
    BlockingMode(SessionLock& lock, Mode mode) noexcept;
    ~BlockingMode();
    BlockingMode(const BlockingMode&) = delete;
    BlockingMode& operator=(const BlockingMode&) = delete;

private:
    LIBSSH2_SESSION* session_;
    Connection* connection_ = nullptr;
    Epoch epoch_ = 0;
    bool changed_ = false;
    Mode previous_ = Mode::Blocking;
};

/// Holds a session's lock for one library operation; every access to a session's state and
/// every libssh2 call on its handles takes it. Recursive: a thread may take it again inside an
/// operation (the levels are counted).
///
/// When the outermost level of a thread is released and a server disconnect arrived meanwhile,
/// the listener's `sessionDidDisconnectWithError` runs and then the session disconnects, on
/// this thread, without the lock and outside any libssh2 call; whatever either throws is
/// caught and logged. A session on its way out (the lock taken by its destructor) tells nobody.
///
/// Lock order: a channel's own small mutex (which only guards which session it belongs to) is
/// taken and dropped before this one. Under it only leaf mutexes are taken (the SFTP client's
/// state, the pump registry, a pump's error record, the logger), never another session's lock.
/// No listener runs with it held but the keyboard-interactive request (called by libssh2 from
/// inside the login). docs/architecture.md has the whole picture.
///
/// Keeping a handle across operations (see core/Epoch.h):
///
///     core::SessionLock lock(session);
///     if (!lock.isCurrent(myEpoch)) myHandle.release();  // the old connection's: never touch it
///     LIBSSH2_SESSION* raw = lock.raw();                  // null when not connected
class SessionLock {
public:
    explicit SessionLock(TzSSHSession& session);
    explicit SessionLock(const std::shared_ptr<TzSSHSession>& session) : SessionLock(*session) {}
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    TzSSHSession& session() const { return session_; }
    Connection& connection() const { return connection_; }
    /// The live libssh2 handle, or null when not connected.
    LIBSSH2_SESSION* raw() const { return connection_.handle.get(); }
    /// The session socket, or -1.
    int socket() const { return connection_.socket.get(); }
    /// The current connection epoch.
    Epoch epoch() const { return connection_.epoch; }
    /// True when `epoch` is the current connection's: a handle taken then may be used.
    bool isCurrent(Epoch epoch) const { return connection_.epoch == epoch; }
    /// True when `epoch` is the parked connection's: its handles are still allocated, and every
    /// send and receive on them fails at once.
    bool isParked(Epoch epoch) const {
        return epoch != 0 && connection_.parked && connection_.parkedEpoch == epoch;
    }
    /// True when this is the thread's only level of the lock.
    bool isOutermost() const { return connection_.lockDepth == 1; }

    /// A shell started on the connection of `epoch`, or one of them ended. Only the current
    /// connection's shells count.
    void noteShellOpened(Epoch epoch);
    void noteShellClosed(Epoch epoch);
    /// True when a shell is open on the current connection.
    bool isShellOpen() const {
        return connection_.openShellsEpoch == connection_.epoch && connection_.openShells > 0;
    }
    /// True when the live handle is non-blocking while no thread of the library waits in that
    /// mode: a shell keeps it so, or the caller set it through the raw handle.
    bool isLeftNonBlocking() const { return !isBlocking(raw()) && connection_.nonBlockingWaits == 0; }

    /// Changes the mode the session's job keeps (a shell or a command's read loop starting or
    /// ending) and puts the live handle into it.
    void setMode(Mode mode);

    /// Puts the live handle into the mode the session's job keeps, for a thread that gives up
    /// after a wait because another thread took its job over meanwhile: the mode it waited in
    /// (which `Released` put back) is no longer anybody's.
    void resumeLastingMode();

    /// Waits for the session socket in the directions libssh2 is blocked in, at most
    /// `milliseconds`, with the lock released meanwhile when this is the thread's only level (a
    /// nested hold keeps it: the outer operation's state must not change under it).
    void waitForTransport(int milliseconds);

    class Released;

private:
    TzSSHSession& session_;
    Connection& connection_;
};

/// Lets go of the session lock for one scope and takes it again at the end, with as many levels
/// as the thread held; then the blocking mode the handle had when the lock was let go of is put
/// back, since another thread may have changed it meanwhile (a thread never goes on in a mode
/// it did not set). When the connection changed meanwhile, the new handle gets the session's
/// lasting mode (`Connection::mode`) instead. Anything may happen while the lock is away:
/// another thread may close the channel or disconnect, so check your object (its epoch, its
/// channel) before the next libssh2 call.
class SessionLock::Released {
public:
    enum class When {
        Always,     ///< every level the thread holds (a listener call: it must never see the lock held)
        Outermost,  ///< only when the thread holds one level; else nothing is released (a wait)
    };
    explicit Released(SessionLock& lock, When when = When::Always);
    ~Released();
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;

    /// True when the lock was let go of.
    bool released() const { return depth_ > 0; }

private:
    Connection& connection_;
    int depth_ = 0;
    Epoch epoch_ = 0;
    Mode mode_ = Mode::Blocking;
};

}  // namespace tzssh::core
