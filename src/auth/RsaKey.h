#pragma once

// An RSA private key read from a key text (PEM through OpenSSL, or OpenSSH's own format), and
// the SHA-2 signatures that current servers ask for.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tzssh::auth {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

enum class RsaHash { Sha512, Sha256 };

/// The algorithm name of a signature made with `hash`: "rsa-sha2-512" or "rsa-sha2-256".
std::string_view rsaAlgorithmName(RsaHash hash);

class RsaPrivateKey {
public:
    explicit RsaPrivateKey(PkeyPtr key) : key_(std::move(key)) {}
    /// The public key blob: `typeName`, e, n (the type name is "ssh-rsa" in a standard blob).
    std::vector<std::uint8_t> publicBlob(std::string_view typeName = "ssh-rsa") const;
    /// The PKCS#1 v1.5 signature of `data`, as long as the modulus; nullopt if OpenSSL fails.
    std::optional<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> data, RsaHash hash) const;

private:
    PkeyPtr key_;
};

enum class KeyTextKind {
    Rsa,              // `key` is set
    OtherType,        // a key of another type: libssh2 handles it
    WrongPassphrase,  // encrypted, and the passphrase does not open it
    Unreadable,       // not a key text we read (libssh2 may still)
};

struct KeyTextResult {
    KeyTextKind kind = KeyTextKind::Unreadable;
    std::unique_ptr<RsaPrivateKey> key;
};

/// Reads a private key text. Only RSA keys are opened; another type is reported as soon as it
/// is known, without decrypting anything.
KeyTextResult readRsaPrivateKey(std::string_view text, std::string_view passphrase);

/// Whether a private key text holds an RSA key, when that shows without opening it (OpenSSH's
/// format keeps the public key in the clear, PEM names RSA and EC keys in its header);
/// nullopt when only opening the key would tell.
std::optional<bool> isRsaKeyText(std::string_view text);

/// The blob of a "type base64 [comment]" public key line; nullopt when malformed.
std::optional<std::vector<std::uint8_t>> publicKeyBlob(std::string_view line);

}  // namespace tzssh::auth
