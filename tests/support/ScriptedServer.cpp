/*
 * Registers the password and answers found in the options as secrets, then starts the Python
 * server with each option as a "--set key=value" pair. Registration comes first, so the audit
 * knows the secrets before the server can be used.
 */
#include "support/ScriptedServer.h"

#include <vector>

#include "support/SecretAudit.h"

namespace tzssh::test {

ScriptedServer::ScriptedServer(const std::string& scenario, std::map<std::string, std::string> options)
    : dir_("tzssh-scripted") {
    // The passwords and keyboard-interactive answers the server expects are secrets of the suite.
    if (auto it = options.find("password"); it != options.end()) registerSecret(it->second);
    if (auto it = options.find("answers"); it != options.end()) {
        std::string answers = it->second;
        // Registers each part between bars: "alpha-one|beta-two" gives "alpha-one" (bar at 9),
        // then "beta-two" from 10, where no bar is left and the loop ends.
        for (std::size_t start = 0;;) {
            const auto bar = answers.find('|', start);
            registerSecret(answers.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
    }
    std::vector<std::string> args{"--scenario", scenario};
    for (auto& [key, value] : options) {
        args.push_back("--set");
        args.push_back(key + "=" + value);
    }
    server_.emplace("scripted_server.py", args, dir_.file("server.log"));
}

ScriptedServer::~ScriptedServer() { stop(); }

std::string ScriptedServer::log() const { return readFile(dir_.file("server.log")); }

void ScriptedServer::stop() {
    if (server_) server_->stop();
}

}  // namespace tzssh::test
