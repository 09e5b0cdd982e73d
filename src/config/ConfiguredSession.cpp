#include <tzssh/TzSSHConfig.h>
#include <tzssh/TzSSHHostConfig.h>
#include <tzssh/TzSSHSession.h>

namespace tzssh {

std::shared_ptr<TzSSHSession> TzSSHSession::create(const std::string& host, const std::vector<TzSSHConfig>& configs,
                                                   std::int64_t defaultPort,
                                                   std::optional<std::string> defaultUsername) {
    TzSSHHostConfig collected;
    for (const auto& config : configs) {
        if (auto matched = config.hostConfigForHost(host)) collected.mergeFrom(*matched);
    }
    TzSSHHostConfig defaults;
    defaults.setHostname(host);
    defaults.setPort(static_cast<long>(defaultPort));
    defaults.setUser(std::move(defaultUsername));
    collected.mergeFrom(defaults);

    auto session = create(collected.hostname(), *collected.port(), collected.user());
    if (session) session->setHostConfig(std::make_shared<TzSSHHostConfig>(std::move(collected)));
    return session;
}

}  // namespace tzssh
