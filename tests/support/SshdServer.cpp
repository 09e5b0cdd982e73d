#include "support/SshdServer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <stdexcept>

#include <tzssh/TzSSHSession.h>

namespace tzssh::test {

namespace {
const char* kSshd = "/usr/sbin/sshd";
}  // namespace

SshdServer::SshdServer(SshdOptions options) : options_(std::move(options)), dir_("tzssh-sshd") {
    if (access(kSshd, X_OK) != 0)
        throw std::runtime_error("OpenSSH sshd not found at /usr/sbin/sshd: run scripts/install-deps.sh");
    user_ = currentUserName();
    chmod(dir_.path().c_str(), 0755);
    generateKeys();
    start();
}

SshdServer::~SshdServer() { stop(); }

void SshdServer::generateKeys() {
    for (const auto& type : options_.hostKeyTypes) generateKeyPair(type, hostKeyPath(type), "", "host");
    keys_ = std::make_unique<ClientKeys>(dir_.path(), std::vector<std::string>{"ed25519", "ecdsa"});
    writeFile(file("authorized_keys"), keys_->authorizedKeys(), 0600);
}

std::string SshdServer::hostKeyPath(const std::string& type) const { return dir_.file("ssh_host_" + type + "_key"); }

std::string SshdServer::hostPublicKey(const std::string& type) const { return publicKeyText(hostKeyPath(type) + ".pub"); }

std::string SshdServer::log() const { return readFile(file("sshd.log")); }

void SshdServer::writeConfig() {
    std::ostringstream config;
    config << "Port " << port_ << "\n"
           << "ListenAddress " << options_.listenAddress << "\n";
    for (const auto& type : options_.hostKeyTypes) config << "HostKey " << hostKeyPath(type) << "\n";
    config << "PidFile " << file("sshd.pid") << "\n"
           << "AuthorizedKeysFile " << file("authorized_keys") << "\n"
           << "StrictModes no\n"
           << "PermitRootLogin yes\n"
           << "PubkeyAuthentication yes\n"
           << "PasswordAuthentication " << (options_.passwordAuthentication ? "yes" : "no") << "\n"
           << "KbdInteractiveAuthentication no\n"
           << "UsePAM no\n"
           << "PrintMotd no\n"
           << "PrintLastLog no\n"
           << "AcceptEnv TZSSH_* LANG LC_*\n"
           // Debian's bash reads ~/.bashrc for every command sshd runs unless SHLVL is set; a
           // slow start-up file there would slow down every exec of the suite.
           << "SetEnv SHLVL=2\n"
           << "AllowTcpForwarding yes\n"
           << "MaxStartups 200:30:400\n"
           << "MaxSessions 200\n"
           << "MaxAuthTries 20\n"
           << "LogLevel DEBUG1\n"
           << "Subsystem sftp " << options_.sftpServer << "\n"
           << options_.extraConfig << "\n";
    writeFile(file("sshd_config"), config.str(), 0644);
}

void SshdServer::start() {
    if (process_.pid() > 0) return;
    // sshd run as root insists on its privilege-separation folder.
    if (geteuid() == 0) mkdir("/run/sshd", 0755);
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort(options_.listenAddress);
        writeConfig();
        const std::string logFile = file("sshd.log");
        process_ = ChildProcess({kSshd, "-D", "-f", file("sshd_config"), "-E", logFile}, logFile);
        if (waitForSshBanner(options_.listenAddress, port_, 10.0)) return;
        stop();
    }
    throw std::runtime_error("sshd did not start; its log:\n" + log());
}

void SshdServer::stop() { process_.stop(); }

void SshdServer::signal(int sig) {
    if (process_.pid() > 0) ::kill(process_.pid(), sig);
}

std::vector<pid_t> SshdServer::connectionPids() const {
    std::vector<pid_t> pids;
    if (pid() <= 0) return pids;
    auto result = runCommand("pgrep -P " + std::to_string(pid()));
    std::istringstream in(result.output);
    pid_t child;
    while (in >> child) pids.push_back(child);
    return pids;
}

void SshdServer::signalConnections(int sig) const {
    for (pid_t pid : connectionPids()) ::kill(pid, sig);
}

SshdServer& sharedSshd() {
    static std::unique_ptr<SshdServer> server = [] {
        auto s = std::make_unique<SshdServer>();
        printLogWhenATestFails("sshd", [server = s.get()] { return server->log(); });
        return s;
    }();
    return *server;
}

std::shared_ptr<TzSSHSession> loggedInSession(SshdServer& server) {
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    if (!session->connect()) return nullptr;
    if (!session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt)) return nullptr;
    return session;
}

}  // namespace tzssh::test
