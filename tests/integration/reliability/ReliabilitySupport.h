#pragma once

// Helpers of the fault, load and bad-input tests: logged-in sessions, the processes behind a
// server's connections, signals to them, and operations run under a watchdog.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

namespace tzssh::test {

/// The sshd of these tests: one host key type keeps start-up short. bash run by sshd reads
/// ~/.bashrc unless it is a nested shell, and a slow start-up file there would dominate every
/// command; SHLVL=2 keeps the server user's start-up files out of the way.
inline SshdOptions reliabilityServerOptions() {
    SshdOptions options;
    options.hostKeyTypes = {"ed25519"};
    options.extraConfig = "SetEnv SHLVL=2\n";
    return options;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Sends `sig` to every process serving a connection of `server` (the per-connection sshd,
/// its unprivileged child, the commands they run); the listener itself is spared. Returns
/// how many processes got it.
inline int signalConnections(const SshdServer& server, int sig) {
    int count = 0;
    for (const auto& [pid, name] : processesBelow(server.pid())) count += ::kill(pid, sig) == 0;
    return count;
}

/// Waits until a process named `name` runs below the server (a command has started).
inline bool waitForProcess(const SshdServer& server, const std::string& name, double seconds = 20) {
    const auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < seconds) {
        for (const auto& [pid, n] : processesBelow(server.pid()))
            if (n == name) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/// Waits until no connection process is left below the server.
inline bool waitForNoConnections(const SshdServer& server, double seconds = 20) {
    const auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < seconds) {
        if (processesBelow(server.pid()).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/// Stops the server side of every connection (SIGSTOP), as a server that no longer answers;
/// continues it on destruction, so that nothing stays stopped after a failed assertion.
class StoppedConnections {
public:
    explicit StoppedConnections(const SshdServer& server) : server_(server) {
        stopped_ = signalConnections(server_, SIGSTOP);
    }
    ~StoppedConnections() { resume(); }
    StoppedConnections(const StoppedConnections&) = delete;
    StoppedConnections& operator=(const StoppedConnections&) = delete;
    int count() const { return stopped_; }
    void resume() {
        if (stopped_ > 0) signalConnections(server_, SIGCONT);
        stopped_ = 0;
    }

private:
    const SshdServer& server_;
    int stopped_ = 0;
};

/// The outcome of an operation run under a watchdog.
template <class T>
struct Bounded {
    T value{};
    double seconds = 0;
    bool overran = false;
};

/// Runs `operation` on another thread and waits for it at most `limit` seconds. On overrun
/// the test fails and `rescue` (which must make the operation return, e.g. by killing the
/// server's connections) runs before the thread is joined, so a hang is reported, not waited out.
template <class F>
auto runBounded(double limit, F operation, const std::function<void()>& rescue) {
    using T = decltype(operation());
    Bounded<T> result;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        T value = operation();
        std::lock_guard lock(mutex);
        result.value = std::move(value);
        result.seconds = secondsSince(start);
        finished = true;
        done.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        if (!done.wait_for(lock, std::chrono::duration<double>(limit), [&] { return finished; })) {
            result.overran = true;
            lock.unlock();
            ADD_FAILURE() << "the operation still ran after " << limit << " s";
            if (rescue) rescue();
        }
    }
    worker.join();
    return result;
}

/// Records what the shell reader hands over, and when the shell closed.
class ShellWatcher : public TzSSHChannelDelegate {
public:
    void channelDidReadRawData(TzSSHChannel&, std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        output_.append(data.begin(), data.end());
        changed_.notify_all();
    }
    void channelShellDidClose(TzSSHChannel&) override {
        std::lock_guard lock(mutex_);
        ++closed_;
        changed_.notify_all();
    }
    bool waitForOutput(const std::string& fragment, double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return output_.find(fragment) != std::string::npos; });
    }
    bool waitForClose(double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return closed_ > 0; });
    }
    int closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    int closed_ = 0;
};

/// A suite with a server of its own, whose processes its tests may kill or stop; each test
/// starts with a logged-in session.
class FaultTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new SshdServer(reliabilityServerOptions()); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(waitForNoConnections(*server_)) << "an earlier test left a connection behind";
        session = loggedInSession(*server_);
        ASSERT_TRUE(session) << "login failed";
    }

    // After the fault: disconnect returns promptly, and the same object connects, logs in and
    // runs a command again.
    void expectReconnects() {
        auto closing = runBounded(
            scaledSeconds(10), [&] { session->disconnect(); return true; },
            [] { signalConnections(*server_, SIGKILL); });
        EXPECT_FALSE(closing.overran);
        EXPECT_FALSE(session->isConnected());
        EXPECT_EQ(session->rawSession(), nullptr);
        ASSERT_TRUE(session->connect());
        ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server_->clientKey("ed25519"), std::nullopt));
        EXPECT_EQ(session->channel()->execute("echo again"), "again\n");
        session->disconnect();
    }

    static inline SshdServer* server_ = nullptr;
    std::shared_ptr<TzSSHSession> session;
};

}  // namespace tzssh::test
