#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <tzssh/Export.h>

namespace tzssh {

/// The settings a configuration text gives for a host: the Host patterns they apply to, the
/// real host name, the user, the port and the identity files. A plain value.
class TZSSH_API TzSSHHostConfig {
public:
    TzSSHHostConfig() = default;

    const std::vector<std::string>& hostPatterns() const { return hostPatterns_; }
    void setHostPatterns(std::vector<std::string> patterns) { hostPatterns_ = std::move(patterns); }
    const std::optional<std::string>& hostname() const { return hostname_; }
    void setHostname(std::optional<std::string> hostname) { hostname_ = std::move(hostname); }
    const std::optional<std::string>& user() const { return user_; }
    void setUser(std::optional<std::string> user) { user_ = std::move(user); }
    const std::optional<long>& port() const { return port_; }
    void setPort(std::optional<long> port) { port_ = port; }
    const std::vector<std::string>& identityFiles() const { return identityFiles_; }
    void setIdentityFiles(std::vector<std::string> files) { identityFiles_ = std::move(files); }

    /// Fills this record from `other`: lists merged without repeats, scalars only where unset.
    void mergeFrom(const TzSSHHostConfig& other);
    /// `first` followed by `second`, each value kept once at its first place.
    static std::vector<std::string> mergedArray(const std::vector<std::string>& first,
                                                const std::vector<std::string>& second);
    static std::vector<std::string> arrayByRemovingDuplicateElementsFromArray(const std::vector<std::string>& list);

    bool operator==(const TzSSHHostConfig&) const = default;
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
