#pragma once

// Private state of a TzSSHSession, shared with the channel, SFTP and forwarding code.

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libssh2.h>

#include <tzssh/TzSSHHostKeyPolicy.h>
#include <tzssh/TzSSHSession.h>

#include "core/Connection.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "core/SessionLock.h"
#include "session/Keepalive.h"

namespace tzssh::detail {

struct JumpRoute;
class KeepaliveTimer;

/// Every field is guarded by the session lock (core::SessionLock), `connected` and
/// `lastReceive` excepted (atomics: read without it).
struct SessionState : core::Connection {
    std::atomic<bool> connected{false};
    std::optional<std::string> host;
    long port = 22;
    std::optional<std::string> username;
    HostKeyHashType fingerprintHash = HostKeyHashMD5;
    std::optional<std::string> banner;
    core::AgentHandle agent;
    // The server's method list for `user` on the connection of `epoch`. Every further "none"
    // request to get it counts against sshd's MaxAuthTries, so it is asked once and again only
    // when a failed attempt may have changed it (`stale`: a partial success names new methods).
    struct MethodList {
        core::Epoch epoch = 0;
        std::string user;
        std::vector<std::string> methods;
        bool stale = false;
    };
    std::optional<MethodList> methodList;
    KeyboardInteractiveBlock kbAuthenticationBlock;
    // The session's own channel and SFTP client: held strongly while the caller holds the
    // session (so `channel()` gives the same object until disconnect), only weakly once the
    // caller has let go of it (`released`): they hold the session, and strong references both
    // ways kept all three, and the connection, alive for ever.
    std::shared_ptr<TzSSHChannel> channel;
    std::shared_ptr<TzSFTP> sftp;
    std::weak_ptr<TzSSHChannel> knownChannel;
    std::weak_ptr<TzSFTP> knownSftp;
    // Every client that made an SFTP handle on this session (`TzSFTP::create`'s too): disconnect
    // frees their handles of the connection it parks (detail::releaseParkedSftp).
    std::vector<std::weak_ptr<TzSFTP>> sftpClients;
    bool released = false;
    std::shared_ptr<TzSSHHostConfig> hostConfig;

    std::optional<std::string> hostKeyPreferenceFile;
    TzSSHHostKeyPolicy hostKeyPolicy;
    // The policy let a changed host key pass (HostKeyCheckOff): no secret goes to this server.
    bool hostKeyChanged = false;
    int keepaliveInterval = 0;
    int keepaliveCountMax = 3;
    // When the server last sent anything (platform::now()), written by the receive hook.
    std::atomic<double> lastReceive{0.0};
    // The receive hook's: the last read found the socket empty, so the next data answers a wait.
    bool socketDrained = true;
    // While a connect runs; a second one (from the listener, or another thread meanwhile) is refused.
    bool connecting = false;
    // The end (platform::now()) of a handshake's or a disconnect's time, 0 when none runs: the
    // hooks fail every read and write after it and bound each of libssh2's waits by what is
    // left, since libssh2 bounds each wait only (and never waits while a banner's bytes come).
    double transportDeadline = 0.0;
    // When (time(NULL)) the one libssh2 call under that deadline began, if known (the handshake).
    std::optional<std::time_t> transportCallEntry;
    // While disconnect runs: failures of the transport are its own doing, nothing to report.
    bool closing = false;
    // Set by cancel (without the lock) until the next connect.
    std::atomic<bool> cancelled{false};
    // A leaf guard of `socket` against its change while cancel shuts it down: cancel cannot wait
    // for the session lock, which a blocking call holds. Every change of `socket` takes it.
    std::mutex socketGuard;
    // The background keepalive's: bytes the idle session had waiting unread at the last look
    // (-1: not known, libssh2 read since).
    int idlePendingBytes = -1;
    bool backgroundKeepalive = false;
    std::unique_ptr<KeepaliveTimer> keepaliveTimer;

    // From the configured initialiser: connect's time-out and the jump hosts to connect through.
    std::optional<double> configuredConnectTimeout;
    std::shared_ptr<const JumpRoute> jumpRoute;
    JumpHostLoginBlock jumpHostLoginBlock;
    // The logged-in jump hosts of the current connection, first hop first.
    std::vector<std::shared_ptr<TzSSHSession>> jumpSessions;

    // Why the last connect failed (lastConnectError; lastError while there is no handle).
    std::optional<ErrorInfo> connectError;
    // The server's first bytes while the handshake runs (the receive hook adds them), so that a
    // failed handshake can say which algorithm list had no match.
    bool capturingHandshake = false;
    std::string handshakeBytes;
};

}  // namespace tzssh::detail

namespace tzssh {

detail::SessionState& detail_state(TzSSHSession& session);

namespace detail {

/// Runs the SSH part of connect (handle, handshake, fingerprint, listener) on the socket
/// already stored in the session's state.
bool startTransport(TzSSHSession& session, double timeoutSeconds);

/// Connects the session over an already connected stream socket (a socketpair carried
/// through another session, say) instead of resolving and dialing. The session owns `fd`
/// from here on, also on failure.
bool connectOverSocket(TzSSHSession& session, core::FileDescriptor fd, std::optional<double> timeout);

/// A connect record of `code` (TzSSHConnectError) with the session's "host" and "port".
ErrorInfo connectError(TzSSHSession& session, long code, std::optional<std::string> reason = std::nullopt);
/// A connect record carrying libssh2's reason on `raw` (its "libssh2Code" and "libssh2Message").
ErrorInfo connectError(TzSSHSession& session, long code, LIBSSH2_SESSION* raw);
/// Keeps `error` as the reason the connect under way failed; false, for `return connectFailed(...)`.
bool connectFailed(TzSSHSession& session, ErrorInfo error);

/// Notes a client that has just made an SFTP handle on the session (under the session lock).
void noteSftpClient(SessionState& state, const std::weak_ptr<TzSFTP>& client);

/// Changes the session's socket (closing the one it had) under the guard `cancel` takes.
void replaceSocket(SessionState& state, core::FileDescriptor fd);
/// After a cancel: logs it, disconnects and keeps the cancelled record as the connect's; true.
/// False (nothing done) when there was no cancel.
bool cancelledConnect(TzSSHSession& session);


}  // namespace detail
}  // namespace tzssh
