#include "sftptree/Copy.h"

#include <cerrno>

#include <tzssh/ErrorCodes.h>

namespace tzssh::tree {

bool stopsTheTree(const ErrorInfo& failure) {
    if (failure.domain == kLibssh2ErrorDomain) return true;
    if (failure.domain == kTzSSHErrorDomain)
        return failure.code == TzSSHSftpErrorCancelled || failure.code == TzSSHSftpErrorRefused ||
               failure.code == TzSSHSftpErrorNotConnected;
    if (failure.domain == kSFTPErrorDomain)
        return failure.code == LIBSSH2_FX_NO_CONNECTION || failure.code == LIBSSH2_FX_CONNECTION_LOST;
    if (failure.domain == kPOSIXErrorDomain) {
        switch (failure.code) {
            case ENOSPC: case EDQUOT: case EIO: case EROFS: case ENOMEM: case EMFILE: case ENFILE: return true;
            default: return false;
        }
    }
    return true;
}

std::uint64_t totalBytes(const Walk& walk) {
    std::uint64_t total = 0;
    for (const auto& entry : walk.entries)
        if (entry.kind == Entry::Kind::File) total += entry.size();
    return total;
}

}  // namespace tzssh::tree
