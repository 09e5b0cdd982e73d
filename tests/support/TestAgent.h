#pragma once

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/ServerProcess.h"
#include "support/TestUtil.h"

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
        process_ = ChildProcess({"/usr/bin/ssh-agent", "-D", "-a", socket_}, dir_.file("agent.log"), true);
        // The agent prints its environment lines once its socket listens.
        if (!process_.waitForLine("SSH_AUTH_SOCK", 10.0)) {
            process_.stop();
            throw std::runtime_error("ssh-agent did not start");
        }
        env_.emplace("SSH_AUTH_SOCK", socket_);
    }
    ~TestAgent() {
        env_.reset();
        process_.stop();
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
    TempDir dir_;
    std::string socket_;
    ChildProcess process_;
    std::optional<ScopedEnv> env_;
};

}  // namespace tzssh::test
