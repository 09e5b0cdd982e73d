#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tzssh/TzSSHLogger.h>

namespace tzssh::test {

/// Collects every message the shared logger delivers while it lives (mask set to verbose),
/// and puts the previous sink and mask back afterwards. Reads flush the logger first, so a
/// test never sleeps to wait for a line.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Messages as delivered: ("TzSSH: " + text) with their level.
    std::vector<std::pair<std::uint64_t, std::string>> entries();
    /// Texts without the "TzSSH: " prefix.
    std::vector<std::string> messages();
    bool contains(const std::string& text);
    /// True when some message contains `fragment`.
    bool containsFragment(const std::string& fragment);
    /// Index of the first message equal to `text` at or after `from`, or -1.
    int indexOf(const std::string& text, int from = 0);
    void clear();
    /// All messages, one per line, for failure output.
    std::string dump();

private:
    std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::string>> entries_;
    LogBlock previousBlock_;
    std::uint64_t previousLevel_;
};

}  // namespace tzssh::test
