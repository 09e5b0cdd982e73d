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
    PatternListMatched = 0,     ///< a plain pattern matches and no negated one does
    PatternListExcluded = 1,    ///< a negated pattern matches
    PatternListNotMatched = 2,  ///< no pattern matches
};

/// Client configuration text (the Host, HostName, User, Port and IdentityFile subset of the
/// OpenSSH client format) read into one record per Host section, in text order.
///
/// A plain value the caller owns. Reading and matching never block on anything but the file
/// read of `initWithFile`, never log and never throw. Const operations may run on several
/// threads at once.
///
/// The text format: lines end in LF or CR LF (a lone CR is an ordinary character); a line is
/// trimmed of tabs and Unicode space separators; its tokens are runs of non-blanks (space,
/// tab) or a text between two double quotes. The first token is the keyword (case does not
/// matter); a keyword may also be joined to its argument by one "=", with optional blanks
/// around it ("Port=2222", "Port = 2222"). A line whose first token begins with "#" is a
/// comment. Host opens a section with each of its non-empty tokens as one pattern list;
/// HostName, User, Port and IdentityFile use their first token and apply to the last section;
/// every other keyword is passed over.
///
/// A configured session, connected to the settings of a Host alias:
/// @code
/// auto config = tzssh::TzSSHConfig::initWithString(
///     "Host build\n  HostName build.example.org\n  Port 2222\n  User alice\n"
///     "  IdentityFile ~/.ssh/id_ed25519\n");
/// auto session = tzssh::TzSSHSession::create("build", {*config}, 22, std::nullopt);
/// // session->host() == "build.example.org", port() == 2222, username() == "alice"
/// session->connect();
/// session->authenticateByPublicKey(std::nullopt, session->hostConfig()->identityFiles().at(0), std::nullopt);
/// @endcode
class TZSSH_API TzSSHConfig {
public:
    /// A range inside a string: start index and length, in bytes of the UTF-8 text.
    struct Range {
        std::size_t location = 0;
        std::size_t length = 0;
        bool operator==(const Range&) const = default;
    };

    /// An empty configuration (no sections).
    TzSSHConfig() = default;
    /// Same as `initWithFile(path)`.
    static std::optional<TzSSHConfig> configFromFile(const std::string& path);
    /// Reads the whole file (blocking) as UTF-8 text; a leading byte-order mark is dropped.
    /// nullopt when the file cannot be read or is not valid UTF-8. The path is used as given
    /// (no tilde expansion).
    static std::optional<TzSSHConfig> initWithFile(const std::string& path);
    /// nullopt for a null text only; a text without Host sections gives an empty list.
    static std::optional<TzSSHConfig> initWithString(const std::optional<std::string>& text);

    /// The records of the text's Host sections, in text order.
    const std::vector<TzSSHHostConfig>& hostConfigs() const { return hostConfigs_; }
    void setHostConfigs(std::vector<TzSSHHostConfig> configs) { hostConfigs_ = std::move(configs); }

    /// A new record folded with `mergeFrom` from every section that matches `host`, in text
    /// order (so the first section that sets a host name, user or port decides it; patterns
    /// and identity files of all of them are collected without repeats); nullopt when no
    /// section matches. A section matches when one of its pattern lists matches and none
    /// excludes the host. The records of this configuration are left unchanged.
    std::optional<TzSSHHostConfig> hostConfigForHost(const std::string& host) const;
    /// Matches `host` against one comma-separated list (no trimming around commas; empty
    /// patterns kept). Patterns and the host name are compared in Unicode simple lower case
    /// (whatever the process locale);
    /// a pattern starting with "!" is negated, and a matching negated pattern excludes the
    /// host wherever it stands.
    static PatternListResult hostMatchesPatternList(const std::string& host, const std::string& patternList);
    /// Matches `host` against one pattern without "!", exactly (case-sensitive): "*" is any
    /// run of characters, "?" one character (a UTF-8 code point). A "*" followed by "*" or "?"
    /// needs at least one more character, so "a**" does not match "a".
    static bool hostMatchesSubpattern(const std::string& host, const std::string& pattern);

    // The reader's building blocks, public so that they can be tested and reused. The parse
    // operations change `list` in place.

    /// The records of `text`, or nullopt for a null text.
    static std::optional<std::vector<TzSSHHostConfig>> arrayFromString(const std::optional<std::string>& text);
    /// Applies one line (without its line end) to the list being built.
    static void parseLine(const std::string& line, std::vector<TzSSHHostConfig>& list);
    /// Appends a record with the non-empty tokens of `arguments` as patterns, if there is one.
    static void parseHostWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list);
    /// Sets the last record's host name to the first token (the last such line wins).
    static void parseHostNameWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list);
    /// Sets the last record's user to the first token.
    static void parseUserWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list);
    /// Sets the last record's port to the first token's integer value modulo 65536; a
    /// negative value changes nothing.
    static void parsePortWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list);
    /// Appends the first token, a leading tilde expanded, to the last record's identity files.
    static void parseIdentityFileWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list);
    /// The blank characters that separate tokens: space and horizontal tab.
    static std::string_view blanksCharacterSet();
    /// The range strictly between the quote at `index` and the next quote after it; nullopt
    /// when no closing quote follows.
    static std::optional<Range> rangeOfQuotedSubstringInString(const std::string& text, std::size_t index);
    /// From `location` up to the first blank at or after it, or to the end of the text.
    static Range rangeInStringFromLocationUntilBlankOrEnd(const std::string& text, std::size_t location);
    /// The range of the first token of `text` (without its quotes), nullopt when there is
    /// none or its quote is not closed. When `suffix` is given and a token is found, it
    /// receives the text after the token; otherwise it is left alone.
    static std::optional<Range> rangeOfFirstTokenInString(const std::string& text, std::string* suffix);

    bool operator==(const TzSSHConfig&) const = default;

private:
    std::vector<TzSSHHostConfig> hostConfigs_;
};

}  // namespace tzssh
