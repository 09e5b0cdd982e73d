// The transfers of TzSFTP: whole-file reads, uploads, resume, append and remote copy.
#include <tzssh/TzSFTP.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "logging/Log.h"
#include "platform/Files.h"
#include "sftp/SftpState.h"
#include "sftp/Streams.h"

namespace tzssh {

namespace {

constexpr unsigned long kReadFlags = LIBSSH2_FXF_READ;
constexpr unsigned long kWriteFlags = LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC;
constexpr unsigned long kUpdateFlags = LIBSSH2_FXF_READ | LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT;
constexpr long kFileMode = 0644;

// A zero-byte chunk could never move a byte: such a transfer fails at once instead of spinning.
bool usableBufferSize(std::uint64_t size) {
    if (size != 0) return true;
    TZ_LOG_ERROR("SFTP transfer refused: bufferSize is 0");
    return false;
}

// Beyond this no allocation is tried: no machine has the memory, and a sanitizer would stop
// the process where the system throws std::bad_alloc.
constexpr std::uint64_t kLargestBuffer = static_cast<std::uint64_t>(PTRDIFF_MAX) / 2;

bool refuseAllocation(std::uint64_t size) {
    TZ_LOG_ERROR("SFTP transfer refused: cannot allocate a buffer of ", size, " bytes");
    return false;
}

// The one chunk buffer of a transfer.
class ChunkBuffer {
public:
    explicit ChunkBuffer(std::uint64_t size) {
        if (!usableBufferSize(size)) return;
        if (size > kLargestBuffer) {
            refuseAllocation(size);
            return;
        }
        try {
            data_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size));
            size_ = static_cast<std::size_t>(size);
        } catch (const std::bad_alloc&) {
            refuseAllocation(size);
        }
    }
    explicit operator bool() const { return data_ != nullptr; }
    std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// A result that is its own chunk buffer must hold at least one chunk, with room to grow.
bool reserveChunk(std::vector<std::uint8_t>& contents, std::uint64_t size) {
    if (size > kLargestBuffer) return refuseAllocation(size);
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

// Writes `count` bytes completely, in as many writes as the server takes; `report` gets the
// running total after each write. False only when `report` stopped it; a failed write is
// logged and left in `lastWrite` (negative).
template <class Report>
bool writeChunk(LIBSSH2_SFTP_HANDLE* handle, const std::uint8_t* bytes, std::size_t count, std::uint64_t& total,
                ssize_t& lastWrite, Report&& report) {
    while (count != 0) {
        lastWrite = libssh2_sftp_write(handle, reinterpret_cast<const char*>(bytes), count);
        if (lastWrite <= 0) {
            // A blocking write never answers 0; taking it as a failure keeps the loop finite.
            if (lastWrite == 0) lastWrite = LIBSSH2_ERROR_SOCKET_SEND;
            TZ_LOG_WARN("libssh2_sftp_write failed (Error ", static_cast<long>(lastWrite), ")");
            return true;
        }
        const auto written = std::min(static_cast<std::size_t>(lastWrite), count);
        total += written;
        bytes += written;
        count -= written;
        if (!report(total)) return false;
    }
    return true;
}

// The upload loop: one stream read per chunk, each chunk written completely before the next
// read. False when no read was made, a read or write failed, or `report` stopped it.
template <class Report>
bool writeLoop(InputStream& stream, LIBSSH2_SFTP_HANDLE* handle, const ChunkBuffer& buffer, Report&& report) {
    std::int64_t lastRead = -1;
    ssize_t lastWrite = 0;
    std::uint64_t sent = 0;
    while (lastWrite >= 0 && stream.hasBytesAvailable()) {
        lastRead = stream.read(buffer.data(), buffer.size());
        // A stream that answers 0 or less while still claiming bytes would keep us spinning.
        if (lastRead < 1) break;
        const auto count = std::min(static_cast<std::uint64_t>(lastRead), static_cast<std::uint64_t>(buffer.size()));
        if (!writeChunk(handle, buffer.data(), static_cast<std::size_t>(count), sent, lastWrite, report)) return false;
        if (lastWrite >= 0) lastRead = 0;
    }
    return !(lastRead < 0 || lastWrite < 0);
}

// A read that fails halfway (a dead connection, say) must leave a trace, not only a null.
void logReadFailure(detail::SftpCall& call, const std::string& path, ssize_t rc) {
    TZ_LOG_ERROR("Could not read file at path ", path, " (Error ", static_cast<long>(rc), ": ",
                 core::libssh2Message(call.raw(), rc), ")");
}

// The resume step on an open handle: both the handle and the stream move to the remote length.
bool resumeOnHandle(InputStream& stream, LIBSSH2_SFTP_HANDLE* handle, const ChunkBuffer& buffer,
                    const ProgressTotalCallback& progress);

auto reporter(const ProgressCallback& progress) {
    return [&progress](std::uint64_t sent) { return !progress || progress(sent); };
}

}  // namespace

std::optional<std::vector<std::uint8_t>> TzSFTP::contentsAtPath(const std::string& path,
                                                                ProgressTotalCallback progress) {
    detail::SftpCall call(*this);
    if (call.refused()) return std::nullopt;
    const std::uint64_t chunkSize = bufferSize();
    if (!usableBufferSize(chunkSize)) return std::nullopt;
    std::vector<std::uint8_t> contents;
    if (!reserveChunk(contents, chunkSize)) return std::nullopt;
    const auto chunk = static_cast<std::size_t>(chunkSize);
    core::SftpFileHandle handle(openFileAtPath(path, kReadFlags, 0));
    if (!handle.get()) return std::nullopt;
    auto info = infoForFileAtPath(path);
    if (!info) {
        TZ_LOG_WARN("contentsAtPath:progress: failed to get file attributes");
        return std::nullopt;
    }
    const std::uint64_t total = info->fileSize().value_or(0);

    // The result is the chunk buffer: each read lands in it directly, always with a whole
    // chunk of room, since libssh2 asks the server ahead in proportion to the room it is given.
    // The size is only a hint: a server that reports a huge one must not make us fail or fill
    // memory, and a file that grew meanwhile still arrives whole.
    try {
        contents.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, std::uint64_t{1} << 32)) + chunk);
    } catch (const std::exception&) {
    }
    std::size_t received = 0;
    try {
        for (;;) {
            if (contents.size() - received < chunk) contents.resize(received + chunk);
            const ssize_t n = libssh2_sftp_read(handle.get(), reinterpret_cast<char*>(contents.data() + received), chunk);
            if (n <= 0) {
                if (n < 0) logReadFailure(call, path, n);
                handle.close();
                if (n < 0) return std::nullopt;
                contents.resize(received);
                return contents;
            }
            received += static_cast<std::size_t>(n);
            if (progress && !progress(received, total)) return std::nullopt;
        }
    } catch (const std::exception&) {  // bad_alloc, or length_error near max_size
        TZ_LOG_ERROR("contentsAtPath: out of memory after ", received, " bytes of ", path);
        return std::nullopt;
    }
}

bool TzSFTP::downloadFileAtPath(const std::string& remotePath, const std::string& localPath,
                                ProgressTotalCallback progress) {
    detail::SftpCall call(*this);
    if (call.refused()) return false;
    ChunkBuffer buffer(bufferSize());
    if (!buffer) return false;
    core::SftpFileHandle handle(openFileAtPath(remotePath, kReadFlags, 0));
    if (!handle.get()) return false;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    const std::uint64_t total =
        libssh2_sftp_fstat(handle.get(), &attributes) == 0 && (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE)
            ? attributes.filesize
            : 0;

    bool replaced = false;
    core::FileDescriptor file = platform::createReplacing(localPath, replaced);
    if (!file.valid()) {
        TZ_LOG_ERROR("Could not create local file at path ", localPath);
        return false;
    }
    if (replaced) TZ_LOG_INFO("A file already exists at ", localPath, ", it will be overwritten");
    std::uint64_t received = 0;
    for (;;) {
        const ssize_t n = libssh2_sftp_read(handle.get(), reinterpret_cast<char*>(buffer.data()), buffer.size());
        if (n < 0) {
            logReadFailure(call, remotePath, n);
            return false;
        }
        if (n == 0) break;
        if (!platform::writeAll(file.get(), buffer.data(), static_cast<std::size_t>(n))) {
            TZ_LOG_ERROR("Could not write local file at path ", localPath);
            return false;
        }
        received += static_cast<std::uint64_t>(n);
        if (progress && !progress(received, total)) return false;
    }
    handle.close();
    if (!file.close()) {
        TZ_LOG_ERROR("Could not write local file at path ", localPath);
        return false;
    }
    return true;
}

bool TzSFTP::writeContents(std::span<const std::uint8_t> contents, const std::string& path,
                           ProgressCallback progress) {
    detail::SpanInputStream stream(contents);
    return writeStream(stream, path, std::move(progress));
}

bool TzSFTP::writeFileAtPath(const std::string& localPath, const std::string& remotePath,
                             ProgressCallback progress) {
    auto stream = InputStream::inputStreamWithFileAtPath(localPath);
    return writeStream(*stream, remotePath, std::move(progress));
}

bool TzSFTP::writeStream(InputStream& stream, const std::string& path, ProgressCallback progress) {
    detail::SftpCall call(*this);
    if (call.refused()) return false;
    ChunkBuffer buffer(bufferSize());
    if (!buffer || !prepareStream(stream)) return false;
    StreamCloser closer(stream);
    core::SftpFileHandle handle(openFileAtPath(path, kWriteFlags, kFileMode));
    if (!handle.get()) return false;
    return writeLoop(stream, handle.get(), buffer, reporter(progress));
}

bool TzSFTP::writeStream(InputStream& stream, LIBSSH2_SFTP_HANDLE* handle, ProgressCallback progress) {
    detail::SftpCall call(*this);
    if (call.refused()) return false;
    ChunkBuffer buffer(bufferSize());
    if (!buffer) return false;
    return writeLoop(stream, handle, buffer, reporter(progress));
}

bool TzSFTP::resumeFileAtPath(const std::string& localPath, const std::string& remotePath,
                              ProgressTotalCallback progress) {
    auto stream = InputStream::inputStreamWithFileAtPath(localPath);
    return resumeStream(*stream, remotePath, std::move(progress));
}

bool TzSFTP::resumeStream(InputStream& stream, const std::string& path, ProgressTotalCallback progress) {
    detail::SftpCall call(*this);
    if (call.refused()) return false;
    // The buffer comes first: a transfer that cannot run must not create the remote file.
    ChunkBuffer buffer(bufferSize());
    if (!buffer || !prepareStream(stream)) return false;
    StreamCloser closer(stream);
    core::SftpFileHandle handle(openFileAtPath(path, kUpdateFlags, kFileMode));
    if (!handle.get()) return false;
    TZ_LOG_VERBOSE("Resume destFile ", path);
    return resumeOnHandle(stream, handle.get(), buffer, progress);
}

bool TzSFTP::resumeStream(InputStream& stream, LIBSSH2_SFTP_HANDLE* handle, ProgressTotalCallback progress) {
    detail::SftpCall call(*this);
    if (call.refused()) return false;
    ChunkBuffer buffer(bufferSize());
    if (!buffer) return false;
    return resumeOnHandle(stream, handle, buffer, progress);
}

namespace {

bool resumeOnHandle(InputStream& stream, LIBSSH2_SFTP_HANDLE* handle, const ChunkBuffer& buffer,
                    const ProgressTotalCallback& progress) {
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (libssh2_sftp_fstat_ex(handle, &attributes, LIBSSH2_SFTP_STAT) < 0) {
        stream.close();
        TZ_LOG_ERROR("Unable to get attributes of handle");
        return false;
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
        return false;
    }
    // A byte stream moved to its end knows it at once: the server holds everything already.
    if (hadBytes && stream.streamStatus() == InputStream::AtEnd) return true;
    return writeLoop(stream, handle, buffer,
                     [&](std::uint64_t sent) { return !progress || progress(sent, sent + offset); });
}

}  // namespace

bool TzSFTP::appendContents(std::span<const std::uint8_t> contents, const std::string& path) {
    detail::SpanInputStream stream(contents);
    return appendStream(stream, path);
}

bool TzSFTP::appendStream(InputStream& stream, const std::string& path) {
    detail::SftpCall call(*this);
    if (call.refused()) return false;
    ChunkBuffer buffer(bufferSize());
    if (!buffer || !prepareStream(stream)) return false;
    StreamCloser closer(stream);
    core::SftpFileHandle handle(openFileAtPath(path, kUpdateFlags, kFileMode));
    if (!handle.get()) return false;
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (libssh2_sftp_fstat_ex(handle.get(), &attributes, LIBSSH2_SFTP_STAT) < 0) {
        TZ_LOG_ERROR("Unable to get attributes of file ", path);
        return false;
    }
    libssh2_sftp_seek64(handle.get(), attributes.filesize);
    TZ_LOG_VERBOSE("Seek to position ", static_cast<long>(attributes.filesize));
    return writeLoop(stream, handle.get(), buffer, [](std::uint64_t) { return true; });
}

bool TzSFTP::copyContentsOfPath(const std::string& source, const std::string& destination,
                                ProgressTotalCallback progress) {
    detail::SftpCall call(*this);
    if (call.refused()) return false;
    ChunkBuffer buffer(bufferSize());
    if (!buffer) return false;
    core::SftpFileHandle in(openFileAtPath(source, kReadFlags, 0));
    core::SftpFileHandle out(openFileAtPath(destination, kUpdateFlags, kFileMode));
    auto info = infoForFileAtPath(source);
    if (!info) {
        TZ_LOG_WARN("contentsAtPath:progress: failed to get file attributes");
        return false;
    }
    // An empty source would otherwise "copy" into a destination that never opened.
    if (!in.get() || !out.get()) return false;
    const std::uint64_t total = info->fileSize().value_or(0);

    // Only a destination longer than the copy needs cutting afterwards, so a server that
    // refuses SETSTAT can still copy to a new or shorter file. Unknown length: cut to be safe.
    LIBSSH2_SFTP_ATTRIBUTES before{};
    const bool lengthKnown = libssh2_sftp_fstat_ex(out.get(), &before, LIBSSH2_SFTP_STAT) == 0 &&
                             (before.flags & LIBSSH2_SFTP_ATTR_SIZE);

    std::uint64_t copied = 0;
    ssize_t lastWrite = 0;
    for (;;) {
        const ssize_t n = libssh2_sftp_read(in.get(), reinterpret_cast<char*>(buffer.data()), buffer.size());
        if (n < 0) {
            logReadFailure(call, source, n);
            return false;
        }
        if (n == 0) break;
        const bool goOn = writeChunk(out.get(), buffer.data(), static_cast<std::size_t>(n), copied, lastWrite,
                                     [&](std::uint64_t done) { return !progress || progress(done, total); });
        if (!goOn || lastWrite < 0) return false;
    }
    // Cut what an older, longer destination kept beyond the copy. Cutting at the end (not by
    // truncating on open) leaves a destination alone when the source cannot be read, and a
    // copy of a file onto itself intact.
    if (lengthKnown && before.filesize <= copied) return true;
    LIBSSH2_SFTP_ATTRIBUTES length{};
    length.flags = LIBSSH2_SFTP_ATTR_SIZE;
    length.filesize = copied;
    if (libssh2_sftp_fstat_ex(out.get(), &length, LIBSSH2_SFTP_SETSTAT) < 0) {
        TZ_LOG_ERROR("Unable to cut file ", destination, " to ", copied, " bytes");
        return false;
    }
    return true;
}

}  // namespace tzssh
