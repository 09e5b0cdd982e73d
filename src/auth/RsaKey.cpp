#include "auth/RsaKey.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstring>

#include "auth/OpenSshKey.h"
#include "auth/Secret.h"
#include "auth/Wire.h"
#include "platform/Base64.h"

namespace tzssh::auth {

namespace {

constexpr std::string_view kRsaType = "ssh-rsa";

struct BnFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

struct Releasers {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
    void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }  // wipes the secure part
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
template <class T>
using Owned = std::unique_ptr<T, Releasers>;

// Private numbers live in OpenSSL's secure heap where it has one and are cleared when freed.
BnPtr secretNumber(std::span<const std::uint8_t> mpint) {
    if (!mpint.empty() && (mpint[0] & 0x80)) return nullptr;  // negative
    BnPtr number(BN_secure_new());
    if (!number || !BN_bin2bn(mpint.data(), static_cast<int>(mpint.size()), number.get())) return nullptr;
    BN_set_flags(number.get(), BN_FLG_CONSTTIME);
    return number;
}

// OpenSSH stores n, e, d, q^-1 mod p, p and q; OpenSSL also wants d mod (p-1) and d mod (q-1).
PkeyPtr rsaFromParts(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e, std::span<const std::uint8_t> d,
                     std::span<const std::uint8_t> iqmp, std::span<const std::uint8_t> p,
                     std::span<const std::uint8_t> q) {
    BnPtr bn[] = {secretNumber(n), secretNumber(e), secretNumber(d), secretNumber(iqmp), secretNumber(p), secretNumber(q)};
    for (const auto& number : bn)
        if (!number) return nullptr;
    const BIGNUM *nn = bn[0].get(), *ee = bn[1].get(), *dd = bn[2].get(), *qinv = bn[3].get(), *pp = bn[4].get(),
                 *qq = bn[5].get();
    Owned<BN_CTX> context(BN_CTX_secure_new());
    BnPtr dmp1(BN_secure_new()), dmq1(BN_secure_new()), less(BN_secure_new());
    if (!context || !dmp1 || !dmq1 || !less) return nullptr;
    if (!BN_sub(less.get(), pp, BN_value_one()) || !BN_mod(dmp1.get(), dd, less.get(), context.get()) ||
        !BN_sub(less.get(), qq, BN_value_one()) || !BN_mod(dmq1.get(), dd, less.get(), context.get()))
        return nullptr;

    Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, nn) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, ee) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_D, dd) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, pp) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, qq) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
        !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv))
        return nullptr;
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    Owned<EVP_PKEY_CTX> make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !make || EVP_PKEY_fromdata_init(make.get()) <= 0 ||
        EVP_PKEY_fromdata(make.get(), &key, EVP_PKEY_KEYPAIR, params.get()) <= 0)
        return nullptr;
    return PkeyPtr(key);
}

KeyTextResult readOpenSshFormat(const OpenSshKeyFile& file, std::string_view passphrase) {
    KeyTextResult result;
    if (file.keyType() != kRsaType) {
        result.kind = KeyTextKind::OtherType;
        return result;
    }
    SecretBytes keys;
    switch (unlockOpenSshKey(file, passphrase, keys)) {
        case UnlockResult::Unlocked: break;
        case UnlockResult::WrongPassphrase: result.kind = KeyTextKind::WrongPassphrase; return result;
        case UnlockResult::UnsupportedCipher:
        case UnlockResult::Malformed: return result;
    }
    WireReader reader(keys);
    auto type = reader.text();
    auto n = reader.string(), e = reader.string(), d = reader.string(), iqmp = reader.string(), p = reader.string(),
         q = reader.string();
    if (type != kRsaType || !q || !readKeyTail(reader)) return result;
    auto key = rsaFromParts(*n, *e, *d, *iqmp, *p, *q);
    if (!key) return result;
    auto rsa = std::make_unique<RsaPrivateKey>(std::move(key));
    // The private part must belong to the public key the file shows.
    if (rsa->publicBlob() != file.publicKey) return result;
    result.kind = KeyTextKind::Rsa;
    result.key = std::move(rsa);
    return result;
}

struct PassphraseSource {
    std::string_view passphrase;
};

int passphraseCallback(char* buffer, int size, int /*writing*/, void* source) {
    const auto passphrase = static_cast<PassphraseSource*>(source)->passphrase;
    if (passphrase.size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buffer, passphrase.data(), passphrase.size());
    return static_cast<int>(passphrase.size());
}

bool pemIsEncrypted(std::string_view text) {
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

KeyTextResult readPem(std::string_view text, std::string_view passphrase) {
    KeyTextResult result;
    Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    PassphraseSource source{passphrase};
    PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &passphraseCallback, &source) : nullptr);
    // Leave nothing on this thread's OpenSSL error queue for libssh2 to find later.
    ERR_clear_error();
    if (!key) {
        // OpenSSL does not tell a wrong passphrase from a damaged encrypted key reliably.
        if (pemIsEncrypted(text)) result.kind = KeyTextKind::WrongPassphrase;
        return result;
    }
    if (!EVP_PKEY_is_a(key.get(), "RSA")) {
        result.kind = KeyTextKind::OtherType;
        return result;
    }
    result.kind = KeyTextKind::Rsa;
    result.key = std::make_unique<RsaPrivateKey>(std::move(key));
    return result;
}

bool textHas(std::string_view text, std::string_view marker) { return text.find(marker) != std::string_view::npos; }

}  // namespace

std::string_view rsaAlgorithmName(RsaHash hash) { return hash == RsaHash::Sha512 ? "rsa-sha2-512" : "rsa-sha2-256"; }

std::vector<std::uint8_t> RsaPrivateKey::publicBlob(std::string_view typeName) const {
    BIGNUM *n = nullptr, *e = nullptr;
    std::vector<std::uint8_t> blob;
    const bool got = EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n) &&
                     EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    const BnPtr modulus(n), exponent(e);
    if (got) {
        putString(blob, typeName);
        putMpint(blob, exponent.get());
        putMpint(blob, modulus.get());
    }
    return blob;
}

std::optional<std::vector<std::uint8_t>> RsaPrivateKey::sign(std::span<const std::uint8_t> data, RsaHash hash) const {
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, hash == RsaHash::Sha512 ? EVP_sha512() : EVP_sha256(), nullptr,
                           key_.get()) <= 0 ||
        EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size()) <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, data.data(), data.size()) <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    signature.resize(length);
    return signature;
}

std::optional<bool> isRsaKeyText(std::string_view text) {
    if (auto file = parseOpenSshKey(text)) return file->keyType() == kRsaType;
    if (textHas(text, "-----BEGIN RSA PRIVATE KEY-----")) return true;
    if (textHas(text, "-----BEGIN EC PRIVATE KEY-----") || textHas(text, "-----BEGIN DSA PRIVATE KEY-----"))
        return false;
    return std::nullopt;
}

KeyTextResult readRsaPrivateKey(std::string_view text, std::string_view passphrase) {
    if (auto file = parseOpenSshKey(text)) return readOpenSshFormat(*file, passphrase);
    KeyTextResult result;
    if (textHas(text, "-----BEGIN OPENSSH PRIVATE KEY-----")) return result;  // its framing is broken
    if (isRsaKeyText(text) == false) {
        result.kind = KeyTextKind::OtherType;
        return result;
    }
    return readPem(text, passphrase);
}

std::optional<std::vector<std::uint8_t>> publicKeyBlob(std::string_view line) {
    auto skipBlanks = [&] {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    };
    auto word = [&] {
        skipBlanks();
        std::size_t length = 0;
        while (length < line.size() && !std::isspace(static_cast<unsigned char>(line[length]))) ++length;
        auto w = line.substr(0, length);
        line.remove_prefix(length);
        return w;
    };
    const auto type = word();
    const auto encoded = word();
    if (type.empty()) return std::nullopt;
    auto decoded = platform::base64Decode<SecretBytes>(encoded, {.ignoreWhiteSpace = true});
    if (!decoded) return std::nullopt;
    std::vector<std::uint8_t> blob(decoded->begin(), decoded->end());
    WireReader reader(blob);
    if (reader.text() != type) return std::nullopt;
    return blob;
}

}  // namespace tzssh::auth
