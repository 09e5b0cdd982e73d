#pragma once

// The host-key policy at work in connect: the files read before the handshake (their key types
// go first in libssh2's preference), the verdict on the key the server showed after it.

#include <libssh2.h>

#include <optional>
#include <string>
#include <vector>

#include <tzssh/TzSSHHostKeyPolicy.h>

#include "hostkeys/KnownHostsFile.h"

namespace tzssh {
class TzSSHSession;
}

namespace tzssh::hostkeys {

/// A policy's files, read for one connect.
struct PreparedCheck {
    TzSSHHostKeyPolicy policy;
    HostLookup lookup;
    std::vector<KnownHostsFile> files;
    /// The key types the files (and the session's host-key preference file) list for the host.
    std::vector<int> knownTypes;
    /// False when the deadline passed while the files were looked through.
    bool complete = true;
};

/// Reads the files of `policy` (none for HostKeyCheckAskListener) and `preferenceFile`, and
/// finds the key types they list for `lookup` (the alias of the policy, when it has one,
/// replaces it). `deadline`: platform::now() seconds, 0 for none.
PreparedCheck prepareCheck(const TzSSHHostKeyPolicy& policy, HostLookup lookup,
                           const std::optional<std::string>& preferenceFile, double deadline);

/// The policy's verdict on the host key of the handshake just done on `session` (its lock
/// held): true to go on. A refusal is logged and stored as the connect's error record. New
/// hosts are recorded here; a changed key that HostKeyCheckOff lets pass marks the connection
/// (password and keyboard-interactive logins are refused on it).
bool verifyHostKey(TzSSHSession& session, LIBSSH2_SESSION* raw, const PreparedCheck& check);

/// The algorithm list for libssh2's host-key preference: the names of `knownTypes` first, then
/// the other supported ones; empty when there is nothing to prefer.
std::string preferenceList(LIBSSH2_SESSION* raw, const std::vector<int>& knownTypes);

}  // namespace tzssh::hostkeys
