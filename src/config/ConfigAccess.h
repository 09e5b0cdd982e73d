#pragma once

// What the reader and the resolution share of a configuration beyond its public records.

#include <string>
#include <utility>
#include <vector>

#include <tzssh/TzSSHConfig.h>

namespace tzssh::detail {

struct ConfigAccess {
    using Scope = std::vector<std::vector<std::string>>;
    static void setScopes(TzSSHConfig& config, std::vector<Scope> scopes) { config.scopes_ = std::move(scopes); }
};

}  // namespace tzssh::detail
