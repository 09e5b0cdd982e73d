/*
 * Turns host text into a URL with host and port, and a session's host into raw address bytes.
 * Parsing leans on uriparser after the text is put into a form it accepts; resolution takes its
 * name from nameToResolve.
 */
#include <tzssh/TzSSHSession.h>

#include <uriparser/Uri.h>

#include <cerrno>
#include <cstdlib>

#include "logging/Log.h"
#include "platform/Net.h"
#include "platform/Text.h"
#include "session/HostName.h"

namespace tzssh {

namespace {

// An absent URI component has null ends and becomes an empty string.
std::string rangeText(const UriTextRangeA& range) {
    if (!range.first || !range.afterLast) return {};
    return std::string(range.first, range.afterLast);
}

}  // namespace

std::optional<SSHURL> detail::parseHostUrl(const std::string& host, bool* portOutOfRange) {
    if (portOutOfRange) *portOutOfRange = false;
    std::string text = host;
    // A bare IPv6 address needs brackets to be a valid URI host: "2001:db8::7" has four pieces and
    // is wrapped, "alpha:2200" has two and is not.
    if (platform::split(host, ':').size() >= 3 && (host.empty() || host[0] != '[')) text = "[" + host + "]";
    text = "ssh://" + text;

    UriUriA uri;
    const char* errorPos = nullptr;
    // The whole text, not up to a NUL: "a\0b" must not parse as "a".
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos) != URI_SUCCESS)
        return std::nullopt;
    SSHURL url;
    url.text = text;
    url.host = rangeText(uri.hostText);
    const std::string port = rangeText(uri.portText);
    uriFreeUriMembersA(&uri);
    if (!port.empty()) {
        // strtol leaves errno alone on success, so an old ERANGE would look like an overflow.
        errno = 0;
        char* end = nullptr;
        long value = std::strtol(port.c_str(), &end, 10);
        if (*end != '\0') return std::nullopt;
        if (errno == ERANGE) {
            if (portOutOfRange) *portOutOfRange = true;
            return std::nullopt;
        }
        // Only the limits of long are enforced here: 70000 passes, and callers must check the
        // range they need.
        url.port = value;
    }
    return url;
}

std::optional<SSHURL> TzSSHSession::URLForHost(const std::string& host) { return detail::parseHostUrl(host); }

std::optional<std::vector<std::vector<std::uint8_t>>> TzSSHSession::hostIPAddresses() const {
    return detail::hostAddresses(*this, nullptr);
}

std::optional<std::vector<std::vector<std::uint8_t>>> detail::hostAddresses(const TzSSHSession& session,
                                                                            std::string* failure) {
    const std::optional<std::string> host = session.host();
    if (!host) {
        TZ_LOG_ERROR("Error allocating CFHost for ", host);
        if (failure) *failure = "The session has no host";
        return std::nullopt;
    }
    // Dereferencing holds because nameToResolve gives nullopt only without a host, which has been
    // ruled out.
    const std::string name = *detail::nameToResolve(host);
    TZ_LOG_VERBOSE("Start ", name, " resolution");
    auto addresses = platform::resolve(name, {}, failure);
    if (!addresses) {
        TZ_LOG_ERROR("Unable to resolve host ", name);
        return std::nullopt;
    }
    std::vector<std::vector<std::uint8_t>> bytes;
    bytes.reserve(addresses->size());
    for (const auto& address : *addresses) bytes.push_back(address.bytes());
    return bytes;
}

}  // namespace tzssh
