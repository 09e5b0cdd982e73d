// Many files over one connection: several SFTP channels of the session ("lanes"), each moving
// one file at a time (open, data, close), driven side by side in non-blocking mode, so that the
// round trips of one file overlap with those of the others.
#include <tzssh/TzSFTP.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>

#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Files.h"
#include "sftp/Pipeline.h"
#include "sftp/SftpState.h"

namespace tzssh {

namespace {

using Clock = std::chrono::steady_clock;

// sshd takes 10 session channels per connection (MaxSessions); the client's own SFTP channel
// is one lane, and room is left for a command or a shell beside the batch.
constexpr std::size_t kMostLanes = 8;
// A lane for every few files: a lane costs a subsystem start (two round trips) of its own.
constexpr std::size_t kFilesPerLane = 4;
// What one lane keeps in flight of one file.
constexpr std::size_t kLaneBuffer = 256 * 1024;
// A download's first read asks ahead four times this: small files cost few requests.
constexpr std::size_t kFirstRead = 8 * 1024;

enum class Phase { Idle, Opening, Moving, Closing };

struct Lane {
    LIBSSH2_SFTP* sftp = nullptr;
    core::SftpSessionHandle own;  // the lanes the batch made (not the client's own)
    std::unique_ptr<std::uint8_t[]> buffer;

    std::size_t file = 0;
    Phase phase = Phase::Idle;
    core::SftpFileHandle handle;
    core::FileDescriptor local;
    std::size_t begin = 0;  // upload: [begin, end) of the buffer read, not yet acknowledged
    std::size_t end = 0;
    bool localEnded = false;
    std::size_t readSize = kFirstRead;
    std::optional<ErrorInfo> failure;
};

enum class Step { Moved, Blocked, Finished };

class Batch {
public:
    Batch(detail::SftpCall& call, const std::vector<TzSFTPBatchItem>& files, bool upload, TzSFTPBatchResult& result)
        : call_(call), files_(files), upload_(upload), result_(result) {}

    bool addLanes(TzSFTP& client);
    void run(const ProgressTotalCallback& progress);
    void closeLanes();

private:
    void start(Lane& lane, std::size_t file);
    Step step(Lane& lane);
    Step open(Lane& lane);
    Step upload(Lane& lane);
    Step download(Lane& lane);
    Step close(Lane& lane);
    // Ends the file's data: what went wrong, if anything, and on to the close.
    Step fail(Lane& lane, ErrorInfo record);
    void finish(Lane& lane);
    long lastResult() const { return detail::lastResult(call_.raw()); }
    const std::string& remote(const Lane& lane) const { return files_[lane.file].remotePath; }
    const std::string& localPath(const Lane& lane) const { return files_[lane.file].localPath; }

    detail::SftpCall& call_;
    const std::vector<TzSFTPBatchItem>& files_;
    bool upload_;
    TzSFTPBatchResult& result_;
    std::vector<Lane> lanes_;
    std::size_t finished_ = 0;
};

bool Batch::addLanes(TzSFTP& client) {
    const std::size_t wanted = std::min(kMostLanes, 1 + files_.size() / kFilesPerLane);
    detail::DefaultTimeout bounded(call_.raw(), client.startUpTimeout());
    for (std::size_t i = 0; i < wanted; ++i) {
        Lane lane;
        if (i == 0) {
            lane.sftp = call_.sftp();
        } else {
            // A server that takes fewer channels (MaxSessions) gets fewer lanes.
            lane.sftp = libssh2_sftp_init(call_.raw());
            if (!lane.sftp) break;
            lane.own.reset(lane.sftp);
        }
        lane.buffer.reset(new (std::nothrow) std::uint8_t[kLaneBuffer]);
        if (!lane.buffer) break;
        lanes_.push_back(std::move(lane));
    }
    return !lanes_.empty();
}

void Batch::closeLanes() {
    // Blocking again (the operation's mode), within the bound of a stalled transfer.
    auto bounded = detail::DefaultTimeout(call_.raw(), sftp::stallMilliseconds(call_.link()) / 1000.0);
    for (auto& lane : lanes_) {
        lane.handle.close();
        lane.handle.release();
        if (!lane.own) continue;
        // The subsystem is let end first (end of file, then its own): dropbear 2022.83 asserts
        // and drops the whole connection when output of a channel it has closed turns up.
        if (LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(lane.sftp)) {
            if (libssh2_channel_send_eof(channel) == 0) libssh2_channel_wait_eof(channel);
        }
        lane.own.close();
        lane.own.release();
    }
}

void Batch::start(Lane& lane, std::size_t file) {
    lane.file = file;
    lane.phase = Phase::Opening;
    lane.begin = lane.end = 0;
    lane.localEnded = false;
    lane.readSize = kFirstRead;
    lane.failure.reset();
    if (!upload_) return;
    lane.local.reset(::open(localPath(lane).c_str(), O_RDONLY | O_CLOEXEC));
    if (!lane.local.valid()) {
        const int number = errno;
        TZ_LOG_ERROR("Can't read local file ", detail::fromPeer(localPath(lane)));
        ErrorInfo record = core::posixError(number);
        record.userInfo["path"] = localPath(lane);
        lane.failure = std::move(record);
        lane.phase = Phase::Closing;
    }
}

Step Batch::fail(Lane& lane, ErrorInfo record) {
    if (!lane.failure) lane.failure = std::move(record);
    lane.phase = Phase::Closing;
    return Step::Moved;
}

Step Batch::step(Lane& lane) {
    switch (lane.phase) {
        case Phase::Opening:
            return open(lane);
        case Phase::Moving:
            return upload_ ? upload(lane) : download(lane);
        case Phase::Closing:
            return close(lane);
        case Phase::Idle:
            break;
    }
    return Step::Blocked;
}

Step Batch::open(Lane& lane) {
    const std::string& path = remote(lane);
    if (!detail::fitsLibssh2(path))
        return fail(lane, core::error(TzSSHSftpErrorInvalidArgument, std::nullopt, "path too long"));
    const unsigned long flags =
        upload_ ? LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC : LIBSSH2_FXF_READ;
    LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(lane.sftp, path.data(), static_cast<unsigned int>(path.size()),
                                                       flags, 0644, LIBSSH2_SFTP_OPENFILE);
    if (!handle) {
        const long rc = lastResult();
        if (rc == LIBSSH2_ERROR_EAGAIN) return Step::Blocked;
        TZ_LOG_ERROR("Could not open file at path ", detail::fromPeer(path), " (Error ", rc, ")");
        return fail(lane, detail::requestError(call_.raw(), lane.sftp, rc, path));
    }
    lane.handle.reset(handle);
    lane.phase = Phase::Moving;
    if (!upload_) {
        // Only once the remote file is open: a missing one leaves the local path alone.
        bool replaced = false;
        lane.local = platform::createReplacing(localPath(lane), replaced);
        if (!lane.local.valid()) {
            const int number = errno;
            TZ_LOG_ERROR("Could not create local file at path ", detail::fromPeer(localPath(lane)));
            ErrorInfo record = core::posixError(number);
            record.userInfo["path"] = localPath(lane);
            return fail(lane, std::move(record));
        }
    }
    return Step::Moved;
}

Step Batch::upload(Lane& lane) {
    if (lane.begin == lane.end) {
        if (lane.localEnded) {
            lane.phase = Phase::Closing;
            return Step::Moved;
        }
        // The next piece only once the last is acknowledged: libssh2 keeps the bytes of a
        // write in flight and skips them when the same bytes are given again.
        const ssize_t n = platform::readSome(lane.local.get(), lane.buffer.get(), kLaneBuffer);
        if (n < 0) {
            const int number = errno;
            TZ_LOG_ERROR("Can't read local file ", detail::fromPeer(localPath(lane)));
            ErrorInfo record = core::posixError(number);
            record.userInfo["path"] = localPath(lane);
            return fail(lane, std::move(record));
        }
        lane.begin = 0;
        lane.end = static_cast<std::size_t>(n);
        lane.localEnded = n == 0;
        return Step::Moved;
    }
    const ssize_t rc = libssh2_sftp_write(lane.handle.get(), reinterpret_cast<const char*>(lane.buffer.get() + lane.begin),
                                          lane.end - lane.begin);
    // 0: its first request is only partly sent (a small window): not yet.
    if (rc == LIBSSH2_ERROR_EAGAIN || rc == 0) return Step::Blocked;
    if (rc < 0) {
        TZ_LOG_WARN("libssh2_sftp_write failed (Error ", static_cast<long>(rc), ")");
        return fail(lane, detail::requestError(call_.raw(), lane.sftp, rc, remote(lane)));
    }
    lane.begin += std::min(static_cast<std::size_t>(rc), lane.end - lane.begin);
    return Step::Moved;
}

Step Batch::download(Lane& lane) {
    const ssize_t rc = libssh2_sftp_read(lane.handle.get(), reinterpret_cast<char*>(lane.buffer.get()), lane.readSize);
    if (rc == LIBSSH2_ERROR_EAGAIN) return Step::Blocked;
    if (rc < 0) {
        TZ_LOG_ERROR("Could not read file at path ", detail::fromPeer(remote(lane)), " (Error ", static_cast<long>(rc), ": ",
                     core::libssh2Message(call_.raw(), rc), ")");
        return fail(lane, detail::requestError(call_.raw(), lane.sftp, rc, remote(lane)));
    }
    if (rc == 0) {
        lane.phase = Phase::Closing;
        return Step::Moved;
    }
    if (!platform::writeAll(lane.local.get(), lane.buffer.get(), static_cast<std::size_t>(rc))) {
        const int number = errno;
        TZ_LOG_ERROR("Could not write local file at path ", detail::fromPeer(localPath(lane)));
        ErrorInfo record = core::posixError(number);
        record.userInfo["path"] = localPath(lane);
        return fail(lane, std::move(record));
    }
    // A file that goes on is asked ahead further each time, up to the lane's buffer.
    lane.readSize = std::min(kLaneBuffer, lane.readSize * 4);
    return Step::Moved;
}

Step Batch::close(Lane& lane) {
    if (lane.handle) {
        const int rc = lane.handle.close();
        if (rc == LIBSSH2_ERROR_EAGAIN) return Step::Blocked;
        // An upload's close is where a server reports a write it could not make.
        if (rc < 0 && !lane.failure) lane.failure = detail::requestError(call_.raw(), lane.sftp, rc, remote(lane));
    }
    if (!lane.local.close() && !lane.failure) {
        const int number = errno;
        TZ_LOG_ERROR("Could not write local file at path ", detail::fromPeer(localPath(lane)));
        ErrorInfo record = core::posixError(number);
        record.userInfo["path"] = localPath(lane);
        lane.failure = std::move(record);
    }
    return Step::Finished;
}

void Batch::finish(Lane& lane) {
    lane.phase = Phase::Idle;
    ++finished_;
    if (!lane.failure) {
        result_.transferred[lane.file] = true;
        return;
    }
    if (!result_.error) {
        result_.error = *lane.failure;
        call_.fail(*lane.failure);
    }
}

void Batch::run(const ProgressTotalCallback& progress) {
    core::BlockingMode nonBlocking(call_.raw(), core::Mode::NonBlocking);
    const int stall = sftp::stallMilliseconds(call_.link());
    std::size_t next = 0;
    bool stopped = false;
    auto lastMove = Clock::now();
    for (;;) {
        bool busy = false;
        for (auto& lane : lanes_) {
            if (lane.phase == Phase::Idle && !stopped && next < files_.size()) start(lane, next++);
            busy = busy || lane.phase != Phase::Idle;
        }
        if (!busy) break;
        bool moved = false;
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            Lane& lane = lanes_[i];
            if (lane.phase == Phase::Idle) continue;
            Step result = step(lane);
            // A packet libssh2 has half on the wire must be finished by the call that began
            // it before any other call on the session.
            while (result == Step::Blocked && core::isHalfSent(call_.raw())) {
                core::waitForTransport(call_.raw(), call_.socket(), 100);
                if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastMove).count() > stall)
                    break;
                result = step(lane);
            }
            if (result == Step::Blocked) continue;
            moved = true;
            if (result == Step::Finished) {
                finish(lane);
                if (progress && !stopped && !progress(finished_, files_.size())) stopped = true;
            }
        }
        const auto now = Clock::now();
        if (moved) {
            lastMove = now;
            continue;
        }
        const int waited = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - lastMove).count());
        if (waited > stall) {
            TZ_LOG_ERROR("Batch transfer: no answer for ", stall, " ms, ", files_.size() - finished_,
                         " files not transferred");
            for (auto& lane : lanes_)
                if (lane.phase != Phase::Idle) {
                    lane.failure = core::libssh2Error(call_.raw(), LIBSSH2_ERROR_TIMEOUT);
                    lane.local.close();
                    finish(lane);
                }
            break;
        }
        core::waitForTransport(call_.raw(), call_.socket(), std::min(stall - waited, 100));
    }
    if (stopped && !result_.error) {
        result_.error = core::error(TzSSHSftpErrorCancelled);
        call_.fail(*result_.error);
    }
}

TzSFTPBatchResult runBatch(TzSFTP& client, const std::vector<TzSFTPBatchItem>& files, bool upload,
                           const ProgressTotalCallback& progress) {
    TzSFTPBatchResult result;
    result.transferred.assign(files.size(), false);
    detail::SftpCall call(client);
    if (!call.ready()) {
        result.error = client.lastError();
        return result;
    }
    if (!files.empty()) {
        Batch batch(call, files, upload, result);
        if (!batch.addLanes(client)) {
            call.failWith(TzSSHSftpErrorNotConnected);
            result.error = client.lastError();
            return result;
        }
        batch.run(progress);
        batch.closeLanes();
    }
    result.complete = std::all_of(result.transferred.begin(), result.transferred.end(), [](bool done) { return done; });
    return result;
}

}  // namespace

TzSFTPBatchResult TzSFTP::uploadFiles(const std::vector<TzSFTPBatchItem>& files, ProgressTotalCallback progress) {
    return runBatch(*this, files, true, progress);
}

TzSFTPBatchResult TzSFTP::downloadFiles(const std::vector<TzSFTPBatchItem>& files, ProgressTotalCallback progress) {
    return runBatch(*this, files, false, progress);
}

}  // namespace tzssh
