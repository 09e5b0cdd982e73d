#include <tzssh/TzSSHSession.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include <tzssh/TzSFTP.h>
#include <tzssh/TzSSHForwarding.h>
#include <tzssh/TzSSHChannel.h>
#include <tzssh/TzSSHHostConfig.h>

#include "config/Route.h"
#include "core/Errors.h"
#include "core/Listener.h"
#include "core/SessionLock.h"
#include "forwarding/Hooks.h"
#include "sftp/Hooks.h"
#include "logging/Log.h"
#include "platform/Base64.h"
#include "platform/Clock.h"
#include "platform/Net.h"
#include "platform/Utf8.h"
#include "hostkeys/Verification.h"
#include "session/AlgorithmMismatch.h"
#include "session/HostName.h"
#include "session/Keepalive.h"
#include "session/SessionState.h"

namespace tzssh {

detail::SessionState& detail_state(TzSSHSession& session) { return *session.state_; }

core::Connection& core::connectionOf(TzSSHSession& session) { return detail_state(session); }

namespace {

// libssh2 calls this from inside whichever call read the server's disconnect message, with the
// session lock held; the listener and disconnect run when that lock is released.
void disconnectCallback(LIBSSH2_SESSION*, int reason, const char* message, int messageLength, const char* language,
                        int languageLength, void** abstract) {
    auto* session = static_cast<TzSSHSession*>(*abstract);
    if (!session) return;
    auto record = core::disconnectError(reason, message, messageLength, language, languageLength);
    TZ_LOG_INFO("The server disconnected (reason ", reason, "): ", detail::fromPeer(record.description));
    detail_state(*session).pendingDisconnect = std::move(record);
}

// libssh2 waits after a would-block as long as its time-out: no longer than the deadline has left.
// libssh2 1.10 counts its time-out from the blocking call's entry, on time(NULL), and fails at
// once when more whole seconds have passed than it allows: within one call of known entry (the
// handshake) the time-out is what passed by that count plus what is left, so the call neither
// fails early nor waits past the deadline.
void boundNextWait(detail::SessionState& s, double left) {
    if (left <= 0) return;
    long ms = std::max(1L, static_cast<long>(std::ceil(left * 1000.0)));
    if (s.transportCallEntry) {
        ms += 1000L * static_cast<long>(std::max<std::time_t>(0, std::time(nullptr) - *s.transportCallEntry));
        libssh2_session_set_timeout(s.handle.get(), ms);
        return;
    }
    const long current = libssh2_session_get_timeout(s.handle.get());
    if (current <= 0 || current > ms) libssh2_session_set_timeout(s.handle.get(), ms);
}

// libssh2's receive hook: plain recv, plus the bookkeeping for dead-peer detection, the
// deadline of a handshake or disconnect and a re-armed quick ACK (Linux turns it off again
// after a while, delaying small answers). Runs inside libssh2 calls, with the session lock held.
ssize_t receiveHook(libssh2_socket_t fd, void* buffer, size_t length, int flags, void** abstract) {
    auto* session = static_cast<TzSSHSession*>(*abstract);
    auto& s = detail_state(*session);
    double left = 0;
    if (s.transportDeadline > 0) {
        left = s.transportDeadline - platform::now();
        if (left <= 0) return -ETIMEDOUT;
    }
    ssize_t n = ::recv(fd, buffer, length, flags);
    const int error = errno;
    if (n > 0) {
        s.lastReceive.store(platform::now(), std::memory_order_relaxed);
        s.idlePendingBytes = -1;
        if (s.capturingHandshake && s.handshakeBytes.size() < detail::kHandshakeCaptureLimit) {
            const std::size_t room = detail::kHandshakeCaptureLimit - s.handshakeBytes.size();
            s.handshakeBytes.append(static_cast<const char*>(buffer), std::min(static_cast<std::size_t>(n), room));
        }
        // Only for the first small read after a wait: that is the request/answer traffic that
        // delayed ACKs slow down. Bulk transfers, and a server that streams byte-sized reads
        // (libssh2 reads a banner one byte per call), would only cost both sides CPU.
        if (std::exchange(s.socketDrained, false) && n < 4096) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        }
        return n;
    }
    if (n == 0) {
        detail::noteTransportLost(s, "The server closed the connection");
        return 0;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
        s.socketDrained = true;
        boundNextWait(s, left);
        if (s.keepaliveInterval > 0) {
            const double silence = platform::now() - s.lastReceive.load(std::memory_order_relaxed);
            if (silence > static_cast<double>(s.keepaliveInterval) * std::max(1, s.keepaliveCountMax)) {
                detail::noteTransportLost(
                    s, "The server sent nothing for " + std::to_string(static_cast<int>(silence)) + " seconds");
                return -ETIMEDOUT;
            }
        }
    } else if (error != EINTR) {
        detail::noteTransportLost(s, std::strerror(error));
    }
    return -error;
}

// libssh2's send hook: plain send (MSG_NOSIGNAL comes with libssh2's flags), the deadline as
// for reads, and a failure of the transport noted. Runs inside libssh2 calls, with the lock held.
ssize_t sendHook(libssh2_socket_t fd, const void* buffer, size_t length, int flags, void** abstract) {
    auto& s = detail_state(*static_cast<TzSSHSession*>(*abstract));
    double left = 0;
    if (s.transportDeadline > 0) {
        left = s.transportDeadline - platform::now();
        if (left <= 0) return -ETIMEDOUT;
    }
    const ssize_t n = ::send(fd, buffer, length, flags);
    if (n >= 0) return n;
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        boundNextWait(s, left);
    } else if (error != EINTR) {
        detail::noteTransportLost(s, std::strerror(error));
    }
    return -error;
}

// One connect at a time per session. The listener runs without the lock, so it (or another
// thread meanwhile) could connect again and leak the outer connect's handle and socket.
class ConnectAttempt {
public:
    explicit ConnectAttempt(TzSSHSession& session) : session_(session) {
        core::SessionLock lock(session_);
        auto& s = detail_state(session_);
        if (s.connecting) {
            TZ_LOG_ERROR("Connect refused: the session is connecting already");
            return;
        }
        s.connecting = true;
        s.cancelled = false;  // a cancel reaches the calls that run when it is made
        owner_ = true;
    }
    ~ConnectAttempt() {
        if (!owner_) return;
        core::SessionLock lock(session_);
        detail_state(session_).connecting = false;
    }
    ConnectAttempt(const ConnectAttempt&) = delete;
    ConnectAttempt& operator=(const ConnectAttempt&) = delete;
    bool refused() const { return !owner_; }

private:
    TzSSHSession& session_;
    bool owner_ = false;
};

bool initializeLibrary() {
    static std::once_flag once;
    bool failedNow = false;
    std::call_once(once, [&] {
        if (libssh2_init(0) != 0) {
            TZ_LOG_ERROR("libssh2 initialization failed");
            failedNow = true;
        }
        TZ_LOG_VERBOSE("libssh2 (v", libssh2_version(0), ") initialized");
    });
    // Only the connect that ran the initialisation fails; later ones go on.
    return !failedNow;
}

}  // namespace

namespace detail {

ErrorInfo connectError(TzSSHSession& session, long code, std::optional<std::string> reason) {
    core::SessionLock lock(session);
    auto& s = detail_state(session);
    ErrorInfo error = core::error(code, std::nullopt, std::move(reason));
    error.userInfo["host"] = s.host.value_or("");
    error.userInfo["port"] = std::to_string(s.port);
    return error;
}

ErrorInfo connectError(TzSSHSession& session, long code, LIBSSH2_SESSION* raw) {
    const ErrorInfo cause = core::lastLibssh2Error(raw);
    ErrorInfo error = connectError(session, code, cause.description.empty() ? std::nullopt
                                                                            : std::optional(cause.description));
    error.userInfo["libssh2Code"] = std::to_string(cause.code);
    error.userInfo["libssh2Message"] = cause.description;
    return error;
}

bool connectFailed(TzSSHSession& session, ErrorInfo error) {
    core::SessionLock lock(session);
    detail_state(session).connectError = std::move(error);
    return false;
}

// Everything after the TCP connection: libssh2 handle, handshake, fingerprint, listener.
bool startTransport(TzSSHSession& session, double seconds) {
    const double started = platform::now();
    core::SessionLock lock(session);
    auto& s = detail_state(session);
    const int fd = s.socket.get();
    // libssh2 makes the socket non-blocking for its own use and, when it found it blocking,
    // makes it blocking again when the handle is freed; a parked handle is freed long after
    // its descriptor number may belong to another socket. Handing it over non-blocking means
    // libssh2 never touches the descriptor again.
    if (int flags = fcntl(fd, F_GETFL, 0); flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    platform::setNoDelay(fd);

    // A handle someone set with setSession without a connection stays theirs.
    s.handle.release();
    s.handle.reset(core::newLibssh2Session(&session));
    s.epoch = core::nextEpoch();
    LIBSSH2_SESSION* raw = s.handle.get();
    if (!raw) {
        TZ_LOG_ERROR("Failure establishing SSH session");
        session.disconnect();
        return connectFailed(session, connectError(session, TzSSHConnectErrorHandshakeFailed,
                                                   std::string("libssh2 made no session")));
    }
    libssh2_session_callback_set(raw, LIBSSH2_CALLBACK_DISCONNECT, reinterpret_cast<void*>(&disconnectCallback));
    // Keep libssh2's MSG_NOSIGNAL sends: a write to a closed connection fails instead of raising SIGPIPE.
    libssh2_session_flag(raw, LIBSSH2_FLAG_SIGPIPE, 0);
    libssh2_session_callback_set(raw, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&receiveHook));
    libssh2_session_callback_set(raw, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&sendHook));
    s.lastReceive = platform::now();
    lock.setMode(core::Mode::Blocking);
    if (s.banner && libssh2_session_banner_set(raw, s.banner->c_str()) != 0) {
        TZ_LOG_ERROR("Failure setting the banner");
    }
    // The policy's files are read once, before the handshake: their key types go first, and
    // the same contents decide on the key afterwards. Reading them counts against the time-out.
    const double deadline = seconds > 0 ? started + seconds : 0.0;
    s.hostKeyChanged = false;
    const auto hostKeys = hostkeys::prepareCheck(
        s.hostKeyPolicy, {knownHostsName(s.host).value_or(""), static_cast<int>(s.port)}, s.hostKeyPreferenceFile,
        deadline);
    if (!hostKeys.complete) {
        TZ_LOG_ERROR("Failure establishing SSH session");
        session.disconnect();
        return connectFailed(session, connectError(session, TzSSHConnectErrorTimeout,
                                                   std::string("The known hosts files took longer than the time-out")));
    }
    if (const auto list = hostkeys::preferenceList(raw, hostKeys.knownTypes); !list.empty())
        libssh2_session_method_pref(raw, LIBSSH2_METHOD_HOSTKEY, list.c_str());
    // A server that accepts TCP but never speaks, or never stops sending lines before its
    // banner, must not hang the caller: the time-out bounds the whole handshake too.
    if (seconds > 0) {
        s.transportDeadline = deadline;
        libssh2_session_set_timeout(raw, static_cast<long>(seconds * 1000.0));
    }
    s.handshakeBytes.clear();
    s.capturingHandshake = true;
    s.transportCallEntry = std::time(nullptr);
    const int handshake = libssh2_session_handshake(raw, fd);
    s.transportCallEntry.reset();
    s.capturingHandshake = false;
    const bool pastDeadline = s.transportDeadline > 0 && platform::now() >= s.transportDeadline;
    s.transportDeadline = 0;
    libssh2_session_set_timeout(raw, 0);
    if (handshake != 0 && cancelledConnect(session)) return false;
    if (handshake != 0) {
        // libssh2's reason goes with the handle: take it before disconnect parks it.
        const bool timedOut =
            pastDeadline || handshake == LIBSSH2_ERROR_TIMEOUT || handshake == LIBSSH2_ERROR_SOCKET_TIMEOUT;
        ErrorInfo failure =
            connectError(session, timedOut ? TzSSHConnectErrorTimeout : TzSSHConnectErrorHandshakeFailed, raw);
        if (auto mismatch = algorithmMismatch(raw, s.handshakeBytes)) {
            failure.failureReason = mismatch->sentence;
            failure.userInfo["algorithms"] = mismatch->kind;
        }
        std::string().swap(s.handshakeBytes);
        TZ_LOG_ERROR("Failure establishing SSH session");
        if (failure.failureReason) TZ_LOG_ERROR("The handshake failed: ", *failure.failureReason);
        session.disconnect();
        return connectFailed(session, std::move(failure));
    }
    std::string().swap(s.handshakeBytes);
    // Keepalives are global requests: only once the transport is up.
    if (s.keepaliveInterval > 0) libssh2_keepalive_config(raw, 1, static_cast<unsigned>(s.keepaliveInterval));
    TZ_LOG_VERBOSE("Remote host banner is ", detail::fromPeer(session.remoteBanner()));
    const auto print = session.fingerprint(s.fingerprintHash);
    TZ_LOG_INFO("The host's fingerprint is ", print);
    if (!hostkeys::verifyHostKey(session, raw, hostKeys)) {
        session.disconnect();
        return false;
    }

    if (auto delegate = s.delegate.lock()) {
        // The listener runs without the lock held, so it may use this session from any thread.
        std::optional<bool> accepted;
        const core::Epoch epoch = lock.epoch();
        {
            core::SessionLock::Released released(lock);
            accepted = core::callListener("sessionShouldConnectToHostWithFingerprint", [&] {
                return delegate->sessionShouldConnectToHostWithFingerprint(session, print);
            });
        }
        if (!lock.isCurrent(epoch)) {
            // It disconnected meanwhile (a re-entrant connect is refused, so nothing else moved on).
            TZ_LOG_WARN("The session was disconnected while its listener was asked, aborting connection...");
            return connectFailed(session, connectError(session, TzSSHSessionErrorDisconnectedMeanwhile));
        }
        if (cancelledConnect(session)) return false;
        if (!accepted.value_or(false)) {
            TZ_LOG_WARN("Fingerprint refused, aborting connection...");
            session.disconnect();
            return connectFailed(session, connectError(session, TzSSHConnectErrorFingerprintRefused,
                                                       accepted ? std::nullopt
                                                                : std::optional<std::string>("The listener threw")));
        }
    }
    TZ_LOG_VERBOSE("SSH session started");
    s.connectError.reset();
    s.connected = true;
    s.idlePendingBytes = -1;
    if (s.backgroundKeepalive && s.keepaliveInterval > 0)
        s.keepaliveTimer = std::make_unique<KeepaliveTimer>(session.weak_from_this());
    return true;
}

void noteSftpClient(SessionState& state, const std::weak_ptr<TzSFTP>& client) {
    auto& clients = state.sftpClients;
    clients.erase(std::remove_if(clients.begin(), clients.end(), [&](const std::weak_ptr<TzSFTP>& known) {
                      return known.expired() || (!known.owner_before(client) && !client.owner_before(known));
                  }),
                  clients.end());
    clients.push_back(client);
}

void replaceSocket(SessionState& s, core::FileDescriptor fd) {
    std::lock_guard guard(s.socketGuard);
    s.socket = std::move(fd);
}

bool cancelledConnect(TzSSHSession& session) {
    if (!detail_state(session).cancelled) return false;
    TZ_LOG_WARN("Connect cancelled");
    session.disconnect();
    connectFailed(session, connectError(session, TzSSHSessionErrorCancelled));
    return true;
}

bool connectOverSocket(TzSSHSession& session, core::FileDescriptor fd, std::optional<double> timeout) {
    ConnectAttempt attempt(session);
    if (attempt.refused()) return false;
    if (session.isConnected()) session.disconnect();
    if (!initializeLibrary()) return connectFailed(session, connectError(session, TzSSHConnectErrorLibraryInitFailed));
    core::SessionLock lock(session);
    detail_state(session).connectError.reset();
    replaceSocket(detail_state(session), std::move(fd));
    return startTransport(session, timeout.value_or(0.0));
}

}  // namespace detail

TzSSHSession::TzSSHSession() : state_(std::make_unique<detail::SessionState>()) {}

TzSSHSession::~TzSSHSession() {
    auto& s = *state_;
    s.closing = true;
    // A session dropped while still connected releases what it holds, quietly.
    s.agent.close();
    s.handle.close();
    detail::replaceSocket(s, {});
    s.parked.close();
}

namespace {

// The caller's references to a session share a control block of their own, apart from the one
// the library's objects hold (a channel's, an SFTP client's, a forward's): when the caller's last
// one goes, the session stops holding its channel and SFTP client, so that nothing is left that
// keeps all of them alive but themselves.
struct CallerReleased {
    std::shared_ptr<TzSSHSession> session;
    void operator()(TzSSHSession*) noexcept {
        auto last = std::move(session);
        std::shared_ptr<TzSSHChannel> channel;
        std::shared_ptr<TzSFTP> sftp;
        {
            core::SessionLock lock(*last);
            auto& s = detail_state(*last);
            s.released = true;
            channel = std::move(s.channel);
            sftp = std::move(s.sftp);
        }
        // Dropped without the lock: each may be the last holder of the session.
        channel.reset();
        sftp.reset();
    }
};

}  // namespace

std::shared_ptr<TzSSHSession> TzSSHSession::create(std::optional<std::string> host, long port,
                                                   std::optional<std::string> username) {
    std::shared_ptr<TzSSHSession> session(new TzSSHSession());
    session->state_->host = std::move(host);
    session->state_->port = port;
    session->state_->username = std::move(username);
    TzSSHSession* raw = session.get();
    return std::shared_ptr<TzSSHSession>(raw, CallerReleased{std::move(session)});
}

std::shared_ptr<TzSSHSession> TzSSHSession::create(const std::string& host, std::optional<std::string> username) {
    bool portOutOfRange = false;
    auto url = detail::parseHostUrl(host, &portOutOfRange);
    std::optional<std::string> name;
    long port = 22;
    if (url && url->port && (*url->port < 0 || *url->port > INT32_MAX)) {
        // Cut to 32 bits, the port would silently become another one ("...:4294967318" is 22).
        portOutOfRange = true;
        url.reset();
    }
    if (portOutOfRange) TZ_LOG_ERROR("The port of host text ", host, " is out of range");
    if (url) {
        name = url->host;
        if (url->port) port = static_cast<std::int32_t>(*url->port);
    }
    return create(std::move(name), port, std::move(username));
}

std::shared_ptr<TzSSHSession> TzSSHSession::connectToHost(const std::string& host, long port,
                                                          std::optional<std::string> username) {
    auto session = create(std::optional<std::string>(host), port, std::move(username));
    session->connect();
    return session;
}

std::shared_ptr<TzSSHSession> TzSSHSession::connectToHost(const std::string& host, std::optional<std::string> username) {
    auto session = create(host, std::move(username));
    session->connect();
    return session;
}

bool TzSSHSession::connect() {
    std::optional<double> configured;
    {
        core::SessionLock lock(*this);
        configured = state_->configuredConnectTimeout;
    }
    return connectWithTimeout(configured.value_or(10.0));
}

bool TzSSHSession::connectThrough(const std::shared_ptr<TzSSHSession>& jump, std::optional<double> timeout,
                                  ErrorInfo* error) {
    return TzSSHJumpHost::connectSession(shared_from_this(), jump, timeout, error);
}

bool TzSSHSession::connectWithTimeout(std::optional<double> timeout) {
    std::shared_ptr<const detail::JumpRoute> route;
    {
        core::SessionLock lock(*this);
        route = state_->jumpRoute;
    }
    if (route) return detail::connectAlongRoute(*this, *route, timeout);
    {
        core::SessionLock lock(*this);
        state_->connectError.reset();
    }
    const double seconds = timeout.value_or(0.0);
    ConnectAttempt only(*this);
    if (only.refused()) return false;
    if (isConnected()) disconnect();
    if (!initializeLibrary()) return detail::connectFailed(*this, detail::connectError(*this, TzSSHConnectErrorLibraryInitFailed));

    core::SessionLock lock(*this);
    auto& s = *state_;
    const long port = s.port;

    std::string resolveFailure;
    auto addresses = detail::hostAddresses(*this, &resolveFailure);
    int attempt = 1;
    // Each address tried and why it failed, for the connect record.
    std::string tried, lastReason;
    bool allTimedOut = true;
    if (addresses) {
        for (const auto& bytes : *addresses) {
            auto address = platform::SocketAddress::fromBytes(bytes);
            if (!address) {
                TZ_LOG_VERBOSE("Unknown address, it's not IPv4 or IPv6!");
                continue;
            }
            address->setPort(static_cast<int>(port & 0xFFFF));
            const std::string text = address->text();

            if (s.cancelled) break;
            detail::replaceSocket(s, platform::createStreamSocket(address->family()));
            if (!s.socket.valid()) {
                const std::string reason = std::strerror(errno);
                TZ_LOG_ERROR("Error creating the socket");
                return detail::connectFailed(*this, detail::connectError(*this, TzSSHConnectErrorSocketFailed, reason));
            }
            // Linux has no SO_NOSIGPIPE; libssh2 sends with MSG_NOSIGNAL instead (see below).
            attempt = platform::connectWithTimeout(s.socket.get(), *address, seconds);
            if (attempt != 0) {
                lastReason = attempt == -2 ? "Timed out" : std::strerror(errno);
                allTimedOut = allTimedOut && attempt == -2;
                tried += detail::cat(tried.empty() ? "" : "; ", text, " port ", port, ": ", lastReason);
                TZ_LOG_VERBOSE("Socket connection to ", text, " on port ", port, " failed with reason ", attempt,
                               ", trying next address...");
                detail::replaceSocket(s, {});
                continue;
            }
            TZ_LOG_INFO("Socket connection to ", text, " on port ", port, " succesful");
            break;
        }
    }
    if (detail::cancelledConnect(*this)) return false;
    if (attempt != 0) {
        TZ_LOG_ERROR("Failure establishing socket connection");
        ErrorInfo failure;
        if (!addresses) {
            failure = detail::connectError(*this, TzSSHConnectErrorResolveFailed, resolveFailure);
        } else if (tried.empty()) {
            failure = detail::connectError(*this, TzSSHConnectErrorNoAddressConnected, std::string("No usable address"));
        } else {
            failure = detail::connectError(
                *this, allTimedOut ? TzSSHConnectErrorTimeout : TzSSHConnectErrorNoAddressConnected, lastReason);
            failure.userInfo["addresses"] = tried;
        }
        disconnect();
        return detail::connectFailed(*this, std::move(failure));
    }
    return detail::startTransport(*this, seconds);
}

namespace {

// How long disconnect may take when the session has no time-out of its own.
constexpr double kDisconnectSeconds = 5.0;

// Everything of disconnect but the jump hosts and the keepalive worker; the caller holds the
// session lock.
void disconnectTransport(TzSSHSession& session) {
    auto& s = detail_state(session);
    s.closing = true;
    // However little the server answers: the session's time-out, or a few seconds, for all of it.
    if (s.handle) {
        const long timeout = libssh2_session_get_timeout(s.handle.get());
        s.transportDeadline = platform::now() + (timeout > 0 ? static_cast<double>(timeout) / 1000.0 : kDisconnectSeconds);
    }
    // Forwards and tunnels close their channels while the connection still carries them.
    detail::closeForwardingOf(session);
    s.knownChannel.reset();
    s.knownSftp.reset();
    if (auto channel = std::exchange(s.channel, {})) channel->closeShell();
    if (auto sftp = std::exchange(s.sftp, {})) {
        if (sftp->isConnected()) sftp->disconnect();
    }
    s.agent.close();
    if (s.handle) {
        core::park(s.handle, s.parked);
        s.parkedEpoch = std::exchange(s.epoch, core::nextEpoch());
        detail::releaseParkedSftp(s.sftpClients, s.parkedEpoch);
    }
    s.sftpClients.clear();
    detail::replaceSocket(s, {});
    TZ_LOG_VERBOSE("Disconnected");
    s.connected = false;
    s.closing = false;
    s.transportDeadline = 0;
}

}  // namespace

void TzSSHSession::disconnect() {
    auto keepAlive = weak_from_this().lock();
    std::vector<std::shared_ptr<TzSSHSession>> jumps;
    std::unique_ptr<detail::KeepaliveTimer> keepalive;
    {
        core::SessionLock lock(*this);
        keepalive = std::move(state_->keepaliveTimer);
        disconnectTransport(*this);
        jumps = std::move(state_->jumpSessions);
        state_->jumpSessions.clear();
    }
    // Its worker may be waiting for the lock: stopped only once it is free.
    keepalive.reset();
    // This session's transport ran through them: last hop first.
    for (auto jump = jumps.rbegin(); jump != jumps.rend(); ++jump) (*jump)->disconnect();
}

void TzSSHSession::cancel() {
    auto& s = *state_;
    s.cancelled = true;
    {
        std::lock_guard guard(s.socketGuard);
        // Every blocking read, write and wait on it returns at once; so does a TCP connect.
        if (s.socket.valid()) ::shutdown(s.socket.get(), SHUT_RDWR);
    }
    TZ_LOG_INFO("Session cancelled");
}

bool TzSSHSession::isCancelled() const { return state_->cancelled.load(); }

bool TzSSHSession::isConnected() const { return state_->connected.load(); }
void TzSSHSession::setConnected(bool connected) { state_->connected = connected; }

#define TZ_FIELD_LOCK core::SessionLock tz_field_lock_(const_cast<TzSSHSession&>(*this))

std::weak_ptr<TzSSHSessionDelegate> TzSSHSession::delegate() const { TZ_FIELD_LOCK; return state_->delegate; }
void TzSSHSession::setDelegate(std::weak_ptr<TzSSHSessionDelegate> d) { TZ_FIELD_LOCK; state_->delegate = std::move(d); }
std::optional<std::string> TzSSHSession::host() const { TZ_FIELD_LOCK; return state_->host; }
void TzSSHSession::setHost(std::optional<std::string> host) { TZ_FIELD_LOCK; state_->host = std::move(host); }
long TzSSHSession::port() const { TZ_FIELD_LOCK; return state_->port; }
void TzSSHSession::setPort(long port) { TZ_FIELD_LOCK; state_->port = port; }
std::optional<std::string> TzSSHSession::username() const { TZ_FIELD_LOCK; return state_->username; }
void TzSSHSession::setUsername(std::optional<std::string> u) { TZ_FIELD_LOCK; state_->username = std::move(u); }
HostKeyHashType TzSSHSession::fingerprintHash() const { TZ_FIELD_LOCK; return state_->fingerprintHash; }
void TzSSHSession::setFingerprintHash(HostKeyHashType h) { TZ_FIELD_LOCK; state_->fingerprintHash = h; }
std::optional<std::string> TzSSHSession::banner() const { TZ_FIELD_LOCK; return state_->banner; }
void TzSSHSession::setBanner(std::optional<std::string> b) { TZ_FIELD_LOCK; state_->banner = std::move(b); }
LIBSSH2_SESSION* TzSSHSession::rawSession() const { TZ_FIELD_LOCK; return state_->handle.get(); }
void TzSSHSession::setSession(LIBSSH2_SESSION* session) {
    TZ_FIELD_LOCK;
    if (session == state_->handle.get()) return;
    // The handle it replaces is not freed: the setter only tells the session which one to use.
    state_->handle.release();
    state_->handle.reset(session);
    state_->epoch = core::nextEpoch();
}
int TzSSHSession::socket() const { TZ_FIELD_LOCK; return state_->socket.get(); }
LIBSSH2_AGENT* TzSSHSession::agent() const { TZ_FIELD_LOCK; return state_->agent.get(); }
void TzSSHSession::setAgent(LIBSSH2_AGENT* agent) {
    TZ_FIELD_LOCK;
    state_->agent.release();
    state_->agent.reset(agent);
}
KeyboardInteractiveBlock TzSSHSession::kbAuthenticationBlock() const { TZ_FIELD_LOCK; return state_->kbAuthenticationBlock; }
void TzSSHSession::setKbAuthenticationBlock(KeyboardInteractiveBlock b) { TZ_FIELD_LOCK; state_->kbAuthenticationBlock = std::move(b); }
void TzSSHSession::setChannel(std::shared_ptr<TzSSHChannel> c) {
    std::shared_ptr<TzSSHChannel> old;  // released after the lock: its destructor may take it again
    TZ_FIELD_LOCK;
    state_->knownChannel = c;
    old = std::exchange(state_->channel, state_->released ? nullptr : std::move(c));
}
void TzSSHSession::setSftp(std::shared_ptr<TzSFTP> sftp) {
    std::shared_ptr<TzSFTP> old;
    TZ_FIELD_LOCK;
    state_->knownSftp = sftp;
    old = std::exchange(state_->sftp, state_->released ? nullptr : std::move(sftp));
}
LIBSSH2_SESSION* TzSSHSession::sessionToFree() const { TZ_FIELD_LOCK; return state_->parked.get(); }
void TzSSHSession::setSessionToFree(LIBSSH2_SESSION* session) {
    TZ_FIELD_LOCK;
    state_->parked.release();
    state_->parked.reset(session);
    state_->parkedEpoch = 0;
}
std::shared_ptr<TzSSHHostConfig> TzSSHSession::hostConfig() const { TZ_FIELD_LOCK; return state_->hostConfig; }
std::vector<std::shared_ptr<TzSSHSession>> TzSSHSession::jumpSessions() const { TZ_FIELD_LOCK; return state_->jumpSessions; }
JumpHostLoginBlock TzSSHSession::jumpHostLoginBlock() const { TZ_FIELD_LOCK; return state_->jumpHostLoginBlock; }
void TzSSHSession::setJumpHostLoginBlock(JumpHostLoginBlock login) { TZ_FIELD_LOCK; state_->jumpHostLoginBlock = std::move(login); }
void TzSSHSession::setHostConfig(std::shared_ptr<TzSSHHostConfig> c) { TZ_FIELD_LOCK; state_->hostConfig = std::move(c); }

namespace {

// The session's own object of one kind: the one it holds, else the one somebody else still
// holds, else a new one (held strongly only while the caller holds the session).
template <class T, class Make>
std::shared_ptr<T> ownObject(detail::SessionState& s, std::shared_ptr<T>& held, std::weak_ptr<T>& known, Make make) {
    if (held) return held;
    auto object = known.lock();
    if (!object) {
        object = make();
        known = object;
    }
    if (!s.released) held = object;
    return object;
}

}  // namespace

std::shared_ptr<TzSSHChannel> TzSSHSession::channel() {
    TZ_FIELD_LOCK;
    return ownObject(*state_, state_->channel, state_->knownChannel,
                     [&] { return TzSSHChannel::create(shared_from_this()); });
}

std::shared_ptr<TzSFTP> TzSSHSession::sftp() {
    TZ_FIELD_LOCK;
    return ownObject(*state_, state_->sftp, state_->knownSftp, [&] { return TzSFTP::create(shared_from_this()); });
}

std::optional<std::string> TzSSHSession::hostKeyPreferenceFile() const { TZ_FIELD_LOCK; return state_->hostKeyPreferenceFile; }
TzSSHHostKeyPolicy TzSSHSession::hostKeyPolicy() const { TZ_FIELD_LOCK; return state_->hostKeyPolicy; }
void TzSSHSession::setHostKeyPolicy(TzSSHHostKeyPolicy policy) { TZ_FIELD_LOCK; state_->hostKeyPolicy = std::move(policy); }
void TzSSHSession::setHostKeyPreferenceFile(std::optional<std::string> file) { TZ_FIELD_LOCK; state_->hostKeyPreferenceFile = std::move(file); }
int TzSSHSession::keepaliveInterval() const { TZ_FIELD_LOCK; return state_->keepaliveInterval; }
void TzSSHSession::setKeepaliveInterval(int seconds) { TZ_FIELD_LOCK; state_->keepaliveInterval = std::max(0, seconds); }
int TzSSHSession::keepaliveCountMax() const { TZ_FIELD_LOCK; return state_->keepaliveCountMax; }
void TzSSHSession::setKeepaliveCountMax(int count) { TZ_FIELD_LOCK; state_->keepaliveCountMax = std::max(1, count); }
bool TzSSHSession::backgroundKeepalive() const { TZ_FIELD_LOCK; return state_->backgroundKeepalive; }

void TzSSHSession::setBackgroundKeepalive(bool enabled) {
    std::unique_ptr<detail::KeepaliveTimer> stopped;
    {
        TZ_FIELD_LOCK;
        auto& s = *state_;
        s.backgroundKeepalive = enabled;
        if (!enabled) {
            stopped = std::move(s.keepaliveTimer);
        } else if (!s.keepaliveTimer && s.connected && s.handle && s.keepaliveInterval > 0) {
            // The interval set since the connect counts from now on, for this worker's requests.
            libssh2_keepalive_config(s.handle.get(), 1, static_cast<unsigned>(s.keepaliveInterval));
            s.lastReceive = platform::now();
            s.idlePendingBytes = -1;
            s.keepaliveTimer = std::make_unique<detail::KeepaliveTimer>(weak_from_this());
        }
    }
    stopped.reset();  // its worker may be waiting for the lock
}

bool TzSSHSession::sendKeepalive(ErrorInfo* error) {
    core::SessionLock lock(*this);
    auto& s = *state_;
    LIBSSH2_SESSION* raw = lock.raw();
    if (!raw || !s.connected) return core::fail(error, core::error(TzSSHSessionErrorNotConnected));
    // libssh2 sends only with an interval set, and at most once per interval.
    if (s.keepaliveInterval <= 0) libssh2_keepalive_config(raw, 1, 2);
    const bool alive = detail::checkIdleTransport(*this);
    if (s.keepaliveInterval <= 0) libssh2_keepalive_config(raw, 1, 0);
    if (alive) return true;
    return core::fail(error, s.pendingDisconnect.value_or(core::error(TzSSHSessionErrorConnectionLost)));
}

long TzSSHSession::timeout() const {
    TZ_FIELD_LOCK;
    if (!state_->handle) return 0;
    return libssh2_session_get_timeout(state_->handle.get()) / 1000;
}

void TzSSHSession::setTimeout(double seconds) {
    TZ_FIELD_LOCK;
    if (!state_->handle) return;
    libssh2_session_set_timeout(state_->handle.get(), static_cast<long>(seconds) * 1000);
}

ErrorInfo TzSSHSession::lastError() const {
    TZ_FIELD_LOCK;
    if (!state_->handle && state_->connectError) return *state_->connectError;
    return core::lastLibssh2Error(state_->handle.get());
}

std::optional<ErrorInfo> TzSSHSession::lastConnectError() const {
    TZ_FIELD_LOCK;
    return state_->connectError;
}

std::optional<std::string> TzSSHSession::remoteBanner() const {
    TZ_FIELD_LOCK;
    if (!state_->handle) return std::nullopt;
    const char* banner = libssh2_session_banner_get(state_->handle.get());
    if (!banner) return std::nullopt;
    return platform::decodeUtf8(banner, std::strlen(banner));
}

std::optional<std::string> TzSSHSession::fingerprint(HostKeyHashType hash) const {
    TZ_FIELD_LOCK;
    if (!state_->handle) return std::nullopt;
    int type = 0;
    std::size_t length = 0;
    if (hash == HostKeyHashMD5) {
        type = LIBSSH2_HOSTKEY_HASH_MD5;
        length = 16;
    } else if (hash == HostKeyHashSHA1) {
        type = LIBSSH2_HOSTKEY_HASH_SHA1;
        length = 20;
    }
    if (hash == HostKeyHashSHA256) {
        type = LIBSSH2_HOSTKEY_HASH_SHA256;
        length = 32;
    }
    const char* bytes = type ? libssh2_hostkey_hash(state_->handle.get(), type) : nullptr;
    if (!bytes) {
        TZ_LOG_WARN("Unable to retrive host's fingerprint");
        return std::nullopt;
    }
    if (hash == HostKeyHashSHA256) {
        std::string text = platform::base64Encode({reinterpret_cast<const std::uint8_t*>(bytes), length});
        while (!text.empty() && text.back() == '=') text.pop_back();
        return "SHA256:" + text;
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (i) text += ':';
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

}  // namespace tzssh
