#include "support/ScriptedServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/SecretAudit.h"
#include "support/SshdServer.h"

extern char** environ;

namespace tzssh::test {

namespace {
// Debian's own interpreter: another python3 earlier on PATH lacks python3-asyncssh.
const char* kPython = "/usr/bin/python3";
}  // namespace

ScriptedServer::ScriptedServer(const std::string& scenario, std::map<std::string, std::string> options)
    : dir_("tzssh-scripted") {
    // The passwords and keyboard-interactive answers the server expects are secrets of the suite.
    if (auto it = options.find("password"); it != options.end()) registerSecret(it->second);
    if (auto it = options.find("answers"); it != options.end()) {
        std::string answers = it->second;
        for (std::size_t start = 0;;) {
            const auto bar = answers.find('|', start);
            registerSecret(answers.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
    }
    std::vector<std::string> args{kPython, std::string(TZSSH_TEST_SUPPORT_DIR) + "/scripted_server.py", "--scenario",
                                  scenario};
    for (auto& [key, value] : options) {
        args.push_back("--set");
        args.push_back(key + "=" + value);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string logPath = dir_.file("server.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start /usr/bin/python3 for the scripted server");
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[256];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) {
        stop();
        throw std::runtime_error("scripted server did not start: " + line + "\n" + log());
    }
    port_ = std::stoi(line.substr(5));
}

ScriptedServer::~ScriptedServer() { stop(); }

std::string ScriptedServer::log() const { return readFile(dir_.file("server.log")); }

void ScriptedServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace tzssh::test
