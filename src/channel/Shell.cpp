#include <tzssh/TzSSHChannel.h>

#include <cmath>

#include <tzssh/TzSSHSession.h>

#include "channel/ChannelState.h"
#include "core/Errors.h"
#include "core/Listener.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/ReadSource.h"
#include "platform/Utf8.h"

namespace tzssh {

namespace {

// libssh2 never takes more than one packet per write; bigger chunks would only be copied
// for nothing when a write has to be kept for its repetition.
constexpr std::size_t kWriteChunk = 32768;

// Waits of the shell's writes: the reader may consume what such a wait looks out for.
constexpr int kShellWaitMilliseconds = 100;

// What one reader pass hands to the listener once the lock is released.
struct Delivery {
    std::vector<std::uint8_t> output;
    std::optional<std::string> outputText;
    std::vector<std::uint8_t> error;
    std::optional<std::string> errorText;
    std::shared_ptr<TzSSHChannelDelegate> delegate;
};

void deliver(TzSSHChannel& channel, Delivery& d) {
    if (!d.delegate) return;
    // A throwing listener must not take the reader thread (and the process) down with it.
    if (!d.output.empty()) {
        if (d.outputText)
            core::callListener("channelDidReadData", [&] { d.delegate->channelDidReadData(channel, *d.outputText); });
        core::callListener("channelDidReadRawData", [&] { d.delegate->channelDidReadRawData(channel, d.output); });
    }
    if (!d.error.empty()) {
        if (d.errorText)
            core::callListener("channelDidReadError", [&] { d.delegate->channelDidReadError(channel, *d.errorText); });
        core::callListener("channelDidReadRawError", [&] { d.delegate->channelDidReadRawError(channel, d.error); });
    }
}

// The shell reader: drains both streams until libssh2 would block, then waits for the next
// event. Each pass holds the lock for its libssh2 calls only; the listener runs without it.
// `shell` is the generation of the shell's channel: a pass that finds another channel (the
// shell closed meanwhile, and the object may already run its next job) leaves it alone.
ReadSource::Interest readShell(TzSSHChannel& channel, ReadSource::Event event, ReadSource::Interest previous,
                               std::uint64_t shell) {
    if (event == ReadSource::Event::Ready && previous == ReadSource::Interest::Readable)
        TZ_LOG_VERBOSE("Data available on the socket!");
    std::size_t size;
    {
        detail::ChannelLock lock(channel);
        size = detail::effectiveBufferSize(lock.state().bufferSize);
    }
    std::vector<char> outBuffer(size), errBuffer(size);
    int emptyPasses = 0;
    for (;;) {
        Delivery d;
        {
            detail::ChannelLock lock(channel);
            auto& s = lock.state();
            LIBSSH2_SESSION* raw = lock.rawSession();
            if (!s.channel || !raw || s.generation != shell) return ReadSource::Interest::Readable;
            // startShell pokes once the request is answered.
            if (s.shellRequestPending) return ReadSource::Interest::Readable;
            // Another user of the session (SFTP, say) may have left it blocking; a blocking read
            // here would hold the lock until data came.
            core::BlockingMode nonBlocking(raw, core::Mode::NonBlocking);
            // A write a caller left behind goes out first; while part of its packet is on the
            // wire nothing else can be sent, so reading (which may answer) waits for it.
            if (s.pendingWrite && detail::completePendingWrite(s, raw) == LIBSSH2_ERROR_EAGAIN &&
                s.pendingWrite->halfSent)
                return ReadSource::Interest::Writable;

            LIBSSH2_CHANNEL* handle = s.channel.get();
            const ssize_t r = libssh2_channel_read_ex(handle, 0, outBuffer.data(), size);
            const ssize_t e = libssh2_channel_read_ex(handle, 1, errBuffer.data(), size);
            if (r < 0 && e < 0) {
                // Passes that were only poked or idle stay quiet when nothing was there.
                if (event == ReadSource::Event::Ready || r != LIBSSH2_ERROR_EAGAIN || e != LIBSSH2_ERROR_EAGAIN)
                    TZ_LOG_VERBOSE("Return code of response ", static_cast<long>(r), ", error ", static_cast<long>(e));
                if (r == LIBSSH2_ERROR_SOCKET_RECV || e == LIBSSH2_ERROR_SOCKET_RECV) {
                    TZ_LOG_VERBOSE("Error received, closing channel...");
                    channel.closeShell();
                }
                return ReadSource::Interest::Readable;
            }
            if (r > 0) {
                d.output.assign(outBuffer.begin(), outBuffer.begin() + r);
                d.outputText = platform::decodeUtf8(outBuffer.data(), static_cast<std::size_t>(r));
                s.lastResponse = d.outputText;
            }
            if (e > 0) {
                d.error.assign(errBuffer.begin(), errBuffer.begin() + e);
                d.errorText = platform::decodeUtf8(errBuffer.data(), static_cast<std::size_t>(e));
            }
            if (r <= 0 && e <= 0) {
                // A channel the peer closed reads 0 on both streams for ever; one such pass can
                // also follow a key exchange, two in a row cannot.
                const bool closedByPeer = r == 0 && e == 0 && ++emptyPasses >= 2;
                if (libssh2_channel_eof(handle) == 1 || closedByPeer) {
                    TZ_LOG_VERBOSE("Host EOF received, closing channel...");
                    channel.closeShell();
                    return ReadSource::Interest::Readable;
                }
                continue;
            }
            emptyPasses = 0;
            d.delegate = s.delegate.lock();
        }
        deliver(channel, d);
    }
}

void shellSourceCancelled(TzSSHChannel& channel) {
    std::shared_ptr<TzSSHChannelDelegate> delegate;
    {
        // Taking the lock also waits for the closeShell that cancelled the source to return.
        detail::ChannelLock lock(channel);
        delegate = lock.state().delegate.lock();
    }
    TZ_LOG_VERBOSE("Shell source cancelled");
    if (delegate) core::callListener("channelShellDidClose", [&] { delegate->channelShellDidClose(channel); });
}

void poke(TzSSHChannel::State& s) {
    if (s.source) s.source->poke();
}

}  // namespace

bool TzSSHChannel::startShell(ErrorInfo* error) {
    TZ_LOG_INFO("Starting shell");
    detail::ChannelLock lock(*this);
    auto& s = lock.state();
    s.lastExitStatus.reset();
    s.lastExitSignal.reset();
    if (!openChannel(error)) return false;
    lock.setMode(core::Mode::NonBlocking);
    s.lastResponse.reset();

    // The source keeps the channel alive until its cancel handler has run.
    auto self = shared_from_this();
    s.shellRequestPending = true;
    s.source = ReadSource::create(
        lock.socket(),
        [self, interest = ReadSource::Interest::Readable, shell = s.generation](ReadSource::Event event) mutable {
            interest = readShell(*self, event, interest, shell);
            return interest;
        },
        [self] { shellSourceCancelled(*self); });
    const bool running = s.source->resume();

    const auto generation = s.generation;
    int rc = LIBSSH2_ERROR_ALLOC;
    if (running) {
        for (;;) {
            rc = libssh2_channel_process_startup(s.channel.get(), "shell", 5, nullptr, 0);
            if (rc != LIBSSH2_ERROR_EAGAIN) break;
            lock.waitSocket();
            if (s.generation != generation) break;
        }
    }
    const bool ours = s.generation == generation;
    if (ours) s.shellRequestPending = false;
    if (rc != 0 || !ours) {
        TZ_LOG_ERROR("Shell request error");
        core::fail(error, core::error(TzSSHChannelErrorShellRequestFailed,
                                      core::libssh2Message(lock.rawSession(), ours ? rc : LIBSSH2_ERROR_CHANNEL_CLOSED)));
        // Closed meanwhile by another thread, which then also stopped the reader.
        if (ours) closeShell();
        return false;
    }
    TZ_LOG_VERBOSE("Shell allocated");
    s.type = TzSSHChannelTypeShell;
    lock.noteShellOpened();
    // Output that came with the answer may already sit in libssh2's buffers.
    poke(s);
    return true;
}

void TzSSHChannel::closeShell() {
    detail::ChannelLock lock(*this);
    auto& s = lock.state();
    if (s.source) {
        s.source->cancel();
        s.source.reset();
    }
    // Whoever comes second (the reader or the caller) finds the type already closed.
    if (s.type != TzSSHChannelTypeShell) {
        closeChannel();
        return;
    }
    lock.setMode(core::Mode::Blocking);
    sendEOF();
    detail::ExitOutcome outcome;
    detail::closeChannelLocked(lock, detail::CloseMode::WaitForPeer, &outcome);
    s.lastExitStatus = outcome.status;
    s.lastExitSignal = std::move(outcome.signal);
}

bool TzSSHChannel::write(const std::string& text, ErrorInfo* error, std::optional<double> timeout) {
    return writeData(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), error, timeout);
}

namespace {

// One writeData call: its bytes go out a chunk at a time; a chunk libssh2 answered would-block
// for stays pending (with a ticket) until someone repeats it.
class ShellWrite {
public:
    ShellWrite(detail::ChannelLock& lock, std::span<const std::uint8_t> data, ErrorInfo* error, double timeout)
        : lock_(lock),
          s_(lock.state()),
          data_(data),
          error_(error),
          bounded_(std::trunc(timeout) > 0),
          deadline_(platform::now() + timeout),
          generation_(s_.generation) {}

    bool run() {
        for (;;) {
            if (!pickUpResult()) return failed(failure_);
            switch (advance()) {
            case Step::Done:
                poke(s_);
                return true;
            case Step::Failed:
                return failed(failure_);
            case Step::Again:
                continue;
            case Step::Blocked:
                break;
            }
            // Would block, or the window is full: wait, unless the time is up.
            if (bounded_ && platform::now() > deadline_) return timedOut();
            // The write may have pulled output into libssh2's buffers: let the reader see it.
            // The reader may also take the window adjustment this waits for, hence the short steps.
            poke(s_);
            lock_.waitSocketBefore(bounded_ ? deadline_ : detail::kNoDeadline, kShellWaitMilliseconds);
            if (s_.generation != generation_ || s_.type != TzSSHChannelTypeShell)
                return failed(LIBSSH2_ERROR_CHANNEL_CLOSED);
        }
    }

private:
    enum class Step { Again, Blocked, Done, Failed };

    // The result of this call's pending chunk, when another party has completed it; false when
    // that write failed.
    bool pickUpResult() {
        if (!ticket_) return true;
        auto done = s_.completedWrites.find(ticket_);
        if (done == s_.completedWrites.end()) return true;
        const long w = done->second;
        s_.completedWrites.erase(done);
        ticket_ = 0;
        if (w < 0) {
            failure_ = w;
            return false;
        }
        offset_ += static_cast<std::size_t>(w);
        return true;
    }

    Step advance() {
        if (s_.pendingWrite) {
            // This call's chunk or one a timed-out write left: libssh2 needs it finished first.
            const bool mine = s_.pendingWrite->ticket == ticket_;
            const long w = detail::completePendingWrite(s_, lock_.rawSession());
            if (w == LIBSSH2_ERROR_EAGAIN) return Step::Blocked;
            if (w < 0 && !mine) {
                failure_ = w;
                return Step::Failed;
            }
            return Step::Again;  // the result of this call's chunk is picked up next
        }
        if (offset_ == data_.size()) return Step::Done;
        const std::size_t chunk = std::min(data_.size() - offset_, kWriteChunk);
        const auto* bytes = data_.data() + offset_;
        const long w = static_cast<long>(
            libssh2_channel_write_ex(s_.channel.get(), 0, reinterpret_cast<const char*>(bytes), chunk));
        if (w == LIBSSH2_ERROR_EAGAIN) {
            ticket_ = s_.nextWriteTicket++;
            const bool halfSent = core::isHalfSent(lock_.rawSession());
            s_.pendingWrite = TzSSHChannel::State::PendingWrite{ticket_, {bytes, bytes + chunk}, false, halfSent};
            return Step::Blocked;
        }
        if (w < 0) {
            failure_ = w;
            return Step::Failed;
        }
        if (w == 0) return Step::Blocked;
        offset_ += static_cast<std::size_t>(w);
        return Step::Again;
    }

    bool failed(long rc) {
        TZ_LOG_ERROR("Error writing on the shell");
        if (error_) {
            *error_ = core::error(TzSSHChannelErrorWriteFailed, core::libssh2Message(lock_.rawSession(), rc));
            if (auto text = platform::decodeUtf8(data_.data(), data_.size())) error_->userInfo["command"] = *text;
        }
        poke(s_);
        return false;
    }

    // The chunk libssh2 holds is still sent (by whoever comes next); nobody waits for its result.
    bool timedOut() {
        if (s_.pendingWrite && s_.pendingWrite->ticket == ticket_) s_.pendingWrite->abandoned = true;
        if (ticket_) s_.completedWrites.erase(ticket_);
        core::fail(error_, core::error(TzSSHChannelErrorTimeout));
        poke(s_);
        return false;
    }

    detail::ChannelLock& lock_;
    TzSSHChannel::State& s_;
    std::span<const std::uint8_t> data_;
    ErrorInfo* error_;
    const bool bounded_;
    const double deadline_;
    const std::uint64_t generation_;
    std::size_t offset_ = 0;
    // The ticket of this call's chunk while it waits to be repeated, else 0.
    std::uint64_t ticket_ = 0;
    long failure_ = 0;
};

}  // namespace

bool TzSSHChannel::writeData(std::span<const std::uint8_t> data, ErrorInfo* error, std::optional<double> timeout) {
    detail::ChannelLock lock(*this);
    auto& s = lock.state();
    if (s.type != TzSSHChannelTypeShell || !s.channel || !lock.rawSession()) {
        TZ_LOG_ERROR("Shell required");
        return false;
    }
    // Another channel object of the session may have left it blocking (an SCP transfer, say).
    core::BlockingMode nonBlocking(*lock.sessionLock(), core::Mode::NonBlocking);
    return ShellWrite(lock, data, error, timeout.value_or(0.0)).run();
}

bool TzSSHChannel::requestSizeWidth(std::uint64_t width, std::uint64_t height) {
    detail::ChannelLock lock(*this);
    auto& s = lock.state();
    long rc = LIBSSH2_ERROR_BAD_USE;
    if (s.channel && lock.rawSession()) {
        core::BlockingMode nonBlocking(*lock.sessionLock(), core::Mode::NonBlocking);
        const auto generation = s.generation;
        const long timeout = libssh2_session_get_timeout(lock.rawSession());
        const double deadline = timeout > 0 ? platform::now() + static_cast<double>(timeout) / 1000.0
                                            : detail::kNoDeadline;
        rc = detail::flushPendingWrite(lock);
        // A request that would block has its packet built already: repeat it, do not drop it.
        while (rc == 0 && s.generation == generation) {
            rc = libssh2_channel_request_pty_size_ex(s.channel.get(), static_cast<std::int32_t>(width),
                                                     static_cast<std::int32_t>(height), 0, 0);
            if (rc != LIBSSH2_ERROR_EAGAIN) break;
            if (platform::now() >= deadline) {
                rc = LIBSSH2_ERROR_TIMEOUT;
                break;
            }
            rc = 0;
            lock.waitSocketBefore(deadline, kShellWaitMilliseconds);
        }
        if (rc == 0 && s.generation != generation) rc = LIBSSH2_ERROR_BAD_USE;
        poke(s);
    }
    if (rc != 0) {
        TZ_LOG_ERROR("Request size failed with error ", static_cast<int>(rc));
        return false;
    }
    return true;
}

}  // namespace tzssh
