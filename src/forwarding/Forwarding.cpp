/*
 * Starts and stops port forwards and connects one session through another, handing the actual
 * carrying of bytes to a ForwardPump. Each start checks its arguments, prepares the local side,
 * then takes the session lock to check the login and build the pump, and starts that pump once the
 * lock is released. The forward objects keep the pump and answer most questions by asking it. A
 * jump connection has no such object: its pump links a channel of the jump session to one end of a
 * socket pair, and the other end becomes the new session's socket.
 */
#include <tzssh/TzSSHForwarding.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <tzssh/TzSSHSession.h>

#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "core/SessionLock.h"
#include "forwarding/Pump.h"
#include "logging/Log.h"
#include "platform/Net.h"
#include "session/HostName.h"
#include "session/SessionState.h"

namespace tzssh {

namespace {

// Stands in for an absent listening address, so a forward is reachable from its own machine only
// unless the caller names another address. The jump channel also gives it to the server as the
// originator.
constexpr const char* kDefaultAddress = "127.0.0.1";
// How many of the server's connections libssh2 holds before the pump takes them.
constexpr int kRemoteQueue = 64;
constexpr int kListenBacklog = 128;

void fail(ErrorInfo* error, long code, std::optional<std::string> description = std::nullopt,
          std::optional<std::string> reason = std::nullopt) {
    core::fail(error, core::error(code, std::move(description), std::move(reason)));
}

// A tunnel that could not be made: the caller's record, and the session's connect record.
bool jumpFailed(const std::shared_ptr<TzSSHSession>& session, ErrorInfo* error, long code,
                std::optional<std::string> description = std::nullopt, std::optional<std::string> reason = std::nullopt) {
    // One record serves both readers: the session's connect error carries its reason, or its
    // description when there is no reason, and the caller gets the whole record.
    ErrorInfo record = core::error(code, std::move(description), std::move(reason));
    if (session) {
        detail::connectFailed(*session, detail::connectError(*session, TzSSHConnectErrorJumpHostFailed,
                                                             record.failureReason.value_or(record.description)));
    }
    return core::fail(error, std::move(record));
}

// Zero is allowed only for a port to listen on, where it asks the system or the server to pick
// one; a port to connect to must be 1 to 65535.
bool validPort(int port, bool zeroAllowed) { return port >= (zeroAllowed ? 0 : 1) && port <= 65535; }

// Connected and logged in.
bool ready(const core::SessionLock& lock) {
    // The handle is tested before libssh2 is asked about it, and the answer holds only while the
    // caller keeps the lock.
    return detail_state(lock.session()).connected && lock.raw() && libssh2_userauth_authenticated(lock.raw()) == 1;
}

// Tries the addresses in order and keeps the first that can be bound and listened on. When none
// can, the returned descriptor is invalid and `failure` holds the reason of the last attempt.
core::FileDescriptor listenOn(const std::vector<platform::SocketAddress>& addresses, int& boundPort,
                              std::string& failure) {
    for (const auto& address : addresses) {
        core::FileDescriptor fd = platform::createStreamSocket(address.family(), true);
        if (!fd.valid()) {
            failure = std::strerror(errno);
            continue;
        }
        // As OpenSSH does: a port whose last connections linger in TIME_WAIT can be bound again.
        int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The second call is skipped when the first fails, so errno below belongs to the call that
        // failed.
        if (::bind(fd.get(), address.get(), address.length()) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
            failure = std::strerror(errno);
            continue;
        }
        // Asked of the socket because a request for port 0 leaves the choice to the system;
        // boundPort is 0 when the address cannot be read back.
        const auto bound = platform::SocketAddress::ofSocket(fd.get(), false);
        boundPort = bound ? bound->port() : 0;
        return fd;
    }
    return {};
}

void stopPump(const std::shared_ptr<detail::ForwardPump>& pump) {
    if (pump) pump->stopAndJoin();
}

}  // namespace

// ---- local forward ----

std::shared_ptr<TzSSHLocalForward> TzSSHLocalForward::start(std::shared_ptr<TzSSHSession> session,
                                                            const std::optional<std::string>& localAddress,
                                                            int localPort, const std::string& remoteHost,
                                                            int remotePort, ErrorInfo* error) {
    if (!session) {
        fail(error, TzSSHForwardErrorSessionNotReady);
        return nullptr;
    }
    // Checked before any name is looked up or socket opened, so a bad argument has no side
    // effects.
    if (!validPort(localPort, true) || !validPort(remotePort, false) || remoteHost.empty()) {
        fail(error, TzSSHForwardErrorInvalidArgument);
        return nullptr;
    }
    // Only an absent address gets the default; an empty string goes to the resolver as it is.
    const std::string address = localAddress.value_or(kDefaultAddress);
    std::string failure;
    auto addresses = platform::resolve(address, {localPort, true}, &failure);
    int boundPort = 0;
    // A failed lookup yields an invalid descriptor too, so both failures share the branch below,
    // with `failure` filled in by whichever step went wrong.
    core::FileDescriptor fd = addresses ? listenOn(*addresses, boundPort, failure) : core::FileDescriptor();
    if (!fd.valid()) {
        TZ_LOG_ERROR("Unable to listen on ", address, " port ", localPort, ": ", failure);
        fail(error, TzSSHForwardErrorListenFailed,
             detail::cat("Unable to listen on ", address, " port ", localPort), failure);
        return nullptr;
    }

    std::shared_ptr<detail::ForwardPump> pump;
    {
        // Taken only now, so a slow name lookup does not hold up other users of the session. The
        // login check and the making of the pump share one hold, so no other thread can disconnect
        // between them.
        core::SessionLock lock(*session);
        if (!ready(lock)) {
            fail(error, TzSSHForwardErrorSessionNotReady);
            return nullptr;
        }
        pump = detail::ForwardPump::forListener(session, std::move(fd), remoteHost, remotePort);
    }
    pump->start(false);
    TZ_LOG_INFO("Local forward from ", address, " port ", boundPort, " to ", remoteHost, " port ", remotePort,
                " started");

    std::shared_ptr<TzSSHLocalForward> forward(new TzSSHLocalForward());
    forward->pump_ = std::move(pump);
    forward->localAddress_ = address;
    // The port really bound, not the one asked for: after a start with port 0, localPort() tells
    // the caller where to connect.
    forward->localPort_ = boundPort;
    forward->remoteHost_ = remoteHost;
    forward->remotePort_ = remotePort;
    return forward;
}

// stop() keeps pump_ set, so the pump can still be told to detach afterwards.
TzSSHLocalForward::~TzSSHLocalForward() {
    stop();
    if (pump_) pump_->detachWhenDone();
}

void TzSSHLocalForward::stop() {
    if (!pump_) return;
    // Read before the pump is stopped, so the message below is logged only by a call that found
    // the forward running.
    const bool wasRunning = pump_->isRunning();
    stopPump(pump_);
    if (wasRunning) TZ_LOG_INFO("Local forward on port ", localPort_, " stopped");
}

// These getters also answer for a forward without a pump: not running, no connections, no error,
// no session.
bool TzSSHLocalForward::isRunning() const { return pump_ && pump_->isRunning(); }
std::size_t TzSSHLocalForward::connectionCount() const { return pump_ ? pump_->connectionCount() : 0; }
std::optional<ErrorInfo> TzSSHLocalForward::lastError() const { return pump_ ? pump_->lastError() : std::nullopt; }
std::string TzSSHLocalForward::localAddress() const { return localAddress_; }
int TzSSHLocalForward::localPort() const { return localPort_; }
std::string TzSSHLocalForward::remoteHost() const { return remoteHost_; }
int TzSSHLocalForward::remotePort() const { return remotePort_; }
std::shared_ptr<TzSSHSession> TzSSHLocalForward::session() const {
    return pump_ ? pump_->session() : nullptr;
}

// ---- remote forward ----

std::shared_ptr<TzSSHRemoteForward> TzSSHRemoteForward::start(std::shared_ptr<TzSSHSession> session,
                                                              const std::optional<std::string>& remoteAddress,
                                                              int remotePort, const std::string& localHost,
                                                              int localPort, ErrorInfo* error) {
    if (!session) {
        fail(error, TzSSHForwardErrorSessionNotReady);
        return nullptr;
    }
    // The roles are swapped against a local forward: here the remote port is listened on and may
    // be 0, while the local port is the target and may not.
    if (!validPort(remotePort, true) || !validPort(localPort, false) || localHost.empty()) {
        fail(error, TzSSHForwardErrorInvalidArgument);
        return nullptr;
    }
    std::string failure;
    // Resolved before the server is asked for anything, so a bad target name leaves no listener
    // behind on the server. The pump gets these addresses, not the name.
    auto targets = platform::resolve(localHost, {localPort, false}, &failure);
    if (!targets) {
        TZ_LOG_ERROR("Unable to resolve ", localHost, ": ", failure);
        fail(error, TzSSHForwardErrorListenFailed, detail::cat("Unable to resolve ", localHost), failure);
        return nullptr;
    }
    const std::string address = remoteAddress.value_or(kDefaultAddress);

    std::shared_ptr<detail::ForwardPump> pump;
    int boundPort = 0;
    {
        core::SessionLock lock(*session);
        if (!ready(lock)) {
            fail(error, TzSSHForwardErrorSessionNotReady);
            return nullptr;
        }
        LIBSSH2_SESSION* raw = lock.raw();
        core::ListenerHandle listener;
        {
            // For the pump's blocking calls made by the caller: blocking for the call, the mode found after.
            core::BlockingMode blocking(raw, core::Mode::Blocking);
            // In blocking mode a null result means a real failure, not a call to be repeated.
            // libssh2 writes the port it got into boundPort, which matters when remotePort is 0
            // and the server chooses.
            listener.reset(
                libssh2_channel_forward_listen_ex(raw, address.c_str(), remotePort, &boundPort, kRemoteQueue));
        }
        if (!listener) {
            // Read under the same hold of the lock, before another libssh2 call on this session
            // can replace the error.
            const ErrorInfo cause = core::lastLibssh2Error(raw);
            TZ_LOG_ERROR("Remote forward request refused: ", cause);
            fail(error, TzSSHForwardErrorRemoteListenRefused,
                 detail::cat("The server refused to listen on ", address, " port ", remotePort), cause.description);
            return nullptr;
        }
        pump = detail::ForwardPump::forRemoteListener(session, std::move(listener), std::move(*targets));
    }
    pump->start(false);
    TZ_LOG_INFO("Remote forward from ", address, " port ", boundPort, " to ", localHost, " port ", localPort,
                " started");

    std::shared_ptr<TzSSHRemoteForward> forward(new TzSSHRemoteForward());
    forward->pump_ = std::move(pump);
    forward->remoteAddress_ = address;
    // The port the server reported, so a request for port 0 still gives the caller a usable
    // number.
    forward->remotePort_ = boundPort;
    forward->localHost_ = localHost;
    forward->localPort_ = localPort;
    return forward;
}

TzSSHRemoteForward::~TzSSHRemoteForward() {
    stop();
    if (pump_) pump_->detachWhenDone();
}

void TzSSHRemoteForward::stop() {
    if (!pump_) return;
    // As in the local forward, this must come before the stop, or the test below would see the
    // state after it.
    const bool wasRunning = pump_->isRunning();
    stopPump(pump_);
    if (wasRunning) TZ_LOG_INFO("Remote forward on port ", remotePort_, " stopped");
}

bool TzSSHRemoteForward::isRunning() const { return pump_ && pump_->isRunning(); }
std::size_t TzSSHRemoteForward::connectionCount() const { return pump_ ? pump_->connectionCount() : 0; }
std::optional<ErrorInfo> TzSSHRemoteForward::lastError() const { return pump_ ? pump_->lastError() : std::nullopt; }
std::string TzSSHRemoteForward::remoteAddress() const { return remoteAddress_; }
int TzSSHRemoteForward::remotePort() const { return remotePort_; }
std::string TzSSHRemoteForward::localHost() const { return localHost_; }
int TzSSHRemoteForward::localPort() const { return localPort_; }
std::shared_ptr<TzSSHSession> TzSSHRemoteForward::session() const {
    return pump_ ? pump_->session() : nullptr;
}

// ---- jump host ----

bool TzSSHJumpHost::connectSession(const std::shared_ptr<TzSSHSession>& session,
                                   const std::shared_ptr<TzSSHSession>& jump, std::optional<double> timeout,
                                   ErrorInfo* error) {
    // Either pointer may be the null one; jumpFailed leaves out the connect record when there is
    // no session to hold it.
    if (!session || !jump) return jumpFailed(session, error, TzSSHForwardErrorSessionNotReady);
    // Must come before the disconnect below, which would otherwise end the very connection meant
    // to carry the tunnel.
    if (session == jump)
        return jumpFailed(session, error, TzSSHForwardErrorInvalidArgument, "A session cannot be its own jump host");
    // The old connection goes before anything new is tried, so a failure further down leaves the
    // session disconnected.
    if (session->isConnected()) session->disconnect();
    const auto name = detail::nameToResolve(session->host());
    // Keeps the low 16 bits, the width of a TCP port: 22 stays 22.
    const int port = static_cast<int>(session->port() & 0xFFFF);
    if (!name || name->empty())
        return jumpFailed(session, error, TzSSHForwardErrorInvalidArgument, "The session has no host");

    core::FileDescriptor inner;
    std::shared_ptr<detail::ForwardPump> pump;
    {
        // This is the jump session's lock, and its scope ends before the new session connects: the
        // pump needs libssh2 calls on the jump session to carry that handshake.
        core::SessionLock lock(*jump);
        if (!ready(lock)) return jumpFailed(session, error, TzSSHForwardErrorSessionNotReady);
        LIBSSH2_SESSION* raw = lock.raw();
        core::ChannelHandle channel;
        {
            // Blocking even if a shell keeps the jump session non-blocking, so a null channel
            // below means that the open failed and not that it is still under way.
            core::BlockingMode blocking(raw, core::Mode::Blocking);
            channel.reset(libssh2_channel_direct_tcpip_ex(raw, name->c_str(), port, kDefaultAddress, 0));
        }
        const std::string what = detail::cat("Unable to open a direct-tcpip channel to ", *name, " port ", port);
        if (!channel) {
            const ErrorInfo cause = core::lastLibssh2Error(raw);
            TZ_LOG_ERROR(what, ": ", cause);
            return jumpFailed(session, error, TzSSHForwardErrorChannelFailed, what, cause.description);
        }
        int pair[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            // Saved first, because closing the channel may make system calls that overwrite errno.
            const std::string reason = std::strerror(errno);
            channel.close();
            return jumpFailed(session, error, TzSSHForwardErrorChannelFailed, what, reason);
        }
        // From here each end has an owner: the outer one goes to the pump, the inner one to the
        // new session. The numbers in `pair` stay usable for the options below.
        core::FileDescriptor outer(pair[0]);
        inner.reset(pair[1]);
        // Bigger socket buffers: the pair is the inner session's whole network.
        int size = 1 << 20;
        for (int fd : pair) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        pump = detail::ForwardPump::forChannel(jump, std::move(channel), std::move(outer));
    }
    TZ_LOG_VERBOSE("Jump channel to ", *name, " port ", port, " opened");
    // Nobody joins a tunnel: it ends by itself once the session's end of the pair closes.
    pump->start(true);
    // Needs the pump already running, since every byte of the handshake passes through the socket
    // pair and has to be carried on to the channel.
    const bool connected = detail::connectOverSocket(*session, std::move(inner), timeout);
    if (!connected) {
        // Only asks the pump to end and does not wait for it.
        pump->requestStop();
        // The caller gets the session's own record of why the connect failed; without such a
        // record `error` is not written here.
        if (auto failure = session->lastConnectError()) core::fail(error, std::move(*failure));
    }
    return connected;
}

}  // namespace tzssh
