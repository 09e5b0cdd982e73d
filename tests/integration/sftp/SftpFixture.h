#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <tzssh/TzSSH.h>

#include "support/DropbearServer.h"
#include "support/LogCapture.h"
#include "support/PythonPeerServer.h"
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


inline std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }
inline std::string textOf(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

inline bool pathExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/// A session logged in with the server's ed25519 client key (any of the test peers); null when
/// either step failed.
template <class Server>
std::shared_ptr<TzSSHSession> loggedInPeerSession(Server& server) {
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    if (!session->connect() || !session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt))
        return nullptr;
    return session;
}

/// The names in the local folder `path` but "." and "..", in byte order (empty when it cannot
/// be read).
inline std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = ::opendir(path.c_str());
    if (!folder) return names;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

/// The target of the symbolic link at `path`, or "" when there is none.
inline std::string localLinkTarget(const std::string& path) {
    char target[4096] = {0};
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

/// sftp-server processes started under the given sshd listener.
inline int sftpServersUnder(pid_t listener) {
    int count = 0;
    for (const auto& [pid, name] : processesBelow(listener)) count += name == "sftp-server";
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
