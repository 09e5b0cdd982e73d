#pragma once

// The jump hosts a configured session connects through.

#include <optional>
#include <vector>

#include <tzssh/TzSSHHostConfig.h>
#include <tzssh/TzSSHSession.h>

namespace tzssh::detail {

struct JumpRoute {
    std::vector<TzSSHHostConfig> hops;  // resolved, first hop first
    // Empty when the route can be used; else why connect refuses (the chain loops, or a
    // ProxyJump value had to be ignored: connecting directly instead would be unsafe).
    std::string refusal;
};

/// Connects the jump hosts, logs in to each, then connects `session` through the last one.
bool connectAlongRoute(TzSSHSession& session, const JumpRoute& route, std::optional<double> timeout);

}  // namespace tzssh::detail
