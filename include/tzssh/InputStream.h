#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tzssh/Export.h>

namespace tzssh {

/// A byte source for the SFTP uploads, owned by the caller. The library's streams are not
/// thread-safe: use one from one thread at a time.
class TZSSH_API InputStream {
public:
    enum Status : long { NotOpen = 0, Open = 1, AtEnd = 2, Closed = 3, Error = 4 };

    virtual ~InputStream() = default;
    /// NotOpen (0) before `open`, another value afterwards.
    virtual long streamStatus() const = 0;
    /// Opens the stream (a file stream opens its file; a failure leaves it in Error). Opening a
    /// stream that was opened before does nothing.
    virtual void open() = 0;
    /// True while a read may still deliver bytes: false before `open`, once the stream is known
    /// to be at its end (a byte stream when its last byte has been read, a file stream when a
    /// read returned 0), after `close` and after a failure.
    virtual bool hasBytesAvailable() const = 0;
    /// Copies up to `maxLength` bytes; the count (> 0), 0 at the end, negative on failure or
    /// when the stream is not open. Blocks on the local file system only.
    virtual std::int64_t read(std::uint8_t* buffer, std::uint64_t maxLength) = 0;
    /// Closes the stream; closing twice does nothing.
    virtual void close() = 0;
    /// Moves the read position to `offset` bytes from the start; false when the stream cannot
    /// (closed, failed, or the position cannot be set). Both shipped streams can: a byte stream
    /// moved to or past its end is at its end, a file stream moved past its end reads 0 next.
    virtual bool setFileCurrentOffset(std::uint64_t offset) = 0;

    /// A stream over its own copy of `data`, read from its first byte.
    static std::unique_ptr<InputStream> inputStreamWithData(std::vector<std::uint8_t> data);
    /// A stream over a local file (a leading tilde is not expanded), read from its start. The
    /// file is opened by `open` and closed by `close` or the destructor.
    static std::unique_ptr<InputStream> inputStreamWithFileAtPath(std::string path);
};

}  // namespace tzssh
