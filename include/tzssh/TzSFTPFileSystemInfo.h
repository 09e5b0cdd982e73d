#pragma once

#include <cstdint>

#include <tzssh/Export.h>

namespace tzssh {

/// The space and limits of a remote file system, as the server's statvfs@openssh.com answer
/// gives them (`TzSFTP::fileSystemInfoAtPath`). A plain value; counts of blocks are in units
/// of `fragmentSize` bytes.
struct TZSSH_API TzSFTPFileSystemInfo {
    std::uint64_t blockSize = 0;     ///< the file system's preferred block size
    std::uint64_t fragmentSize = 0;  ///< the unit of the block counts
    std::uint64_t blocks = 0;        ///< the size, in fragments
    std::uint64_t freeBlocks = 0;
    std::uint64_t availableBlocks = 0;  ///< free for users without special rights
    std::uint64_t files = 0;            ///< inodes
    std::uint64_t freeFiles = 0;
    std::uint64_t availableFiles = 0;
    std::uint64_t fileSystemID = 0;
    bool readOnly = false;
    bool noSetUserID = false;
    std::uint64_t maximumNameLength = 0;

    /// Sizes in bytes (saturating at the largest value).
    std::uint64_t totalBytes() const { return bytes(blocks); }
    std::uint64_t freeBytes() const { return bytes(freeBlocks); }
    std::uint64_t availableBytes() const { return bytes(availableBlocks); }

    bool operator==(const TzSFTPFileSystemInfo&) const = default;

private:
    std::uint64_t bytes(std::uint64_t count) const {
        if (fragmentSize != 0 && count > UINT64_MAX / fragmentSize) return UINT64_MAX;
        return count * fragmentSize;
    }
};

}  // namespace tzssh
