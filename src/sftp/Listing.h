#pragma once

// Reading a remote directory, for the listing and the tree walks.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <functional>
#include <string>
#include <string_view>

namespace tzssh {
class TzSFTP;
}

namespace tzssh::detail {

class SftpCall;

/// Calls `each` with every entry of the remote directory `path` (the name's bytes as the server
/// sent them, "." and ".." included, and the attributes it sent). Any name fits. False when
/// the directory cannot be opened (the failure is the call's nested one) or an entry cannot be
/// read (logged "Unable to read directory" and recorded on `call`): a part of a listing must
/// never pass for the whole.
bool readDirectory(TzSFTP& client, SftpCall& call, const std::string& path,
                   const std::function<void(std::string_view name, const LIBSSH2_SFTP_ATTRIBUTES& attributes)>& each);

}  // namespace tzssh::detail
