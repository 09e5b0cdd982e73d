#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <tzssh/Export.h>

namespace tzssh {

/// An error record, handed back through an optional `ErrorInfo*` out-parameter or to a
/// listener. The domains and the codes of the library's own "TzSSH" domain are listed in
/// <tzssh/ErrorCodes.h>: "TzSSH" (the library's own errors and a server's disconnect
/// message), "libssh2" (a session's `lastError`, libssh2 results), "POSIX" (local files) and
/// "SFTP" (SFTP status codes). A code alone does not identify an error: always look at the
/// domain too.
struct TZSSH_API ErrorInfo {
    std::string domain;
    long code = 0;
    std::string description;
    std::optional<std::string> failureReason;
    /// Further named entries, such as "command" or "language".
    std::map<std::string, std::string> userInfo;

    /// The text form: domain, code and description, then the failure reason and the further
    /// entries when there are any, e.g.
    /// `Error Domain=libssh2 Code=-18 "Authentication failed"` or
    /// `Error Domain=TzSSH Code=0 "err" FailureReason="4" command="false"`.
    std::string toString() const;

    bool operator==(const ErrorInfo&) const = default;
};

TZSSH_API std::ostream& operator<<(std::ostream& out, const ErrorInfo& error);

}  // namespace tzssh
