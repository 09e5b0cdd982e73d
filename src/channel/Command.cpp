// The binary-safe command call: TzSSHChannel::runCommand.

#include <tzssh/TzSSHChannel.h>

#include <algorithm>
#include <cmath>

#include <tzssh/TzSSHSession.h>

#include "channel/ChannelState.h"
#include "core/Errors.h"
#include "core/Listener.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Clock.h"

namespace tzssh {

namespace {

// libssh2 takes at most one packet per write.
constexpr std::size_t kInputChunk = 32768;

// One command from the exec request to the exit status, on the channel the lock guards.
class CommandRun {
public:
    CommandRun(detail::ChannelLock& lock, const std::string& command, std::span<const std::uint8_t> input,
               ErrorInfo* error, double timeout, TzSSHCommandOutputCallback& onOutput,
               TzSSHCommandOutputCallback& onError)
        : lock_(lock),
          s_(lock.state()),
          command_(command),
          input_(input),
          error_(error),
          bounded_(std::trunc(timeout) > 0),
          deadline_(platform::now() + timeout),
          size_(detail::effectiveBufferSize(s_.bufferSize)),
          callbacks_{&onOutput, &onError} {}

    std::optional<TzSSHCommandResult> run() {
        channel_ = s_.channel.get();
        generation_ = s_.generation;
        epoch_ = s_.epoch;
        const int started = libssh2_channel_process_startup(channel_, "exec", 4, command_.data(),
                                                            static_cast<unsigned int>(command_.size()));
        if (started != 0) {
            TZ_LOG_ERROR("Error executing command");
            fail(core::error(TzSSHChannelErrorCommandFailed, core::libssh2Message(lock_.rawSession(), started),
                             std::to_string(started)));
            close(detail::CloseMode::WaitForPeer);
            return std::nullopt;
        }
        lock_.setMode(core::Mode::NonBlocking);
        buffer_.resize(size_);
        Step end = pump();
        if (end == Step::Ended) end = drain();
        if (end == Step::Gone) return std::nullopt;
        if (end == Step::Failed) {
            close(detail::CloseMode::WithoutWaiting);
            return std::nullopt;
        }
        close(end == Step::Ended ? detail::CloseMode::WaitForPeer : detail::CloseMode::WithoutWaiting);
        if (end == Step::TimedOut) fail(core::error(TzSSHChannelErrorTimeout));
        if (end == Step::Stopped) fail(core::error(TzSSHCommandErrorStopped));
        if (end == Step::Cancelled) {
            TZ_LOG_WARN("Command cancelled");
            fail(core::error(TzSSHSessionErrorCancelled));
        }
        return std::move(result_);
    }

private:
    enum class Step { Ended, Failed, TimedOut, Stopped, Cancelled, Gone };

    // Input out, output in, until the command has ended or something stops it.
    Step pump() {
        // Set when a wait ended past the deadline (the lock came back late): an end read then
        // came after the time-out.
        bool overdue = false;
        for (;;) {
            bool moved = false;
            if (!inputDone_) {
                const Step sent = sendInput(moved);
                if (sent != Step::Ended) return sent;
            }
            for (int stream = 0; stream < 2; ++stream) {
                const ssize_t n = libssh2_channel_read_ex(channel_, stream, buffer_.data(), size_);
                if (n > 0) {
                    moved = true;
                    if (const Step took = take(stream, static_cast<std::size_t>(n)); took != Step::Ended) return took;
                } else if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) {
                    return readFailed(n);
                }
            }
            if (!overdue && inputDone_ && libssh2_channel_eof(channel_) == 1) return Step::Ended;
            if (overdue || (bounded_ && platform::now() > deadline_)) return Step::TimedOut;
            if (moved) continue;
            // Part of a packet on the wire: nothing else may go out before it, so the wait keeps
            // the lock; otherwise the other users of the session go on meanwhile.
            const double until = bounded_ ? deadline_ : detail::kNoDeadline;
            if (core::isHalfSent(lock_.rawSession()))
                detail::waitBefore(lock_.rawSession(), lock_.socket(), std::min(until, platform::now() + 0.1));
            else
                lock_.waitSocketBefore(until);
            if (!stillOurs()) return Step::Gone;
            overdue = bounded_ && platform::now() > deadline_;
        }
    }

    // The next chunk of input, then end of file once it is all out.
    Step sendInput(bool& moved) {
        // A command that ended without reading all of its input has no use for the rest (and
        // the server gives no window for it any more).
        if (libssh2_channel_eof(channel_) == 1 && !core::isHalfSent(lock_.rawSession())) {
            inputDone_ = true;
            return Step::Ended;
        }
        if (offset_ < input_.size()) {
            const std::size_t chunk = std::min(input_.size() - offset_, kInputChunk);
            const ssize_t w = libssh2_channel_write_ex(channel_, 0, reinterpret_cast<const char*>(input_.data() + offset_),
                                                       chunk);
            if (w > 0) {
                offset_ += static_cast<std::size_t>(w);
                moved = true;
            } else if (w < 0 && w != LIBSSH2_ERROR_EAGAIN) {
                if (cancelled()) return Step::Cancelled;
                TZ_LOG_ERROR("Error writing on the shell");
                fail(core::error(TzSSHChannelErrorWriteFailed, core::libssh2Message(lock_.rawSession(), w)));
                return Step::Failed;
            }
            return Step::Ended;
        }
        const int rc = libssh2_channel_send_eof(channel_);
        if (rc == 0) {
            inputDone_ = true;
            moved = true;
        } else if (rc != LIBSSH2_ERROR_EAGAIN) {
            // The command closed its input early (it did not read it all): nothing more to send.
            inputDone_ = true;
        }
        return Step::Ended;
    }

    // What is left once the command has ended: libssh2 may hold more than one read's worth.
    Step drain() {
        for (int stream = 0; stream < 2; ++stream) {
            for (;;) {
                const ssize_t n = libssh2_channel_read_ex(channel_, stream, buffer_.data(), size_);
                if (n <= 0) break;
                if (const Step took = take(stream, static_cast<std::size_t>(n)); took != Step::Ended) return took;
            }
        }
        return Step::Ended;
    }

    Step readFailed(ssize_t rc) {
        if (cancelled()) return Step::Cancelled;
        TZ_LOG_ERROR("Error fetching response from command");
        fail(core::error(TzSSHChannelErrorResponseFailed, core::libssh2Message(lock_.rawSession(), rc)));
        return Step::Failed;
    }

    // The session's cancel shut the socket down: the result keeps what came until then.
    bool cancelled() const { return lock_.session() && lock_.session()->isCancelled(); }

    // A chunk into the result or to its callback, which runs without the lock: Stopped when it
    // said so, Gone when the channel or its connection went meanwhile.
    Step take(int stream, std::size_t n) {
        const std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(buffer_.data()), n);
        TzSSHCommandOutputCallback& callback = *callbacks_[stream];
        if (!callback) {
            auto& into = stream == 0 ? result_.output : result_.error;
            into.insert(into.end(), chunk.begin(), chunk.end());
            return Step::Ended;
        }
        std::optional<bool> goOn;
        lock_.withoutLock([&] {
            goOn = core::callListener(stream == 0 ? "the command's output callback" : "the command's error callback",
                                      [&] { return callback(chunk); });
        });
        // Checked first: a stopped command's close must not reach a handle of a parked session.
        if (!stillOurs()) return Step::Gone;
        return goOn.value_or(false) ? Step::Ended : Step::Stopped;
    }

    // After the lock was let go of: the channel is still this command's, on its connection.
    bool stillOurs() {
        if (lock_.epoch() != epoch_) {
            TZ_LOG_ERROR("Unable to open a session");
            fail(core::error(TzSSHChannelErrorAllocationFailed, std::nullopt,
                             std::string("The session's connection ended while the command ran")));
            return false;
        }
        if (s_.generation != generation_) {
            TZ_LOG_ERROR("Error fetching response from command");
            fail(core::error(TzSSHChannelErrorResponseFailed,
                             core::libssh2Message(lock_.rawSession(), LIBSSH2_ERROR_CHANNEL_CLOSED)));
            return false;
        }
        return true;
    }

    void close(detail::CloseMode mode) {
        if (s_.generation != generation_) return;
        // libssh2 sends nothing else before a half-sent packet is out: finish the input chunk.
        LIBSSH2_SESSION* raw = lock_.rawSession();
        if (!inputDone_ && offset_ < input_.size() && core::isHalfSent(raw)) {
            const std::size_t chunk = std::min(input_.size() - offset_, kInputChunk);
            detail::repeatUntil(raw, lock_.socket(), detail::closeDeadline(raw), [&] {
                return libssh2_channel_write_ex(channel_, 0, reinterpret_cast<const char*>(input_.data() + offset_),
                                                chunk);
            });
        }
        detail::ExitOutcome outcome;
        detail::closeChannelLocked(lock_, mode, &outcome);
        if (mode == detail::CloseMode::WaitForPeer) {
            result_.exitStatus = outcome.status;
            result_.exitSignal = outcome.signal;
        }
        s_.lastExitStatus = result_.exitStatus;
        s_.lastExitSignal = result_.exitSignal;
    }

    void fail(ErrorInfo record) {
        if (!error_) return;
        record.userInfo["command"] = command_;
        *error_ = std::move(record);
    }

    detail::ChannelLock& lock_;
    TzSSHChannel::State& s_;
    const std::string& command_;
    std::span<const std::uint8_t> input_;
    ErrorInfo* error_;
    const bool bounded_;
    const double deadline_;
    const std::size_t size_;
    TzSSHCommandOutputCallback* callbacks_[2];
    LIBSSH2_CHANNEL* channel_ = nullptr;
    std::uint64_t generation_ = 0;
    core::Epoch epoch_ = 0;
    std::vector<char> buffer_;
    std::size_t offset_ = 0;
    bool inputDone_ = false;
    TzSSHCommandResult result_;
};

}  // namespace

std::optional<TzSSHCommandResult> TzSSHChannel::runCommand(const std::string& command,
                                                           std::span<const std::uint8_t> input, ErrorInfo* error,
                                                           std::optional<double> timeout,
                                                           TzSSHCommandOutputCallback onOutput,
                                                           TzSSHCommandOutputCallback onError) {
    TZ_LOG_INFO("Exec command ", command);
    detail::ChannelLock lock(*this);
    auto& s = lock.state();
    s.lastExitStatus.reset();
    s.lastExitSignal.reset();
    if (!openChannel(error)) return std::nullopt;
    s.type = TzSSHChannelTypeExec;
    return CommandRun(lock, command, input, error, timeout.value_or(0.0), onOutput, onError).run();
}

}  // namespace tzssh
