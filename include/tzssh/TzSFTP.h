#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <tzssh/Export.h>
#include <tzssh/InputStream.h>
#include <tzssh/TzSFTPFile.h>

namespace tzssh {

class TzSSHSession;

/// Bytes moved so far by this operation; return false to stop.
using ProgressCallback = std::function<bool(std::uint64_t transferred)>;
/// Bytes moved so far and a second count (each operation says which); false stops.
using ProgressTotalCallback = std::function<bool(std::uint64_t transferred, std::uint64_t total)>;

/// The SFTP client of one session. Every operation blocks the caller; callbacks run on the
/// caller's thread. Raw handles returned by the opens belong to the caller.
class TZSSH_API TzSFTP : public std::enable_shared_from_this<TzSFTP> {
public:
    /// Throws std::invalid_argument("You have to provide a valid TzSSHSession!") for null.
    static std::shared_ptr<TzSFTP> create(std::shared_ptr<TzSSHSession> session);
    /// create + connect; test `isConnected`.
    static std::shared_ptr<TzSFTP> connectWithSession(std::shared_ptr<TzSSHSession> session);
    ~TzSFTP();
    TzSFTP(const TzSFTP&) = delete;
    TzSFTP& operator=(const TzSFTP&) = delete;

    std::shared_ptr<TzSSHSession> session() const;
    void setSession(std::shared_ptr<TzSSHSession> session);
    LIBSSH2_SFTP* sftpSession() const;
    void setSftpSession(LIBSSH2_SFTP* sftp);
    bool isConnected() const;
    void setConnected(bool connected);
    std::uint64_t bufferSize() const;
    void setBufferSize(std::uint64_t size);

    bool connect();
    void disconnect();

    LIBSSH2_SFTP_HANDLE* openFileAtPath(const std::string& path, std::uint64_t flags, std::int64_t mode);
    LIBSSH2_SFTP_HANDLE* openDirectoryAtPath(const std::string& path);
    bool directoryExistsAtPath(const std::string& path);
    bool fileExistsAtPath(const std::string& path);
    std::optional<TzSFTPFile> infoForFileAtPath(const std::string& path);
    std::optional<std::vector<TzSFTPFile>> contentsOfDirectoryAtPath(const std::string& path);
    bool createDirectoryAtPath(const std::string& path);
    bool removeDirectoryAtPath(const std::string& path);
    bool removeFileAtPath(const std::string& path);
    bool moveItemAtPath(const std::string& source, const std::string& destination);
    bool createSymbolicLinkAtPath(const std::string& linkPath, const std::string& destinationPath);

    std::optional<std::vector<std::uint8_t>> contentsAtPath(const std::string& path,
                                                            ProgressTotalCallback progress = {});
    bool writeContents(std::span<const std::uint8_t> contents, const std::string& path,
                       ProgressCallback progress = {});
    bool writeFileAtPath(const std::string& localPath, const std::string& remotePath, ProgressCallback progress = {});
    bool writeStream(InputStream& stream, const std::string& path, ProgressCallback progress = {});
    bool writeStream(InputStream& stream, LIBSSH2_SFTP_HANDLE* handle, ProgressCallback progress = {});
    bool resumeFileAtPath(const std::string& localPath, const std::string& remotePath,
                          ProgressTotalCallback progress = {});
    bool resumeStream(InputStream& stream, const std::string& path, ProgressTotalCallback progress = {});
    bool resumeStream(InputStream& stream, LIBSSH2_SFTP_HANDLE* handle, ProgressTotalCallback progress = {});
    bool appendContents(std::span<const std::uint8_t> contents, const std::string& path);
    bool appendStream(InputStream& stream, const std::string& path);
    bool copyContentsOfPath(const std::string& source, const std::string& destination,
                            ProgressTotalCallback progress = {});

    struct State;

private:
    TzSFTP();
    friend State& detail_state(TzSFTP&);
    std::unique_ptr<State> state_;
};

}  // namespace tzssh
