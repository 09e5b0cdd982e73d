/*
 * Records what the shared logger delivers, under a mutex because messages can come from other
 * threads. Searches and dump() work on copies from messages(), which builds on entries(). Nested
 * captures must end in reverse order, as each one puts back the block it found.
 */
#include "support/LogCapture.h"

#include "support/SecretAudit.h"

namespace tzssh::test {

LogCapture::LogCapture() {
    auto& logger = TzSSHLogger::sharedLogger();
    // Delivers earlier messages to the previous block, so they stay out of this capture.
    logger.flush();
    previousBlock_ = logger.logBlock();
    previousLevel_ = logger.logLevel();
    logger.setLogLevel(LogLevelVerbose);
    logger.setLogBlock([this](std::uint64_t level, const std::string& message) {
        auditLogMessage(message);
        std::lock_guard lock(mutex_);
        entries_.emplace_back(level, message);
    });
}

LogCapture::~LogCapture() {
    auto& logger = TzSSHLogger::sharedLogger();
    // Swapped out before the flush: a message another thread logs after the flush could
    // otherwise still reach this capture once it is gone.
    logger.setLogBlock(previousBlock_);
    logger.flush();
    logger.setLogLevel(previousLevel_);
}

std::vector<std::pair<std::uint64_t, std::string>> LogCapture::entries() {
    // Flushed before locking: the block takes mutex_ too, so flushing with it held could deadlock.
    TzSSHLogger::sharedLogger().flush();
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> LogCapture::messages() {
    std::vector<std::string> texts;
    for (auto& [level, message] : entries()) {
        (void)level;
        // The prefix is 7 characters long: "TzSSH: ready" becomes "ready".
        texts.push_back(message.rfind("TzSSH: ", 0) == 0 ? message.substr(7) : message);
    }
    return texts;
}

bool LogCapture::contains(const std::string& text) { return indexOf(text) >= 0; }

bool LogCapture::containsFragment(const std::string& fragment) {
    for (auto& m : messages())
        if (m.find(fragment) != std::string::npos) return true;
    return false;
}

// To check order, pass the previous match plus one as `from`, which must not be negative.
int LogCapture::indexOf(const std::string& text, int from) {
    auto all = messages();
    for (int i = from; i < static_cast<int>(all.size()); ++i)
        if (all[static_cast<std::size_t>(i)] == text) return i;
    return -1;
}

void LogCapture::clear() {
    TzSSHLogger::sharedLogger().flush();
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::string LogCapture::dump() {
    std::string text;
    for (auto& m : messages()) text += m + "\n";
    return text;
}

}  // namespace tzssh::test
