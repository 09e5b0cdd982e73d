#include <tzssh/TzSSHForwarding.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <tzssh/TzSSHSession.h>

#include "forwarding/Pump.h"
#include "logging/Log.h"
#include "platform/Net.h"
#include "session/HostName.h"
#include "session/SessionState.h"

namespace tzssh {

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1";
// How many of the server's connections libssh2 holds before the pump takes them.
constexpr int kRemoteQueue = 64;
constexpr int kListenBacklog = 128;

void fail(ErrorInfo* error, long code, std::string description, std::optional<std::string> reason = std::nullopt) {
    if (!error) return;
    ErrorInfo record;
    record.domain = "TzSSH";
    record.code = code;
    record.description = std::move(description);
    record.failureReason = std::move(reason);
    *error = std::move(record);
}

bool validPort(int port, bool zeroAllowed) { return port >= (zeroAllowed ? 0 : 1) && port <= 65535; }

// Connected and logged in; the caller holds the session's lock.
bool ready(TzSSHSession& session) {
    auto& s = detail_state(session);
    return s.connected && s.session && libssh2_userauth_authenticated(s.session) == 1;
}

std::optional<std::vector<detail::SocketAddress>> resolve(const std::string& host, int port, bool passive,
                                                          std::string& failure) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        failure = gai_strerror(rc);
        return std::nullopt;
    }
    std::vector<detail::SocketAddress> result;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        auto* bytes = reinterpret_cast<const std::uint8_t*>(ai->ai_addr);
        result.emplace_back(bytes, bytes + ai->ai_addrlen);
    }
    freeaddrinfo(list);
    if (result.empty()) {
        failure = "no address";
        return std::nullopt;
    }
    return result;
}

int listenOn(const std::vector<detail::SocketAddress>& addresses, int& boundPort, std::string& failure) {
    for (const auto& address : addresses) {
        const int family = address.size() == sizeof(sockaddr_in6) ? AF_INET6 : AF_INET;
        int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failure = std::strerror(errno);
            continue;
        }
        // As OpenSSH does: a port whose last connections linger in TIME_WAIT can be bound again.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(address.data()), static_cast<socklen_t>(address.size())) != 0 ||
            ::listen(fd, kListenBacklog) != 0) {
            failure = std::strerror(errno);
            platform::closeSocket(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        return fd;
    }
    return -1;
}

// For the pump's blocking calls made by the caller: blocking for the call, the mode found after.
class Blocking {
public:
    explicit Blocking(LIBSSH2_SESSION* session) : session_(session), was_(libssh2_session_get_blocking(session)) {
        if (!was_) libssh2_session_set_blocking(session_, 1);
    }
    ~Blocking() {
        if (!was_) libssh2_session_set_blocking(session_, 0);
    }
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

private:
    LIBSSH2_SESSION* session_;
    int was_;
};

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
        fail(error, TzSSHForwardErrorSessionNotReady, "The session is not connected and logged in");
        return nullptr;
    }
    if (!validPort(localPort, true) || !validPort(remotePort, false) || remoteHost.empty()) {
        fail(error, TzSSHForwardErrorInvalidArgument, "Invalid forwarding address or port");
        return nullptr;
    }
    const std::string address = localAddress.value_or(kDefaultAddress);
    std::string failure;
    auto addresses = resolve(address, localPort, true, failure);
    int boundPort = 0;
    const int fd = addresses ? listenOn(*addresses, boundPort, failure) : -1;
    if (fd < 0) {
        TZ_LOG_ERROR("Unable to listen on ", address, " port ", localPort, ": ", failure);
        fail(error, TzSSHForwardErrorListenFailed,
             detail::cat("Unable to listen on ", address, " port ", localPort), failure);
        return nullptr;
    }

    std::shared_ptr<detail::ForwardPump> pump;
    {
        detail::SessionLock guard(*session);
        if (!ready(*session)) {
            platform::closeSocket(fd);
            fail(error, TzSSHForwardErrorSessionNotReady, "The session is not connected and logged in");
            return nullptr;
        }
        pump = detail::ForwardPump::forListener(session, fd, remoteHost, remotePort);
    }
    pump->start(false);
    TZ_LOG_INFO("Local forward from ", address, " port ", boundPort, " to ", remoteHost, " port ", remotePort,
                " started");

    std::shared_ptr<TzSSHLocalForward> forward(new TzSSHLocalForward());
    forward->pump_ = std::move(pump);
    forward->localAddress_ = address;
    forward->localPort_ = boundPort;
    forward->remoteHost_ = remoteHost;
    forward->remotePort_ = remotePort;
    return forward;
}

TzSSHLocalForward::~TzSSHLocalForward() {
    stop();
    if (pump_) pump_->detachWhenDone();
}

void TzSSHLocalForward::stop() {
    if (!pump_) return;
    const bool wasRunning = pump_->isRunning();
    stopPump(pump_);
    if (wasRunning) TZ_LOG_INFO("Local forward on port ", localPort_, " stopped");
}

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
        fail(error, TzSSHForwardErrorSessionNotReady, "The session is not connected and logged in");
        return nullptr;
    }
    if (!validPort(remotePort, true) || !validPort(localPort, false) || localHost.empty()) {
        fail(error, TzSSHForwardErrorInvalidArgument, "Invalid forwarding address or port");
        return nullptr;
    }
    std::string failure;
    auto targets = resolve(localHost, localPort, false, failure);
    if (!targets) {
        TZ_LOG_ERROR("Unable to resolve ", localHost, ": ", failure);
        fail(error, TzSSHForwardErrorListenFailed, detail::cat("Unable to resolve ", localHost), failure);
        return nullptr;
    }
    const std::string address = remoteAddress.value_or(kDefaultAddress);

    std::shared_ptr<detail::ForwardPump> pump;
    int boundPort = 0;
    {
        detail::SessionLock guard(*session);
        if (!ready(*session)) {
            fail(error, TzSSHForwardErrorSessionNotReady, "The session is not connected and logged in");
            return nullptr;
        }
        auto* raw = detail_state(*session).session;
        LIBSSH2_LISTENER* listener = nullptr;
        {
            Blocking blocking(raw);
            listener = libssh2_channel_forward_listen_ex(raw, address.c_str(), remotePort, &boundPort, kRemoteQueue);
        }
        if (!listener) {
            const ErrorInfo cause = detail::lastErrorOf(raw);
            TZ_LOG_ERROR("Remote forward request refused: ", cause);
            fail(error, TzSSHForwardErrorRemoteListenRefused,
                 detail::cat("The server refused to listen on ", address, " port ", remotePort), cause.description);
            return nullptr;
        }
        pump = detail::ForwardPump::forRemoteListener(session, listener, std::move(*targets));
    }
    pump->start(false);
    TZ_LOG_INFO("Remote forward from ", address, " port ", boundPort, " to ", localHost, " port ", localPort,
                " started");

    std::shared_ptr<TzSSHRemoteForward> forward(new TzSSHRemoteForward());
    forward->pump_ = std::move(pump);
    forward->remoteAddress_ = address;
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
    if (!session || !jump) {
        fail(error, TzSSHForwardErrorSessionNotReady, "The session is not connected and logged in");
        return false;
    }
    if (session == jump) {
        fail(error, TzSSHForwardErrorInvalidArgument, "A session cannot be its own jump host");
        return false;
    }
    if (session->isConnected()) session->disconnect();
    const auto name = detail::nameToResolve(session->host());
    const int port = static_cast<int>(session->port() & 0xFFFF);
    if (!name || name->empty()) {
        fail(error, TzSSHForwardErrorInvalidArgument, "The session has no host");
        return false;
    }

    int pair[2] = {-1, -1};
    std::shared_ptr<detail::ForwardPump> pump;
    {
        detail::SessionLock guard(*jump);
        if (!ready(*jump)) {
            fail(error, TzSSHForwardErrorSessionNotReady, "The session is not connected and logged in");
            return false;
        }
        auto* raw = detail_state(*jump).session;
        LIBSSH2_CHANNEL* channel = nullptr;
        {
            Blocking blocking(raw);
            channel = libssh2_channel_direct_tcpip_ex(raw, name->c_str(), port, kDefaultAddress, 0);
        }
        if (!channel) {
            const ErrorInfo cause = detail::lastErrorOf(raw);
            TZ_LOG_ERROR("Unable to open a direct-tcpip channel to ", *name, " port ", port, ": ", cause);
            fail(error, TzSSHForwardErrorChannelFailed,
                 detail::cat("Unable to open a direct-tcpip channel to ", *name, " port ", port), cause.description);
            return false;
        }
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            const std::string reason = std::strerror(errno);
            libssh2_channel_free(channel);
            fail(error, TzSSHForwardErrorChannelFailed,
                 detail::cat("Unable to open a direct-tcpip channel to ", *name, " port ", port), reason);
            return false;
        }
        // Bigger socket buffers: the pair is the inner session's whole network.
        int size = 1 << 20;
        for (int fd : pair) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        pump = detail::ForwardPump::forChannel(jump, channel, pair[0]);
    }
    TZ_LOG_VERBOSE("Jump channel to ", *name, " port ", port, " opened");
    // Nobody joins a tunnel: it ends by itself once the session's end of the pair closes.
    pump->start(true);
    const bool connected = detail::connectOverSocket(*session, pair[1], timeout);
    if (!connected) pump->requestStop();
    return connected;
}

}  // namespace tzssh
