#pragma once

// bcrypt_pbkdf: the key derivation of encrypted OpenSSH private keys.

#include <cstdint>
#include <span>

namespace tzssh::auth {

/// Fills `key` (1 to 1024 bytes) from the passphrase and salt with `rounds` (at least 1)
/// iterations. False for arguments outside those ranges or an empty salt.
bool bcryptPbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt, unsigned rounds,
                 std::span<std::uint8_t> key);

}  // namespace tzssh::auth
