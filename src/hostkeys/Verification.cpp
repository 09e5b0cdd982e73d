/*
 * Decides after the handshake whether the server's host key is acceptable, and records hosts that
 * are still unknown. verifyHostKey judges the key against each file that prepareCheck read
 * earlier, then weighs the verdicts together: a revocation outranks a match, a match outranks a
 * mismatch, and a mismatch outranks a file that could not be used. What is left is an unknown
 * host, which strict mode refuses and the remaining modes try to record in the first file.
 * Refusals go through refuse, which logs them and builds the connect error.
 */
#include "hostkeys/Verification.h"

#include <openssl/rand.h>

#include <tzssh/ErrorCodes.h>
#include <tzssh/TzSSHSession.h>

#include "logging/Log.h"
#include "platform/Base64.h"
#include "platform/Paths.h"
#include "session/SessionState.h"

namespace tzssh::hostkeys {

namespace {

using detail::cat;

// Names the key type, not the signature algorithm: an RSA key reads ssh-rsa even when the
// handshake signed with rsa-sha2-512.
const char* keyTypeName(int hostKeyType) {
    switch (hostKeyType) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return "ssh-rsa";
        case LIBSSH2_HOSTKEY_TYPE_DSS: return "ssh-dss";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return "ecdsa-sha2-nistp256";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return "ecdsa-sha2-nistp384";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return "ecdsa-sha2-nistp521";
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ssh-ed25519";
        default: return "unknown";
    }
}

const char* statusText(FileVerdict::Kind kind) {
    switch (kind) {
        case FileVerdict::Match: return "Match";
        case FileVerdict::Mismatch: return "Mismatch";
        case FileVerdict::Revoked: return "Revoked";
        case FileVerdict::NotFound: return "Not found";
        case FileVerdict::Failure: break;
    }
    return "Failure";
}

// The verdict of one file, with the reason a Failure has.
struct Judged {
    FileVerdict verdict;
    // Points into PreparedCheck::files, so the check must outlive this; null when no single file
    // decided.
    const KnownHostsFile* file = nullptr;
    std::string why;
};

// A missing file comes back with the default verdict and no reason, while one that is unreadable
// or that libssh2 cannot parse is a Failure, which can refuse the connection.
Judged judge(LIBSSH2_SESSION* raw, const KnownHostsFile& file, const HostLookup& lookup, const HostKey& key) {
    Judged judged;
    judged.file = &file;
    if (file.state == KnownHostsFile::Missing) return judged;
    if (file.state == KnownHostsFile::Unreadable) {
        judged.verdict.kind = FileVerdict::Failure;
        judged.why = cat("The known hosts file ", file.path, " ", file.reason);
        return judged;
    }
    std::size_t badLine = 0;
    auto collection = Collection::build(raw, file, &badLine);
    if (!collection) {
        judged.verdict.kind = FileVerdict::Failure;
        judged.verdict.line = badLine;
        judged.why = cat("libssh2 cannot read line ", badLine, " of ", file.path);
        return judged;
    }
    judged.verdict = checkFile(file, *collection, lookup, key);
    return judged;
}

// A salt of the length OpenSSH reads, as base64.
std::optional<std::string> newSalt() {
    unsigned char salt[kSaltLength];
    if (RAND_bytes(salt, sizeof salt) != 1) return std::nullopt;
    return platform::base64Encode({salt, sizeof salt});
}

// ssh makes ~/.ssh for the file it records in, and the library has its own folder; no other
// folder is made (a mistyped path fails instead).
void makeFolderFor(const std::string& file) {
    // For /home/u/.ssh/known_hosts the folder is /home/u/.ssh, compared as plain text; a name
    // without a slash has no folder to make.
    const std::size_t slash = file.rfind('/');
    if (slash == std::string::npos) return;
    const std::string folder = file.substr(0, slash);
    const auto home = platform::homeDirectory();
    if ((home && folder == *home + "/.ssh") || folder == supportFolder()) platform::createDirectories(folder);
}

bool record(TzSSHSession& session, const PreparedCheck& check, const HostKey& key) {
    if (check.files.empty()) {
        TZ_LOG_WARN("No known hosts file to record ", check.lookup.written(), " in");
        return false;
    }
    const std::string& file = check.files.front().path;
    makeFolderFor(file);
    std::optional<std::string> salt;
    // When hashing is on and no salt can be made, nothing is recorded, rather than writing the
    // host name in the clear. With hashing off the salt stays empty.
    if (check.policy.hashesNewEntries() && !(salt = newSalt())) return false;
    // The alias stands alone; a name goes with its port.
    const std::int64_t port = check.lookup.port < 0 ? 22 : check.lookup.port;
    // An alias carries port -1 from prepareCheck and is passed on as port 22.
    if (!session.addKnownHostName(check.lookup.name, port, file, salt)) {
        TZ_LOG_WARN("Failed to add the host to the list of known hosts (", file, ").");
        return false;
    }
    TZ_LOG_INFO("Permanently added ", check.lookup.written(), " (", keyTypeName(key.type),
                ") to the list of known hosts in ", file);
    return true;
}

// Returns what connectFailed returns, so verifyHostKey can end with it directly. The error's
// userInfo tells a caller the status, file, line and fingerprint as far as they are known.
bool refuse(TzSSHSession& session, const PreparedCheck& check, const HostKey& key, const Judged& judged,
            std::string reason) {
    ErrorInfo error = detail::connectError(session, TzSSHConnectErrorHostKeyRefused, reason);
    error.userInfo["status"] = statusText(judged.verdict.kind);
    if (judged.file) error.userInfo["file"] = judged.file->path;
    if (judged.verdict.line) error.userInfo["line"] = std::to_string(judged.verdict.line);
    if (auto print = session.fingerprint(HostKeyHashSHA256)) error.userInfo["fingerprint"] = *print;
    TZ_LOG_ERROR(reason);
    TZ_LOG_ERROR("Host key verification failed for ", check.lookup.written(), " (", keyTypeName(key.type), " key ",
                 error.userInfo["fingerprint"], ")");
    // The error is moved last because the log line above still reads the fingerprint from it.
    return detail::connectFailed(session, std::move(error));
}

}  // namespace

bool verifyHostKey(TzSSHSession& session, LIBSSH2_SESSION* raw, const PreparedCheck& check) {
    const HostKeyCheck mode = check.policy.check();
    if (mode == HostKeyCheckAskListener) return true;
    const auto key = hostKeyOf(raw);
    if (!key) {
        TZ_LOG_ERROR("Failed to get host key.");
        return refuse(session, check, HostKey{}, Judged{{FileVerdict::Failure}, nullptr, {}},
                      "The server's host key cannot be read");
    }
    const std::string host = check.lookup.written();

    std::vector<Judged> verdicts;
    // All files are judged before anything is decided, so a revocation in the last file still
    // beats a match in the first.
    for (const auto& file : check.files) verdicts.push_back(judge(raw, file, check.lookup, *key));
    auto first = [&](FileVerdict::Kind kind) -> const Judged* {
        for (const auto& judged : verdicts)
            if (judged.verdict.kind == kind) return &judged;
        return nullptr;
    };
    for (const auto& judged : verdicts) {
        if (judged.verdict.certificateAuthorities) {
            TZ_LOG_WARN("Host certificates are not supported: the @cert-authority lines of ", judged.file->path,
                        " are passed over");
            // One warning per connect: further files with such lines are not named.
            break;
        }
    }

    if (const auto* revoked = first(FileVerdict::Revoked)) {
        TZ_LOG_ERROR("Host key for ", host, " is revoked in ", revoked->file->path);
        return refuse(session, check, *key, *revoked,
                      cat("The ", keyTypeName(key->type), " host key of ", host, " is revoked by line ",
                          revoked->verdict.line, " of ", revoked->file->path));
    }
    const auto* failure = first(FileVerdict::Failure);
    // One matching file is enough: if the first file lists another key and the second lists this
    // one, the connection goes on.
    if (first(FileVerdict::Match)) {
        if (failure) TZ_LOG_WARN(failure->why, "; another file lists the host key");
        TZ_LOG_INFO("Host key of ", host, " found in the known hosts files");
        return true;
    }
    if (const auto* changed = first(FileVerdict::Mismatch)) {
        const std::string reason = cat("The ", keyTypeName(key->type), " host key of ", host, " has changed: line ",
                                       changed->verdict.line, " of ", changed->file->path, " lists another one");
        if (mode != HostKeyCheckOff) return refuse(session, check, *key, *changed, reason);
        // What ssh does with StrictHostKeyChecking=no: go on, but no secret goes to this server.
        TZ_LOG_ERROR(reason);
        TZ_LOG_ERROR("Password and keyboard-interactive logins are refused on this connection, to avoid "
                     "man-in-the-middle attacks");
        // Returning here also skips record, so the differing key is not added to the files.
        detail_state(session).hostKeyChanged = true;
        return true;
    }
    if (failure) {
        // A file that could not be used might list a different key, so the host cannot be taken
        // for new; only HostKeyCheckOff goes on from here.
        if (mode != HostKeyCheckOff) return refuse(session, check, *key, *failure, failure->why);
        TZ_LOG_WARN(failure->why);
    }
    if (mode == HostKeyCheckStrict) {
        std::string files;
        for (const auto& file : check.files) files += (files.empty() ? "" : ", ") + file.path;
        Judged notFound{{FileVerdict::NotFound}, nullptr, {}};
        return refuse(session, check, *key, notFound,
                      cat("No ", keyTypeName(key->type), " host key is known for ", host,
                          files.empty() ? std::string(" (no known hosts file)") : " in " + files));
    }
    // The result is not used: a host that cannot be recorded still connects, and is unknown again
    // next time.
    record(session, check, *key);
    return true;
}

}  // namespace tzssh::hostkeys
