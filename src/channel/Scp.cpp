#include <tzssh/TzSSHChannel.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tzssh/TzSSHSession.h>

#include "core/FileDescriptor.h"
#include "core/Limits.h"
#include "core/ReceiveWindow.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace tzssh {

namespace {

using core::FileDescriptor;

bool endsWithSlash(const std::string& path) { return !path.empty() && path.back() == '/'; }

// A buffer of 0 bytes would never move any data; a huge setting must not exhaust memory.
std::size_t transferBufferSize(std::uint64_t configured) {
    return static_cast<std::size_t>(configured == 0 ? core::kDefaultBufferSize
                                                    : std::min(configured, core::kLargestChannelBuffer));
}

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

// The session an SCP transfer runs on, locked for the whole transfer and in blocking mode.
struct ScpSession {
    std::shared_ptr<TzSSHSession> owner;
    std::optional<core::SessionLock> guard;  // released before `owner`
    LIBSSH2_SESSION* raw = nullptr;

    bool lock(TzSSHChannel& channel) {
        owner = channel.session();
        if (owner) {
            guard.emplace(*owner);
            raw = guard->raw();
        }
        if (raw == nullptr) {
            TZ_LOG_ERROR("Unable to open SCP session");
            return false;
        }
        guard->setMode(core::Mode::Blocking);
        return true;
    }
};

// Every transfer first gives up whatever job the channel's one slot still holds.
void closeOpenChannel(TzSSHChannel& channel) {
    if (channel.channel() == nullptr) return;
    TZ_LOG_WARN("The channel will be closed before continue");
    if (channel.type() == TzSSHChannelTypeShell)
        channel.closeShell();
    else
        channel.closeChannel();
}

}  // namespace

bool TzSSHChannel::uploadFile(const std::string& localPath, const std::string& remotePath,
                              SCPUploadProgress progress) {
    closeOpenChannel(*this);

    const std::string local = platform::expandTilde(localPath);
    std::string remote = remotePath;
    if (endsWithSlash(remote)) remote += platform::lastPathComponent(local);

    // Only a regular file has a size that can be announced before its bytes are read.
    FileDescriptor file(local.find('\0') == std::string::npos ? ::open(local.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    struct stat status{};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        TZ_LOG_ERROR("Can't read local file");
        return false;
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
        return false;
    }

    ScpSession locked;
    if (!locked.lock(*this)) return false;
    LIBSSH2_SESSION* raw = locked.raw;

    LIBSSH2_CHANNEL* scp = libssh2_scp_send64(raw, remote.c_str(), mode, static_cast<libssh2_int64_t>(size), 0, 0);
    if (scp == nullptr) {
        TZ_LOG_ERROR("Unable to open SCP session");
        return false;
    }
    setChannel(scp);
    setType(TzSSHChannelTypeSCP);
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
            file.close();
            closeChannel();
            return false;
        }
        const std::uint8_t* next = buffer.data();
        std::size_t left = static_cast<std::size_t>(got);
        while (left > 0) {
            const ssize_t written = libssh2_channel_write_ex(scp, 0, reinterpret_cast<const char*>(next), left);
            if (written < 0) {
                TZ_LOG_ERROR("Failed writing file");
                file.close();
                closeChannel();
                return false;
            }
            sent += static_cast<std::uint64_t>(written);
            next += written;
            left -= static_cast<std::size_t>(written);
            if (progress && !progress(sent)) {
                stopped = true;
                break;
            }
        }
    }
    file.close();

    if (sendEOF()) waitEOF();
    closeChannel();
    return !stopped;
}

bool TzSSHChannel::downloadFile(const std::string& remotePath, const std::string& localPath,
                                SCPDownloadProgress progress) {
    closeOpenChannel(*this);

    std::string local = platform::expandTilde(localPath);
    if (endsWithSlash(local)) local += platform::lastPathComponent(remotePath);
    // A NUL would cut either path short and fetch or write another file.
    if (remotePath.find('\0') != std::string::npos || local.find('\0') != std::string::npos) {
        TZ_LOG_ERROR("Unable to open SCP session");
        return false;
    }

    ScpSession locked;
    if (!locked.lock(*this)) return false;
    LIBSSH2_SESSION* raw = locked.raw;

    libssh2_struct_stat info{};
    LIBSSH2_CHANNEL* scp = libssh2_scp_recv2(raw, remotePath.c_str(), &info);
    if (scp == nullptr) {
        TZ_LOG_ERROR("Unable to open SCP session");
        return false;
    }
    setChannel(scp);
    setType(TzSSHChannelTypeSCP);
    ChannelCloser closer(*this);
    const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;

    // A symbolic link is replaced, never written through; a directory is left alone.
    bool replaced = false;
    FileDescriptor file = platform::createReplacing(local, replaced);
    if (replaced) TZ_LOG_INFO("A file already exists at ", local, ", it will be overwritten");
    if (!file.valid()) {
        // Also for an empty remote file: nothing was stored, so this is no success.
        TZ_LOG_ERROR("Failed to write to local file");
        closeChannel();
        return false;
    }

    std::vector<std::uint8_t> buffer(transferBufferSize(bufferSize()));
    std::uint64_t received = 0;
    while (received < size) {
        core::keepReceiveWindow(raw, scp, core::kBulkReceiveWindow);
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - received));
        const ssize_t got = libssh2_channel_read_ex(scp, 0, reinterpret_cast<char*>(buffer.data()), wanted);
        // Data that ends before the announced size would otherwise be waited for forever.
        if (got < 0 || (got == 0 && libssh2_channel_eof(scp) != 0)) {
            TZ_LOG_ERROR("Failed to read SCP data");
            file.close();
            closeChannel();
            return false;
        }
        if (got == 0) continue;
        if (!platform::writeAll(file.get(), buffer.data(), static_cast<std::size_t>(got))) {
            TZ_LOG_ERROR("Failed to write to local file");
            file.close();
            closeChannel();
            return false;
        }
        received += static_cast<std::uint64_t>(got);
        if (progress && !progress(received, size)) {
            file.close();
            closeChannel();
            return false;
        }
    }

    // close() is where some file systems report the write that failed.
    const bool closed = file.close();
    closeChannel();
    if (!closed) {
        TZ_LOG_ERROR("Failed to write to local file");
        return false;
    }
    return true;
}

}  // namespace tzssh
