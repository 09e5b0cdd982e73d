/*
 * Turns failure codes into ErrorInfo records, so callers can report a failure by domain, code and
 * text. Constant tables supply texts for the library's own codes, libssh2 results and SFTP
 * statuses, while errno values go through strerror and a server's disconnect keeps the server's
 * own words. Each path ends in one small helper that fills the struct. For libssh2 results the
 * session's last error is read before the table, so the caller has to ask before another libssh2
 * call on that session replaces it.
 */
#include "core/Errors.h"

#include <cstring>

#include "platform/Utf8.h"

namespace tzssh::core {

namespace {

// One row of a text table. Each text here is a string literal, so a pointer handed out by the
// lookup stays valid for the whole run.
struct Entry {
    long code;
    const char* text;
};

// Taking the array by reference lets the compiler deduce N, so a row added to a table is searched
// without a count to update.
template <std::size_t N>
const char* lookUp(const Entry (&table)[N], long code) {
    // Rows are tried in order: if a code were listed twice, the earlier text would win.
    for (const auto& entry : table)
        if (entry.code == code) return entry.text;
    // Null leaves the fallback to the caller: error uses an empty description, while tableText and
    // sftpError write the number into the text.
    return nullptr;
}

// The library's own codes (their meaning is documented in <tzssh/ErrorCodes.h>).
constexpr Entry kTzSSH[] = {
    {TzSSHChannelErrorCommandFailed, "The command failed"},
    {TzSSHChannelErrorResponseFailed, "Error fetching response from command"},
    {TzSSHChannelErrorPtyRequestFailed, "Error requesting pty"},
    {TzSSHChannelErrorTimeout, "Connection timed out"},
    {TzSSHChannelErrorAllocationFailed, "Channel allocation error"},
    {TzSSHChannelErrorShellRequestFailed, "Shell request error"},
    {TzSSHChannelErrorWriteFailed, "Error writing on the shell"},
    {TzSSHForwardErrorSessionNotReady, "The session is not connected and logged in"},
    {TzSSHForwardErrorListenFailed, "Unable to listen"},
    {TzSSHForwardErrorRemoteListenRefused, "The server refused to listen"},
    {TzSSHForwardErrorChannelFailed, "Unable to open a direct-tcpip channel"},
    {TzSSHForwardErrorConnectionLost, "The connection to the server was lost"},
    {TzSSHForwardErrorInvalidArgument, "Invalid forwarding address or port"},
    {TzSSHForwardErrorSessionDisconnected, "The session disconnected"},
    {TzSSHParallelErrorNoSession, "The session factory gave no connected session"},
    {TzSSHParallelErrorLocalWriteFailed, "Failed to write to local file"},
    {TzSSHParallelErrorLocalReadFailed, "Can't read local file"},
    {TzSSHParallelErrorRemoteFileShort, "The remote file ended before its announced size"},
    {TzSSHParallelErrorCancelled, "The transfer was cancelled"},
    {TzSSHConnectErrorLibraryInitFailed, "libssh2 initialization failed"},
    {TzSSHConnectErrorResolveFailed, "Unable to resolve host"},
    {TzSSHConnectErrorSocketFailed, "Error creating the socket"},
    {TzSSHConnectErrorNoAddressConnected, "Failure establishing socket connection"},
    {TzSSHConnectErrorTimeout, "The connect timed out"},
    {TzSSHConnectErrorHandshakeFailed, "Failure establishing SSH session"},
    {TzSSHConnectErrorFingerprintRefused, "Fingerprint refused, aborting connection..."},
    {TzSSHConnectErrorHostKeyRefused, "Host key verification failed"},
    {TzSSHConnectErrorJumpRouteUnusable, "The ProxyJump chain cannot be used"},
    {TzSSHConnectErrorJumpHostFailed, "Failure connecting to jump host"},
    {TzSSHSftpErrorRefused, "SFTP operation refused: the session is non-blocking while a shell is open"},
    {TzSSHSftpErrorNotConnected, "The SFTP client is not connected"},
    {TzSSHSftpErrorCancelled, "The operation was stopped"},
    {TzSSHSftpErrorInvalidArgument, "Invalid argument"},
    {TzSSHSftpErrorNameNotStorable, "The name cannot be stored on the other side"},
    {TzSSHSftpErrorResumeMismatch, "The local file does not match the remote file"},
    {TzSSHSftpErrorIncomplete, "Some entries were not transferred"},
    {TzSSHSftpErrorNotDone, "The server did not do what was asked"},
    {TzSSHSftpErrorBadReply, "The server's answer could not be read"},
    {TzSSHSftpTreeErrorSpecialFile, "Not a file, folder or symbolic link"},
    {TzSSHSftpTreeErrorTooDeep, "The folder is nested too deep"},
    {TzSSHSftpTreeErrorInTheWay, "Something else is in the way"},
    {TzSSHSessionErrorDisconnectedMeanwhile,
     "The session was disconnected while its listener was asked, aborting connection..."},
    {TzSSHSftpErrorTooLarge, "The file is larger than the limit"},
    {TzSSHSessionErrorConnectionLost, "The connection to the server was lost"},
    {TzSSHSessionErrorNotConnected, "The session is not connected"},
    {TzSSHSessionErrorCancelled, "cancelled"},
    {TzSSHScpErrorNotConnected, "The session is not connected and logged in"},
    {TzSSHScpErrorInvalidPath, "SCP cannot carry this path"},
    {TzSSHScpErrorOpenFailed, "Unable to open SCP session"},
    {TzSSHScpErrorRemoteError, "The remote side reported an error"},
    {TzSSHScpErrorShortData, "The file ended before its announced size"},
    {TzSSHScpErrorCancelled, "The transfer was cancelled"},
    {TzSSHCommandErrorStopped, "The command was stopped"},
};

// libssh2's codes, for results whose own message libssh2 no longer holds.
constexpr Entry kLibssh2[] = {
    {LIBSSH2_ERROR_NONE, "No error"},
    {LIBSSH2_ERROR_SOCKET_NONE, "No socket"},
    {LIBSSH2_ERROR_BANNER_RECV, "Failed to receive the banner"},
    {LIBSSH2_ERROR_BANNER_SEND, "Failed to send the banner"},
    {LIBSSH2_ERROR_INVALID_MAC, "Invalid MAC"},
    {LIBSSH2_ERROR_KEX_FAILURE, "Key exchange failed"},
    {LIBSSH2_ERROR_ALLOC, "Out of memory"},
    {LIBSSH2_ERROR_SOCKET_SEND, "Unable to send data on the socket"},
    {LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE, "Key exchange failed"},
    {LIBSSH2_ERROR_TIMEOUT, "Timed out"},
    {LIBSSH2_ERROR_HOSTKEY_INIT, "Unable to initialise the host key"},
    {LIBSSH2_ERROR_HOSTKEY_SIGN, "Unable to verify the host key signature"},
    {LIBSSH2_ERROR_DECRYPT, "Decryption failed"},
    {LIBSSH2_ERROR_SOCKET_DISCONNECT, "The other side disconnected"},
    {LIBSSH2_ERROR_PROTO, "Protocol error"},
    {LIBSSH2_ERROR_PASSWORD_EXPIRED, "Password expired"},
    {LIBSSH2_ERROR_FILE, "Unable to use the file"},
    {LIBSSH2_ERROR_METHOD_NONE, "No method"},
    {LIBSSH2_ERROR_AUTHENTICATION_FAILED, "Authentication failed"},
    {LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED, "The public key could not be verified"},
    {LIBSSH2_ERROR_CHANNEL_OUTOFORDER, "Channel packet out of order"},
    {LIBSSH2_ERROR_CHANNEL_FAILURE, "Channel failure"},
    {LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED, "Channel request denied"},
    {LIBSSH2_ERROR_CHANNEL_UNKNOWN, "Unknown channel"},
    {LIBSSH2_ERROR_CHANNEL_WINDOW_EXCEEDED, "Channel window exceeded"},
    {LIBSSH2_ERROR_CHANNEL_PACKET_EXCEEDED, "Channel packet too large"},
    {LIBSSH2_ERROR_CHANNEL_CLOSED, "The channel is closed"},
    {LIBSSH2_ERROR_CHANNEL_EOF_SENT, "End of file already sent on the channel"},
    {LIBSSH2_ERROR_SCP_PROTOCOL, "SCP protocol error"},
    {LIBSSH2_ERROR_ZLIB, "Compression error"},
    {LIBSSH2_ERROR_SOCKET_TIMEOUT, "Socket timed out"},
    {LIBSSH2_ERROR_SFTP_PROTOCOL, "SFTP protocol error"},
    {LIBSSH2_ERROR_REQUEST_DENIED, "Request denied"},
    {LIBSSH2_ERROR_METHOD_NOT_SUPPORTED, "Method not supported"},
    {LIBSSH2_ERROR_INVAL, "Invalid argument"},
    {LIBSSH2_ERROR_INVALID_POLL_TYPE, "Invalid poll type"},
    {LIBSSH2_ERROR_PUBLICKEY_PROTOCOL, "Public key protocol error"},
    {LIBSSH2_ERROR_EAGAIN, "Would block"},
    {LIBSSH2_ERROR_BUFFER_TOO_SMALL, "Buffer too small"},
    {LIBSSH2_ERROR_BAD_USE, "Bad use"},
    {LIBSSH2_ERROR_COMPRESS, "Compression failed"},
    {LIBSSH2_ERROR_OUT_OF_BOUNDARY, "Out of boundary"},
    {LIBSSH2_ERROR_AGENT_PROTOCOL, "Agent protocol error"},
    {LIBSSH2_ERROR_SOCKET_RECV, "Unable to receive data on the socket"},
    {LIBSSH2_ERROR_ENCRYPT, "Encryption failed"},
    {LIBSSH2_ERROR_BAD_SOCKET, "Bad socket"},
    {LIBSSH2_ERROR_KNOWN_HOSTS, "Known hosts error"},
    {LIBSSH2_ERROR_CHANNEL_WINDOW_FULL, "Channel window full"},
    {LIBSSH2_ERROR_KEYFILE_AUTH_FAILED, "Key file authentication failed"},
    {LIBSSH2_ERROR_RANDGEN, "Random number generation failed"},
};

// SFTP status codes.
constexpr Entry kSftp[] = {
    {LIBSSH2_FX_OK, "OK"},
    {LIBSSH2_FX_EOF, "End of file"},
    {LIBSSH2_FX_NO_SUCH_FILE, "No such file"},
    {LIBSSH2_FX_PERMISSION_DENIED, "Permission denied"},
    {LIBSSH2_FX_FAILURE, "Failure"},
    {LIBSSH2_FX_BAD_MESSAGE, "Bad message"},
    {LIBSSH2_FX_NO_CONNECTION, "No connection"},
    {LIBSSH2_FX_CONNECTION_LOST, "Connection lost"},
    {LIBSSH2_FX_OP_UNSUPPORTED, "Operation unsupported"},
    {LIBSSH2_FX_INVALID_HANDLE, "Invalid handle"},
    {LIBSSH2_FX_NO_SUCH_PATH, "No such path"},
    {LIBSSH2_FX_FILE_ALREADY_EXISTS, "File already exists"},
    {LIBSSH2_FX_WRITE_PROTECT, "Write protected"},
    {LIBSSH2_FX_NO_MEDIA, "No media"},
    {LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM, "No space on the file system"},
    {LIBSSH2_FX_QUOTA_EXCEEDED, "Quota exceeded"},
    {LIBSSH2_FX_UNKNOWN_PRINCIPAL, "Unknown principal"},
    {LIBSSH2_FX_LOCK_CONFLICT, "Lock conflict"},
    {LIBSSH2_FX_DIR_NOT_EMPTY, "Directory not empty"},
    {LIBSSH2_FX_NOT_A_DIRECTORY, "Not a directory"},
    {LIBSSH2_FX_INVALID_FILENAME, "Invalid file name"},
    {LIBSSH2_FX_LINK_LOOP, "Link loop"},
};

// Shared by lastLibssh2Error and libssh2Message, so both describe an absent session in the same
// words.
constexpr const char* kNoSession = "Error retrieving last session error due to absence of an active session.";

// Leaves failureReason and userInfo as ErrorInfo creates them; error and disconnectError fill
// those in afterwards. The description is taken by value so that callers can move a finished
// string in.
ErrorInfo record(const char* domain, long code, std::string description) {
    ErrorInfo info;
    info.domain = domain;
    info.code = code;
    info.description = std::move(description);
    return info;
}

// Used when the session's last error is a different one. An unlisted code stays visible as a
// number: -9999 gives "libssh2 error -9999".
std::string tableText(long code) {
    const char* text = lookUp(kLibssh2, code);
    return text ? text : "libssh2 error " + std::to_string(code);
}

}  // namespace

ErrorInfo error(long code, std::optional<std::string> description, std::optional<std::string> failureReason) {
    // Only an absent description consults the table; an empty string passed on purpose is kept.
    // With TzSSHSftpErrorInvalidArgument alone the text becomes "Invalid argument".
    if (!description) {
        const char* text = lookUp(kTzSSH, code);
        // A code without a row gets empty text, because a std::string cannot be built from a null
        // pointer. Either way the optional now holds a value, which the dereference below relies
        // on.
        description = text ? text : "";
    }
    ErrorInfo info = record(kTzSSHErrorDomain, code, std::move(*description));
    info.failureReason = std::move(failureReason);
    return info;
}

ErrorInfo disconnectError(int reason, const char* message, int messageLength, const char* language,
                          int languageLength) {
    // The reason is stored as the code without a search of kTzSSH, so a server's number that
    // equals one of the library's codes cannot borrow its text. The empty description stays if the
    // message turns out to be unusable.
    ErrorInfo info = record(kTzSSHErrorDomain, reason, "");
    // The sign is checked before the cast: a length of -1 would turn into a huge std::size_t and
    // the decoder would be told to read far past the text.
    if (message && messageLength >= 0) {
        if (auto text = platform::decodeUtf8(message, static_cast<std::size_t>(messageLength))) info.description = *text;
    }
    // Handled apart from the message, so unreadable message text does not cost the language. When
    // the language is absent or not valid UTF-8, the "language" key is not set here.
    if (language && languageLength >= 0) {
        if (auto text = platform::decodeUtf8(language, static_cast<std::size_t>(languageLength)))
            info.userInfo["language"] = *text;
    }
    return info;
}

ErrorInfo lastLibssh2Error(LIBSSH2_SESSION* session) {
    // Code 0 is also LIBSSH2_ERROR_NONE, so here the text, not the code, tells a missing session
    // from a session without an error.
    if (!session) return record(kLibssh2ErrorDomain, 0, kNoSession);
    char* message = nullptr;
    int length = 0;
    // The final 0 asks libssh2 to lend its own buffer instead of allocating a copy. Nothing has to
    // be freed here, but the bytes must be copied into a string before the session is used again.
    const int code = libssh2_session_last_error(session, &message, &length, 0);
    std::string text;
    // A message that is not valid UTF-8 becomes empty text; the code is still reported.
    if (message) text = platform::decodeUtf8(message, static_cast<std::size_t>(length)).value_or("");
    return record(kLibssh2ErrorDomain, code, std::move(text));
}

std::string libssh2Message(LIBSSH2_SESSION* session, long rc) {
    if (!session) return kNoSession;
    ErrorInfo last = lastLibssh2Error(session);
    // A matching code is the sign that the stored message belongs to this failure. If rc is
    // LIBSSH2_ERROR_EAGAIN but the session last recorded LIBSSH2_ERROR_AUTHENTICATION_FAILED, its
    // message would mislead, so the table's "Would block" is returned instead. The move is spelled
    // out because returning a member of a local object would otherwise copy it.
    if (last.code == rc) return std::move(last.description);
    return tableText(rc);
}

// The code is rc itself, even when the session's last error differs or there is no session; only
// the text depends on the session.
ErrorInfo libssh2Error(LIBSSH2_SESSION* session, long rc) {
    return record(kLibssh2ErrorDomain, rc, libssh2Message(session, rc));
}

// Takes the number as an argument instead of reading errno, so a caller can save errno before its
// cleanup calls change it.
ErrorInfo posixError(int number) { return record(kPOSIXErrorDomain, number, std::strerror(number)); }

// A null client counts as status 0, which is LIBSSH2_FX_OK and reads "OK". The conditional has
// type unsigned long, so this calls the overload below and does not recurse.
ErrorInfo sftpError(LIBSSH2_SFTP* sftp) { return sftpError(sftp ? libssh2_sftp_last_error(sftp) : 0); }

ErrorInfo sftpError(unsigned long status) {
    const auto code = static_cast<long>(status);
    const char* text = lookUp(kSftp, code);
    // Status 2 (LIBSSH2_FX_NO_SUCH_FILE) gives "No such file"; a status without a row, such as 99,
    // gives "SFTP status 99".
    return record(kSFTPErrorDomain, code, text ? text : "SFTP status " + std::to_string(status));
}

}  // namespace tzssh::core
