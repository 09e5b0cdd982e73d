#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ServerProcess.h"
#include "support/TestKeys.h"
#include "support/TestUtil.h"

namespace tzssh::test {

struct DropbearOptions {
    /// Host key types the server offers: any of "ed25519", "ecdsa", "rsa".
    std::vector<std::string> hostKeyTypes{"ed25519", "ecdsa", "rsa"};
    /// Client key types it authorises (see ClientKeys).
    std::vector<std::string> clientKeyTypes{"ed25519", "ecdsa", "rsa"};
    /// Further command-line options, e.g. {"-c", "/bin/true"} or {"-W", "1048576"}.
    std::vector<std::string> extraArgs;
    /// authorized_keys lines authorised besides the fixture's client keys.
    std::string extraAuthorizedKeys = "";
};

/// A real dropbear server (Debian's dropbear-bin) on 127.0.0.1 and a free port, in the
/// foreground as our child, with host keys made by dropbearkey in a temporary folder. Its
/// default channel window is 24 KiB, small enough to show flow-control faults that sshd hides.
///
/// dropbear reads ~/.ssh/authorized_keys of the user and has no option for another file, so it
/// runs in a mount namespace of its own where the user's home is a temporary folder holding
/// the fixture's authorized_keys (without root, in a user namespace where the user is "root").
/// Its commands therefore find that folder at the user's home path. It ends by itself after
/// kPeerLifetimeSeconds or when the thread that started it ends (so start it on the thread of
/// the test, not on one that ends before the test does); otherwise it is stopped by its pid.
class DropbearServer {
public:
    explicit DropbearServer(DropbearOptions options = {});
    ~DropbearServer();
    DropbearServer(const DropbearServer&) = delete;
    DropbearServer& operator=(const DropbearServer&) = delete;

    /// True when dropbear is installed and this process may make a mount namespace (as root,
    /// or in a user namespace of its own).
    static bool available();

    void start();
    void stop();

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    /// The user to log in as.
    const std::string& user() const { return user_; }
    /// The dropbear listener's own pid (from its pid file), or -1.
    pid_t pid() const;
    std::string file(const std::string& name) const { return dir_.file(name); }
    /// The home folder its sessions see.
    std::string home() const { return dir_.file("home"); }

    /// Client private key paths; the public key is the same path with ".pub".
    std::string clientKey(const std::string& type, bool withPassphrase = false) const {
        return keys_->key(type, withPassphrase);
    }
    std::string unauthorizedClientKey() const { return keys_->unauthorized(); }
    /// The "type base64" text of a host public key.
    std::string hostPublicKey(const std::string& type) const;
    std::string log() const;

private:
    std::string hostKeyPath(const std::string& type) const { return dir_.file("dropbear_" + type + "_host_key"); }

    DropbearOptions options_;
    TempDir dir_;
    std::unique_ptr<ClientKeys> keys_;
    std::string host_ = "127.0.0.1";
    std::string user_;
    int port_ = 0;
    ChildProcess process_;
};

/// The binary's shared dropbear with the default options, started on first use and stopped
/// when the process exits. Its log is printed when a test fails.
DropbearServer& sharedDropbear();

}  // namespace tzssh::test
