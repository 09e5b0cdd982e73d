#pragma once

// The one factory of ErrorInfo records. Every record the library makes is built here, from
// the code table of its domain (<tzssh/ErrorCodes.h> lists the domains and the library's own
// codes; Errors.cpp holds the texts).

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tzssh/ErrorCodes.h>
#include <tzssh/ErrorInfo.h>

namespace tzssh::core {

/// A "TzSSH" record. `code` comes from <tzssh/ErrorCodes.h>; without a description the code's
/// text from the table is used.
ErrorInfo error(long code, std::optional<std::string> description = std::nullopt,
                std::optional<std::string> failureReason = std::nullopt);

/// The record of a server's disconnect message: its reason code, its text as description and
/// the text's language under "language" (each only when it is valid UTF-8; null texts count as
/// absent).
ErrorInfo disconnectError(int reason, const char* message, int messageLength, const char* language,
                          int languageLength);

/// libssh2's last error on `session`, copied at once (the next libssh2 call overwrites it): the
/// record `TzSSHSession::lastError` reports. Without a session: code 0 and the text
/// "Error retrieving last session error due to absence of an active session.".
ErrorInfo lastLibssh2Error(LIBSSH2_SESSION* session);

/// The text for libssh2's result `rc`: libssh2's own message when its last error is `rc` (the
/// message describes this failure), else the table's text for the code. Without a session the
/// text of `lastLibssh2Error(nullptr)`.
std::string libssh2Message(LIBSSH2_SESSION* session, long rc);

/// A "libssh2" record of result `rc`, described as `libssh2Message` does.
ErrorInfo libssh2Error(LIBSSH2_SESSION* session, long rc);

/// A "POSIX" record of an errno value, described by strerror.
ErrorInfo posixError(int number);

/// An "SFTP" record of the status the server last answered on `sftp` (LIBSSH2_FX_*).
ErrorInfo sftpError(LIBSSH2_SFTP* sftp);
/// An "SFTP" record of `status` (LIBSSH2_FX_*).
ErrorInfo sftpError(unsigned long status);

/// Stores `record` where an optional out-parameter points; false, for `return fail(...)`.
inline bool fail(ErrorInfo* out, ErrorInfo record) {
    if (out) *out = std::move(record);
    return false;
}

}  // namespace tzssh::core
