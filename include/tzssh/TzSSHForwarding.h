#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <tzssh/ErrorCodes.h>
#include <tzssh/ErrorInfo.h>
#include <tzssh/Export.h>

namespace tzssh {

class TzSSHSession;
namespace detail { class ForwardPump; }

/// Local port forwarding (what `ssh -L` does): listens on a local address and carries every
/// accepted connection through a direct-tcpip channel of its own to a host and port as seen
/// from the server.
///
/// A background thread accepts and carries all connections of the forward at once; it takes
/// the session's lock only for its own libssh2 calls and restores the session's blocking mode
/// after each of them, so the session stays usable for commands, the shell and SFTP meanwhile.
/// End of file is passed on in each direction on its own (half-close). The forward stops when
/// `stop` is called, when the object is destroyed, when the session disconnects and when the
/// session's connection breaks (`lastError` then says why). Stopping closes the listening
/// socket, every accepted connection and every channel of the forward.
class TZSSH_API TzSSHLocalForward {
public:
    /// Starts forwarding `localAddress`:`localPort` to `remoteHost`:`remotePort`.
    /// `localAddress` nullopt listens on "127.0.0.1"; a name or an IPv6 literal ("::1") may be
    /// given (the first address it resolves to is bound). `localPort` 0 lets the system pick a
    /// free port (read it with `localPort()`). `remoteHost` is resolved by the server, so it
    /// may be a name only the server knows. The session must be connected and logged in; it is
    /// kept alive by the forward. Blocks only for resolving and binding the local address.
    /// Returns null on failure and fills `error` (codes 20, 21, 25), if given.
    static std::shared_ptr<TzSSHLocalForward> start(std::shared_ptr<TzSSHSession> session,
                                                    const std::optional<std::string>& localAddress, int localPort,
                                                    const std::string& remoteHost, int remotePort,
                                                    ErrorInfo* error = nullptr);
    /// Stops the forward (see `stop`).
    ~TzSSHLocalForward();
    TzSSHLocalForward(const TzSSHLocalForward&) = delete;
    TzSSHLocalForward& operator=(const TzSSHLocalForward&) = delete;

    /// Closes the listening socket (the port is free when this returns), every connection and
    /// every channel of the forward, and joins the forward's thread. Blocks until the channels
    /// are closed (one round trip to the server; a channel still being opened is waited for).
    /// Safe to call more than once and from any thread; called from a listener on the
    /// forward's own thread it only asks the thread to stop.
    void stop();
    /// True until the forward has stopped, for whatever reason.
    bool isRunning() const;
    /// Connections accepted and not yet closed.
    std::size_t connectionCount() const;
    /// Why the forward stopped by itself (codes 24, 26), or nullopt.
    std::optional<ErrorInfo> lastError() const;

    /// The address text the forward listens on, as given (or "127.0.0.1").
    std::string localAddress() const;
    /// The bound local port (the system's choice when 0 was given).
    int localPort() const;
    std::string remoteHost() const;
    int remotePort() const;
    std::shared_ptr<TzSSHSession> session() const;

private:
    TzSSHLocalForward() = default;
    std::shared_ptr<detail::ForwardPump> pump_;
    std::string localAddress_;
    int localPort_ = 0;
    std::string remoteHost_;
    int remotePort_ = 0;
};

/// Remote port forwarding (what `ssh -R` does): asks the server to listen on an address and
/// port (tcpip-forward) and carries each connection the server accepts there to a local host
/// and port, connected from this machine.
///
/// Threads, locking, half-close and stopping are as for `TzSSHLocalForward`; stopping also
/// cancels the server's listener (cancel-tcpip-forward).
class TZSSH_API TzSSHRemoteForward {
public:
    /// Asks the server to listen on `remoteAddress`:`remotePort` and starts forwarding to
    /// `localHost`:`localPort`. `remoteAddress` nullopt asks for "127.0.0.1" (which address a
    /// server really binds is its own policy, OpenSSH's GatewayPorts). `remotePort` 0 lets the
    /// server pick a port (read it with `remotePort()`). `localHost` is resolved here, once,
    /// and its addresses are tried in order for each connection. The session must be connected
    /// and logged in; it is kept alive by the forward. Blocks for the resolution and the
    /// server's answer. Returns null on failure and fills `error` (codes 20, 21, 22, 25).
    static std::shared_ptr<TzSSHRemoteForward> start(std::shared_ptr<TzSSHSession> session,
                                                     const std::optional<std::string>& remoteAddress, int remotePort,
                                                     const std::string& localHost, int localPort,
                                                     ErrorInfo* error = nullptr);
    /// Stops the forward (see `stop`).
    ~TzSSHRemoteForward();
    TzSSHRemoteForward(const TzSSHRemoteForward&) = delete;
    TzSSHRemoteForward& operator=(const TzSSHRemoteForward&) = delete;

    /// Cancels the server's listener, closes every connection and channel of the forward and
    /// joins its thread. The server stops listening once it has read the cancel request.
    /// Safe to call more than once and from any thread (see `TzSSHLocalForward::stop`).
    void stop();
    bool isRunning() const;
    /// Connections accepted from the server and not yet closed.
    std::size_t connectionCount() const;
    /// Why the forward stopped by itself (codes 24, 26), or nullopt.
    std::optional<ErrorInfo> lastError() const;

    /// The address text the server was asked to listen on.
    std::string remoteAddress() const;
    /// The port the server listens on (its choice when 0 was given).
    int remotePort() const;
    std::string localHost() const;
    int localPort() const;
    std::shared_ptr<TzSSHSession> session() const;

private:
    TzSSHRemoteForward() = default;
    std::shared_ptr<detail::ForwardPump> pump_;
    std::string remoteAddress_;
    int remotePort_ = 0;
    std::string localHost_;
    int localPort_ = 0;
};

/// Jump hosts (what `ssh -J` does): a session whose SSH connection runs through another,
/// already logged-in session.
class TZSSH_API TzSSHJumpHost {
public:
    /// Connects `session` to its own `host` and `port` through `jump`: the server of `jump`
    /// opens the TCP connection (a direct-tcpip channel, so the host name is resolved there)
    /// and `session`'s SSH transport runs over it. Everything after connect works as over a
    /// direct connection: login, commands, the shell, SCP, SFTP, known hosts (the host key is
    /// that of `session`'s server). A connected `session` is disconnected first.
    ///
    /// Blocks until connected. `timeout` bounds the SSH handshake as in
    /// `connectWithTimeout`; the wait for the jump server to reach the host is bounded by
    /// libssh2 (60 seconds). True when `session` is connected. `error`, if given, is filled
    /// when the tunnel cannot be made (codes 20, 23, 25); a failed handshake is logged as by
    /// `connectWithTimeout` and `error` gets `session`'s `lastConnectError`. Either way
    /// `session->lastConnectError()` says why afterwards.
    ///
    /// A background thread of the tunnel carries the bytes; it ends on its own once `session`
    /// disconnects (its socket closes) and keeps `jump` alive until then. When `jump`
    /// disconnects or its connection breaks, the tunnel closes and `session`'s operations fail
    /// as on a broken network. `jump` may go on being used for other work meanwhile.
    static bool connectSession(const std::shared_ptr<TzSSHSession>& session,
                               const std::shared_ptr<TzSSHSession>& jump,
                               std::optional<double> timeout = 10.0, ErrorInfo* error = nullptr);
};

}  // namespace tzssh
