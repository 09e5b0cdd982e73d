/*
 * Makes RSA key files with ssh-keygen and checks signatures through OpenSSL. The first call to
 * rsaKeyFiles creates two unencrypted keys and derives the other formats from copies of the first,
 * so one public key fits them all; later calls return the same paths. A failing ssh-keygen command
 * is thrown as a runtime_error.
 */
#include "support/RsaKeyFiles.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "support/SecretAudit.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

namespace tzssh::test {

namespace {

void mustRun(const std::string& command) {
    auto result = runCommand(command + " 2>&1");
    if (result.status != 0) throw std::runtime_error("command failed: " + command + "\n" + result.output);
}

// A copy of `from` at `to` (with its ".pub"), rewritten by ssh-keygen with the given format options.
void convert(const std::string& from, const std::string& to, const std::string& options, const std::string& passphrase) {
    // ssh-keygen -p rewrites a key in place, so it gets a copy and `from` stays as it was. The
    // 0600 mode matters: ssh-keygen refuses a private key that others can read. The empty -P means
    // that `from` must have no passphrase.
    writeFile(to, readFile(from), 0600);
    writeFile(to + ".pub", readFile(from + ".pub"), 0644);
    mustRun("ssh-keygen -q -p -P '' -N " + shellQuote(passphrase) + " " + options + " -f " + shellQuote(to));
    // Registered after the rewrite, as the new file's text differs from that of `from`.
    registerSecretFile(to);
}

}  // namespace

const RsaKeyFiles& rsaKeyFiles() {
    // Static like `files`, so the folder outlives this call and the returned paths stay usable
    // until the process exits.
    static const std::unique_ptr<TempDir> dir = std::make_unique<TempDir>("tzssh-rsa-keys");
    static const RsaKeyFiles files = [] {
        RsaKeyFiles f;
        f.openssh = dir->file("id_rsa");
        mustRun("ssh-keygen -q -t rsa -b 2048 -N '' -C rsa -f " + shellQuote(f.openssh));
        registerSecretFile(f.openssh);
        f.publicKey = f.openssh + ".pub";
        f.stranger = dir->file("id_rsa_stranger");
        mustRun("ssh-keygen -q -t rsa -b 2048 -N '' -C stranger -f " + shellQuote(f.stranger));
        registerSecretFile(f.stranger);

        f.opensshEncrypted = dir->file("id_rsa_encrypted");
        convert(f.openssh, f.opensshEncrypted, "", kKeyPassphrase);
        f.opensshCbc = dir->file("id_rsa_cbc");
        convert(f.openssh, f.opensshCbc, "-Z aes128-cbc", kKeyPassphrase);
        f.opensshGcm = dir->file("id_rsa_gcm");
        convert(f.openssh, f.opensshGcm, "-Z aes256-gcm@openssh.com", kKeyPassphrase);
        f.pem = dir->file("id_rsa.pem");
        convert(f.openssh, f.pem, "-m PEM", "");
        f.pemEncrypted = dir->file("id_rsa_encrypted.pem");
        convert(f.openssh, f.pemEncrypted, "-m PEM", kKeyPassphrase);
        f.pkcs8 = dir->file("id_rsa.p8");
        convert(f.openssh, f.pkcs8, "-m PKCS8", "");
        f.pkcs8Encrypted = dir->file("id_rsa_encrypted.p8");
        convert(f.openssh, f.pkcs8Encrypted, "-m PKCS8", kKeyPassphrase);
        return f;
    }();
    return files;
}

bool signatureVerifies(const std::string& publicKeyPath, const std::vector<std::uint8_t>& signature,
                       const std::string& data, const char* digest) {
    auto exported = runCommand("ssh-keygen -e -m PKCS8 -f " + shellQuote(publicKeyPath));
    if (exported.status != 0) throw std::runtime_error("ssh-keygen -e failed: " + exported.output);
    // The BIO reads straight from `exported.output` without copying it, so the string must live
    // until the key is parsed.
    BIO* bio = BIO_new_mem_buf(exported.output.data(), static_cast<int>(exported.output.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // A key that failed to parse gives false here and never reaches the verify calls.
    // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value on an
    // error, hence the exact comparison.
    const bool ok = key && context &&
                    EVP_DigestVerifyInit(context, nullptr, EVP_get_digestbyname(digest), nullptr, key) > 0 &&
                    EVP_DigestVerify(context, signature.data(), signature.size(),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace tzssh::test
