#pragma once

// How a session's host text yields the name that is resolved and looked up.

#include <cstdint>
#include <optional>
#include <string>

#include <tzssh/TzSSHSession.h>

namespace tzssh::detail {

/// The name that connect resolves out of a host text: "alpha:2200" gives "alpha",
/// "[2001:db8::7]:22" gives "2001:db8::7", a bare IPv6 address stays whole. "[::1]" (three
/// pieces, no port) is kept with its brackets. nullopt without a host text.
std::optional<std::string> nameToResolve(const std::optional<std::string>& host);

/// The name known-hosts entries are stored under: `nameToResolve` without brackets ("[::1]"
/// gives "::1").
std::optional<std::string> knownHostsName(const std::optional<std::string>& host);

/// `TzSSHSession::URLForHost`, telling a port of only digits that no long holds (the text
/// then gives no URL) from a text that is no URL at all.
std::optional<SSHURL> parseHostUrl(const std::string& host, bool* portOutOfRange = nullptr);

/// `TzSSHSession::hostIPAddresses`, with the reason (the resolver's text) when it gives null.
std::optional<std::vector<std::vector<std::uint8_t>>> hostAddresses(const TzSSHSession& session,
                                                                    std::string* failure);

}  // namespace tzssh::detail
