/*
 * Splits the host text at its colons, and the number and shape of the pieces decide which part is
 * the name.
 */
#include "session/HostName.h"

#include "platform/Text.h"

namespace tzssh::detail {

std::optional<std::string> nameToResolve(const std::optional<std::string>& host) {
    if (!host) return std::nullopt;
    const auto pieces = platform::split(*host, ':');
    const std::size_t n = pieces.size();
    // "[::1]:22" splits into "[", "", "1]" and "22": four pieces, the last but one closing the
    // bracket, so the text between the brackets, "::1", is returned.
    if (n >= 4 && !pieces.front().empty() && pieces.front()[0] == '[' && !pieces[n - 2].empty() &&
        pieces[n - 2].back() == ']') {
        return host->substr(1, host->rfind(']') - 1);
    }
    if (n >= 3) return *host;
    return std::string(pieces.front());
}

std::optional<std::string> knownHostsName(const std::optional<std::string>& host) {
    auto name = nameToResolve(host);
    if (name && name->size() >= 2 && name->front() == '[' && name->back() == ']') *name = name->substr(1, name->size() - 2);
    return name;
}

}  // namespace tzssh::detail
