#pragma once

// The jump hosts a configured session connects through.

#include <optional>
#include <vector>

#include <tzssh/TzSSHHostConfig.h>
#include <tzssh/TzSSHSession.h>

namespace tzssh::detail {

struct JumpRoute {
    std::vector<TzSSHHostConfig> hops;  // resolved, first hop first
    bool usable = true;                 // false: the chain loops, connect refuses
};

/// Connects the jump hosts, logs in to each, then connects `session` through the last one.
bool connectAlongRoute(TzSSHSession& session, const JumpRoute& route, std::optional<double> timeout);

}  // namespace tzssh::detail
