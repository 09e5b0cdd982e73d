#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "auth/RsaKey.h"
#include "auth/Wire.h"
#include "platform/Base64.h"
#include "support/RsaKeyFiles.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh::auth;
using namespace tzssh::test;

namespace {

constexpr const char* kWrong = "not the fixture passphrase";

std::string fileKindName(KeyTextKind kind) {
    switch (kind) {
        case KeyTextKind::Rsa: return "Rsa";
        case KeyTextKind::OtherType: return "OtherType";
        case KeyTextKind::WrongPassphrase: return "WrongPassphrase";
        case KeyTextKind::Unreadable: return "Unreadable";
    }
    return "?";
}

std::vector<std::uint8_t> blobOfPublicKeyFile(const std::string& path) {
    auto blob = publicKeyBlob(readFile(path));
    return blob.value_or(std::vector<std::uint8_t>{});
}

struct FileCase {
    const char* name;
    std::string RsaKeyFiles::*file;
    std::optional<std::string> passphrase;
    KeyTextKind kind;
};

// Every format ssh-keygen writes an RSA key in, with the right, a wrong and no passphrase.
TEST(RsaKeyText, EachFormatOpensWithItsPassphraseOnly) {
    const auto& keys = rsaKeyFiles();
    const FileCase cases[] = {
        {"OpenSSH", &RsaKeyFiles::openssh, std::nullopt, KeyTextKind::Rsa},
        {"OpenSSH, passphrase not needed", &RsaKeyFiles::openssh, std::string(kWrong), KeyTextKind::Rsa},
        {"OpenSSH aes256-ctr", &RsaKeyFiles::opensshEncrypted, std::string(kKeyPassphrase), KeyTextKind::Rsa},
        {"OpenSSH aes256-ctr, wrong", &RsaKeyFiles::opensshEncrypted, std::string(kWrong), KeyTextKind::WrongPassphrase},
        {"OpenSSH aes256-ctr, none", &RsaKeyFiles::opensshEncrypted, std::nullopt, KeyTextKind::WrongPassphrase},
        {"OpenSSH aes128-cbc", &RsaKeyFiles::opensshCbc, std::string(kKeyPassphrase), KeyTextKind::Rsa},
        {"OpenSSH aes128-cbc, wrong", &RsaKeyFiles::opensshCbc, std::string(kWrong), KeyTextKind::WrongPassphrase},
        {"OpenSSH aes256-gcm is left to libssh2", &RsaKeyFiles::opensshGcm, std::string(kKeyPassphrase),
         KeyTextKind::Unreadable},
        {"PEM", &RsaKeyFiles::pem, std::nullopt, KeyTextKind::Rsa},
        {"PEM encrypted", &RsaKeyFiles::pemEncrypted, std::string(kKeyPassphrase), KeyTextKind::Rsa},
        {"PEM encrypted, wrong", &RsaKeyFiles::pemEncrypted, std::string(kWrong), KeyTextKind::WrongPassphrase},
        {"PEM encrypted, none", &RsaKeyFiles::pemEncrypted, std::nullopt, KeyTextKind::WrongPassphrase},
        {"PKCS#8", &RsaKeyFiles::pkcs8, std::nullopt, KeyTextKind::Rsa},
        {"PKCS#8 encrypted", &RsaKeyFiles::pkcs8Encrypted, std::string(kKeyPassphrase), KeyTextKind::Rsa},
        {"PKCS#8 encrypted, wrong", &RsaKeyFiles::pkcs8Encrypted, std::string(kWrong), KeyTextKind::WrongPassphrase},
    };
    const auto expectedBlob = blobOfPublicKeyFile(keys.publicKey);
    ASSERT_FALSE(expectedBlob.empty());
    const std::string data = "session identifier and userauth request";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = readRsaPrivateKey(readFile(keys.*c.file), c.passphrase.value_or(""));
        EXPECT_EQ(fileKindName(read.kind), fileKindName(c.kind));
        if (c.kind != KeyTextKind::Rsa || !read.key) continue;
        EXPECT_EQ(read.key->publicBlob(), expectedBlob);
        for (auto hash : {RsaHash::Sha512, RsaHash::Sha256}) {
            auto signature = read.key->sign({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, hash);
            ASSERT_TRUE(signature);
            EXPECT_EQ(signature->size(), 256u);  // as long as the 2048-bit modulus
            const char* digest = hash == RsaHash::Sha512 ? "SHA512" : "SHA256";
            EXPECT_TRUE(signatureVerifies(keys.publicKey, *signature, data, digest));
            EXPECT_FALSE(signatureVerifies(keys.publicKey, *signature, data + ".", digest));
        }
    }
}

// Keys of other types are told apart without opening them: a wrong passphrase changes nothing.
TEST(RsaKeyText, OtherKeyTypesAreReportedWithoutDecrypting) {
    TempDir dir("tzssh-keytext");
    struct Case {
        const char* name;
        const char* keygenOptions;
        std::optional<bool> visiblyRsa;
    } cases[] = {
        {"ed25519, OpenSSH encrypted", "-t ed25519", false},
        {"ecdsa, OpenSSH encrypted", "-t ecdsa", false},
        {"ecdsa, PEM encrypted", "-t ecdsa -m PEM", false},
        {"ecdsa, PKCS#8 encrypted", "-t ecdsa -m PKCS8", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("key");
        std::remove(path.c_str());
        std::remove((path + ".pub").c_str());
        auto made = runCommand(std::string("ssh-keygen -q ") + c.keygenOptions + " -N " + shellQuote(kKeyPassphrase) +
                               " -f " + shellQuote(path) + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string text = readFile(path);
        EXPECT_EQ(isRsaKeyText(text), c.visiblyRsa);
        const auto rightPassphrase = readRsaPrivateKey(text, kKeyPassphrase);
        EXPECT_EQ(fileKindName(rightPassphrase.kind), "OtherType");
        // PKCS#8 hides the type until it is decrypted.
        const auto wrong = readRsaPrivateKey(text, kWrong);
        EXPECT_EQ(fileKindName(wrong.kind), c.visiblyRsa ? "OtherType" : "WrongPassphrase");
    }
    const auto& keys = rsaKeyFiles();
    for (auto file : {&RsaKeyFiles::openssh, &RsaKeyFiles::opensshEncrypted, &RsaKeyFiles::pem,
                      &RsaKeyFiles::pemEncrypted})
        EXPECT_EQ(isRsaKeyText(readFile(keys.*file)), true);
    EXPECT_EQ(isRsaKeyText(readFile(keys.pkcs8)), std::nullopt);
}

// The fields of an OpenSSH key file, to build damaged variants of a good one.
struct KeyFields {
    std::string cipher, kdf;
    std::vector<std::uint8_t> kdfOptions, publicKey, privatePart;
    std::uint32_t count = 1;
    std::vector<std::uint8_t> trailing;
};

KeyFields fieldsOf(const std::string& text) {
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----", end = "-----END OPENSSH PRIVATE KEY-----";
    const auto from = text.find(begin) + begin.size();
    auto raw = tzssh::platform::base64Decode<SecretBytes>(text.substr(from, text.find(end) - from),
                                                         {.ignoreWhiteSpace = true});
    EXPECT_TRUE(raw);
    WireReader reader(std::span<const std::uint8_t>(*raw).subspan(15));
    KeyFields f;
    f.cipher = std::string(reader.text().value());
    f.kdf = std::string(reader.text().value());
    auto options = reader.string().value();
    f.kdfOptions.assign(options.begin(), options.end());
    f.count = reader.u32().value();
    auto publicKey = reader.string().value();
    f.publicKey.assign(publicKey.begin(), publicKey.end());
    auto privatePart = reader.string().value();
    f.privatePart.assign(privatePart.begin(), privatePart.end());
    return f;
}

std::string textOf(const KeyFields& f) {
    std::vector<std::uint8_t> raw;
    const char magic[] = "openssh-key-v1";
    raw.insert(raw.end(), magic, magic + sizeof magic);
    putString(raw, f.cipher);
    putString(raw, f.kdf);
    putString(raw, std::span<const std::uint8_t>(f.kdfOptions));
    putU32(raw, f.count);
    putString(raw, std::span<const std::uint8_t>(f.publicKey));
    putString(raw, std::span<const std::uint8_t>(f.privatePart));
    raw.insert(raw.end(), f.trailing.begin(), f.trailing.end());
    std::string encoded(4 * ((raw.size() + 2) / 3), '\0');
    encoded.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), raw.data(), static_cast<int>(raw.size()))));
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < encoded.size(); i += 70) text += encoded.substr(i, 70) + "\n";
    return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

// A damaged or doctored key file is never taken for a key, nor for a wrong passphrase.
TEST(RsaKeyText, DamagedOpenSshFilesAreUnreadable) {
    const auto& keys = rsaKeyFiles();
    const std::string good = readFile(keys.openssh);
    const KeyFields base = fieldsOf(good);
    ASSERT_EQ(fileKindName(readRsaPrivateKey(textOf(base), "").kind), "Rsa");  // the rebuild itself is sound

    struct Case {
        const char* name;
        void (*damage)(KeyFields&);
    } cases[] = {
        {"two keys", [](KeyFields& f) { f.count = 2; }},
        {"bytes after the private part", [](KeyFields& f) { f.trailing = {0, 0, 0, 0}; }},
        {"check numbers differ", [](KeyFields& f) { f.privatePart[7] ^= 1; }},
        {"padding not 1, 2, 3",
         [](KeyFields& f) {
             // Whatever padding the key had (none to seven bytes), this breaks its sequence.
             f.privatePart.insert(f.privatePart.end(), {1, 2, 3, 4, 5, 6, 7, 9});
         }},
        {"private part not in whole blocks", [](KeyFields& f) { f.privatePart.pop_back(); }},
        {"private part cut short", [](KeyFields& f) { f.privatePart.resize(f.privatePart.size() / 2 / 8 * 8); }},
        {"public key of another key",
         [](KeyFields& f) { f.publicKey = fieldsOf(readFile(rsaKeyFiles().stranger)).publicKey; }},
        {"unknown cipher", [](KeyFields& f) { f.cipher = "rot13"; }},
        {"cipher none with a KDF", [](KeyFields& f) { f.kdf = "bcrypt"; }},
        {"a modulus made negative",
         [](KeyFields& f) {
             // The first mpint after the check numbers and the type string is n.
             f.privatePart[8 + 4 + 7 + 4] = 0x80;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyFields f = base;
        c.damage(f);
        EXPECT_EQ(fileKindName(readRsaPrivateKey(textOf(f), kKeyPassphrase).kind), "Unreadable");
    }
    // Framing: markers and base64.
    const std::string framings[] = {
        good.substr(0, good.size() / 2),
        "-----BEGIN OPENSSH PRIVATE KEY-----\n@@@@\n-----END OPENSSH PRIVATE KEY-----\n",
        "-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----\n",
    };
    for (const auto& text : framings) EXPECT_EQ(fileKindName(readRsaPrivateKey(text, "").kind), "Unreadable");
    // Leading and trailing text around the armour is allowed, as libssh2 allows it.
    EXPECT_EQ(fileKindName(readRsaPrivateKey("comment line\r\n" + good + "\n\n", "").kind), "Rsa");
}

TEST(RsaKeyText, PublicKeyLinesGiveTheirBlob) {
    const auto& keys = rsaKeyFiles();
    const std::string line = readFile(keys.publicKey);
    const auto blob = publicKeyBlob(line);
    ASSERT_TRUE(blob);
    WireReader reader(*blob);
    EXPECT_EQ(reader.text(), "ssh-rsa");
    const std::string encoded = line.substr(8, line.find(' ', 8) - 8);
    EXPECT_EQ(publicKeyBlob("  ssh-rsa " + encoded), blob);  // no comment, leading blanks
    EXPECT_EQ(publicKeyBlob("ssh-ed25519 " + encoded + " named wrongly"), std::nullopt);
    EXPECT_EQ(publicKeyBlob("ssh-rsa !!!!"), std::nullopt);
    EXPECT_EQ(publicKeyBlob("ssh-rsa"), std::nullopt);
    EXPECT_EQ(publicKeyBlob(""), std::nullopt);
}

}  // namespace
