#include "sftp/Pipeline.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "core/ReceiveWindow.h"
#include "core/Window.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "sftp/SftpState.h"

namespace tzssh::sftp {

namespace {

using Clock = std::chrono::steady_clock;

// libssh2 1.10 asks the server ahead four times the size of each read call.
constexpr std::uint64_t kReadAhead = 4;
// libssh2 1.10's largest read request.
constexpr std::uint64_t kLargestRequest = 30000;
// While others are in flight and the server's window has room, fresh bytes wait for at least
// this share of the window.
constexpr std::uint64_t kLeastGivenShare = 8;
// The longest single wait for an acknowledgement, so a stall is noticed between waits.
constexpr int kLongestWaitMilliseconds = 100;

int millisecondsSince(Clock::time_point since, Clock::time_point now) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// libssh2 1.10 waits at most 60 s for the answer to a read, but for ever for the answer to a
// write or a close: the stall bound is given to the session as its time-out for one call.
detail::DefaultTimeout stallBound(const Link& link) {
    return detail::DefaultTimeout(link.session, stallMilliseconds(link) / 1000.0);
}

}  // namespace

int stallMilliseconds(const Link& link) noexcept {
    const long timeout = link.session ? libssh2_session_get_timeout(link.session) : 0;
    return timeout > 0 ? static_cast<int>(std::min<long>(timeout, kStallMilliseconds)) : kStallMilliseconds;
}

void closeAfterFailedWrite(const Link& link, core::SftpFileHandle& handle) noexcept {
    {
        auto bounded = stallBound(link);
        handle.close();
    }
    handle.release();
}

// ---- Reader ----

Reader::Reader(const Link& link, LIBSSH2_SFTP_HANDLE* handle, std::uint64_t windowLimit) noexcept
    : link_(link),
      handle_(handle),
      // Spans of one window: over a long round trip each is one round trip of reads, and the
      // climb to libssh2's most in flight per handle costs half the time of two-window spans.
      window_(kWindowStart, windowLimit, 1),
      start_(handle ? libssh2_sftp_tell64(handle) : 0) {}

void Reader::setEnd(std::uint64_t bytes) noexcept { end_ = bytes; }

std::size_t Reader::blockSize() const noexcept {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, window_.size() / kReadAhead));
}

std::size_t Reader::largestBlock() const noexcept {
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, window_.limit() / kReadAhead));
}

void Reader::widenReceiveWindow() {
    // The server may send only what the channel's receive window allows: it must hold every
    // answer asked ahead, or the read-ahead waits for window adjustments instead.
    LIBSSH2_CHANNEL* channel = link_.sftp ? libssh2_sftp_get_channel(link_.sftp) : nullptr;
    core::keepReceiveWindow(link_.session, channel, 2 * (window_.size() + window_.size() / 64 + kLargestRequest));
}

void Reader::restart() {
    // A seek drops the requests sent ahead and libssh2's end of file, but not when the handle
    // already stands there with nothing ahead: go one byte further first.
    const std::uint64_t offset = start_ + delivered_;
    libssh2_sftp_seek64(handle_, offset + 1);
    libssh2_sftp_seek64(handle_, offset);
}

ssize_t Reader::read(std::uint8_t* into, std::size_t max) {
    for (;;) {
        if (delivered_ >= end_ || max == 0) return 0;
        std::uint64_t want = std::min<std::uint64_t>(max, blockSize());
        if (end_ != UINT64_MAX) {
            // libssh2 asks ahead four times the call: near a known end, ask for less.
            const std::uint64_t left = end_ - delivered_;
            if (want * kReadAhead > left) want = std::max(left / kReadAhead, std::min(left, kLargestRequest));
            want = std::min(want, left);
        }
        widenReceiveWindow();
        const ssize_t n = libssh2_sftp_read(handle_, reinterpret_cast<char*>(into), static_cast<std::size_t>(want));
        if (n > 0) {
            delivered_ += static_cast<std::uint64_t>(n);
            window_.moved(delivered_, Clock::now());
            return n;
        }
        if (n == LIBSSH2_ERROR_EAGAIN) return n;
        if (n == 0) {
            // An end of file answered to a request sent ahead may be older than the file.
            if (!confirmEnd_ || confirmedAt_ == delivered_) return 0;
            confirmedAt_ = delivered_;
            restart();
            continue;
        }
        // A short answer in the middle of the requests sent ahead (the file changed under
        // them) fails libssh2 1.10's read; asking again from there is sound, once.
        char* message = nullptr;
        libssh2_session_last_error(link_.session, &message, nullptr, 0);
        if (n == LIBSSH2_ERROR_SFTP_PROTOCOL && restartedAt_ != delivered_ && message &&
            std::string_view(message) == "Read Packet At Unexpected Offset") {
            restartedAt_ = delivered_;
            restart();
            continue;
        }
        return n;
    }
}

Outcome readInChunks(Reader& reader, std::span<std::uint8_t> buffer, std::size_t chunk,
                     const std::function<bool(const std::uint8_t* bytes, std::size_t count)>& sink, ssize_t& failure) {
    std::size_t held = 0;
    for (;;) {
        const ssize_t n = reader.read(buffer.data() + held, buffer.size() - held);
        if (n < 0) {
            failure = n;
            return Outcome::Failed;
        }
        held += static_cast<std::size_t>(n);
        std::size_t at = 0;
        while (held - at >= chunk || (n == 0 && held > at)) {
            const std::size_t count = std::min(chunk, held - at);
            if (!sink(buffer.data() + at, count)) return Outcome::Stopped;
            at += count;
        }
        if (n == 0) return Outcome::Complete;
        if (at > 0) {
            std::memmove(buffer.data(), buffer.data() + at, held - at);
            held -= at;
        }
    }
}

// ---- Writer ----

Writer::Writer(const Link& link, std::size_t chunk, std::uint64_t windowLimit) noexcept
    : link_(link),
      channel_(link.sftp ? libssh2_sftp_get_channel(link.sftp) : nullptr),
      chunk_(std::max<std::size_t>(1, chunk)),
      window_(kWindowStart, windowLimit),
      lastProgress_(Clock::now()) {
    // The server lets no more than its channel window travel at once: more would only wait in
    // memory (measured: twice sshd's 2 MiB moved no faster at 20 ms and took 4 MiB more). sshd
    // opens a session channel with no window and widens it once the subsystem runs, so what is
    // open now (nothing is in flight yet) counts, not only what it opened with.
    unsigned long opened = 0;
    const std::uint64_t serverWindow =
        channel_ ? std::max<std::uint64_t>(libssh2_channel_window_write_ex(channel_, &opened), opened) : 0;
    if (serverWindow > 0) window_.capAt(std::max<std::uint64_t>(serverWindow, chunk_));
    capacity_ = static_cast<std::size_t>(std::max<std::uint64_t>(window_.limit(), chunk_));
    staging_.reset(new (std::nothrow) std::uint8_t[capacity_]);
    if (!staging_) TZ_LOG_ERROR("SFTP transfer refused: cannot allocate a buffer of ", capacity_, " bytes");
}

std::size_t Writer::room() const noexcept {
    if (retry_ || !staging_) return 0;
    const std::uint64_t target = window_.size();
    std::uint64_t room = target > inFlight() ? target - inFlight() : 0;
    const std::uint64_t freed = room;
    // Only what the channel window takes now goes out now: a stop then stops sending at once.
    if (channel_) room = std::min<std::uint64_t>(room, libssh2_channel_window_write_ex(channel_, nullptr));
    // Fresh bytes go out many full requests at a time: libssh2 cuts each call's bytes into
    // requests of its own, so the chunk or two acknowledged since the last call would go as
    // short ones, each a packet and a pass over every request in flight (measured on loopback:
    // the default bufferSize uploaded at 0.85x a 1 MiB one, at 1.0x with this). Not while the
    // server's window is the bound, as over a long round trip: there the wait would leave the
    // line idle (0.95x `sftp` at 20 ms instead of 1.02x).
    if (inFlight() > 0 && room == freed && room < target / kLeastGivenShare) return 0;
    room -= room % chunk_;
    if (room == 0 && inFlight() == 0) room = chunk_;
    return static_cast<std::size_t>(std::min<std::uint64_t>(room, capacity_ - inFlight()));
}

ssize_t Writer::step(std::size_t fresh) {
    if (retry_ && fresh > 0) return LIBSSH2_ERROR_BAD_USE;
    // libssh2 skips the bytes it holds in flight (its write-ahead) and sends the fresh ones
    // behind them: only those have to be in place.
    ssize_t rc;
    {
        auto bounded = stallBound(link_);
        rc = libssh2_sftp_write(handle_, reinterpret_cast<const char*>(staging_.get()),
                                static_cast<std::size_t>(inFlight() + fresh));
    }
    given_ += fresh;
    retry_ = rc == LIBSSH2_ERROR_EAGAIN;
    const auto now = Clock::now();
    if (rc > 0) {
        acknowledged_ += std::min<std::uint64_t>(static_cast<std::uint64_t>(rc), inFlight());
        lastProgress_ = now;
        window_.moved(acknowledged_, now);
        return rc;
    }
    if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN) {
        // 0: the first request in flight is only partly sent (the server's window is full).
        // Not a failure, but it must not go on for ever.
        const int left = stallMilliseconds(link_) - millisecondsSince(lastProgress_, now);
        if (left <= 0) {
            failure_ = LIBSSH2_ERROR_TIMEOUT;
            TZ_LOG_WARN("libssh2_sftp_write failed (Error ", static_cast<long>(failure_),
                        "): no acknowledgement for ", stallMilliseconds(link_), " ms");
            return failure_;
        }
        if (rc == 0 && core::isBlocking(link_.session))
            core::waitForTransport(link_.session, link_.socket, std::min(left, kLongestWaitMilliseconds));
        return rc;
    }
    failure_ = rc;
    TZ_LOG_WARN("libssh2_sftp_write failed (Error ", static_cast<long>(rc), ")");
    return rc;
}

bool Writer::drain() {
    while (inFlight() > 0)
        if (step(0) < 0) return false;
    return true;
}

std::size_t Writer::fill(const Source& source, std::size_t room, bool& ended, bool& failed) {
    std::uint8_t* into = stage();
    std::size_t filled = 0;
    while (filled < room) {
        const std::int64_t n = source(into + filled, room - filled);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        filled += static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(room - filled)));
    }
    return filled;
}

bool Writer::reportChunks(const Report& report, bool all) {
    while (acknowledged_ - reported_ >= chunk_) {
        reported_ += chunk_;
        if (report && !report(reported_)) return false;
    }
    if (all && acknowledged_ > reported_) {
        reported_ = acknowledged_;
        if (report && !report(reported_)) return false;
    }
    return true;
}

Writer::Result Writer::run(const Source& source, const Report& report) {
    bool ended = false;
    for (;;) {
        std::size_t fresh = 0;
        if (!ended) {
            const std::size_t space = room();
            bool failed = false;
            if (space > 0) fresh = fill(source, space, ended, failed);
            if (failed) {
                if (fresh > 0 && step(fresh) < 0) return Result::SendFailed;
                return drain() ? Result::SourceFailed : Result::SendFailed;
            }
        }
        if (ended && fresh == 0 && inFlight() == 0)
            return reportChunks(report, true) ? Result::Complete : Result::Stopped;
        if (step(fresh) < 0) return Result::SendFailed;
        if (!reportChunks(report, false)) {
            drain();
            return Result::Stopped;
        }
    }
}

bool Writer::write(std::span<const std::uint8_t> bytes) {
    if (failure_ != 0) return false;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t space = room();
        if (staged_ >= space) {
            // The window is full, or what is staged fills it: give it, take an acknowledgement.
            if (step(std::exchange(staged_, 0)) < 0) return false;
            continue;
        }
        const std::size_t n = std::min(space - staged_, bytes.size() - at);
        std::memcpy(stage() + staged_, bytes.data() + at, n);
        staged_ += n;
        at += n;
    }
    return true;
}

bool Writer::flush() {
    if (failure_ != 0) return false;
    if (staged_ > 0 && step(std::exchange(staged_, 0)) < 0) return false;
    return drain();
}

}  // namespace tzssh::sftp
