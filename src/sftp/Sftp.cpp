// Placeholder until the SFTP client is built: enough for the session to make and drop it.
#include <tzssh/TzSFTP.h>

#include <stdexcept>

#include <tzssh/TzSSHSession.h>

namespace tzssh {

struct TzSFTP::State {
    std::shared_ptr<TzSSHSession> session;
    bool connected = false;
};

TzSFTP::TzSFTP() : state_(std::make_unique<State>()) {}
TzSFTP::~TzSFTP() = default;

std::shared_ptr<TzSFTP> TzSFTP::create(std::shared_ptr<TzSSHSession> session) {
    if (!session) throw std::invalid_argument("You have to provide a valid TzSSHSession!");
    std::shared_ptr<TzSFTP> sftp(new TzSFTP());
    sftp->state_->session = std::move(session);
    return sftp;
}

bool TzSFTP::isConnected() const { return state_->connected; }
void TzSFTP::disconnect() { state_->connected = false; }

}  // namespace tzssh
