#pragma once

// The engine behind local and remote forwards and jump tunnels: one thread that carries bytes
// between local sockets and libssh2 channels of one session.
//
//   PumpThread.cpp  creation, the thread, waiting, accepting local connections
//   PumpPass.cpp    one pass under the session lock: channels, links, closing, stopping
//   Link.h          one forwarded connection and its buffers; what a libssh2 result means
//   Registry.h      the pumps of each session, for its disconnect

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libssh2.h>

#include <tzssh/ErrorInfo.h>

#include "core/Epoch.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "forwarding/Link.h"
#include "forwarding/Registry.h"
#include "platform/Net.h"
#include "platform/WakeEvent.h"

namespace tzssh {
class TzSSHSession;
}

namespace tzssh::detail {

/// Carries bytes between local sockets and channels of `session` on a thread of its own.
///
/// Locking: every libssh2 call runs under the session's lock, with the session switched to
/// non-blocking for the call and its mode restored afterwards; the thread waits (poll) with
/// the lock released. Two things keep the lock across a wait, because libssh2 keeps their
/// state in the session, where another thread's call would take it over: a packet libssh2
/// has half sent (it refuses every other packet until the same call completes it), and a
/// channel open still waiting for the server's answer.
///
/// Epoch: the pump works on the connection that was current when it was made. Once the
/// session's connection epoch moves on, the pump touches none of its libssh2 objects again
/// (they belong to the parked handle) and ends with code 26.
class ForwardPump : public std::enable_shared_from_this<ForwardPump> {
public:
    enum class Kind { Local, Remote, Tunnel };

    /// Accepts on `listenFd` and opens a direct-tcpip channel to host:port for each
    /// connection. The caller holds the session's lock.
    static std::shared_ptr<ForwardPump> forListener(std::shared_ptr<TzSSHSession> session,
                                                    core::FileDescriptor listenFd, std::string remoteHost,
                                                    int remotePort);
    /// Takes the server's connections from `listener` and connects each to the first of
    /// `targets` that answers. The caller holds the session's lock.
    static std::shared_ptr<ForwardPump> forRemoteListener(std::shared_ptr<TzSSHSession> session,
                                                          core::ListenerHandle listener,
                                                          std::vector<platform::SocketAddress> targets);
    /// Carries one open `channel` to and from `fd` and ends with it. The caller holds the
    /// session's lock.
    static std::shared_ptr<ForwardPump> forChannel(std::shared_ptr<TzSSHSession> session,
                                                   core::ChannelHandle channel, core::FileDescriptor fd);

    ~ForwardPump();
    ForwardPump(const ForwardPump&) = delete;
    ForwardPump& operator=(const ForwardPump&) = delete;

    /// Starts the thread and registers the pump with its session. With `detachWhenDone` nobody
    /// joins: the thread lets go of itself when it ends.
    void start(bool detachWhenDone);
    /// Asks the thread to close everything and end; returns at once. Any thread.
    void requestStop();
    /// requestStop, then waits for the thread to end. On the pump's own thread it only asks.
    void stopAndJoin();
    /// The owner is gone: nobody will join, so the thread lets go of itself when it ends.
    void detachWhenDone();

    bool isRunning() const { return running_.load(); }
    std::size_t connectionCount() const { return connections_.load(); }
    std::optional<ErrorInfo> lastError() const;
    const TzSSHSession* transport() const { return session_.get(); }
    std::shared_ptr<TzSSHSession> session() const { return session_; }

    /// The session is about to disconnect: closes this pump's channels and listener while the
    /// transport still carries them, then lets the thread end. The caller holds the session's
    /// lock (the session's disconnect).
    void transportWillClose();
    /// Makes the thread look at its session again (another pump read packets it may want).
    void wake();

private:
    using Link = ForwardLink;
    struct Outcome {
        bool exit = false;
        bool more = false;
    };
    // How one direction of a link fared in a pass.
    enum class Flow { Going, Broken, TransportLost };

    ForwardPump(Kind kind, std::shared_ptr<TzSSHSession> session);

    // PumpThread.cpp
    void run();
    void waitForEvents(int timeoutMs);
    void acceptConnections();
    bool needsTransport() const;
    void finishThread();

    // PumpPass.cpp
    Outcome pass();
    template <class Call>
    long complete(Call&& call);
    void openChannels();
    void acceptRemoteChannels();
    void startConnect(Link& link);
    void checkConnect(Link& link);
    void service(Link& link);
    Flow flowAfter(long rc);
    Flow serverToLocal(Link& link);
    Flow localToServer(Link& link);
    Flow passOnLocalEof(Link& link);
    void beginClose(Link& link);
    void tryFree(Link& link);
    void beginStop();
    void tryCancelListener();
    bool residualWork();
    void sendKeepalive();
    void failTransport(long rc);
    void abandonAll();
    void recordError(long code, std::optional<std::string> reason = std::nullopt);

    const Kind kind_;
    const std::shared_ptr<TzSSHSession> session_;
    LIBSSH2_SESSION* handle_ = nullptr;  // the connection the pump works on
    core::Epoch epoch_ = 0;              // ...and its epoch
    int sessionFd_ = -1;                 // the session's socket (not ours)
    platform::WakeEvent wakeEvent_;

    // Local forwards.
    core::FileDescriptor listenFd_;
    std::string remoteHost_;
    int remotePort_ = 0;
    // Remote forwards; the handle is used under the session lock only.
    core::ListenerHandle listener_;
    bool listening_ = false;  // the thread's own view of listener_, for waiting
    std::vector<platform::SocketAddress> targets_;

    // Changed only by the pump thread and only under the session lock, so the disconnect hook
    // may walk it under that lock while the thread reads it unlocked.
    std::vector<std::unique_ptr<Link>> links_;
    std::vector<std::unique_ptr<Link>> accepted_;  // the thread's, until the next pass takes them
    Link* opening_ = nullptr;  // the link whose channel open awaits the server's answer

    std::vector<pollfd> pollFds_;
    std::vector<Link*> pollLinks_;
    bool transportReadable_ = false;
    std::atomic<bool> foreignPacket_{false};  // another caller left a half-sent packet: retry soon
    bool progress_ = false;
    bool transportFailed_ = false;
    bool stopping_ = false;
    double stopDeadline_ = 0;

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> gone_{false};  // the session disconnected: no libssh2 object may be touched
    std::atomic<bool> running_{false};
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex errorMutex_;
    std::optional<ErrorInfo> lastError_;

    std::mutex threadMutex_;
    std::condition_variable finishedCv_;
    std::thread thread_;
    std::thread::id threadId_;
    bool detachWhenDone_ = false;
    bool finished_ = true;
};

}  // namespace tzssh::detail
