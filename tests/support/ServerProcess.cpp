/*
 * Starts, watches and stops the child processes that tests talk to, and offers helpers for ports,
 * SSH banners and the process tree. A PythonServer spawns its script through ChildProcess with
 * standard output on a pipe, and its constructor returns only once the script has announced its
 * port there. Standard error goes to a log file, which is quoted when the start fails. Waits run
 * against a steady-clock deadline, so changes of the system time do not affect them.
 */
#include "support/ServerProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/TestUtil.h"

extern char** environ;

namespace tzssh::test {

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& logPath, bool readStdout) {
    // posix_spawn wants mutable char pointers and a closing null. `argv` points into the strings
    // of `copy`, which must therefore stay unchanged until the spawn.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps both raw pipe ends out of spawned programs. The duplicate on descriptor 1
    // does not carry the flag, so it survives the exec.
    if (readStdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order they are added: descriptor 2 must be open on the log before
    // descriptor 1 can be made a duplicate of it.
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (readStdout)
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the read end would never report end of output after
    // the child exits.
    if (readStdout) ::close(out[1]);
    // posix_spawn returns the error number itself, so `rc` goes to strerror, not errno.
    if (rc != 0) {
        if (readStdout) ::close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(rc));
    }
    stdout_ = out[0];
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdout_(std::exchange(other.stdout_, -1)),
      pending_(std::move(other.pending_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Ends the child held so far; overwriting its pid first would leave it running with nobody
        // to reap it.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        stdout_ = std::exchange(other.stdout_, -1);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& prefix, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Only complete lines are compared. With prefix "PORT " and "hi\nPORT 4022\n" pending, the
        // line at 0 does not match; the one at 3 ends at 12 and yields the 4 characters from 8,
        // "4022". The match and everything before it are then erased, so skipped lines cannot be
        // found by a later call.
        for (std::size_t start = 0, end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
            if (pending_.compare(start, prefix.size(), prefix) == 0) {
                std::string rest = pending_.substr(start + prefix.size(), end - start - prefix.size());
                pending_.erase(0, end + 1);
                return rest;
            }
        }
        // Checked after the scan, so a line already buffered is returned even when no time is
        // left.
        if (stdout_ < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pollfd p{stdout_, POLLIN, 0};
        // Short slices of 100 ms bring the loop back to the deadline check while the child is
        // silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(stdout_);
            stdout_ = -1;
            continue;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

void ChildProcess::stop(double graceSeconds) {
    if (stdout_ >= 0) {
        ::close(stdout_);
        stdout_ = -1;
    }
    // Also keeps kill from getting 0 or -1, which would signal a whole process group or every
    // process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(graceSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block. It reaps the child, and clearing the pid
    // keeps a second call from signalling a process that has since got the same number.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

PythonServer::PythonServer(const std::string& script, const std::vector<std::string>& args,
                           const std::string& logPath) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(TZSSH_TEST_SUPPORT_DIR) + "/" + script,
                                  "--lifetime", std::to_string(kPeerLifetimeSeconds)};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = ChildProcess(argv, logPath, true);
    const auto line = process_.waitForLine("PORT ", scaledSeconds(20));
    if (!line) {
        // Stopped before the log is read, so the message includes what the script wrote while
        // ending.
        process_.stop();
        throw std::runtime_error(script + " did not start; its log:\n" + readFile(logPath));
    }
    // Throws if no number follows the prefix; `process_` is already constructed, so its destructor
    // then stops the script.
    port_ = std::stoi(*line);
}

namespace {

class PrintLogOnFailure : public ::testing::EmptyTestEventListener {
public:
    PrintLogOnFailure(std::string name, std::function<std::string()> log) : name_(std::move(name)), log_(std::move(log)) {}
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (!info.result()->Failed()) return;
        std::string log = log_();
        // Keeps the end of the log: of 10000 bytes the first 2000 are dropped.
        if (log.size() > 8000) log = "..." + log.substr(log.size() - 8000);
        std::fprintf(stderr, "---- %s log (tail) ----\n%s\n-------------------------\n", name_.c_str(), log.c_str());
    }

private:
    std::string name_;
    std::function<std::string()> log_;
};

// A colon selects IPv6, as in "::1". Addresses must be numeric, since inet_pton resolves no names.
// `length` receives the size of the family's own structure for bind and connect.
sockaddr_storage loopbackAddress(const std::string& address, int port, socklen_t& length) {
    sockaddr_storage storage{};
    if (address.find(':') != std::string::npos) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a4->sin_addr);
        length = sizeof(sockaddr_in);
    }
    return storage;
}

}  // namespace

// The listener list takes ownership of the new object and deletes it, so nothing here does.
void printLogWhenATestFails(std::string name, std::function<std::string()> log) {
    ::testing::UnitTest::GetInstance()->listeners().Append(new PrintLogOnFailure(std::move(name), std::move(log)));
}

int freeLoopbackPort(const std::string& address) {
    socklen_t length = 0;
    auto storage = loopbackAddress(address, 0, length);
    int fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    // Binding to port 0 let the kernel choose; this reads the choice back. Closing the socket ends
    // the hold on the port, so nothing reserves it for the caller.
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    int port = ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    ::close(fd);
    return port;
}

bool waitForSshBanner(const std::string& host, int port, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        socklen_t length = 0;
        auto storage = loopbackAddress(host, port, length);
        int fd = ::socket(storage.ss_family, SOCK_STREAM, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
            pollfd p{fd, POLLIN, 0};
            char buffer[8] = {0};
            // A connection alone is not enough: the first four bytes must be "SSH-". A try begun
            // just before the deadline can overrun it by the 2 s poll.
            bool ok = ::poll(&p, 1, 2000) == 1 && ::recv(fd, buffer, 4, 0) == 4 && std::memcmp(buffer, "SSH-", 4) == 0;
            ::close(fd);
            if (ok) return true;
        } else if (fd >= 0) {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::map<pid_t, std::string> processesBelow(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const pid_t pid = std::atoi(entry->d_name);
            // Names such as "self" convert to 0 and are skipped.
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // A command name may itself hold spaces and parentheses, so it runs from the first '('
            // to the last ')'. "42 (a) b) S 7" gives the name "a) b", then state S and parent 7.
            const auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
            std::istringstream rest(line.substr(close + 2));
            char state;
            pid_t parent;
            if (!(rest >> state >> parent)) continue;
            parents[pid] = parent;
            names[pid] = line.substr(open + 1, close - open - 1);
        }
        closedir(proc);
    }
    std::map<pid_t, std::string> found;
    for (const auto& [pid, parent] : parents) {
        // Climbs from parent to parent until it meets `root`, pid 1 or a pid that was not read.
        // With root 10, process 30 under 20 under 10 is found through 20. The root itself is not
        // listed.
        for (pid_t up = parent; up > 1;) {
            if (up == root) {
                found[pid] = names[pid];
                break;
            }
            auto it = parents.find(up);
            up = it == parents.end() ? 0 : it->second;
        }
    }
    return found;
}

}  // namespace tzssh::test
