#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tzssh/Export.h>

namespace tzssh {

/// What `TzSSHChannel::runCommand` gives back: both outputs as the bytes the command wrote,
/// and how it ended. A plain value.
struct TZSSH_API TzSSHCommandResult {
    /// Standard output (empty when a callback took it).
    std::vector<std::uint8_t> output;
    /// Standard error (empty when a callback took it).
    std::vector<std::uint8_t> error;
    /// The exit status, when the command exited normally and in time.
    std::optional<int> exitStatus;
    /// The signal's name without "SIG", when a signal ended the command.
    std::optional<std::string> exitSignal;

    bool operator==(const TzSSHCommandResult&) const = default;
};

/// One chunk of a command's output as it arrives; false stops the command.
using TzSSHCommandOutputCallback = std::function<bool(std::span<const std::uint8_t> chunk)>;

}  // namespace tzssh
