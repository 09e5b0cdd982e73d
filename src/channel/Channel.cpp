// Placeholder until the channel is built: enough for the session to make and drop its channel.
#include <tzssh/TzSSHChannel.h>

#include <stdexcept>

#include <tzssh/TzSSHSession.h>

namespace tzssh {

struct TzSSHChannel::State {
    std::shared_ptr<TzSSHSession> session;
};

TzSSHChannel::TzSSHChannel() : state_(std::make_unique<State>()) {}
TzSSHChannel::~TzSSHChannel() = default;

std::shared_ptr<TzSSHChannel> TzSSHChannel::create(std::shared_ptr<TzSSHSession> session) {
    if (!session) throw std::invalid_argument("You have to provide a valid TzSSHSession!");
    std::shared_ptr<TzSSHChannel> channel(new TzSSHChannel());
    channel->state_->session = std::move(session);
    return channel;
}

void TzSSHChannel::closeShell() {}

}  // namespace tzssh
