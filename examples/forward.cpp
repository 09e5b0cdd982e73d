// Port forwarding, like `ssh -N -L ... -R ...`: keeps the forwards running until Ctrl-C.
//
// usage: forward (-L [BIND:]PORT:HOST:HOSTPORT | -R [BIND:]PORT:HOST:HOSTPORT)...
//                [-p PORT] [-l USER] [-i KEYFILE | --password] [-k KNOWN_HOSTS] [--accept-new] [-v]
//                [USER@]SERVER
//
//   -L  listens on BIND:PORT here (BIND defaults to 127.0.0.1) and carries each connection to
//       HOST:HOSTPORT as the server sees it.
//   -R  asks the server to listen on BIND:PORT (default 127.0.0.1) and carries each connection
//       to HOST:HOSTPORT as this machine sees it.
//   PORT 0 lets the system (or the server) pick one; the program prints what it got.
//
// Exits with 0 after Ctrl-C, 1 when a forward stopped by itself (the connection broke), 255
// when it could not connect or start a forward, 2 on wrong arguments.
#include "common.h"

#include <tzssh/TzSSH.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFailed = 255;

struct Rule {
    bool local = true;
    std::optional<std::string> bind;
    int port = 0;
    std::string host;
    int hostPort = 0;
};

int parsePort(const std::string& text, bool zeroAllowed) {
    char* end = nullptr;
    const long port = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || port < (zeroAllowed ? 0 : 1) || port > 65535) return -1;
    return static_cast<int>(port);
}

// [BIND:]PORT:HOST:HOSTPORT; an IPv6 BIND or HOST goes in brackets ("[::1]:8080:[::1]:80").
std::optional<Rule> parseRule(const std::string& text, bool local) {
    std::vector<std::string> parts;
    std::string part;
    int depth = 0;
    for (char c : text) {
        if (c == '[') ++depth;
        if (c == ']') --depth;
        if (c == ':' && depth == 0) {
            parts.push_back(part);
            part.clear();
        } else if (c != '[' && c != ']') {
            part += c;
        }
    }
    parts.push_back(part);
    if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
    Rule rule;
    rule.local = local;
    std::size_t i = 0;
    if (parts.size() == 4) rule.bind = parts[i++];
    rule.port = parsePort(parts[i++], true);
    rule.host = parts[i++];
    rule.hostPort = parsePort(parts[i], false);
    if (rule.port < 0 || rule.hostPort < 0 || rule.host.empty()) return std::nullopt;
    return rule;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage = std::string("(-L [BIND:]PORT:HOST:HOSTPORT | -R [BIND:]PORT:HOST:HOSTPORT)... ") +
                              example::kConnectionUsage;
    const std::string help =
        "  -L RULE          listen here, connect from the server (repeatable)\n"
        "  -R RULE          listen on the server, connect from here (repeatable)\n";

    // -L and -R may repeat: take them out before the shared option parser sees the rest.
    std::vector<Rule> rules;
    std::vector<char*> rest{argv[0]};
    bool bad = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "-L" || arg == "-R") && i + 1 < argc) {
            auto rule = parseRule(argv[++i], arg == "-L");
            if (rule) rules.push_back(*rule);
            else bad = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    rest.push_back(nullptr);
    auto options = example::parseOptions(static_cast<int>(rest.size()) - 1, rest.data(), usage, "", help);
    if (!options) return 2;
    if (bad || rules.empty() || !options->rest.empty()) {
        example::printUsage(argv[0], usage, help);
        return 2;
    }

    auto& log = example::LibraryLog::shared();
    log.install(options->verbose);
    auto connection = example::connectAndLogIn(*options, "forward");
    if (!connection.session) return kFailed;

    // Each forward runs on a thread of its own and shares the session's lock with everything
    // else the session does; they keep the session alive and stop when destroyed.
    std::vector<std::shared_ptr<tzssh::TzSSHLocalForward>> locals;
    std::vector<std::shared_ptr<tzssh::TzSSHRemoteForward>> remotes;
    for (const auto& rule : rules) {
        tzssh::ErrorInfo error;
        if (rule.local) {
            auto forward = tzssh::TzSSHLocalForward::start(connection.session, rule.bind, rule.port, rule.host,
                                                           rule.hostPort, &error);
            if (!forward) {
                std::fprintf(stderr, "forward: -L %d: %s\n", rule.port, error.toString().c_str());
                connection.session->disconnect();
                return kFailed;
            }
            std::printf("listening on %s port %d, forwarded to %s port %d from the server\n",
                        forward->localAddress().c_str(), forward->localPort(), rule.host.c_str(), rule.hostPort);
            locals.push_back(std::move(forward));
        } else {
            auto forward = tzssh::TzSSHRemoteForward::start(connection.session, rule.bind, rule.port, rule.host,
                                                            rule.hostPort, &error);
            if (!forward) {
                std::fprintf(stderr, "forward: -R %d: %s\n", rule.port, error.toString().c_str());
                connection.session->disconnect();
                return kFailed;
            }
            std::printf("the server listens on %s port %d, forwarded to %s port %d from here\n",
                        forward->remoteAddress().c_str(), forward->remotePort(), rule.host.c_str(), rule.hostPort);
            remotes.push_back(std::move(forward));
        }
    }
    std::fflush(stdout);

    example::catchInterrupt();
    // A forward stops by itself only when the connection breaks; lastError says why.
    std::optional<tzssh::ErrorInfo> stopped;
    while (!example::interrupted() && !stopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const auto& forward : locals)
            if (!forward->isRunning()) stopped = forward->lastError().value_or(tzssh::ErrorInfo{});
        for (const auto& forward : remotes)
            if (!forward->isRunning()) stopped = forward->lastError().value_or(tzssh::ErrorInfo{});
    }
    const int status = stopped ? 1 : 0;
    if (stopped) std::fprintf(stderr, "forward: stopped: %s\n", stopped->toString().c_str());
    for (auto& forward : locals) forward->stop();
    for (auto& forward : remotes) forward->stop();
    connection.session->disconnect();
    log.flush();
    return status;
}
