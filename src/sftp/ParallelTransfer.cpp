/*
 * Transfers one file over several sessions at once, a contiguous byte range on each. The calling
 * thread first learns the size, opens the local file and, for an upload, truncates the remote one;
 * it then splits the size into segments, starts a thread for each and stays behind to report
 * progress. Workers advance their own segment and meet in one shared block that holds the byte
 * count, the stop flag and the first error. Once they are joined, whatever a segment lacks becomes
 * a missing range, and the result is complete only when no range is missing and no error was
 * recorded.
 */
#include <tzssh/TzSFTPParallel.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include <tzssh/TzSSHSession.h>

#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "core/Listener.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Files.h"
#include "sftp/Pipeline.h"

namespace tzssh {

namespace {

// What the workers and the caller's thread share.
struct Shared {
    // Guards `running` and `firstError` while workers run; `moved` and `stop` are atomic because
    // the chunk callbacks use them without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<std::uint64_t> moved{0};
    std::atomic<bool> stop{false};
    int running = 0;
    std::optional<ErrorInfo> firstError;

    // The first error wins, since later ones may only follow from the stop it causes. Takes the
    // mutex, so it must not be called with the mutex held.
    void fail(ErrorInfo error) {
        std::lock_guard lock(mutex);
        if (!firstError) firstError = std::move(error);
        stop = true;
    }
};

// A worker's segment: `done` counts the bytes of it that arrived, from its start.
struct Segment {
    ByteRange range;
    // Bytes are counted in order, so this is always a prefix and what is missing is one tail.
    std::uint64_t done = 0;
};

struct Job {
    // References to the caller's arguments: they stay valid because the workers are joined before
    // run() returns.
    const SessionFactory& factory;
    const std::string& remotePath;
    bool download;
    std::size_t bufferSize;
};

// A session of the factory's, disconnected when the step that made it is over.
class FactorySession {
public:
    explicit FactorySession(std::shared_ptr<TzSSHSession> session) : session_(std::move(session)) {}
    // In runSegment the session is declared before the SFTP client, the lock and the handle, so
    // those are gone by the time this disconnects.
    ~FactorySession() {
        if (session_) session_->disconnect();
    }
    FactorySession(const FactorySession&) = delete;
    FactorySession& operator=(const FactorySession&) = delete;
    bool connected() const { return session_ && session_->isConnected(); }
    TzSSHSession& operator*() const { return *session_; }
    TzSSHSession* operator->() const { return session_.get(); }

private:
    std::shared_ptr<TzSSHSession> session_;
};

// ---- prepare: the size, the local file and (uploads) the remote file ----

// The size comes from the remote file's attributes; the local file is created at that size.
core::FileDescriptor prepareDownload(const Job& job, const std::string& localPath, ParallelTransferResult& result) {
    {
        // An empty factory gives a null session instead of a throwing call. The block ends this
        // session before the workers ask for theirs.
        FactorySession session(job.factory ? job.factory() : nullptr);
        if (!session.connected()) {
            result.error = core::error(TzSSHParallelErrorNoSession);
            return {};
        }
        auto sftp = session->sftp();
        std::optional<TzSFTPFile> info;
        if (sftp->connect()) info = sftp->infoForFileAtPath(job.remotePath);
        if (!info || !info->fileSize()) {
            result.error = session->lastError();
            return {};
        }
        result.size = *info->fileSize();
    }
    core::FileDescriptor local(::open(localPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // At full length from the start, the file lets each worker write at its own offset in any
    // order. Its length therefore says nothing about how much has arrived.
    if (!local.valid() || ::ftruncate(local.get(), static_cast<off_t>(result.size)) != 0) {
        result.error = core::error(TzSSHParallelErrorLocalWriteFailed);
        result.missing.push_back({0, result.size});
        return {};
    }
    return local;
}

// The size comes from the local file; the remote file is truncated (or created) once, before
// the segments write into it.
core::FileDescriptor prepareUpload(const Job& job, const std::string& localPath, ParallelTransferResult& result) {
    core::FileDescriptor local(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // Only a regular file has a size that can be split and ranges that can be read by offset.
    if (!local.valid() || fstat(local.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        result.error = core::error(TzSSHParallelErrorLocalReadFailed);
        return {};
    }
    result.size = static_cast<std::uint64_t>(st.st_size);
    FactorySession session(job.factory ? job.factory() : nullptr);
    bool ready = false;
    if (session.connected()) {
        auto sftp = session->sftp();
        if (sftp->connect()) {
            core::SessionLock lock(*session);
            // The handle lives only in this block: the truncation is over before a worker opens
            // the file.
            core::SftpFileHandle handle(
                sftp->openFileAtPath(job.remotePath, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644));
            ready = static_cast<bool>(handle);
        }
        if (!ready) result.error = session->lastError();
    } else {
        result.error = core::error(TzSSHParallelErrorNoSession);
    }
    if (!ready) {
        result.missing.push_back({0, result.size});
        return {};
    }
    return local;
}

// ---- split ----

std::vector<Segment> split(std::uint64_t size, const TzSFTPParallel::Options& options) {
    unsigned count = options.sessions ? options.sessions : TzSFTPParallel::defaultSessionCount();
    // hardware_concurrency() may answer 0, hence the inner max.
    count = std::max(1u, std::min(count, std::max(1u, std::thread::hardware_concurrency())));
    // Keeps segments at least one buffer long where the size allows: 3 MiB with a 1 MiB buffer
    // gives at most 3 segments, even if 8 sessions were asked for. An empty file still gets one
    // segment, which keeps the division below valid.
    const std::uint64_t maxSegments = std::max<std::uint64_t>(1, size / options.bufferSize);
    count = static_cast<unsigned>(std::min<std::uint64_t>(count, maxSegments));

    std::vector<Segment> segments(count);
    const std::uint64_t each = size / count;
    for (unsigned i = 0; i < count; ++i) {
        segments[i].range.offset = each * i;
        // The last segment takes the remainder: 10 bytes over 3 segments become 3, 3 and 4, at
        // offsets 0, 3 and 6.
        segments[i].range.length = i + 1 == count ? size - each * i : each;
    }
    return segments;
}

// ---- workers ----

// A segment's download: pipelined reads that never ask beyond the segment, each chunk written
// at its offset.
void downloadSegment(const sftp::Link& link, LIBSSH2_SFTP_HANDLE* handle, const Job& job, int localFd,
                     Segment& segment, Shared& shared, TzSSHSession& session) {
    sftp::Reader reader(link, handle);
    // Counted from where the handle stood when the reader was made, so the seek to the segment's
    // offset must come first.
    reader.setEnd(segment.range.length);
    // Up to a chunk less one byte can be left over between reads, and a full block must still fit
    // behind it. With the default 8 MiB read window a block is at most 2 MiB, so a 1 MiB chunk
    // takes 3 MiB per worker.
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[job.bufferSize + reader.largestBlock()]);
    if (!buffer) {
        shared.fail(core::error(TzSSHParallelErrorLocalWriteFailed));
        return;
    }
    ssize_t failure = 0;
    const auto outcome = sftp::readInChunks(
        reader, {buffer.get(), job.bufferSize + reader.largestBlock()}, job.bufferSize,
        [&](const std::uint8_t* bytes, std::size_t count) {
            // Ends as Stopped, which records no error here: whoever set the flag has given the
            // reason.
            if (shared.stop) return false;
            if (!platform::writeAllAt(localFd, bytes, count, segment.range.offset + segment.done)) {
                shared.fail(core::error(TzSSHParallelErrorLocalWriteFailed));
                return false;
            }
            // Advanced only after the write succeeded, so a failed chunk stays in the missing
            // range.
            segment.done += count;
            shared.moved += count;
            shared.changed.notify_all();
            return true;
        },
        failure);
    if (outcome == sftp::Outcome::Failed && !shared.stop) shared.fail(session.lastError());
    // The remote file ended before this segment did, for instance because it shrank after its size
    // was read.
    if (outcome == sftp::Outcome::Complete && segment.done < segment.range.length)
        shared.fail(core::error(TzSSHParallelErrorRemoteFileShort));
}

// A segment's upload: a window of chunks in flight, read from the local file at their offsets;
// `done` counts what the server acknowledged.
bool uploadSegment(const sftp::Link& link, LIBSSH2_SFTP_HANDLE* handle, const Job& job, int localFd,
                   Segment& segment, Shared& shared, TzSSHSession& session) {
    sftp::Writer writer(link, job.bufferSize);
    if (!writer.usable()) {
        shared.fail(core::error(TzSSHParallelErrorLocalReadFailed));
        // The answer is about the handle, not about success: false is kept for a failed send,
        // after which the close must be bounded in time.
        return true;
    }
    writer.attach(handle);
    // Bytes handed to the writer; runs ahead of `done` by what is still unacknowledged.
    std::uint64_t read = 0;
    const auto result = writer.run(
        [&](std::uint8_t* into, std::size_t max) -> std::int64_t {
            const std::uint64_t left = segment.range.length - read;
            if (left == 0) return 0;
            const ssize_t got = ::pread(localFd, into, static_cast<std::size_t>(std::min<std::uint64_t>(max, left)),
                                        static_cast<off_t>(segment.range.offset + read));
            // A 0 here means the local file became shorter. Passed on, it would look like the
            // normal end of the segment.
            if (got <= 0) {
                shared.fail(core::error(TzSSHParallelErrorLocalReadFailed));
                return -1;
            }
            read += static_cast<std::uint64_t>(got);
            return got;
        },
        [&](std::uint64_t acknowledged) {
            // `acknowledged` is a running total, so only the difference is added, before `done` is
            // overwritten: from 2 MiB to 3 MiB adds 1 MiB.
            shared.moved += acknowledged - segment.done;
            segment.done = acknowledged;
            shared.changed.notify_all();
            // After a false the writer waits for the bytes in flight without reporting them, so
            // `done` may fall short of what the server holds but never exceeds it.
            return !shared.stop;
        });
    if (result == sftp::Writer::Result::SendFailed) {
        if (!shared.stop) shared.fail(session.lastError());
        return false;
    }
    return true;
}

// Runs one segment over its own session; returns when done, failed or stopped.
void runSegment(const Job& job, int localFd, Segment& segment, Shared& shared) {
    // Whatever the factory throws counts as no session: it must not end the worker thread.
    FactorySession session(core::callListener("the session factory", job.factory).value_or(nullptr));
    if (!session.connected()) {
        shared.fail(core::error(TzSSHParallelErrorNoSession));
        return;
    }
    auto sftp = session->sftp();
    if (!sftp->connect()) {
        shared.fail(session->lastError());
        return;
    }
    core::SessionLock lock(*session);
    // No truncation here: the segments write to the same file, and a late opener would wipe what
    // others have sent.
    core::SftpFileHandle handle(sftp->openFileAtPath(
        job.remotePath, job.download ? LIBSSH2_FXF_READ : (LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT), 0644));
    if (!handle) {
        shared.fail(session->lastError());
        return;
    }
    libssh2_sftp_seek64(handle.get(), segment.range.offset);
    const sftp::Link link{lock.raw(), sftp->sftpSession(), lock.socket()};
    if (job.download) {
        downloadSegment(link, handle.get(), job, localFd, segment, shared, *session);
    } else if (!uploadSegment(link, handle.get(), job, localFd, segment, shared, *session)) {
        sftp::closeAfterFailedWrite(link, handle);
    }
}

// Starts one thread per segment and reports progress on the caller's thread until all have
// ended; a false answer (or a throw) stops every segment.
void runWorkers(const Job& job, int localFd, std::vector<Segment>& segments, std::uint64_t size,
                const ProgressTotalCallback& progress, Shared& shared) {
    std::vector<std::thread> threads;
    // Set in full before the first thread starts, or a quick worker could bring it to 0 while
    // others are still to come.
    shared.running = static_cast<int>(segments.size());
    for (auto& segment : segments) {
        // `mine` is a copied pointer because `segment` names another element on the next pass. The
        // vector must not be resized while threads run.
        threads.emplace_back([&, mine = &segment] {
            runSegment(job, localFd, *mine, shared);
            std::lock_guard lock(shared.mutex);
            --shared.running;
            shared.changed.notify_all();
        });
    }
    std::uint64_t reported = 0;
    std::unique_lock lock(shared.mutex);
    while (shared.running > 0) {
        // Chunks notify without holding the mutex, so a wake-up can be missed; the time-out bounds
        // the delay.
        shared.changed.wait_for(lock, std::chrono::milliseconds(100));
        const std::uint64_t moved = shared.moved.load();
        if (!progress || moved == reported || shared.stop) continue;
        reported = moved;
        // Workers need the mutex to record an error or to end, so the caller's code must not run
        // under it.
        lock.unlock();
        const bool goOn = core::callListener("the progress callback", [&] { return progress(moved, size); })
                              .value_or(false);
        lock.lock();
        if (!goOn) {
            shared.stop = true;
            // Set directly because fail() would lock the mutex already held here. An error a
            // worker recorded during the callback is kept.
            if (!shared.firstError) shared.firstError = core::error(TzSSHParallelErrorCancelled);
        }
    }
    lock.unlock();
    for (auto& thread : threads) thread.join();
}

ParallelTransferResult run(const SessionFactory& factory, const std::string& remotePath, const std::string& localPath,
                           bool download, const ProgressTotalCallback& progress, TzSFTPParallel::Options options) {
    ParallelTransferResult result;
    if (options.bufferSize == 0) options.bufferSize = 1024 * 1024;
    // Leaves room to add the reader's block to the chunk without overflow.
    if (options.bufferSize > static_cast<std::uint64_t>(PTRDIFF_MAX) / 2) {
        result.error = core::error(download ? TzSSHParallelErrorLocalWriteFailed : TzSSHParallelErrorLocalReadFailed);
        return result;
    }
    const Job job{factory, remotePath, download, static_cast<std::size_t>(options.bufferSize)};

    core::FileDescriptor local =
        download ? prepareDownload(job, localPath, result) : prepareUpload(job, localPath, result);
    if (!local.valid()) return result;
    std::vector<Segment> segments = split(result.size, options);
    Shared shared;
    if (result.size > 0) runWorkers(job, local.get(), segments, result.size, progress, shared);
    local.close();

    for (const auto& segment : segments)
        if (segment.done < segment.range.length)
            result.missing.push_back({segment.range.offset + segment.done, segment.range.length - segment.done});
    // Both tests are needed: a cancel can come after the last byte has arrived.
    result.complete = result.missing.empty() && !shared.firstError;
    result.error = shared.firstError;
    // No worker ran for an empty file, so its single progress call is made here; the answer is
    // ignored because nothing is left to stop.
    if (result.complete && progress && result.size == 0) progress(0, 0);
    if (!result.complete) {
        TZ_LOG_ERROR("Parallel transfer of ", detail::fromPeer(remotePath), " incomplete: ", result.missing.size(), " ranges missing");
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

// Takes the local path first, while run() takes the remote one first. Both are strings, so a
// mix-up would still compile.
ParallelTransferResult TzSFTPParallel::upload(const SessionFactory& factory, const std::string& localPath,
                                              const std::string& remotePath, ProgressTotalCallback progress,
                                              Options options) {
    return run(factory, remotePath, localPath, false, progress, options);
}

}  // namespace tzssh
