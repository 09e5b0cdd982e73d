/*
 * Checks the server's host key against known-hosts files and adds the current key to one. Both
 * paths take the session lock, read the file through the bounded reader and build a libssh2
 * collection from it, so a file that cannot be parsed is neither believed nor extended. A check
 * then compares the key under the session's own host and port, while an addition uses the name and
 * port it is given. The added entry goes into the collection only to have libssh2 format it; the
 * resulting line is what reaches the disk.
 */
#include <tzssh/TzSSHSession.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/Errors.h"
#include "core/FileDescriptor.h"
#include "core/Handles.h"
#include "core/SessionLock.h"
#include "hostkeys/KnownHostsFile.h"
#include "logging/Log.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "session/HostName.h"
#include "session/SessionState.h"

namespace tzssh {

namespace {

constexpr int kFileType = LIBSSH2_KNOWNHOST_FILE_OPENSSH;

using core::KnownHostsHandle;
using hostkeys::kSaltLength;

using core::posixError;

// Appends one line, leaving every byte already in the file as it is; a last line without
// its newline gets one first. A new file is readable by its owner only. nullopt on success.
std::optional<ErrorInfo> appendLine(const std::string& file, const std::string& line) {
    // Opened for reading too, because the last byte is read back below. O_APPEND puts the write at
    // the end of the file wherever the descriptor's offset stands.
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
        // A read of 0 bytes sets no errno: the file shrank after fstat, which is reported as EIO.
        // With any failure here nothing is written.
        if (n != 1) failure = posixError(n < 0 ? errno : EIO);
        else if (last != '\n') text.insert(text.begin(), '\n');
    }
    if (!failure && !platform::writeAll(fd, text.data(), text.size())) {
        // errno is taken before ftruncate can overwrite it. The file is then cut back to the size
        // measured before the write.
        failure = posixError(errno);
        // A torn line would make the whole file unreadable for every later check.
        [[maybe_unused]] int ignored = ::ftruncate(fd, st.st_size);
    }
    // A write error can surface as late as close, so its result counts too, but an earlier failure
    // keeps its own reason.
    if (!descriptor.close() && !failure) failure = posixError(errno);
    return failure;
}

// libssh2's one-line form of an entry, newline included.
std::optional<std::string> entryLine(LIBSSH2_KNOWNHOSTS* hosts, libssh2_knownhost* entry) {
    // libssh2 does not grow the buffer itself, so larger ones are tried: 4096, 16384, 65536,
    // 262144 and 1048576 bytes. An entry too long for the last gives nullopt, as does any error
    // other than a short buffer.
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

// Creates the folder on each call, so even asking for the default file name touches the disk.
std::string TzSSHSession::applicationSupportDirectory() const {
    const std::string folder = hostkeys::supportFolder();
    // Failure shows up later as a missing file or a failed write.
    platform::createDirectories(folder);
    return folder;
}

std::string TzSSHSession::userKnownHostsFileName() const { return applicationSupportDirectory() + "/known_hosts"; }

// The first file with a match or a mismatch decides, so order matters: a later file cannot
// overrule an earlier mismatch. Otherwise the last file's status stands: not found followed by
// failure gives failure. No list means the user's own file, while an empty list checks nothing and
// gives failure.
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
    // Read by the library, not by libssh2: only a regular file of bounded size, so a FIFO or
    // /dev/zero cannot hold the session lock forever.
    const auto contents = hostkeys::readKnownHostsFile(file);
    // A missing file is an ordinary "not found", kept apart from a file that exists but cannot be
    // used, which is a failure.
    if (contents.state == hostkeys::KnownHostsFile::Missing) {
        TZ_LOG_INFO("No known hosts file ", file, ".");
        return KnownHostStatusNotFound;
    }
    std::size_t badLine = 0;
    // Contents in any state but Read leave the collection empty, so an unreadable file and an
    // unparsable one share the failure branch below. badLine stays 0 unless a particular line was
    // refused.
    auto collection = contents.state == hostkeys::KnownHostsFile::Read
                          ? hostkeys::Collection::build(session, contents, &badLine)
                          : std::nullopt;
    if (!collection) {
        TZ_LOG_ERROR("Failed to read known hosts file ", file, ".");
        if (!contents.reason.empty()) TZ_LOG_VERBOSE("The file ", file, " ", contents.reason);
        if (badLine) TZ_LOG_VERBOSE("libssh2 cannot read line ", badLine, " of ", file);
        return KnownHostStatusFailure;
    }

    const auto key = hostkeys::hostKeyOf(session);
    if (!key || !hostkeys::knownHostKeyType(key->type)) {
        TZ_LOG_ERROR("Failed to get host key.");
        return KnownHostStatusFailure;
    }

    const long port = state_->port;
    TZ_LOG_INFO("Check for host ", state_->host, ", port ", port, " in file ", file);
    const auto name = detail::knownHostsName(state_->host);
    hostkeys::FileVerdict verdict;
    // Stays in place when the session has no host text: without a name there is nothing to look
    // up, and the result is a failure rather than "not found".
    verdict.kind = hostkeys::FileVerdict::Failure;
    if (name) verdict = hostkeys::checkFile(contents, *collection, {*name, static_cast<int>(port)}, *key);
    if (verdict.certificateAuthorities)
        TZ_LOG_WARN("Host certificates are not supported: the @cert-authority lines of ", file, " are passed over");

    switch (verdict.kind) {
        case hostkeys::FileVerdict::Match: TZ_LOG_INFO("Match"); return KnownHostStatusMatch;
        // Callers get no separate status for a revoked key. As a mismatch it also ends the search
        // through further files, so a later file cannot accept the key.
        case hostkeys::FileVerdict::Revoked:
            TZ_LOG_ERROR("Host key for ", state_->host, " is revoked in ", file);
            TZ_LOG_INFO("Mismatch");
            return KnownHostStatusMismatch;
        case hostkeys::FileVerdict::Mismatch: TZ_LOG_INFO("Mismatch"); return KnownHostStatusMismatch;
        case hostkeys::FileVerdict::NotFound: TZ_LOG_INFO("Not found"); return KnownHostStatusNotFound;
        default: TZ_LOG_INFO("Failure"); return KnownHostStatusFailure;
    }
}

bool TzSSHSession::addKnownHostName(const std::string& hostName, std::int64_t port,
                                    const std::optional<std::string>& file, const std::optional<std::string>& salt) {
    // Port 22 is stored as the bare name and others in the bracketed form: "alpha" with port 2200
    // gives "[alpha]:2200". The hash below covers this whole text, port included.
    const std::string hostText =
        port == 22 ? hostName : detail::cat("[", hostName, "]:", static_cast<std::int32_t>(port));
    const std::string path = file ? *file : userKnownHostsFileName();

    core::SessionLock lock(*this);
    LIBSSH2_SESSION* session = lock.raw();
    const auto key = hostkeys::hostKeyOf(session);
    const auto keyType = key ? hostkeys::knownHostKeyType(key->type) : std::nullopt;
    if (!keyType) {
        TZ_LOG_ERROR("Failed to get host key.");
        return false;
    }
    // Read first so that nothing is added to a file the checks cannot read.
    const auto contents = hostkeys::readKnownHostsFile(path);
    // Only an unreadable file stops here. A missing one goes on, and appendLine creates it.
    if (contents.state == hostkeys::KnownHostsFile::Unreadable) {
        TZ_LOG_ERROR("Failed to read known hosts file.");
        return false;
    }
    std::size_t badLine = 0;
    auto collection = hostkeys::Collection::build(session, contents, &badLine);
    if (!collection) {
        // No line refused: libssh2 made no collection at all.
        TZ_LOG_ERROR(badLine ? "Failed to read known hosts file." : "Failed to initialize knownhosts.");
        return false;
    }

    std::string name = hostText;
    if (salt) {
        const auto rawSalt = platform::base64Decode<std::string>(*salt, {.canonicalOnly = true});
        const auto given = platform::base64Decode<std::string>(hostName, {.canonicalOnly = true});
        std::optional<std::string> hashed;
        // A caller may hand over a name it hashed itself (only the bare form for port 22 can be one).
        if (rawSalt && rawSalt->size() == kSaltLength)
            hashed = port == 22 && given && given->size() == kSaltLength ? std::optional(hostName)
                                                                          : hostkeys::hashedName(hostText, *rawSalt);
        // Still empty when the salt does not decode to exactly kSaltLength bytes, or when hashing
        // gave nothing. Nothing has been written by then.
        if (!hashed) {
            TZ_LOG_ERROR("Failed to add host to known hosts: the salt is not the base64 text of ", kSaltLength,
                         " bytes");
            return false;
        }
        name = *hashed;
    }

    // The key is passed as raw bytes, and libssh2 encodes it when it writes the line. With the
    // SHA1 type libssh2 expects the name already hashed, and both name and salt as base64 text; it
    // does no hashing of its own here.
    const int typeMask = LIBSSH2_KNOWNHOST_KEYENC_RAW | *keyType |
                         (salt ? LIBSSH2_KNOWNHOST_TYPE_SHA1 : LIBSSH2_KNOWNHOST_TYPE_PLAIN);
    // Points into the collection, which must therefore outlive the entryLine call.
    libssh2_knownhost* entry = nullptr;
    int rc = libssh2_knownhost_addc(collection->get(), name.c_str(), salt ? salt->c_str() : nullptr, key->bytes.data(),
                                    key->bytes.size(), nullptr, 0, typeMask, &entry);
    if (rc != 0 || !entry) {
        TZ_LOG_ERROR("Failed to add host to known hosts: error ", rc, " (", core::lastLibssh2Error(session), ")");
        return false;
    }

    // Appended rather than rewritten: rewriting drops comments and lines libssh2 cannot represent.
    const auto line = entryLine(collection->get(), entry);
    // An entry that could not be formatted is turned into an error as well, so both kinds of
    // failure are logged and returned in one place.
    const auto failure = line ? appendLine(path, *line) : std::optional<ErrorInfo>(core::lastLibssh2Error(session));
    if (failure) {
        TZ_LOG_ERROR("Couldn't write to ", path, ": ", *failure);
        return false;
    }
    TZ_LOG_INFO("Host added to known hosts.");
    return true;
}

}  // namespace tzssh
