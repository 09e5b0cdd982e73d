/*
 * Creates host keys, client keys and two random secrets in a temporary folder, then starts a
 * Python SSH server that gets them by file path. The constructor does all the set-up and spawns
 * the server last, because its arguments name files that must exist by then. Two function-local
 * statics share one server of each kind among the tests.
 */
#include "support/PythonPeerServer.h"

#include <sys/stat.h>

#include <random>

#include "support/SecretAudit.h"

namespace tzssh::test {

namespace {

// Fresh per run, so that a leaked one is found by the secret audit and nowhere else.
std::string randomText() {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // High half of the byte first: 0x3f adds "3f". Twelve bytes give 24 digits, well over
    // kMinimumSecretLength, so the audit does not drop the text as too short.
    for (auto byte : randomBytes(12, std::random_device{}())) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

}  // namespace

PythonPeerServer::PythonPeerServer(PythonPeerKind kind, std::vector<std::string> hostKeyTypes)
    : kind_(kind), hostKeyTypes_(std::move(hostKeyTypes)), dir_("tzssh-pypeer"), user_(currentUserName()) {
    for (const auto& type : hostKeyTypes_) generateKeyPair(type, hostKeyPath(type), "", "host");
    keys_ = std::make_unique<ClientKeys>(dir_.path(), std::vector<std::string>{"ed25519", "ecdsa"});
    writeFile(file("authorized_keys"), keys_->authorizedKeys(), 0600);
    mkdir(home().c_str(), 0700);
    password_ = "pw-" + randomText();
    answer_ = "answer-" + randomText();
    registerSecret(password_);
    registerSecret(answer_);
    // The values go into the JSON unescaped, which works because they hold only letters, digits
    // and a hyphen.
    writeFile(file("secrets.json"), "{\"password\": \"" + password_ + "\", \"answer\": \"" + answer_ + "\"}", 0600);

    std::vector<std::string> args{"--authorized-keys", file("authorized_keys"), "--secrets", file("secrets.json"),
                                  "--user", user_, "--home", home()};
    for (const auto& type : hostKeyTypes_) args.insert(args.end(), {"--host-key", hostKeyPath(type)});
    server_.emplace(kind == PythonPeerKind::AsyncSSH ? "asyncssh_peer.py" : "paramiko_peer.py", args,
                    file("server.log"));
}

PythonPeerServer::~PythonPeerServer() { stop(); }

void PythonPeerServer::stop() {
    if (server_) server_->stop();
}

std::string PythonPeerServer::hostPublicKey(const std::string& type) const {
    return publicKeyText(hostKeyPath(type) + ".pub");
}

std::string PythonPeerServer::log() const { return readFile(file("server.log")); }

namespace {

std::unique_ptr<PythonPeerServer> sharedPeer(PythonPeerKind kind, const char* name) {
    auto server = std::make_unique<PythonPeerServer>(kind);
    // The listener keeps a plain pointer. Returning the unique_ptr does not move the server
    // itself, so the pointer holds as long as the caller's static owns it.
    printLogWhenATestFails(name, [s = server.get()] { return s->log(); });
    return server;
}

}  // namespace

PythonPeerServer& sharedAsyncsshServer() {
    static auto server = sharedPeer(PythonPeerKind::AsyncSSH, "AsyncSSH server");
    return *server;
}

PythonPeerServer& sharedParamikoServer() {
    static auto server = sharedPeer(PythonPeerKind::Paramiko, "paramiko server");
    return *server;
}

}  // namespace tzssh::test
