// One pass of the forwarding pump, under the session lock: channels are opened and accepted,
// every link is serviced, closed links are freed, a stop is carried out.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <tzssh/TzSSHSession.h>

#include "core/Connection.h"
#include "core/Errors.h"
#include "core/SessionLock.h"
#include "forwarding/Pump.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/ReadSource.h"
#include "session/SessionState.h"

namespace tzssh::detail {

namespace {

// Bytes one link may move per direction in one pass before the others get their turn.
constexpr std::size_t kPassBudget = 512 * 1024;
// libssh2's own limit for an answer that does not come.
constexpr double kStuckSendSeconds = 60.0;
// How long stopping waits for the server to confirm the channels' close.
constexpr double kStopGraceSeconds = 10.0;
// How long a disconnecting session waits for the same.
constexpr double kDisconnectGraceSeconds = 1.0;

// Results that mean the SSH connection itself is gone, not just one channel.
bool isTransportError(long rc) {
    switch (rc) {
    case LIBSSH2_ERROR_SOCKET_NONE:
    case LIBSSH2_ERROR_INVALID_MAC:
    case LIBSSH2_ERROR_KEX_FAILURE:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE:
    case LIBSSH2_ERROR_DECRYPT:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_PROTO:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
    case LIBSSH2_ERROR_OUT_OF_BOUNDARY:
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_ENCRYPT:
    case LIBSSH2_ERROR_BAD_SOCKET:
        return true;
    default:
        return false;
    }
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

ChannelResult classify(long rc) {
    if (rc >= 0) return ChannelResult::Progress;
    if (rc == LIBSSH2_ERROR_EAGAIN || rc == LIBSSH2_ERROR_BAD_USE) return ChannelResult::Retry;
    return isTransportError(rc) ? ChannelResult::TransportLost : ChannelResult::ChannelBroken;
}

template <class Call>
long ForwardPump::complete(Call&& call) {
    // A packet someone else left half sent blocks every other packet; that caller finishes it.
    const bool foreign = core::isHalfSent(handle_);
    long rc = call();
    if (foreign) {
        if (rc == LIBSSH2_ERROR_SOCKET_SEND || rc == LIBSSH2_ERROR_BAD_USE) {
            // libssh2 reports the refusal of a window adjust as a send failure.
            foreignPacket_ = true;
            return LIBSSH2_ERROR_BAD_USE;
        }
        return rc;
    }
    // Our own half-sent packet: only the same call may finish it, so it is finished now.
    const double started = platform::now();
    while (rc == LIBSSH2_ERROR_EAGAIN && core::isHalfSent(handle_)) {
        if (platform::now() - started > kStuckSendSeconds) return LIBSSH2_ERROR_SOCKET_SEND;
        platform::waitForSocket(sessionFd_, false, true, 100);
        rc = call();
    }
    if (rc == LIBSSH2_ERROR_BAD_USE) foreignPacket_ = true;
    return rc;
}

ForwardPump::Outcome ForwardPump::pass() {
    Outcome outcome;
    if (gone_ || core::connectionOf(*session_).epoch != epoch_) {
        // Disconnected: the handle is parked and its channels go with it.
        abandonAll();
        recordError(TzSSHForwardErrorSessionDisconnected);
        outcome.exit = true;
        return outcome;
    }
    // Non-blocking for the pump's own calls; whatever mode the session had comes back afterwards.
    core::BlockingMode nonBlocking(handle_, core::Mode::NonBlocking);
    progress_ = false;
    foreignPacket_ = false;
    for (auto& link : accepted_) links_.push_back(std::move(link));
    accepted_.clear();

    if (stopRequested_ && !stopping_) beginStop();
    sendKeepalive();
    if (!transportFailed_) openChannels();
    if (!transportFailed_) acceptRemoteChannels();
    for (std::size_t i = 0; i < links_.size() && !transportFailed_; ++i) {
        Link& link = *links_[i];
        switch (link.state) {
        case Link::State::Connecting:
            checkConnect(link);
            break;
        case Link::State::Open:
            service(link);
            break;
        case Link::State::Closing:
            tryFree(link);
            break;
        default:
            break;
        }
    }
    if (!transportFailed_ && stopping_) tryCancelListener();
    if (transportFailed_) {
        abandonAll();
        outcome.exit = true;
        return outcome;
    }

    const auto before = links_.size();
    std::erase_if(links_, [](const std::unique_ptr<Link>& link) { return link->state == Link::State::Done; });
    if (links_.size() != before) connections_ -= before - links_.size();

    if (stopping_) {
        if ((links_.empty() && !listener_) || platform::now() > stopDeadline_) {
            // Whatever the server has not confirmed by now goes with the session's handle.
            abandonAll();
            outcome.exit = true;
            return outcome;
        }
    }
    if (kind_ == Kind::Tunnel && links_.empty()) {
        outcome.exit = true;
        return outcome;
    }
    outcome.more = progress_ || residualWork();
    return outcome;
}

void ForwardPump::sendKeepalive() {
    if (detail_state(*session_).keepaliveInterval <= 0 || core::isHalfSent(handle_)) return;
    // libssh2 sends keepalives from a stack buffer: a half-sent one could never be finished,
    // so only into a socket with room.
    pollfd p{sessionFd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
    int next = 0;
    const long rc = libssh2_keepalive_send(handle_, &next);
    if (isTransportError(rc)) failTransport(rc);
}

// ---- channels ----

void ForwardPump::openChannels() {
    for (;;) {
        Link* link = opening_;
        if (!link) {
            if (stopping_) return;
            auto it = std::find_if(links_.begin(), links_.end(),
                                   [](const auto& l) { return l->state == Link::State::Waiting; });
            if (it == links_.end()) return;
            link = it->get();
            link->state = Link::State::Opening;
        }
        LIBSSH2_CHANNEL* channel = nullptr;
        const long rc = complete([&]() -> long {
            channel = libssh2_channel_direct_tcpip_ex(handle_, remoteHost_.c_str(), remotePort_,
                                                      link->originHost.c_str(), link->originPort);
            return channel ? 0 : libssh2_session_last_errno(handle_);
        });
        if (!channel && rc == LIBSSH2_ERROR_EAGAIN) {
            // The answer is pending in the session's own state: keep the lock until it comes.
            opening_ = link;
            return;
        }
        opening_ = nullptr;
        if (channel) {
            progress_ = true;
            link->channel.reset(channel);
            link->state = Link::State::Open;
            if (stopping_) {
                link->closeLocal();
                beginClose(*link);
            }
            continue;
        }
        if (rc == LIBSSH2_ERROR_BAD_USE) {
            link->state = Link::State::Waiting;
            return;
        }
        if (isTransportError(rc)) {
            failTransport(rc);
            return;
        }
        TZ_LOG_ERROR("Unable to open a direct-tcpip channel to ", remoteHost_, " port ", remotePort_, ": ",
                     core::lastLibssh2Error(handle_));
        link->closeLocal();
        link->state = Link::State::Done;
        progress_ = true;
    }
}

void ForwardPump::acceptRemoteChannels() {
    if (!listener_ || stopping_) return;
    for (;;) {
        LIBSSH2_CHANNEL* channel = nullptr;
        const long rc = complete([&]() -> long {
            channel = libssh2_channel_forward_accept(listener_.get());
            return channel ? 0 : libssh2_session_last_errno(handle_);
        });
        if (!channel) {
            if (isTransportError(rc)) failTransport(rc);
            return;
        }
        progress_ = true;
        auto link = std::make_unique<Link>();
        link->channel.reset(channel);
        ++connections_;
        startConnect(*link);
        links_.push_back(std::move(link));
    }
}

// ---- the local side of a remote forward's connection ----

void ForwardPump::startConnect(Link& link) {
    while (link.nextTarget < targets_.size()) {
        const auto& address = targets_[link.nextTarget++];
        core::FileDescriptor fd = platform::createStreamSocket(address.family(), true);
        if (!fd.valid()) continue;
        platform::setNoDelay(fd.get());
        const int rc = ::connect(fd.get(), address.get(), address.length());
        if (rc == 0 || errno == EINPROGRESS) {
            link.fd = std::move(fd);
            link.state = rc == 0 ? Link::State::Open : Link::State::Connecting;
            return;
        }
    }
    if (!targets_.empty()) {
        const auto& first = targets_.front();
        TZ_LOG_ERROR("Unable to connect a forwarded connection to ", first.text(), " port ", first.port());
    }
    beginClose(link);
}

void ForwardPump::checkConnect(Link& link) {
    if (!link.revents) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(link.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        link.state = Link::State::Open;
        progress_ = true;
        return;
    }
    link.fd.close();
    startConnect(link);
    progress_ = true;
}

// ---- carrying bytes ----

ForwardPump::Flow ForwardPump::flowAfter(long rc) {
    switch (classify(rc)) {
    case ChannelResult::TransportLost:
        failTransport(rc);
        return Flow::TransportLost;
    case ChannelResult::ChannelBroken:
        return Flow::Broken;
    default:
        return Flow::Going;
    }
}

ForwardPump::Flow ForwardPump::serverToLocal(Link& link) {
    std::size_t moved = 0;
    while (moved < kPassBudget) {
        if (!link.toLocal.empty()) {
            const ssize_t n = ::send(link.fd.get(), link.toLocal.data(), link.toLocal.size(), MSG_NOSIGNAL);
            if (n > 0) {
                link.toLocal.consume(static_cast<std::size_t>(n));
                moved += static_cast<std::size_t>(n);
                progress_ = true;
                if (!link.toLocal.empty()) break;
            } else if (n < 0 && wouldBlock(errno)) {
                break;
            } else {
                return Flow::Broken;  // the local peer is gone
            }
        }
        if (link.channelEof) break;
        const long rc = complete([&]() -> long {
            return libssh2_channel_read_ex(link.channel.get(), 0, reinterpret_cast<char*>(link.toLocal.space()),
                                           kForwardBufferSize);
        });
        if (rc > 0) {
            link.toLocal.filled(static_cast<std::size_t>(rc));
            progress_ = true;
            continue;
        }
        if (rc == 0 && libssh2_channel_eof(link.channel.get())) {
            link.channelEof = true;
            progress_ = true;
        } else if (rc < 0) {
            if (const Flow flow = flowAfter(rc); flow != Flow::Going) return flow;
        }
        break;
    }
    if (link.channelEof && link.toLocal.empty() && !link.localShutWr) {
        ::shutdown(link.fd.get(), SHUT_WR);
        link.localShutWr = true;
        link.toLocal.release();
        progress_ = true;
    }
    return Flow::Going;
}

ForwardPump::Flow ForwardPump::localToServer(Link& link) {
    std::size_t moved = 0;
    while (moved < kPassBudget) {
        if (!link.toChannel.empty()) {
            const long rc = complete([&]() -> long {
                return libssh2_channel_write_ex(link.channel.get(), 0,
                                                reinterpret_cast<const char*>(link.toChannel.data()),
                                                link.toChannel.size());
            });
            if (rc > 0) {
                link.toChannel.consume(static_cast<std::size_t>(rc));
                moved += static_cast<std::size_t>(rc);
                progress_ = true;
                continue;
            }
            if (rc < 0) {
                if (const Flow flow = flowAfter(rc); flow != Flow::Going) return flow;
            }
            break;  // no window yet
        }
        if (link.localEof) break;
        const ssize_t n = ::recv(link.fd.get(), link.toChannel.space(), kForwardBufferSize, 0);
        if (n > 0) {
            link.toChannel.filled(static_cast<std::size_t>(n));
            progress_ = true;
        } else if (n == 0) {
            link.localEof = true;
            progress_ = true;
        } else if (wouldBlock(errno)) {
            break;
        } else {
            return Flow::Broken;
        }
    }
    return passOnLocalEof(link);
}

ForwardPump::Flow ForwardPump::passOnLocalEof(Link& link) {
    if (!link.localEof || !link.toChannel.empty() || link.eofSent) return Flow::Going;
    const long rc = complete([&]() -> long { return libssh2_channel_send_eof(link.channel.get()); });
    if (rc != 0) return flowAfter(rc);
    link.eofSent = true;
    link.toChannel.release();
    progress_ = true;
    return Flow::Going;
}

void ForwardPump::service(Link& link) {
    Flow flow = serverToLocal(link);
    if (flow == Flow::Going) flow = localToServer(link);
    if (flow == Flow::TransportLost) return;

    bool finished = flow == Flow::Broken || (link.localShutWr && link.eofSent);
    if (!finished && link.channelEof && link.toLocal.empty()) {
        // A server that closed the channel takes nothing more from the local peer.
        const long rc = complete([&]() -> long { return libssh2_channel_wait_closed(link.channel.get()); });
        if (rc == 0) {
            finished = true;
        } else if (classify(rc) == ChannelResult::TransportLost) {
            failTransport(rc);
            return;
        }
    }
    if (finished) {
        link.closeLocal();
        beginClose(link);
        progress_ = true;
    }
}

// ---- closing and stopping ----

void ForwardPump::beginClose(Link& link) {
    link.state = Link::State::Closing;
    link.closingSince = platform::now();
    tryFree(link);
}

void ForwardPump::tryFree(Link& link) {
    if (!link.channel) {
        link.state = Link::State::Done;
        return;
    }
    // Freeing closes the channel and, without blocking, answers EAGAIN until the server confirms.
    const long rc = complete([&]() -> long { return link.channel.close(); });
    if (classify(rc) == ChannelResult::Retry && platform::now() - link.closingSince < kStopGraceSeconds) return;
    link.channel.release();  // freed, or left for the handle to free
    link.state = Link::State::Done;
    progress_ = true;
}

void ForwardPump::beginStop() {
    stopping_ = true;
    stopDeadline_ = platform::now() + kStopGraceSeconds;
    listenFd_.close();
    for (auto& link : links_) {
        switch (link->state) {
        case Link::State::Waiting:
            link->closeLocal();
            link->state = Link::State::Done;
            break;
        case Link::State::Connecting:
        case Link::State::Open:
            link->closeLocal();
            beginClose(*link);
            break;
        default:
            break;  // an open in flight is closed once it is answered
        }
    }
    progress_ = true;
}

void ForwardPump::tryCancelListener() {
    if (!listener_) return;
    const long rc = complete([&]() -> long { return listener_.close(); });
    if (classify(rc) == ChannelResult::Retry) return;
    if (isTransportError(rc)) {
        failTransport(rc);
        return;
    }
    listener_.release();
    listening_ = false;
}

bool ForwardPump::residualWork() {
    // Another link's read may have pulled this one's packets out of the socket already.
    for (const auto& link : links_) {
        if (link->state != Link::State::Open || !link->channel) continue;
        LIBSSH2_CHANNEL* channel = link->channel.get();
        if (link->toLocal.empty() && !link->channelEof &&
            (libssh2_poll_channel_read(channel, 0) > 0 || libssh2_channel_eof(channel) == 1))
            return true;
        if (!link->toChannel.empty() && !foreignPacket_ && libssh2_channel_window_write_ex(channel, nullptr) > 0)
            return true;
    }
    return false;
}

void ForwardPump::failTransport(long rc) {
    if (transportFailed_) return;
    transportFailed_ = true;
    const ErrorInfo cause = core::libssh2Error(handle_, rc);
    TZ_LOG_ERROR("Forwarding stopped, the connection to the server was lost: ", cause);
    recordError(TzSSHForwardErrorConnectionLost, cause.description.empty() ? std::to_string(rc) : cause.description);
    // A dead transport sends nothing: libssh2 frees these without waiting for the server.
    for (auto& link : links_) link->channel.close();
}

void ForwardPump::abandonAll() {
    for (auto& link : links_) {
        link->closeLocal();
        link->channel.release();
        link->state = Link::State::Done;
    }
    opening_ = nullptr;
    listener_.release();
    listening_ = false;
    listenFd_.close();
}

// ---- the session's disconnect ----

void ForwardPump::transportWillClose() {
    if (gone_.exchange(true)) return;
    wake();
    // An earlier connection's pump: nothing is left of it.
    if (core::connectionOf(*session_).epoch != epoch_ || !handle_) return;
    core::BlockingMode nonBlocking(handle_, core::Mode::NonBlocking);
    // A half-sent packet of someone else's blocks everything; the session goes anyway.
    if (core::isHalfSent(handle_)) return;
    if (listener_) {
        complete([&]() -> long { return listener_.close(); });
        listener_.release();
    }
    std::vector<core::ChannelHandle> channels;
    for (auto& link : links_) {
        if (!link->channel) continue;
        complete([&]() -> long { return libssh2_channel_close(link->channel.get()); });
        channels.push_back(std::move(link->channel));
    }
    // The closes are out; free what the server confirms in time, the handle frees the rest.
    const double deadline = platform::now() + kDisconnectGraceSeconds;
    while (!channels.empty()) {
        std::erase_if(channels, [&](core::ChannelHandle& channel) {
            if (complete([&]() -> long { return channel.close(); }) == LIBSSH2_ERROR_EAGAIN) return false;
            channel.release();
            return true;
        });
        if (channels.empty() || platform::now() > deadline) break;
        platform::waitForSocket(sessionFd_, true, false, 50);
    }
    for (auto& channel : channels) channel.release();
}

}  // namespace tzssh::detail
