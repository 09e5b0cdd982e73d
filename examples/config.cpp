// Connects to a host through an OpenSSH-style client configuration, logs in with the identity
// files it names, and runs a command, like `ssh -F FILE HOST COMMAND`.
//
// usage: config [-F CONFIG]... [-p DEFAULT_PORT] [-l DEFAULT_USER] [-k KNOWN_HOSTS]
//               [--accept-new] [-v] HOST COMMAND...
//
//   -F CONFIG        configuration file (default ~/.ssh/config); several are read in order, and
//                    the first that sets a host name, user or port for HOST wins
//   -p, -l           port and user when no matching Host section sets them (22, the local user)
//   -k, --accept-new the host-key check, as in the other examples
//   -v               print the resolved settings and the library's log on standard error
//
// The library reads the Host sections with HostName, User, Port, IdentityFile, the connection
// keywords (ProxyJump, ConnectTimeout, ServerAliveInterval, ...) and Include, and passes over
// every other option. The identity files of all matching sections are tried in order; when the
// sections name none, the ssh-agent is used. Jump hosts that ProxyJump names are connected,
// checked and logged in to the same way, each with its own sections.
//
// Exits with the remote command's exit status, 255 when it could not be run, 2 on wrong
// arguments.
#include "common.h"

#include <tzssh/TzSSH.h>

#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kFailed = 255;

void usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [-F CONFIG]... [-p DEFAULT_PORT] [-l DEFAULT_USER] [-k KNOWN_HOSTS] [--accept-new] [-v] "
                 "HOST COMMAND...\n",
                 program);
}

// The identity files of the session's configuration in order, stopping at the first the
// server accepts.
bool logIn(tzssh::TzSSHSession& session) {
    const std::vector<std::string> identityFiles = session.hostConfig()->identityFiles();
    for (const std::string& file : identityFiles) {
        struct stat info{};
        // OpenSSH passes over configured files that do not exist; so do we.
        if (::stat(file.c_str(), &info) != 0) continue;
        if (example::logInWithKeyFile(session, file, "config")) return true;
    }
    if (!identityFiles.empty()) return false;
    return std::getenv("SSH_AUTH_SOCK") && session.connectToAgent();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> configFiles;
    long defaultPort = 22;
    std::string defaultUser = example::localUserName();
    std::string knownHosts = example::homeDirectory() + "/.ssh/known_hosts";
    bool acceptNew = false, verbose = false, bad = false;
    enum { kAcceptNew = 1000 };
    static const option longOptions[] = {
        {"accept-new", no_argument, nullptr, kAcceptNew},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, "+F:p:l:k:v", longOptions, nullptr)) != -1;) {
        switch (c) {
            case 'F': configFiles.push_back(example::expandTilde(optarg)); break;
            case 'p': {
                char* end = nullptr;
                defaultPort = std::strtol(optarg, &end, 10);
                bad |= !*optarg || *end || defaultPort < 1 || defaultPort > 65535;
                break;
            }
            case 'l': defaultUser = optarg; break;
            case 'k': knownHosts = example::expandTilde(optarg); break;
            case 'v': verbose = true; break;
            case kAcceptNew: acceptNew = true; break;
            default: bad = true; break;
        }
    }
    if (bad || argc - optind < 2) {
        usage(argv[0]);
        return 2;
    }
    const std::string host = argv[optind];
    std::string command;
    for (int i = optind + 1; i < argc; ++i) command += (command.empty() ? "" : " ") + std::string(argv[i]);

    // Each file becomes one TzSSHConfig: a plain value, one record per Host section. The path is
    // used as given (the library expands no tilde in it).
    bool defaultFile = configFiles.empty();
    if (defaultFile) configFiles.push_back(example::homeDirectory() + "/.ssh/config");
    std::vector<tzssh::TzSSHConfig> configs;
    for (const std::string& file : configFiles) {
        auto config = tzssh::TzSSHConfig::configFromFile(file);
        if (!config) {
            // A missing default file is no error: ssh works without one too.
            if (defaultFile) continue;
            std::fprintf(stderr, "config: cannot read %s as UTF-8 text\n", file.c_str());
            return kFailed;
        }
        configs.push_back(std::move(*config));
    }

    auto& log = example::LibraryLog::shared();
    log.install(verbose);
    // Host name, port and user from the sections that match HOST, the defaults for the rest; the
    // folded record stays with the session as hostConfig().
    auto session = tzssh::TzSSHSession::create(host, configs, defaultPort, defaultUser);
    if (!session) {
        std::fprintf(stderr, "config: no session for %s\n", host.c_str());
        return kFailed;
    }
    const auto settings = session->hostConfig();
    if (verbose) std::fprintf(stderr, "config: %s\n", settings->description().c_str());

    session->setFingerprintHash(tzssh::HostKeyHashSHA256);
    // -k and --accept-new as in the other examples; jump hosts whose configuration names no
    // StrictHostKeyChecking or UserKnownHostsFile of their own are checked the same way.
    session->setHostKeyPolicy(example::hostKeyPolicy(knownHosts, acceptNew));
    // Every jump host is logged in to like the target.
    session->setJumpHostLoginBlock([](tzssh::TzSSHSession& jump) { return logIn(jump); });
    const std::string target = session->host().value_or("") + " port " + std::to_string(session->port());
    if (!session->connect()) {
        example::explainConnectFailure(*session, "config", target);
        session->disconnect();
        return kFailed;
    }
    if (!logIn(*session)) {
        std::fprintf(stderr, "config: login as %s on %s refused%s\n", session->username().value_or("").c_str(),
                     target.c_str(), log.reason().c_str());
        session->disconnect();
        return kFailed;
    }

    auto channel = session->channel();
    tzssh::ErrorInfo error;
    const auto output = channel->execute(command, &error);
    int status = kFailed;
    if (!output) {
        std::fprintf(stderr, "config: could not run the command: %s\n", error.toString().c_str());
    } else {
        std::fwrite(output->data(), 1, output->size(), stdout);
        std::fflush(stdout);
        if (auto exitStatus = channel->lastExitStatus()) {
            status = *exitStatus;
            if (status != 0 && !error.description.empty()) std::fprintf(stderr, "%s", error.description.c_str());
        }
    }
    session->disconnect();
    log.flush();
    return status;
}
