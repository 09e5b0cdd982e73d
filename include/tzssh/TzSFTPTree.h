#pragma once

// The options and the result of a whole-tree transfer (`TzSFTP::uploadDirectoryAtPath`,
// `TzSFTP::downloadDirectoryAtPath`).

#include <cstdint>
#include <string>
#include <vector>

#include <tzssh/ErrorInfo.h>
#include <tzssh/Export.h>

namespace tzssh {

/// What a tree transfer does with the symbolic links it meets inside the tree. A link is never
/// followed, whether it points inside the tree or out of it.
enum class TzSFTPLinks {
    Copy,  ///< made again on the other side, pointing where the original points (same text)
    Skip,  ///< left out (counted in `TzSFTPTreeResult::linksSkipped`)
};

/// How a tree transfer copies. A plain value.
struct TZSSH_API TzSFTPTreeOptions {
    /// Give files and folders the permission bits of their originals (07777, set-id bits
    /// included, whatever the umask), as `sftp -p` does; without it files are made 0644 and
    /// folders 0755 (less the receiving side's umask).
    bool keepPermissions = false;
    /// Give files and folders the access and modification times of their originals (whole
    /// seconds).
    bool keepTimes = false;
    TzSFTPLinks links = TzSFTPLinks::Copy;

    bool operator==(const TzSFTPTreeOptions&) const = default;
};

/// An entry a tree transfer left out, and why.
struct TZSSH_API TzSFTPTreeSkip {
    /// Relative to the tree's root, "/"-separated: the name's bytes as the side they came from
    /// holds them, unchanged (not necessarily UTF-8).
    std::string path;
    /// "SFTP": the server refused this entry (a name it cannot hold, say); "TzSSH" 54: a name
    /// the receiving side cannot hold ("/" inside, ".", "..", longer than its limit); "TzSSH"
    /// 80 to 82: a device, FIFO or socket, a tree nested too deep, a folder where a file
    /// goes (or the other way round); "POSIX": a local entry that could not be read or made.
    ErrorInfo error;

    bool operator==(const TzSFTPTreeSkip&) const = default;
};

/// What a tree transfer did.
struct TZSSH_API TzSFTPTreeResult {
    std::uint64_t files = 0;        ///< regular files copied whole
    std::uint64_t directories = 0;  ///< folders made or found, the root included
    std::uint64_t links = 0;        ///< symbolic links made
    std::uint64_t linksSkipped = 0;
    std::uint64_t bytes = 0;  ///< bytes of the files, as they arrived
    /// The entries left out, in the order they were met.
    std::vector<TzSFTPTreeSkip> skipped;

    bool operator==(const TzSFTPTreeResult&) const = default;
};

}  // namespace tzssh
