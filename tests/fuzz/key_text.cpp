// Private and public key texts: the OpenSSH key format's framing and fields, the PEM and PKCS#8
// route through OpenSSL, and public key lines.
//
// Oracles: an OpenSSH key file that parses is written back field by field and parses to the
// same fields; an RSA key that opens has a public blob of type "ssh-rsa", the same blob the file
// shows; a text said not to hold an RSA key never opens as one; without a passphrase nothing is
// decrypted, so only an encrypted file reports a wrong passphrase; a public key line's blob
// starts with the type the line names. The passphrase is always empty, so no OpenSSH key runs
// its KDF, and PKCS#8 texts with an encryption header are not opened: in both the input would
// set the cost of the key derivation.

#include <cctype>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "FuzzSupport.h"
#include "auth/OpenSshKey.h"
#include "auth/RsaKey.h"
#include "auth/Wire.h"

namespace {

using namespace tzssh::auth;

std::string writeBack(const OpenSshKeyFile& f) {
    std::vector<std::uint8_t> raw;
    const char magic[] = "openssh-key-v1";
    raw.insert(raw.end(), magic, magic + sizeof magic);
    putString(raw, f.cipher);
    putString(raw, f.kdf);
    putString(raw, std::span<const std::uint8_t>(f.kdfOptions));
    putU32(raw, 1);
    putString(raw, std::span<const std::uint8_t>(f.publicKey));
    putString(raw, std::span<const std::uint8_t>(f.privatePart));
    std::string encoded(4 * ((raw.size() + 2) / 3), '\0');
    encoded.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), raw.data(), static_cast<int>(raw.size()))));
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + encoded + "\n-----END OPENSSH PRIVATE KEY-----\n";
}

bool sameFields(const OpenSshKeyFile& a, const OpenSshKeyFile& b) {
    return a.cipher == b.cipher && a.kdf == b.kdf && a.kdfOptions == b.kdfOptions && a.publicKey == b.publicKey &&
           a.privatePart == b.privatePart;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);

    const auto file = parseOpenSshKey(text);
    if (file) {
        const auto again = parseOpenSshKey(writeBack(*file));
        FUZZ_CHECK(again && sameFields(*file, *again));
    }

    const auto visiblyRsa = isRsaKeyText(text);
    if (text.find("ENCRYPTED PRIVATE KEY") != std::string_view::npos) return 0;
    const auto read = readRsaPrivateKey(text, "");
    if (read.kind == KeyTextKind::Rsa) {
        FUZZ_CHECK(read.key);
        FUZZ_CHECK(visiblyRsa != false);
        const auto blob = read.key->publicBlob();
        WireReader reader(blob);
        FUZZ_CHECK(reader.text() == "ssh-rsa");
        if (file) FUZZ_CHECK(blob == file->publicKey);
    } else {
        FUZZ_CHECK(!read.key);
    }
    if (visiblyRsa == false) FUZZ_CHECK(read.kind == KeyTextKind::OtherType || read.kind == KeyTextKind::Unreadable);
    if (read.kind == KeyTextKind::WrongPassphrase && file) FUZZ_CHECK(file->cipher != "none");

    if (const auto blob = publicKeyBlob(text)) {
        WireReader reader(*blob);
        const auto type = reader.text();
        FUZZ_CHECK(type && !type->empty());
        std::size_t start = 0;
        while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
        FUZZ_CHECK(text.substr(start, type->size()) == *type);
    }
    return 0;
}
