#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tzssh/Export.h>
#include <tzssh/TzSSHHostConfig.h>

namespace tzssh {

/// The result of matching a host name against one comma-separated pattern list.
enum PatternListResult : std::int32_t {
    PatternListMatched = 0,
    PatternListExcluded = 1,
    PatternListNotMatched = 2,
};

/// Client configuration text (the Host, HostName, User, Port and IdentityFile subset of the
/// OpenSSH client format) read into one record per Host section. Never logs.
class TZSSH_API TzSSHConfig {
public:
    /// A range inside a string: start index and length (in bytes of the UTF-8 text).
    struct Range {
        std::size_t location = 0;
        std::size_t length = 0;
        bool operator==(const Range&) const = default;
    };

    TzSSHConfig() = default;
    /// nullopt when the file cannot be read or is not valid UTF-8.
    static std::optional<TzSSHConfig> configFromFile(const std::string& path);
    static std::optional<TzSSHConfig> initWithFile(const std::string& path);
    /// nullopt for a null text.
    static std::optional<TzSSHConfig> initWithString(const std::optional<std::string>& text);

    const std::vector<TzSSHHostConfig>& hostConfigs() const { return hostConfigs_; }
    void setHostConfigs(std::vector<TzSSHHostConfig> configs) { hostConfigs_ = std::move(configs); }

    /// A new record folded from every matching section in text order, nullopt when none matches.
    std::optional<TzSSHHostConfig> hostConfigForHost(const std::string& host) const;
    static PatternListResult hostMatchesPatternList(const std::string& host, const std::string& patternList);
    static bool hostMatchesSubpattern(const std::string& host, const std::string& pattern);

    // The reader's building blocks, public so they can be tested and reused.
    static std::optional<std::vector<TzSSHHostConfig>> arrayFromString(const std::optional<std::string>& text);
    static void parseLine(const std::string& line, std::vector<TzSSHHostConfig>& list);
    static void parseHostWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list);
    static void parseHostNameWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list);
    static void parseUserWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list);
    static void parsePortWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list);
    static void parseIdentityFileWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list);
    static std::optional<Range> rangeOfQuotedSubstringInString(const std::string& text, std::size_t index);
    static Range rangeInStringFromLocationUntilBlankOrEnd(const std::string& text, std::size_t location);
    static std::optional<Range> rangeOfFirstTokenInString(const std::string& text, std::string* suffix);

    bool operator==(const TzSSHConfig&) const = default;

private:
    std::vector<TzSSHHostConfig> hostConfigs_;
};

}  // namespace tzssh
