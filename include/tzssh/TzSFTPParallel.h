#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tzssh/ErrorCodes.h>
#include <tzssh/ErrorInfo.h>
#include <tzssh/Export.h>
#include <tzssh/TzSFTP.h>

namespace tzssh {

class TzSSHSession;

/// Makes one connected, logged-in session to the host. Called once per segment, possibly from
/// several threads at once; return null when it cannot.
using SessionFactory = std::function<std::shared_ptr<TzSSHSession>()>;

/// One byte range [offset, offset + length) of a file.
struct TZSSH_API ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

/// The outcome of a parallel transfer.
struct TZSSH_API ParallelTransferResult {
    /// True only when every byte of every range arrived.
    bool complete = false;
    /// The file's size.
    std::uint64_t size = 0;
    /// The ranges that did not arrive (empty when complete).
    std::vector<ByteRange> missing;
    /// What went wrong first, when something did (a "TzSSH" record with a TzSSHParallelError code,
    /// or a session's "libssh2" error).
    std::optional<ErrorInfo> error;
};

/// How a parallel transfer is split.
struct TZSSH_API ParallelTransferOptions {
    /// Number of sessions; 0 picks the default (`defaultSessionCount()`), capped by the
    /// machine's cores and by the file's size (at least one buffer per segment).
    unsigned sessions = 0;
    /// Each segment's chunk: its progress moves on by whole chunks. What is in flight per
    /// segment is the pipeline's window (see `TzSFTP::bufferSize`), whatever this is.
    std::uint64_t bufferSize = 1024 * 1024;
};

/// Moves one large file over several independent sessions to the same host at once: each
/// session carries its own byte range on its own thread, written into the right offsets.
/// One connection is limited by one core's cipher speed (libssh2 1.10 calls the cipher per
/// 16-byte block) and, for uploads, by the server's channel window per round trip; several
/// connections are not. A segment's reads never ask beyond its range.
///
/// Both operations block the caller until every segment has finished. The progress callback
/// (bytes moved so far, the file's size) runs on the caller's thread, about every chunk; when it
/// answers false the transfer stops and reports what was left. The sessions the factory made
/// are disconnected before the call returns.
class TZSSH_API TzSFTPParallel {
public:
    using Options = ParallelTransferOptions;

    /// The session count used when none is given: 8, or the number of cores if smaller.
    static unsigned defaultSessionCount();

    /// Downloads `remotePath` into `localPath` (created or truncated, mode 0644 less the umask).
    static ParallelTransferResult download(const SessionFactory& factory, const std::string& remotePath,
                                           const std::string& localPath, ProgressTotalCallback progress = {},
                                           Options options = {});
    /// Uploads `localPath` to `remotePath` (created or truncated, mode 0644).
    static ParallelTransferResult upload(const SessionFactory& factory, const std::string& localPath,
                                         const std::string& remotePath, ProgressTotalCallback progress = {},
                                         Options options = {});
};

}  // namespace tzssh
