// Running one command: TzSSHChannel::execute and what collects its output.

#include <tzssh/TzSSHChannel.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <tzssh/TzSSHSession.h>

#include "channel/ChannelState.h"
#include "core/Errors.h"
#include "core/ReceiveWindow.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/Utf8.h"

namespace tzssh {

namespace {

// Collects output bytes and decodes them as UTF-8 as they arrive: a character split across
// two reads is completed by the second one; each byte that starts no valid character becomes
// U+FFFD and every valid byte is kept. Each byte is looked at once and copied once.
class Utf8Collector {
public:
    void append(const char* data, std::size_t size) {
        std::string_view chunk(data, size);
        if (!tail_.empty()) {
            // The character the previous read left unfinished, with at most 3 more bytes.
            const std::size_t borrowed = std::min<std::size_t>(3, chunk.size());
            const std::size_t held = tail_.size();
            tail_.append(chunk.substr(0, borrowed));
            const std::size_t used = platform::appendUtf8Lossy(text_, tail_, false);
            if (used < held) {  // still unfinished: the whole chunk was too short for it
                tail_.erase(0, used);
                return;
            }
            chunk.remove_prefix(used - held);
            tail_.clear();
        }
        reserveFor(chunk.size());
        tail_.assign(chunk.substr(platform::appendUtf8Lossy(text_, chunk, false)));
    }
    // An unfinished character at the very end becomes U+FFFD too.
    std::string take() {
        platform::appendUtf8Lossy(text_, tail_, true);
        tail_.clear();
        return std::move(text_);
    }

private:
    // Doubling, so that the copies of a growing output stay linear in its size.
    void reserveFor(std::size_t more) {
        const std::size_t need = text_.size() + more + 3 * 4;
        if (need > text_.capacity()) text_.reserve(std::max(need, 2 * text_.capacity()));
    }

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

// One command on the channel the lock guards, from the exec request to the exit status.
class Execution {
public:
    Execution(detail::ChannelLock& lock, const std::string& command, ErrorInfo* error, double timeout)
        : lock_(lock),
          s_(lock.state()),
          command_(command),
          error_(error),
          channel_(s_.channel.get()),
          generation_(s_.generation),
          epoch_(s_.epoch),
          bounded_(std::trunc(timeout) > 0),
          deadline_(platform::now() + timeout),
          size_(detail::effectiveBufferSize(s_.bufferSize)),
          errors_(size_),
          record_(command),
          window_(lock.rawSession(), channel_) {}

    /// The exec request; false (recorded and logged) when the server refuses it.
    bool start() {
        const int started = libssh2_channel_process_startup(channel_, "exec", 4, command_.data(),
                                                            static_cast<unsigned int>(command_.size()));
        if (started == 0) {
            // Nothing is ever written to the command's input: a command that reads it must see
            // its end, not wait for the time-out (or for ever).
            libssh2_channel_send_eof(channel_);
            return true;
        }
        if (error_) {
            record_.add(core::error(TzSSHChannelErrorCommandFailed, core::libssh2Message(lock_.rawSession(), started),
                                    std::to_string(started)));
            *error_ = record_.info;
        }
        TZ_LOG_ERROR("Error executing command");
        return false;
    }

    enum class Read { Ended, Failed, Retired };

    /// Reads until end of file or the time-out, waiting on the socket with the lock released.
    /// Failed: a read failed (recorded); Retired: another thread closed the channel meanwhile.
    Read readToEnd() {
        lock_.setMode(core::Mode::NonBlocking);
        outBuffer_.resize(size_);
        errBuffer_.resize(size_);
        // Set when a wait ended past the deadline: the lock can come back long after it (another
        // thread held the session), and the command's end read then is later than the time-out.
        bool overdue = false;
        for (;;) {
            ssize_t r, e;
            readBoth(r, e);
            if (!overdue && (libssh2_channel_eof(channel_) == 1 || r == 0)) return Read::Ended;
            if (overdue || (bounded_ && platform::now() > deadline_)) {
                timedOut_ = true;
                return Read::Ended;
            }
            if (r > 0 || e > 0) continue;
            if (r != LIBSSH2_ERROR_EAGAIN) {
                if (!cancelled()) readFailed(r);
                return Read::Failed;
            }
            lock_.waitSocketBefore(bounded_ ? deadline_ : detail::kNoDeadline);
            if (lock_.epoch() != epoch_) {
                // The connection went (a disconnect or a new login) while this one waited.
                connectionGone();
                return Read::Retired;
            }
            if (s_.generation != generation_) {
                // Closed by another thread while this one waited: nothing to read.
                readFailed(LIBSSH2_ERROR_CHANNEL_CLOSED);
                return Read::Retired;
            }
            overdue = bounded_ && platform::now() > deadline_;
        }
    }

    /// What is left after end of file. After a time-out only what libssh2 already holds for the
    /// channel is read (at most one window): a command that goes on printing must not keep the
    /// caller past its deadline, nor grow the output, and with it the time to copy it, by what
    /// it prints meanwhile.
    void readRest() {
        unsigned long held = 0;
        if (timedOut_) libssh2_channel_window_read_ex(channel_, &held, nullptr);
        const double finalDeadline = platform::now() + kFinalReadSeconds;
        for (;;) {
            ssize_t r, e;
            readBoth(r, e);
            if (r <= 0 && e <= 0) break;
            if (timedOut_) {
                const auto got = static_cast<unsigned long>(std::max<ssize_t>(r, 0) + std::max<ssize_t>(e, 0));
                held -= std::min(held, got);
                if (held == 0 || platform::now() > finalDeadline) break;
            }
        }
    }

    /// Closes the channel, keeps the output as lastResponse, notes the exit status or signal and
    /// fills the error record; the output.
    std::string finish() {
        std::string text = output_.take();
        // The interface hands out the output and keeps it as lastResponse: two copies, the
        // most `execute` holds (the collector's growth copies only what it has, once).
        s_.lastResponse = text;
        detail::ExitOutcome outcome;
        // The exit status often arrives after end of file: read it once the channel has closed.
        detail::closeChannelLocked(lock_, timedOut_ ? detail::CloseMode::WithoutWaiting : detail::CloseMode::WaitForPeer,
                                   &outcome);
        if (error_ && outcome.status.value_or(0) != 0) {
            const std::string_view bytes = errors_.bytes();
            record_.add(core::error(TzSSHChannelErrorCommandFailed,
                                    platform::decodeUtf8(bytes).value_or("An unspecified error occurred"),
                                    std::to_string(bytes.size())));
        }
        if (timedOut_) {
            if (error_) record_.add(core::error(TzSSHChannelErrorTimeout));
        } else {
            s_.lastExitSignal = std::move(outcome.signal);
            s_.lastExitStatus = outcome.status;
        }
        if (error_ && record_.made) *error_ = record_.info;
        return text;
    }

private:
    // Standard error is drained in every pass: left unread it fills the window and the
    // command stalls.
    void readBoth(ssize_t& r, ssize_t& e) {
        r = libssh2_channel_read_ex(channel_, 0, outBuffer_.data(), size_);
        if (r > 0) output_.append(outBuffer_.data(), static_cast<std::size_t>(r));
        e = libssh2_channel_read_ex(channel_, 1, errBuffer_.data(), size_);
        if (e > 0) errors_.append(errBuffer_.data(), static_cast<std::size_t>(e));
        read_ += static_cast<std::uint64_t>(std::max<ssize_t>(r, 0) + std::max<ssize_t>(e, 0));
        if (r > 0 || e > 0) window_.read(read_);
    }

    void connectionGone() {
        if (error_) {
            record_.add(core::error(TzSSHChannelErrorAllocationFailed, std::nullopt,
                                    std::string("The session's connection ended while the command ran")));
            *error_ = record_.info;
        }
        TZ_LOG_ERROR("Unable to open a session");
    }

    // The session's cancel shut the socket down: the output read so far stays as lastResponse.
    bool cancelled() {
        if (!lock_.session() || !lock_.session()->isCancelled()) return false;
        s_.lastResponse = output_.take();
        if (error_) {
            record_.add(core::error(TzSSHSessionErrorCancelled));
            *error_ = record_.info;
        }
        TZ_LOG_WARN("Command cancelled");
        return true;
    }

    void readFailed(long rc) {
        if (error_) {
            record_.add(core::error(TzSSHChannelErrorResponseFailed, core::libssh2Message(lock_.rawSession(), rc)));
            *error_ = record_.info;
        }
        TZ_LOG_ERROR("Error fetching response from command");
    }

    detail::ChannelLock& lock_;
    TzSSHChannel::State& s_;
    const std::string& command_;
    ErrorInfo* error_;
    LIBSSH2_CHANNEL* channel_;
    const std::uint64_t generation_;
    const core::Epoch epoch_;
    const bool bounded_;
    const double deadline_;
    const std::size_t size_;
    std::vector<char> outBuffer_, errBuffer_;
    Utf8Collector output_;
    StderrCollector errors_;
    ExecRecord record_;
    // Sized for the round trip: a long one needs more of the output on its way.
    core::BulkReceiveWindow window_;
    std::uint64_t read_ = 0;
    bool timedOut_ = false;
};

}  // namespace

std::optional<std::string> TzSSHChannel::execute(const std::string& command, ErrorInfo* error,
                                                 std::optional<double> timeout) {
    TZ_LOG_INFO("Exec command ", command);
    detail::ChannelLock lock(*this);
    auto& s = lock.state();
    s.lastExitStatus.reset();
    s.lastExitSignal.reset();

    if (!openChannel(error)) return std::nullopt;
    s.lastResponse.reset();
    s.type = TzSSHChannelTypeExec;
    Execution run(lock, command, error, timeout.value_or(0.0));
    if (!run.start()) {
        closeChannel();
        return std::nullopt;
    }
    switch (run.readToEnd()) {
    case Execution::Read::Failed:
        closeChannel();
        return std::nullopt;
    case Execution::Read::Retired:
        return std::nullopt;
    case Execution::Read::Ended:
        break;
    }
    run.readRest();
    return run.finish();
}

}  // namespace tzssh
