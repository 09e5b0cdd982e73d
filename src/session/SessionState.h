#pragma once

// Private state of a TzSSHSession, shared with the channel and SFTP code.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libssh2.h>

#include <tzssh/TzSSHSession.h>

namespace tzssh::detail {

struct JumpRoute;

struct SessionState {
    // Serialises every libssh2 call on this session's handles and guards the fields below.
    // Recursive: library operations nest (disconnect closes the shell, which closes the channel).
    mutable std::recursive_mutex mutex;
    int lockDepth = 0;
    // A server disconnect seen inside a libssh2 call, handled once the outermost lock is released.
    std::optional<ErrorInfo> pendingDisconnect;

    std::atomic<bool> connected{false};
    std::weak_ptr<TzSSHSessionDelegate> delegate;
    std::optional<std::string> host;
    long port = 22;
    std::optional<std::string> username;
    HostKeyHashType fingerprintHash = HostKeyHashMD5;
    std::optional<std::string> banner;
    LIBSSH2_SESSION* session = nullptr;
    // Counts the libssh2 handles this session has made: tells a handle from a later one that
    // happens to get the same address.
    std::uint64_t generation = 0;
    int socket = -1;
    LIBSSH2_AGENT* agent = nullptr;
    KeyboardInteractiveBlock kbAuthenticationBlock;
    std::shared_ptr<TzSSHChannel> channel;
    std::shared_ptr<TzSFTP> sftp;
    LIBSSH2_SESSION* sessionToFree = nullptr;
    std::shared_ptr<TzSSHHostConfig> hostConfig;

    std::optional<std::string> hostKeyPreferenceFile;
    int keepaliveInterval = 0;
    int keepaliveCountMax = 3;
    // When the server last sent anything (platform::now()), written by the receive hook.
    std::atomic<double> lastReceive{0.0};

    // From the configured initialiser: connect's time-out and the jump hosts to connect through.
    std::optional<double> configuredConnectTimeout;
    std::shared_ptr<const JumpRoute> jumpRoute;
    JumpHostLoginBlock jumpHostLoginBlock;
    // The logged-in jump hosts of the current connection, first hop first.
    std::vector<std::shared_ptr<TzSSHSession>> jumpSessions;
};

}  // namespace tzssh::detail

namespace tzssh {

detail::SessionState& detail_state(TzSSHSession& session);

namespace detail {

/// Holds the session's lock for one library operation. When the outermost lock of a thread is
/// released and a server disconnect arrived meanwhile, the listener is told and the session
/// disconnects, outside of any libssh2 call and without the lock held.
class SessionLock {
public:
    explicit SessionLock(TzSSHSession& session);
    explicit SessionLock(const std::shared_ptr<TzSSHSession>& session) : SessionLock(*session) {}
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

private:
    TzSSHSession& session_;
    SessionState& state_;
};

/// Runs the SSH part of connect (handle, handshake, fingerprint, listener) on the socket
/// already stored in the session's state.
bool startTransport(TzSSHSession& session, double timeoutSeconds);

/// Connects the session over an already connected stream socket (a socketpair carried
/// through another session, say) instead of resolving and dialing. The session owns `fd`
/// from here on, also on failure.
bool connectOverSocket(TzSSHSession& session, int fd, std::optional<double> timeout);

/// Puts the host-key types that `hostKeyPreferenceFile` lists for this host first in
/// libssh2's preference (before the handshake).
void applyHostKeyPreference(SessionState& state);

/// Copies libssh2's last error at once, before another call overwrites it.
ErrorInfo lastErrorOf(LIBSSH2_SESSION* session);

}  // namespace detail
}  // namespace tzssh
