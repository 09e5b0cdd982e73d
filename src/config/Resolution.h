#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tzssh/TzSSHConfig.h>
#include <tzssh/TzSSHHostConfig.h>

namespace tzssh::detail {

/// `TzSSHConfig::resolvedHostConfig` with the set fields of `overrides` winning over every
/// configuration, as options given to ssh on its command line do (a jump hop's user and port).
/// Overridden values are taken as they are, like the defaults. A ProxyJump value that has to
/// be ignored (an unknown token, no usable hop) goes to `ignoredProxyJump` as written.
TzSSHHostConfig resolveHost(const std::string& host, const std::vector<TzSSHConfig>& configs,
                            std::int64_t defaultPort, const std::optional<std::string>& defaultUsername,
                            const TzSSHHostConfig& overrides,
                            std::optional<std::string>* ignoredProxyJump = nullptr);

}  // namespace tzssh::detail
