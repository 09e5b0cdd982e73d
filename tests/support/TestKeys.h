#pragma once

#include <string>
#include <vector>

namespace tzssh::test {

/// Passphrase of the fixtures' passphrase-protected client keys (test data, not a secret).
inline constexpr const char* kKeyPassphrase = "tzssh fixture passphrase";

/// Writes a new OpenSSH key pair (`path` and `path`.pub) with ssh-keygen and registers the
/// private key as a secret. `type`: "ed25519", "ecdsa" (P-256) or "rsa" (2048 bits).
void generateKeyPair(const std::string& type, const std::string& path, const std::string& passphrase = "",
                     const std::string& comment = "client");

/// The "type base64" text of a public key file (the comment left out).
std::string publicKeyText(const std::string& publicKeyPath);

/// The client keys a server fixture authorises, in its folder: for each type an unprotected
/// key ("id_<type>") and one protected by kKeyPassphrase ("id_<type>_pass"), and one key that
/// no server authorises ("id_unauthorized"). Every private key is registered as a secret.
class ClientKeys {
public:
    ClientKeys(std::string dir, std::vector<std::string> types);
    /// The private key path; the public key is the same path with ".pub".
    std::string key(const std::string& type, bool withPassphrase = false) const;
    std::string unauthorized() const { return dir_ + "/id_unauthorized"; }
    /// The authorized_keys text of every key but the unauthorised one.
    const std::string& authorizedKeys() const { return authorized_; }
    const std::vector<std::string>& types() const { return types_; }

private:
    std::string dir_;
    std::vector<std::string> types_;
    std::string authorized_;
};

}  // namespace tzssh::test
