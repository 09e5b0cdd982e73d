#pragma once

// Pieces of the whole-file transfers that the tree transfers use too.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <tzssh/InputStream.h>
#include <tzssh/TzSFTP.h>

#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "sftp/Pipeline.h"

namespace tzssh::detail {

class SftpCall;

/// The chunk of a transfer (its bufferSize), or nothing (logged) when no transfer could use
/// it: a zero-byte chunk could never move a byte, and one beyond any memory never arrives.
std::optional<std::size_t> chunkOf(std::uint64_t size);

/// The buffer a download reads into: one chunk and a whole read-ahead block behind it. Made
/// before anything is opened, so a transfer that cannot run leaves everything alone.
class ReadBuffer {
public:
    explicit ReadBuffer(std::size_t chunk);
    explicit operator bool() const { return data_ != nullptr; }
    std::span<std::uint8_t> span() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

/// Reads the rest of the remote file into the local one, a chunk at a time: `progress` gets
/// (the local length reached, `total`) per chunk, starting from `reached`; `limit` bounds what
/// this call may add. True once the remote file ended and both files closed well; otherwise
/// the failure is recorded on `call` (a stop as code 52). `beforeClose` runs on the complete
/// local file's descriptor before it is closed (false: a failure it recorded).
bool receiveToFile(SftpCall& call, sftp::Reader& reader, core::SftpFileHandle& handle, core::FileDescriptor& file,
                   const ReadBuffer& buffer, std::size_t chunk, std::uint64_t reached, std::uint64_t total,
                   std::optional<std::uint64_t> limit, const ProgressTotalCallback& progress,
                   const std::string& remotePath, const std::string& localPath,
                   const std::function<bool(int fd)>& beforeClose = {});

/// The upload loop of a stream: one stream read per chunk at most, the window of chunks in
/// flight, `report` told of each chunk acknowledged. False when no read was made, a read or
/// write failed, or `report` stopped it. After a stop the file is cut back to `cutBase` plus
/// the bytes reported, when the transfer owns what lies beyond `cutBase`. A failed write
/// closes `owned` within the stall bound. A failure is recorded on `call` for `path`.
bool uploadStream(SftpCall& call, sftp::Writer& writer, core::SftpFileHandle& owned, LIBSSH2_SFTP_HANDLE* handle,
                  InputStream& stream, const std::function<bool(std::uint64_t)>& report,
                  std::optional<std::uint64_t> cutBase, const std::string& path);

}  // namespace tzssh::detail
