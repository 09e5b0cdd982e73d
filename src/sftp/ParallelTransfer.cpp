#include <tzssh/TzSFTPParallel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <tzssh/TzSSHSession.h>

#include "logging/Log.h"
#include "platform/Files.h"
#include "session/SessionState.h"

namespace tzssh {

namespace {

ErrorInfo ownError(const std::string& description) {
    ErrorInfo error;
    error.domain = "TzSSH";
    error.code = -1;
    error.description = description;
    return error;
}

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::uint64_t> moved{0};
    std::atomic<bool> stop{false};
    int running = 0;
    std::optional<ErrorInfo> firstError;

    void fail(ErrorInfo error) {
        std::lock_guard lock(mutex);
        if (!firstError) firstError = std::move(error);
        stop = true;
    }
};

// A worker's segment: `done` counts the bytes of it that arrived, from its start.
struct Segment {
    ByteRange range;
    std::uint64_t done = 0;
};

// Runs one segment over its own session; returns when done, failed or stopped.
void runSegment(const SessionFactory& factory, const std::string& remotePath, int localFd, bool download,
                std::uint64_t bufferSize, Segment& segment, Shared& shared) {
    std::shared_ptr<TzSSHSession> session;
    try {
        session = factory();
    } catch (...) {
        session = nullptr;
    }
    if (!session || !session->isConnected()) {
        shared.fail(ownError("The session factory gave no connected session"));
        if (session) session->disconnect();
        return;
    }
    auto sftp = session->sftp();
    if (!sftp->connect()) {
        shared.fail(session->lastError());
        session->disconnect();
        return;
    }
    std::vector<char> buffer(bufferSize);
    {
        detail::SessionLock guard(*session);
        LIBSSH2_SFTP_HANDLE* handle =
            sftp->openFileAtPath(remotePath, download ? LIBSSH2_FXF_READ : (LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT), 0644);
        if (!handle) {
            shared.fail(session->lastError());
        } else {
            libssh2_sftp_seek64(handle, segment.range.offset);
            while (!shared.stop && segment.done < segment.range.length) {
                const std::uint64_t offset = segment.range.offset + segment.done;
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, segment.range.length - segment.done));
                ssize_t n;
                if (download) {
                    n = libssh2_sftp_read(handle, buffer.data(), want);
                    if (n == 0) {
                        shared.fail(ownError("The remote file ended before its announced size"));
                        break;
                    }
                    if (n > 0 && !platform::writeAllAt(localFd, buffer.data(), static_cast<std::size_t>(n), offset)) {
                        shared.fail(ownError("Failed to write to local file"));
                        break;
                    }
                } else {
                    ssize_t got = ::pread(localFd, buffer.data(), want, static_cast<off_t>(offset));
                    if (got <= 0) {
                        shared.fail(ownError("Failed to read the local file"));
                        break;
                    }
                    n = 0;
                    // A chunk is written whole before the next is read.
                    while (n < got) {
                        ssize_t w = libssh2_sftp_write(handle, buffer.data() + n, static_cast<std::size_t>(got - n));
                        if (w <= 0) {
                            n = w < 0 ? w : -1;
                            break;
                        }
                        n += w;
                    }
                }
                if (n < 0) {
                    shared.fail(session->lastError());
                    break;
                }
                segment.done += static_cast<std::uint64_t>(n);
                shared.moved += static_cast<std::uint64_t>(n);
                shared.changed.notify_all();
            }
            libssh2_sftp_close_handle(handle);
        }
    }
    session->disconnect();
}

ParallelTransferResult run(const SessionFactory& factory, const std::string& remotePath, const std::string& localPath,
                           bool download, const ProgressTotalCallback& progress, TzSFTPParallel::Options options) {
    ParallelTransferResult result;
    if (options.bufferSize == 0) options.bufferSize = 1024 * 1024;

    // The size comes from the source: the remote file's attributes, or the local file.
    int fd = -1;
    if (download) {
        auto session = factory ? factory() : nullptr;
        if (!session || !session->isConnected()) {
            result.error = ownError("The session factory gave no connected session");
            if (session) session->disconnect();
            return result;
        }
        auto sftp = session->sftp();
        std::optional<TzSFTPFile> info;
        if (sftp->connect()) info = sftp->infoForFileAtPath(remotePath);
        if (!info || !info->fileSize()) {
            result.error = session->lastError();
            session->disconnect();
            return result;
        }
        session->disconnect();
        result.size = *info->fileSize();
        fd = ::open(localPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(result.size)) != 0) {
            if (fd >= 0) ::close(fd);
            result.error = ownError("Failed to write to local file");
            result.missing.push_back({0, result.size});
            return result;
        }
    } else {
        fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            result.error = ownError("Can't read local file");
            return result;
        }
        result.size = static_cast<std::uint64_t>(st.st_size);
        // Truncate (or create) the remote file once, before the segments write into it.
        auto session = factory ? factory() : nullptr;
        bool ready = false;
        if (session && session->isConnected()) {
            auto sftp = session->sftp();
            if (sftp->connect()) {
                detail::SessionLock guard(*session);
                if (auto* handle = sftp->openFileAtPath(
                        remotePath, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644)) {
                    libssh2_sftp_close_handle(handle);
                    ready = true;
                }
            }
            if (!ready) result.error = session->lastError();
        } else {
            result.error = ownError("The session factory gave no connected session");
        }
        if (session) session->disconnect();
        if (!ready) {
            ::close(fd);
            result.missing.push_back({0, result.size});
            return result;
        }
    }

    unsigned count = options.sessions ? options.sessions : TzSFTPParallel::defaultSessionCount();
    count = std::max(1u, std::min(count, std::max(1u, std::thread::hardware_concurrency())));
    const std::uint64_t maxSegments = std::max<std::uint64_t>(1, result.size / options.bufferSize);
    count = static_cast<unsigned>(std::min<std::uint64_t>(count, maxSegments));

    std::vector<Segment> segments(count);
    const std::uint64_t each = result.size / count;
    for (unsigned i = 0; i < count; ++i) {
        segments[i].range.offset = each * i;
        segments[i].range.length = i + 1 == count ? result.size - each * i : each;
    }

    Shared shared;
    std::vector<std::thread> threads;
    if (result.size > 0) {
        shared.running = static_cast<int>(count);
        for (unsigned i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                runSegment(factory, remotePath, fd, download, options.bufferSize, segments[i], shared);
                std::lock_guard lock(shared.mutex);
                --shared.running;
                shared.changed.notify_all();
            });
        }
        // Progress on the caller's thread; a false answer stops every segment.
        std::uint64_t reported = 0;
        std::unique_lock lock(shared.mutex);
        while (shared.running > 0) {
            shared.changed.wait_for(lock, std::chrono::milliseconds(100));
            const std::uint64_t moved = shared.moved.load();
            if (progress && moved != reported && !shared.stop) {
                reported = moved;
                lock.unlock();
                bool goOn = true;
                try {
                    goOn = progress(moved, result.size);
                } catch (...) {
                    goOn = false;
                }
                lock.lock();
                if (!goOn) {
                    shared.stop = true;
                    if (!shared.firstError) shared.firstError = ownError("The transfer was cancelled");
                }
            }
        }
    }
    for (auto& thread : threads) thread.join();
    ::close(fd);

    for (const auto& segment : segments)
        if (segment.done < segment.range.length)
            result.missing.push_back({segment.range.offset + segment.done, segment.range.length - segment.done});
    result.complete = result.missing.empty() && !shared.firstError;
    result.error = shared.firstError;
    if (result.complete && progress && result.size == 0) progress(0, 0);
    if (!result.complete) {
        TZ_LOG_ERROR("Parallel transfer of ", remotePath, " incomplete: ", result.missing.size(), " ranges missing");
    }
    return result;
}

}  // namespace

unsigned TzSFTPParallel::defaultSessionCount() {
    // Measured on 15 cores against a local sshd (docs/performance.md): 2 sessions match one
    // OpenSSH sftp, 4 give about 2x, 8 about 2.8x.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(8u, cores);
}

ParallelTransferResult TzSFTPParallel::download(const SessionFactory& factory, const std::string& remotePath,
                                                const std::string& localPath, ProgressTotalCallback progress,
                                                Options options) {
    return run(factory, remotePath, localPath, true, progress, options);
}

ParallelTransferResult TzSFTPParallel::upload(const SessionFactory& factory, const std::string& localPath,
                                              const std::string& remotePath, ProgressTotalCallback progress,
                                              Options options) {
    return run(factory, remotePath, localPath, false, progress, options);
}

}  // namespace tzssh
