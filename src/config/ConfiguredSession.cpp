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

using detail::cat;

constexpr int kMaxJumpLevels = 16;

int clampedInt(long value) { return static_cast<int>(std::clamp<long>(value, 0, INT_MAX)); }

// The jump hosts of `record`, first hop first: the first hop's own chain comes before it, as
// ssh follows it; each later hop is reached through the one before. A route with a refusal
// when the chain loops or a hop's ProxyJump had to be ignored.
detail::JumpRoute jumpHosts(const TzSSHHostConfig& record, const std::vector<TzSSHConfig>& configs,
                            const std::optional<std::string>& defaultUsername, int level) {
    detail::JumpRoute route;
    if (!record.proxyJump()) return route;
    const auto hops = TzSSHConfig::proxyJumpHops(*record.proxyJump());
    if (!hops || hops->empty()) return route;
    if (level >= kMaxJumpLevels) {
        route.refusal = cat("goes through more than ", kMaxJumpLevels, " levels of jump hosts");
        return route;
    }
    for (std::size_t i = 0; i < hops->size(); ++i) {
        const auto& hop = (*hops)[i];
        TzSSHHostConfig given;
        given.setUser(hop.user);
        given.setPort(hop.port);
        if (i > 0) given.setProxyJump("none");
        std::optional<std::string> ignored;
        TzSSHHostConfig resolved = detail::resolveHost(hop.host, configs, 22, defaultUsername, given, &ignored);
        if (ignored) {
            route.refusal = cat("goes through jump host ", hop.host, ", whose ProxyJump \"", *ignored, "\" cannot be used");
            return route;
        }
        if (i == 0) {
            auto before = jumpHosts(resolved, configs, defaultUsername, level + 1);
            if (!before.refusal.empty()) return before;
            route.hops.insert(route.hops.end(), before.hops.begin(), before.hops.end());
        }
        route.hops.push_back(std::move(resolved));
    }
    return route;
}

// The host-key policy a configuration gives: StrictHostKeyChecking (yes: strict, accept-new,
// no: off, ask: the listener), UserKnownHostsFile, HostKeyAlias; what it leaves open comes from
// `base`.
TzSSHHostKeyPolicy policyFor(const TzSSHHostConfig& record, TzSSHHostKeyPolicy base) {
    if (const auto& mode = record.strictHostKeyChecking()) {
        switch (*mode) {
            case StrictHostKeyCheckingYes: base.setCheck(HostKeyCheckStrict); break;
            case StrictHostKeyCheckingAcceptNew: base.setCheck(HostKeyCheckAcceptNew); break;
            case StrictHostKeyCheckingNo: base.setCheck(HostKeyCheckOff); break;
            case StrictHostKeyCheckingAsk: base.setCheck(HostKeyCheckAskListener); break;
        }
    }
    if (record.userKnownHostsFiles()) base.setKnownHostsFiles(*record.userKnownHostsFiles());
    base.setHostKeyAlias(record.hostKeyAlias());
    return base;
}

void disconnectAll(std::vector<std::shared_ptr<TzSSHSession>>& sessions) {
    for (auto session = sessions.rbegin(); session != sessions.rend(); ++session) (*session)->disconnect();
    sessions.clear();
}

}  // namespace

std::shared_ptr<TzSSHSession> TzSSHSession::create(const std::string& host, const std::vector<TzSSHConfig>& configs,
                                                   std::int64_t defaultPort,
                                                   std::optional<std::string> defaultUsername) {
    std::optional<std::string> ignored;
    TzSSHHostConfig record =
        detail::resolveHost(host, configs, defaultPort, defaultUsername, TzSSHHostConfig{}, &ignored);
    auto session = create(record.hostname(), *record.port(), record.user());
    if (!session) return session;
    // ssh's own files unless the configuration names others.
    session->setHostKeyPolicy(
        policyFor(record, TzSSHHostKeyPolicy(HostKeyCheckAskListener,
                                             std::vector<std::string>{"~/.ssh/known_hosts", "~/.ssh/known_hosts2"})));

    if (record.serverAliveInterval()) session->setKeepaliveInterval(clampedInt(*record.serverAliveInterval()));
    if (record.serverAliveCountMax()) session->setKeepaliveCountMax(clampedInt(*record.serverAliveCountMax()));
    auto& state = detail_state(*session);
    if (record.connectTimeout()) state.configuredConnectTimeout = static_cast<double>(*record.connectTimeout());
    auto route = ignored ? detail::JumpRoute{{}, cat("\"", *ignored, "\" cannot be used")}
                         : jumpHosts(record, configs, defaultUsername, 0);
    if (!route.refusal.empty()) {
        // Connecting directly instead would go around the jump host the configuration asks for.
        route.refusal = cat("The ProxyJump chain of ", host, " ", route.refusal);
        TZ_LOG_ERROR(route.refusal, "; it cannot be connected");
        state.jumpRoute = std::make_shared<detail::JumpRoute>(std::move(route));
    } else if (!route.hops.empty()) {
        state.jumpRoute = std::make_shared<detail::JumpRoute>(std::move(route));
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
    if (!route.refusal.empty()) {
        TZ_LOG_ERROR("Failure establishing socket connection: ", route.refusal);
        return connectFailed(session, connectError(session, TzSSHConnectErrorJumpRouteUnusable, route.refusal));
    }

    const auto delegate = session.delegate();
    const auto hash = session.fingerprintHash();
    const auto preferenceFile = session.hostKeyPreferenceFile();
    auto policy = session.hostKeyPolicy();
    policy.setHostKeyAlias(std::nullopt);
    const auto login = session.jumpHostLoginBlock();
    for (const auto& hop : route.hops) {
        auto jump = TzSSHSession::create(hop.hostname(), *hop.port(), hop.user());
        jump->setHostConfig(std::make_shared<TzSSHHostConfig>(hop));
        jump->setDelegate(delegate);
        jump->setFingerprintHash(hash);
        jump->setHostKeyPreferenceFile(preferenceFile);
        // Each hop's key is checked as its own configuration says, else as this session's is.
        jump->setHostKeyPolicy(policyFor(hop, policy));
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
