#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tzssh/TzSSH.h>

#include "support/LogCapture.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

namespace tzssh::test {

/// A folder on tmpfs when there is one (big files), else under /tmp; removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/tzssh-sftp-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
        path_ = buffer.data();
    }
    ~ScratchDir() { runCommand("rm -rf " + shellQuote(path_)); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::shared_ptr<TzSSHSession> loggedInSession(SshdServer& server) {
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    if (!session->connect()) return nullptr;
    if (!session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt)) return nullptr;
    return session;
}

inline std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }
inline std::string textOf(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

inline bool pathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/// Processes under `root` (children, grandchildren, ...) with their command names, from /proc.
inline std::map<pid_t, std::string> descendantsOf(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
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
        for (pid_t up = parent; up > 1; up = parents.count(up) ? parents[up] : 0) {
            if (up == root) {
                found[pid] = names[pid];
                break;
            }
        }
    }
    return found;
}

/// sftp-server processes started under the given sshd listener.
inline int sftpServersUnder(pid_t listener) {
    int count = 0;
    for (const auto& [pid, name] : descendantsOf(listener)) count += name == "sftp-server";
    return count;
}

/// A logged-in session on the shared sshd with its SFTP client connected. The server runs as
/// this user on this machine, so remote paths are local paths and the tests check them directly.
class SftpTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = loggedInSession(server);
        ASSERT_TRUE(session) << "login failed";
        sftp = session->sftp();
        ASSERT_TRUE(sftp->connect());
    }
    void TearDown() override {
        if (session) session->disconnect();
    }
    std::string remote(const std::string& name) const { return dir.file(name); }

    SshdServer& server = sharedSshd();
    ScratchDir dir;
    std::shared_ptr<TzSSHSession> session;
    std::shared_ptr<TzSFTP> sftp;
};

}  // namespace tzssh::test
