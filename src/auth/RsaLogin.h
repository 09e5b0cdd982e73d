#pragma once

// Public key logins that offer RSA keys with rsa-sha2-512 and rsa-sha2-256 signatures, which
// libssh2 1.10 cannot make (it signs RSA with SHA-1, "ssh-rsa", which current OpenSSH refuses).
//
// libssh2_userauth_publickey sends the first string of the key blob it is given as the
// algorithm name and the blob unchanged. OpenSSH takes a blob typed "rsa-sha2-512" for an RSA
// key, since it reads the key type through the same table as the algorithm name; other servers
// do not, so the SHA-2 attempts are only made where the banner says OpenSSH 7.2 or later. Each
// refused attempt counts against the server's MaxAuthTries.

#include <libssh2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/AgentClient.h"

namespace tzssh::auth {

/// libssh2's own login for the same key: run for keys of other types, after the SHA-2
/// attempts were refused, and where those cannot be made. Returns libssh2's code.
using PlainLogin = std::function<int()>;

/// The warning when an RSA key could only be offered as "ssh-rsa" and was refused.
inline constexpr const char* kRsaRefusedLine =
    "RSA key refused; the server may require rsa-sha2 and this server offered no fallback";

/// True when a server banner ("SSH-2.0-OpenSSH_9.2p1 ...") names OpenSSH 7.2 or later.
bool bannerTakesRsaSha2Blob(std::string_view banner);

/// A login with a private key text (and the caller's public key text, if any). Returns 0 or
/// libssh2's error code; an RSA key whose passphrase is wrong gives LIBSSH2_ERROR_FILE with
/// that reason as the session's last error, without anything sent.
int logInWithKeyText(LIBSSH2_SESSION* session, const std::string& user, std::string_view privateKey,
                     std::string_view passphrase, const std::optional<std::string>& publicKey,
                     const PlainLogin& plain);

/// The same with key files; a file this cannot read is left to `plain`.
int logInWithKeyFile(LIBSSH2_SESSION* session, const std::string& user, const std::string& privateKeyPath,
                     std::string_view passphrase, const std::optional<std::string>& publicKeyPath,
                     const PlainLogin& plain);

/// The agent's socket for the signatures, connected on first use by an RSA identity and closed
/// with this object.
class AgentSigner {
public:
    explicit AgentSigner(std::string socketPath) : socketPath_(std::move(socketPath)) {}
    std::optional<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> keyBlob,
                                                  std::span<const std::uint8_t> data, std::uint32_t flags);

private:
    std::string socketPath_;
    AgentClient client_;
    bool tried_ = false;
};

/// A login with one agent identity (its public key blob).
int logInWithAgentIdentity(LIBSSH2_SESSION* session, const std::string& user, std::span<const std::uint8_t> identityBlob,
                           AgentSigner& agent, const PlainLogin& plain);

/// The agent socket libssh2 uses for `agent`: its identity path when set, else $SSH_AUTH_SOCK.
std::string agentSocketPath(LIBSSH2_AGENT* agent);

}  // namespace tzssh::auth
