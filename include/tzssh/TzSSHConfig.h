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

namespace detail { struct ConfigAccess; }

/// One hop of a ProxyJump chain.
struct ProxyJumpHop {
    std::optional<std::string> user;  ///< the part before the last "@", nullopt without one
    std::string host;                 ///< brackets of "[::1]" removed
    std::optional<long> port;         ///< 1 to 65535, nullopt without one
    bool operator==(const ProxyJumpHop&) const = default;
};

/// The result of matching a host name against one comma-separated pattern list.
enum PatternListResult : std::int32_t {
    PatternListMatched = 0,     ///< a plain pattern matches and no negated one does
    PatternListExcluded = 1,    ///< a negated pattern matches
    PatternListNotMatched = 2,  ///< no pattern matches
};

/// Client configuration text in the format of OpenSSH's client configuration, read into one
/// record per Host section, in text order, with the keywords HostName, User, Port,
/// IdentityFile, ProxyJump, IdentitiesOnly, UserKnownHostsFile, StrictHostKeyChecking,
/// ConnectTimeout, ServerAliveInterval, ServerAliveCountMax and HostKeyAlias; Include reads
/// further files; every other keyword is passed over.
///
/// A plain value the caller owns. Reading and matching never throw; they block on nothing but
/// file reads (the file of `initWithFile` and included files). Const operations may run on
/// several threads at once. Reading logs only files that Include cannot take (unreadable,
/// nested more than 16 deep, including themselves); matching logs nothing.
///
/// The text format: lines end in LF or CR LF (a lone CR is an ordinary character); a line is
/// trimmed of tabs and Unicode space separators. The first token is the keyword (case does not
/// matter, a double-quoted keyword counts too); it may be joined to its argument by one "=",
/// with optional blanks around it ("Port=2222", "Port = 2222"). A line whose first token
/// begins with "#" is a comment. Arguments are split as ssh splits them: blanks (space, tab)
/// separate them, double or single quotes anywhere enclose text with blanks (`"my key"`,
/// `"al"ice` is alice), and a backslash makes a following quote, backslash or (outside
/// quotes) space literal.
///
/// Sections: Host opens one with each of its non-empty arguments as one pattern list. Match
/// opens one that no host is ever given: its options are passed over until the next Host (the
/// library evaluates no Match criteria). Options before the first Host are ignored. HostName,
/// User, Port and IdentityFile use their first argument and apply to the current section, the
/// last HostName, User or Port of a section counting; the other keywords keep the first value
/// of a section, as in ssh. Include takes one or more paths or glob patterns (matches in byte
/// order, missing files skipped without a word): absolute, "~"-prefixed, or relative to
/// ~/.ssh/; a file included from a text read with `initWithString` takes its own relative
/// paths from its own folder. An included file's lines before its first Host belong to the
/// section the Include stands in, and its sections apply only to hosts that section matches;
/// after the Include the section goes on. Includes nest at most 16 deep.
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
    /// (no tilde expansion). Relative Include paths, here and in every file it includes, are
    /// taken from ~/.ssh/, as ssh takes them for a user's configuration.
    static std::optional<TzSSHConfig> initWithFile(const std::string& path);
    /// nullopt for a null text only; a text without Host sections gives an empty list.
    /// Relative Include paths of the text are taken from ~/.ssh/, those of an included file
    /// from that file's folder.
    static std::optional<TzSSHConfig> initWithString(const std::optional<std::string>& text);

    /// The records of the Host sections, in text order, included files' sections where their
    /// Include stands.
    const std::vector<TzSSHHostConfig>& hostConfigs() const { return hostConfigs_; }
    /// Replaces the records; they apply to the hosts their own patterns match (what Include
    /// inside a section restricted is forgotten).
    void setHostConfigs(std::vector<TzSSHHostConfig> configs) {
        hostConfigs_ = std::move(configs);
        scopes_.clear();
    }

    /// A new record folded with `mergeFrom` from every section that matches `host`, in text
    /// order (so the first section that sets a host name, user or port decides it; patterns
    /// and identity files of all of them are collected without repeats); nullopt when no
    /// section matches. A section matches when one of its pattern lists matches and none
    /// excludes the host (and, for a section from a file included inside another section,
    /// that section matches as well). The records of this configuration are left unchanged;
    /// values are as written, tokens such as %h unexpanded (see `resolvedHostConfig`).
    std::optional<TzSSHHostConfig> hostConfigForHost(const std::string& host) const;

    /// The record the configured session initialiser `TzSSHSession::create(host, configs,
    /// defaultPort, defaultUsername)` keeps: the `hostConfigForHost` results of `configs`
    /// merged in list order, then the defaults for what none sets (host name `host`, port,
    /// user), then the tokens expanded as ssh expands them:
    /// - HostName: %h and %n (the name given), %p, %u, %d, %i, %l, %L, %%;
    /// - User: the same, %h being the host name;
    /// - IdentityFile, UserKnownHostsFile: these and %r, and %k (HostKeyAlias, else the name);
    /// - ProxyJump: %h, %n, %p, %r, %u, %d, %i, %l, %L, %%.
    /// %h is the host name, %n the name given, %p the port, %r the user (empty when null), %u
    /// the local user, %d the local home directory ($HOME, else the password database), %i the
    /// local user id, %l the local host name, %L its first label. A value with an unknown token
    /// is logged and ignored (the name given, the default user, no entry, no jump). The
    /// default host name and user are taken as they are. Blocks on nothing; logs only those.
    static TzSSHHostConfig resolvedHostConfig(const std::string& host, const std::vector<TzSSHConfig>& configs,
                                              std::int64_t defaultPort,
                                              const std::optional<std::string>& defaultUsername);

    /// The hops of a ProxyJump chain: "[user@]host[:port]" or "ssh://[user@]host[:port]"
    /// entries separated by commas, first hop first ("[::1]:2222" for an IPv6 address). An
    /// empty list for "none" (any letter case); nullopt when an entry has no host, an empty
    /// user, or a port that is not a number from 1 to 65535.
    static std::optional<std::vector<ProxyJumpHop>> proxyJumpHops(const std::string& chain);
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

    /// The records of `text` (Include lines passed over), or nullopt for a null text.
    static std::optional<std::vector<TzSSHHostConfig>> arrayFromString(const std::optional<std::string>& text);
    /// Applies one line (without its line end) to the list being built. A Match line appends
    /// a record without patterns, which no host matches, to keep the options after it; the
    /// readers drop such records at the end. Include lines are passed over here.
    static void parseLine(const std::string& line, std::vector<TzSSHHostConfig>& list);
    /// Appends a record with the non-empty arguments of `arguments` as patterns, if there is
    /// one; a quote left open ends them.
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
    /// receives the text after the token; otherwise it is left alone. This is how a line's
    /// keyword is found; arguments are split as the class comment says.
    static std::optional<Range> rangeOfFirstTokenInString(const std::string& text, std::string* suffix);

    bool operator==(const TzSSHConfig&) const = default;

private:
    friend struct detail::ConfigAccess;
    std::vector<TzSSHHostConfig> hostConfigs_;
    // Per record, the pattern lists of the sections its Include stood in (all must match);
    // empty when no record has any.
    std::vector<std::vector<std::vector<std::string>>> scopes_;
};

}  // namespace tzssh
