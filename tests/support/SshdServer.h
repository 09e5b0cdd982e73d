#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ServerProcess.h"
#include "support/TestKeys.h"
#include "support/TestUtil.h"

namespace tzssh {
class TzSSHSession;
}

namespace tzssh::test {

struct SshdOptions {
    /// Host key types the server offers: any of "ed25519", "ecdsa", "rsa".
    std::vector<std::string> hostKeyTypes{"ed25519", "ecdsa", "rsa"};
    /// Extra sshd_config lines, appended as they are.
    std::string extraConfig;
    /// The sftp subsystem's command line.
    std::string sftpServer = "/usr/lib/openssh/sftp-server";
    std::string listenAddress = "127.0.0.1";
    /// Offers password login (sshd checks the account's own password; the test account has none
    /// to give, so this serves configurations that need the method to exist).
    bool passwordAuthentication = false;
};

/// A real OpenSSH sshd on loopback, run as a child process with its own configuration, host
/// keys and client keys in a temporary folder. Stopped by its pid on destruction.
class SshdServer {
public:
    explicit SshdServer(SshdOptions options = {});
    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    void start();
    void stop();
    /// Sends a signal to the listening sshd (not to its per-connection children).
    void signal(int sig);
    /// Pids of the per-connection sshd processes (children of the listener).
    std::vector<pid_t> connectionPids() const;
    /// Sends a signal to every per-connection sshd (SIGSTOP: a server that stops answering).
    void signalConnections(int sig) const;

    const std::string& host() const { return options_.listenAddress; }
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    const std::string& user() const { return user_; }
    const std::string& dir() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    /// Client private key paths; the public key is the same path with ".pub".
    /// `type`: "ed25519" or "ecdsa"; `withPassphrase` picks the key protected by kKeyPassphrase.
    std::string clientKey(const std::string& type, bool withPassphrase = false) const {
        return keys_->key(type, withPassphrase);
    }
    /// A client key that the server does not authorise.
    std::string unauthorizedClientKey() const { return keys_->unauthorized(); }
    std::string hostKeyPath(const std::string& type) const;
    /// The "type base64" text of a host public key.
    std::string hostPublicKey(const std::string& type) const;
    std::string log() const;

private:
    void generateKeys();
    void writeConfig();

    SshdOptions options_;
    TempDir dir_;
    std::unique_ptr<ClientKeys> keys_;
    std::string user_;
    int port_ = 0;
    ChildProcess process_;
};

/// The binary's shared server with the default options, started on first use and stopped
/// when the process exits. Its log is printed when a test fails.
SshdServer& sharedSshd();

/// A session to `server`, connected and logged in with the fixture's ed25519 key; null when
/// either step failed.
std::shared_ptr<TzSSHSession> loggedInSession(SshdServer& server = sharedSshd());

}  // namespace tzssh::test
