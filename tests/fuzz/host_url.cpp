// Host text and URL form: the input is one host text. Only the parsing entry points run
// (URLForHost and the host/user initialiser); nothing resolves or connects.
//
// Oracles: the URL text is the host text, bracketed when it is a bare IPv6 address; a parsed
// host and port written back as a host text parse to the same host and port; a plain name
// with an optional numeric port always parses to exactly that; the session takes the URL's
// host and its port, 22 without one; a port beyond 32 bits gives no host.

#include <tzssh/TzSSHSession.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"

namespace {

using tzssh::TzSSHSession;

bool isBareIpv6(const std::string& text) {
    return std::count(text.begin(), text.end(), ':') >= 2 && (text.empty() || text[0] != '[');
}

// Unreserved characters and sub-delimiters: what a registered name may hold unescaped.
bool isPlainNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

void checkSession(const std::string& text, const std::optional<tzssh::SSHURL>& url) {
    for (const auto& user : {std::optional<std::string>("fuzz"), std::optional<std::string>()}) {
        auto session = TzSSHSession::create(text, user);
        FUZZ_CHECK(session != nullptr);
        FUZZ_CHECK(session->username() == user);
        FUZZ_CHECK(!session->isConnected());
        // A port that 32 bits cannot hold leaves the session without a host.
        if (!url || (url->port && *url->port > INT32_MAX)) {
            FUZZ_CHECK(!session->host().has_value());
            FUZZ_CHECK(session->port() == 22);
            continue;
        }
        FUZZ_CHECK(session->host() == url->host);
        const long port = url->port ? *url->port : 22;
        FUZZ_CHECK(session->port() == port);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::asText(data, size));
    const auto url = TzSSHSession::URLForHost(text);
    checkSession(text, url);

    // A URL cannot hold a NUL character: such a text must not parse as a shorter one.
    if (text.find('\0') != std::string::npos) FUZZ_CHECK(!url.has_value());

    // A plain name, optionally with a colon and up to nine digits, is always that host and port.
    const auto [name, port] = fuzz::splitOnce(text, ':');
    const bool plainName = std::all_of(name.begin(), name.end(), isPlainNameCharacter);
    const bool plainPort = !port || (port->size() <= 9 && std::all_of(port->begin(), port->end(), [](char c) {
                                         return c >= '0' && c <= '9';
                                     }));
    if (plainName && plainPort) {
        FUZZ_CHECK(url.has_value());
        FUZZ_CHECK(url->host == name);
        if (port && !port->empty()) {
            FUZZ_CHECK(url->port == std::stol(std::string(*port)));
        } else {
            FUZZ_CHECK(!url->port.has_value());
        }
    }

    if (!url) return 0;
    FUZZ_CHECK(url->text == "ssh://" + (isBareIpv6(text) ? "[" + text + "]" : text));
    FUZZ_CHECK(url->host.find('\0') == std::string::npos);
    FUZZ_CHECK(url->text.find(url->host) != std::string::npos);
    if (url->port) FUZZ_CHECK(*url->port >= 0);

    // Written back as a host text, the parsed host and port parse to themselves.
    std::string again = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    if (url->port) again += ":" + std::to_string(*url->port);
    const auto reparsed = TzSSHSession::URLForHost(again);
    FUZZ_CHECK(reparsed.has_value());
    FUZZ_CHECK(reparsed->host == url->host);
    FUZZ_CHECK(reparsed->port == url->port);
    return 0;
}
