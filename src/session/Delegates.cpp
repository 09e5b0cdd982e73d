#include <tzssh/TzSSHChannelDelegate.h>
#include <tzssh/TzSSHSessionDelegate.h>

namespace tzssh {

bool TzSSHSessionDelegate::sessionShouldConnectToHostWithFingerprint(TzSSHSession&, const std::optional<std::string>&) {
    return true;
}
void TzSSHSessionDelegate::sessionDidDisconnectWithError(TzSSHSession&, const ErrorInfo&) {}
std::optional<std::string> TzSSHSessionDelegate::sessionKeyboardInteractiveRequest(TzSSHSession&, const std::string&) {
    return std::nullopt;
}

void TzSSHChannelDelegate::channelDidReadData(TzSSHChannel&, const std::string&) {}
void TzSSHChannelDelegate::channelDidReadRawData(TzSSHChannel&, std::span<const std::uint8_t>) {}
void TzSSHChannelDelegate::channelDidReadError(TzSSHChannel&, const std::string&) {}
void TzSSHChannelDelegate::channelDidReadRawError(TzSSHChannel&, std::span<const std::uint8_t>) {}
void TzSSHChannelDelegate::channelShellDidClose(TzSSHChannel&) {}

}  // namespace tzssh
