#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <tzssh/Export.h>

namespace tzssh {

/// What connect does with the server's host key, before the listener is asked and before
/// any login.
enum HostKeyCheck : std::int32_t {
    /// Nothing of its own: the listener's `sessionShouldConnectToHostWithFingerprint` decides
    /// (a session without one goes on). The default, as sessions always behaved.
    HostKeyCheckAskListener = 0,
    /// Only a key the files list for the host passes (OpenSSH's StrictHostKeyChecking=yes).
    HostKeyCheckStrict = 1,
    /// A listed key passes; a host the files do not list is recorded in the first file and
    /// passes; a changed or revoked key is refused (StrictHostKeyChecking=accept-new).
    HostKeyCheckAcceptNew = 2,
    /// As StrictHostKeyChecking=no: a new host is recorded and passes, and so does a changed
    /// key, with an error logged; password and keyboard-interactive logins are then refused on
    /// that connection (a man in the middle would read the secret). A revoked key is refused.
    HostKeyCheckOff = 3,
};

/// How a session checks the server's host key against known-hosts files when it connects: a
/// plain value, set on a session with `TzSSHSession::setHostKeyPolicy`. Copy it freely; it
/// shares nothing, does no I/O and is not synchronised.
///
/// With any check but `HostKeyCheckAskListener`, connect reads the files before the handshake
/// and puts the key types they list for the host first in libssh2's preference (a host
/// recorded with its ed25519 key is not shown its ecdsa key), then, after the handshake,
/// checks the key the server showed:
/// - a `@revoked` line with that key for the host refuses it, whatever else the files say;
/// - an entry with that key in any file passes;
/// - an entry of the same key type with another key (a changed key), a file that cannot be
///   read (not a regular file, over the size bound, a line libssh2 cannot read) or no entry
///   at all decide as the check says.
/// A refusal fails the connect: `lastConnectError()` is a `TzSSHConnectErrorHostKeyRefused`
/// record naming the verdict, the file and the line that disagreed. `@cert-authority` lines
/// never pass a plain host key (host certificates are not supported; a warning says so).
class TZSSH_API TzSSHHostKeyPolicy {
public:
    /// `HostKeyCheckAskListener` with the default files.
    TzSSHHostKeyPolicy() = default;
    /// `check` with `files` (nullopt: `defaultKnownHostsFiles()`).
    explicit TzSSHHostKeyPolicy(HostKeyCheck check, std::optional<std::vector<std::string>> files = std::nullopt)
        : check_(check), files_(std::move(files)) {}
    static TzSSHHostKeyPolicy strict(std::optional<std::vector<std::string>> files = std::nullopt) {
        return TzSSHHostKeyPolicy(HostKeyCheckStrict, std::move(files));
    }
    static TzSSHHostKeyPolicy acceptNew(std::optional<std::vector<std::string>> files = std::nullopt) {
        return TzSSHHostKeyPolicy(HostKeyCheckAcceptNew, std::move(files));
    }

    HostKeyCheck check() const { return check_; }
    void setCheck(HostKeyCheck check) { check_ = check; }

    /// The known-hosts files, in order: the set list, else `defaultKnownHostsFiles()`. A
    /// leading "~" is expanded when they are read. New hosts are recorded in the first one. An
    /// empty list consults no file: nothing is listed, so Strict refuses every host and the
    /// other checks record nothing.
    std::vector<std::string> knownHostsFiles() const;
    /// nullopt puts back the default.
    void setKnownHostsFiles(std::optional<std::vector<std::string>> files) { files_ = std::move(files); }
    /// "~/.ssh/known_hosts", then the library's own file (`TzSSHSession::userKnownHostsFileName`).
    static std::vector<std::string> defaultKnownHostsFiles();

    /// The name the key is looked up and recorded under instead of the host name and port
    /// (OpenSSH's HostKeyAlias; no port goes with it). nullopt: the name connect resolves,
    /// with the session's port ("[name]:port" unless it is 22).
    const std::optional<std::string>& hostKeyAlias() const { return alias_; }
    void setHostKeyAlias(std::optional<std::string> alias) { alias_ = std::move(alias); }

    /// Whether a recorded host is written hashed (`|1|salt|hash`, as OpenSSH's
    /// HashKnownHosts); default false.
    bool hashesNewEntries() const { return hashNew_; }
    void setHashesNewEntries(bool hash) { hashNew_ = hash; }

    /// "<TzSSHHostKeyPolicy check=strict files=~/.ssh/known_hosts,... alias=...>".
    std::string description() const;
    bool operator==(const TzSSHHostKeyPolicy&) const = default;

private:
    HostKeyCheck check_ = HostKeyCheckAskListener;
    std::optional<std::vector<std::string>> files_;
    std::optional<std::string> alias_;
    bool hashNew_ = false;
};

TZSSH_API std::ostream& operator<<(std::ostream& out, const TzSSHHostKeyPolicy& policy);

}  // namespace tzssh
