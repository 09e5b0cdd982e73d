#include <tzssh/TzSSHLogger.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>

namespace tzssh {

namespace {

// Where syslog(3) sends its entries.
constexpr const char* kSystemLogSocket = "/dev/log";

bool systemLogListens() {
    struct stat status{};
    return ::stat(kSystemLogSocket, &status) == 0 && S_ISSOCK(status.st_mode);
}

void systemLogSink(std::uint64_t, const std::string& message) {
    // Containers and CI machines often run no syslog daemon: syslog(3) would drop every entry.
    // Checked for each message, so a daemon that starts later gets the next one.
    if (!systemLogListens()) {
        std::string line = message;
        line += '\n';
        // One write: lines of several threads or processes do not interleave.
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        return;
    }
    // openlog is implicit: the entry gets the program's name and pid from syslog itself.
    ::syslog(LOG_USER | LOG_NOTICE, "%s", message.c_str());
}

}  // namespace

struct TzSSHLogger::Shared {
    mutable std::mutex mutex;
    std::shared_ptr<const LogBlock> block;
    std::shared_ptr<SerialQueue> queue;

    void deliver(std::uint64_t level, const std::string& message) const {
        std::shared_ptr<const LogBlock> current;
        {
            std::lock_guard lock(mutex);
            current = block;
        }
        if (!current || !*current) return;
        (*current)(level, "TzSSH: " + message);
    }
};

TzSSHLogger::TzSSHLogger() : shared_(std::make_shared<Shared>()) {
    shared_->block = std::make_shared<const LogBlock>(systemLogSink);
    shared_->queue = SerialQueue::create("TzSSH.loggerQueue");
}

TzSSHLogger::~TzSSHLogger() = default;

TzSSHLogger& TzSSHLogger::logger() {
    // Made once and never destroyed: libraries and threads may still log during exit.
    static TzSSHLogger* instance = new TzSSHLogger();
    return *instance;
}

TzSSHLogger& TzSSHLogger::sharedLogger() { return logger(); }

bool TzSSHLogger::wants(std::uint64_t flag) const noexcept {
    if ((flag & level_.load(std::memory_order_relaxed)) == 0) return false;
    return enabled_.load(std::memory_order_relaxed);
}

void TzSSHLogger::log(const std::string& message, std::uint64_t level, std::uint64_t flag) {
    if (!wants(flag)) return;
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->block) return;
        queue = shared_->queue;
    }
    try {
        // The task owns what it uses: this logger may be gone before the queue gets to it.
        queue->async([shared = shared_, level, message] { shared->deliver(level, message); });
    } catch (...) {
        // Logging never throws into the caller.
    }
}

void TzSSHLogger::logVerbose(const std::string& message) { log(message, LogLevelVerbose, LogFlagVerbose); }
void TzSSHLogger::logInfo(const std::string& message) { log(message, LogLevelInfo, LogFlagInfo); }
void TzSSHLogger::logWarn(const std::string& message) { log(message, LogLevelWarn, LogFlagWarn); }
void TzSSHLogger::logError(const std::string& message) { log(message, LogLevelError, LogFlagError); }

bool TzSSHLogger::isEnabled() const noexcept { return enabled_.load(); }
void TzSSHLogger::setEnabled(bool enabled) noexcept { enabled_.store(enabled); }
std::uint64_t TzSSHLogger::logLevel() const noexcept { return level_.load(); }
void TzSSHLogger::setLogLevel(std::uint64_t level) noexcept { level_.store(level); }

LogBlock TzSSHLogger::logBlock() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->block ? *shared_->block : LogBlock();
}

void TzSSHLogger::setLogBlock(LogBlock block) {
    auto stored = block ? std::make_shared<const LogBlock>(std::move(block)) : nullptr;
    std::lock_guard lock(shared_->mutex);
    shared_->block = std::move(stored);
}

std::shared_ptr<SerialQueue> TzSSHLogger::loggerQueue() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue;
}

void TzSSHLogger::setLoggerQueue(std::shared_ptr<SerialQueue> queue) {
    if (!queue) return;
    std::lock_guard lock(shared_->mutex);
    shared_->queue = std::move(queue);
}

void TzSSHLogger::flush() {
    loggerQueue()->sync();
}

}  // namespace tzssh
