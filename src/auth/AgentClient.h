#pragma once

// A small client of the ssh-agent protocol: the identities and signatures with the flags that
// ask for rsa-sha2 signatures, which libssh2 1.10's agent code cannot send.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileDescriptor.h"

namespace tzssh::auth {

inline constexpr std::uint32_t kAgentRsaSha2_256 = 2;
inline constexpr std::uint32_t kAgentRsaSha2_512 = 4;

class AgentClient {
public:
    /// Every request waits at most this long for the agent by default (one that asks its user
    /// to confirm a signature takes a while).
    static constexpr double kRequestTimeoutSeconds = 60;

    explicit AgentClient(double timeoutSeconds = kRequestTimeoutSeconds) : timeoutSeconds_(timeoutSeconds) {}

    struct Identity {
        std::vector<std::uint8_t> blob;
        std::string comment;
    };

    /// Connects to the agent's socket; false when there is none to connect to.
    bool connect(const std::string& socketPath);
    bool connected() const { return fd_.valid(); }
    std::optional<std::vector<Identity>> identities();
    /// The signature of `data` by the key of `keyBlob`: the agent's signature blob (algorithm
    /// name and bytes); nullopt when the agent refuses or does not answer in time.
    std::optional<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> keyBlob,
                                                  std::span<const std::uint8_t> data, std::uint32_t flags);

private:
    std::optional<std::vector<std::uint8_t>> request(const std::vector<std::uint8_t>& message);

    double timeoutSeconds_;
    core::FileDescriptor fd_;
};

/// The raw signature inside a signature blob, when the blob is of `algorithm`.
std::optional<std::vector<std::uint8_t>> unwrapSignature(std::span<const std::uint8_t> blob, std::string_view algorithm);

}  // namespace tzssh::auth
