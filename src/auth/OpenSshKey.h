#pragma once

// OpenSSH's own private key format ("BEGIN OPENSSH PRIVATE KEY"): the framing, the public key
// kept in the clear, and the decryption of the private part.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/Secret.h"
#include "auth/Wire.h"

namespace tzssh::auth {

struct OpenSshKeyFile {
    std::string cipher;
    std::string kdf;
    std::vector<std::uint8_t> kdfOptions;
    /// The public key blob ("ssh-rsa", e, n for RSA): readable without the passphrase.
    std::vector<std::uint8_t> publicKey;
    SecretBytes privatePart;  // encrypted, or plain when the cipher is "none"

    /// The type name at the start of the public key blob ("ssh-rsa", "ssh-ed25519", ...).
    std::string keyType() const;
};

/// The key in an armoured text; nullopt when the text holds none or its framing is broken.
/// Only files with exactly one key are taken (the only kind OpenSSH writes).
std::optional<OpenSshKeyFile> parseOpenSshKey(std::string_view text);

enum class UnlockResult { Unlocked, WrongPassphrase, UnsupportedCipher, Malformed };

/// Decrypts the private part and checks its two check numbers. On success `keys` holds what
/// follows them: the private key, its comment and the padding (see `readKeyTail`).
UnlockResult unlockOpenSshKey(const OpenSshKeyFile& file, std::string_view passphrase, SecretBytes& keys);

/// After the type-specific fields of the (only) private key: its comment and the padding
/// 1, 2, 3, ... up to the end. False when anything else is there.
bool readKeyTail(WireReader& reader);

}  // namespace tzssh::auth
