#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <tzssh/Export.h>

namespace tzssh {

/// The settings a configuration text gives for a host: the Host patterns they apply to, the
/// real host name, the user, the port and the identity files. A plain value: copy it freely,
/// it shares nothing and never blocks. Not synchronised: guard a record that several threads
/// change.
///
/// A null (nullopt) scalar means the text gave no value. The lists are never null; a new
/// record has empty lists.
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

    /// Fills this record from `other`: the pattern and identity-file lists become this
    /// record's entries followed by the other's, without repeats (repeats this record already
    /// held go too); host name, user and port are taken from `other` only where this record
    /// has none, so the receiver's values win.
    void mergeFrom(const TzSSHHostConfig& other);
    /// `first` followed by `second`, each value kept once at its first place.
    static std::vector<std::string> mergedArray(const std::vector<std::string>& first,
                                                const std::vector<std::string>& second);
    /// The list with every value kept once, at its first place. Exact, case-sensitive
    /// comparison; no path or Unicode normalisation.
    static std::vector<std::string> arrayByRemovingDuplicateElementsFromArray(const std::vector<std::string>& list);

    bool operator==(const TzSSHHostConfig&) const = default;
    /// A one-line text form for logs and test output, e.g.
    /// `<TzSSHHostConfig hostPatterns=(a, b) hostname=x user=(null) port=22 identityFiles=()>`.
    std::string description() const;

private:
    std::vector<std::string> hostPatterns_;
    std::optional<std::string> hostname_;
    std::optional<std::string> user_;
    std::optional<long> port_;
    std::vector<std::string> identityFiles_;
};

TZSSH_API std::ostream& operator<<(std::ostream& out, const TzSSHHostConfig& config);

}  // namespace tzssh
