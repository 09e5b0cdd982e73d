#pragma once

// What the session calls into forwarding.

namespace tzssh {
class TzSSHSession;
}

namespace tzssh::detail {

/// Closes the channels and listeners of every forward and tunnel that runs over `session`
/// while its transport still carries them, and lets their threads end. For
/// TzSSHSession::disconnect, right after it takes the session lock (before the shell, the SFTP
/// client and the handle go). Never blocks on another thread; waits at most about a second for
/// the server to confirm the closes. Idempotent.
void closeForwardingOf(TzSSHSession& session);

}  // namespace tzssh::detail
