#include "auth/RsaLogin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "auth/RsaKey.h"
#include "auth/Secret.h"
#include "auth/Wire.h"
#include "logging/Log.h"
#include "platform/Files.h"

namespace tzssh::auth {

namespace {

constexpr std::string_view kRsaType = "ssh-rsa";
constexpr const char* kWrongPassphrase = "Wrong passphrase for the private key";
// Far above any key file; a larger file is left to libssh2.
constexpr std::size_t kMaxKeyFile = 1 << 20;

using Signer = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>, RsaHash)>;

struct SignRequest {
    const Signer* sign;
    RsaHash hash;
};

bool refused(int rc) { return rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED; }

// libssh2 calls this inside libssh2_userauth_publickey and frees the signature with the
// session's free function: libc's, since the session is made without allocation functions.
int signCallback(LIBSSH2_SESSION*, unsigned char** signature, std::size_t* length, const unsigned char* data,
                 std::size_t dataLength, void** abstract) {
    const auto* request = static_cast<const SignRequest*>(*abstract);
    std::optional<std::vector<std::uint8_t>> made;
    try {
        made = (*request->sign)({data, dataLength}, request->hash);
    } catch (...) {
        made.reset();  // nothing may be thrown into libssh2's C frames
    }
    if (!made || made->empty()) return -1;
    auto* copy = static_cast<unsigned char*>(std::malloc(made->size()));
    if (!copy) return -1;
    std::memcpy(copy, made->data(), made->size());
    *signature = copy;
    *length = made->size();
    return 0;
}

std::optional<std::vector<std::uint8_t>> retyped(std::span<const std::uint8_t> blob, std::string_view typeName) {
    WireReader reader(blob);
    if (!reader.string()) return std::nullopt;
    std::vector<std::uint8_t> out;
    putString(out, typeName);
    const auto rest = reader.rest();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// libssh2's own login, where the SHA-2 attempts cannot be made.
int plainOnly(bool rsa, const PlainLogin& plain) {
    const int rc = plain();
    if (rsa && refused(rc)) TZ_LOG_WARN(kRsaRefusedLine);
    return rc;
}

int logInWithSha2(LIBSSH2_SESSION* session, const std::string& user, std::span<const std::uint8_t> rsaBlob,
                  const Signer& sign, const PlainLogin& plain) {
    for (const RsaHash hash : {RsaHash::Sha512, RsaHash::Sha256}) {
        const auto name = rsaAlgorithmName(hash);
        const auto blob = retyped(rsaBlob, name);
        if (!blob) break;
        SignRequest request{&sign, hash};
        void* abstract = &request;
        const int rc = libssh2_userauth_publickey(session, user.c_str(), blob->data(), blob->size(), &signCallback,
                                                  &abstract);
        if (rc == 0) return 0;
        // Anything but a refusal (a lost connection, a time-out) ends the login.
        if (!refused(rc)) return rc;
        TZ_LOG_VERBOSE("Public key refused with ", name);
    }
    return plain();
}

// The whole file, or nullopt when it cannot be read.
std::optional<SecretBytes> readKeyFile(const std::string& path) {
    core::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > kMaxKeyFile)
        return std::nullopt;
    SecretBytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = platform::readSome(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

bool serverTakesRsaSha2Blob(LIBSSH2_SESSION* session) {
    const char* banner = libssh2_session_banner_get(session);
    return banner && bannerTakesRsaSha2Blob(banner);
}

std::string_view textOf(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool bannerTakesRsaSha2Blob(std::string_view text) {
    for (std::string_view prefix : {"SSH-2.0-OpenSSH_", "SSH-1.99-OpenSSH_"}) {
        if (!text.starts_with(prefix)) continue;
        text.remove_prefix(prefix.size());
        auto number = [&text]() -> std::optional<int> {
            int value = 0, digits = 0;
            while (!text.empty() && text.front() >= '0' && text.front() <= '9' && digits < 6) {
                value = value * 10 + (text.front() - '0');
                text.remove_prefix(1);
                ++digits;
            }
            if (digits == 0) return std::nullopt;
            return value;
        };
        const auto major = number();
        if (!major || !text.starts_with('.')) return false;
        text.remove_prefix(1);
        const auto minor = number();
        return minor && (*major > 7 || (*major == 7 && *minor >= 2));
    }
    return false;
}

int logInWithKeyText(LIBSSH2_SESSION* session, const std::string& user, std::string_view privateKey,
                     std::string_view passphrase, const std::optional<std::string>& publicKey,
                     const PlainLogin& plain) {
    if (!serverTakesRsaSha2Blob(session)) return plainOnly(isRsaKeyText(privateKey) == true, plain);
    auto read = readRsaPrivateKey(privateKey, passphrase);
    switch (read.kind) {
        case KeyTextKind::Rsa: break;
        case KeyTextKind::OtherType:
        case KeyTextKind::Unreadable: return plain();
        case KeyTextKind::WrongPassphrase:
            libssh2_session_set_last_error(session, LIBSSH2_ERROR_FILE, kWrongPassphrase);
            return LIBSSH2_ERROR_FILE;
    }
    const auto blob = read.key->publicBlob();
    // A public key that is not this key's plain RSA key (a certificate, another key) is the
    // caller's choice: libssh2 sends it as given.
    if (publicKey) {
        const auto given = publicKeyBlob(*publicKey);
        if (!given || *given != blob) return plain();
    }
    const Signer sign = [&read](std::span<const std::uint8_t> data, RsaHash hash) { return read.key->sign(data, hash); };
    return logInWithSha2(session, user, blob, sign, plain);
}

int logInWithKeyFile(LIBSSH2_SESSION* session, const std::string& user, const std::string& privateKeyPath,
                     std::string_view passphrase, const std::optional<std::string>& publicKeyPath,
                     const PlainLogin& plain) {
    const auto privateKey = readKeyFile(privateKeyPath);
    if (!privateKey) return plain();
    std::optional<std::string> publicKey;
    if (publicKeyPath) {
        const auto text = readKeyFile(*publicKeyPath);
        if (!text) return plain();
        publicKey.emplace(textOf(*text));
    }
    return logInWithKeyText(session, user, textOf(*privateKey), passphrase, publicKey, plain);
}

std::optional<std::vector<std::uint8_t>> AgentSigner::sign(std::span<const std::uint8_t> keyBlob,
                                                           std::span<const std::uint8_t> data, std::uint32_t flags) {
    if (!tried_) {
        tried_ = true;
        client_.connect(socketPath_);
    }
    return client_.sign(keyBlob, data, flags);
}

int logInWithAgentIdentity(LIBSSH2_SESSION* session, const std::string& user, std::span<const std::uint8_t> identityBlob,
                           AgentSigner& agent, const PlainLogin& plain) {
    WireReader reader(identityBlob);
    if (reader.text() != kRsaType) return plain();
    if (!serverTakesRsaSha2Blob(session)) return plainOnly(true, plain);
    const Signer sign = [&](std::span<const std::uint8_t> data, RsaHash hash) -> std::optional<std::vector<std::uint8_t>> {
        const auto name = rsaAlgorithmName(hash);
        const auto blob = agent.sign(identityBlob, data, hash == RsaHash::Sha512 ? kAgentRsaSha2_512 : kAgentRsaSha2_256);
        // An agent that does not know the flag answers with an "ssh-rsa" signature.
        auto signature = blob ? unwrapSignature(*blob, name) : std::nullopt;
        if (!signature) TZ_LOG_INFO("The agent made no ", name, " signature");
        return signature;
    };
    return logInWithSha2(session, user, identityBlob, sign, plain);
}

std::string agentSocketPath(LIBSSH2_AGENT* agent) {
    if (const char* path = agent ? libssh2_agent_get_identity_path(agent) : nullptr) return path;
    const char* socket = std::getenv("SSH_AUTH_SOCK");
    return socket ? socket : "";
}

}  // namespace tzssh::auth
