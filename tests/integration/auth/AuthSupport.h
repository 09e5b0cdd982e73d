#pragma once

// Helpers shared by the login tests: a real ssh-agent, environment overrides, key texts.

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "support/TestAgent.h"
#include "support/TestUtil.h"

namespace tzssh::test {

/// The local TCP port of a connected socket (to find one connection in a server's log).
inline int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

/// "SHA256:..." of a key file, as sshd logs it.
inline std::string keyFingerprint(const std::string& keyPath) {
    auto result = runCommand("/usr/bin/ssh-keygen -l -E sha256 -f " + shellQuote(keyPath) + " 2>&1");
    auto start = result.output.find("SHA256:");
    if (start == std::string::npos) return {};
    return result.output.substr(start, result.output.find(' ', start) - start);
}

inline std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

}  // namespace tzssh::test
