#include <tzssh/TzSSHSession.h>

#include <uriparser/Uri.h>

#include <cerrno>
#include <cstdlib>

#include "logging/Log.h"
#include "platform/Net.h"

namespace tzssh {

namespace {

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

std::string rangeText(const UriTextRangeA& range) {
    if (!range.first || !range.afterLast) return {};
    return std::string(range.first, range.afterLast);
}

}  // namespace

std::optional<SSHURL> TzSSHSession::URLForHost(const std::string& host) {
    std::string text = host;
    if (splitAtColons(host).size() >= 3 && (host.empty() || host[0] != '[')) text = "[" + host + "]";
    text = "ssh://" + text;

    UriUriA uri;
    const char* errorPos = nullptr;
    if (uriParseSingleUriA(&uri, text.c_str(), &errorPos) != URI_SUCCESS) return std::nullopt;
    SSHURL url;
    url.text = text;
    url.host = rangeText(uri.hostText);
    const std::string port = rangeText(uri.portText);
    uriFreeUriMembersA(&uri);
    if (!port.empty()) {
        errno = 0;
        char* end = nullptr;
        long value = std::strtol(port.c_str(), &end, 10);
        if (errno == ERANGE || *end != '\0') return std::nullopt;
        url.port = value;
    }
    return url;
}

std::optional<std::vector<std::vector<std::uint8_t>>> TzSSHSession::hostIPAddresses() const {
    const std::optional<std::string> host = this->host();
    if (!host) {
        TZ_LOG_ERROR("Error allocating CFHost for ", host);
        return std::nullopt;
    }
    const auto pieces = splitAtColons(*host);
    std::string name = pieces.front();
    const std::size_t n = pieces.size();
    if (n >= 4 && !pieces.front().empty() && pieces.front()[0] == '[' && !pieces[n - 2].empty() &&
        pieces[n - 2].back() == ']') {
        name = host->substr(1, host->rfind(']') - 1);
    } else if (n >= 3) {
        name = *host;
    }
    TZ_LOG_VERBOSE("Start ", name, " resolution");
    auto addresses = platform::resolveHost(name);
    if (!addresses) TZ_LOG_ERROR("Unable to resolve host ", name);
    return addresses;
}

}  // namespace tzssh
