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
/// compare it, sort it. It holds no handle and never logs.
class TZSSH_API TzSFTPFile {
public:
    using Timestamp = std::chrono::system_clock::time_point;

    TzSFTPFile();
    explicit TzSFTPFile(std::string filename);
    static TzSFTPFile fileWithName(std::string filename);

    const std::string& filename() const;
    void setFilename(std::string filename);
    bool isDirectory() const;
    void setIsDirectory(bool isDirectory);
    const std::optional<Timestamp>& modificationDate() const;
    void setModificationDate(std::optional<Timestamp> date);
    const std::optional<Timestamp>& lastAccess() const;
    void setLastAccess(std::optional<Timestamp> date);
    const std::optional<std::uint64_t>& fileSize() const;
    void setFileSize(std::optional<std::uint64_t> size);
    std::uint64_t ownerUserID() const;
    void setOwnerUserID(std::uint64_t uid);
    std::uint64_t ownerGroupID() const;
    void setOwnerGroupID(std::uint64_t gid);
    const std::optional<std::string>& permissions() const;
    void setPermissions(std::optional<std::string> permissions);
    std::uint64_t flags() const;
    void setFlags(std::uint64_t flags);

    /// Overwrites every field but the name from libssh2's attributes (no flag is tested).
    void populateValuesFromSFTPAttributes(const LIBSSH2_SFTP_ATTRIBUTES& attributes);
    /// Ten characters as in a long listing, e.g. "drwxr-xr-x".
    static std::string convertPermissionToSymbolicNotation(std::uint64_t mode);
    /// The file-type letter of a mode: '-', 'd', 'b', 'c', 'p', 'l', 's' or '?'.
    static char filetypeletter(std::uint64_t mode);

    /// Case-insensitive, locale-aware order of the names: -1, 0 or +1.
    int compare(const TzSFTPFile& other) const;
    /// Names equal character for character; no other field counts.
    bool operator==(const TzSFTPFile& other) const;
    /// "<TzSFTPFile: 0x...> Filename: name".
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

TZSSH_API std::ostream& operator<<(std::ostream& out, const TzSFTPFile& file);

}  // namespace tzssh
