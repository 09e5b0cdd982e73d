#pragma once

// The part of a session's state that the core looks after: the lock, the libssh2 handles,
// the socket, the connection epoch and the lasting blocking mode. TzSSHSession's private state
// (session/SessionState.h) extends it.

#include <memory>
#include <mutex>
#include <optional>

#include <tzssh/ErrorInfo.h>
#include <tzssh/TzSSHSessionDelegate.h>

#include "core/Epoch.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"

namespace tzssh {
class TzSSHSession;
}

namespace tzssh::core {

/// Whether libssh2 calls on a session wait (blocking) or answer LIBSSH2_ERROR_EAGAIN.
enum class Mode { Blocking, NonBlocking };

struct Connection {
    // Serialises every libssh2 call on the session's handles and guards every field of the
    // session's state. Recursive: library operations nest (disconnect closes the shell, which
    // closes the channel). Taken only through SessionLock, which counts the levels.
    mutable std::recursive_mutex mutex;
    int lockDepth = 0;
    // A server disconnect seen inside a libssh2 call, handled once the outermost lock is released.
    std::optional<ErrorInfo> pendingDisconnect;
    std::weak_ptr<TzSSHSessionDelegate> delegate;

    LiveSession handle;
    ParkedSession parked;
    // The epoch `parked` had while it was live (0: none, or a handle someone set).
    Epoch parkedEpoch = 0;
    FileDescriptor socket;
    Epoch epoch = nextEpoch();
    // The mode the session keeps between operations (non-blocking while a shell is open, else
    // blocking). A scope that let go of the lock puts back the mode it left the handle in.
    Mode mode = Mode::Blocking;
    // Shells open on the connection of `openShellsEpoch` (SFTP operations are refused while
    // one is); a count of an earlier connection counts for nothing.
    int openShells = 0;
    Epoch openShellsEpoch = 0;
    // Threads that let go of the lock to wait while the handle is non-blocking (a command's
    // read loop): a non-blocking handle is theirs then, not the caller's own setting.
    int nonBlockingWaits = 0;
};

/// The core part of a session's state (defined with the session).
Connection& connectionOf(TzSSHSession& session);

}  // namespace tzssh::core
