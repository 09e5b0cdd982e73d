#pragma once

// Private state of a TzSFTP and the frame every SFTP operation runs in.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <tzssh/ErrorInfo.h>
#include <tzssh/TzSFTP.h>
#include <tzssh/TzSSHSession.h>

#include "core/Epoch.h"
#include "core/Handles.h"
#include "core/SessionLock.h"
#include "sftp/Pipeline.h"

namespace tzssh {

namespace detail {

class ExtensionChannel;

/// The libssh2 handle of a remote file object (TzSFTPHandle). Every field is guarded by the
/// session lock. The handle is freed only by the object's close or by the client's shutdown
/// (closeOpenFiles), and let go of unfreed when its connection has gone.
struct OpenFile {
    core::SftpFileHandle handle;
    // The SFTP handle and the connection it was opened on.
    LIBSSH2_SFTP* owner = nullptr;
    core::Epoch epoch = 0;
    // The position after the last call, for tell() once the handle has gone (a handle of a
    // connection that has gone is never touched again, not even to ask where it stood).
    std::uint64_t lastPosition = 0;

    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { handle.release(); }
    /// Lets go of the handle unfreed.
    void abandon() { handle.release(); }
};

}  // namespace detail

struct TzSFTP::State {
    // Guards the fields below up to `connected`; taken after the session lock, never before it.
    mutable std::mutex mutex;
    std::shared_ptr<TzSSHSession> session;
    // Shut down only by shutDownHandle; let go of unfreed when its connection is gone.
    core::SftpSessionHandle sftp;
    // The session's connection epoch when `sftp` was made: once the session has moved on
    // (disconnected, reconnected) the handle must never reach libssh2 again.
    core::Epoch epoch = 0;
    // The remote file objects open on `sftp`: libssh2 frees none of them with the handle, so
    // they are closed before it is shut down.
    std::vector<std::weak_ptr<detail::OpenFile>> openFiles;
    // The second SFTP channel for the requests libssh2 cannot send; made on first use.
    std::shared_ptr<detail::ExtensionChannel> extensions;
    // The reason the last operation failed; cleared when an outermost operation starts.
    std::optional<ErrorInfo> lastError;
    // The last failure of an operation run inside another, for the outer one to hand on.
    std::optional<ErrorInfo> nestedError;
    // Levels of operations the thread holding the session lock runs on this client.
    int depth = 0;
    // Its handle was freed when its connection was parked (releaseParkedSftp): the next call
    // says so, as it does for a handle it lets go of.
    bool parkedAway = false;
    // Disconnected from inside one of its own operations (a progress callback): the handle that
    // operation still uses is shut down when it ends, and no call inside it may use it.
    bool shutdownPending = false;
    // Which argument order makes a symbolic link on this server: 0 not known yet, 1 OpenSSH's
    // (target first), 2 the standard one (link first).
    int symlinkOrder = 0;
    std::optional<double> startUpTimeout = kDefaultStartUpTimeout;

    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> bufferSize{0};
};

TzSFTP::State& detail_state(TzSFTP& sftp);

namespace detail {

/// One SFTP operation: keeps the session alive, holds its lock for the whole operation and
/// hands out the handles that may be used. A handle left from an earlier connection (another
/// connection epoch) is dropped unused.
///
/// It also keeps the operation's error record: `fail` stores it in the caller's out-parameter
/// and, for an outermost operation, in the client's `lastError`, which an outermost operation
/// clears when it starts. A failure of an operation run inside another is kept apart, for the
/// outer one to `propagate` when it fails because of it; it never reaches `lastError` otherwise.
class SftpCall {
public:
    enum class Mode { Operation, Shutdown };
    explicit SftpCall(TzSFTP& client, Mode mode = Mode::Operation, ErrorInfo* error = nullptr);
    ~SftpCall();
    SftpCall(const SftpCall&) = delete;
    SftpCall& operator=(const SftpCall&) = delete;

    /// True when the operation must not call libssh2: a shell is open on the connection (the
    /// session stays non-blocking for it), or the caller made the handle non-blocking. Already
    /// logged. Otherwise the operation runs in blocking mode, also while another thread of the
    /// library waits with the session non-blocking (a command's read loop).
    bool refused() const { return refused_; }
    /// True when requests may be sent (not refused, an SFTP handle); else the failure is
    /// recorded ("refused" or "not connected") and it is false.
    bool ready();
    LIBSSH2_SESSION* raw() const { return raw_; }
    LIBSSH2_SFTP* sftp() const { return sftp_; }
    TzSFTP::State& state() const { return state_; }
    /// The session's lock (only when the client has a session).
    core::SessionLock* lock() { return guard_ ? &*guard_ : nullptr; }
    /// The session socket, or -1.
    int socket() const { return guard_ ? guard_->socket() : -1; }
    /// What the transfer pipelines use of this call's connection.
    sftp::Link link() const { return sftp::Link{raw_, sftp_, socket()}; }
    /// The session's connection epoch (0 without a session).
    core::Epoch epoch() const { return guard_ ? guard_->epoch() : 0; }
    /// This call's level of the operations on the client: 1 for the outermost, more inside one
    /// (a callback's call), 0 without a session.
    int level() const { return level_; }
    /// Changes the mode the session's job keeps (see core::SessionLock::setMode).
    void setMode(core::Mode mode) {
        if (guard_) guard_->setMode(mode);
    }

    /// Records `record` as the operation's failure; false, for `return call.fail(...)`.
    bool fail(ErrorInfo record);
    /// The failure of a request on `path` whose libssh2 result is `rc`: the server's status
    /// when it answered with one, else libssh2's record.
    bool failRequest(long rc, const std::string& path);
    /// A local file's failure: the errno value and the local path.
    bool failLocal(int number, const std::string& path);
    /// The library's own record of `code` (TzSSHSftpError), with `path` when given.
    bool failWith(long code, const std::string& path = {}, std::optional<std::string> reason = std::nullopt);
    /// Hands the failure a nested operation recorded to this operation's out-parameter.
    bool propagate();
    /// The last failure of an operation this one ran, if any.
    std::optional<ErrorInfo> nested() const;

private:
    // At the end of an outermost operation: frees what a disconnect inside it left in use.
    void finishOutermost() noexcept;

    TzSFTP::State& state_;
    std::shared_ptr<TzSSHSession> session_;
    std::optional<core::SessionLock> guard_;
    ErrorInfo* error_;
    std::optional<core::BlockingMode> blocking_;  // ends before guard_
    LIBSSH2_SESSION* raw_ = nullptr;
    LIBSSH2_SFTP* sftp_ = nullptr;
    bool refused_ = false;
    // This call's level of the operations on the client (1: outermost; 0: no session).
    int level_ = 0;
};

/// The record of libssh2's result `rc` of a request about `path` on `sftp` (see
/// SftpCall::failRequest).
ErrorInfo requestError(LIBSSH2_SESSION* raw, LIBSSH2_SFTP* sftp, long rc, const std::string& path);

/// libssh2's result of its last failed call on `raw` (for the calls that give a null handle).
long lastResult(LIBSSH2_SESSION* raw);

/// Shuts the client's handle down (run to completion even on a non-blocking session) and
/// forgets it, closing the remote file objects and the extension channel open on it first.
/// Needs an SftpCall of the Shutdown mode alive. Inside another operation of the client (a
/// progress callback disconnecting) it only marks the handle, which the outer operation still
/// uses: the outermost call shuts it down when it ends.
void shutDownHandle(SftpCall& call);

/// Closes the remote file objects still open on the client's handle (before its shutdown).
void closeOpenFiles(SftpCall& call);
/// Closes the extension channel, if one was made.
void closeExtensionChannel(SftpCall& call);

/// Bounds libssh2's blocking calls on a session for one scope by `seconds`, or by the session's
/// own time-out when that is shorter: libssh2 then gives up with LIBSSH2_ERROR_TIMEOUT. The
/// session's time-out is put back at the end.
class DefaultTimeout {
public:
    DefaultTimeout(LIBSSH2_SESSION* session, std::optional<double> seconds) noexcept;
    ~DefaultTimeout();
    DefaultTimeout(const DefaultTimeout&) = delete;
    DefaultTimeout& operator=(const DefaultTimeout&) = delete;

private:
    LIBSSH2_SESSION* session_ = nullptr;
    long previous_ = 0;
};

/// libssh2 takes path lengths as 32-bit counts; a longer path must not be cut into another one.
bool fitsLibssh2(const std::string& path);

}  // namespace detail
}  // namespace tzssh
