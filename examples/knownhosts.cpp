// Checks a server's host key against a known-hosts file before anything else happens on the
// connection: the safe pattern every program that connects should follow.
//
// usage: knownhosts [-p PORT] [-f FILE | --library-file] [--accept-new [--hash]] [-v] HOST
//
//   -f FILE          the known-hosts file (default ~/.ssh/known_hosts, OpenSSH's own)
//   --library-file   use the library's own file instead ($XDG_DATA_HOME/TzSSH/known_hosts)
//   --accept-new     add a host that is not in the file yet, and trust it
//   --hash           with --accept-new: store the host name hashed, as HashKnownHosts does
//   -v               print the library's log on standard error
//
// Exits with 0 when the host is trusted (listed with this key, or just added), 1 when it is
// refused: not listed, listed with another key (a changed key may be an attack), or the check
// failed. 2 on wrong arguments.
#include "common.h"

#include <tzssh/TzSSH.h>

#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

// A salt for a hashed entry: the base64 text of 20 random bytes.
std::optional<std::string> randomSalt() {
    std::ifstream random("/dev/urandom", std::ios::binary);
    unsigned char bytes[20];
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return std::nullopt;
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {
        const unsigned value = bytes[i] << 16 | (i + 1 < sizeof bytes ? bytes[i + 1] << 8 : 0) |
                               (i + 2 < sizeof bytes ? bytes[i + 2] : 0);
        text += alphabet[value >> 18 & 63];
        text += alphabet[value >> 12 & 63];
        text += i + 1 < sizeof bytes ? alphabet[value >> 6 & 63] : '=';
        text += i + 2 < sizeof bytes ? alphabet[value & 63] : '=';
    }
    return text;
}

// The listener decides, once per connect, whether the connection goes on. It runs on the
// connecting thread right after the SSH handshake: the server has proved that it holds the
// host key, but nothing has been sent to it yet, no password and no key signature. Returning
// false ends the connection there.
class KnownHostsCheck : public tzssh::TzSSHSessionDelegate {
public:
    KnownHostsCheck(std::string file, bool acceptNew, bool hash)
        : file_(std::move(file)), acceptNew_(acceptNew), hash_(hash) {}

    bool sessionShouldConnectToHostWithFingerprint(tzssh::TzSSHSession& session,
                                                   const std::optional<std::string>& fingerprint) override {
        const std::string host = session.host().value_or("");
        const long port = session.port();
        // How OpenSSH names the host in the file: "[host]:port" unless the port is 22.
        const std::string name = port == 22 ? host : "[" + host + "]:" + std::to_string(port);
        const std::string key = fingerprint.value_or("(no fingerprint)");

        // Compares the server's key with the file's entries for this host and port.
        switch (session.knownHostStatusWithFile(file_)) {
            case tzssh::KnownHostStatusMatch:
                std::printf("%s is known: its key %s is listed in %s\n", name.c_str(), key.c_str(), file_.c_str());
                return true;

            case tzssh::KnownHostStatusNotFound: {
                // Not listed (or the file does not exist yet). Trusting a key seen for the first
                // time is a decision only the user can take.
                if (!acceptNew_) {
                    std::printf("%s is not in %s. Its key is %s.\n"
                                "Compare that with the server's own (ssh-keygen -lf on its host key), then run\n"
                                "again with --accept-new to add it.\n",
                                name.c_str(), file_.c_str(), key.c_str());
                    return false;
                }
                std::optional<std::string> salt;
                if (hash_ && !(salt = randomSalt())) return false;
                // The file is created when missing, its folder is not.
                if (const auto slash = file_.rfind('/'); slash != std::string::npos && slash > 0)
                    ::mkdir(file_.substr(0, slash).c_str(), 0700);
                // Appends one line for the key the server showed, under the same name the check
                // looks up (the host text and port of this session).
                if (!session.addKnownHostName(host, port, file_, salt)) {
                    std::printf("Could not add %s to %s%s\n", name.c_str(), file_.c_str(),
                                example::LibraryLog::shared().reason().c_str());
                    return false;
                }
                std::printf("Added %s with key %s to %s%s\n", name.c_str(), key.c_str(), file_.c_str(),
                            salt ? " (hashed)" : "");
                return true;
            }

            case tzssh::KnownHostStatusMismatch:
                // Listed with a different key: the server was reinstalled, or someone is in the
                // middle. Never go on, and never replace the entry automatically.
                std::printf("WARNING: the key of %s has CHANGED. %s lists another key; the server now shows\n"
                            "%s. If the change is expected, remove the old entry\n"
                            "(ssh-keygen -R '%s' -f %s) and run again with --accept-new.\n",
                            name.c_str(), file_.c_str(), key.c_str(), name.c_str(), file_.c_str());
                return false;

            case tzssh::KnownHostStatusFailure:
            default:
                // The file could not be read, or the key could not be checked: not a yes.
                std::printf("Could not check %s against %s%s\n", name.c_str(), file_.c_str(),
                            example::LibraryLog::shared().reason().c_str());
                return false;
        }
    }

private:
    std::string file_;
    bool acceptNew_;
    bool hash_;
};

void usage(const char* program) {
    std::fprintf(stderr, "usage: %s [-p PORT] [-f FILE | --library-file] [--accept-new [--hash]] [-v] HOST\n",
                 program);
}

}  // namespace

int main(int argc, char** argv) {
    long port = 22;
    std::optional<std::string> file;
    bool libraryFile = false, acceptNew = false, hash = false, verbose = false, bad = false;
    enum { kLibraryFile = 1000, kAcceptNew, kHash };
    static const option longOptions[] = {
        {"library-file", no_argument, nullptr, kLibraryFile},
        {"accept-new", no_argument, nullptr, kAcceptNew},
        {"hash", no_argument, nullptr, kHash},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "p:f:v", longOptions, nullptr)) != -1;) {
        switch (c) {
            case 'p': {
                char* end = nullptr;
                port = std::strtol(optarg, &end, 10);
                bad |= !*optarg || *end || port < 1 || port > 65535;
                break;
            }
            case 'f': file = example::expandTilde(optarg); break;
            case 'v': verbose = true; break;
            case kLibraryFile: libraryFile = true; break;
            case kAcceptNew: acceptNew = true; break;
            case kHash: hash = true; break;
            default: bad = true; break;
        }
    }
    if (bad || optind + 1 != argc || (file && libraryFile) || (hash && !acceptNew)) {
        usage(argv[0]);
        return 2;
    }
    std::string host = argv[optind];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    auto& log = example::LibraryLog::shared();
    log.install(verbose);
    // No user name is needed: the check happens before any login.
    auto session = tzssh::TzSSHSession::create(host, port, std::nullopt);
    if (libraryFile) file = session->userKnownHostsFileName();  // also creates its folder
    if (!file) file = example::homeDirectory() + "/.ssh/known_hosts";

    // Show fingerprints as ssh-keygen -l does ("SHA256:..."), not as colon-separated MD5.
    session->setFingerprintHash(tzssh::HostKeyHashSHA256);
    // libssh2 would pick its own favourite key type (ecdsa before ed25519); a host recorded with
    // another type would then look unknown. Prefer the types the file lists for this host.
    session->setHostKeyPreferenceFile(*file);
    // The session holds its listener weakly: keep it alive for as long as the session connects.
    auto check = std::make_shared<KnownHostsCheck>(*file, acceptNew, hash);
    session->setDelegate(check);

    // connect runs the listener after the handshake; false when it refused (or earlier failures).
    const bool connected = session->connect();
    int status = 0;
    if (!connected) {
        const std::string reason = log.reason();
        // The listener has explained a refusal already.
        if (reason.find("Fingerprint refused") == std::string::npos)
            std::fprintf(stderr, "knownhosts: cannot connect to %s port %ld%s\n", host.c_str(), port, reason.c_str());
        status = 1;
    }
    // Here a real program would log in and go on; a refused connection is already closed.
    session->disconnect();
    log.flush();
    return status;
}
