#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <tzssh/Export.h>
#include <tzssh/SerialQueue.h>

namespace tzssh {

/// One bit per kind of message; a message passes when its flag is set in the level mask.
enum LogFlag : std::uint64_t {
    LogFlagVerbose = 1,
    LogFlagInfo = 2,
    LogFlagWarn = 4,
    LogFlagError = 8,
};

/// A level is its own flag and every more severe one.
enum LogLevel : std::uint64_t {
    LogLevelVerbose = 15,
    LogLevelInfo = 14,
    LogLevelWarn = 12,
    LogLevelError = 8,
};

/// The sink: receives the level and the whole text ("TzSSH: " and the message).
using LogBlock = std::function<void(std::uint64_t level, const std::string& message)>;

/// The library's one diagnostic channel. Every setting may be read and changed from any
/// thread. Messages are delivered asynchronously, one at a time and in submission order,
/// on the delivery queue (by default a queue labelled "TzSSH.loggerQueue"); the sink is
/// never called on the logging thread. The default sink writes each message to syslog, or,
/// where no system log listens (no socket at /dev/log, as in most containers and CI
/// machines), as one line to standard error.
///
/// A logger made by the caller may be destroyed while its messages still wait on a queue it
/// shares with others: each queued message keeps the logger's sink alive, and is still
/// delivered to the sink the logger had last.
class TZSSH_API TzSSHLogger {
public:
    /// The shared instance, made on the first call (thread-safe); it lives until exit.
    static TzSSHLogger& logger();
    static TzSSHLogger& sharedLogger();

    /// Drops the message unless `flag & logLevel()` is set, the logger is enabled and a
    /// sink is set; otherwise queues it and returns at once.
    void log(const std::string& message, std::uint64_t level, std::uint64_t flag);
    void logVerbose(const std::string& message);
    void logInfo(const std::string& message);
    void logWarn(const std::string& message);
    void logError(const std::string& message);

    /// True when a message with this flag would be queued now; lets callers skip building
    /// a text nobody will see.
    bool wants(std::uint64_t flag) const noexcept;

    bool isEnabled() const noexcept;
    void setEnabled(bool enabled) noexcept;
    std::uint64_t logLevel() const noexcept;
    void setLogLevel(std::uint64_t level) noexcept;
    /// A copy of the current sink (empty when none is set).
    LogBlock logBlock() const;
    /// Stores a copy; an empty function removes the sink.
    void setLogBlock(LogBlock block);
    std::shared_ptr<SerialQueue> loggerQueue() const;
    /// Later messages go to this queue; a null queue is ignored.
    void setLoggerQueue(std::shared_ptr<SerialQueue> queue);

    /// Blocks until everything logged so far (to the current queue) has been delivered.
    /// For tests and for programs about to exit.
    void flush();

    TzSSHLogger();
    ~TzSSHLogger();
    TzSSHLogger(const TzSSHLogger&) = delete;
    TzSSHLogger& operator=(const TzSSHLogger&) = delete;

private:
    // The sink and the queue, shared with every message waiting for delivery.
    struct Shared;

    std::atomic<bool> enabled_{true};
    std::atomic<std::uint64_t> level_{LogLevelVerbose};
    std::shared_ptr<Shared> shared_;
};

}  // namespace tzssh
