#include "session/Keepalive.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <tzssh/ErrorCodes.h>
#include <tzssh/TzSSHSession.h>

#include "core/Errors.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "session/SessionState.h"

namespace tzssh::detail {

namespace {
// How often the worker looks: the silence it can notice is one such interval late at most.
constexpr auto kTick = std::chrono::milliseconds(1000);
}  // namespace

void noteTransportLost(SessionState& s, const std::string& reason) {
    if (!s.connected || s.closing || s.cancelled || s.pendingDisconnect) return;
    TZ_LOG_ERROR("The connection to the server was lost: ", reason);
    s.pendingDisconnect = core::error(TzSSHSessionErrorConnectionLost, std::nullopt, reason);
}

double allowedSilence(const SessionState& s) {
    if (s.keepaliveInterval <= 0) return 0;
    return static_cast<double>(std::max(2, s.keepaliveInterval)) * std::max(1, s.keepaliveCountMax);
}

bool checkIdleTransport(TzSSHSession& session) {
    core::SessionLock lock(session);
    auto& s = detail_state(session);
    LIBSSH2_SESSION* raw = lock.raw();
    const int fd = lock.socket();
    if (!raw || fd < 0 || !s.connected || s.closing) return false;
    pollfd p{fd, POLLIN | POLLRDHUP | POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0) return true;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        noteTransportLost(s, "The server closed the connection");
        return false;
    }
    // Nobody reads while the caller is idle, so the server's answers wait in the socket: bytes
    // that came since the last look show the server is there.
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) == 0 && pending != s.idlePendingBytes) {
        if (s.idlePendingBytes >= 0) s.lastReceive.store(platform::now(), std::memory_order_relaxed);
        s.idlePendingBytes = pending;
    }
    if (const double allowed = allowedSilence(s); allowed > 0) {
        const double silence = platform::now() - s.lastReceive.load(std::memory_order_relaxed);
        if (silence > allowed) {
            noteTransportLost(s, "The server sent nothing for " + std::to_string(static_cast<int>(silence)) + " seconds");
            return false;
        }
    }
    // A half-sent packet must be finished by the call that started it; a full socket gains
    // nothing from one more request.
    if (core::isHalfSent(raw) || !(p.revents & POLLOUT)) return true;
    core::BlockingMode nonBlocking(raw, core::Mode::NonBlocking);
    int next = 0;
    const int rc = libssh2_keepalive_send(raw, &next);
    return rc == 0 || rc == LIBSSH2_ERROR_EAGAIN;
}

struct KeepaliveTimer::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread worker;
};

KeepaliveTimer::KeepaliveTimer(std::weak_ptr<TzSSHSession> session) : shared_(std::make_shared<Shared>()) {
    try {
        shared_->worker = std::thread([shared = shared_, session = std::move(session)] {
            std::unique_lock lock(shared->mutex);
            while (!shared->wake.wait_for(lock, kTick, [&] { return shared->stopping; })) {
                lock.unlock();
                {
                    auto held = session.lock();
                    if (!held) return;
                    // A lost transport is told to the listener (and disconnects) as this lock
                    // goes, on this worker; the disconnect stops the timer.
                    checkIdleTransport(*held);
                }
                lock.lock();
            }
        });
    } catch (const std::system_error&) {
        TZ_LOG_ERROR("The background keepalive could not start a thread");
    }
}

KeepaliveTimer::~KeepaliveTimer() { stop(); }

void KeepaliveTimer::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    if (!shared_->worker.joinable()) return;
    if (shared_->worker.get_id() == std::this_thread::get_id()) {
        shared_->worker.detach();  // stopped from its own check: it ends as it returns
    } else {
        shared_->worker.join();
    }
}

}  // namespace tzssh::detail
