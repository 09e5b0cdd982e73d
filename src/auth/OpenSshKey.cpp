#include "auth/OpenSshKey.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "auth/BcryptPbkdf.h"
#include "platform/Base64.h"

namespace tzssh::auth {

namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr char kMagic[] = "openssh-key-v1";  // followed by its NUL in the file

struct Cipher {
    std::string_view name;
    const EVP_CIPHER* (*make)();
    std::size_t keyLength;
    std::size_t ivLength;
    std::size_t blockSize;
};

// The ciphers ssh-keygen offers for key files that OpenSSL can run as they are.
const Cipher kCiphers[] = {
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16}, {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16}, {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16}, {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16},
};

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

bool decrypt(const Cipher& cipher, std::span<const std::uint8_t> keyAndIv, std::span<const std::uint8_t> in,
             SecretBytes& out) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context || !EVP_DecryptInit_ex(context.get(), cipher.make(), nullptr, keyAndIv.data(),
                                        keyAndIv.data() + cipher.keyLength))
        return false;
    EVP_CIPHER_CTX_set_padding(context.get(), 0);
    out.assign(in.size() + cipher.blockSize, 0);
    int written = 0, last = 0;
    if (!EVP_DecryptUpdate(context.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) ||
        !EVP_DecryptFinal_ex(context.get(), out.data() + written, &last))
        return false;
    out.resize(static_cast<std::size_t>(written + last));
    return true;
}

}  // namespace

std::string OpenSshKeyFile::keyType() const {
    WireReader reader(publicKey);
    return std::string(reader.text().value_or(""));
}

std::optional<OpenSshKeyFile> parseOpenSshKey(std::string_view text) {
    const auto begin = text.find(kBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    const auto bodyStart = begin + kBegin.size();
    const auto end = text.find(kEnd, bodyStart);
    if (end == std::string_view::npos) return std::nullopt;
    auto blob =
        platform::base64Decode<SecretBytes>(text.substr(bodyStart, end - bodyStart), {.ignoreWhiteSpace = true});
    if (!blob || blob->size() < sizeof kMagic || std::memcmp(blob->data(), kMagic, sizeof kMagic) != 0)
        return std::nullopt;

    WireReader reader(std::span<const std::uint8_t>(*blob).subspan(sizeof kMagic));
    auto cipher = reader.text();
    auto kdf = reader.text();
    auto kdfOptions = reader.string();
    auto count = reader.u32();
    if (!cipher || !kdf || !kdfOptions || count != 1u) return std::nullopt;
    auto publicKey = reader.string();
    auto privatePart = reader.string();
    if (!publicKey || !privatePart || !reader.atEnd()) return std::nullopt;

    OpenSshKeyFile file;
    file.cipher = *cipher;
    file.kdf = *kdf;
    file.kdfOptions.assign(kdfOptions->begin(), kdfOptions->end());
    file.publicKey.assign(publicKey->begin(), publicKey->end());
    file.privatePart.assign(privatePart->begin(), privatePart->end());
    return file;
}

UnlockResult unlockOpenSshKey(const OpenSshKeyFile& file, std::string_view passphrase, SecretBytes& keys) {
    SecretBytes plain;
    const bool encrypted = file.cipher != "none";
    if (!encrypted) {
        if (file.kdf != "none" || !file.kdfOptions.empty() || file.privatePart.size() % 8 != 0)
            return UnlockResult::Malformed;
        plain = file.privatePart;
    } else {
        const Cipher* cipher = nullptr;
        for (const auto& c : kCiphers)
            if (c.name == file.cipher) cipher = &c;
        if (!cipher || file.kdf != "bcrypt") return UnlockResult::UnsupportedCipher;
        if (file.privatePart.size() % cipher->blockSize != 0) return UnlockResult::Malformed;
        WireReader options(file.kdfOptions);
        auto salt = options.string();
        auto rounds = options.u32();
        if (!salt || !rounds || !options.atEnd()) return UnlockResult::Malformed;
        // Without a passphrase the key cannot be opened; the KDF would refuse it anyway.
        if (passphrase.empty()) return UnlockResult::WrongPassphrase;
        SecretBytes keyAndIv(cipher->keyLength + cipher->ivLength);
        if (!bcryptPbkdf(bytesOf(passphrase), *salt, *rounds, keyAndIv)) return UnlockResult::Malformed;
        if (!decrypt(*cipher, keyAndIv, file.privatePart, plain)) return UnlockResult::Malformed;
    }
    WireReader reader(plain);
    auto check1 = reader.u32();
    auto check2 = reader.u32();
    if (!check1 || !check2) return UnlockResult::Malformed;
    if (*check1 != *check2) return encrypted ? UnlockResult::WrongPassphrase : UnlockResult::Malformed;
    const auto rest = reader.rest();
    keys.assign(rest.begin(), rest.end());
    return UnlockResult::Unlocked;
}

bool readKeyTail(WireReader& reader) {
    if (!reader.string()) return false;
    for (std::uint8_t expected = 1; !reader.atEnd(); ++expected)
        if (reader.byte() != expected) return false;
    return true;
}

}  // namespace tzssh::auth
