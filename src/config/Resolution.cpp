/*
 * Turns the settings that match a host into the final values for a connection, and splits jump
 * chains into hops. resolveHost folds the matching sections of the configurations together, layers
 * them between overrides and defaults, then expands "%" tokens keyword by keyword. The order
 * matters: HostName is expanded first, User next and the path-like values last, since each step
 * supplies tokens to the later ones. The chain parser is also the validity check for ProxyJump,
 * run here on the expanded text.
 */
#include "config/Resolution.h"

#include <unistd.h>

#include <climits>
#include <string_view>

#include "config/Text.h"
#include "logging/Log.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace tzssh {

namespace {

// What the tokens stand for; nullopt where a keyword does not take the token.
struct TokenValues {
    // These depend on the connection and are filled in step by step by resolveHost; one still
    // unset makes its token an error in the keyword being expanded.
    std::optional<std::string> host, originalHost, port, remoteUser, hostKeyAlias;
    std::optional<std::string> localUser, home, uid, localHost, shortLocalHost;

    // Gives nullptr for an unknown letter and a pointer to an empty optional for a token not
    // available yet; expanded rejects both alike. The pointer refers into this object.
    const std::optional<std::string>* find(char token) const {
        switch (token) {
            case 'h': return &host;
            case 'n': return &originalHost;
            case 'p': return &port;
            case 'r': return &remoteUser;
            case 'k': return &hostKeyAlias;
            case 'u': return &localUser;
            case 'd': return &home;
            case 'i': return &uid;
            case 'l': return &localHost;
            case 'L': return &shortLocalHost;
            default: return nullptr;
        }
    }
};

TokenValues localValues() {
    TokenValues values;
    // An unknown user or home becomes an empty string, not nullopt, so %u and %d then expand to
    // nothing instead of making the value fail.
    values.localUser = platform::currentUserName().value_or("");
    values.home = platform::homeDirectory().value_or("");
    values.uid = std::to_string(::getuid());
    // The buffer starts zeroed and gethostname is given one byte less, so the name stays
    // terminated even if it is cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    values.localHost = name;
    // "box.lan" gives "box"; without a dot, find returns npos and the whole name is kept.
    values.shortLocalHost = values.localHost->substr(0, values.localHost->find('.'));
    return values;
}

// The text with its tokens replaced; nullopt (logged) for a token the keyword does not take.
std::optional<std::string> expanded(const std::string& text, const TokenValues& values, const char* keyword) {
    std::string result;
    // A single pass: inserted values are not scanned again, so "%%h" ends as the literal "%h".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        // A "%" at the very end yields '\0', which find does not know, so the text is rejected.
        const char token = i + 1 < text.size() ? text[i + 1] : '\0';
        if (token == '%') {
            result += '%';
        } else if (const auto* value = values.find(token); value && *value) {
            result += **value;
        } else {
            TZ_LOG_ERROR("Unknown token %", std::string(token ? 1 : 0, token), " in ", keyword, " \"", text,
                         "\", the value is ignored");
            return std::nullopt;
        }
        ++i;
    }
    return result;
}

// An entry that fails to expand is dropped alone; the others keep their order.
std::vector<std::string> expandedList(const std::vector<std::string>& list, const TokenValues& values,
                                      const char* keyword) {
    std::vector<std::string> result;
    for (const auto& entry : list) {
        if (auto value = expanded(entry, values, keyword)) result.push_back(std::move(*value));
    }
    return result;
}

std::optional<long> hopPort(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    // Five digits at most keep the sum small, but leading zeros count: "00022" is 22, "000022" is
    // refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    long port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// "%41" escapes and "+" for a space, as in the user part of an ssh:// address.
std::optional<std::string> urlDecoded(std::string_view text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            result += ' ';
        } else if (text[i] == '%') {
            // Both hex digits must be present: "%4" at the end of the text is refused, while "%41"
            // becomes 4 * 16 + 1 = 65, "A".
            if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
            result += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

// One hop: [user@]host[:port] (the user up to the last "@"), or ssh://[user@]host[:port][/].
std::optional<ProxyJumpHop> parseHop(std::string_view entry) {
    ProxyJumpHop hop;
    const bool uri = entry.starts_with("ssh://");
    if (uri) entry.remove_prefix(6);
    // Outside a URI, "a@b@host" gives user "a@b"; in a URI the first "@" ends the user, and one
    // inside the name is written "%40".
    const std::size_t at = uri ? entry.find('@') : entry.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view user = entry.substr(0, at);
        if (uri) user = user.substr(0, user.find(';'));  // connection parameters are not used
        if (user.empty()) return std::nullopt;
        if (uri) {
            auto decoded = urlDecoded(user);
            if (!decoded) return std::nullopt;
            hop.user = std::move(*decoded);
        } else {
            hop.user = std::string(user);
        }
        entry.remove_prefix(at + 1);
    }
    std::string_view rest;
    if (!entry.empty() && entry[0] == '[') {
        const std::size_t close = entry.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Brackets let a host contain colons: "[::1]:2222" gives host "::1" and rest ":2222".
        // Without them the first colon ends the host, so a bare "::1" has an empty host and is
        // refused.
        hop.host = std::string(entry.substr(1, close - 1));
        rest = entry.substr(close + 1);
        if (!rest.empty() && rest[0] != ':' && rest[0] != '/') return std::nullopt;
    } else {
        const std::size_t delimiter = entry.find_first_of(":/");
        hop.host = std::string(entry.substr(0, delimiter));
        if (delimiter != std::string_view::npos) rest = entry.substr(delimiter);
    }
    if (hop.host.empty()) return std::nullopt;
    if (rest.empty()) return hop;
    if (rest[0] == '/' && !uri) return std::nullopt;
    if (rest[0] == ':') {
        rest.remove_prefix(1);
        std::string_view digits = uri ? rest.substr(0, rest.find('/')) : rest;
        // "host:" is accepted and leaves the port unset, as if no colon had been written.
        if (!digits.empty()) {
            hop.port = hopPort(digits);
            if (!hop.port) return std::nullopt;
        }
        rest.remove_prefix(digits.size());
    }
    // An ssh:// address may end in "/", but names no path.
    if (!rest.empty() && rest != "/") return std::nullopt;
    return hop;
}

}  // namespace

std::optional<std::vector<ProxyJumpHop>> TzSSHConfig::proxyJumpHops(const std::string& chain) {
    // An empty list means no jump at all, whereas nullopt means an unusable chain. Only the whole
    // value counts: in "a,none" the second hop is a host called "none".
    if (detail::asciiLowercase(chain) == "none") return std::vector<ProxyJumpHop>{};
    std::vector<ProxyJumpHop> hops;
    for (const std::string_view piece : platform::split(chain, ',')) {
        auto hop = parseHop(piece);
        if (!hop) return std::nullopt;
        hops.push_back(std::move(*hop));
    }
    return hops;
}

namespace detail {

TzSSHHostConfig resolveHost(const std::string& host, const std::vector<TzSSHConfig>& configs,
                            std::int64_t defaultPort, const std::optional<std::string>& defaultUsername,
                            const TzSSHHostConfig& overrides, std::optional<std::string>* ignoredProxyJump) {
    TzSSHHostConfig folded;
    for (const auto& config : configs) {
        if (auto matched = config.hostConfigForHost(host)) folded.mergeFrom(*matched);
    }
    // Tokens are expanded only in what the configurations wrote.
    const bool hostnameWritten = !overrides.hostname() && folded.hostname();
    // Both flags must be taken before the merge, after which a configured value looks the same as
    // an override.
    const bool userWritten = !overrides.user() && folded.user();

    // The merge keeps what is already set, so overrides beat the configurations and the defaults
    // only fill gaps. The defaults also guarantee a hostname and a port, which are dereferenced
    // below; the user may still be missing.
    TzSSHHostConfig resolved = overrides;
    resolved.mergeFrom(folded);
    TzSSHHostConfig defaults;
    defaults.setHostname(host);
    defaults.setPort(static_cast<long>(defaultPort));
    defaults.setUser(defaultUsername);
    resolved.mergeFrom(defaults);

    TokenValues values = localValues();
    values.host = host;
    values.originalHost = host;
    values.port = std::to_string(*resolved.port());
    // Here %h is still the name asked for: for host "db", "%h.lan" becomes "db.lan". %r and %k are
    // not set yet, so using them falls back to the host as given.
    if (hostnameWritten) resolved.setHostname(expanded(*resolved.hostname(), values, "HostName").value_or(host));
    // From here on %h is the resolved name, "db.lan" in that example, while %n remains "db".
    values.host = *resolved.hostname();
    if (userWritten) {
        auto user = expanded(*resolved.user(), values, "User");
        resolved.setUser(user ? user : defaultUsername);
    }

    TokenValues paths = values;
    paths.remoteUser = resolved.user().value_or("");
    // Without an alias, %k is the name asked for, not the resolved hostname.
    paths.hostKeyAlias = resolved.hostKeyAlias().value_or(host);
    // Identity files are kept once each, as the merge keeps them.
    resolved.setIdentityFiles(TzSSHHostConfig::arrayByRemovingDuplicateElementsFromArray(
        expandedList(resolved.identityFiles(), paths, "IdentityFile")));
    // An absent list must stay absent, because a present but empty one is how "none" is stored.
    if (resolved.userKnownHostsFiles()) {
        resolved.setUserKnownHostsFiles(expandedList(*resolved.userKnownHostsFiles(), paths, "UserKnownHostsFile"));
    }
    if (resolved.proxyJump()) {
        TokenValues jump = paths;
        // ProxyJump does not take %k; clearing it makes that token an error here.
        jump.hostKeyAlias.reset();
        auto chain = expanded(*resolved.proxyJump(), jump, "ProxyJump");
        // Parsed again because the reader checked the text before expansion, and a token's value
        // can change how it splits.
        if (chain && !TzSSHConfig::proxyJumpHops(*chain)) {
            TZ_LOG_ERROR("ProxyJump \"", *chain, "\" names no usable jump host, the value is ignored");
            chain.reset();
        }
        // Hands out the unexpanded text, so it has to run before setProxyJump clears it. The
        // caller's variable is left untouched when the chain is usable.
        if (!chain && ignoredProxyJump) *ignoredProxyJump = resolved.proxyJump();
        resolved.setProxyJump(chain);
    }
    return resolved;
}

}  // namespace detail

TzSSHHostConfig TzSSHConfig::resolvedHostConfig(const std::string& host, const std::vector<TzSSHConfig>& configs,
                                                std::int64_t defaultPort,
                                                const std::optional<std::string>& defaultUsername) {
    // With empty overrides, any HostName or User found in the configurations is subject to token
    // expansion.
    return detail::resolveHost(host, configs, defaultPort, defaultUsername, TzSSHHostConfig{});
}

}  // namespace tzssh
