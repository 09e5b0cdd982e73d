#pragma once

// What the session calls into SFTP.

#include <memory>
#include <vector>

#include "core/Epoch.h"

namespace tzssh {
class TzSFTP;
}

namespace tzssh::detail {

/// For TzSSHSession::disconnect, right after it parked the connection of `epoch` (its sends
/// and receives fail at once), under the session lock: every client in `clients` still holding
/// an SFTP handle of that connection frees it now, with its remote file objects and its
/// extension channel, without a word to the server. Left to the parked session's teardown,
/// libssh2 would free the SFTP handle but not the answers queued on it, the read requests it
/// gave up on or its open files. A client freed so says "SFTP session dropped" on its next
/// call, as one whose handle was let go of does. Never waits.
void releaseParkedSftp(const std::vector<std::weak_ptr<TzSFTP>>& clients, core::Epoch epoch);

}  // namespace tzssh::detail
