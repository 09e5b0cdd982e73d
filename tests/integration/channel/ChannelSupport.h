#pragma once

// Helpers shared by the channel tests: logged-in sessions and a listener that records what
// the shell reader delivers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tzssh/TzSSH.h>

#include "support/ScriptedServer.h"
#include "support/SshdServer.h"

namespace tzssh::test {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// A session to a scripted channel scenario, which lets the user in without any method
/// once the method list has been asked for.
inline std::shared_ptr<TzSSHSession> loggedInSession(ScriptedServer& server) {
    auto session = TzSSHSession::create(server.host(), server.port(), std::string("tester"));
    if (!session->connect()) return nullptr;
    session->supportedAuthenticationMethods();
    if (!session->isAuthorized()) return nullptr;
    return session;
}

/// Disconnects, drops the caller's references and waits until the shell reader (which keeps
/// the channel, and so the session, alive until its cancel handler has run) has let go too.
/// A session freed later than that would hand its old socket number back to blocking mode
/// inside libssh2_session_free, and by then the number may belong to the next connection.
inline bool disconnectAndRelease(std::shared_ptr<TzSSHSession>& session, std::shared_ptr<TzSSHChannel>& channel) {
    if (!session) return true;
    std::weak_ptr<TzSSHSession> weak = session;
    session->disconnect();
    channel.reset();
    session.reset();
    for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return weak.expired();
}

/// An error record that no operation makes, to see whether an out-parameter was touched.
inline ErrorInfo untouchedRecord() {
    ErrorInfo e;
    e.domain = "untouched";
    e.code = 12345;
    e.description = "sentinel";
    return e;
}

/// Records every listener call, and the threads they came on.
class RecordingDelegate : public TzSSHChannelDelegate {
public:
    struct Call {
        std::string kind;  // "data", "raw", "error", "rawError"
        std::string bytes;
    };

    void channelDidReadData(TzSSHChannel& channel, const std::string& text) override { record(channel, "data", text); }
    void channelDidReadRawData(TzSSHChannel& channel, std::span<const std::uint8_t> data) override {
        record(channel, "raw", std::string(data.begin(), data.end()));
    }
    void channelDidReadError(TzSSHChannel& channel, const std::string& text) override { record(channel, "error", text); }
    void channelDidReadRawError(TzSSHChannel& channel, std::span<const std::uint8_t> data) override {
        record(channel, "rawError", std::string(data.begin(), data.end()));
    }
    void channelShellDidClose(TzSSHChannel&) override {
        std::lock_guard lock(mutex_);
        ++closed_;
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }

    /// Runs on the reader's thread after each raw output chunk was recorded.
    std::function<void(TzSSHChannel&)> onRawData;

    /// Waits until `done` holds for the recorded state (checked under the lock).
    bool waitUntil(const std::function<bool()>& done, double seconds = 20) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), done);
    }
    bool waitForRaw(const std::string& fragment, double seconds = 20) {
        return waitUntil([&] { return raw_.find(fragment) != std::string::npos; }, seconds);
    }
    bool waitForClose(int count = 1, double seconds = 20) {
        return waitUntil([&] { return closed_ >= count; }, seconds);
    }

    std::string raw() { std::lock_guard lock(mutex_); return raw_; }
    std::string rawError() { std::lock_guard lock(mutex_); return rawError_; }
    std::vector<Call> calls() { std::lock_guard lock(mutex_); return calls_; }
    int closed() { std::lock_guard lock(mutex_); return closed_; }
    std::vector<std::thread::id> threads() { std::lock_guard lock(mutex_); return threads_; }
    // Unlocked reads for use inside waitUntil predicates.
    const std::string& rawLocked() const { return raw_; }
    std::size_t rawSizeLocked() const { return raw_.size(); }

private:
    void record(TzSSHChannel& channel, const char* kind, std::string bytes) {
        {
            std::lock_guard lock(mutex_);
            if (std::string(kind) == "raw") raw_ += bytes;
            if (std::string(kind) == "rawError") rawError_ += bytes;
            calls_.push_back({kind, std::move(bytes)});
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        }
        if (std::string(kind) == "raw" && onRawData) onRawData(channel);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string raw_, rawError_;
    std::vector<Call> calls_;
    std::vector<std::thread::id> threads_;
    int closed_ = 0;
};

/// How often `text` occurs in the captured messages.
inline int countMessages(const std::vector<std::string>& messages, const std::string& text) {
    int n = 0;
    for (const auto& m : messages) n += m == text;
    return n;
}

}  // namespace tzssh::test
