#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ServerProcess.h"
#include "support/TestKeys.h"
#include "support/TestUtil.h"

namespace tzssh::test {

/// The server library a PythonPeerServer runs on.
enum class PythonPeerKind {
    AsyncSSH,  ///< python3-asyncssh: its SFTP server, its SCP server, forwarding both ways
    Paramiko,  ///< python3-paramiko: an SFTP interface over the file system, local forwarding
};

/// A full SSH server built on a Python SSH library from Debian's packages (tests/support/
/// asyncssh_peer.py or paramiko_peer.py), as an application would run it: real commands and a
/// real /bin/sh, SFTP over the file system, and logins by public key (the fixture's client
/// keys), password and keyboard-interactive (one prompt, "Answer: "). Host keys, client keys and
/// a home folder for its commands are in a temporary folder. Listens on 127.0.0.1; ends by itself
/// after kPeerLifetimeSeconds or once the test binary is gone, else stopped by its pid.
class PythonPeerServer {
public:
    explicit PythonPeerServer(PythonPeerKind kind, std::vector<std::string> hostKeyTypes = {"ed25519", "ecdsa"});
    ~PythonPeerServer();
    PythonPeerServer(const PythonPeerServer&) = delete;
    PythonPeerServer& operator=(const PythonPeerServer&) = delete;

    void stop();
    PythonPeerKind kind() const { return kind_; }
    const std::string& host() const { return host_; }
    int port() const { return server_ ? server_->port() : 0; }
    pid_t pid() const { return server_ ? server_->pid() : -1; }
    const std::string& user() const { return user_; }
    /// The folder its commands start in (also their HOME).
    std::string home() const { return dir_.file("home"); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    std::string clientKey(const std::string& type, bool withPassphrase = false) const {
        return keys_->key(type, withPassphrase);
    }
    std::string unauthorizedClientKey() const { return keys_->unauthorized(); }
    /// The password it accepts, and the one answer its keyboard-interactive prompt accepts
    /// (both registered as secrets).
    const std::string& password() const { return password_; }
    const std::string& keyboardAnswer() const { return answer_; }
    /// The "type base64" text of a host public key.
    std::string hostPublicKey(const std::string& type) const;
    std::string log() const;

private:
    std::string hostKeyPath(const std::string& type) const { return dir_.file("host_" + type + "_key"); }

    PythonPeerKind kind_;
    std::vector<std::string> hostKeyTypes_;
    TempDir dir_;
    std::unique_ptr<ClientKeys> keys_;
    std::string host_ = "127.0.0.1";
    std::string user_;
    std::string password_;
    std::string answer_;
    std::optional<PythonServer> server_;
};

/// The binary's shared AsyncSSH and paramiko servers, started on first use and stopped when
/// the process exits. Their logs are printed when a test fails.
PythonPeerServer& sharedAsyncsshServer();
PythonPeerServer& sharedParamikoServer();

}  // namespace tzssh::test
