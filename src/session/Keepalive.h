#pragma once

// The background keepalive of an idle session and the bookkeeping of a lost transport.

#include <memory>
#include <string>

namespace tzssh {
class TzSSHSession;
}

namespace tzssh::detail {

struct SessionState;

/// Notes that the transport broke (`reason`: what the system or the server did): once the lock
/// is let go of, the listener hears of it and the session disconnects, as after a server's
/// disconnect message. Nothing while the session is not connected, is disconnecting, was
/// cancelled, or something else is pending. Needs the session lock (the hooks run under it).
void noteTransportLost(SessionState& state, const std::string& reason);

/// The seconds of silence after which a server counts as gone, 0 without keepalives. libssh2
/// sends at most one keepalive per 2 s whatever the interval says.
double allowedSilence(const SessionState& state);

/// One worker per session with the background keepalive on: while the session is connected,
/// about once a second it takes the session lock and, unless a packet is half sent, sends a
/// keepalive when one is due and looks at the socket for a hang-up or a silent server. It holds
/// the session weakly. `stop` never waits for the worker from the worker itself.
class KeepaliveTimer {
public:
    explicit KeepaliveTimer(std::weak_ptr<TzSSHSession> session);
    ~KeepaliveTimer();
    KeepaliveTimer(const KeepaliveTimer&) = delete;
    KeepaliveTimer& operator=(const KeepaliveTimer&) = delete;

    /// Asks the worker to end and waits for it (unless called on it).
    void stop();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

/// One idle check of the session (see KeepaliveTimer): sends a keepalive when due and notes a
/// lost transport. Needs the session lock. False when the transport is gone.
bool checkIdleTransport(TzSSHSession& session);

}  // namespace tzssh::detail
