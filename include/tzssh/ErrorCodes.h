#pragma once

// The error domains of the library and the codes of its own domain, in one table.

namespace tzssh {

/// The `domain` texts of the records the library makes. A code means something only together
/// with its domain.
inline constexpr const char* kTzSSHErrorDomain = "TzSSH";      ///< the library's own codes, below
inline constexpr const char* kLibssh2ErrorDomain = "libssh2";  ///< libssh2's LIBSSH2_ERROR_* codes
inline constexpr const char* kPOSIXErrorDomain = "POSIX";      ///< errno values (local files)
inline constexpr const char* kSFTPErrorDomain = "SFTP";        ///< SFTP status codes (LIBSSH2_FX_*)

// Codes of the "TzSSH" domain. Each code is used for one kind of failure only, so a code is
// unique within the domain. New codes go here, after the last block.
//
// One record of the domain does not follow this table: the record handed to
// `TzSSHSessionDelegate::sessionDidDisconnectWithError` when the server sends a disconnect
// message carries the server's reason code (SSH_DISCONNECT_*, 1 to 15), its text as description
// and the text's language under "language". When the transport broke without such a message,
// the listener gets a TzSSHSessionErrorConnectionLost record instead.

/// Codes of the channel's records (commands, the shell, writes).
enum TzSSHChannelError : long {
    /// The exec request failed (failure reason: libssh2's result), or the command exited with a
    /// non-zero status (description: its standard error; failure reason: that text's byte count).
    TzSSHChannelErrorCommandFailed = 0,
    /// Reading the command's output failed.
    TzSSHChannelErrorResponseFailed = 1,
    /// The server refused the pseudo-terminal.
    TzSSHChannelErrorPtyRequestFailed = 2,
    /// The time-out passed: "Connection timed out".
    TzSSHChannelErrorTimeout = 3,
    /// No channel could be opened (also without a connection): "Channel allocation error".
    /// Also a command whose connection ended (the session disconnected or logged in anew,
    /// maybe from another thread) while it ran; failure reason: "The session's connection
    /// ended while the command ran".
    TzSSHChannelErrorAllocationFailed = 4,
    /// The server refused the shell.
    TzSSHChannelErrorShellRequestFailed = 5,
    /// Writing to the shell failed.
    TzSSHChannelErrorWriteFailed = 6,
};

/// Codes of port forwarding and jump hosts.
enum TzSSHForwardError : long {
    /// The session is missing, not connected or not logged in.
    TzSSHForwardErrorSessionNotReady = 20,
    /// The local address could not be resolved, bound or listened on; failure reason: the
    /// system's error text.
    TzSSHForwardErrorListenFailed = 21,
    /// The server refused to listen (tcpip-forward); failure reason: libssh2's text.
    TzSSHForwardErrorRemoteListenRefused = 22,
    /// The server refused or failed a direct-tcpip channel; failure reason: libssh2's text.
    TzSSHForwardErrorChannelFailed = 23,
    /// The session's connection broke while forwarding; failure reason: libssh2's text.
    TzSSHForwardErrorConnectionLost = 24,
    /// A port outside 0 to 65535 (1 to 65535 for a target), an empty host, or a jump session
    /// that is the session itself.
    TzSSHForwardErrorInvalidArgument = 25,
    /// The session disconnected while the forward was running.
    TzSSHForwardErrorSessionDisconnected = 26,
};

/// Codes of parallel transfers (`TzSFTPParallel`). A segment's SFTP failure is reported as its
/// session's "libssh2" record instead.
enum TzSSHParallelError : long {
    /// The session factory gave no connected session (or threw).
    TzSSHParallelErrorNoSession = 30,
    /// The local file could not be created, sized or written.
    TzSSHParallelErrorLocalWriteFailed = 31,
    /// The local file could not be opened or read, or is no regular file.
    TzSSHParallelErrorLocalReadFailed = 32,
    /// The remote file ended before the size it announced.
    TzSSHParallelErrorRemoteFileShort = 33,
    /// The progress callback stopped the transfer (or threw).
    TzSSHParallelErrorCancelled = 34,
};

/// Codes of a failed connect: the record `TzSSHSession::lastConnectError` keeps, which
/// `TzSSHSession::lastError` reports while the session has no libssh2 session. Its description
/// is the line the library logged; the failure reason says why, in the words of whoever knew
/// (the resolver, the system, libssh2, the host-key policy). Entries: "host" and "port" (what
/// connect used) always; "libssh2Code" and "libssh2Message" where libssh2 had a reason (taken
/// before its handle was parked); the others as listed.
enum TzSSHConnectError : long {
    /// libssh2_init failed (only the process's first connect can see it).
    TzSSHConnectErrorLibraryInitFailed = 40,
    /// The host name did not resolve, or the session has no host.
    TzSSHConnectErrorResolveFailed = 41,
    /// No socket could be made; failure reason: the system's text.
    TzSSHConnectErrorSocketFailed = 42,
    /// No address took the TCP connection; entry "addresses": each address tried and why it
    /// failed ("127.0.0.1 port 22: Connection refused"), separated by "; ".
    TzSSHConnectErrorNoAddressConnected = 43,
    /// The time-out passed before the connection or the handshake was done.
    TzSSHConnectErrorTimeout = 44,
    /// The SSH handshake failed. When the server and libssh2 had no algorithm of one kind in
    /// common, the failure reason says which list ("No common MAC algorithm ...") and the entry
    /// "algorithms" names it ("key exchange", "host key", "cipher", "MAC", "compression").
    TzSSHConnectErrorHandshakeFailed = 45,
    /// The listener's `sessionShouldConnectToHostWithFingerprint` said no (or threw).
    TzSSHConnectErrorFingerprintRefused = 46,
    /// The host-key policy (`TzSSHHostKeyPolicy`) refused the server's key. Entries: "status"
    /// (the verdict: "Mismatch", "Revoked", "Not found" or "Failure"), "fingerprint" (SHA256),
    /// and "file" and "line" (1-based) of the entry that disagreed, when one did.
    TzSSHConnectErrorHostKeyRefused = 47,
    /// A configured session's ProxyJump chain cannot be used (it loops, or names no usable jump
    /// host); failure reason: why.
    TzSSHConnectErrorJumpRouteUnusable = 48,
    /// A jump host of a configured session could not be connected or logged in to; entries
    /// "jumpHost" and "jumpPort"; failure reason: that session's own connect error, if any.
    TzSSHConnectErrorJumpHostFailed = 49,
};

/// Codes of the SFTP client's own records (`TzSFTP::lastError`, the `ErrorInfo*` out-parameters
/// of the SFTP operations). Failures the server reported come as "SFTP" records instead (code:
/// its status, LIBSSH2_FX_*; description: the status's text; failure reason: libssh2's text;
/// "path": the remote path), local files' failures as "POSIX" records (errno, "path": the local
/// path), and a broken or timed-out transport as "libssh2" records. An extension the server
/// does not offer reads as the "SFTP" status LIBSSH2_FX_OP_UNSUPPORTED (8).
enum TzSSHSftpError : long {
    /// A shell keeps the session non-blocking: the operation was refused before any request.
    TzSSHSftpErrorRefused = 50,
    /// The client has no SFTP handle (never connected, disconnected, or its connection gone),
    /// or the remote file object was closed.
    TzSSHSftpErrorNotConnected = 51,
    /// The progress callback stopped the operation (or threw).
    TzSSHSftpErrorCancelled = 52,
    /// An argument the operation cannot use (a path libssh2 cannot carry, a buffer size of 0,
    /// an empty pattern); failure reason: which.
    TzSSHSftpErrorInvalidArgument = 53,
    /// A name of one side that the other side cannot hold (a remote name holding "/" or that
    /// is "." or "..", a name longer than the local system takes); "path": the name's path.
    TzSSHSftpErrorNameNotStorable = 54,
    /// A resumed download's overlapping block differs between the local and the remote file,
    /// or the local file is longer than the remote one; nothing was appended.
    TzSSHSftpErrorResumeMismatch = 55,
    /// A tree transfer left entries out (each is listed in its result); failure reason: how many.
    TzSSHSftpErrorIncomplete = 56,
    /// The server's state after a request is not what the request asked for (a symbolic link
    /// that is not there afterwards); "path": the path.
    TzSSHSftpErrorNotDone = 57,
    /// The server's answer could not be read (malformed or larger than any answer may be).
    TzSSHSftpErrorBadReply = 58,
    /// The remote file yielded more bytes than the caller's limit (`contentsAtPathWithLimit`,
    /// `downloadFileAtPathWithLimit`); failure reason: the limit; "path": the remote path.
    TzSSHSftpErrorTooLarge = 59,
};

/// Codes of a session's life beyond the connect's own failures: a connect that another call
/// ended (kept as `TzSSHSession::lastConnectError`, with the connect record's entries).
enum TzSSHSessionError : long {
    /// The session was disconnected (by the listener, or another thread) while the listener was
    /// asked about the fingerprint.
    TzSSHSessionErrorDisconnectedMeanwhile = 60,
    /// The transport broke while the session was connected (the server closed the connection,
    /// a read or write failed, or keepalives found the server silent too long): the record
    /// `TzSSHSessionDelegate::sessionDidDisconnectWithError` gets before the session disconnects
    /// itself; failure reason: what the system or the server did.
    TzSSHSessionErrorConnectionLost = 61,
    /// The operation needs a connected session.
    TzSSHSessionErrorNotConnected = 62,
    /// `TzSSHSession::cancel` ended the call ("cancelled"): a connect's record, a command's.
    TzSSHSessionErrorCancelled = 63,
};

/// Codes of SCP transfers (`TzSSHChannel::lastTransferError`). A local file's failure comes as a
/// "POSIX" record instead (errno, "path": the local path), a broken transport as "libssh2".
enum TzSSHScpError : long {
    /// The session is not connected and logged in.
    TzSSHScpErrorNotConnected = 70,
    /// A path SCP cannot carry (a NUL, or a line break in the remote name); "path": the path.
    TzSSHScpErrorInvalidPath = 71,
    /// The SCP channel could not be opened (the remote path cannot be read or written);
    /// failure reason: libssh2's text (libssh2 1.10 drops the remote side's message there);
    /// "path": the remote path.
    TzSSHScpErrorOpenFailed = 72,
    /// The remote side answered the end of the data with an error report, or not at all within
    /// the bound; failure reason: its text; "path": the remote path.
    TzSSHScpErrorRemoteError = 73,
    /// The data ended before the size announced: the remote file's ("received": the bytes that
    /// came; failure reason: what the remote side wrote to standard error, if anything) or the
    /// local file's, which shrank while it was sent; "path": the file's path.
    TzSSHScpErrorShortData = 74,
    /// The progress callback stopped the transfer (or threw).
    TzSSHScpErrorCancelled = 75,
};

/// Codes of the entries a tree transfer leaves out (`TzSFTPTreeSkip`, <tzssh/TzSFTPTree.h>).
enum TzSSHSftpTreeError : long {
    /// A device, FIFO or socket: only files, folders and symbolic links are copied.
    TzSSHSftpTreeErrorSpecialFile = 80,
    /// A folder more than 256 levels below the root (a loop the server made, say); what is
    /// below it is not walked.
    TzSSHSftpTreeErrorTooDeep = 81,
    /// A folder stands where a file or link goes, or something else where a folder goes; it
    /// is left as it is.
    TzSSHSftpTreeErrorInTheWay = 82,
};

/// Codes of the binary-safe command call (`TzSSHChannel::runCommand`); its other failures use
/// the channel's codes (0, 1, 3, 4, 6).
enum TzSSHCommandError : long {
    /// An output callback returned false (or threw): the command was left running and its
    /// channel closed.
    TzSSHCommandErrorStopped = 90,
};

}  // namespace tzssh
