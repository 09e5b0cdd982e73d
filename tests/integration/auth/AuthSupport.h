#pragma once

// Helpers shared by the login tests: a real ssh-agent, environment overrides, key texts.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestUtil.h"

extern char** environ;

namespace tzssh::test {

/// Sets (or with nullopt unsets) an environment variable and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            setenv(name_.c_str(), value->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

/// A real ssh-agent in the foreground as our child, on a socket in its own temporary folder.
/// While it lives, SSH_AUTH_SOCK of this process points at it. Stopped by its pid.
class TestAgent {
public:
    TestAgent() : dir_("tzssh-agent"), socket_(dir_.file("agent.sock")) {
        std::vector<std::string> args{"/usr/bin/ssh-agent", "-D", "-a", socket_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start ssh-agent");
        }
        // The agent prints its environment lines once its socket listens.
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (text.find("SSH_AUTH_SOCK") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[256];
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (text.find("SSH_AUTH_SOCK") == std::string::npos) {
            stop();
            throw std::runtime_error("ssh-agent did not start");
        }
        env_.emplace("SSH_AUTH_SOCK", socket_);
    }
    ~TestAgent() {
        env_.reset();
        stop();
    }
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;

    /// ssh-add of an unprotected private key file.
    void add(const std::string& keyPath) {
        auto result = runCommand("SSH_AUTH_SOCK=" + shellQuote(socket_) + " /usr/bin/ssh-add -q " +
                                 shellQuote(keyPath) + " 2>&1");
        if (result.status != 0) throw std::runtime_error("ssh-add failed: " + result.output);
    }
    const std::string& socket() const { return socket_; }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
    std::optional<ScopedEnv> env_;
};

/// The local TCP port of a connected socket (to find one connection in a server's log).
inline int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

/// "SHA256:..." of a key file, as sshd logs it.
inline std::string keyFingerprint(const std::string& keyPath) {
    auto result = runCommand("/usr/bin/ssh-keygen -l -E sha256 -f " + shellQuote(keyPath) + " 2>&1");
    auto start = result.output.find("SHA256:");
    if (start == std::string::npos) return {};
    return result.output.substr(start, result.output.find(' ', start) - start);
}

inline std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

}  // namespace tzssh::test
