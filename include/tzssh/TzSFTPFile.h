#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <tzssh/Export.h>

namespace tzssh {

/// One entry of a remote file system as the SFTP server reports it. A plain value: copy it,
/// compare it, sort it. It holds no handle, never logs and never blocks; like any value it may
/// be read from several threads at once but not changed while another thread reads it.
class TZSSH_API TzSFTPFile {
public:
    using Timestamp = std::chrono::system_clock::time_point;

    /// A record with an empty name; every other field holds its "new record" value.
    TzSFTPFile();
    /// A record named `filename`: not a directory, no times, no size, no permissions, ids and
    /// flags 0.
    explicit TzSFTPFile(std::string filename);
    /// The same as `TzSFTPFile(filename)`.
    static TzSFTPFile fileWithName(std::string filename);

    const std::string& filename() const;
    void setFilename(std::string filename);
    /// The file-type bits of the permissions mark a directory (a link to one does not count).
    bool isDirectory() const;
    void setIsDirectory(bool isDirectory);
    /// Absent until populated; whole seconds since 1970-01-01 00:00:00 UTC once populated.
    const std::optional<Timestamp>& modificationDate() const;
    void setModificationDate(std::optional<Timestamp> date);
    const std::optional<Timestamp>& lastAccess() const;
    void setLastAccess(std::optional<Timestamp> date);
    /// Size in bytes; absent until populated (an absent size is not 0).
    const std::optional<std::uint64_t>& fileSize() const;
    void setFileSize(std::optional<std::uint64_t> size);
    std::uint64_t ownerUserID() const;
    void setOwnerUserID(std::uint64_t uid);
    std::uint64_t ownerGroupID() const;
    void setOwnerGroupID(std::uint64_t gid);
    /// The ten-character symbolic notation ("-rw-r--r--"), absent until populated.
    const std::optional<std::string>& permissions() const;
    void setPermissions(std::optional<std::string> permissions);
    /// libssh2's attribute flag word (LIBSSH2_SFTP_ATTR_*): which values the server really sent.
    std::uint64_t flags() const;
    void setFlags(std::uint64_t flags);

    /// Overwrites every field but the name from libssh2's attributes. No flag is tested: a
    /// value the server left out is taken as libssh2 holds it (zero); `flags()` tells which
    /// values are real. Times beyond what a system_clock time point holds saturate at its maximum.
    void populateValuesFromSFTPAttributes(const LIBSSH2_SFTP_ATTRIBUTES& attributes);
    /// Ten characters as in a long listing, e.g. "drwxr-xr-x"; set-user-id shows as s/S,
    /// set-group-id as s/l, sticky as t/T. Bits above 0177777 are ignored.
    static std::string convertPermissionToSymbolicNotation(std::uint64_t mode);
    /// The file-type letter of a mode: '-', 'd', 'b', 'c', 'p', 'l', 's', or '?' for anything else.
    static char filetypeletter(std::uint64_t mode);

    /// Orders the names case-insensitively with the collation of the process's current C
    /// locale (LC_COLLATE, letter case folded with LC_CTYPE): -1, 0 or +1. Only the name counts.
    /// In the "C" locale only ASCII letters fold and the order is by code point.
    int compare(const TzSFTPFile& other) const;
    /// Names equal character for character (letter case included); no other field counts.
    bool operator==(const TzSFTPFile& other) const;
    /// "<TzSFTPFile: 0x...> Filename: name", with this record's address.
    std::string description() const;

private:
    std::string filename_;
    bool isDirectory_ = false;
    std::optional<Timestamp> modificationDate_;
    std::optional<Timestamp> lastAccess_;
    std::optional<std::uint64_t> fileSize_;
    std::uint64_t ownerUserID_ = 0;
    std::uint64_t ownerGroupID_ = 0;
    std::optional<std::string> permissions_;
    std::uint64_t flags_ = 0;
};

/// Writes `file.description()`.
TZSSH_API std::ostream& operator<<(std::ostream& out, const TzSFTPFile& file);

}  // namespace tzssh
