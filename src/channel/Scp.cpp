// SCP transfers: TzSSHChannel::uploadFile and downloadFile, and the protocol's closing exchange.

#include <tzssh/TzSSHChannel.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tzssh/TzSSHSession.h>

#include "channel/ChannelState.h"
#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "core/Limits.h"
#include "core/ReceiveWindow.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Utf8.h"

namespace tzssh {

namespace {

using core::FileDescriptor;

bool endsWithSlash(const std::string& path) { return !path.empty() && path.back() == '/'; }

// A buffer of 0 bytes would never move any data; a huge setting must not exhaust memory.
std::size_t transferBufferSize(std::uint64_t configured) {
    return static_cast<std::size_t>(configured == 0 ? core::kDefaultBufferSize
                                                    : std::min(configured, core::kLargestChannelBuffer));
}

// The most of the remote side's standard error (and of an error report) a record keeps.
constexpr std::size_t kRemoteTextLimit = 1024;

// Closes the SCP channel when a progress callback throws; the normal paths close it themselves.
class ChannelCloser {
public:
    explicit ChannelCloser(TzSSHChannel& channel) : channel_(channel) {}
    ~ChannelCloser() {
        if (channel_.channel() != nullptr) channel_.closeChannel();
    }
    ChannelCloser(const ChannelCloser&) = delete;
    ChannelCloser& operator=(const ChannelCloser&) = delete;

private:
    TzSSHChannel& channel_;
};

// One transfer: the channel's lock (its session's) held from the SCP channel's opening to its
// close, the session in blocking mode, and the record of why it failed.
class ScpTransfer {
public:
    explicit ScpTransfer(TzSSHChannel& channel) : channel_(channel), lock_(channel) {
        // Under the same hold as the transfer: no other job can slip in between.
        detail::closeJob(channel, lock_);
        lock_.state().lastTransferError.reset();
    }

    /// The live, logged-in session (blocking from now on), else false with the record.
    bool ready() {
        raw_ = lock_.rawSession();
        if (!raw_ || libssh2_userauth_authenticated(raw_) == 0) {
            TZ_LOG_ERROR("Unable to open SCP session");
            return fail(core::error(TzSSHScpErrorNotConnected));
        }
        lock_.setMode(core::Mode::Blocking);
        return true;
    }
    LIBSSH2_SESSION* raw() const { return raw_; }

    /// Stores the SCP channel in the channel's slot.
    void adopt(LIBSSH2_CHANNEL* scp) {
        scp_ = scp;
        lock_.adoptChannel(scp);
        lock_.state().type = TzSSHChannelTypeSCP;
    }

    bool fail(ErrorInfo record) {
        lock_.state().lastTransferError = std::move(record);
        return false;
    }
    bool failLocal(int number, const std::string& path) {
        ErrorInfo record = core::posixError(number);
        record.userInfo["path"] = path;
        return fail(std::move(record));
    }
    bool failTransport(long rc) { return fail(core::libssh2Error(raw_, rc)); }
    bool failPath(long code, const std::string& path, std::optional<std::string> reason = std::nullopt) {
        ErrorInfo record = core::error(code, std::nullopt, std::move(reason));
        record.userInfo["path"] = path;
        return fail(std::move(record));
    }

    /// Runs a progress callback; false (recorded) when it stops the transfer. A callback that
    /// throws leaves the cancelled record too.
    template <class Call>
    bool progressGoesOn(Call&& call) {
        lock_.state().lastTransferError = core::error(TzSSHScpErrorCancelled);
        if (!call()) return false;
        lock_.state().lastTransferError.reset();
        return true;
    }

    /// Drains what the remote side wrote to standard error (kept for the records); true when
    /// it gave anything.
    bool drainStandardError() {
        char buffer[4096];
        bool any = false;
        for (;;) {
            const ssize_t n = libssh2_channel_read_ex(scp_, 1, buffer, sizeof buffer);
            if (n <= 0) return any;
            any = true;
            if (stderr_.size() < kRemoteTextLimit)
                stderr_.append(buffer, std::min(static_cast<std::size_t>(n), kRemoteTextLimit - stderr_.size()));
        }
    }
    /// The remote side's standard error as a failure reason, if it wrote any.
    std::optional<std::string> remoteText() const { return reasonText(stderr_); }

    /// The source's status byte or the sink's answer after the data: one byte, 0 when all is
    /// well, else 1 or 2 followed by the remote side's message line. Read non-blocking within
    /// the close bound; false (recorded) on an error report, a transport failure or no answer.
    /// A remote side that ends without answering is taken at its word: all bytes were moved.
    bool readAnswer(const std::string& path) {
        core::BlockingMode nonBlocking(raw_, core::Mode::NonBlocking);
        const double deadline = detail::closeDeadline(raw_);
        std::string report;
        bool reporting = false;
        for (;;) {
            char byte = 0;
            const int rc = detail::repeatUntil(raw_, lock_.socket(), deadline, [&] {
                const int r = static_cast<int>(libssh2_channel_read_ex(scp_, 0, &byte, 1));
                // Standard error is read meanwhile: left unread it hides the end of file.
                if (r == LIBSSH2_ERROR_EAGAIN && drainStandardError()) return LIBSSH2_ERROR_EAGAIN;
                return r;
            });
            if (rc == 0 && !reporting) {
                TZ_LOG_VERBOSE("The remote side ended without answering the end of the transfer");
                return true;
            }
            if (rc == LIBSSH2_ERROR_EAGAIN) {
                TZ_LOG_ERROR("No answer from the remote side at the end of the transfer");
                return failPath(TzSSHScpErrorRemoteError, path, std::string("No answer from the remote side"));
            }
            if (rc < 0) return failTransport(rc);
            if (!reporting) {
                if (byte == '\0') return true;
                reporting = true;
                continue;
            }
            if (rc == 0 || byte == '\n' || report.size() >= kRemoteTextLimit) break;
            report.push_back(byte);
        }
        TZ_LOG_ERROR("The remote side reported an error: ", report);
        return failPath(TzSSHScpErrorRemoteError, path, reasonText(report).value_or(""));
    }

    /// Sends one byte of the protocol (the source's closing NUL, the sink's answer).
    bool sendNul() {
        const ssize_t w = libssh2_channel_write_ex(scp_, 0, "", 1);
        if (w == 1) return true;
        TZ_LOG_ERROR("Failed writing file");
        return failTransport(w < 0 ? w : LIBSSH2_ERROR_SOCKET_SEND);
    }

    /// End of file to the remote side, its own awaited within the close bound.
    void endOfFile() {
        if (!channel_.sendEOF()) return;
        core::BlockingMode nonBlocking(raw_, core::Mode::NonBlocking);
        detail::repeatUntil(raw_, lock_.socket(), detail::closeDeadline(raw_), [&] {
            drainStandardError();
            return libssh2_channel_wait_eof(scp_);
        });
    }

    TzSSHChannel& channel() { return channel_; }

private:
    static std::optional<std::string> reasonText(std::string_view text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (text.empty()) return std::nullopt;
        return platform::decodeUtf8(text.substr(0, platform::completeUtf8Prefix(text)));
    }

    TzSSHChannel& channel_;
    detail::ChannelLock lock_;
    LIBSSH2_SESSION* raw_ = nullptr;
    LIBSSH2_CHANNEL* scp_ = nullptr;
    std::string stderr_;
};

}  // namespace

bool TzSSHChannel::uploadFile(const std::string& localPath, const std::string& remotePath,
                              SCPUploadProgress progress) {
    ScpTransfer transfer(*this);

    const std::string local = platform::expandTilde(localPath);
    std::string remote = remotePath;
    if (endsWithSlash(remote)) remote += platform::lastPathComponent(local);

    // Only a regular file has a size that can be announced before its bytes are read.
    FileDescriptor file(local.find('\0') == std::string::npos ? ::open(local.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    struct stat status{};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        const int number = local.find('\0') != std::string::npos ? EINVAL
                           : !file.valid()                        ? errno
                           : S_ISDIR(status.st_mode)              ? EISDIR
                                                                  : EINVAL;
        TZ_LOG_ERROR("Can't read local file");
        return transfer.failLocal(number, local);
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const int mode = static_cast<int>(status.st_mode & 0644);

    // SCP announces the file as the line "C0644 <size> <name>": a line break in the name would
    // end that line early and turn the rest of the name, then the data, into protocol. A NUL
    // would cut the path short and write another file.
    const std::string name = platform::lastPathComponent(remote);
    if (remote.find('\0') != std::string::npos || name.find_first_of("\r\n") != std::string::npos) {
        TZ_LOG_VERBOSE("SCP cannot carry a file name holding a line break or a NUL");
        TZ_LOG_ERROR("Unable to open SCP session");
        return transfer.failPath(TzSSHScpErrorInvalidPath, remote);
    }

    if (!transfer.ready()) return false;
    LIBSSH2_SESSION* raw = transfer.raw();
    LIBSSH2_CHANNEL* scp = libssh2_scp_send64(raw, remote.c_str(), mode, static_cast<libssh2_int64_t>(size), 0, 0);
    if (scp == nullptr) {
        TZ_LOG_ERROR("Unable to open SCP session");
        return transfer.failPath(TzSSHScpErrorOpenFailed, remote, core::lastLibssh2Error(raw).description);
    }
    transfer.adopt(scp);
    ChannelCloser closer(*this);

    std::vector<std::uint8_t> buffer(transferBufferSize(bufferSize()));
    std::uint64_t sent = 0;
    bool stopped = false;
    while (sent < size && !stopped) {
        // Never more than announced: a file that grew meanwhile is sent as it was measured.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - sent));
        const ssize_t got = platform::readSome(file.get(), buffer.data(), wanted);
        if (got <= 0) {
            // The remote side expects the announced size; a shorter file must not pass as sent.
            TZ_LOG_ERROR("Can't read local file");
            const int number = errno;
            file.close();
            closeChannel();
            if (got < 0) return transfer.failLocal(number, local);
            return transfer.failPath(TzSSHScpErrorShortData, local, std::string("The local file shrank while it was sent"));
        }
        const std::uint8_t* next = buffer.data();
        std::size_t left = static_cast<std::size_t>(got);
        while (left > 0) {
            const ssize_t written = libssh2_channel_write_ex(scp, 0, reinterpret_cast<const char*>(next), left);
            if (written < 0) {
                TZ_LOG_ERROR("Failed writing file");
                file.close();
                transfer.failTransport(written);
                closeChannel();
                return false;
            }
            sent += static_cast<std::uint64_t>(written);
            next += written;
            left -= static_cast<std::size_t>(written);
            if (progress && !transfer.progressGoesOn([&] { return progress(sent); })) {
                stopped = true;
                break;
            }
        }
    }
    file.close();

    // The closing exchange: the source's NUL, then the sink's answer (its error report, if any).
    const bool delivered = stopped || (transfer.sendNul() && transfer.readAnswer(remote));
    transfer.endOfFile();
    closeChannel();
    return delivered && !stopped;
}

bool TzSSHChannel::downloadFile(const std::string& remotePath, const std::string& localPath,
                                SCPDownloadProgress progress) {
    ScpTransfer transfer(*this);

    std::string local = platform::expandTilde(localPath);
    if (endsWithSlash(local)) local += platform::lastPathComponent(remotePath);
    // A NUL would cut either path short and fetch or write another file.
    if (remotePath.find('\0') != std::string::npos || local.find('\0') != std::string::npos) {
        TZ_LOG_ERROR("Unable to open SCP session");
        return transfer.failPath(TzSSHScpErrorInvalidPath,
                                 remotePath.find('\0') != std::string::npos ? remotePath : local);
    }

    if (!transfer.ready()) return false;
    LIBSSH2_SESSION* raw = transfer.raw();
    libssh2_struct_stat info{};
    LIBSSH2_CHANNEL* scp = libssh2_scp_recv2(raw, remotePath.c_str(), &info);
    if (scp == nullptr) {
        TZ_LOG_ERROR("Unable to open SCP session");
        return transfer.failPath(TzSSHScpErrorOpenFailed, remotePath, core::lastLibssh2Error(raw).description);
    }
    transfer.adopt(scp);
    ChannelCloser closer(*this);
    const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;

    // A symbolic link is replaced, never written through; a directory is left alone.
    bool replaced = false;
    FileDescriptor file = platform::createReplacing(local, replaced);
    const int created = errno;
    if (replaced) TZ_LOG_INFO("A file already exists at ", local, ", it will be overwritten");
    if (!file.valid()) {
        // Also for an empty remote file: nothing was stored, so this is no success.
        TZ_LOG_ERROR("Failed to write to local file");
        closeChannel();
        return transfer.failLocal(created, local);
    }

    std::vector<std::uint8_t> buffer(transferBufferSize(bufferSize()));
    std::uint64_t received = 0;
    core::BulkReceiveWindow window(raw, scp);
    while (received < size) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - received));
        const ssize_t got = libssh2_channel_read_ex(scp, 0, reinterpret_cast<char*>(buffer.data()), wanted);
        if (got < 0) {
            TZ_LOG_ERROR("Failed to read SCP data");
            file.close();
            transfer.failTransport(got);
            closeChannel();
            return false;
        }
        if (got == 0) {
            // Blocking reads give 0 only once the data has ended. libssh2 hides its end of file
            // while a standard-error packet waits unread, so that is read first; a read of 0
            // after it (or with nothing on it) ends the data.
            if (transfer.drainStandardError() && libssh2_channel_eof(scp) == 0) continue;
            TZ_LOG_ERROR("Failed to read SCP data");
            file.close();
            closeChannel();
            ErrorInfo record = core::error(TzSSHScpErrorShortData, std::nullopt, transfer.remoteText());
            record.userInfo["path"] = remotePath;
            record.userInfo["received"] = std::to_string(received);
            return transfer.fail(std::move(record));
        }
        if (!platform::writeAll(file.get(), buffer.data(), static_cast<std::size_t>(got))) {
            TZ_LOG_ERROR("Failed to write to local file");
            const int number = errno;
            file.close();
            closeChannel();
            return transfer.failLocal(number, local);
        }
        received += static_cast<std::uint64_t>(got);
        window.read(received);
        if (progress && !transfer.progressGoesOn([&] { return progress(received, size); })) {
            file.close();
            closeChannel();
            return false;
        }
    }

    // The closing exchange: the source's status byte (its error report, if any), then our NUL.
    const bool delivered = transfer.readAnswer(remotePath) && transfer.sendNul();
    // close() is where some file systems report the write that failed.
    const bool closed = file.close();
    const int closing = errno;
    transfer.endOfFile();
    closeChannel();
    if (!closed) {
        TZ_LOG_ERROR("Failed to write to local file");
        return transfer.failLocal(closing, local);
    }
    return delivered;
}

std::optional<ErrorInfo> TzSSHChannel::lastTransferError() const {
    detail::ChannelLock lock(const_cast<TzSSHChannel&>(*this));
    return lock.state().lastTransferError;
}

}  // namespace tzssh
