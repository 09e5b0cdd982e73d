#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tzssh::test {

/// One RSA key written by ssh-keygen in every private key format the library reads, made once
/// per test binary, and a second RSA key that no server authorises. Every private key file is
/// registered with the secret audit, and has its ".pub" beside it. Encrypted files use
/// kKeyPassphrase.
struct RsaKeyFiles {
    std::string openssh;           ///< OpenSSH format, no passphrase
    std::string opensshEncrypted;  ///< OpenSSH format, aes256-ctr with bcrypt_pbkdf (ssh-keygen's default)
    std::string opensshCbc;        ///< OpenSSH format, aes128-cbc
    std::string opensshGcm;        ///< OpenSSH format, aes256-gcm@openssh.com
    std::string pem;               ///< "BEGIN RSA PRIVATE KEY"
    std::string pemEncrypted;
    std::string pkcs8;             ///< "BEGIN PRIVATE KEY"
    std::string pkcs8Encrypted;    ///< "BEGIN ENCRYPTED PRIVATE KEY"
    std::string publicKey;         ///< the ".pub" line of the key above
    std::string stranger;          ///< another RSA key, OpenSSH format, no passphrase (".pub" beside it)
};

const RsaKeyFiles& rsaKeyFiles();

/// True when `signature` is a PKCS#1 v1.5 signature of `data` with `digest` ("SHA512",
/// "SHA256", "SHA1") by the key of the ".pub" file, as ssh-keygen exports that key: the
/// referee for signatures the library makes or unwraps.
bool signatureVerifies(const std::string& publicKeyPath, const std::vector<std::uint8_t>& signature,
                       const std::string& data, const char* digest);

}  // namespace tzssh::test
