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
    FileDescriptor socket;
    Epoch epoch = nextEpoch();
    // The mode the running job wants (a shell or a command's read loop: non-blocking; else
    // blocking), which a scope that let go of the lock puts back when it takes the lock again.
    Mode mode = Mode::Blocking;
};

/// The core part of a session's state (defined with the session).
Connection& connectionOf(TzSSHSession& session);

}  // namespace tzssh::core
