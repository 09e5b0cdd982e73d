#include <tzssh/TzSSHChannel.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <tzssh/TzSSHSession.h>

#include "channel/ChannelState.h"
#include "core/Errors.h"
#include "core/Handles.h"
#include "core/Limits.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/Memory.h"
#include "platform/ReadSource.h"
#include "platform/Utf8.h"

namespace tzssh {

TzSSHChannel::State& detail_state(TzSSHChannel& channel) { return *channel.state_; }

namespace detail {

ChannelLock::ChannelLock(TzSSHChannel& channel) : state_(detail_state(channel)) {
    {
        std::lock_guard guard(state_.sessionMutex);
        session_ = state_.session;
    }
    if (session_) {
        sessionLock_.emplace(*session_);
    } else {
        orphanLock_ = std::unique_lock(state_.orphanMutex);
    }
    if (state_.channel && session_ && !sessionLock_->isCurrent(state_.epoch)) {
        TZ_LOG_WARN("Channel dropped: its SSH connection has been closed");
        if (state_.source) {
            state_.source->cancel();
            state_.source.reset();
        }
        forgetChannel(state_);
    }
}

ChannelLock::~ChannelLock() = default;

LIBSSH2_SESSION* ChannelLock::rawSession() const { return sessionLock_ ? sessionLock_->raw() : nullptr; }

int ChannelLock::socket() const { return sessionLock_ ? sessionLock_->socket() : -1; }

core::Epoch ChannelLock::epoch() const { return sessionLock_ ? sessionLock_->epoch() : 0; }

void ChannelLock::setMode(core::Mode mode) {
    if (sessionLock_) sessionLock_->setMode(mode);
}

void ChannelLock::adoptChannel(LIBSSH2_CHANNEL* channel) {
    state_.channel.release();
    state_.channel.reset(channel);
    state_.epoch = epoch();
    ++state_.generation;
}

void ChannelLock::waitSocket(int milliseconds) {
    if (!sessionLock_) {
        platform::waitForSocket(-1, false, false, milliseconds);
        return;
    }
    // Lets the shell reader and other threads in while this one only waits.
    sessionLock_->waitForTransport(milliseconds);
}

void forgetChannel(TzSSHChannel::State& s) {
    s.channel.release();
    s.type = TzSSHChannelTypeClosed;
    ++s.generation;
    s.shellRequestPending = false;
    s.pendingWrite.reset();
    s.completedWrites.clear();
}

long completePendingWrite(TzSSHChannel::State& state, LIBSSH2_SESSION* session) {
    if (!state.pendingWrite) return 0;
    if (!state.channel || !session) {
        state.pendingWrite.reset();
        return 0;
    }
    auto& pending = *state.pendingWrite;
    const long rc = static_cast<long>(libssh2_channel_write_ex(
        state.channel.get(), 0, reinterpret_cast<const char*>(pending.bytes.data()), pending.bytes.size()));
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        pending.halfSent = core::isHalfSent(session);
        return rc;
    }
    if (!pending.abandoned) state.completedWrites[pending.ticket] = rc;
    state.pendingWrite.reset();
    return rc;
}

long flushPendingWrite(ChannelLock& lock) {
    auto& s = lock.state();
    const auto generation = s.generation;
    while (s.pendingWrite && s.pendingWrite->halfSent) {
        const long rc = completePendingWrite(s, lock.rawSession());
        if (rc != LIBSSH2_ERROR_EAGAIN) return rc < 0 ? rc : 0;
        lock.waitSocket();
        if (s.generation != generation) return LIBSSH2_ERROR_BAD_USE;
    }
    return 0;
}

std::size_t effectiveBufferSize(std::uint64_t bufferSize) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(bufferSize, 1, core::kLargestChannelBuffer));
}

namespace {

// Closes a channel whose command may still run, without waiting for it to end. sshd answers a
// close only once the command has ended, but libssh2 lets go of a closed channel as soon as
// any packet follows the close: so the server is given something to answer at once, a
// throwaway channel that is opened and closed again. The lock stays held throughout: a
// channel open is session-wide state in libssh2 that no other thread may step into.
// Returns false when the server did not answer within the grace time (stopped or gone).
bool closeWithoutWaiting(ChannelLock& lock, LIBSSH2_SESSION* raw, LIBSSH2_CHANNEL* channel) {
    core::ChannelHandle ping;
    bool opening = false;
    int rc;
    {
        core::BlockingMode nonBlocking(raw, core::Mode::NonBlocking);
        const double until = platform::now() + 1.0;
        for (;;) {
            rc = libssh2_channel_close(channel);
            if (rc != LIBSSH2_ERROR_EAGAIN || platform::now() > until) break;
            if (ping) {
                if (libssh2_channel_close(ping.get()) != LIBSSH2_ERROR_EAGAIN) ping.close();
            } else {
                // Repeated with the same arguments while it would block; a refused open is an answer too.
                ping.reset(libssh2_channel_open_ex(raw, "session", 7, LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                                   LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0));
                opening = !ping && libssh2_session_last_errno(raw) == LIBSSH2_ERROR_EAGAIN;
            }
            core::waitForTransport(raw, lock.socket(), 100);
        }
    }
    if (rc == LIBSSH2_ERROR_EAGAIN) {
        // No answer within the grace time: the server is not answering at all. Blocking calls
        // now would wait for it without end (or for the whole session time-out, call after
        // call); the channels are left to libssh2, which frees them with the session.
        ping.release();
        return false;
    }
    if (opening && !ping) {
        ping.reset(libssh2_channel_open_ex(raw, "session", 7, LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                           LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0));
    }
    if (ping) {
        libssh2_channel_close(ping.get());
        ping.close();
    }
    return true;
}

}  // namespace

void closeChannelLocked(ChannelLock& lock, CloseMode mode, std::optional<int>* exitStatus,
                        std::optional<std::string>* exitSignal) {
    auto& s = lock.state();
    LIBSSH2_SESSION* raw = lock.rawSession();
    lock.setMode(core::Mode::Blocking);
    if (!s.channel) return;
    LIBSSH2_CHANNEL* channel = s.channel.get();
    if (raw) {
        // libssh2 must finish a half-sent write before it can send the close; a write that
        // only waits for window space is dropped with the channel.
        if (s.pendingWrite && s.pendingWrite->halfSent) completePendingWrite(s, raw);
        s.pendingWrite.reset();
        bool answered = true;
        if (mode == CloseMode::WithoutWaiting) {
            answered = closeWithoutWaiting(lock, raw, channel);
        } else if (libssh2_channel_close(channel) == 0) {
            libssh2_channel_wait_closed(channel);
        }
        if (!answered) {
            TZ_LOG_WARN("The server did not answer the channel's close; leaving the channel to libssh2");
            if (exitStatus) exitStatus->reset();
            if (exitSignal) exitSignal->reset();
        } else {
            if (exitStatus) *exitStatus = libssh2_channel_get_exit_status(channel);
            if (exitSignal) {
                core::Libssh2Memory<char> name(raw);
                std::size_t length = 0;
                exitSignal->reset();
                if (libssh2_channel_get_exit_signal(channel, name.out(), &length, nullptr, nullptr, nullptr, nullptr) ==
                        0 &&
                    name.get())
                    *exitSignal = std::string(name.get(), length);
            }
            s.channel.close();
        }
    }
    // Unfreed here the handle belongs to the (parked) session, whose libssh2_session_free releases it.
    forgetChannel(s);
}

}  // namespace detail

namespace {

// An empty string with room for `size` bytes. Filling fresh memory costs a page fault per
// 4 KiB; for the output of a large command that was most of the time, so the room asks for
// huge pages.
std::string roomFor(std::size_t size) {
    std::string room;
    room.reserve(size);
    platform::preferHugePages(room.data(), room.capacity());
    return room;
}

// Collects output bytes and decodes them as UTF-8 as they arrive: a character split across
// two reads is completed by the second one. A read whose bytes (with the character it
// completes) are not valid UTF-8 adds nothing. Each byte is looked at once and copied once.
class Utf8Collector {
public:
    void append(const char* data, std::size_t size) {
        std::string_view chunk(data, size);
        std::string_view head;  // the character the previous read left unfinished
        if (!tail_.empty()) {
            const std::size_t need = sequenceLength(static_cast<unsigned char>(tail_[0])) - tail_.size();
            const std::size_t take = std::min(need, size);
            tail_.append(data, take);
            chunk.remove_prefix(take);
            const platform::Utf8Scan scan = platform::scanUtf8(tail_);
            if (!scan.valid) {
                tail_.clear();
                return;
            }
            if (take < need) return;
            head = tail_;
        }
        const platform::Utf8Scan scan = platform::scanUtf8(chunk);
        if (!scan.valid) {
            tail_.clear();
            return;
        }
        const std::size_t need = text_.size() + head.size() + scan.complete;
        if (need > text_.capacity()) {
            std::string bigger = roomFor(std::max(need, 2 * text_.capacity()));
            bigger.append(text_);
            text_.swap(bigger);
        }
        text_.append(head);
        text_.append(chunk.substr(0, scan.complete));
        tail_.assign(chunk.substr(scan.complete));
    }
    // An unfinished character at the very end adds nothing.
    std::string take() { return std::move(text_); }

private:
    // Only called for the first byte of a kept tail, which is a valid lead byte.
    static std::size_t sequenceLength(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2; }

    std::string text_;
    std::string tail_;
};

// The standard-error bytes that go into the error record: the first `limit` bytes, the most
// that one read of the buffer would have given.
class StderrCollector {
public:
    explicit StderrCollector(std::size_t limit) : limit_(limit) {}
    void append(const char* data, std::size_t size) {
        if (bytes_.size() < limit_) bytes_.append(data, std::min(size, limit_ - bytes_.size()));
        if (bytes_.size() >= limit_) full_ = true;
    }
    // The kept bytes, shortened to whole characters when the limit cut one.
    std::string_view bytes() const {
        std::string_view view(bytes_);
        if (full_) view = view.substr(0, platform::completeUtf8Prefix(view));
        return view;
    }

private:
    std::size_t limit_;
    std::string bytes_;
    bool full_ = false;
};

// The error record an execution builds up: a later record replaces the code and description
// of an earlier one and, where it has one, its failure reason.
struct ExecRecord {
    ErrorInfo info;
    bool made = false;

    explicit ExecRecord(const std::string& command) : info(core::error(TzSSHChannelErrorCommandFailed, "")) {
        info.userInfo["command"] = command;
    }
    void add(ErrorInfo next) {
        info.code = next.code;
        info.description = std::move(next.description);
        if (next.failureReason) info.failureReason = std::move(next.failureReason);
        made = true;
    }
};

// After a time-out, what is left is read for at most this long: a command that goes on
// printing must not keep the caller past its deadline.
constexpr double kFinalReadSeconds = 0.25;

}  // namespace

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

bool TzSSHChannel::openChannel(ErrorInfo* error) {
    detail::ChannelLock lock(*this);
    auto& s = lock.state();
    if (s.channel) {
        TZ_LOG_WARN("The channel will be closed before continue");
        if (s.type == TzSSHChannelTypeShell) {
            closeShell();
        } else {
            closeChannel();
        }
    }
    auto allocationFailed = [&] {
        TZ_LOG_ERROR("Unable to open a session");
        return core::fail(error, core::error(TzSSHChannelErrorAllocationFailed));
    };
    LIBSSH2_SESSION* raw = lock.rawSession();
    // Not connected: fail like a channel that cannot be opened rather than hand libssh2 null.
    if (!raw) return allocationFailed();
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
        if (rc != 0) {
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

std::optional<std::string> TzSSHChannel::execute(const std::string& command, ErrorInfo* error,
                                                 std::optional<double> timeout) {
    TZ_LOG_INFO("Exec command ", command);
    detail::ChannelLock lock(*this);
    auto& s = lock.state();
    ExecRecord record(command);
    s.lastExitStatus.reset();
    s.lastExitSignal.reset();

    if (!openChannel(error)) return std::nullopt;
    s.lastResponse.reset();
    s.type = TzSSHChannelTypeExec;
    LIBSSH2_SESSION* raw = lock.rawSession();
    LIBSSH2_CHANNEL* channel = s.channel.get();
    const auto generation = s.generation;

    const int started = libssh2_channel_process_startup(channel, "exec", 4, command.data(),
                                                        static_cast<unsigned int>(command.size()));
    if (started != 0) {
        if (error) {
            record.add(core::error(TzSSHChannelErrorCommandFailed, core::libssh2Message(raw, started),
                                   std::to_string(started)));
            *error = record.info;
        }
        TZ_LOG_ERROR("Error executing command");
        closeChannel();
        return std::nullopt;
    }

    lock.setMode(core::Mode::NonBlocking);
    const double seconds = timeout.value_or(0.0);
    const bool bounded = std::trunc(seconds) > 0;
    const double deadline = platform::now() + seconds;
    const std::size_t size = detail::effectiveBufferSize(s.bufferSize);
    std::vector<char> outBuffer(size), errBuffer(size);
    Utf8Collector output;
    StderrCollector errors(size);
    bool timedOut = false;

    // Standard error is drained in every pass: left unread it fills the window and the
    // command stalls.
    auto readBoth = [&](ssize_t& r, ssize_t& e) {
        r = libssh2_channel_read_ex(channel, 0, outBuffer.data(), size);
        if (r > 0) output.append(outBuffer.data(), static_cast<std::size_t>(r));
        e = libssh2_channel_read_ex(channel, 1, errBuffer.data(), size);
        if (e > 0) errors.append(errBuffer.data(), static_cast<std::size_t>(e));
    };
    auto readFailed = [&](long rc) {
        if (error) {
            record.add(core::error(TzSSHChannelErrorResponseFailed, core::libssh2Message(lock.rawSession(), rc)));
            *error = record.info;
        }
        TZ_LOG_ERROR("Error fetching response from command");
    };

    for (;;) {
        ssize_t r, e;
        readBoth(r, e);
        if (libssh2_channel_eof(channel) == 1 || r == 0) break;
        if (bounded && platform::now() > deadline) {
            timedOut = true;
            break;
        }
        if (r > 0 || e > 0) continue;
        if (r != LIBSSH2_ERROR_EAGAIN) {
            readFailed(r);
            closeChannel();
            return std::nullopt;
        }
        lock.waitSocket();
        if (s.generation != generation) {
            // Closed by another thread (a disconnect) while this one waited: nothing to read.
            readFailed(LIBSSH2_ERROR_CHANNEL_CLOSED);
            return std::nullopt;
        }
    }

    // After a time-out only what libssh2 already holds for the channel is read (at most one
    // window): a command that goes on printing must not keep the caller past its deadline, nor
    // grow the output, and with it the time to copy it, by what it prints meanwhile.
    unsigned long held = 0;
    if (timedOut) libssh2_channel_window_read_ex(channel, &held, nullptr);
    const double finalDeadline = platform::now() + kFinalReadSeconds;
    for (;;) {
        ssize_t r, e;
        readBoth(r, e);
        if (r <= 0 && e <= 0) break;
        if (timedOut) {
            const auto got = static_cast<unsigned long>(std::max<ssize_t>(r, 0) + std::max<ssize_t>(e, 0));
            held -= std::min(held, got);
            if (held == 0 || platform::now() > finalDeadline) break;
        }
    }

    std::string text = output.take();
    std::string kept = roomFor(text.size());
    kept.append(text);
    s.lastResponse = std::move(kept);
    std::optional<int> status;
    std::optional<std::string> signal;
    // The exit status often arrives after end of file: read it once the channel has closed.
    detail::closeChannelLocked(lock, timedOut ? detail::CloseMode::WithoutWaiting : detail::CloseMode::WaitForPeer,
                               &status, &signal);
    if (error && status.value_or(0) != 0) {
        const std::string_view bytes = errors.bytes();
        record.add(core::error(TzSSHChannelErrorCommandFailed,
                               platform::decodeUtf8(bytes).value_or("An unspecified error occurred"),
                               std::to_string(bytes.size())));
    }
    if (timedOut) {
        if (error) record.add(core::error(TzSSHChannelErrorTimeout));
    } else if (signal) {
        s.lastExitSignal = signal;
    } else {
        s.lastExitStatus = status;
    }
    if (error && record.made) *error = record.info;
    return text;
}

int waitsocket(int socket, LIBSSH2_SESSION* session) { return core::waitForTransport(session, socket, 500); }

}  // namespace tzssh
