#pragma once

// The walks of whole trees, remote and local: every entry below a root, a folder before what
// it holds, names in byte order, links never followed. The tree transfers and the find
// operations run on them.

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tzssh/ErrorInfo.h>
#include <tzssh/TzSFTPFile.h>
#include <tzssh/TzSFTPTree.h>

namespace tzssh {
class TzSFTP;
}

namespace tzssh::detail {
class SftpCall;
}

namespace tzssh::tree {

/// How deep below the root a walk goes.
inline constexpr int kDeepest = 256;

struct Entry {
    enum class Kind { File, Directory, Link, Special };
    std::string path;  ///< relative to the root, "/"-separated
    std::string name;  ///< the last component
    int depth = 0;     ///< 0: directly in the root
    Kind kind = Kind::Special;
    /// As the side it came from reports them (flags say which are real).
    LIBSSH2_SFTP_ATTRIBUTES attributes{};

    std::uint32_t permissions() const { return static_cast<std::uint32_t>(attributes.permissions & 07777); }
    std::uint64_t size() const { return (attributes.flags & LIBSSH2_SFTP_ATTR_SIZE) ? attributes.filesize : 0; }
    bool hasTimes() const { return (attributes.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) != 0; }
};

struct Walk {
    std::vector<Entry> entries;
    /// Entries the walk could not take (a name no side can hold, a folder it could not list).
    std::vector<TzSFTPTreeSkip> skipped;
};

/// True for a name that addresses one entry of its folder on any system: not empty, not "."
/// or "..", no "/" and no NUL byte.
bool isPlainName(std::string_view name);

/// `folder` and `name` joined with one "/".
std::string joined(const std::string& folder, std::string_view name);

/// The kind of an entry by its mode's file-type bits.
Entry::Kind kindOf(unsigned long mode);

/// The entry as a record named by its relative path (folders with a trailing "/").
TzSFTPFile recordOf(const Entry& entry);

/// Walks the remote tree below `root`. False when `root` itself cannot be listed (recorded
/// on `call`); folders below it that cannot be listed are skipped.
bool walkRemote(TzSFTP& client, detail::SftpCall& call, const std::string& root, Walk& walk);

/// Walks the local tree below the folder open as `rootFd`, opening each folder below it
/// relative to its parent without following links. False with `failure` (POSIX) when the root
/// itself cannot be read.
bool walkLocal(int rootFd, Walk& walk, ErrorInfo& failure);

/// A "POSIX" record of `number` for the entry at relative `path`.
ErrorInfo localError(int number, const std::string& path);
/// A "TzSSH" record of `code` for the entry at relative `path`.
ErrorInfo treeError(long code, const std::string& path, std::optional<std::string> reason = std::nullopt);

}  // namespace tzssh::tree
