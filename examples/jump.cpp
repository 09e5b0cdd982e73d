// Runs one command on a server reached through a jump host, like `ssh -J JUMP HOST COMMAND`.
//
// usage: jump -J [USER@]JUMP[:PORT] [-p PORT] [-l USER] [-i KEYFILE | --password]
//             [-k KNOWN_HOSTS] [--accept-new] [-v] [USER@]HOST COMMAND...
//
// The jump host is logged in to first (with the same key, password or agent and the same
// known-hosts check as HOST); its server then opens the TCP connection to HOST, and the SSH
// connection to HOST runs through it. HOST is resolved by the jump server, so it may be a name
// only that server knows.
//
// Exits with the remote command's exit status, 255 when it could not be run, 2 on wrong
// arguments.
#include "common.h"

#include <tzssh/TzSSH.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

constexpr int kFailed = 255;

}  // namespace

int main(int argc, char** argv) {
    const std::string usage = std::string("-J [USER@]JUMP[:PORT] ") + example::kConnectionUsage + " COMMAND...";
    const std::string help = "  -J [USER@]JUMP[:PORT]  the jump host (port 22 unless given; IPv6 in brackets)\n";
    auto options = example::parseOptions(argc, argv, usage, "J:", help);
    if (!options) return 2;
    if (!options->extra.count('J') || options->rest.empty()) {
        example::printUsage(argv[0], usage, help);
        return 2;
    }
    std::string command;
    for (const auto& word : options->rest) command += (command.empty() ? "" : " ") + word;

    // The jump host takes the shared login options; only its name, port and user differ.
    example::Options jumpOptions = *options;
    std::string jump = options->extra['J'];
    if (const auto at = jump.rfind('@'); at != std::string::npos) {
        jumpOptions.user = jump.substr(0, at);
        jump = jump.substr(at + 1);
    }
    // HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; a bare IPv6 address has no port.
    jumpOptions.port = 22;
    std::string portText;
    if (!jump.empty() && jump.front() == '[' && jump.find(']') != std::string::npos) {
        const auto close = jump.find(']');
        if (close + 1 < jump.size()) portText = jump.substr(close + 1);
        jump = jump.substr(1, close - 1);
        if (!portText.empty() && portText.front() == ':') portText.erase(0, 1);
        else if (!portText.empty()) jump.clear();
    } else if (std::count(jump.begin(), jump.end(), ':') == 1) {
        portText = jump.substr(jump.find(':') + 1);
        jump = jump.substr(0, jump.find(':'));
    }
    if (!portText.empty()) {
        char* end = nullptr;
        jumpOptions.port = std::strtol(portText.c_str(), &end, 10);
        if (*end) jump.clear();
    }
    if (jump.empty() || jumpOptions.port < 1 || jumpOptions.port > 65535) {
        example::printUsage(argv[0], usage, help);
        return 2;
    }
    jumpOptions.host = jump;

    auto& log = example::LibraryLog::shared();
    log.install(options->verbose);
    auto jumpConnection = example::connectAndLogIn(jumpOptions, "jump");
    if (!jumpConnection.session) return kFailed;

    // The target session is set up as for a direct connection (host-key check included); only
    // the connect goes through the jump session.
    auto session = tzssh::TzSSHSession::create(options->host, options->port, options->user);
    session->setFingerprintHash(tzssh::HostKeyHashSHA256);
    session->setHostKeyPolicy(example::hostKeyPolicy(options->knownHosts, options->acceptNew));
    tzssh::ErrorInfo error;
    if (!tzssh::TzSSHJumpHost::connectSession(session, jumpConnection.session, 10.0, &error)) {
        example::explainConnectFailure(*session, "jump",
                                       options->host + " port " + std::to_string(options->port) + " through " + jump);
        jumpConnection.session->disconnect();
        return kFailed;
    }
    if (!example::logIn(*session, *options, "jump")) {
        std::fprintf(stderr, "jump: login as %s refused%s\n", options->user.c_str(), log.reason().c_str());
        session->disconnect();
        jumpConnection.session->disconnect();
        return kFailed;
    }

    int status = kFailed;
    auto output = session->channel()->execute(command, &error);
    if (!output) {
        std::fprintf(stderr, "jump: could not run the command: %s\n", error.toString().c_str());
    } else {
        std::fwrite(output->data(), 1, output->size(), stdout);
        std::fflush(stdout);
        status = session->channel()->lastExitStatus().value_or(kFailed);
    }
    // The inner session first: its tunnel runs on the jump session.
    session->disconnect();
    jumpConnection.session->disconnect();
    log.flush();
    return status;
}
