#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include <tzssh/ErrorCodes.h>
#include <tzssh/TzSSHConfig.h>
#include <tzssh/TzSSHHostConfig.h>
#include <tzssh/TzSSHSession.h>

#include "config/Resolution.h"
#include "config/Route.h"
#include "core/Listener.h"
#include "core/SessionLock.h"
#include "logging/Log.h"
#include "session/SessionState.h"

namespace tzssh {

namespace {

constexpr int kMaxJumpLevels = 16;

int clampedInt(long value) { return static_cast<int>(std::clamp<long>(value, 0, INT_MAX)); }

// The jump hosts of `record`, first hop first: the first hop's own chain comes before it, as
// ssh follows it; each later hop is reached through the one before. nullopt when it loops.
std::optional<std::vector<TzSSHHostConfig>> jumpHosts(const TzSSHHostConfig& record,
                                                      const std::vector<TzSSHConfig>& configs,
                                                      const std::optional<std::string>& defaultUsername, int level) {
    std::vector<TzSSHHostConfig> route;
    if (!record.proxyJump()) return route;
    const auto hops = TzSSHConfig::proxyJumpHops(*record.proxyJump());
    if (!hops || hops->empty()) return route;
    if (level >= kMaxJumpLevels) return std::nullopt;
    for (std::size_t i = 0; i < hops->size(); ++i) {
        const auto& hop = (*hops)[i];
        TzSSHHostConfig given;
        given.setUser(hop.user);
        given.setPort(hop.port);
        if (i > 0) given.setProxyJump("none");
        TzSSHHostConfig resolved = detail::resolveHost(hop.host, configs, 22, defaultUsername, given);
        if (i == 0) {
            auto before = jumpHosts(resolved, configs, defaultUsername, level + 1);
            if (!before) return std::nullopt;
            route.insert(route.end(), before->begin(), before->end());
        }
        route.push_back(std::move(resolved));
    }
    return route;
}

void disconnectAll(std::vector<std::shared_ptr<TzSSHSession>>& sessions) {
    for (auto session = sessions.rbegin(); session != sessions.rend(); ++session) (*session)->disconnect();
    sessions.clear();
}

}  // namespace

std::shared_ptr<TzSSHSession> TzSSHSession::create(const std::string& host, const std::vector<TzSSHConfig>& configs,
                                                   std::int64_t defaultPort,
                                                   std::optional<std::string> defaultUsername) {
    TzSSHHostConfig record = TzSSHConfig::resolvedHostConfig(host, configs, defaultPort, defaultUsername);
    auto session = create(record.hostname(), *record.port(), record.user());
    if (!session) return session;

    if (record.serverAliveInterval()) session->setKeepaliveInterval(clampedInt(*record.serverAliveInterval()));
    if (record.serverAliveCountMax()) session->setKeepaliveCountMax(clampedInt(*record.serverAliveCountMax()));
    auto& state = detail_state(*session);
    if (record.connectTimeout()) state.configuredConnectTimeout = static_cast<double>(*record.connectTimeout());
    if (auto route = jumpHosts(record, configs, defaultUsername, 0)) {
        if (!route->empty()) state.jumpRoute = std::make_shared<detail::JumpRoute>(detail::JumpRoute{std::move(*route), true});
    } else {
        TZ_LOG_ERROR("The ProxyJump chain of ", host, " goes through more than ", kMaxJumpLevels,
                     " levels of jump hosts; it cannot be connected");
        state.jumpRoute = std::make_shared<detail::JumpRoute>(detail::JumpRoute{{}, false});
    }
    session->setHostConfig(std::make_shared<TzSSHHostConfig>(std::move(record)));
    return session;
}

bool TzSSHSession::authenticateByHostConfig() {
    const auto config = hostConfig();
    if (config) {
        for (const auto& file : config->identityFiles()) {
            if (::access(file.c_str(), R_OK) != 0) continue;
            if (authenticateByPublicKey(std::nullopt, file, std::nullopt)) return true;
        }
        if (config->identitiesOnly().value_or(false)) return false;
    }
    const char* agent = std::getenv("SSH_AUTH_SOCK");
    return agent && *agent && connectToAgent();
}

namespace detail {

bool connectAlongRoute(TzSSHSession& session, const JumpRoute& route, std::optional<double> timeout) {
    if (session.isConnected()) session.disconnect();
    auto& state = detail_state(session);
    std::vector<std::shared_ptr<TzSSHSession>> jumps;
    {
        core::SessionLock lock(session);
        jumps.swap(state.jumpSessions);
    }
    disconnectAll(jumps);
    {
        core::SessionLock lock(session);
        state.connectError.reset();
    }
    if (!route.usable) {
        TZ_LOG_ERROR("Failure establishing socket connection: the ProxyJump chain of ", session.host(), " loops");
        return connectFailed(session, connectError(session, TzSSHConnectErrorJumpRouteUnusable,
                                                   cat("The ProxyJump chain of ", session.host(), " loops")));
    }

    const auto delegate = session.delegate();
    const auto hash = session.fingerprintHash();
    const auto preferenceFile = session.hostKeyPreferenceFile();
    const auto login = session.jumpHostLoginBlock();
    for (const auto& hop : route.hops) {
        auto jump = TzSSHSession::create(hop.hostname(), *hop.port(), hop.user());
        jump->setHostConfig(std::make_shared<TzSSHHostConfig>(hop));
        jump->setDelegate(delegate);
        jump->setFingerprintHash(hash);
        jump->setHostKeyPreferenceFile(preferenceFile);
        if (hop.serverAliveInterval()) jump->setKeepaliveInterval(clampedInt(*hop.serverAliveInterval()));
        if (hop.serverAliveCountMax()) jump->setKeepaliveCountMax(clampedInt(*hop.serverAliveCountMax()));
        const std::optional<double> bound =
            hop.connectTimeout() ? std::optional<double>(static_cast<double>(*hop.connectTimeout())) : timeout;

        TZ_LOG_INFO("Connecting to jump host ", hop.hostname(), " on port ", *hop.port());
        const bool connected = jumps.empty() ? jump->connectWithTimeout(bound) : jump->connectThrough(jumps.back(), bound);
        bool loggedIn = false;
        if (connected) {
            loggedIn = core::callListener("the jump host login", [&] {
                           return login ? login(*jump) : jump->authenticateByHostConfig();
                       }).value_or(false);
            loggedIn = loggedIn && jump->isAuthorized();
        }
        if (!loggedIn) {
            const std::string what = cat(connected ? "Failure logging in to jump host " : "Failure connecting to jump host ",
                                         hop.hostname(), " on port ", *hop.port());
            TZ_LOG_ERROR(what);
            const auto cause = jump->lastConnectError();
            ErrorInfo failure = connectError(
                session, TzSSHConnectErrorJumpHostFailed,
                cause ? cause->failureReason.value_or(cause->description) : std::optional<std::string>(what));
            failure.description = what;
            failure.userInfo["jumpHost"] = hop.hostname().value_or("");
            failure.userInfo["jumpPort"] = std::to_string(*hop.port());
            jump->disconnect();
            disconnectAll(jumps);
            return connectFailed(session, std::move(failure));
        }
        jumps.push_back(std::move(jump));
    }
    if (!session.connectThrough(jumps.back(), timeout)) {
        disconnectAll(jumps);
        return false;
    }
    core::SessionLock lock(session);
    state.jumpSessions = std::move(jumps);
    return true;
}

}  // namespace detail

}  // namespace tzssh
