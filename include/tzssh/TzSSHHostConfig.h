#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <tzssh/Export.h>

namespace tzssh {

/// How the server's host key is to be checked (the StrictHostKeyChecking keyword).
enum StrictHostKeyChecking : std::int32_t {
    StrictHostKeyCheckingYes = 0,        ///< "yes", "true": only a known key passes
    StrictHostKeyCheckingAcceptNew = 1,  ///< "accept-new": an unknown host is recorded, a changed key refused
    StrictHostKeyCheckingNo = 2,         ///< "no", "false", "off"
    StrictHostKeyCheckingAsk = 3,        ///< "ask": the program decides
};

/// The settings a configuration text gives for a host: the Host patterns they apply to, the
/// real host name, the user, the port and the identity files, and the connection settings
/// after them. A plain value: copy it freely, it shares nothing and never blocks. Not
/// synchronised: guard a record that several threads change.
///
/// A null (nullopt) scalar means the text gave no value. The pattern and identity-file lists
/// are never null; a new record has empty lists.
class TZSSH_API TzSSHHostConfig {
public:
    /// Empty pattern and identity-file lists; no host name, user or port.
    TzSSHHostConfig() = default;

    /// One entry per argument of the Host line that made the record, each a whole
    /// comma-separated pattern list ("a,b", "!c").
    const std::vector<std::string>& hostPatterns() const { return hostPatterns_; }
    void setHostPatterns(std::vector<std::string> patterns) { hostPatterns_ = std::move(patterns); }
    /// The real host name to connect to, or nullopt.
    const std::optional<std::string>& hostname() const { return hostname_; }
    void setHostname(std::optional<std::string> hostname) { hostname_ = std::move(hostname); }
    /// The user to log in as, or nullopt.
    const std::optional<std::string>& user() const { return user_; }
    void setUser(std::optional<std::string> user) { user_ = std::move(user); }
    /// The port, or nullopt. The reader stores only 0 to 65535; 0 counts as set.
    const std::optional<long>& port() const { return port_; }
    void setPort(std::optional<long> port) { port_ = port; }
    /// Private-key paths in the order given, a leading tilde already expanded by the reader.
    const std::vector<std::string>& identityFiles() const { return identityFiles_; }
    void setIdentityFiles(std::vector<std::string> files) { identityFiles_ = std::move(files); }

    /// The jump hosts to connect through (ProxyJump): "[user@]host[:port]" hops separated by
    /// commas, first hop first, or "none"; nullopt when the text gives none. See
    /// `TzSSHConfig::proxyJumpHops`.
    const std::optional<std::string>& proxyJump() const { return proxyJump_; }
    void setProxyJump(std::optional<std::string> chain) { proxyJump_ = std::move(chain); }
    /// IdentitiesOnly: true when only the identity files may be used, not other agent keys.
    const std::optional<bool>& identitiesOnly() const { return identitiesOnly_; }
    void setIdentitiesOnly(std::optional<bool> only) { identitiesOnly_ = only; }
    /// UserKnownHostsFile: the known-hosts files, a leading tilde expanded; an empty list
    /// stands for "none"; nullopt when the text names none.
    const std::optional<std::vector<std::string>>& userKnownHostsFiles() const { return userKnownHostsFiles_; }
    void setUserKnownHostsFiles(std::optional<std::vector<std::string>> files) {
        userKnownHostsFiles_ = std::move(files);
    }
    const std::optional<StrictHostKeyChecking>& strictHostKeyChecking() const { return strictHostKeyChecking_; }
    void setStrictHostKeyChecking(std::optional<StrictHostKeyChecking> mode) { strictHostKeyChecking_ = mode; }
    /// ConnectTimeout in seconds; nullopt for none.
    const std::optional<long>& connectTimeout() const { return connectTimeout_; }
    void setConnectTimeout(std::optional<long> seconds) { connectTimeout_ = seconds; }
    /// ServerAliveInterval in seconds (0 sends no keepalives).
    const std::optional<long>& serverAliveInterval() const { return serverAliveInterval_; }
    void setServerAliveInterval(std::optional<long> seconds) { serverAliveInterval_ = seconds; }
    /// ServerAliveCountMax: unanswered keepalives before the server counts as gone.
    const std::optional<long>& serverAliveCountMax() const { return serverAliveCountMax_; }
    void setServerAliveCountMax(std::optional<long> count) { serverAliveCountMax_ = count; }
    /// HostKeyAlias: the name to look the host key up by instead of the host name.
    const std::optional<std::string>& hostKeyAlias() const { return hostKeyAlias_; }
    void setHostKeyAlias(std::optional<std::string> alias) { hostKeyAlias_ = std::move(alias); }

    /// Fills this record from `other`: the pattern and identity-file lists become this
    /// record's entries followed by the other's, without repeats (repeats this record already
    /// held go too); every other field (the known-hosts list as a whole) is taken from
    /// `other` only where this record has none, so the receiver's values win.
    void mergeFrom(const TzSSHHostConfig& other);
    /// `first` followed by `second`, each value kept once at its first place.
    static std::vector<std::string> mergedArray(const std::vector<std::string>& first,
                                                const std::vector<std::string>& second);
    /// The list with every value kept once, at its first place. Exact, case-sensitive
    /// comparison; no path or Unicode normalisation.
    static std::vector<std::string> arrayByRemovingDuplicateElementsFromArray(const std::vector<std::string>& list);

    bool operator==(const TzSSHHostConfig&) const = default;
    /// A one-line text form for logs and test output, e.g.
    /// `<TzSSHHostConfig hostPatterns=(a, b) hostname=x user=(null) port=22 identityFiles=()>`;
    /// the fields after `identityFiles` appear only when set (`... proxyJump=j1,j2>`).
    std::string description() const;

private:
    std::vector<std::string> hostPatterns_;
    std::optional<std::string> hostname_;
    std::optional<std::string> user_;
    std::optional<long> port_;
    std::vector<std::string> identityFiles_;
    std::optional<std::string> proxyJump_;
    std::optional<bool> identitiesOnly_;
    std::optional<std::vector<std::string>> userKnownHostsFiles_;
    std::optional<StrictHostKeyChecking> strictHostKeyChecking_;
    std::optional<long> connectTimeout_;
    std::optional<long> serverAliveInterval_;
    std::optional<long> serverAliveCountMax_;
    std::optional<std::string> hostKeyAlias_;
};

TZSSH_API std::ostream& operator<<(std::ostream& out, const TzSSHHostConfig& config);

}  // namespace tzssh
