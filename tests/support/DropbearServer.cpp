/*
 * Builds keys and a home folder in the constructor, then runs dropbear behind setpriv, timeout,
 * unshare and sh. The bind mount made by sh is what leads the server to the prepared
 * authorized_keys. process_ stands for the head of that chain, while the pid file names the
 * listener itself, and stop() needs both. The keys and folders must be in place before start()
 * runs.
 */
#include "support/DropbearServer.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <stdexcept>

namespace tzssh::test {

namespace {

const char* kDropbear = "/usr/sbin/dropbear";

// Taken from the passwd entry, not $HOME, because dropbear finds the login's home there too, and
// the mount has to cover that same path.
std::string homeOfThisUser() {
    if (passwd* pw = getpwuid(geteuid())) return pw->pw_dir;
    throw std::runtime_error("this user has no passwd entry");
}

}  // namespace

DropbearServer::DropbearServer(DropbearOptions options) : options_(std::move(options)), dir_("tzssh-dropbear") {
    if (access(kDropbear, X_OK) != 0)
        throw std::runtime_error("dropbear not found at /usr/sbin/dropbear: run scripts/install-deps.sh");
    // Without root the server runs in a user namespace, where it can only log in "root".
    user_ = geteuid() == 0 ? currentUserName() : "root";
    for (const auto& type : options_.hostKeyTypes) {
        // An ed25519 key has one fixed size, so it gets no -s; "ecdsa" yields "dropbearkey -t
        // ecdsa -s 256 -f ...".
        const std::string bits = type == "ecdsa" ? " -s 256" : type == "rsa" ? " -s 2048" : "";
        const auto result =
            runCommand("dropbearkey -t " + type + bits + " -f " + shellQuote(hostKeyPath(type)));
        if (result.status != 0) throw std::runtime_error("dropbearkey failed: " + result.output);
    }
    mkdir(home().c_str(), 0700);
    mkdir((home() + "/.ssh").c_str(), 0700);
    keys_ = std::make_unique<ClientKeys>(dir_.path(), options_.clientKeyTypes);
    writeFile(home() + "/.ssh/authorized_keys", keys_->authorizedKeys() + options_.extraAuthorizedKeys, 0600);
    start();
}

DropbearServer::~DropbearServer() { stop(); }

bool DropbearServer::available() {
    return access(kDropbear, X_OK) == 0 &&
           runCommand(std::string("unshare -m") + (geteuid() == 0 ? "" : " -r") + " --propagation private true").status == 0;
}

void DropbearServer::start() {
    if (process_.pid() > 0) return;
    const std::string mountTarget = geteuid() == 0 ? homeOfThisUser() : "/root";
    // A port found free can be taken before dropbear binds it, so each attempt picks a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort(host_);
        // timeout ends the process group on SIGTERM or when time is up; setpriv has it sent
        // SIGTERM when the thread that started it ends (a test binary that dies, say).
        std::vector<std::string> args{"/usr/bin/setpriv", "--pdeathsig", "TERM", "/usr/bin/timeout", "-k", "5",
                                      std::to_string(kPeerLifetimeSeconds), "/usr/bin/unshare", "-m",
                                      "--propagation", "private"};
        if (geteuid() != 0) args.push_back("-r");
        // The first operand after the script becomes $0: home() is $0 and mountTarget $1. After
        // the shift, "$@" starts at kDropbear. The && chain keeps dropbear from starting over the
        // real home when the mount fails.
        args.insert(args.end(), {"/bin/sh", "-c", "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", home(),
                                 mountTarget, kDropbear, "-F", "-E", "-p", host_ + ":" + std::to_string(port_),
                                 "-P", file("dropbear.pid")});
        for (const auto& type : options_.hostKeyTypes) args.insert(args.end(), {"-r", hostKeyPath(type)});
        args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
        process_ = ChildProcess(args, file("dropbear.log"));
        if (waitForSshBanner(host_, port_, scaledSeconds(10))) return;
        stop();
    }
    throw std::runtime_error("dropbear did not start; its log:\n" + log());
}

void DropbearServer::stop() {
    // Each connection runs in a session of its own, out of reach of the group's signal.
    const pid_t listener = pid();
    // Collected before process_.stop(), since children of a listener that has exited get another
    // parent and can no longer be found below it.
    const auto connections = listener > 0 ? processesBelow(listener) : std::map<pid_t, std::string>{};
    process_.stop();
    for (const auto& [child, name] : connections)
        if (name == "dropbear") ::kill(child, SIGTERM);
}

pid_t DropbearServer::pid() const {
    // The pid file can outlast the server, so its number counts only while process_ has a pid.
    // Empty text leaves -1.
    if (process_.pid() <= 0) return -1;
    std::istringstream in(readFile(file("dropbear.pid")));
    pid_t pid = -1;
    in >> pid;
    return pid;
}

// dropbearkey -y prints other lines around the key, so only a line starting with a known key type
// is taken, and its trailing comment is dropped. Returns an empty string when no line matches.
std::string DropbearServer::hostPublicKey(const std::string& type) const {
    const auto result = runCommand("dropbearkey -y -f " + shellQuote(hostKeyPath(type)));
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string keyType, base64;
        if ((words >> keyType >> base64) && (keyType.rfind("ssh-", 0) == 0 || keyType.rfind("ecdsa-", 0) == 0))
            return keyType + " " + base64;
    }
    return {};
}

std::string DropbearServer::log() const { return readFile(file("dropbear.log")); }

DropbearServer& sharedDropbear() {
    // The raw pointer in the log callback stays valid after the return, because moving the
    // unique_ptr does not move the server.
    static std::unique_ptr<DropbearServer> server = [] {
        auto s = std::make_unique<DropbearServer>();
        printLogWhenATestFails("dropbear", [server = s.get()] { return server->log(); });
        return s;
    }();
    return *server;
}

}  // namespace tzssh::test
