#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "support/ServerProcess.h"
#include "support/TestUtil.h"

namespace tzssh::test {

/// The scripted SSH server (tests/support/scripted_server.py on python3-asyncssh) running one
/// scenario, on 127.0.0.1 and a free port. Stopped by its pid on destruction.
class ScriptedServer {
public:
    explicit ScriptedServer(const std::string& scenario, std::map<std::string, std::string> options = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return server_->port(); }
    pid_t pid() const { return server_->pid(); }
    std::string log() const;
    /// A path inside the server's temporary folder (for record files and the like).
    std::string file(const std::string& name) const { return dir_.file(name); }
    void stop();

private:
    TempDir dir_;
    std::string host_ = "127.0.0.1";
    std::optional<PythonServer> server_;
};

}  // namespace tzssh::test
