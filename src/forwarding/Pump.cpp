/*
 * Carries bytes between local sockets and SSH channels, with one thread per pump and one link per
 * connection. The thread polls its sockets, accepts local clients, then takes the session lock and
 * makes one pass that opens channels, moves data, closes finished links and decides whether to go
 * on. Several pumps can share one session handle and socket, so the libssh2 calls that may send or
 * wait for the server go through a wrapper that copes with packets left half sent. A registry lets
 * a pump wake the others on its session and lets a disconnect reach them. Other threads steer a
 * pump through flags and an eventfd, while links and channels change under the session lock once
 * the thread runs.
 */
#include "forwarding/Pump.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include <tzssh/TzSSHForwarding.h>
#include <tzssh/TzSSHSession.h>

#include "forwarding/Hooks.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/Net.h"
#include "session/SessionState.h"

namespace tzssh::detail {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// Bytes one link may move per direction in one pass before the others get their turn.
constexpr std::size_t kPassBudget = 512 * 1024;
// Poll timeouts in milliseconds: 50 while there are links, freshly accepted sockets or a stop in
// progress, 500 for a pump with none of these, 5 while another caller's unfinished packet holds up
// the session.
constexpr int kBusyWaitMs = 50;
constexpr int kIdleWaitMs = 500;
constexpr int kForeignPacketWaitMs = 5;
constexpr auto kYieldPause = std::chrono::microseconds(50);
// libssh2's own limit for an answer that does not come.
constexpr double kStuckSendSeconds = 60.0;
// How long stopping waits for the server to confirm the channels' close.
constexpr double kStopGraceSeconds = 10.0;
// How long a disconnecting session waits for the same.
constexpr double kDisconnectGraceSeconds = 1.0;

// Results that mean the SSH connection itself is gone, not just one channel.
bool isTransportError(long rc) {
    // LIBSSH2_ERROR_EAGAIN and LIBSSH2_ERROR_BAD_USE must stay out of this list: callers take both
    // as "try again in a later pass", while a code listed here ends the whole pump.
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

// libssh2 reports the outbound direction as blocked while part of a packet is still unsent. An
// EAGAIN without it means that the server's answer is awaited, and the two cases need different
// handling.
bool halfSent(LIBSSH2_SESSION* session) {
    return (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
}

// Non-blocking for the pump's own calls; whatever mode the session had comes back afterwards.
class NonBlocking {
public:
    // Both constructor and destructor act only if the session was blocking before, so a scope
    // nested in another one changes nothing and leaves the restoring to the outer one.
    explicit NonBlocking(LIBSSH2_SESSION* session) : session_(session), was_(libssh2_session_get_blocking(session)) {
        if (was_) libssh2_session_set_blocking(session_, 0);
    }
    ~NonBlocking() {
        if (was_) libssh2_session_set_blocking(session_, 1);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    LIBSSH2_SESSION* session_;
    int was_;
};

// A descriptor whose flags cannot be read is left as it was.
void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string peerText(int fd, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    port = 0;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "127.0.0.1";
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
        port = ntohs(a6->sin6_port);
    } else if (address.ss_family == AF_INET) {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
        inet_ntop(AF_INET, &a4->sin_addr, text, sizeof text);
        port = ntohs(a4->sin_port);
    } else {
        return "127.0.0.1";
    }
    return text;
}

// The unread bytes lie in [begin, end). After filled(1000) and consume(400) begin is 400 and
// size() is 600; consuming those 600 sets both back to 0, which is what makes the buffer count as
// empty and refillable.
struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t begin = 0;
    std::size_t end = 0;

    bool empty() const { return begin == end; }
    std::size_t size() const { return end - begin; }
    std::uint8_t* data() { return bytes.get() + begin; }
    // Filled only when empty, so the whole buffer is free then.
    std::uint8_t* space() {
        if (!bytes) bytes = std::make_unique<std::uint8_t[]>(kBufferSize);
        return bytes.get();
    }
    // The offset goes back to 0 because new bytes are written at space(), the start of the
    // allocation. Calling this while bytes are still pending would lose them.
    void filled(std::size_t n) {
        begin = 0;
        end = n;
    }
    void consume(std::size_t n) {
        begin += n;
        if (begin >= end) begin = end = 0;
    }
    void release() {
        bytes.reset();
        begin = end = 0;
    }
};

}  // namespace

// A local forward's link goes Waiting, Opening, Open, Closing, Done. A remote forward's link
// starts with its channel in Connecting, or directly in Open if the connect succeeds at once, and
// a tunnel's link starts in Open. Nothing here closes the descriptor or the channel on
// destruction, so closeLocal and tryFree or abandonAll must have run before a link is dropped.
struct ForwardPump::Link {
    enum class State {
        Waiting,     // accepted, its channel not asked for yet
        Opening,     // channel asked for, answer pending
        Connecting,  // channel from the server, local connect pending
        Open,
        Closing,     // channel close sent, the server's confirmation pending
        Done,
    };
    State state = State::Waiting;
    int fd = -1;
    LIBSSH2_CHANNEL* channel = nullptr;  // under the session lock only
    std::string originHost = "127.0.0.1";
    int originPort = 0;
    // Index of the next address in targets_ to try. It advances before each attempt, so a failed
    // connect resumes with the following address instead of repeating the same one.
    std::size_t nextTarget = 0;
    Buffer toChannel;
    Buffer toLocal;
    bool localEof = false;     // the local peer shut down its sending side
    bool eofSent = false;      // ...and the server was told
    bool channelEof = false;   // the server sent end of file
    bool localShutWr = false;  // ...and the local peer was told
    // What the last poll reported, reset before each wait. checkConnect depends on it; service
    // does not look at it and simply tries its non-blocking calls.
    short revents = 0;
    double closingSince = 0;
};

// ---- creation and thread ----

ForwardPump::ForwardPump(Kind kind, std::shared_ptr<TzSSHSession> session) : kind_(kind), session_(std::move(session)) {
    // The handle is remembered so that a later pass can tell whether the session still uses the
    // same connection: after a disconnect or reconnect the session's handle differs from this one.
    auto& s = detail_state(*session_);
    handle_ = s.session;
    sessionFd_ = s.socket;
    // It must be non-blocking, because waitForEvents reads it until a read fails.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

std::shared_ptr<ForwardPump> ForwardPump::forListener(std::shared_ptr<TzSSHSession> session, int listenFd,
                                                      std::string remoteHost, int remotePort) {
    std::shared_ptr<ForwardPump> pump(new ForwardPump(Kind::Local, std::move(session)));
    // The pump owns this descriptor from here on and closes it when it stops, ends or is
    // destroyed.
    pump->listenFd_ = listenFd;
    pump->remoteHost_ = std::move(remoteHost);
    pump->remotePort_ = remotePort;
    return pump;
}

std::shared_ptr<ForwardPump> ForwardPump::forRemoteListener(std::shared_ptr<TzSSHSession> session,
                                                            LIBSSH2_LISTENER* listener,
                                                            std::vector<SocketAddress> targets) {
    std::shared_ptr<ForwardPump> pump(new ForwardPump(Kind::Remote, std::move(session)));
    pump->listener_ = listener;
    // Makes needsTransport report true even without links, so that a channel the server opens
    // wakes the poll through the session socket.
    pump->listening_ = true;
    pump->targets_ = std::move(targets);
    return pump;
}

std::shared_ptr<ForwardPump> ForwardPump::forChannel(std::shared_ptr<TzSSHSession> session, LIBSSH2_CHANNEL* channel,
                                                     int fd) {
    std::shared_ptr<ForwardPump> pump(new ForwardPump(Kind::Tunnel, std::move(session)));
    auto link = std::make_unique<Link>();
    link->state = Link::State::Open;
    link->channel = channel;
    link->fd = fd;
    // service calls send and recv while holding the session lock, so a blocking socket here would
    // stall every other user of the session.
    setNonBlocking(fd);
    pump->links_.push_back(std::move(link));
    pump->connections_ = 1;
    return pump;
}

ForwardPump::~ForwardPump() {
    // The thread's own closure holds a reference to the pump, so the last reference can go away on
    // that very thread. A thread cannot join itself, hence the detach.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // Only reached without a thread ever running: a thread closes its own descriptors.
    if (listenFd_ >= 0) platform::closeSocket(listenFd_);
    for (auto& link : links_)
        if (link->fd >= 0) platform::closeSocket(link->fd);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ForwardPump::start(bool detachWhenDone) {
    // Registered before the thread exists, so that a disconnect can find the pump from its first
    // pass on. running_ is also set beforehand, otherwise a very short run could clear it first
    // and leave it true for good.
    PumpRegistry::instance().add(shared_from_this());
    running_ = true;
    // Held until thread_ and threadId_ are stored. A pump that ends at once waits for this mutex
    // in finishThread and therefore sees the finished assignment when it decides whether to
    // detach.
    std::lock_guard lock(threadMutex_);
    detachWhenDone_ = detachWhenDone;
    finished_ = false;
    // The thread keeps the pump alive until it has closed everything it owns.
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    // Kept apart from thread_, because stopAndJoin moves the thread object out and its id would
    // then be lost.
    threadId_ = thread_.get_id();
}

void ForwardPump::wake() {
    const std::uint64_t one = 1;
    // The eventfd adds up its writes, so several wakes before the next poll merge into one. A
    // write refused because the counter is full does no harm, since the descriptor is readable
    // then anyway.
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void ForwardPump::requestStop() {
    // Set before the wake, so the thread finds the flag when it comes out of poll. The stop itself
    // is carried out by beginStop inside the next pass.
    stopRequested_ = true;
    wake();
}

// Waits until the thread has wound down, which can take the whole grace period for closing
// channels. The thread needs the session lock for that, so the caller must not hold it.
void ForwardPump::stopAndJoin() {
    requestStop();
    std::unique_lock lock(threadMutex_);
    if (std::this_thread::get_id() == threadId_) {
        // A listener on the pump's own thread: it cannot wait for itself.
        detachWhenDone_ = true;
        return;
    }
    if (thread_.joinable()) {
        // The thread object is taken out under the mutex, but the join happens without it, because
        // finishThread needs the same mutex to end. A second caller finds nothing joinable and
        // waits for finished_ instead.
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
        // Joining under the mutex cannot deadlock here: finished_ is set in finishThread's last
        // locked section, so the thread no longer needs the mutex.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        return;
    }
    detachWhenDone_ = true;
}

void ForwardPump::finishThread() {
    {
        std::lock_guard lock(threadMutex_);
        finished_ = true;
        // Decided under the same mutex as finished_, so detachWhenDone either sees the pump
        // finished and joins it, or sets its flag early enough to be seen here.
        if (detachWhenDone_ && thread_.joinable()) thread_.detach();
    }
    finishedCv_.notify_all();
}

std::optional<ErrorInfo> ForwardPump::lastError() const {
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

void ForwardPump::recordError(long code, const std::string& description, std::optional<std::string> reason) {
    std::lock_guard lock(errorMutex_);
    // The first error is kept because it is the cause; what fails afterwards is usually a
    // consequence.
    if (lastError_) return;
    ErrorInfo error;
    error.domain = "TzSSH";
    error.code = code;
    error.description = description;
    error.failureReason = std::move(reason);
    lastError_ = std::move(error);
}

void ForwardPump::run() {
    pthread_setname_np(pthread_self(), kind_ == Kind::Tunnel ? "tzssh-tunnel" : "tzssh-forward");
    // Normally taken and released once per round. It stays held across rounds, including the poll,
    // while a channel open is pending.
    std::optional<SessionLock> held;
    // Starts as true so the first wait returns at once and the first pass picks up work that no
    // socket would announce, such as channel data libssh2 has already queued.
    bool more = true;
    for (;;) {
        int timeout = kIdleWaitMs;
        if (more)
            timeout = 0;
        else if (foreignPacket_)
            timeout = kForeignPacketWaitMs;
        else if (!links_.empty() || !accepted_.empty() || stopping_)
            timeout = kBusyWaitMs;
        waitForEvents(timeout);
        // Accepting touches no libssh2 state and needs no session lock. New links are parked in
        // accepted_ until pass, which holds the lock, moves them into links_.
        if (kind_ == Kind::Local && !stopping_ && !stopRequested_) acceptConnections();
        if (!held) held.emplace(*session_);
        const Outcome outcome = pass();
        if (outcome.exit) break;
        more = outcome.more;
        // Releasing may deliver a server disconnect that arrived meanwhile, on this thread.
        if (!opening_) held.reset();
        // A pass may have drained the shared socket into libssh2's queues, including packets for
        // channels of other pumps. Their polls would then show nothing, so they are told to look.
        if (transportReadable_) PumpRegistry::instance().wakeOthers(session_.get(), this);
        // The lock is not fair: a busy pump that takes it again at once starves the other
        // users of the session (a command, a disconnect). A short pause lets a waiter in.
        if (more && !held) std::this_thread::sleep_for(kYieldPause);
    }
    held.reset();
    if (listenFd_ >= 0) {
        platform::closeSocket(listenFd_);
        listenFd_ = -1;
    }
    {
        // transportWillClose walks links_ from the disconnecting thread under this lock, so the
        // lists are emptied under it too. A disconnect that comes later finds no links.
        SessionLock guard(*session_);
        for (auto& link : links_) closeLocal(*link);
        for (auto& link : accepted_) closeLocal(*link);
        links_.clear();
        accepted_.clear();
    }
    connections_ = 0;
    PumpRegistry::instance().remove(this);
    running_ = false;
    finishThread();
}

// ---- waiting ----

bool ForwardPump::needsTransport() const {
    // A pending open or a remote listener waits for messages that belong to no link yet.
    if (listening_ || opening_) return true;
    // An Open link with 1000 bytes stuck in toLocal, nothing in toChannel and no end of file has
    // no use for the transport. Watching it anyway would make poll return at once, again and
    // again, because no pass would read the socket.
    for (const auto& link : links_) {
        switch (link->state) {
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
    pollFds_.clear();
    pollLinks_.clear();
    // Slots 0, 1 and 2 are always the wake descriptor, the session socket and the listener; links
    // follow from 3. An unused slot gets -1, which poll ignores, so the indexes stay fixed.
    // pollLinks_ runs parallel to pollFds_ and must get an entry with each push.
    pollFds_.push_back({wakeFd_, POLLIN, 0});
    pollLinks_.push_back(nullptr);
    // Only when a pass will read it: an unread socket would wake the wait again at once.
    const bool transport = needsTransport();
    pollFds_.push_back({transport ? sessionFd_ : -1, POLLIN, 0});
    pollLinks_.push_back(nullptr);
    pollFds_.push_back({(listenFd_ >= 0 && !stopping_) ? listenFd_ : -1, POLLIN, 0});
    pollLinks_.push_back(nullptr);
    for (auto& link : links_) {
        link->revents = 0;
        short events = 0;
        if (link->state == Link::State::Open && link->fd >= 0) {
            // While the channel has not taken the previous bytes, the local socket is not watched
            // or read. Its data piles up in the kernel and slows the local peer, which bounds the
            // memory a link uses.
            if (link->toChannel.empty() && !link->localEof) events |= POLLIN;
            if (!link->toLocal.empty()) events |= POLLOUT;
        } else if (link->state == Link::State::Connecting && link->fd >= 0) {
            events = POLLOUT;
        }
        if (!events) continue;  // a finished socket reports hang-up forever
        pollFds_.push_back({link->fd, events, 0});
        pollLinks_.push_back(link.get());
    }
    int n = ::poll(pollFds_.data(), pollFds_.size(), timeoutMs);
    transportReadable_ = false;
    if (n <= 0) return;
    if (pollFds_[0].revents & POLLIN) {
        std::uint64_t count;
        while (::read(wakeFd_, &count, sizeof count) > 0) {
        }
    }
    // Errors and hang-ups count as readable as well.
    transportReadable_ = pollFds_[1].revents != 0;
    for (std::size_t i = 3; i < pollFds_.size(); ++i) pollLinks_[i]->revents = pollFds_[i].revents;
}

void ForwardPump::acceptConnections() {
    if (listenFd_ < 0) return;
    // The slot must belong to the current listener and have reported something in the last wait.
    if (!(pollFds_.size() > 2 && pollFds_[2].fd == listenFd_ && pollFds_[2].revents)) return;
    for (;;) {
        // The loop takes every queued client and ends when accept4 fails, so the listening socket
        // itself has to be non-blocking. SOCK_NONBLOCK here applies only to the accepted socket.
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto link = std::make_unique<Link>();
        link->fd = fd;
        link->originHost = peerText(fd, link->originPort);
        TZ_LOG_VERBOSE("Forwarding connection from ", link->originHost, " port ", link->originPort);
        accepted_.push_back(std::move(link));
        ++connections_;
    }
}

// ---- one pass, under the session lock ----

template <class Call>
long ForwardPump::complete(Call&& call) {
    // A packet someone else left half sent blocks every other packet; that caller finishes it.
    const bool foreign = halfSent(handle_);
    // The state has to be sampled before the call, since afterwards a half-sent packet could be
    // the call's own.
    long rc = call();
    if (foreign) {
        if (rc == LIBSSH2_ERROR_SOCKET_SEND || rc == LIBSSH2_ERROR_BAD_USE) {
            // libssh2 reports the refusal of a window adjust as a send failure.
            foreignPacket_ = true;
            // Callers treat this code as "retry later". Passed on unchanged, the send failure
            // would count as a lost connection and end the pump.
            return LIBSSH2_ERROR_BAD_USE;
        }
        return rc;
    }
    // Our own half-sent packet: only the same call may finish it, so it is finished now.
    const double started = platform::now();
    // If a write stops halfway, poll waits up to 100 ms at a time for room and the identical call
    // is repeated until the packet is out. An EAGAIN that only waits for the server leaves the
    // loop at once and goes back to the caller. The lambdas must therefore pass the same arguments
    // on each repetition.
    while (rc == LIBSSH2_ERROR_EAGAIN && halfSent(handle_)) {
        // This code is a transport error to the callers, so a packet stuck for more than 60
        // seconds ends the pump.
        if (platform::now() - started > kStuckSendSeconds) return LIBSSH2_ERROR_SOCKET_SEND;
        pollfd p{sessionFd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        rc = call();
    }
    if (rc == LIBSSH2_ERROR_BAD_USE) foreignPacket_ = true;
    return rc;
}

ForwardPump::Outcome ForwardPump::pass() {
    Outcome outcome;
    auto& s = detail_state(*session_);
    // Checked before anything else touches handle_, because after a disconnect neither it nor its
    // channels may be used.
    if (gone_ || s.session != handle_) {
        // Disconnected: the handle is parked and its channels go with it.
        abandonAll();
        recordError(TzSSHForwardErrorSessionDisconnected, "The session disconnected", std::nullopt);
        outcome.exit = true;
        return outcome;
    }
    NonBlocking nonBlocking(handle_);
    progress_ = false;
    foreignPacket_ = false;
    // Merged before the stop is handled, so that beginStop also closes sockets accepted just
    // before it.
    for (auto& link : accepted_) links_.push_back(std::move(link));
    accepted_.clear();

    if (stopRequested_ && !stopping_) beginStop();
    sendKeepalive();
    if (!transportFailed_) openChannels();
    if (!transportFailed_) acceptRemoteChannels();
    // Any step can lose the transport, after which no further link may use the session; hence the
    // check in each round.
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
    // With five links of which two are Done, the count drops by two. It is adjusted here and not
    // where a link becomes Done, so each link is subtracted once.
    if (links_.size() != before) connections_ -= before - links_.size();

    if (stopping_) {
        // A stopping pump ends when its links are gone and the server has released the listener,
        // or when the deadline set by beginStop passes.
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
    // True makes the next wait return immediately. It must turn false when nothing can move, or
    // the thread would spin.
    outcome.more = progress_ || residualWork();
    return outcome;
}

void ForwardPump::sendKeepalive() {
    auto& s = detail_state(*session_);
    if (s.keepaliveInterval <= 0 || halfSent(handle_)) return;
    // libssh2 sends keepalives from a stack buffer: a half-sent one could never be finished,
    // so only into a socket with room.
    pollfd p{sessionFd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return;
    int next = 0;
    const long rc = libssh2_keepalive_send(handle_, &next);
    if (isTransportError(rc)) failTransport(rc);
}

void ForwardPump::openChannels() {
    for (;;) {
        // libssh2 keeps the state of an unfinished open in the session, so there is one open at a
        // time and it is resumed before another Waiting link gets its turn.
        Link* link = opening_;
        if (!link) {
            // Stopping starts no new opens, but one already asked for is still carried to its
            // answer.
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
            link->channel = channel;
            link->state = Link::State::Open;
            // The answer came after the stop began, so beginStop has already passed over this link
            // and it is closed here.
            if (stopping_) {
                closeLocal(*link);
                beginClose(*link);
            }
            continue;
        }
        if (rc == LIBSSH2_ERROR_BAD_USE) {
            // The request did not go out, so the link returns to the queue and a later pass asks
            // again.
            link->state = Link::State::Waiting;
            return;
        }
        if (isTransportError(rc)) {
            failTransport(rc);
            return;
        }
        TZ_LOG_ERROR("Unable to open a direct-tcpip channel to ", remoteHost_, " port ", remotePort_, ": ",
                     lastErrorOf(handle_));
        // A refused open costs only this connection: its client is disconnected and the loop goes
        // on to the next waiting link.
        closeLocal(*link);
        link->state = Link::State::Done;
        progress_ = true;
    }
}

void ForwardPump::acceptRemoteChannels() {
    if (!listener_ || stopping_) return;
    for (;;) {
        LIBSSH2_CHANNEL* channel = nullptr;
        const long rc = complete([&]() -> long {
            channel = libssh2_channel_forward_accept(listener_);
            return channel ? 0 : libssh2_session_last_errno(handle_);
        });
        if (!channel) {
            if (isTransportError(rc)) failTransport(rc);
            return;
        }
        progress_ = true;
        auto link = std::make_unique<Link>();
        link->channel = channel;
        ++connections_;
        startConnect(*link);
        // Stored whatever state startConnect left it in. A link without a reachable target is
        // already Closing, and later passes must find it to finish freeing its channel.
        links_.push_back(std::move(link));
    }
}

void ForwardPump::startConnect(Link& link) {
    while (link.nextTarget < targets_.size()) {
        const auto& address = targets_[link.nextTarget++];
        // The family follows from the length of the stored address: on Linux 28 bytes for
        // sockaddr_in6 and 16 for sockaddr_in.
        const int family = address.size() == sizeof(sockaddr_in6) ? AF_INET6 : AF_INET;
        int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(address.data()),
                                 static_cast<socklen_t>(address.size()));
        // A connect in progress is completed by checkConnect once poll reports the socket; any
        // other failure moves on to the next address.
        if (rc == 0 || errno == EINPROGRESS) {
            link.fd = fd;
            link.state = rc == 0 ? Link::State::Open : Link::State::Connecting;
            return;
        }
        platform::closeSocket(fd);
    }
    if (!targets_.empty()) {
        const auto& first = targets_.front();
        // Bytes 2 and 3 of a socket address hold the port in network order: 0x1F and 0x90 give 31
        // * 256 + 144 = 8080.
        const int port = (first[2] << 8) | first[3];
        TZ_LOG_ERROR("Unable to connect a forwarded connection to ", platform::addressText(first), " port ", port);
    }
    beginClose(link);
}

void ForwardPump::checkConnect(Link& link) {
    // No event yet means the connect is still pending. Once there is one, SO_ERROR tells whether
    // it succeeded.
    if (!link.revents) return;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        link.state = Link::State::Open;
        progress_ = true;
        return;
    }
    platform::closeSocket(link.fd);
    // Cleared before the next attempt, because startConnect may find no target left and the old
    // number must not be closed a second time.
    link.fd = -1;
    startConnect(link);
    progress_ = true;
}

void ForwardPump::service(Link& link) {
    LIBSSH2_CHANNEL* channel = link.channel;
    bool broken = false;

    // Server to local peer.
    std::size_t moved = 0;
    // The budget equals eight full buffers. It is checked between steps, so a link can exceed it
    // by part of a buffer.
    while (moved < kPassBudget) {
        // Pending bytes go out before the next read, which would overwrite them from the start of
        // the buffer. If 65536 bytes were read and the socket takes 40000, the other 25536 stay,
        // the loop ends and the next wait watches for POLLOUT.
        if (!link.toLocal.empty()) {
            const ssize_t n = ::send(link.fd, link.toLocal.data(), link.toLocal.size(), MSG_NOSIGNAL);
            if (n > 0) {
                link.toLocal.consume(static_cast<std::size_t>(n));
                moved += static_cast<std::size_t>(n);
                progress_ = true;
                if (!link.toLocal.empty()) break;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                break;
            } else {
                broken = true;  // the local peer is gone
                break;
            }
        }
        if (link.channelEof) break;
        const long rc = complete([&]() -> long {
            return libssh2_channel_read_ex(channel, 0, reinterpret_cast<char*>(link.toLocal.space()), kBufferSize);
        });
        if (rc > 0) {
            link.toLocal.filled(static_cast<std::size_t>(rc));
            progress_ = true;
            continue;
        }
        if (rc == 0 && libssh2_channel_eof(channel)) {
            link.channelEof = true;
            progress_ = true;
        } else if (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN && rc != LIBSSH2_ERROR_BAD_USE) {
            if (isTransportError(rc)) {
                failTransport(rc);
                return;
            }
            broken = true;
        }
        break;
    }
    // The end of file is passed on only after the last buffered byte, otherwise the local peer
    // would lose the tail. Only the sending side is shut down, so the peer can go on sending its
    // own data.
    if (!broken && link.channelEof && link.toLocal.empty() && !link.localShutWr) {
        ::shutdown(link.fd, SHUT_WR);
        link.localShutWr = true;
        link.toLocal.release();
        progress_ = true;
    }

    // Local peer to server.
    moved = 0;
    while (!broken && moved < kPassBudget) {
        if (!link.toChannel.empty()) {
            const long rc = complete([&]() -> long {
                return libssh2_channel_write_ex(channel, 0, reinterpret_cast<const char*>(link.toChannel.data()),
                                                link.toChannel.size());
            });
            if (rc > 0) {
                link.toChannel.consume(static_cast<std::size_t>(rc));
                moved += static_cast<std::size_t>(rc);
                progress_ = true;
                continue;
            }
            if (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN && rc != LIBSSH2_ERROR_BAD_USE) {
                if (isTransportError(rc)) {
                    failTransport(rc);
                    return;
                }
                broken = true;
            }
            break;  // no window yet
        }
        if (link.localEof) break;
        // Reached only with toChannel empty, so the whole buffer may be overwritten.
        const ssize_t n = ::recv(link.fd, link.toChannel.space(), kBufferSize, 0);
        if (n > 0) {
            link.toChannel.filled(static_cast<std::size_t>(n));
            progress_ = true;
        } else if (n == 0) {
            link.localEof = true;
            progress_ = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            break;
        } else {
            broken = true;
        }
    }
    // The same order as for the other direction: first the remaining bytes, then the end of file.
    // If it cannot be sent now, eofSent stays false and a later pass tries again.
    if (!broken && link.localEof && link.toChannel.empty() && !link.eofSent) {
        const long rc = complete([&]() -> long { return libssh2_channel_send_eof(channel); });
        if (rc == 0) {
            link.eofSent = true;
            link.toChannel.release();
            progress_ = true;
        } else if (isTransportError(rc)) {
            failTransport(rc);
            return;
        } else if (rc != LIBSSH2_ERROR_EAGAIN && rc != LIBSSH2_ERROR_BAD_USE) {
            broken = true;
        }
    }

    // A link ends by failure, which drops what is still buffered, or when both sides have been
    // told that the other has finished.
    bool finished = broken || (link.localShutWr && link.eofSent);
    // libssh2_channel_wait_closed is valid only after the server's end of file, hence the
    // condition. It returns 0 once the server has closed the channel, and EAGAIN leaves the link
    // open for the half that still runs.
    if (!finished && link.channelEof && link.toLocal.empty()) {
        // A server that closed the channel takes nothing more from the local peer.
        const long rc = complete([&]() -> long { return libssh2_channel_wait_closed(channel); });
        if (rc == 0)
            finished = true;
        else if (isTransportError(rc)) {
            failTransport(rc);
            return;
        }
    }
    if (finished) {
        closeLocal(link);
        beginClose(link);
        progress_ = true;
    }
}

void ForwardPump::closeLocal(Link& link) {
    if (link.fd >= 0) platform::closeSocket(link.fd);
    // The -1 makes a second call harmless, which matters because several ending paths run through
    // here for the same link.
    link.fd = -1;
    link.toChannel.release();
    link.toLocal.release();
}

void ForwardPump::beginClose(Link& link) {
    link.state = Link::State::Closing;
    // State and time are set before the first attempt: tryFree may move the link straight to Done,
    // and it measures its patience from this moment.
    link.closingSince = platform::now();
    tryFree(link);
}

void ForwardPump::tryFree(Link& link) {
    if (!link.channel) {
        link.state = Link::State::Done;
        return;
    }
    // Freeing closes the channel and, without blocking, returns EAGAIN until the server confirms.
    const long rc = complete([&]() -> long { return libssh2_channel_free(link.channel); });
    // A close begun at 100.0 is retried in later passes until 110.0, then given up. Any other
    // error is taken as final at once.
    if (rc == LIBSSH2_ERROR_EAGAIN || rc == LIBSSH2_ERROR_BAD_USE) {
        if (platform::now() - link.closingSince < kStopGraceSeconds) return;
    }
    link.channel = nullptr;  // freed, or left for the handle to free
    link.state = Link::State::Done;
    progress_ = true;
}

void ForwardPump::beginStop() {
    stopping_ = true;
    stopDeadline_ = platform::now() + kStopGraceSeconds;
    if (listenFd_ >= 0) {
        platform::closeSocket(listenFd_);
        listenFd_ = -1;
    }
    for (auto& link : links_) {
        switch (link->state) {
        // No channel was requested for this link, so there is nothing to confirm and it can go
        // straight to Done.
        case Link::State::Waiting:
            closeLocal(*link);
            link->state = Link::State::Done;
            break;
        case Link::State::Connecting:
        case Link::State::Open:
            closeLocal(*link);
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
    const long rc = complete([&]() -> long { return libssh2_channel_forward_cancel(listener_); });
    // The listener stays set, so pass keeps the pump alive and repeats the cancel until it
    // completes or the stop deadline passes.
    if (rc == LIBSSH2_ERROR_EAGAIN || rc == LIBSSH2_ERROR_BAD_USE) return;
    if (isTransportError(rc)) {
        failTransport(rc);
        return;
    }
    listener_ = nullptr;
    listening_ = false;
}

bool ForwardPump::residualWork() {
    // Another link's read may have pulled this one's packets out of the socket already.
    for (const auto& link : links_) {
        // Without this check a pump could sleep in poll although libssh2 already holds data for
        // it.
        if (link->state != Link::State::Open || !link->channel) continue;
        // Queued data counts only if toLocal is free to take it. With a slow local peer the answer
        // has to be false, or the pump would spin until the socket drains.
        if (link->toLocal.empty() && !link->channelEof &&
            (libssh2_poll_channel_read(link->channel, 0) > 0 || libssh2_channel_eof(link->channel) == 1))
            return true;
        // Pending bytes count only if the server's window has room and no foreign packet is in the
        // way, since otherwise the write would be refused again at once.
        if (!link->toChannel.empty() && !foreignPacket_ && libssh2_channel_window_write_ex(link->channel, nullptr) > 0)
            return true;
    }
    return false;
}

void ForwardPump::failTransport(long rc) {
    if (transportFailed_) return;
    transportFailed_ = true;
    // Read before the channels are freed, as those calls can replace the session's last error.
    const ErrorInfo cause = lastErrorOf(handle_);
    TZ_LOG_ERROR("Forwarding stopped, the connection to the server was lost: ", cause);
    recordError(TzSSHForwardErrorConnectionLost, "The connection to the server was lost",
                cause.description.empty() ? std::to_string(rc) : cause.description);
    // A dead transport sends nothing: libssh2 frees these without waiting for the server.
    for (auto& link : links_) {
        // A channel that still answers EAGAIN keeps its pointer for the moment; pass then calls
        // abandonAll, which drops it.
        if (link->channel && libssh2_channel_free(link->channel) != LIBSSH2_ERROR_EAGAIN) link->channel = nullptr;
    }
}

// Makes no libssh2 call, so it can be used after the handle has been given up. Local sockets are
// closed at once, while channels and the listener are merely forgotten.
void ForwardPump::abandonAll() {
    for (auto& link : links_) {
        closeLocal(*link);
        link->channel = nullptr;
        link->state = Link::State::Done;
    }
    opening_ = nullptr;
    listener_ = nullptr;
    listening_ = false;
    if (listenFd_ >= 0) {
        platform::closeSocket(listenFd_);
        listenFd_ = -1;
    }
}

// ---- the session's disconnect ----

void ForwardPump::transportWillClose() {
    // Runs on the disconnecting thread, which holds the session lock, so no pass is under way. The
    // exchange turns repeated calls into no-ops, and the flag makes the pump's next pass abandon
    // its links, which is also where their local sockets get closed.
    if (gone_.exchange(true)) return;
    wake();
    auto& s = detail_state(*session_);
    if (s.session != handle_ || !handle_) return;  // an earlier connection's pump: nothing left of it
    NonBlocking nonBlocking(handle_);
    // A half-sent packet of someone else's blocks everything; the session goes anyway.
    if (halfSent(handle_)) return;
    if (listener_) {
        complete([&]() -> long { return libssh2_channel_forward_cancel(listener_); });
        listener_ = nullptr;
    }
    std::vector<LIBSSH2_CHANNEL*> channels;
    for (auto& link : links_) {
        if (!link->channel) continue;
        // The closes for all channels go out first and the confirmations are awaited together
        // afterwards, so the channels share one grace period instead of adding up theirs.
        complete([&]() -> long { return libssh2_channel_close(link->channel); });
        channels.push_back(link->channel);
        // Taken away from the link, so the pump's thread cannot use a channel that is being freed
        // here.
        link->channel = nullptr;
    }
    // The closes are out; free what the server confirms in time, the handle frees the rest.
    const double deadline = platform::now() + kDisconnectGraceSeconds;
    while (!channels.empty()) {
        std::erase_if(channels, [&](LIBSSH2_CHANNEL* channel) {
            const long rc = complete([&]() -> long { return libssh2_channel_free(channel); });
            // EAGAIN keeps a channel in the list for another round; success and any other error
            // remove it.
            return rc != LIBSSH2_ERROR_EAGAIN;
        });
        if (channels.empty() || platform::now() > deadline) break;
        pollfd p{sessionFd_, POLLIN, 0};
        ::poll(&p, 1, 50);
    }
}

// ---- registry ----

PumpRegistry& PumpRegistry::instance() {
    // Never destroyed: pump threads may still deregister while the process exits.
    static auto* registry = new PumpRegistry();
    return *registry;
}

void PumpRegistry::add(const std::shared_ptr<ForwardPump>& pump) {
    std::lock_guard lock(mutex_);
    // The second half is a weak reference, so being registered does not keep a pump alive. The
    // plain pointer beside it lets remove find the entry by identity.
    pumps_.emplace_back(pump.get(), pump);
}

void PumpRegistry::remove(const ForwardPump* pump) {
    std::lock_guard lock(mutex_);
    std::erase_if(pumps_, [&](const auto& entry) { return entry.first == pump; });
}

// Returns owning references, so callers can work on the pumps after the registry mutex is released
// without one of them being destroyed meanwhile.
std::vector<std::shared_ptr<ForwardPump>> PumpRegistry::pumpsOf(const TzSSHSession* session) {
    std::vector<std::shared_ptr<ForwardPump>> result;
    std::lock_guard lock(mutex_);
    for (auto& entry : pumps_)
        if (auto pump = entry.second.lock(); pump && pump->transport() == session) result.push_back(std::move(pump));
    return result;
}

void PumpRegistry::wakeOthers(const TzSSHSession* session, const ForwardPump* except) {
    for (auto& pump : pumpsOf(session))
        if (pump.get() != except) pump->wake();
}

std::size_t PumpRegistry::size() {
    std::lock_guard lock(mutex_);
    return pumps_.size();
}

void closeForwardingOf(TzSSHSession& session) {
    for (auto& pump : PumpRegistry::instance().pumpsOf(&session)) pump->transportWillClose();
}

}  // namespace tzssh::detail
