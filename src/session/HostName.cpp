#include "session/HostName.h"

namespace tzssh::detail {

std::vector<std::string> splitAtColons(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = text.find(':', start);
        pieces.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) return pieces;
        start = colon + 1;
    }
}

std::optional<std::string> nameToResolve(const std::optional<std::string>& host) {
    if (!host) return std::nullopt;
    const auto pieces = splitAtColons(*host);
    const std::size_t n = pieces.size();
    if (n >= 4 && !pieces.front().empty() && pieces.front()[0] == '[' && !pieces[n - 2].empty() &&
        pieces[n - 2].back() == ']') {
        return host->substr(1, host->rfind(']') - 1);
    }
    if (n >= 3) return *host;
    return pieces.front();
}

}  // namespace tzssh::detail
