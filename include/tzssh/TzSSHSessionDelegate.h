#pragma once

#include <optional>
#include <string>

#include <tzssh/ErrorInfo.h>
#include <tzssh/Export.h>

namespace tzssh {

class TzSSHSession;

/// Listener of a `TzSSHSession`, held weakly by the session. Every method has a default
/// that behaves as if the listener did not implement it.
class TZSSH_API TzSSHSessionDelegate {
public:
    virtual ~TzSSHSessionDelegate() = default;

    /// Called once per connect on the connecting thread, after the handshake and before the
    /// session counts as connected. `fingerprint` is made with the session's
    /// `fingerprintHash` (nullopt when none could be made). The known-hosts operations work
    /// here. Return false to refuse the host. Default: true. Runs without the session lock:
    /// it may use the session, but a `connect` of it from here (or from another thread while
    /// this runs) is refused, and a `disconnect` makes the running connect return false. An
    /// exception thrown here is caught and logged, and refuses the host (as for every method
    /// here: a throw never leaves the library's frames).
    virtual bool sessionShouldConnectToHostWithFingerprint(TzSSHSession& session,
                                                           const std::optional<std::string>& fingerprint);

    /// The server sent a disconnect message. Called on the thread whose library call read it,
    /// after that libssh2 call has returned and before the session disconnects itself.
    virtual void sessionDidDisconnectWithError(TzSSHSession& session, const ErrorInfo& error);

    /// One prompt of a keyboard-interactive login started without a responder. Called
    /// synchronously on the logging-in thread, from inside libssh2. The default returns
    /// nullopt, meaning "not implemented": the library then logs a warning and answers "".
    virtual std::optional<std::string> sessionKeyboardInteractiveRequest(TzSSHSession& session,
                                                                         const std::string& prompt);
};

}  // namespace tzssh
