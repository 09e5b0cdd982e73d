#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <tzssh/ErrorCodes.h>
#include <tzssh/ErrorInfo.h>
#include <tzssh/Export.h>
#include <tzssh/InputStream.h>
#include <tzssh/TzSFTPFile.h>
#include <tzssh/TzSFTPFileSystemInfo.h>
#include <tzssh/TzSFTPTree.h>

namespace tzssh {

class TzSSHSession;

/// Bytes moved so far by this operation; return false to stop.
using ProgressCallback = std::function<bool(std::uint64_t transferred)>;
/// Bytes moved so far and a second count (each operation says which); false stops.
using ProgressTotalCallback = std::function<bool(std::uint64_t transferred, std::uint64_t total)>;

/// One file of a batch transfer (`TzSFTP::uploadFiles`, `TzSFTP::downloadFiles`).
struct TZSSH_API TzSFTPBatchItem {
    std::string localPath;  ///< taken as given (no tilde expansion)
    std::string remotePath;
};

/// How a batch transfer went.
struct TZSSH_API TzSFTPBatchResult {
    /// True when every file arrived whole.
    bool complete = false;
    /// One entry per file, in the order given: true when that file arrived whole.
    std::vector<bool> transferred;
    /// The first failure (a file's record, with its "path"), TzSSHSftpErrorCancelled after a
    /// stop, or the refusal of the whole batch; nullopt when complete.
    std::optional<ErrorInfo> error;
};

/// The SFTP client of one session.
///
/// Every operation blocks the calling thread until libssh2 is done and holds the session's
/// lock meanwhile, so operations from several threads run one after the other. Progress
/// callbacks run synchronously on the calling thread, between two libssh2 calls, with that
/// lock held: a callback may stop the transfer but must not use the session, nor wait for a
/// thread that does. A server disconnect seen during an operation is handled once it returns.
///
/// While an interactive shell keeps the session non-blocking, every operation is refused
/// before it calls libssh2: it logs "SFTP operation refused: the session is non-blocking while
/// a shell is open" and fails as its own failure (false or null). `disconnect` is the
/// exception: it always runs to completion.
///
/// The operations do not test `isConnected`; on a client without an SFTP handle (never
/// connected, disconnected, or its connection gone) libssh2 refuses each call and the
/// operation fails. Paths reach the server as their UTF-8 bytes, unchanged.
///
/// Errors: every operation that fails leaves its reason in `lastError()`; the operations added
/// beside the original ones also take an `ErrorInfo* error` out-parameter. The record is one of
/// - "SFTP": the server refused (code: its status, LIBSSH2_FX_*, e.g. 2 no such file, 3
///   permission denied, 8 unsupported; description: the status's text; failure reason:
///   libssh2's text; userInfo "path": the remote path),
/// - "POSIX": a local file failed (code: errno; userInfo "path": the local path),
/// - "libssh2": the transport failed or timed out (code: libssh2's result),
/// - "TzSSH": the client's own codes, `TzSSHSftpError` in <tzssh/ErrorCodes.h> (refused while
///   a shell is open, not connected, stopped by the callback, ...).
/// An extension the server does not offer fails as "SFTP" code 8 (LIBSSH2_FX_OP_UNSUPPORTED).
///
/// Waits: a request waits for the server's answer as long as the session's time-out allows
/// (`TzSSHSession::setTimeout`; none by default); only `connect` has a bound of its own.
///
/// Raw handles returned by the opens belong to the caller, who closes them with
/// libssh2_sftp_close_handle while this client is connected (under no other thread's use).
class TZSSH_API TzSFTP : public std::enable_shared_from_this<TzSFTP> {
public:
    /// An unconnected client of `session` (kept alive by the client; the session holds its own
    /// `sftp()` client only while the caller holds the session). No network activity.
    /// Throws std::invalid_argument("You have to provide a valid TzSSHSession!") for null.
    static std::shared_ptr<TzSFTP> create(std::shared_ptr<TzSSHSession> session);
    /// create + connect; the client comes back also when connect fails (test `isConnected`).
    static std::shared_ptr<TzSFTP> connectWithSession(std::shared_ptr<TzSSHSession> session);
    /// Shuts a still-open SFTP handle down (quietly) when it belongs to the session's current
    /// connection.
    ~TzSFTP();
    TzSFTP(const TzSFTP&) = delete;
    TzSFTP& operator=(const TzSFTP&) = delete;

    std::shared_ptr<TzSSHSession> session() const;
    void setSession(std::shared_ptr<TzSSHSession> session);
    /// The libssh2 SFTP handle, or null (before connect, after disconnect, after the session's
    /// connection it was made on has gone). Owned by the client.
    LIBSSH2_SFTP* sftpSession() const;
    /// Takes ownership of `sftp`, which must belong to the session's current connection.
    void setSftpSession(LIBSSH2_SFTP* sftp);
    bool isConnected() const;
    void setConnected(bool connected);
    /// Bytes per chunk of each transfer (16384 after connect): every progress call moves on by
    /// one chunk (the last by what is left). A transfer with 0 fails at once.
    ///
    /// What is in flight does not depend on it: every transfer keeps a window of requests in
    /// flight, 2 MiB at first, doubled while a doubling raises the throughput by a tenth, up to
    /// 8 MiB for reads (libssh2 1.10's read-ahead per file) and, for writes, the server's
    /// channel window (2 MiB for OpenSSH; at most 16 MiB; a write gives the channel only what
    /// its window takes at once). The SFTP channel's receive window is kept above the
    /// read-ahead. Memory per running transfer: about twice its window (libssh2 keeps a copy of
    /// what is in flight) plus a chunk and a 2 MiB read block; `contentsAtPath` reads into its
    /// result instead.
    std::uint64_t bufferSize() const;
    void setBufferSize(std::uint64_t size);

    /// How long `connect` waits at most for the SFTP subsystem's answer: 10 seconds.
    static constexpr double kDefaultStartUpTimeout = 10.0;
    /// The bound of `connect`'s wait (default kDefaultStartUpTimeout); nullopt: none of its
    /// own. A shorter time-out set on the session bounds it too.
    std::optional<double> startUpTimeout() const;
    void setStartUpTimeout(std::optional<double> seconds);

    /// Puts the session in blocking mode and starts the SFTP subsystem (the session must be
    /// authenticated). A handle of an earlier connect is shut down first. On success
    /// `bufferSize` becomes 16384. Logs "Unable to init SFTP session" on failure. A server
    /// whose subsystem never answers (it ended, or hangs) fails it after `startUpTimeout` (or the
    /// session's shorter time-out), with libssh2's time-out record in `lastError`. Called from
    /// inside one of this client's own operations (a progress callback) it fails with code 53
    /// (TzSSHSftpErrorInvalidArgument): that operation still uses the handle.
    bool connect();
    /// Shuts the SFTP handle down and forgets it; `bufferSize` is kept. Safe to call twice.
    /// Remote file objects (TzSFTPHandle) still open on it are closed first. Called from inside
    /// one of this client's own operations (a progress callback), the client counts as
    /// disconnected at once (calls made inside fail with code 51), but the handle goes only when
    /// that operation returns: it runs to its end unless the callback answers false. The
    /// session's `disconnect` inside a callback ends the operation with a failure instead.
    void disconnect();

    /// Why the last operation of this client failed (see the class comment for the record's
    /// shape); nullopt when it succeeded. Each operation clears it when it starts, so with
    /// several threads on one client read the out-parameters instead.
    std::optional<ErrorInfo> lastError() const;

    /// Opens a remote file (LIBSSH2_FXF_* flags, mode for a file that is created). Null on
    /// failure, after logging the libssh2 error (and "SFTP error %lu", the server's status, when
    /// it answered with one; a client without an SFTP handle has none to read and skips that
    /// line). The handle belongs to the caller.
    LIBSSH2_SFTP_HANDLE* openFileAtPath(const std::string& path, std::uint64_t flags, std::int64_t mode);
    /// Opens a remote directory for reading entries; null and logged as above on failure.
    LIBSSH2_SFTP_HANDLE* openDirectoryAtPath(const std::string& path);
    /// True when the path is a directory (open for reading, fstat, close; a failed open is
    /// logged). A server that refuses to open the path for reading (paramiko's refuses every
    /// directory) is asked for the path's attributes instead, unless it said there is no
    /// such file, so an existing path never reads as missing.
    bool directoryExistsAtPath(const std::string& path);
    /// True when the path exists and is anything but a directory (found as above).
    bool fileExistsAtPath(const std::string& path);
    /// The attributes of an existing path (found as above, links followed), named by its last
    /// component ("/a/dir/" gives "dir"); nullopt when it is missing or cannot be read.
    std::optional<TzSFTPFile> infoForFileAtPath(const std::string& path);
    /// The entries of a directory without "." and "..", directories named with a trailing
    /// "/", sorted with `TzSFTPFile::compare`. Entries whose names are not valid UTF-8 are left
    /// out (logged at warn level). Any name the server sends fits (no length limit of the
    /// client's). The list is complete or nullopt: when the directory cannot be opened, or an
    /// entry cannot be read (logged, "Unable to read directory").
    std::optional<std::vector<TzSFTPFile>> contentsOfDirectoryAtPath(const std::string& path);
    /// mkdir with mode 0755; false when the server refuses (an existing directory included).
    bool createDirectoryAtPath(const std::string& path);
    bool removeDirectoryAtPath(const std::string& path);
    bool removeFileAtPath(const std::string& path);
    /// Rename with the overwrite, atomic and native flags; servers speaking SFTP version 3
    /// (OpenSSH) ignore the flags and refuse to replace an existing file.
    bool moveItemAtPath(const std::string& source, const std::string& destination);
    /// Makes a symbolic link at `linkPath` that points to `destinationPath`. The result is read
    /// from the server's state (libssh2 1.10 misreads the reply): lstat, symlink, lstat and
    /// readlink (and an lstat of `destinationPath`), five requests; false when anything was at
    /// `linkPath` before. Servers read the request's two paths in either order (OpenSSH's and
    /// paramiko's target first, others the link first): when no link is there afterwards, the other order is tried once (logged
    /// at info level) and the order that worked is used first from then on. A link the first
    /// order made by mistake at `destinationPath` (free before) is removed again. The requests
    /// are not atomic: another client changing `linkPath` between them can make the answer wrong.
    bool createSymbolicLinkAtPath(const std::string& linkPath, const std::string& destinationPath);

    // ---- attributes and names (one request each unless said; a failure leaves its record in
    // `error` and `lastError`) ----

    /// The attributes of `path`, following symbolic links, named by its last component as
    /// `infoForFileAtPath` names it; nullopt when the server refuses (no such file, ...).
    std::optional<TzSFTPFile> stat(const std::string& path, ErrorInfo* error = nullptr);
    /// The same without following a symbolic link at `path`: a link reads as a link
    /// ("lrwxrwxrwx", `isDirectory` false).
    std::optional<TzSFTPFile> lstat(const std::string& path, ErrorInfo* error = nullptr);
    /// chmod: sets the permission bits (07777 of `mode`; the file type bits are ignored).
    bool setPermissions(const std::string& path, std::uint32_t mode, ErrorInfo* error = nullptr);
    /// chown: sets the owner and group ids (numbers, as the server's system knows them).
    bool setOwner(const std::string& path, std::uint64_t uid, std::uint64_t gid, ErrorInfo* error = nullptr);
    /// Sets the access and modification times, whole seconds (SFTP carries 32-bit seconds from
    /// 1970: a time outside 1970 to 2106 fails with code 53 before anything is sent).
    bool setTimes(const std::string& path, TzSFTPFile::Timestamp access, TzSFTPFile::Timestamp modification,
                  ErrorInfo* error = nullptr);
    /// Cuts or extends the file at `path` to `size` bytes (extended with zeros).
    bool truncateFileAtPath(const std::string& path, std::uint64_t size, ErrorInfo* error = nullptr);
    /// The target of the symbolic link at `path`, as the server sent it (bytes unchanged).
    std::optional<std::string> readlink(const std::string& path, ErrorInfo* error = nullptr);
    /// The canonical absolute form of `path` as the server resolves it ("." gives the remote
    /// working folder, where relative paths start); bytes unchanged.
    std::optional<std::string> realpath(const std::string& path, ErrorInfo* error = nullptr);
    /// The space of the file system holding `path` (statvfs@openssh.com). A server without the
    /// extension fails it with the "SFTP" status 8 (LIBSSH2_FX_OP_UNSUPPORTED).
    std::optional<TzSFTPFileSystemInfo> fileSystemInfoAtPath(const std::string& path, ErrorInfo* error = nullptr);
    /// Renames `source` to `destination`, replacing a file there in one step, as rename(2) does
    /// (posix-rename@openssh.com), which `moveItemAtPath` cannot do on OpenSSH. A server without
    /// the extension fails it with status 8 and nothing moves.
    bool moveItemReplacingAtPath(const std::string& source, const std::string& destination,
                                 ErrorInfo* error = nullptr);
    /// Makes `linkPath` a second name of the existing file `existingPath` (hardlink@openssh.com;
    /// status 8 without the extension). Never replaces anything at `linkPath`.
    bool createHardLinkAtPath(const std::string& linkPath, const std::string& existingPath,
                              ErrorInfo* error = nullptr);
    // libssh2 1.10 can send neither of the last two requests: the client opens a second SFTP
    // channel for them on first use (one more subsystem process on the server, until
    // `disconnect`), started within `startUpTimeout`.

    // ---- whole trees and walks (options and results in <tzssh/TzSFTPTree.h>) ----

    /// Copies what the local folder `localPath` holds, everything below it, into the remote
    /// folder `remotePath` (made when missing, else filled: files there are replaced), like
    /// `sftp -r` / `scp -r`. Folders, regular files and symbolic links are copied (links as
    /// links or not at all, never followed); anything else is left out. Each entry the other
    /// side refuses (a name it cannot hold, one it may not write) is left out and listed in
    /// `result`, and the transfer goes on. `progress` gets (bytes so far, bytes of all the
    /// files) once per `bufferSize` bytes; false stops it (code 52), and what arrived stays.
    /// True when every entry was copied; false with code 56 (TzSSHSftpErrorIncomplete) when
    /// some were left out, or with the reason when the transfer stopped (a lost connection, a
    /// full disk, the local folder missing).
    bool uploadDirectoryAtPath(const std::string& localPath, const std::string& remotePath,
                               const TzSFTPTreeOptions& options = {}, TzSFTPTreeResult* result = nullptr,
                               ErrorInfo* error = nullptr, ProgressTotalCallback progress = {});
    /// The same the other way: what the remote folder `remotePath` holds into the local folder
    /// `localPath` (made when missing). Local entries are made so that no link on the local
    /// side is ever followed: a file or link in the way is replaced, a folder in the way is left
    /// (the entry is listed). A remote name the local system cannot hold ("/" inside, "." or
    /// "..", too long) is listed, never changed into another name.
    bool downloadDirectoryAtPath(const std::string& remotePath, const std::string& localPath,
                                 const TzSFTPTreeOptions& options = {}, TzSFTPTreeResult* result = nullptr,
                                 ErrorInfo* error = nullptr, ProgressTotalCallback progress = {});
    /// Every entry below the remote folder `path` whose name matches the glob `pattern`
    /// (fnmatch: "*", "?", "[a-z]"; "*.log"), at any depth; a pattern with a "/" is matched
    /// against the whole relative path instead ("logs/*/*.gz"). Each record is named by its
    /// path relative to `path`, folders ending in "/", with the attributes of the entry itself
    /// (links not followed, and never walked into); names keep their bytes (not necessarily
    /// UTF-8). In walk order: a folder before what it holds, names in byte order. nullopt when
    /// `path` cannot be listed; a folder below it that cannot be is left out (logged).
    std::optional<std::vector<TzSFTPFile>> findItemsAtPath(const std::string& path, const std::string& pattern,
                                                           ErrorInfo* error = nullptr);
    /// The same walk over a local folder.
    static std::optional<std::vector<TzSFTPFile>> findLocalItemsAtPath(const std::string& path,
                                                                        const std::string& pattern,
                                                                        ErrorInfo* error = nullptr);

    /// The whole remote file in memory, or nullopt (open failure, read failure, stopped).
    /// `progress` gets (bytes received, the file's size) after every chunk, in order. The end of
    /// the file is confirmed by asking once more, so a file that grew while it was read arrives
    /// whole. A file that never ends (a device on the server) fills memory: bound it with
    /// `contentsAtPathWithLimit`. Besides the usual lines, a read that fails halfway logs
    /// "Could not read file at path %@ (Error %ld: %@)" (copy too) and a result that cannot grow
    /// "contentsAtPath: out of memory after %llu bytes of %@".
    std::optional<std::vector<std::uint8_t>> contentsAtPath(const std::string& path,
                                                            ProgressTotalCallback progress = {});
    /// `contentsAtPath` that gives up once the file has yielded more than `maxBytes` bytes,
    /// whatever size it announced: nullopt, logged "File at path P is larger than the limit of N
    /// bytes", and a "TzSSH" record of code TzSSHSftpErrorTooLarge (failure reason: the limit)
    /// in `error` and `lastError`. At most about `maxBytes` plus 120 KiB are asked of the
    /// server. Other failures are recorded as the class comment says (TzSSHSftpErrorCancelled
    /// when `progress` stopped it).
    std::optional<std::vector<std::uint8_t>> contentsAtPathWithLimit(const std::string& path, std::uint64_t maxBytes,
                                                                     ErrorInfo* error = nullptr,
                                                                     ProgressTotalCallback progress = {});
    /// Streams a remote file into a local one, a chunk of `bufferSize` at a time, so memory
    /// stays flat whatever the file's size. The local path is taken as given (no tilde
    /// expansion); whatever is there but a directory (or a link to one) is replaced (a
    /// symbolic link is never followed), created with mode 0644 less the umask. The remote file is opened first, so a
    /// missing one leaves the local path untouched. `progress` gets (bytes received, the
    /// file's size) after every chunk written to the local file, in order. False on an open,
    /// read or local write failure or when stopped; the chunks received until then stay in the
    /// local file (after a stop exactly the bytes the last progress call reported). The end of
    /// the file is confirmed as `contentsAtPath` does.
    bool downloadFileAtPath(const std::string& remotePath, const std::string& localPath,
                            ProgressTotalCallback progress = {});
    /// `downloadFileAtPath` that gives up once the remote file has yielded more than `maxBytes`
    /// bytes (logged and reported as `contentsAtPathWithLimit` does); the local file then holds
    /// the whole chunks received within the limit. Other failures are recorded as the class
    /// comment says ("POSIX" for the local file).
    bool downloadFileAtPathWithLimit(const std::string& remotePath, const std::string& localPath, std::uint64_t maxBytes,
                                     ErrorInfo* error = nullptr, ProgressTotalCallback progress = {});
    /// Goes on with a download that stopped: the local file keeps its bytes and the remote file
    /// is read from the local file's length on and appended. With `checkOverlap` the last
    /// block the two share (up to 64 KiB before the local length) is compared first, and a
    /// difference fails the resume with code 55 (TzSSHSftpErrorResumeMismatch) before anything
    /// is written; so does a local file longer than the remote one. A missing local file makes
    /// a whole download (as `downloadFileAtPath`). A symbolic link at the local path is not
    /// followed: the resume fails (POSIX ELOOP), as it does for anything but a regular file.
    /// `progress` gets (length the local file has reached, the remote file's size) once per
    /// `bufferSize` bytes; false stops, keeping what arrived. True when the local file then
    /// holds the whole remote file (at once when it did already).
    bool resumeDownloadFileAtPath(const std::string& remotePath, const std::string& localPath,
                                  bool checkOverlap = true, ErrorInfo* error = nullptr,
                                  ProgressTotalCallback progress = {});
    /// Writes the bytes to a remote file, created or truncated (mode 0644). False for an
    /// empty buffer (nothing is created), a failed open or write, or when stopped. `progress`
    /// gets the bytes written after every chunk the server acknowledged, in order. A stop
    /// gives nothing more to send; the chunks already in flight land, and the file is then cut
    /// back to exactly the bytes the last progress call reported (a server that refuses the cut
    /// leaves those whole chunks beyond it, never a gap; logged).
    bool writeContents(std::span<const std::uint8_t> contents, const std::string& path,
                       ProgressCallback progress = {});
    /// `writeStream` over a local file (tilde not expanded); an unreadable file logs
    /// "No bytes available in the stream" and gives false; an empty one truncates the remote file.
    bool writeFileAtPath(const std::string& localPath, const std::string& remotePath, ProgressCallback progress = {});
    /// Opens the stream when it is not open yet, then uploads it as `writeContents` does; the
    /// stream is closed once the remote open has been tried, and left alone when it offers no bytes.
    bool writeStream(InputStream& stream, const std::string& path, ProgressCallback progress = {});
    /// The write loop on an open stream and an open handle; opens and closes neither.
    /// False when no read was made, a read or write failed, or `progress` stopped it. After a
    /// stop the file holds the bytes reported and the whole chunks that were in flight after
    /// them (never cut: the handle may hold bytes of its own beyond the upload).
    bool writeStream(InputStream& stream, LIBSSH2_SFTP_HANDLE* handle, ProgressCallback progress = {});
    /// `resumeStream` over a local file.
    bool resumeFileAtPath(const std::string& localPath, const std::string& remotePath,
                          ProgressTotalCallback progress = {});
    /// Continues an upload: the remote file (created when missing) keeps its bytes and the
    /// stream is sent from the remote file's length on. `progress` gets (bytes sent by this
    /// call, length the remote file has reached) per chunk acknowledged; after a stop the file
    /// is cut back to the length last reported, as `writeContents` does. True when there was
    /// nothing left to send.
    bool resumeStream(InputStream& stream, const std::string& path, ProgressTotalCallback progress = {});
    /// The resume step on an open stream and an open handle: seeks both to the handle's
    /// length (false when the stream cannot move there; at length 0 a stream that cannot seek
    /// is sent from where it stands) and runs the write loop.
    bool resumeStream(InputStream& stream, LIBSSH2_SFTP_HANDLE* handle, ProgressTotalCallback progress = {});
    /// Appends the bytes at the end of a remote file, created when missing.
    bool appendContents(std::span<const std::uint8_t> contents, const std::string& path);
    /// Appends the stream from its current position at the end of a remote file.
    bool appendStream(InputStream& stream, const std::string& path);
    /// Copies a remote file to another path of the same server through this client. The
    /// destination is created when missing, and after a complete copy holds exactly the
    /// source's bytes (a longer destination is cut to the copied length with SETSTAT, sent only
    /// then). False when either path cannot be opened, a read or write fails, or `progress`
    /// (bytes copied, source size; per chunk acknowledged) stops it. Reads and writes are
    /// pipelined on the one channel. After a stop the destination holds the source's whole
    /// chunks up to the bytes acknowledged, then whatever it held before.
    bool copyContentsOfPath(const std::string& source, const std::string& destination,
                            ProgressTotalCallback progress = {});

    /// Uploads many files over this client's connection at once. The files move side by side
    /// on up to 8 SFTP channels of the session (each one more sftp-server on the server; fewer
    /// when there are few files or the server takes fewer channels), one file per channel at a
    /// time, so their round trips overlap. Each remote file is created or truncated (mode
    /// 0644). A local file that cannot be read, or a remote one that cannot be opened or
    /// written, fails that file only (logged, and the first failure in `error` and
    /// `lastError`). `progress` gets (files finished, files in the batch) after each file,
    /// whether it arrived or not; false starts no further file (those already moving finish).
    /// Blocks until every file has finished, with the session lock held throughout; a batch
    /// in which nothing moves for the session's time-out (60 s at most) fails what is left.
    TzSFTPBatchResult uploadFiles(const std::vector<TzSFTPBatchItem>& files, ProgressTotalCallback progress = {});
    /// Downloads many files as `uploadFiles` uploads them. Each local file is created as
    /// `downloadFileAtPath` creates it (whatever is there but a directory is replaced), once
    /// its remote file is open; after a failure it keeps the bytes that arrived.
    TzSFTPBatchResult downloadFiles(const std::vector<TzSFTPBatchItem>& files, ProgressTotalCallback progress = {});

    struct State;

private:
    TzSFTP();
    friend State& detail_state(TzSFTP&);
    std::unique_ptr<State> state_;
};

}  // namespace tzssh
