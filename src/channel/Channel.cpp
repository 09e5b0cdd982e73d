#include <tzssh/TzSSHChannel.h>

#include <cstring>
#include <stdexcept>

#include <tzssh/TzSSHSession.h>

#include "channel/ChannelState.h"
#include "core/Errors.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/ReadSource.h"

namespace tzssh {

TzSSHChannel::State& detail_state(TzSSHChannel& channel) { return *channel.state_; }


TzSSHChannel::TzSSHChannel() : state_(std::make_unique<State>()) {}
// Frees no libssh2 handle: the session lock is not held here, and the session may be gone.
TzSSHChannel::~TzSSHChannel() { state_->channel.release(); }

std::shared_ptr<TzSSHChannel> TzSSHChannel::create(std::shared_ptr<TzSSHSession> session) {
    if (!session) throw std::invalid_argument("You have to provide a valid TzSSHSession!");
    std::shared_ptr<TzSSHChannel> channel(new TzSSHChannel());
    channel->state_->session = std::move(session);
    return channel;
}

std::shared_ptr<TzSSHSession> TzSSHChannel::session() const {
    std::lock_guard guard(state_->sessionMutex);
    return state_->session;
}

void TzSSHChannel::setSession(std::shared_ptr<TzSSHSession> session) {
    std::shared_ptr<TzSSHSession> old;
    std::lock_guard guard(state_->sessionMutex);
    old = std::move(state_->session);  // released after the guard: its destructor may take locks
    state_->session = std::move(session);
}

#define TZ_CHANNEL_LOCK detail::ChannelLock tz_channel_lock_(const_cast<TzSSHChannel&>(*this))

std::uint64_t TzSSHChannel::bufferSize() const { TZ_CHANNEL_LOCK; return state_->bufferSize; }
void TzSSHChannel::setBufferSize(std::uint64_t size) { TZ_CHANNEL_LOCK; state_->bufferSize = size; }
std::weak_ptr<TzSSHChannelDelegate> TzSSHChannel::delegate() const { TZ_CHANNEL_LOCK; return state_->delegate; }
void TzSSHChannel::setDelegate(std::weak_ptr<TzSSHChannelDelegate> d) { TZ_CHANNEL_LOCK; state_->delegate = std::move(d); }
TzSSHChannelType TzSSHChannel::type() const { TZ_CHANNEL_LOCK; return state_->type; }
void TzSSHChannel::setType(TzSSHChannelType type) { TZ_CHANNEL_LOCK; state_->type = type; }
std::optional<std::string> TzSSHChannel::lastResponse() const { TZ_CHANNEL_LOCK; return state_->lastResponse; }
void TzSSHChannel::setLastResponse(std::optional<std::string> r) { TZ_CHANNEL_LOCK; state_->lastResponse = std::move(r); }
bool TzSSHChannel::requestPty() const { TZ_CHANNEL_LOCK; return state_->requestPty; }
bool TzSSHChannel::isPtyOptional() const { TZ_CHANNEL_LOCK; return state_->ptyOptional; }
void TzSSHChannel::setPtyOptional(bool optional) { TZ_CHANNEL_LOCK; state_->ptyOptional = optional; }
void TzSSHChannel::setRequestPty(bool request) { TZ_CHANNEL_LOCK; state_->requestPty = request; }
TzSSHChannelPtyTerminal TzSSHChannel::ptyTerminalType() const { TZ_CHANNEL_LOCK; return state_->ptyTerminalType; }
void TzSSHChannel::setPtyTerminalType(TzSSHChannelPtyTerminal t) { TZ_CHANNEL_LOCK; state_->ptyTerminalType = t; }
std::optional<std::map<std::string, std::string>> TzSSHChannel::environmentVariables() const {
    TZ_CHANNEL_LOCK;
    return state_->environmentVariables;
}
void TzSSHChannel::setEnvironmentVariables(std::optional<std::map<std::string, std::string>> variables) {
    TZ_CHANNEL_LOCK;
    state_->environmentVariables = std::move(variables);
}
LIBSSH2_CHANNEL* TzSSHChannel::channel() const { TZ_CHANNEL_LOCK; return state_->channel.get(); }
void TzSSHChannel::setChannel(LIBSSH2_CHANNEL* channel) {
    TZ_CHANNEL_LOCK;
    if (channel == state_->channel.get()) return;
    tz_channel_lock_.adoptChannel(channel);
    state_->pendingWrite.reset();
    state_->completedWrites.clear();
}
std::shared_ptr<ReadSource> TzSSHChannel::source() const { TZ_CHANNEL_LOCK; return state_->source; }
std::optional<int> TzSSHChannel::lastExitStatus() const { TZ_CHANNEL_LOCK; return state_->lastExitStatus; }
std::optional<std::string> TzSSHChannel::lastExitSignal() const { TZ_CHANNEL_LOCK; return state_->lastExitSignal; }

const char* TzSSHChannel::ptyTerminalName() const {
    switch (ptyTerminalType()) {
        case TzSSHChannelPtyTerminalVT100: return "vt100";
        case TzSSHChannelPtyTerminalVT102: return "vt102";
        case TzSSHChannelPtyTerminalVT220: return "vt220";
        case TzSSHChannelPtyTerminalAnsi: return "ansi";
        case TzSSHChannelPtyTerminalXterm: return "xterm";
        default: return "vanilla";
    }
}

namespace detail {

void closeJob(TzSSHChannel& channel, ChannelLock& lock) {
    auto& s = lock.state();
    if (!s.channel) return;
    TZ_LOG_WARN("The channel will be closed before continue");
    if (s.type == TzSSHChannelTypeShell) {
        channel.closeShell();
    } else if (s.type == TzSSHChannelTypeExec) {
        // Another thread's command, still running: sshd answers the close only once it has
        // ended, and nobody reads its outcome; waiting would hold the session lock meanwhile.
        closeChannelLocked(lock, CloseMode::WithoutWaiting);
    } else {
        closeChannelLocked(lock, CloseMode::WaitForPeer);
    }
}

}  // namespace detail

bool TzSSHChannel::openChannel(ErrorInfo* error) {
    detail::ChannelLock lock(*this);
    auto& s = lock.state();
    detail::closeJob(*this, lock);
    auto allocationFailed = [&] {
        TZ_LOG_ERROR("Unable to open a session");
        return core::fail(error, core::error(TzSSHChannelErrorAllocationFailed));
    };
    LIBSSH2_SESSION* raw = lock.rawSession();
    // Not connected: fail like a channel that cannot be opened rather than hand libssh2 null.
    // Not logged in yet (another thread's connect is between handshake and login): a channel
    // request then is a protocol error that makes the server drop the connection.
    if (!raw || libssh2_userauth_authenticated(raw) == 0) return allocationFailed();
    lock.setMode(core::Mode::Blocking);
    LIBSSH2_CHANNEL* channel = libssh2_channel_open_ex(raw, "session", 7, LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                                       LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
    if (!channel) return allocationFailed();
    lock.adoptChannel(channel);

    if (s.environmentVariables) {
        // A refused variable does not fail the channel.
        for (const auto& [name, value] : *s.environmentVariables) {
            libssh2_channel_setenv_ex(channel, name.data(), static_cast<unsigned int>(name.size()), value.data(),
                                      static_cast<unsigned int>(value.size()));
        }
    }
    if (s.requestPty) {
        const char* terminal = ptyTerminalName();
        const int rc = libssh2_channel_request_pty_ex(channel, terminal, static_cast<unsigned int>(std::strlen(terminal)),
                                                      nullptr, 0, 80, 24, 0, 0);
        if (rc == LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED && s.ptyOptional) {
            TZ_LOG_WARN("PTY allocation request failed; going on without a pseudo-terminal");
        } else if (rc != 0) {
            core::fail(error, core::error(TzSSHChannelErrorPtyRequestFailed,
                                          detail::cat("Error requesting ", terminal, " pty: ",
                                                      core::libssh2Message(raw, rc))));
            TZ_LOG_ERROR("Error requesting pseudo terminal");
            closeChannel();
            return false;
        }
    }
    return true;
}

void TzSSHChannel::closeChannel() {
    detail::ChannelLock lock(*this);
    detail::closeChannelLocked(lock, detail::CloseMode::WaitForPeer);
}

bool TzSSHChannel::sendEOF() {
    detail::ChannelLock lock(*this);
    auto& s = lock.state();
    int rc = LIBSSH2_ERROR_BAD_USE;
    if (s.channel && lock.rawSession()) {
        rc = static_cast<int>(detail::flushPendingWrite(lock));
        if (rc == 0 && s.channel) rc = libssh2_channel_send_eof(s.channel.get());
    }
    TZ_LOG_VERBOSE("Sent EOF to host (return code = ", rc, ")");
    return rc == 0;
}

void TzSSHChannel::waitEOF() {
    detail::ChannelLock lock(*this);
    auto& s = lock.state();
    if (!s.channel || !lock.rawSession()) return;
    if (libssh2_channel_eof(s.channel.get()) != 0) return;
    const int rc = libssh2_channel_wait_eof(s.channel.get());
    TZ_LOG_VERBOSE("Received host acknowledge for EOF (return code = ", rc, ")");
}


int waitsocket(int socket, LIBSSH2_SESSION* session) { return core::waitForTransport(session, socket, 500); }

}  // namespace tzssh
