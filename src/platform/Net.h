#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tzssh::platform {

/// Every address of a name (both families) as socket-address bytes, in resolver order and
/// without repeats; nullopt when the name does not resolve.
std::optional<std::vector<std::vector<std::uint8_t>>> resolveHost(const std::string& name);

/// A stream socket of the family, close-on-exec; -1 on failure.
int createStreamSocket(int family);

/// Connects `fd` to the address. 0 connected, -1 error, -2 time-out. A time-out of zero or
/// less leaves the wait to the system. The socket is blocking again afterwards.
int connectWithTimeout(int fd, const std::vector<std::uint8_t>& address, double timeoutSeconds);

/// The address bytes as text ("127.0.0.1", "::1").
std::string addressText(const std::vector<std::uint8_t>& address);

void closeSocket(int fd);

}  // namespace tzssh::platform
