#pragma once

// Servers with one host key each and OpenSSH's client tools as referees for known-hosts files.

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tzssh/TzSSH.h>

#include "support/SshdServer.h"
#include "support/TestUtil.h"

namespace tzssh::test {

/// One kind of host key: how ssh-keygen makes it, what sshd needs to offer it to libssh2, and
/// the algorithm the referee ssh is limited to.
struct KeyKind {
    const char* name;
    const char* keygenArgs;
    const char* sshdConfig;
    const char* sshAlgorithm;
    const char* knownHostsType;  ///< the key type field of a known-hosts line
};

inline void PrintTo(const KeyKind& kind, std::ostream* out) { *out << kind.name; }

inline const std::vector<KeyKind>& keyKinds() {
    static const std::vector<KeyKind> kinds{
        {"ed25519", "-t ed25519", "", "ssh-ed25519", "ssh-ed25519"},
        {"ecdsa256", "-t ecdsa -b 256", "", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
        {"ecdsa384", "-t ecdsa -b 384", "", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
        {"ecdsa521", "-t ecdsa -b 521", "", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
        // libssh2 1.10 verifies RSA host keys with SHA-1 signatures only.
        {"rsa", "-t rsa -b 2048", "HostKeyAlgorithms +ssh-rsa", "rsa-sha2-512", "ssh-rsa"},
        {"dss", "-t dsa", "HostKeyAlgorithms +ssh-dss", "ssh-dss", "ssh-dss"},
    };
    return kinds;
}

inline std::string firstTwoFields(const std::string& publicKeyText) {
    std::istringstream in(publicKeyText);
    std::string type, base64;
    in >> type >> base64;
    return type + " " + base64;
}

/// An sshd on 127.0.0.1 (or ::1) whose only host key is of one kind, plus a second key of the
/// same kind that the server does not have.
struct KindServer {
    KeyKind kind;
    TempDir keys{"tzssh-kh-keys"};
    std::unique_ptr<SshdServer> server;

    KindServer(const KeyKind& k, const std::string& listenAddress) : kind(k) {
        for (const char* name : {"host_key", "other_key"}) {
            auto result = runCommand(std::string("ssh-keygen -q ") + kind.keygenArgs + " -N '' -C host -f " +
                                     shellQuote(keys.file(name)));
            if (result.status != 0) throw std::runtime_error("ssh-keygen failed: " + result.output);
        }
        SshdOptions options;
        options.hostKeyTypes = {};
        options.extraConfig = "HostKey " + keys.file("host_key") + "\n" + kind.sshdConfig + "\n";
        options.listenAddress = listenAddress;
        server = std::make_unique<SshdServer>(options);
    }
    /// "type base64" of the server's key and of the other key.
    std::string hostKey() const { return firstTwoFields(readFile(keys.file("host_key.pub"))); }
    std::string otherKey() const { return firstTwoFields(readFile(keys.file("other_key.pub"))); }
};

/// One server per key kind (and address), kept for the whole test binary.
inline KindServer& serverFor(const std::string& kindName, const std::string& listenAddress = "127.0.0.1") {
    static std::map<std::string, std::unique_ptr<KindServer>> servers;
    auto& slot = servers[kindName + "@" + listenAddress];
    if (!slot) {
        for (const auto& kind : keyKinds())
            if (kind.name == kindName) slot = std::make_unique<KindServer>(kind, listenAddress);
        if (!slot) throw std::runtime_error("unknown key kind " + kindName);
    }
    return *slot;
}

inline std::shared_ptr<TzSSHSession> connectedSession(const SshdServer& server,
                                                      std::optional<std::string> hostText = std::nullopt) {
    auto session = TzSSHSession::create(hostText ? *hostText : server.host(), server.port(), server.user());
    if (!session->connect()) throw std::runtime_error("cannot connect to the test server");
    return session;
}

/// OpenSSH's verdict on a known-hosts file: logs in with StrictHostKeyChecking=yes and runs
/// `true`. `alias` makes ssh look the host up under that name instead of [host]:port.
inline CommandResult sshWithKnownHosts(const KindServer& s, const std::string& file,
                                       const std::string& strict = "yes",
                                       const std::optional<std::string>& alias = std::nullopt,
                                       const std::string& extra = "") {
    std::string command = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=" + strict +
                          " -o UserKnownHostsFile=" + shellQuote(file) +
                          " -o GlobalKnownHostsFile=/dev/null -o UpdateHostKeys=no -o IdentitiesOnly=yes"
                          " -o ConnectTimeout=10 -o HostKeyAlgorithms=" + s.kind.sshAlgorithm + " " + extra;
    if (alias) command += " -o HostKeyAlias=" + shellQuote(*alias);
    command += " -i " + shellQuote(s.server->clientKey("ed25519")) + " -p " + std::to_string(s.server->port()) +
               " " + shellQuote(s.server->user() + "@" + s.server->host()) + " true 2>&1";
    return runCommand(command);
}

/// The entry lines `ssh-keygen -F name -f file` prints (its "# Host ... found" lines left out).
inline std::vector<std::string> keygenFind(const std::string& name, const std::string& file) {
    auto result = runCommand("ssh-keygen -F " + shellQuote(name) + " -f " + shellQuote(file) + " 2>/dev/null");
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

inline std::string hostPort(const std::string& host, int port) {
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

/// Sets (or, with nullopt, unsets) an environment variable and puts it back afterwards.
class EnvOverride {
public:
    EnvOverride(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvOverride() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

/// Records whether a file is opened while it lives.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("cannot watch " + path);
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    /// True when an open happened since the last call.
    bool opened() {
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
        return any;
    }

private:
    int fd_;
};

/// A known-hosts text that libssh2 cannot read (a line with no key).
inline constexpr const char* kUnparsable = "garbage\n";

/// Base64 of 20 fixed bytes: a salt of the length OpenSSH uses for hashed names.
inline constexpr const char* kSalt = "AAECAwQFBgcICQoLDA0ODxAREhM=";

}  // namespace tzssh::test
