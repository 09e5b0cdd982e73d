#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tzssh/Export.h>

namespace tzssh {

/// A byte source for the SFTP uploads, owned by the caller.
class TZSSH_API InputStream {
public:
    enum Status : long { NotOpen = 0, Open = 1, AtEnd = 2, Closed = 3, Error = 4 };

    virtual ~InputStream() = default;
    /// 0 before `open`, another value afterwards.
    virtual long streamStatus() const = 0;
    virtual void open() = 0;
    /// True while a read may still deliver bytes.
    virtual bool hasBytesAvailable() const = 0;
    /// Copies up to `maxLength` bytes; the count (> 0), 0 at the end, negative on failure.
    virtual std::int64_t read(std::uint8_t* buffer, std::uint64_t maxLength) = 0;
    /// Closing twice does nothing.
    virtual void close() = 0;
    /// Moves the read position; false when the stream cannot.
    virtual bool setFileCurrentOffset(std::uint64_t offset) = 0;

    /// A stream over a copy of `data`, read from its first byte.
    static std::unique_ptr<InputStream> inputStreamWithData(std::vector<std::uint8_t> data);
    /// A stream over a local file (tilde not expanded), read from its start.
    static std::unique_ptr<InputStream> inputStreamWithFileAtPath(std::string path);
};

}  // namespace tzssh
