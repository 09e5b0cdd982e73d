#pragma once

// The pipelining engine of the SFTP transfers. A transfer keeps a window of requests in flight
// that does not depend on the caller's bufferSize, which stays the chunk the caller sees:
//
// - Reader asks libssh2 for large blocks (libssh2 1.10 asks the server ahead four times the
//   size of each read call) and hands the bytes out, in order, in whatever pieces its caller
//   asks for; readInChunks hands them out in exact chunks.
// - Writer stages the bytes to send behind the ones in flight and lets libssh2's write-ahead
//   keep them all in flight; its caller hears of each whole chunk once the server has
//   acknowledged it, in order.
// - A core::Window decides how much is in flight: kWindowStart at first, doubled while a
//   doubling raises the throughput by a tenth or more, back to the last size that paid once one
//   does not, never beyond its limit. A Writer's limit is also the server's channel window.
//
// Both run on an open file handle of the session's current connection, under the session lock
// for their whole life (inside one SftpCall). One of them uses a handle at a time; a Reader
// and a Writer may share one SFTP channel (a remote copy). In blocking mode their calls wait;
// in non-blocking mode a call may answer LIBSSH2_ERROR_EAGAIN and is then repeated, with the
// same arguments, before anything else is done with that handle.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/Handles.h"
#include "core/Window.h"

namespace tzssh::sftp {

/// Bytes in flight when a transfer starts: about what one OpenSSH `sftp` keeps (64 x 32 KiB).
inline constexpr std::uint64_t kWindowStart = std::uint64_t{2} << 20;
/// The most a read keeps in flight: libssh2 1.10 asks ahead at most 8 MiB per file handle.
inline constexpr std::uint64_t kReadWindowLimit = std::uint64_t{8} << 20;
/// The most a write keeps in flight (also at most the server's channel window).
inline constexpr std::uint64_t kWriteWindowLimit = std::uint64_t{16} << 20;
/// The longest a write may go without an acknowledgement: the bound libssh2 1.10 itself puts
/// on waiting for the answer to a read (it has none for writes).
inline constexpr int kStallMilliseconds = 60 * 1000;

/// What the pipelines use of the connection.
struct Link {
    LIBSSH2_SESSION* session = nullptr;
    LIBSSH2_SFTP* sftp = nullptr;
    int socket = -1;
};

/// How long a write on `link` may wait without progress: the session's time-out, and never
/// longer than kStallMilliseconds.
int stallMilliseconds(const Link& link) noexcept;

/// Closes a handle whose write failed within stallMilliseconds (the session's time-out for the
/// close): a server that stopped answering the writes may never answer the close either. The
/// handle is let go of whatever the close answered.
void closeAfterFailedWrite(const Link& link, core::SftpFileHandle& handle) noexcept;

class Reader {
public:
    Reader(const Link& link, LIBSSH2_SFTP_HANDLE* handle, std::uint64_t windowLimit = kReadWindowLimit) noexcept;

    /// Asks the server for nothing at or beyond `bytes` past where the handle stood when the
    /// reader was made (a byte range of known length); read() answers 0 there. libssh2 may
    /// still ask up to one request (30000 bytes) beyond it.
    void setEnd(std::uint64_t bytes) noexcept;
    /// Makes read() confirm an end of file by asking once more from the same offset, so that
    /// a file that grows while it is read (past what was asked ahead) arrives whole. One round
    /// trip more per file.
    void confirmEnd() noexcept { confirmEnd_ = true; }

    /// The next bytes of the file into `into`: their count (1 to `max`), 0 at the end, or
    /// libssh2's negative result. Reads of at least blockSize() keep the whole window in flight.
    ssize_t read(std::uint8_t* into, std::size_t max);
    /// The read size that keeps the whole window in flight (a quarter of it).
    std::size_t blockSize() const noexcept;
    /// The largest blockSize() can become.
    std::size_t largestBlock() const noexcept;
    std::uint64_t delivered() const noexcept { return delivered_; }
    const core::Window& window() const noexcept { return window_; }

private:
    void widenReceiveWindow();
    void restart();

    Link link_;
    LIBSSH2_SFTP_HANDLE* handle_;
    core::Window window_;
    std::uint64_t start_;
    std::uint64_t delivered_ = 0;
    std::uint64_t end_ = UINT64_MAX;
    bool confirmEnd_ = false;
    std::uint64_t confirmedAt_ = UINT64_MAX;  // where an end of file was asked again
    std::uint64_t restartedAt_ = UINT64_MAX;  // where a read was started again after a short one
};

/// How a transfer loop ended.
enum class Outcome {
    Complete,  ///< to the end
    Stopped,   ///< the caller's callback said false
    Failed,    ///< libssh2 (or the local side) failed
};

/// Reads from `reader` to the end and hands `sink` the bytes in pieces of exactly `chunk`
/// bytes (the last may be shorter), in order. `buffer` must hold more than `chunk` bytes;
/// `chunk` + reader.largestBlock() keeps the whole window in flight. `sink` answers false to
/// stop. On failure `failure` holds libssh2's result.
Outcome readInChunks(Reader& reader, std::span<std::uint8_t> buffer, std::size_t chunk,
                     const std::function<bool(const std::uint8_t* bytes, std::size_t count)>& sink, ssize_t& failure);

class Writer {
public:
    /// Writes up to `max` bytes at `into` (several chunks: a source that must read one chunk at
    /// a time limits itself): the count, 0 at the end, negative on failure.
    using Source = std::function<std::int64_t(std::uint8_t* into, std::size_t max)>;
    /// The bytes acknowledged so far, a whole number of chunks (or all of them at the end);
    /// false stops.
    using Report = std::function<bool(std::uint64_t acknowledged)>;
    enum class Result {
        Complete,      ///< the source ended and every byte was acknowledged
        Stopped,       ///< the report said false; what was in flight was let finish
        SourceFailed,  ///< the source failed; what was in flight was let finish
        SendFailed,    ///< libssh2 failed (failure()), or no acknowledgement came in time
    };

    /// `chunk`: the caller's chunk (its bufferSize). Allocates the staging area (the window's
    /// limit, at least one chunk; pages are used only as the window reaches them), so a
    /// transfer can make it before it opens anything.
    Writer(const Link& link, std::size_t chunk, std::uint64_t windowLimit = kWriteWindowLimit) noexcept;
    /// False when the staging area could not be had (logged).
    bool usable() const noexcept { return staging_ != nullptr; }
    /// The file handle to write to, before the first write; it stays the caller's.
    void attach(LIBSSH2_SFTP_HANDLE* handle) noexcept { handle_ = handle; }

    /// Sends the source to its end (blocking mode). After a stop or a source failure nothing
    /// more is given to libssh2 and the bytes in flight are waited for, so the channel is left
    /// with no request half sent: the remote file then holds whole chunks up to acknowledged().
    Result run(const Source& source, const Report& report);

    /// The push side (blocking mode): stages `bytes` behind the ones in flight and gives the
    /// staged bytes to libssh2 once they fill the room, waiting for acknowledgements only while
    /// the window is full. False once a send has failed.
    bool write(std::span<const std::uint8_t> bytes);
    /// Gives what is staged and waits until every byte has been acknowledged (blocking mode).
    bool flush();

    /// The non-blocking steps. room(): bytes that may be staged at stage() now (whole chunks;
    /// one chunk when nothing is in flight). step(fresh): gives the `fresh` bytes staged and
    /// collects one acknowledgement: bytes acknowledged (> 0), 0 (none yet), EAGAIN (repeat with
    /// step(0) once the socket is ready), or a failure. Blocking mode waits on a 0 itself and
    /// never answers EAGAIN. No step waits longer than stallMilliseconds for an acknowledgement
    /// (the session's time-out for the call).
    std::size_t room() const noexcept;
    std::uint8_t* stage() const noexcept { return staging_.get() + inFlight(); }
    ssize_t step(std::size_t fresh);

    std::size_t chunk() const noexcept { return chunk_; }
    std::uint64_t given() const noexcept { return given_; }
    std::uint64_t acknowledged() const noexcept { return acknowledged_; }
    std::uint64_t inFlight() const noexcept { return given_ - acknowledged_; }
    /// libssh2's result of the failed write (0 when none failed).
    ssize_t failure() const noexcept { return failure_; }
    const core::Window& window() const noexcept { return window_; }

private:
    bool drain();
    std::size_t fill(const Source& source, std::size_t room, bool& ended, bool& failed);
    bool reportChunks(const Report& report, bool all);

    Link link_;
    LIBSSH2_SFTP_HANDLE* handle_ = nullptr;
    LIBSSH2_CHANNEL* channel_;
    std::size_t chunk_;
    core::Window window_;
    std::unique_ptr<std::uint8_t[]> staging_;
    std::size_t capacity_ = 0;
    std::uint64_t given_ = 0;
    std::uint64_t acknowledged_ = 0;
    std::uint64_t reported_ = 0;
    std::size_t staged_ = 0;  // push side: bytes staged behind the ones in flight, not given yet
    ssize_t failure_ = 0;
    bool retry_ = false;  // the last step answered EAGAIN: libssh2 is in the middle of it
    std::chrono::steady_clock::time_point lastProgress_;
};

}  // namespace tzssh::sftp
