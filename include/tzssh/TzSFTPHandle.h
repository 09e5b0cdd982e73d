#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <vector>

#include <tzssh/ErrorInfo.h>
#include <tzssh/Export.h>
#include <tzssh/InputStream.h>
#include <tzssh/TzSFTPFile.h>

namespace tzssh {

class TzSFTP;

namespace detail {
struct OpenFile;
}

/// An open remote file: read, write, seek, stat, fsync and close, closed by its destructor.
///
/// Each call blocks until the server has answered and holds the session's lock meanwhile, like
/// the operations of `TzSFTP`: calls from several threads run one after the other (they share
/// one position). Reads and writes of any size are split into requests that are kept in flight
/// together, as the transfers do. The handle keeps its client (and so the session) alive.
///
/// A handle belongs to its client's SFTP handle: `TzSFTP::disconnect` (and a second `connect`)
/// closes it first, and once the session's connection has gone it is let go of unused. Either
/// way it then fails every call with code 51 (TzSSHSftpErrorNotConnected). Failures leave their
/// record in `error` and in the client's `lastError`, as `TzSFTP` describes.
class TZSSH_API TzSFTPHandle {
public:
    /// Opens `path` with the LIBSSH2_FXF_* `flags` (READ, WRITE, APPEND, CREAT, TRUNC, EXCL)
    /// and, for a file it creates, the permission bits `mode`. Null when the client is missing
    /// or the server refuses (the failed open is logged as `openFileAtPath` logs it).
    static std::unique_ptr<TzSFTPHandle> open(std::shared_ptr<TzSFTP> sftp, const std::string& path,
                                              std::uint64_t flags, std::uint32_t mode = 0644,
                                              ErrorInfo* error = nullptr);
    /// Closes the file if it is still open (a failure is logged, not reported).
    ~TzSFTPHandle();
    TzSFTPHandle(const TzSFTPHandle&) = delete;
    TzSFTPHandle& operator=(const TzSFTPHandle&) = delete;

    /// The path it was opened with.
    const std::string& path() const;
    /// True until `close` (or until its client's handle went).
    bool isOpen() const;

    /// Reads from the position into `buffer`: `length` bytes, fewer only where the file ends.
    /// The count (0 at the end of the file), or nullopt on failure (the bytes read before the
    /// failure are in `buffer`, and the position is past them).
    std::optional<std::uint64_t> read(std::uint8_t* buffer, std::uint64_t length, ErrorInfo* error = nullptr);
    /// Up to `length` bytes from the position, as a new buffer.
    std::optional<std::vector<std::uint8_t>> read(std::uint64_t length, ErrorInfo* error = nullptr);
    /// Writes every byte at the position (at the end for a file opened with APPEND, as the
    /// server does it). False on failure; what the server took before stays.
    bool write(std::span<const std::uint8_t> bytes, ErrorInfo* error = nullptr);
    /// Moves the position (no request; past the end a read gives 0 and a write leaves a gap
    /// the server fills with zeros).
    void seek(std::uint64_t offset);
    /// The position: where the next read or write starts.
    std::uint64_t tell() const;
    /// The open file's attributes (fstat), named by the path's last component.
    std::optional<TzSFTPFile> stat(ErrorInfo* error = nullptr);
    /// Cuts or extends the file to `size` bytes (fsetstat); the position stays.
    bool truncate(std::uint64_t size, ErrorInfo* error = nullptr);
    /// Asks the server to put the file's data on its disk (fsync@openssh.com). A server without
    /// the extension fails it with the "SFTP" status 8 (LIBSSH2_FX_OP_UNSUPPORTED).
    bool fsync(ErrorInfo* error = nullptr);
    /// Closes the file. False when the server reports a failure on close (some report a failed
    /// write only there); the handle is closed either way. Closing twice does nothing (true).
    bool close(ErrorInfo* error = nullptr);

    /// A stream that reads this file from the current position, for the uploads that take an
    /// `InputStream` (`TzSFTP::writeStream`, another client's upload). It uses this handle,
    /// which must outlive it; its `close` leaves the handle open; `setFileCurrentOffset` seeks.
    std::unique_ptr<InputStream> inputStream();

private:
    TzSFTPHandle(std::shared_ptr<TzSFTP> sftp, std::string path, std::shared_ptr<detail::OpenFile> file);
    std::shared_ptr<TzSFTP> sftp_;
    std::string path_;
    std::shared_ptr<detail::OpenFile> file_;
};

/// A std::streambuf over an open remote file, so that std::istream and std::ostream read and
/// write it:
///
///     TzSFTPStreamBuffer buffer(*handle);
///     std::ostream out(&buffer);
///     out << "hello\n";
///     out.flush();  // check out.fail(): then buffer.lastError() says why
///
/// Reads and writes go through one buffer of `bufferSize` bytes (larger reads and writes pass
/// straight to the handle); seeking flushes what is buffered. The handle must outlive the
/// buffer. The destructor flushes what is still buffered, but cannot report a failure: flush
/// the stream first. Not thread-safe (as any std::streambuf).
class TZSSH_API TzSFTPStreamBuffer : public std::streambuf {
public:
    explicit TzSFTPStreamBuffer(TzSFTPHandle& handle, std::size_t bufferSize = 64 * 1024);
    ~TzSFTPStreamBuffer() override;
    TzSFTPStreamBuffer(const TzSFTPStreamBuffer&) = delete;
    TzSFTPStreamBuffer& operator=(const TzSFTPStreamBuffer&) = delete;

    /// Why the last read, write or seek of the buffer failed, if one did.
    const std::optional<ErrorInfo>& lastError() const { return lastError_; }

protected:
    int_type underflow() override;
    int_type overflow(int_type c) override;
    int sync() override;
    std::streamsize xsgetn(char_type* s, std::streamsize count) override;
    std::streamsize xsputn(const char_type* s, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    bool flushWrites();
    // Moves the handle back to where the reader stands and empties the read buffer.
    void dropReadAhead();

    TzSFTPHandle& handle_;
    std::vector<char> buffer_;
    std::optional<ErrorInfo> lastError_;
};

}  // namespace tzssh
