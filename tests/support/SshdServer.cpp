#include "support/SshdServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <tzssh/TzSSHSession.h>

#include "support/SecretAudit.h"

extern char** environ;

namespace tzssh::test {

namespace {

const char* kSshd = "/usr/sbin/sshd";

void mustRun(const std::string& command) {
    auto result = runCommand(command);
    if (result.status != 0) throw std::runtime_error("command failed: " + command + "\n" + result.output);
}

sockaddr_storage loopbackAddress(const std::string& address, int port, socklen_t& length) {
    sockaddr_storage storage{};
    if (address.find(':') != std::string::npos) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a4->sin_addr);
        length = sizeof(sockaddr_in);
    }
    return storage;
}

}  // namespace

int freeLoopbackPort(const std::string& address) {
    socklen_t length = 0;
    auto storage = loopbackAddress(address, 0, length);
    int fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    int port = ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    ::close(fd);
    return port;
}

bool waitForSshBanner(const std::string& host, int port, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        socklen_t length = 0;
        auto storage = loopbackAddress(host, port, length);
        int fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
            pollfd p{fd, POLLIN, 0};
            char buffer[8] = {0};
            bool ok = ::poll(&p, 1, 2000) == 1 && ::recv(fd, buffer, 4, 0) == 4 && std::memcmp(buffer, "SSH-", 4) == 0;
            ::close(fd);
            if (ok) return true;
        } else if (fd >= 0) {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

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
    for (const auto& type : options_.hostKeyTypes) {
        std::string bits = type == "ecdsa" ? " -b 256" : type == "rsa" ? " -b 2048" : "";
        mustRun("ssh-keygen -q -t " + type + bits + " -N '' -C host -f " + shellQuote(hostKeyPath(type)));
    }
    std::string authorized;
    for (std::string type : {"ed25519", "ecdsa"}) {
        mustRun("ssh-keygen -q -t " + type + " -N '' -C client -f " + shellQuote(clientKey(type)));
        mustRun("ssh-keygen -q -t " + type + " -N " + shellQuote(kKeyPassphrase) + " -C client -f " +
                shellQuote(clientKey(type, true)));
        authorized += readFile(clientKey(type) + ".pub") + readFile(clientKey(type, true) + ".pub");
    }
    mustRun("ssh-keygen -q -t ed25519 -N '' -C stranger -f " + shellQuote(unauthorizedClientKey()));
    writeFile(file("authorized_keys"), authorized, 0600);
    // Every private key and the passphrase must stay out of the log.
    registerSecret(kKeyPassphrase);
    for (const auto& type : options_.hostKeyTypes) registerSecretFile(hostKeyPath(type));
    for (std::string type : {"ed25519", "ecdsa"}) {
        registerSecretFile(clientKey(type));
        registerSecretFile(clientKey(type, true));
    }
    registerSecretFile(unauthorizedClientKey());
}

std::string SshdServer::clientKey(const std::string& type, bool withPassphrase) const {
    return dir_.file("id_" + type + (withPassphrase ? "_pass" : ""));
}

std::string SshdServer::hostKeyPath(const std::string& type) const { return dir_.file("ssh_host_" + type + "_key"); }

std::string SshdServer::hostPublicKey(const std::string& type) const {
    std::string text = readFile(hostKeyPath(type) + ".pub");
    std::istringstream in(text);
    std::string keyType, base64;
    in >> keyType >> base64;
    return keyType + " " + base64;
}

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
           << "PasswordAuthentication no\n"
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
    if (pid_ > 0) return;
    // sshd run as root insists on its privilege-separation folder.
    if (geteuid() == 0) mkdir("/run/sshd", 0755);
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort(options_.listenAddress);
        writeConfig();
        std::string config = file("sshd_config"), logFile = file("sshd.log");
        std::vector<std::string> args{kSshd, "-D", "-f", config, "-E", logFile};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, kSshd, nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start sshd");
        }
        if (waitForSshBanner(options_.listenAddress, port_, 10.0)) return;
        stop();
    }
    throw std::runtime_error("sshd did not start; its log:\n" + log());
}

void SshdServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void SshdServer::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

std::vector<pid_t> SshdServer::connectionPids() const {
    std::vector<pid_t> pids;
    if (pid_ <= 0) return pids;
    auto result = runCommand("pgrep -P " + std::to_string(pid_));
    std::istringstream in(result.output);
    pid_t pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
}

namespace {

class PrintServerLogOnFailure : public ::testing::EmptyTestEventListener {
public:
    explicit PrintServerLogOnFailure(SshdServer& server) : server_(server) {}
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (!info.result()->Failed()) return;
        std::string log = server_.log();
        if (log.size() > 8000) log = "..." + log.substr(log.size() - 8000);
        std::fprintf(stderr, "---- sshd log (tail) ----\n%s\n-------------------------\n", log.c_str());
    }

private:
    SshdServer& server_;
};

}  // namespace

SshdServer& sharedSshd() {
    static std::unique_ptr<SshdServer> server = [] {
        auto s = std::make_unique<SshdServer>();
        ::testing::UnitTest::GetInstance()->listeners().Append(new PrintServerLogOnFailure(*s));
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

std::map<pid_t, std::string> processesBelow(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            const auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t parent;
            if (!(rest >> state >> parent)) continue;
            parents[pid] = parent;
            names[pid] = line.substr(open + 1, close - open - 1);
        }
        closedir(proc);
    }
    std::map<pid_t, std::string> found;
    for (const auto& [pid, parent] : parents) {
        for (pid_t up = parent; up > 1;) {
            if (up == root) {
                found[pid] = names[pid];
                break;
            }
            auto it = parents.find(up);
            up = it == parents.end() ? 0 : it->second;
        }
    }
    return found;
}

}  // namespace tzssh::test
