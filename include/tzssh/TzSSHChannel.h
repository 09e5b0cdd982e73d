#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <libssh2.h>

#include <tzssh/ErrorInfo.h>
#include <tzssh/Export.h>
#include <tzssh/TzSSHChannelDelegate.h>

namespace tzssh {

class TzSSHSession;
class ReadSource;

/// What the open channel is used for.
enum TzSSHChannelType : std::int64_t {
    TzSSHChannelTypeClosed = 0,
    TzSSHChannelTypeExec = 1,
    TzSSHChannelTypeShell = 2,
    TzSSHChannelTypeSCP = 3,
};

/// Terminal type of the pseudo-terminal request; see `ptyTerminalName`.
enum TzSSHChannelPtyTerminal : std::int64_t {
    TzSSHChannelPtyTerminalVanilla = 0,
    TzSSHChannelPtyTerminalVT100 = 1,
    TzSSHChannelPtyTerminalVT102 = 2,
    TzSSHChannelPtyTerminalVT220 = 3,
    TzSSHChannelPtyTerminalAnsi = 4,
    TzSSHChannelPtyTerminalXterm = 5,
};

/// Codes of the channel's "TzSSH" error records.
enum TzSSHChannelError : long {
    TzSSHChannelErrorCommandFailed = 0,
    TzSSHChannelErrorResponseFailed = 1,
    TzSSHChannelErrorPtyRequestFailed = 2,
    TzSSHChannelErrorTimeout = 3,
    TzSSHChannelErrorAllocationFailed = 4,
    TzSSHChannelErrorShellRequestFailed = 5,
    TzSSHChannelErrorWriteFailed = 6,
};

/// Upload progress: bytes sent so far; return false to stop.
using SCPUploadProgress = std::function<bool(std::uint64_t sent)>;
/// Download progress: bytes received so far and the file's size; return false to stop.
using SCPDownloadProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

/// The session's one channel: runs a command, an interactive shell or one SCP transfer at a
/// time; starting a job closes whatever is open. All operations block the caller; the shell's
/// output is delivered to the listener on a background thread.
class TZSSH_API TzSSHChannel : public std::enable_shared_from_this<TzSSHChannel> {
public:
    /// Throws std::invalid_argument("You have to provide a valid TzSSHSession!") for null.
    static std::shared_ptr<TzSSHChannel> create(std::shared_ptr<TzSSHSession> session);
    ~TzSSHChannel();
    TzSSHChannel(const TzSSHChannel&) = delete;
    TzSSHChannel& operator=(const TzSSHChannel&) = delete;

    // ---- fields ----
    std::shared_ptr<TzSSHSession> session() const;
    void setSession(std::shared_ptr<TzSSHSession> session);
    std::uint64_t bufferSize() const;
    void setBufferSize(std::uint64_t size);
    std::weak_ptr<TzSSHChannelDelegate> delegate() const;
    void setDelegate(std::weak_ptr<TzSSHChannelDelegate> delegate);
    TzSSHChannelType type() const;
    void setType(TzSSHChannelType type);
    std::optional<std::string> lastResponse() const;
    void setLastResponse(std::optional<std::string> response);
    bool requestPty() const;
    void setRequestPty(bool request);
    TzSSHChannelPtyTerminal ptyTerminalType() const;
    void setPtyTerminalType(TzSSHChannelPtyTerminal type);
    const std::optional<std::map<std::string, std::string>>& environmentVariables() const;
    void setEnvironmentVariables(std::optional<std::map<std::string, std::string>> variables);
    /// The open libssh2 channel, or null.
    LIBSSH2_CHANNEL* channel() const;
    void setChannel(LIBSSH2_CHANNEL* channel);
    /// The shell's read-readiness source, or null.
    std::shared_ptr<ReadSource> source() const;

    // ---- channel ----
    bool openChannel(ErrorInfo* error = nullptr);
    void closeChannel();
    bool sendEOF();
    void waitEOF();
    /// "vanilla", "vt100", "vt102", "vt220", "ansi" or "xterm" ("vanilla" for other values).
    const char* ptyTerminalName() const;

    /// Runs one command and returns its standard output (nullopt on failure). A time-out
    /// whose whole-number part is 0 means none.
    std::optional<std::string> execute(const std::string& command, ErrorInfo* error = nullptr,
                                       std::optional<double> timeout = 0.0);

    // ---- interactive shell ----
    bool startShell(ErrorInfo* error = nullptr);
    void closeShell();
    bool write(const std::string& text, ErrorInfo* error = nullptr, std::optional<double> timeout = 0.0);
    bool writeData(std::span<const std::uint8_t> data, ErrorInfo* error = nullptr,
                   std::optional<double> timeout = 0.0);
    bool requestSizeWidth(std::uint64_t width, std::uint64_t height);

    // ---- SCP ----
    bool uploadFile(const std::string& localPath, const std::string& remotePath, SCPUploadProgress progress = {});
    bool downloadFile(const std::string& remotePath, const std::string& localPath,
                      SCPDownloadProgress progress = {});

    struct State;

private:
    TzSSHChannel();
    friend State& detail_state(TzSSHChannel&);
    std::unique_ptr<State> state_;
};

/// Waits at most 0.5 s for `socket` to become ready in the directions libssh2 is blocked in.
TZSSH_API int waitsocket(int socket, LIBSSH2_SESSION* session);

}  // namespace tzssh
