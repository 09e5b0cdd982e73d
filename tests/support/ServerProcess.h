#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tzssh::test {

/// Seconds a test peer may run before it stops by itself, so that a test binary that crashed
/// or was killed leaves no server behind (the binaries' own ctest time-out is 600 s).
inline constexpr int kPeerLifetimeSeconds = 1800;

/// A child process of the test, started with posix_spawn from an absolute path. Its standard
/// error, and its standard output unless `readStdout`, go to `logPath`. Stopped by its pid
/// (SIGTERM, then SIGKILL) on destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const std::vector<std::string>& args, const std::string& logPath, bool readStdout = false);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    /// Reads standard output (with `readStdout`) until a line starting with `prefix` arrives
    /// and returns the rest of that line; nullopt when the output ends or `seconds` pass.
    std::optional<std::string> waitForLine(const std::string& prefix, double seconds);
    /// SIGTERM, then SIGKILL after `graceSeconds`; reaps the child. Safe to call twice.
    void stop(double graceSeconds = 3.0);

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string pending_;
};

/// A test server written in Python, tests/support/`script`, run by Debian's /usr/bin/python3
/// (another python3 earlier on PATH lacks the Debian packages it imports). The script listens
/// on 127.0.0.1, prints "PORT <n>" once it does, and ends by itself after
/// kPeerLifetimeSeconds or once this process is gone.
class PythonServer {
public:
    PythonServer(const std::string& script, const std::vector<std::string>& args, const std::string& logPath);
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    void stop() { process_.stop(); }

private:
    ChildProcess process_;
    int port_ = 0;
};

/// Prints `log()` (its tail) under `name` when a test of this binary fails. For the servers a
/// binary shares among its tests; `log` must stay callable until the process exits.
void printLogWhenATestFails(std::string name, std::function<std::string()> log);

/// Every process below `root` (children, grandchildren, ...) with its command name, from /proc.
std::map<pid_t, std::string> processesBelow(pid_t root);

/// Picks a loopback TCP port that is free right now.
int freeLoopbackPort(const std::string& address = "127.0.0.1");

/// Waits until something on host:port sends an SSH banner; false after `seconds`.
bool waitForSshBanner(const std::string& host, int port, double seconds);

}  // namespace tzssh::test
