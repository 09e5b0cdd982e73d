#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <libssh2.h>

#include <tzssh/ErrorCodes.h>
#include <tzssh/ErrorInfo.h>
#include <tzssh/Export.h>
#include <tzssh/TzSSHChannelDelegate.h>
#include <tzssh/TzSSHCommandResult.h>

namespace tzssh {

class TzSSHSession;
class ReadSource;

/// What the open channel is used for.
enum TzSSHChannelType : std::int64_t {
    TzSSHChannelTypeClosed = 0,
    TzSSHChannelTypeExec = 1,
    TzSSHChannelTypeShell = 2,
    TzSSHChannelTypeSCP = 3,
};

/// Terminal type of the pseudo-terminal request; see `ptyTerminalName`.
enum TzSSHChannelPtyTerminal : std::int64_t {
    TzSSHChannelPtyTerminalVanilla = 0,
    TzSSHChannelPtyTerminalVT100 = 1,
    TzSSHChannelPtyTerminalVT102 = 2,
    TzSSHChannelPtyTerminalVT220 = 3,
    TzSSHChannelPtyTerminalAnsi = 4,
    TzSSHChannelPtyTerminalXterm = 5,
};

/// Upload progress: bytes sent so far; return false to stop.
using SCPUploadProgress = std::function<bool(std::uint64_t sent)>;
/// Download progress: bytes received so far and the file's size; return false to stop.
using SCPDownloadProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

/// The session's one channel: runs a command, an interactive shell or one SCP transfer at a
/// time; starting a job closes whatever is open.
///
/// Threads: every operation blocks the calling thread and may be called from any thread.
/// The channel's fields and every libssh2 call on its handles are guarded by its session's
/// lock, the same lock that serialises all libssh2 use of that session, so the caller's
/// thread, the shell reader and a disconnect never use libssh2 at the same time. While a
/// shell is open its output is read on a background thread of the channel's own and handed
/// to the listener there, never with the lock held; a listener may call back into the
/// channel or the session (write, closeShell, disconnect) from its methods.
///
/// Ownership: the channel keeps its session alive; the session holds its `channel()` object
/// until `disconnect` while the caller holds the session, and only weakly after the caller let
/// go of the session; a running shell's reader holds its channel until the shell ends. The
/// libssh2 channel handle is freed only by `closeChannel` (or by the
/// session's handle being freed); destroying the object frees no libssh2 handle.
class TZSSH_API TzSSHChannel : public std::enable_shared_from_this<TzSSHChannel> {
public:
    /// A closed channel of `session` with the defaults (`bufferSize` 16384, no pty, vanilla
    /// terminal). Throws std::invalid_argument("You have to provide a valid TzSSHSession!")
    /// for null. No network activity.
    static std::shared_ptr<TzSSHChannel> create(std::shared_ptr<TzSSHSession> session);
    ~TzSSHChannel();
    TzSSHChannel(const TzSSHChannel&) = delete;
    TzSSHChannel& operator=(const TzSSHChannel&) = delete;

    // ---- fields: plain reads and writes, safe from any thread ----
    std::shared_ptr<TzSSHSession> session() const;
    void setSession(std::shared_ptr<TzSSHSession> session);
    /// Size of each read buffer of execution and shell (and of the SCP transfer buffer).
    /// Buffers are at least 1 byte and at most 16 MiB whatever the setting.
    std::uint64_t bufferSize() const;
    void setBufferSize(std::uint64_t size);
    /// The shell's listener, held weakly.
    std::weak_ptr<TzSSHChannelDelegate> delegate() const;
    void setDelegate(std::weak_ptr<TzSSHChannelDelegate> delegate);
    TzSSHChannelType type() const;
    void setType(TzSSHChannelType type);
    /// Output of the last command, or the text of the last shell output chunk; nullopt while
    /// a command runs, after a failed one, and after a chunk that was not valid UTF-8.
    std::optional<std::string> lastResponse() const;
    void setLastResponse(std::optional<std::string> response);
    bool requestPty() const;
    void setRequestPty(bool request);
    /// Whether a pseudo-terminal the server refuses is given up (a warning, "PTY allocation
    /// request failed; going on without a pseudo-terminal") instead of failing `openChannel`
    /// (and so the shell or command) with code 2, as ssh does. Default false.
    bool isPtyOptional() const;
    void setPtyOptional(bool optional);
    TzSSHChannelPtyTerminal ptyTerminalType() const;
    void setPtyTerminalType(TzSSHChannelPtyTerminal type);
    /// Variables `openChannel` sends (a copy; the server may refuse any of them).
    std::optional<std::map<std::string, std::string>> environmentVariables() const;
    void setEnvironmentVariables(std::optional<std::map<std::string, std::string>> variables);
    /// The open libssh2 channel, or null. The channel object owns it: use it only while no
    /// other thread uses the channel, and never free it yourself.
    LIBSSH2_CHANNEL* channel() const;
    /// Replaces the handle (the SCP transfers store theirs here); the old one is not freed.
    void setChannel(LIBSSH2_CHANNEL* channel);
    /// The shell's read-readiness source, or null when no shell reader exists.
    std::shared_ptr<ReadSource> source() const;

    // ---- channel ----
    /// Closes an open channel first (the shell with `closeShell`; a command that another thread
    /// runs on this object without waiting for its end), then opens a "session"
    /// channel in blocking mode, sends `environmentVariables` and, with `requestPty`, asks
    /// for an 80x24 pseudo-terminal. Blocks for the round trips. False with code 4 (also when
    /// the session is not connected) or code 2; the session is left in blocking mode.
    bool openChannel(ErrorInfo* error = nullptr);
    /// Closes, waits for the peer's close and frees the libssh2 channel; `type` becomes
    /// closed. Blocks until the peer confirms, at most the session's time-out (5 s when none is
    /// set): a close never confirmed by then leaves the handle to libssh2 (freed with the
    /// session) and logs a warning. Safe when nothing is open or the session is disconnected.
    void closeChannel();
    /// Sends end of file on the open channel (blocks in blocking mode); true when libssh2
    /// accepted it.
    bool sendEOF();
    /// Waits (blocking) for the peer's end of file unless it has already arrived.
    void waitEOF();
    /// "vanilla", "vt100", "vt102", "vt220", "ansi" or "xterm" ("vanilla" for other values).
    /// A constant string the caller does not own.
    const char* ptyTerminalName() const;

    /// Runs one command on a new channel and returns its standard output, decoded as UTF-8
    /// (each byte that starts no valid character becomes U+FFFD, every other byte is kept);
    /// nullopt when the channel, the exec request or a read fails. Holds two copies of the
    /// output (the result and `lastResponse`). Blocks until the command ends or the time-out passes; a time-out whose
    /// whole-number part is 0 (or nullopt) means none. A non-zero exit status still returns
    /// the output and stores code 0 (standard-error text, its byte count as failure reason);
    /// a time-out returns the output so far and stores code 3. The command's standard input is
    /// closed right after the exec request (nothing can be written to it). Closes the channel
    /// before it returns (bounded as `closeChannel`); closes an open shell first. The channel's
    /// receive window grows from 2 MiB while that raises the rate (to 32 MiB at most), so a long
    /// round trip does not bound the output.
    std::optional<std::string> execute(const std::string& command, ErrorInfo* error = nullptr,
                                       std::optional<double> timeout = 0.0);
    /// Runs one command on a new channel, binary-safe: sends `input` to its standard input and
    /// then end of file, and collects standard output and standard error as bytes, with the
    /// exit status or signal. Blocks until the command ends or the time-out passes (whole
    /// seconds, as for `execute`; 0 or nullopt: none). With a callback, each chunk of that
    /// output goes to it as it arrives (on this thread, without the session's lock) instead of
    /// into the result; a callback that returns false (or throws: the exception is caught
    /// and logged) stops the command: the channel is closed without waiting for it.
    ///
    /// The result also after a time-out (code 3), a stop (code 90) or the session's `cancel`
    /// (TzSSHSessionErrorCancelled, "cancelled"), with what came until then and no exit
    /// status; nullopt when the channel (4), the exec request (0), a read (1) or a write of the
    /// input (6) failed, and with code 4 when the session's connection ended (or was replaced)
    /// while the command ran, also during a callback. A non-zero exit status is no failure: it
    /// leaves the error argument untouched. Error records carry `userInfo["command"]`. Sets
    /// `lastExitStatus`/`lastExitSignal`, never `lastResponse`; holds one copy of the output.
    ///
    /// Threads: several channel objects of one session (`session->channel()` and those of
    /// `create`) may run commands at once from as many threads; they share the connection (each
    /// waits on the socket without the lock). One channel object holds one job: a call that
    /// starts one while another thread's command runs on the same object closes that command's
    /// channel without waiting for its end, and the earlier call fails with code 1.
    std::optional<TzSSHCommandResult> runCommand(const std::string& command, std::span<const std::uint8_t> input = {},
                                                 ErrorInfo* error = nullptr, std::optional<double> timeout = 0.0,
                                                 TzSSHCommandOutputCallback onOutput = {},
                                                 TzSSHCommandOutputCallback onError = {});
    /// Exit status of the last `execute` or `runCommand`, when the command exited normally and in time, or of
    /// the last shell once it has ended (read when the shell closes: after the host's end of
    /// file, or `closeShell`; a shell closed while it runs may read as 0, since libssh2 cannot
    /// tell a missing status from 0). nullopt while a shell runs.
    std::optional<int> lastExitStatus() const;
    /// Signal name (without "SIG") that ended the last `execute`'s command or the last shell,
    /// if any. A signal
    /// whose name did not fit in the server's message is dropped with a warning (neither a
    /// status nor a signal then).
    std::optional<std::string> lastExitSignal() const;

    // ---- interactive shell ----
    /// Opens a channel (as `openChannel`), switches the session to non-blocking mode, starts
    /// the shell reader and requests a shell; blocks until the server answers. From then on
    /// output reaches the listener on the reader's background thread. False with code 4, 2
    /// (no reader was started) or 5 (`channelShellDidClose` follows).
    bool startShell(ErrorInfo* error = nullptr);
    /// Stops the reader (without waiting for it), sends end of file once if a shell is open,
    /// then `closeChannel`. Safe from any thread and from the listener, and when nothing is
    /// open. `channelShellDidClose` follows on the reader's thread once this has returned.
    void closeShell();
    /// `writeData` of the text's UTF-8 bytes.
    bool write(const std::string& text, ErrorInfo* error = nullptr, std::optional<double> timeout = 0.0);
    /// Writes all bytes to the shell's standard input, waiting on the socket while libssh2
    /// would block; a time-out whose whole-number part is 0 means none. Without an open
    /// shell: false, logs "Shell required", no record. Time-out: false with code 3; the bytes
    /// written so far are sent, and the last chunk libssh2 had already taken (at most
    /// 32 KiB) is still sent, before anything written later; the rest is not. Failure: code 6.
    bool writeData(std::span<const std::uint8_t> data, ErrorInfo* error = nullptr,
                   std::optional<double> timeout = 0.0);
    /// Sends a new terminal size (characters) for the open channel, waiting on the socket if
    /// libssh2 would block. False (and the libssh2 result logged) when refused or when no
    /// channel is open.
    bool requestSizeWidth(std::uint64_t width, std::uint64_t height);

    // ---- SCP ----
    // Both block the caller and close any open channel or shell first. Each ends with the
    // protocol's closing exchange: after the data the source sends one NUL byte and the sink
    // answers with one; an answer other than NUL is the remote side's error report, which fails
    // the transfer with its text (see lastTransferError). The exchange and the final close wait
    // at most the session's time-out (5 s without one). The local path is
    // tilde-expanded; a remote path ending in "/" (upload) or a local one (download) takes the
    // other side's file name. Progress runs on the caller's thread with the session's lock held,
    // so it must not wait for another thread that uses this session; an empty function means no
    // progress calls. True only when the whole file was moved and the callback never answered
    // false; failures are logged, never thrown. A name SCP's header line cannot carry (an upload's
    // name with a line break, a NUL in any path) is refused before a channel opens; an upload
    // logs "SCP cannot carry a file name holding a line break or a NUL" (verbose) first.

    /// Sends a regular local file; the mode announced is its permission bits masked with 0644.
    bool uploadFile(const std::string& localPath, const std::string& remotePath, SCPUploadProgress progress = {});
    /// Fetches a remote file into a local file made with mode 0644 (less the umask), replacing
    /// anything but a directory or a symbolic link to one there; a link is replaced, never
    /// written through. A download that stops early keeps the bytes received. The channel's
    /// receive window grows from 2 MiB while that raises the rate (to 32 MiB at most), so a long
    /// round trip does not bound the download.
    bool downloadFile(const std::string& remotePath, const std::string& localPath,
                      SCPDownloadProgress progress = {});
    /// Why the last SCP transfer of this channel failed; nullopt before the first transfer and
    /// after one that succeeded. One of: a "TzSSH" record of `TzSSHScpError` (<tzssh/ErrorCodes.h>;
    /// entry "path" where a path is to blame), a "POSIX" record when a local file failed (code:
    /// errno; entry "path": the local path), or a "libssh2" record when the transport failed.
    /// With several threads on one channel, the last transfer to end wins.
    std::optional<ErrorInfo> lastTransferError() const;

    struct State;

private:
    TzSSHChannel();
    friend State& detail_state(TzSSHChannel&);
    std::unique_ptr<State> state_;
};

/// Waits at most 0.5 s (with poll(), so any descriptor number works) for `socket` to become
/// ready in the directions libssh2 reports `session` blocked in; with none it only waits.
/// Returns poll()'s result. Takes no lock: call it only where nothing else uses `session`.
TZSSH_API int waitsocket(int socket, LIBSSH2_SESSION* session);

}  // namespace tzssh
