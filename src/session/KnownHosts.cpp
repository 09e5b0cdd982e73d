#include <tzssh/TzSSHSession.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "session/HostName.h"
#include "session/SessionState.h"

namespace tzssh {

namespace {

constexpr int kFileType = LIBSSH2_KNOWNHOST_FILE_OPENSSH;
// OpenSSH only reads hashed names whose salt is as long as the SHA-1 digest.
constexpr std::size_t kSaltLength = 20;

using core::KnownHostsHandle;

struct HostKey {
    std::string bytes;
    int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
};

// Copied at once: the buffer belongs to the libssh2 session.
std::optional<HostKey> hostKeyOf(LIBSSH2_SESSION* session) {
    if (!session) return std::nullopt;
    std::size_t length = 0;
    int type = LIBSSH2_HOSTKEY_TYPE_UNKNOWN;
    const char* key = libssh2_session_hostkey(session, &length, &type);
    if (!key || length == 0) return std::nullopt;
    return HostKey{std::string(key, length), type};
}

// Every host key type has its own known-hosts type; a wrong one never matches and writes a
// corrupt entry.
std::optional<int> keyTypeBits(int hostKeyType) {
    switch (hostKeyType) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
        case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
        default: return std::nullopt;
    }
}

// The name field of a hashed entry: HMAC-SHA1 of the host text keyed by the raw salt.
std::optional<std::string> hashedName(const std::string& hostText, const std::string& rawSalt) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), rawSalt.data(), static_cast<int>(rawSalt.size()),
              reinterpret_cast<const unsigned char*>(hostText.data()), hostText.size(), digest, &length))
        return std::nullopt;
    return platform::base64Encode({digest, length});
}

using core::posixError;

// Appends one line, leaving every byte already in the file as it is; a last line without
// its newline gets one first. A new file is readable by its owner only. nullopt on success.
std::optional<ErrorInfo> appendLine(const std::string& file, const std::string& line) {
    core::FileDescriptor descriptor(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!descriptor.valid()) return posixError(errno);
    const int fd = descriptor.get();
    std::optional<ErrorInfo> failure;
    struct stat st{};
    std::string text = line;
    if (::fstat(fd, &st) != 0) {
        failure = posixError(errno);
    } else if (st.st_size > 0) {
        char last = '\n';
        ssize_t n;
        do { n = ::pread(fd, &last, 1, st.st_size - 1); } while (n < 0 && errno == EINTR);
        if (n != 1) failure = posixError(n < 0 ? errno : EIO);
        else if (last != '\n') text.insert(text.begin(), '\n');
    }
    if (!failure && !platform::writeAll(fd, text.data(), text.size())) {
        failure = posixError(errno);
        // A torn line would make the whole file unreadable for every later check.
        [[maybe_unused]] int ignored = ::ftruncate(fd, st.st_size);
    }
    if (!descriptor.close() && !failure) failure = posixError(errno);
    return failure;
}

// libssh2's one-line form of an entry, newline included.
std::optional<std::string> entryLine(LIBSSH2_KNOWNHOSTS* hosts, libssh2_knownhost* entry) {
    for (std::size_t size = 4096; size <= (1u << 20); size *= 4) {
        std::string buffer(size, '\0');
        std::size_t length = 0;
        int rc = libssh2_knownhost_writeline(hosts, entry, buffer.data(), buffer.size(), &length, kFileType);
        if (rc == 0) {
            buffer.resize(length);
            return buffer;
        }
        if (rc != LIBSSH2_ERROR_BUFFER_TOO_SMALL) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string TzSSHSession::applicationSupportDirectory() const {
    std::string base = platform::userDataDirectory();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string folder = (base == "/" ? "" : base) + "/TzSSH";
    // Failure shows up later as a missing file or a failed write.
    platform::createDirectories(folder);
    return folder;
}

std::string TzSSHSession::userKnownHostsFileName() const { return applicationSupportDirectory() + "/known_hosts"; }

KnownHostStatus TzSSHSession::knownHostStatusInFiles(const std::optional<std::vector<std::string>>& files) {
    const std::vector<std::string> paths = files ? *files : std::vector<std::string>{userKnownHostsFileName()};
    KnownHostStatus status = KnownHostStatusFailure;
    for (const auto& path : paths) {
        status = knownHostStatusWithFile(path);
        if (status == KnownHostStatusMatch || status == KnownHostStatusMismatch) return status;
    }
    return status;
}

KnownHostStatus TzSSHSession::knownHostStatusWithFile(const std::string& file) {
    core::SessionLock lock(*this);
    LIBSSH2_SESSION* session = lock.raw();
    if (!session) {
        TZ_LOG_ERROR("Failed to get host key.");
        return KnownHostStatusFailure;
    }
    KnownHostsHandle hosts(libssh2_knownhost_init(session));
    if (!hosts) return KnownHostStatusFailure;

    int rc = libssh2_knownhost_readfile(hosts.get(), file.c_str(), kFileType);
    if (rc < 0) {
        hosts.close();
        if (rc == LIBSSH2_ERROR_FILE) {
            TZ_LOG_INFO("No known hosts file ", file, ".");
            return KnownHostStatusNotFound;
        }
        TZ_LOG_ERROR("Failed to read known hosts file ", file, ".");
        return KnownHostStatusFailure;
    }

    const auto key = hostKeyOf(session);
    const auto keyType = key ? keyTypeBits(key->type) : std::nullopt;
    if (!keyType) {
        TZ_LOG_ERROR("Failed to get host key.");
        return KnownHostStatusFailure;
    }

    const long port = state_->port;
    TZ_LOG_INFO("Check for host ", state_->host, ", port ", port, " in file ", file);
    // What connect resolves, without brackets.
    const auto name = detail::knownHostsName(state_->host);
    int result = LIBSSH2_KNOWNHOST_CHECK_FAILURE;
    if (name) {
        libssh2_knownhost* entry = nullptr;
        result = libssh2_knownhost_checkp(hosts.get(), name->c_str(), static_cast<int>(port), key->bytes.data(),
                                          key->bytes.size(),
                                          *keyType | LIBSSH2_KNOWNHOST_KEYENC_RAW | LIBSSH2_KNOWNHOST_TYPE_PLAIN,
                                          &entry);
    }
    hosts.close();

    switch (result) {
        case LIBSSH2_KNOWNHOST_CHECK_MATCH: TZ_LOG_INFO("Match"); return KnownHostStatusMatch;
        case LIBSSH2_KNOWNHOST_CHECK_MISMATCH: TZ_LOG_INFO("Mismatch"); return KnownHostStatusMismatch;
        case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: TZ_LOG_INFO("Not found"); return KnownHostStatusNotFound;
        default: TZ_LOG_INFO("Failure"); return KnownHostStatusFailure;
    }
}

bool TzSSHSession::addKnownHostName(const std::string& hostName, std::int64_t port,
                                    const std::optional<std::string>& file, const std::optional<std::string>& salt) {
    const std::string hostText =
        port == 22 ? hostName : detail::cat("[", hostName, "]:", static_cast<std::int32_t>(port));
    const std::string path = file ? *file : userKnownHostsFileName();

    core::SessionLock lock(*this);
    LIBSSH2_SESSION* session = lock.raw();
    const auto key = hostKeyOf(session);
    const auto keyType = key ? keyTypeBits(key->type) : std::nullopt;
    if (!keyType) {
        TZ_LOG_ERROR("Failed to get host key.");
        return false;
    }
    KnownHostsHandle hosts(libssh2_knownhost_init(session));
    if (!hosts) {
        TZ_LOG_ERROR("Failed to initialize knownhosts.");
        return false;
    }
    // Read first so that nothing is added to a file the checks cannot read.
    int rc = libssh2_knownhost_readfile(hosts.get(), path.c_str(), kFileType);
    if (rc < 0 && rc != LIBSSH2_ERROR_FILE) {
        TZ_LOG_ERROR("Failed to read known hosts file.");
        return false;
    }

    std::string name = hostText;
    if (salt) {
        // Only canonical base64 (what encoding the bytes again gives back) counts.
        const auto rawSalt = platform::base64Decode<std::string>(*salt, {.canonicalOnly = true});
        const auto hashed = rawSalt && rawSalt->size() == kSaltLength ? hashedName(hostText, *rawSalt) : std::nullopt;
        if (!hashed) {
            TZ_LOG_ERROR("Failed to add host to known hosts: the salt is not the base64 text of ", kSaltLength,
                         " bytes");
            return false;
        }
        name = *hashed;
    }

    const int typeMask = LIBSSH2_KNOWNHOST_KEYENC_RAW | *keyType |
                         (salt ? LIBSSH2_KNOWNHOST_TYPE_SHA1 : LIBSSH2_KNOWNHOST_TYPE_PLAIN);
    libssh2_knownhost* entry = nullptr;
    rc = libssh2_knownhost_addc(hosts.get(), name.c_str(), salt ? salt->c_str() : nullptr, key->bytes.data(),
                                key->bytes.size(), nullptr, 0, typeMask, &entry);
    if (rc != 0 || !entry) {
        TZ_LOG_ERROR("Failed to add host to known hosts: error ", rc, " (", core::lastLibssh2Error(session), ")");
        return false;
    }

    // Appended rather than rewritten: rewriting drops comments and lines libssh2 cannot represent.
    const auto line = entryLine(hosts.get(), entry);
    const auto failure = line ? appendLine(path, *line) : std::optional<ErrorInfo>(core::lastLibssh2Error(session));
    if (failure) {
        TZ_LOG_ERROR("Couldn't write to ", path, ": ", *failure);
        return false;
    }
    TZ_LOG_INFO("Host added to known hosts.");
    return true;
}

}  // namespace tzssh
