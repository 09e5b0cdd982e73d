#pragma once

// Private state of a TzSFTP and the frame every SFTP operation runs in.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <tzssh/TzSFTP.h>
#include <tzssh/TzSSHSession.h>

#include "core/Epoch.h"
#include "core/Handles.h"
#include "core/SessionLock.h"

namespace tzssh {

struct TzSFTP::State {
    // Guards the three fields below; taken after the session lock, never before it.
    mutable std::mutex mutex;
    std::shared_ptr<TzSSHSession> session;
    // Shut down only by shutDownHandle; let go of unfreed when its connection is gone.
    core::SftpSessionHandle sftp;
    // The session's connection epoch when `sftp` was made: once the session has moved on
    // (disconnected, reconnected) the handle must never reach libssh2 again.
    core::Epoch epoch = 0;

    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> bufferSize{0};
};

TzSFTP::State& detail_state(TzSFTP& sftp);

namespace detail {

/// One SFTP operation: keeps the session alive, holds its lock for the whole operation and
/// hands out the handles that may be used. A handle left from an earlier connection (another
/// connection epoch) is dropped unused.
class SftpCall {
public:
    enum class Mode { Operation, Shutdown };
    explicit SftpCall(TzSFTP& client, Mode mode = Mode::Operation);
    SftpCall(const SftpCall&) = delete;
    SftpCall& operator=(const SftpCall&) = delete;

    /// True when the operation must not call libssh2: the session is non-blocking (a shell is
    /// open) and libssh2 would answer would-block halfway through a request. Already logged.
    bool refused() const { return refused_; }
    LIBSSH2_SESSION* raw() const { return raw_; }
    LIBSSH2_SFTP* sftp() const { return sftp_; }
    TzSFTP::State& state() const { return state_; }
    /// The session's connection epoch (0 without a session).
    core::Epoch epoch() const { return guard_ ? guard_->epoch() : 0; }
    /// Changes the mode the session's job keeps (see core::SessionLock::setMode).
    void setMode(core::Mode mode) {
        if (guard_) guard_->setMode(mode);
    }

private:
    TzSFTP::State& state_;
    std::shared_ptr<TzSSHSession> session_;
    std::optional<core::SessionLock> guard_;
    LIBSSH2_SESSION* raw_ = nullptr;
    LIBSSH2_SFTP* sftp_ = nullptr;
    bool refused_ = false;
};

/// Shuts the client's handle down (run to completion even on a non-blocking session) and
/// forgets it. Needs an SftpCall of the Shutdown mode alive.
void shutDownHandle(SftpCall& call);

}  // namespace detail
}  // namespace tzssh
