// The transfers of TzSFTP: whole-file reads, uploads, resume, append and remote copy. Each
// keeps a window of requests in flight (sftp/Pipeline.h); bufferSize is the chunk the caller
// sees in every progress call, not what is in flight.
#include <tzssh/TzSFTP.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "logging/Log.h"
#include "platform/Files.h"
#include "sftp/Pipeline.h"
#include "sftp/SftpState.h"
#include "sftp/Streams.h"
#include "sftp/Transfer.h"

namespace tzssh {

namespace {

constexpr unsigned long kReadFlags = LIBSSH2_FXF_READ;
constexpr unsigned long kWriteFlags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
constexpr unsigned long kUpdateFlags = LIBSSH2_FXF_READ | LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT;
constexpr long kFileMode = 0644;

// Beyond this no allocation is tried: no machine has the memory, and a sanitizer would stop
// the process where the system throws std::bad_alloc.
constexpr std::uint64_t kLargestBuffer = static_cast<std::uint64_t>(PTRDIFF_MAX) / 2;

bool refuseAllocation(std::uint64_t size) {
    TZ_LOG_ERROR("SFTP transfer refused: cannot allocate a buffer of ", size, " bytes");
    return false;
}

}  // namespace

namespace detail {

std::optional<std::size_t> chunkOf(std::uint64_t size) {
    if (size == 0) {
        TZ_LOG_ERROR("SFTP transfer refused: bufferSize is 0");
        return std::nullopt;
    }
    if (size > kLargestBuffer) {
        refuseAllocation(size);
        return std::nullopt;
    }
    return static_cast<std::size_t>(size);
}

ReadBuffer::ReadBuffer(std::size_t chunk) {
    const std::size_t size = chunk + static_cast<std::size_t>(sftp::kReadWindowLimit / 4);
    data_.reset(new (std::nothrow) std::uint8_t[size]);
    if (data_) size_ = size;
    else refuseAllocation(chunk);
}

}  // namespace detail

namespace {

using detail::chunkOf;
using detail::ReadBuffer;

// A result that is its own read buffer must hold at least one chunk, with room to grow.
bool reserveChunk(std::vector<std::uint8_t>& contents, std::uint64_t size) {
    try {
        contents.reserve(static_cast<std::size_t>(size));
        return true;
    } catch (const std::exception&) {
        return refuseAllocation(size);
    }
}

// Closes the input stream once the remote open has been tried, whatever happens next.
class StreamCloser {
public:
    explicit StreamCloser(InputStream& stream) : stream_(stream) {}
    ~StreamCloser() { stream_.close(); }
    StreamCloser(const StreamCloser&) = delete;
    StreamCloser& operator=(const StreamCloser&) = delete;

private:
    InputStream& stream_;
};

// Opens a stream that is not open yet; false (logged) when it offers nothing to send.
bool prepareStream(InputStream& stream) {
    if (stream.streamStatus() == InputStream::NotOpen) stream.open();
    if (stream.hasBytesAvailable()) return true;
    TZ_LOG_WARN("No bytes available in the stream");
    return false;
}

// A read that fails halfway (a dead connection, say) must leave a trace, not only a null.
void logReadFailure(const detail::SftpCall& call, const std::string& path, ssize_t rc) {
    TZ_LOG_ERROR("Could not read file at path ", detail::fromPeer(path), " (Error ", static_cast<long>(rc), ": ",
                 core::libssh2Message(call.raw(), rc), ")");
}

// After a stop the bytes that were in flight have landed too: a file the transfer owns from
// `length` on is cut back to what the caller was told. A refusal leaves whole chunks beyond.
void cutAfterStop(LIBSSH2_SFTP_HANDLE* handle, std::uint64_t length) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    attributes.flags = LIBSSH2_SFTP_ATTR_SIZE;
    attributes.filesize = length;
    if (libssh2_sftp_fstat_ex(handle, &attributes, LIBSSH2_SFTP_SETSTAT) < 0)
        TZ_LOG_WARN("Unable to cut the stopped upload back to ", length, " bytes");
}

// The resume step on an open handle: both the handle and the stream move to the remote length.
bool resumeOnHandle(detail::SftpCall& call, sftp::Writer& writer, core::SftpFileHandle& owned, InputStream& stream,
                    LIBSSH2_SFTP_HANDLE* handle, const ProgressTotalCallback& progress, const std::string& path);

auto reporter(const ProgressCallback& progress) {
    return [&progress](std::uint64_t sent) { return !progress || progress(sent); };
}

bool failTooLarge(detail::SftpCall& call, const std::string& path, std::uint64_t limit) {
    TZ_LOG_ERROR("File at path ", detail::fromPeer(path), " is larger than the limit of ", limit, " bytes");
    return call.failWith(TzSSHSftpErrorTooLarge, path, std::to_string(limit) + " bytes");
}

}  // namespace

namespace detail {

// Reads the rest of the remote file into the local one, a chunk at a time: `progress` gets
// (the local length reached, `total`) per chunk, starting from `reached`; `limit` bounds what
// this call may add. True once the remote file ended and both files closed well.
bool receiveToFile(detail::SftpCall& call, sftp::Reader& reader, core::SftpFileHandle& handle,
                   core::FileDescriptor& file, const ReadBuffer& buffer, std::size_t chunk, std::uint64_t reached,
                   std::uint64_t total, std::optional<std::uint64_t> limit, const ProgressTotalCallback& progress,
                   const std::string& remotePath, const std::string& localPath,
                   const std::function<bool(int fd)>& beforeClose) {
    const std::uint64_t start = reached;
    bool failedLocally = false;
    ssize_t failure = 0;
    const auto outcome = sftp::readInChunks(
        reader, buffer.span(), chunk,
        [&](const std::uint8_t* bytes, std::size_t count) {
            if (limit && reached - start + count > *limit) {
                failedLocally = !failTooLarge(call, remotePath, *limit);
                return false;
            }
            if (!platform::writeAll(file.get(), bytes, count)) {
                TZ_LOG_ERROR("Could not write local file at path ", detail::fromPeer(localPath));
                failedLocally = !call.failLocal(errno, localPath);
                return false;
            }
            reached += count;
            if (progress && !progress(reached, total)) return call.failWith(TzSSHSftpErrorCancelled, remotePath);
            return true;
        },
        failure);
    if (outcome == sftp::Outcome::Failed) {
        logReadFailure(call, remotePath, failure);
        call.failRequest(failure, remotePath);
    }
    if (outcome != sftp::Outcome::Complete || failedLocally) return false;
    handle.close();
    if (beforeClose && !beforeClose(file.get())) return false;
    if (!file.close()) {
        TZ_LOG_ERROR("Could not write local file at path ", detail::fromPeer(localPath));
        return call.failLocal(errno, localPath);
    }
    return true;
}

bool uploadStream(SftpCall& call, sftp::Writer& writer, core::SftpFileHandle& owned, LIBSSH2_SFTP_HANDLE* handle,
                  InputStream& stream, const std::function<bool(std::uint64_t)>& report,
                  std::optional<std::uint64_t> cutBase, const std::string& path) {
    writer.attach(handle);
    bool readOnce = false;
    const std::size_t chunk = writer.chunk();
    std::uint64_t told = 0;
    const auto result = writer.run(
        [&](std::uint8_t* into, std::size_t max) -> std::int64_t {
            if (!stream.hasBytesAvailable()) return 0;
            const std::int64_t n = stream.read(into, std::min(max, chunk));
            readOnce = true;
            // A stream that answers 0 or less while still claiming bytes would keep us spinning.
            if (n < 0) return -1;
            return std::min<std::int64_t>(n, static_cast<std::int64_t>(max));
        },
        [&](std::uint64_t acknowledged) {
            told = acknowledged;
            return report(acknowledged);
        });
    switch (result) {
        case sftp::Writer::Result::Complete:
            return readOnce || call.failWith(TzSSHSftpErrorInvalidArgument, path, "the stream gave no bytes");
        case sftp::Writer::Result::Stopped:
            if (cutBase && writer.acknowledged() > told) cutAfterStop(handle, *cutBase + told);
            return call.failWith(TzSSHSftpErrorCancelled, path);
        case sftp::Writer::Result::SourceFailed:
            return call.fail(core::error(TzSSHSftpErrorInvalidArgument, std::nullopt, "a read of the stream failed"));
        case sftp::Writer::Result::SendFailed:
            call.failRequest(writer.failure() != 0 ? writer.failure() : LIBSSH2_ERROR_SOCKET_SEND, path);
            if (owned) sftp::closeAfterFailedWrite(call.link(), owned);
            return false;
    }
    return false;
}

}  // namespace detail

namespace {

using detail::receiveToFile;
using detail::uploadStream;


// contentsAtPath, with the optional byte limit.
std::optional<std::vector<std::uint8_t>> readContents(TzSFTP& client, const std::string& path,
                                                      std::optional<std::uint64_t> limit,
                                                      const ProgressTotalCallback& progress, ErrorInfo* error) {
    detail::SftpCall call(client, detail::SftpCall::Mode::Operation, error);
    // Refused: recorded. Without a handle the open below fails and logs why, as it always did.
    if (call.refused()) {
        call.ready();
        return std::nullopt;
    }
    const auto chunk = chunkOf(client.bufferSize());
    if (!chunk) {
        call.failWith(TzSSHSftpErrorInvalidArgument, path, "bufferSize");
        return std::nullopt;
    }
    std::vector<std::uint8_t> contents;
    if (!reserveChunk(contents, *chunk)) return std::nullopt;
    core::SftpFileHandle handle(client.openFileAtPath(path, kReadFlags, 0));
    if (!handle.get()) {
        call.propagate();
        return std::nullopt;
    }
    auto info = client.infoForFileAtPath(path);
    if (!info) {
        TZ_LOG_WARN("contentsAtPath:progress: failed to get file attributes");
        call.propagate();
        return std::nullopt;
    }
    const std::uint64_t total = info->fileSize().value_or(0);
    sftp::Reader reader(call.link(), handle.get());
    // A file that grew meanwhile still arrives whole, up to the bound.
    reader.confirmEnd();
    if (limit) reader.setEnd(*limit + 1);

    // The result is the read buffer: each read lands in it directly. The size is only a hint:
    // a server that reports a huge one must not make us fail or fill memory.
    std::uint64_t expected = std::min<std::uint64_t>(total, std::uint64_t{1} << 32);
    if (limit) expected = std::min(expected, *limit);
    try {
        contents.reserve(static_cast<std::size_t>(expected) + *chunk);
    } catch (const std::exception&) {
    }
    std::size_t received = 0;
    std::uint64_t reported = 0;
    try {
        for (;;) {
            // A whole block while the reserved memory lasts, else at least a chunk.
            const std::size_t room =
                std::max<std::size_t>(*chunk, std::min(reader.blockSize(), contents.capacity() - received));
            if (contents.size() < received + room) contents.resize(received + room);
            const ssize_t n = reader.read(contents.data() + received, contents.size() - received);
            if (n < 0) {
                logReadFailure(call, path, n);
                call.failRequest(n, path);
                return std::nullopt;
            }
            if (n == 0) break;
            received += static_cast<std::size_t>(n);
            if (limit && received > *limit) {
                failTooLarge(call, path, *limit);
                return std::nullopt;
            }
            while (received - reported >= *chunk) {
                reported += *chunk;
                if (progress && !progress(reported, total)) {
                    call.failWith(TzSSHSftpErrorCancelled, path);
                    return std::nullopt;
                }
            }
        }
        handle.close();
        if (received > reported && progress && !progress(received, total)) {
            call.failWith(TzSSHSftpErrorCancelled, path);
            return std::nullopt;
        }
        contents.resize(received);
        return contents;
    } catch (const std::exception&) {  // bad_alloc, or length_error near max_size
        TZ_LOG_ERROR("contentsAtPath: out of memory after ", received, " bytes of ", detail::fromPeer(path));
        call.failRequest(LIBSSH2_ERROR_ALLOC, path);
        return std::nullopt;
    }
}

// downloadFileAtPath, with the optional byte limit.
bool downloadFile(TzSFTP& client, const std::string& remotePath, const std::string& localPath,
                  std::optional<std::uint64_t> limit, const ProgressTotalCallback& progress, ErrorInfo* error) {
    detail::SftpCall call(client, detail::SftpCall::Mode::Operation, error);
    if (call.refused()) return call.ready();
    const auto chunk = chunkOf(client.bufferSize());
    if (!chunk) return call.failWith(TzSSHSftpErrorInvalidArgument, remotePath, "bufferSize");
    ReadBuffer buffer(*chunk);
    if (!buffer) return call.failLocal(ENOMEM, localPath);
    core::SftpFileHandle handle(client.openFileAtPath(remotePath, kReadFlags, 0));
    if (!handle.get()) return call.propagate();
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const std::uint64_t total =
        libssh2_sftp_fstat(handle.get(), &attributes) == 0 && (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE)
            ? attributes.filesize
            : 0;

    bool replaced = false;
    core::FileDescriptor file = platform::createReplacing(localPath, replaced);
    if (!file.valid()) {
        TZ_LOG_ERROR("Could not create local file at path ", detail::fromPeer(localPath));
        return call.failLocal(errno, localPath);
    }
    if (replaced) TZ_LOG_INFO("A file already exists at ", detail::fromPeer(localPath), ", it will be overwritten");
    sftp::Reader reader(call.link(), handle.get());
    reader.confirmEnd();
    if (limit) reader.setEnd(*limit + 1);
    return receiveToFile(call, reader, handle, file, buffer, *chunk, 0, total, limit, progress, remotePath, localPath);
}

// The most of the local file a resume compares with the remote file before appending.
constexpr std::uint64_t kOverlap = 64 * 1024;

// Reads `count` bytes at the handle's position: how many arrived before the file ended
// (`count` when none were missing), or nullopt when the read failed (recorded).
std::optional<std::size_t> readUpTo(detail::SftpCall& call, LIBSSH2_SFTP_HANDLE* handle, std::uint8_t* into,
                                    std::size_t count, const std::string& path) {
    sftp::Reader reader(call.link(), handle);
    reader.setEnd(count);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = reader.read(into + got, count - got);
        if (n < 0) {
            call.failRequest(n, path);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Whether the last `overlap` bytes before `have` are the same in the local and the remote
// file; nullopt after a failure (recorded).
std::optional<bool> overlapMatches(detail::SftpCall& call, int fd, LIBSSH2_SFTP_HANDLE* handle, std::uint64_t have,
                                   const std::string& remotePath, const std::string& localPath) {
    const auto overlap = static_cast<std::size_t>(std::min(have, kOverlap));
    std::vector<std::uint8_t> mine(overlap), theirs(overlap);
    std::size_t got = 0;
    while (got < overlap) {
        const ssize_t n = ::pread(fd, mine.data() + got, overlap - got, static_cast<off_t>(have - overlap + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            call.failLocal(n < 0 ? errno : EIO, localPath);
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    libssh2_sftp_seek64(handle, have - overlap);
    const auto arrived = readUpTo(call, handle, theirs.data(), overlap, remotePath);
    if (!arrived) return std::nullopt;
    return *arrived == overlap && mine == theirs;
}

bool resumeDownload(TzSFTP& client, const std::string& remotePath, const std::string& localPath, bool checkOverlap,
                    const ProgressTotalCallback& progress, ErrorInfo* error) {
    detail::SftpCall call(client, detail::SftpCall::Mode::Operation, error);
    if (call.refused()) return call.ready();
    const auto chunk = chunkOf(client.bufferSize());
    if (!chunk) return call.failWith(TzSSHSftpErrorInvalidArgument, remotePath, "bufferSize");
    core::FileDescriptor file = platform::openToContinue(localPath);
    if (!file.valid()) {
        // Nothing arrived yet: the whole file.
        if (errno == ENOENT)
            return downloadFile(client, remotePath, localPath, std::nullopt, progress, nullptr) || call.propagate();
        TZ_LOG_ERROR("Could not open local file at path ", detail::fromPeer(localPath), " to resume");
        return call.failLocal(errno, localPath);
    }
    struct stat local{};
    if (::fstat(file.get(), &local) != 0) return call.failLocal(errno, localPath);
    const auto have = static_cast<std::uint64_t>(local.st_size);
    ReadBuffer buffer(*chunk);
    if (!buffer) return call.failLocal(ENOMEM, localPath);
    core::SftpFileHandle handle(client.openFileAtPath(remotePath, kReadFlags, 0));
    if (!handle.get()) return call.propagate();
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const bool sized =
        libssh2_sftp_fstat(handle.get(), &attributes) == 0 && (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE);
    const std::uint64_t total = sized ? attributes.filesize : 0;
    if (sized && have > total)
        return call.failWith(TzSSHSftpErrorResumeMismatch, localPath, "the local file is longer than the remote one");
    TZ_LOG_VERBOSE("Resume download of ", detail::fromPeer(remotePath), " from position ", have);
    if (checkOverlap && have > 0) {
        const auto matches = overlapMatches(call, file.get(), handle.get(), have, remotePath, localPath);
        if (!matches) return false;
        if (!*matches) {
            TZ_LOG_ERROR("Resume of ", detail::fromPeer(localPath), " refused: its last bytes differ from the remote file's");
            return call.failWith(TzSSHSftpErrorResumeMismatch, localPath, "the last block differs");
        }
    }
    // Also drops whatever the comparison asked ahead.
    libssh2_sftp_seek64(handle.get(), have + 1);
    libssh2_sftp_seek64(handle.get(), have);
    if (::lseek(file.get(), static_cast<off_t>(have), SEEK_SET) < 0) return call.failLocal(errno, localPath);

    sftp::Reader reader(call.link(), handle.get());
    reader.confirmEnd();
    return receiveToFile(call, reader, handle, file, buffer, *chunk, have, total, std::nullopt, progress, remotePath,
                         localPath);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> TzSFTP::contentsAtPath(const std::string& path,
                                                                ProgressTotalCallback progress) {
    return readContents(*this, path, std::nullopt, progress, nullptr);
}

std::optional<std::vector<std::uint8_t>> TzSFTP::contentsAtPathWithLimit(const std::string& path,
                                                                         std::uint64_t maxBytes, ErrorInfo* error,
                                                                         ProgressTotalCallback progress) {
    return readContents(*this, path, maxBytes, progress, error);
}

bool TzSFTP::downloadFileAtPath(const std::string& remotePath, const std::string& localPath,
                                ProgressTotalCallback progress) {
    return downloadFile(*this, remotePath, localPath, std::nullopt, progress, nullptr);
}

bool TzSFTP::resumeDownloadFileAtPath(const std::string& remotePath, const std::string& localPath, bool checkOverlap,
                                      ErrorInfo* error, ProgressTotalCallback progress) {
    return resumeDownload(*this, remotePath, localPath, checkOverlap, progress, error);
}

bool TzSFTP::downloadFileAtPathWithLimit(const std::string& remotePath, const std::string& localPath,
                                         std::uint64_t maxBytes, ErrorInfo* error, ProgressTotalCallback progress) {
    return downloadFile(*this, remotePath, localPath, maxBytes, progress, error);
}

bool TzSFTP::writeContents(std::span<const std::uint8_t> contents, const std::string& path,
                           ProgressCallback progress) {
    detail::SpanInputStream stream(contents);
    return writeStream(stream, path, std::move(progress));
}

namespace {

// A stream over the local file, or null when it cannot be opened: then the upload is refused
// as for a stream without bytes, with the local file's errno recorded.
std::unique_ptr<InputStream> localFileStream(TzSFTP& client, const std::string& localPath) {
    int fd;
    do fd = localPath.find('\0') == std::string::npos ? ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC) : (errno = EINVAL, -1);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return detail::streamOverDescriptor(core::FileDescriptor(fd));
    const int number = errno;
    detail::SftpCall call(client);
    if (call.refused()) {
        call.ready();
        return nullptr;
    }
    TZ_LOG_WARN("No bytes available in the stream");
    call.failLocal(number, localPath);
    return nullptr;
}

}  // namespace

bool TzSFTP::writeFileAtPath(const std::string& localPath, const std::string& remotePath,
                             ProgressCallback progress) {
    auto stream = localFileStream(*this, localPath);
    return stream && writeStream(*stream, remotePath, std::move(progress));
}

namespace {

// The start every upload shares: not refused and a usable chunk, before anything is made or
// opened; else the failure is recorded.
bool uploadCanStart(detail::SftpCall& call, const std::optional<std::size_t>& chunk, const std::string& path) {
    if (call.refused()) return call.ready();
    return chunk || call.failWith(TzSSHSftpErrorInvalidArgument, path, "bufferSize");
}

// The writer's staging area, recorded when it could not be had.
bool writerReady(detail::SftpCall& call, const sftp::Writer& writer, const std::string& path) {
    return writer.usable() || call.failLocal(ENOMEM, path);
}

// prepareStream, recorded.
bool streamReady(detail::SftpCall& call, InputStream& stream, const std::string& path) {
    return prepareStream(stream) || call.failWith(TzSSHSftpErrorInvalidArgument, path, "the stream offers no bytes");
}

}  // namespace

bool TzSFTP::writeStream(InputStream& stream, const std::string& path, ProgressCallback progress) {
    detail::SftpCall call(*this);
    const auto chunk = chunkOf(bufferSize());
    if (!uploadCanStart(call, chunk, path)) return false;
    sftp::Writer writer(call.link(), *chunk);
    if (!writerReady(call, writer, path) || !streamReady(call, stream, path)) return false;
    StreamCloser closer(stream);
    core::SftpFileHandle handle(openFileAtPath(path, kWriteFlags, kFileMode));
    if (!handle.get()) return call.propagate();
    return uploadStream(call, writer, handle, handle.get(), stream, reporter(progress), 0, path);
}

bool TzSFTP::writeStream(InputStream& stream, LIBSSH2_SFTP_HANDLE* handle, ProgressCallback progress) {
    detail::SftpCall call(*this);
    const auto chunk = chunkOf(bufferSize());
    if (!uploadCanStart(call, chunk, {})) return false;
    sftp::Writer writer(call.link(), *chunk);
    if (!writerReady(call, writer, {})) return false;
    core::SftpFileHandle notOwned;
    // The caller's handle may hold bytes of its own beyond the upload: never cut.
    return uploadStream(call, writer, notOwned, handle, stream, reporter(progress), std::nullopt, {});
}

bool TzSFTP::resumeFileAtPath(const std::string& localPath, const std::string& remotePath,
                              ProgressTotalCallback progress) {
    auto stream = localFileStream(*this, localPath);
    return stream && resumeStream(*stream, remotePath, std::move(progress));
}

bool TzSFTP::resumeStream(InputStream& stream, const std::string& path, ProgressTotalCallback progress) {
    detail::SftpCall call(*this);
    // The buffer comes first: a transfer that cannot run must not create the remote file.
    const auto chunk = chunkOf(bufferSize());
    if (!uploadCanStart(call, chunk, path)) return false;
    sftp::Writer writer(call.link(), *chunk);
    if (!writerReady(call, writer, path) || !streamReady(call, stream, path)) return false;
    StreamCloser closer(stream);
    core::SftpFileHandle handle(openFileAtPath(path, kUpdateFlags, kFileMode));
    if (!handle.get()) return call.propagate();
    TZ_LOG_VERBOSE("Resume destFile ", detail::fromPeer(path));
    return resumeOnHandle(call, writer, handle, stream, handle.get(), progress, path);
}

bool TzSFTP::resumeStream(InputStream& stream, LIBSSH2_SFTP_HANDLE* handle, ProgressTotalCallback progress) {
    detail::SftpCall call(*this);
    const auto chunk = chunkOf(bufferSize());
    if (!uploadCanStart(call, chunk, {})) return false;
    sftp::Writer writer(call.link(), *chunk);
    if (!writerReady(call, writer, {})) return false;
    core::SftpFileHandle notOwned;
    return resumeOnHandle(call, writer, notOwned, stream, handle, progress, {});
}

namespace {

bool resumeOnHandle(detail::SftpCall& call, sftp::Writer& writer, core::SftpFileHandle& owned, InputStream& stream,
                    LIBSSH2_SFTP_HANDLE* handle, const ProgressTotalCallback& progress, const std::string& path) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (const int rc = libssh2_sftp_fstat_ex(handle, &attributes, LIBSSH2_SFTP_STAT); rc < 0) {
        stream.close();
        TZ_LOG_ERROR("Unable to get attributes of handle");
        return call.failRequest(rc, path);
    }
    const std::uint64_t offset = attributes.filesize;
    libssh2_sftp_seek64(handle, offset);
    TZ_LOG_VERBOSE("Seek to position ", offset, " of destFile");
    const bool hadBytes = stream.hasBytesAvailable();
    // At offset 0 a stream that cannot seek (a pipe, say) still starts a fresh upload from
    // where it stands.
    if (!stream.setFileCurrentOffset(offset) && offset > 0) {
        // Sending from where the stream stands would put the wrong bytes at that offset.
        TZ_LOG_ERROR("Unable to move the stream to position ", offset, ", resume aborted");
        return call.failWith(TzSSHSftpErrorInvalidArgument, path, "the stream cannot move to the remote length");
    }
    // A byte stream moved to its end knows it at once: the server holds everything already.
    if (hadBytes && stream.streamStatus() == InputStream::AtEnd) return true;
    // Everything beyond the remote length is this upload's own, so a stop may cut it back.
    return uploadStream(call, writer, owned, handle, stream,
                        [&](std::uint64_t sent) { return !progress || progress(sent, sent + offset); }, offset, path);
}

}  // namespace

bool TzSFTP::appendContents(std::span<const std::uint8_t> contents, const std::string& path) {
    detail::SpanInputStream stream(contents);
    return appendStream(stream, path);
}

bool TzSFTP::appendStream(InputStream& stream, const std::string& path) {
    detail::SftpCall call(*this);
    const auto chunk = chunkOf(bufferSize());
    if (!uploadCanStart(call, chunk, path)) return false;
    sftp::Writer writer(call.link(), *chunk);
    if (!writerReady(call, writer, path) || !streamReady(call, stream, path)) return false;
    StreamCloser closer(stream);
    core::SftpFileHandle handle(openFileAtPath(path, kUpdateFlags, kFileMode));
    if (!handle.get()) return call.propagate();
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (const int rc = libssh2_sftp_fstat_ex(handle.get(), &attributes, LIBSSH2_SFTP_STAT); rc < 0) {
        TZ_LOG_ERROR("Unable to get attributes of file ", detail::fromPeer(path));
        return call.failRequest(rc, path);
    }
    libssh2_sftp_seek64(handle.get(), attributes.filesize);
    TZ_LOG_VERBOSE("Seek to position ", static_cast<long>(attributes.filesize));
    return uploadStream(call, writer, handle, handle.get(), stream, [](std::uint64_t) { return true; }, std::nullopt,
                        path);
}

bool TzSFTP::copyContentsOfPath(const std::string& source, const std::string& destination,
                                ProgressTotalCallback progress) {
    detail::SftpCall call(*this);
    const auto chunk = chunkOf(bufferSize());
    if (!uploadCanStart(call, chunk, destination)) return false;
    sftp::Writer writer(call.link(), *chunk);
    if (!writerReady(call, writer, destination)) return false;
    core::SftpFileHandle in(openFileAtPath(source, kReadFlags, 0));
    const auto inFailure = call.nested();
    core::SftpFileHandle out(openFileAtPath(destination, kUpdateFlags, kFileMode));
    const auto outFailure = call.nested();
    auto info = infoForFileAtPath(source);
    if (!info) {
        TZ_LOG_WARN("contentsAtPath:progress: failed to get file attributes");
        return call.propagate();
    }
    // An empty source would otherwise "copy" into a destination that never opened.
    if (!in.get()) return inFailure ? call.fail(*inFailure) : false;
    if (!out.get()) return outFailure ? call.fail(*outFailure) : false;
    const std::uint64_t total = info->fileSize().value_or(0);

    // Only a destination longer than the copy needs cutting afterwards, so a server that
    // refuses SETSTAT can still copy to a new or shorter file. Unknown length: cut to be safe.
    LIBSSH2_SFTP_ATTRIBUTES before{};
    const bool lengthKnown = libssh2_sftp_fstat_ex(out.get(), &before, LIBSSH2_SFTP_STAT) == 0 &&
                             (before.flags & LIBSSH2_SFTP_ATTR_SIZE);

    // Both pipelines share the channel: the reads ahead land in the writer's staging area.
    sftp::Reader reader(call.link(), in.get());
    writer.attach(out.get());
    ssize_t readFailure = 0;
    const auto result = writer.run(
        [&](std::uint8_t* into, std::size_t max) -> std::int64_t {
            const ssize_t n = reader.read(into, max);
            if (n < 0) readFailure = n;
            return n < 0 ? -1 : n;
        },
        [&](std::uint64_t done) { return !progress || progress(done, total); });
    if (result == sftp::Writer::Result::SourceFailed) {
        logReadFailure(call, source, readFailure);
        return call.failRequest(readFailure, source);
    }
    if (result == sftp::Writer::Result::SendFailed) {
        call.failRequest(writer.failure() != 0 ? writer.failure() : LIBSSH2_ERROR_SOCKET_SEND, destination);
        sftp::closeAfterFailedWrite(call.link(), out);
        return false;
    }
    if (result == sftp::Writer::Result::Stopped) return call.failWith(TzSSHSftpErrorCancelled, source);
    const std::uint64_t copied = writer.acknowledged();
    // Cut what an older, longer destination kept beyond the copy. Cutting at the end (not by
    // truncating on open) leaves a destination alone when the source cannot be read, and a
    // copy of a file onto itself intact.
    if (lengthKnown && before.filesize <= copied) return true;
    LIBSSH2_SFTP_ATTRIBUTES length{};
    length.flags = LIBSSH2_SFTP_ATTR_SIZE;
    length.filesize = copied;
    if (const int rc = libssh2_sftp_fstat_ex(out.get(), &length, LIBSSH2_SFTP_SETSTAT); rc < 0) {
        TZ_LOG_ERROR("Unable to cut file ", detail::fromPeer(destination), " to ", copied, " bytes");
        return call.failRequest(rc, destination);
    }
    return true;
}

}  // namespace tzssh
