// The README demo: one tour of the library against a throwaway local sshd.
// usage: demo HOST PORT USER PRIVATE_KEY WORK_DIR
//   WORK_DIR is a folder the server's user can read and write; the demo creates its files there.
// With SSH_AUTH_SOCK set (scripts/demo.sh starts an agent), it also logs in through the agent.
#include <tzssh/TzSSH.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

using namespace tzssh;

namespace {

const char* statusName(KnownHostStatus status) {
    switch (status) {
        case KnownHostStatusMatch: return "Match";
        case KnownHostStatusMismatch: return "Mismatch";
        case KnownHostStatusNotFound: return "Not found";
        default: return "Failure";
    }
}

class ShellPrinter : public TzSSHChannelDelegate {
public:
    void channelDidReadRawData(TzSSHChannel&, std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        text_.append(reinterpret_cast<const char*>(data.data()), data.size());
        changed_.notify_all();
    }
    void channelShellDidClose(TzSSHChannel&) override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    bool waitFor(const std::string& text, double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return text_.find(text) != std::string::npos; });
    }
    bool waitClosed(double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return closed_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    bool closed_ = false;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void section(const char* title) { std::cout << "\n== " << title << " ==\n"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT USER PRIVATE_KEY WORK_DIR\n", argv[0]);
        return 2;
    }
    const std::string host = argv[1], port = argv[2], user = argv[3], key = argv[4], work = argv[5];
    auto& logger = TzSSHLogger::sharedLogger();
    logger.setLogLevel(LogLevelWarn);
    logger.setLogBlock([](std::uint64_t, const std::string& message) { std::cout << "  log: " << message << "\n"; });

    section("configuration");
    // The host key is checked before any login: a host the fresh known-hosts file does not list
    // yet is recorded there (trust on first use), a changed key would be refused.
    const std::string knownHosts = work + "/known_hosts";
    const std::string configText = "Host demo\n  HostName " + host + "\n  Port " + port + "\n  User " + user +
                                   "\n  IdentityFile " + key + "\n  StrictHostKeyChecking accept-new\n" +
                                   "  UserKnownHostsFile " + knownHosts + "\n";
    std::cout << configText;
    auto config = TzSSHConfig::initWithString(configText);
    auto session = TzSSHSession::create("demo", std::vector<TzSSHConfig>{*config}, 22, std::nullopt);
    std::cout << "hostConfig for \"demo\": " << *session->hostConfig() << "\n";

    section("connect, check the host key in a fresh known-hosts file");
    std::cout << "host-key policy: " << session->hostKeyPolicy() << "\n";
    session->setFingerprintHash(HostKeyHashSHA256);
    if (!session->connect()) {
        logger.flush();
        std::cout << "connect failed: " << session->lastConnectError().value_or(session->lastError()) << "\n";
        return 1;
    }
    std::cout << "host key " << session->fingerprint(HostKeyHashSHA256).value_or("(none)") << " recorded, "
              << "known hosts check now: " << statusName(session->knownHostStatusWithFile(knownHosts)) << "\n";
    std::cout << "connected to " << session->host().value_or("") << ":" << session->port() << ", server banner "
              << session->remoteBanner().value_or("(none)") << "\n"
              << "MD5  " << session->fingerprint(HostKeyHashMD5).value_or("(none)") << "\n"
              << "SHA1 " << session->fingerprint(HostKeyHashSHA1).value_or("(none)") << "\n";

    section("log in by key");
    bool in = false;
    for (const auto& identity : session->hostConfig()->identityFiles())
        if ((in = session->authenticateByPublicKey(std::nullopt, identity, std::nullopt))) break;
    std::cout << "logged in by key: " << (in ? "yes" : "no") << "\n";
    if (!in) return 1;

    section("run a command");
    auto channel = session->channel();
    ErrorInfo error;
    auto output = channel->execute("echo \"hello from $(uname -s)\"; exit 3", &error);
    std::cout << "output: " << output.value_or("(null)") << "exit status: "
              << (channel->lastExitStatus() ? std::to_string(*channel->lastExitStatus()) : "(none)") << "\n";

    section("a short shell exchange");
    auto printer = std::make_shared<ShellPrinter>();
    channel->setDelegate(printer);
    channel->setRequestPty(true);
    channel->setPtyTerminalType(TzSSHChannelPtyTerminalXterm);
    if (channel->startShell(&error)) {
        channel->write("echo shell says $((6*7))\n");
        std::cout << "shell answered 42: " << (printer->waitFor("shell says 42", 10) ? "yes" : "no") << "\n";
        channel->write("exit\n");
        std::cout << "shell closed: " << (printer->waitClosed(10) ? "yes" : "no") << "\n";
        channel->closeShell();
    } else {
        std::cout << "shell failed: " << error << "\n";
    }
    channel->setRequestPty(false);

    section("SCP both ways");
    const std::string local = work + "/local.txt", remote = work + "/remote.txt", back = work + "/back.txt";
    std::ofstream(local) << "copied by SCP\n";
    bool up = channel->uploadFile(local, remote);
    bool down = channel->downloadFile(remote, back);
    std::cout << "upload " << (up ? "ok" : "failed") << ", download " << (down ? "ok" : "failed")
              << ", same bytes: " << (readAll(local) == readAll(back) ? "yes" : "no") << "\n";

    section("SFTP");
    auto sftp = session->sftp();
    if (sftp->connect()) {
        const std::string text = "written over SFTP\n";
        bool wrote = sftp->writeContents(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                         work + "/sftp.txt");
        auto read = sftp->contentsAtPath(work + "/sftp.txt");
        std::cout << "write " << (wrote ? "ok" : "failed") << ", read back equal: "
                  << (read && std::string(read->begin(), read->end()) == text ? "yes" : "no") << "\n";
        if (auto entries = sftp->contentsOfDirectoryAtPath(work)) {
            std::cout << "listing of " << work << ":\n";
            for (const auto& entry : *entries)
                std::cout << "  " << entry.permissions().value_or("?") << " " << entry.fileSize().value_or(0) << "\t"
                          << entry.filename() << "\n";
        }
    }
    session->disconnect();
    std::cout << "disconnected\n";

    if (std::getenv("SSH_AUTH_SOCK")) {
        section("log in through the agent");
        auto viaAgent = TzSSHSession::create(host, std::stol(port), user);
        // Known now: only that key may pass.
        viaAgent->setHostKeyPolicy(TzSSHHostKeyPolicy::strict(std::vector<std::string>{knownHosts}));
        bool ok = viaAgent->connect() && viaAgent->connectToAgent();
        std::cout << "logged in through the agent: " << (ok ? "yes" : "no") << "\n";
        if (ok) std::cout << "whoami: " << viaAgent->channel()->execute("whoami").value_or("(null)");
        viaAgent->disconnect();
    }
    logger.flush();
    return 0;
}
