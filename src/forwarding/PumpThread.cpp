// The forwarding pump's life: creation, its thread, the waits between passes and the local
// connections it accepts.

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>

#include <tzssh/TzSSHSession.h>

#include "core/Connection.h"
#include "core/Errors.h"
#include "core/SessionLock.h"
#include "forwarding/Pump.h"
#include "logging/Log.h"

namespace tzssh::detail {

namespace {

// Upper bounds on one poll in run(), which a wake signal or a ready descriptor ends sooner. A pass
// that reported more work makes the next poll 0 ms; otherwise a foreign packet gives 5, links,
// accepted connections or stopping give 50, and an idle pump gets 500.
constexpr int kBusyWaitMs = 50;
constexpr int kIdleWaitMs = 500;
constexpr int kForeignPacketWaitMs = 5;
constexpr auto kYieldPause = std::chrono::microseconds(50);

}  // namespace

// ---- creation ----

ForwardPump::ForwardPump(Kind kind, std::shared_ptr<TzSSHSession> session) : kind_(kind), session_(std::move(session)) {
    // The handle and descriptor are raw copies taken once, so the pump owns neither; epoch_
    // records which connection they came from.
    const auto& connection = core::connectionOf(*session_);
    handle_ = connection.handle.get();
    epoch_ = connection.epoch;
    sessionFd_ = connection.socket.get();
}

std::shared_ptr<ForwardPump> ForwardPump::forListener(std::shared_ptr<TzSSHSession> session,
                                                      core::FileDescriptor listenFd, std::string remoteHost,
                                                      int remotePort) {
    std::shared_ptr<ForwardPump> pump(new ForwardPump(Kind::Local, std::move(session)));
    pump->listenFd_ = std::move(listenFd);
    pump->remoteHost_ = std::move(remoteHost);
    pump->remotePort_ = remotePort;
    return pump;
}

std::shared_ptr<ForwardPump> ForwardPump::forRemoteListener(std::shared_ptr<TzSSHSession> session,
                                                            core::ListenerHandle listener,
                                                            std::vector<platform::SocketAddress> targets) {
    std::shared_ptr<ForwardPump> pump(new ForwardPump(Kind::Remote, std::move(session)));
    pump->listener_ = std::move(listener);
    // Makes needsTransport() true even with no links, since new connections of a remote listener
    // arrive over the session's socket.
    pump->listening_ = true;
    pump->targets_ = std::move(targets);
    return pump;
}

std::shared_ptr<ForwardPump> ForwardPump::forChannel(std::shared_ptr<TzSSHSession> session,
                                                     core::ChannelHandle channel, core::FileDescriptor fd) {
    std::shared_ptr<ForwardPump> pump(new ForwardPump(Kind::Tunnel, std::move(session)));
    auto link = std::make_unique<Link>();
    link->state = Link::State::Open;
    link->channel = std::move(channel);
    link->fd = std::move(fd);
    // The descriptor comes from the caller, so it may still be blocking, and a blocking read would
    // stall the pass while it holds the session lock. The old flags are read first to keep them;
    // if that fails, they are left alone.
    if (int flags = fcntl(link->fd.get(), F_GETFL, 0); flags >= 0) fcntl(link->fd.get(), F_SETFL, flags | O_NONBLOCK);
    pump->links_.push_back(std::move(link));
    pump->connections_ = 1;
    return pump;
}

ForwardPump::~ForwardPump() {
    // The thread's own reference can be the last one, so this may run on the pump's thread, where
    // a join would throw instead of waiting.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // Anything still held here belongs to a pump whose thread never ran, and the session lock
    // is not held: the listener is left to the session's handle, as the links' channels are.
    listener_.release();
}

// ---- the thread ----

void ForwardPump::start(bool detachWhenDone) {
    // Registered before the thread exists, because run() ends with the removal; added later, a
    // pump that finished quickly would stay listed. running_ is set here for the same reason.
    PumpRegistry::instance().add(shared_from_this());
    running_ = true;
    // Held while the thread is created, so finishThread() and stopAndJoin() cannot look at thread_
    // or threadId_ before both are assigned.
    std::lock_guard lock(threadMutex_);
    detachWhenDone_ = detachWhenDone;
    finished_ = false;
    // The thread keeps the pump alive until it has closed everything it owns.
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    threadId_ = thread_.get_id();
}

void ForwardPump::wake() { wakeEvent_.signal(); }

void ForwardPump::requestStop() {
    // The flag goes first: a thread woken before it was set could find nothing to do and sleep
    // through another full timeout.
    stopRequested_ = true;
    wake();
}

void ForwardPump::stopAndJoin() {
    requestStop();
    std::unique_lock lock(threadMutex_);
    if (std::this_thread::get_id() == threadId_) {
        // A listener on the pump's own thread: it cannot wait for itself.
        detachWhenDone_ = true;
        return;
    }
    if (thread_.joinable()) {
        // Moving the thread out under the mutex makes this caller the one that joins; a second
        // caller finds thread_ empty and waits on finishedCv_ instead. The mutex is released
        // before the join because finishThread() needs it to end the thread.
        std::thread thread = std::move(thread_);
        lock.unlock();
        thread.join();
        return;
    }
    finishedCv_.wait(lock, [&] { return finished_; });
}

void ForwardPump::detachWhenDone() {
    std::lock_guard lock(threadMutex_);
    if (finished_) {
        // Joining with the mutex held cannot deadlock: finished_ was set under this mutex, and
        // run() does not take it again after finishThread().
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        return;
    }
    detachWhenDone_ = true;
}

void ForwardPump::finishThread() {
    {
        std::lock_guard lock(threadMutex_);
        finished_ = true;
        // Detaching here means that nobody has to join later; waiters in stopAndJoin() are still
        // released through finished_.
        if (detachWhenDone_ && thread_.joinable()) thread_.detach();
    }
    finishedCv_.notify_all();
}

std::optional<ErrorInfo> ForwardPump::lastError() const {
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

void ForwardPump::recordError(long code, std::optional<std::string> reason) {
    std::lock_guard lock(errorMutex_);
    // The first error wins, so follow-up failures do not hide the cause.
    if (lastError_) return;
    lastError_ = core::error(code, std::nullopt, std::move(reason));
}

void ForwardPump::run() {
    // Linux refuses thread names longer than 15 characters; the longer of these two has 13.
    pthread_setname_np(pthread_self(), kind_ == Kind::Tunnel ? "tzssh-tunnel" : "tzssh-forward");
    std::optional<core::SessionLock> held;
    // Starts true so that the first poll returns at once and the first pass is not delayed.
    bool more = true;
    for (;;) {
        int timeout = kIdleWaitMs;
        if (more)
            timeout = 0;
        else if (foreignPacket_)
            timeout = kForeignPacketWaitMs;
        else if (!links_.empty() || !accepted_.empty() || stopping_)
            timeout = kBusyWaitMs;
        // Normally waits without the session lock, leaving the session to its other users. While
        // opening_ is set, held survives the previous round and the lock stays taken through this
        // wait and the next pass.
        waitForEvents(timeout);
        // Accepting touches only local sockets, so it comes before the session lock is taken.
        if (kind_ == Kind::Local && !stopping_ && !stopRequested_) acceptConnections();
        if (!held) held.emplace(*session_);
        const Outcome outcome = pass();
        if (outcome.exit) break;
        more = outcome.more;
        // Releasing may deliver a server disconnect that arrived meanwhile, on this thread.
        if (!opening_) held.reset();
        // The transport is shared: this pass may have read packets for channels of other pumps,
        // which would otherwise sleep until their timeouts.
        if (transportReadable_) PumpRegistry::instance().wakeOthers(session_.get(), this);
        // The lock is not fair: a busy pump that takes it again at once starves the other
        // users of the session (a command, a disconnect). A short pause lets a waiter in.
        if (more && !held) std::this_thread::sleep_for(kYieldPause);
    }
    held.reset();
    listenFd_.close();
    {
        // Destroying the links also drops the channels they own, which needs the session lock.
        core::SessionLock lock(*session_);
        for (auto& link : links_) link->closeLocal();
        for (auto& link : accepted_) link->closeLocal();
        links_.clear();
        accepted_.clear();
    }
    connections_ = 0;
    // Deregistered before finishThread() lets waiters go, so a caller returning from stopAndJoin()
    // no longer finds this pump in the registry.
    PumpRegistry::instance().remove(this);
    running_ = false;
    finishThread();
}

// ---- waiting ----

bool ForwardPump::needsTransport() const {
    if (listening_ || opening_) return true;
    for (const auto& link : links_) {
        switch (link->state) {
        // With bytes still in toLocal, nothing in toChannel and no channel EOF, the link does not
        // count: no more is read for it until the local socket takes those bytes.
        case Link::State::Open:
            // A read or a write of this link reads the transport (the write for window room).
            if ((link->toLocal.empty() && !link->channelEof) || !link->toChannel.empty() || link->channelEof)
                return true;
            break;
        case Link::State::Closing:
        case Link::State::Connecting:
            return true;
        default:
            break;
        }
    }
    return false;
}

void ForwardPump::waitForEvents(int timeoutMs) {
    // pollFds_ and pollLinks_ run in parallel. Slots 0, 1 and 2 are fixed as wake event, session
    // and listener, and links start at 3. An unused slot gets descriptor -1, which poll() ignores,
    // so the indexes stay put.
    pollFds_.clear();
    pollLinks_.clear();
    pollFds_.push_back({wakeEvent_.fd(), POLLIN, 0});
    pollLinks_.push_back(nullptr);
    // Only when a pass will read it: an unread socket would wake the wait again at once.
    const bool transport = needsTransport();
    pollFds_.push_back({transport ? sessionFd_ : -1, POLLIN, 0});
    pollLinks_.push_back(nullptr);
    pollFds_.push_back({(listenFd_.valid() && !stopping_) ? listenFd_.get() : -1, POLLIN, 0});
    pollLinks_.push_back(nullptr);
    for (auto& link : links_) {
        // Cleared for links left out of this poll too, so a pass does not act on results of an
        // earlier one.
        link->revents = 0;
        short events = 0;
        if (link->state == Link::State::Open && link->fd.valid()) {
            // The local side is read only once the previous data has gone to the channel, so a
            // slow server slows the local sender instead of growing the buffer.
            if (link->toChannel.empty() && !link->localEof) events |= POLLIN;
            if (!link->toLocal.empty()) events |= POLLOUT;
        } else if (link->state == Link::State::Connecting && link->fd.valid()) {
            // A non-blocking connect reports its end, success or failure, as writable.
            events = POLLOUT;
        }
        if (!events) continue;  // a finished socket reports hang-up forever
        pollFds_.push_back({link->fd.get(), events, 0});
        pollLinks_.push_back(link.get());
    }
    int n = ::poll(pollFds_.data(), pollFds_.size(), timeoutMs);
    // Reset before the early return, so a timeout or an interrupted poll does not leave the old
    // value behind.
    transportReadable_ = false;
    if (n <= 0) return;
    if (pollFds_[0].revents & POLLIN) wakeEvent_.drain();
    // Hang-up and error bits count as readable too.
    transportReadable_ = pollFds_[1].revents != 0;
    for (std::size_t i = 3; i < pollFds_.size(); ++i) pollLinks_[i]->revents = pollFds_[i].revents;
}

void ForwardPump::acceptConnections() {
    if (!listenFd_.valid()) return;
    if (!(pollFds_.size() > 2 && pollFds_[2].fd == listenFd_.get() && pollFds_[2].revents)) return;
    // Takes the whole backlog until accept4() fails. SOCK_NONBLOCK applies to the accepted socket,
    // not to the listener, so listenFd_ must itself be non-blocking or the last call would hold up
    // the thread.
    for (;;) {
        core::FileDescriptor fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) break;
        platform::setNoDelay(fd.get());
        auto link = std::make_unique<Link>();
        if (auto peer = platform::SocketAddress::ofSocket(fd.get(), true)) {
            link->originHost = peer->text();
            link->originPort = peer->port();
        }
        link->fd = std::move(fd);
        TZ_LOG_VERBOSE("Forwarding connection from ", detail::fromPeer(link->originHost), " port ", link->originPort);
        accepted_.push_back(std::move(link));
        ++connections_;
    }
}

}  // namespace tzssh::detail
