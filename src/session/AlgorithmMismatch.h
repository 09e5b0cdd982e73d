#pragma once

// Why a handshake failed when libssh2 only says "Unable to exchange encryption keys": the
// server's first key-exchange message (KEXINIT) holds its algorithm lists, which are compared
// with libssh2's.

#include <libssh2.h>

#include <optional>
#include <string>
#include <string_view>

namespace tzssh::detail {

struct AlgorithmMismatch {
    std::string kind;      ///< "key exchange", "host key", "cipher", "MAC" or "compression"
    std::string sentence;  ///< "No common MAC algorithm (client to server): the server offers ..."
};

/// The first list of the server's KEXINIT with no name libssh2 offers on `session`. `received`
/// is what the server sent first (its banner, then its KEXINIT). nullopt when the message is
/// not there whole or every list has a name in common.
std::optional<AlgorithmMismatch> algorithmMismatch(LIBSSH2_SESSION* session, std::string_view received);

/// How much of the server's first bytes connect keeps for `algorithmMismatch`.
inline constexpr std::size_t kHandshakeCaptureLimit = 64 * 1024;

}  // namespace tzssh::detail
