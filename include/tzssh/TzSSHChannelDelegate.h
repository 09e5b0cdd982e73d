#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <tzssh/Export.h>

namespace tzssh {

class TzSSHChannel;

/// Listener of a `TzSSHChannel`'s interactive shell, held weakly by the channel. Every method
/// runs on the shell reader's background thread, never on the caller's, and without the
/// session lock held. Defaults do nothing.
class TZSSH_API TzSSHChannelDelegate {
public:
    virtual ~TzSSHChannelDelegate() = default;

    /// One standard-output chunk that is valid UTF-8 on its own.
    virtual void channelDidReadData(TzSSHChannel& channel, const std::string& text);
    /// Every standard-output chunk, after `channelDidReadData`.
    virtual void channelDidReadRawData(TzSSHChannel& channel, std::span<const std::uint8_t> data);
    /// One standard-error chunk that is valid UTF-8 on its own.
    virtual void channelDidReadError(TzSSHChannel& channel, const std::string& text);
    /// Every standard-error chunk, after `channelDidReadError`.
    virtual void channelDidReadRawError(TzSSHChannel& channel, std::span<const std::uint8_t> data);
    /// Once, after the shell reader has stopped for good.
    virtual void channelShellDidClose(TzSSHChannel& channel);
};

}  // namespace tzssh
