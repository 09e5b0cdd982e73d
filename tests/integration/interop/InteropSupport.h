#pragma once

// The servers of the interoperability tests, each described the same way, and the time-bounded
// runner of one cell (one server, one capability).

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tzssh/TzSSH.h>

#include "support/DropbearServer.h"
#include "support/PythonPeerServer.h"
#include "support/SshdServer.h"

namespace tzssh::test {

/// What a test needs to know of a server: where it is, who may log in and how.
struct Peer {
    std::string name;
    std::string host;
    int port = 0;
    std::string user;
    std::string key;           ///< an authorised ed25519 key without passphrase
    std::string protectedKey;  ///< an authorised ed25519 key protected by kKeyPassphrase
    std::string strangerKey;   ///< a key the server does not authorise
    std::optional<std::string> password;  ///< the password it accepts, when it has one
    std::optional<std::string> answer;    ///< the answer to its one keyboard-interactive prompt
    std::vector<std::string> hostKeys;    ///< "type base64" of every host key it holds
    std::function<std::string()> log;
};

template <class Server>
Peer describe(const std::string& name, Server& server, const std::vector<std::string>& hostKeyTypes) {
    Peer peer{.name = name,
              .host = server.host(),
              .port = server.port(),
              .user = server.user(),
              .key = server.clientKey("ed25519"),
              .protectedKey = server.clientKey("ed25519", true),
              .strangerKey = server.unauthorizedClientKey(),
              .password = std::nullopt,
              .answer = std::nullopt,
              .hostKeys = {},
              .log = [&server] { return server.log(); }};
    for (const auto& type : hostKeyTypes) peer.hostKeys.push_back(server.hostPublicKey(type));
    return peer;
}

inline Peer describe(const std::string& name, PythonPeerServer& server) {
    Peer peer = describe(name, server, {"ed25519", "ecdsa"});
    peer.password = server.password();
    peer.answer = server.keyboardAnswer();
    return peer;
}

/// The outcome of one cell: the checks that failed, in order.
class CellRun {
public:
    /// Records `what` as failed unless `ok`; returns `ok`.
    bool check(bool ok, const std::string& what) {
        if (!ok) {
            std::lock_guard lock(mutex_);
            failures_.push_back(what);
        }
        return ok;
    }
    template <class A, class B>
    bool checkEqual(const A& actual, const B& expected, const std::string& what) {
        if (actual == expected) return true;
        std::ostringstream text;
        text << what << ": got " << printable(actual) << ", wanted " << printable(expected);
        return check(false, text.str());
    }
    /// Lets the time bound cut the connection of a session that hangs (at once when the bound
    /// has passed already).
    void track(const std::shared_ptr<TzSSHSession>& session) {
        std::lock_guard lock(mutex_);
        sockets_.push_back(session->socket());
        if (cut_ && sockets_.back() >= 0) ::shutdown(sockets_.back(), SHUT_RDWR);
    }
    void cutConnections() {
        std::lock_guard lock(mutex_);
        cut_ = true;
        for (int fd : sockets_)
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    bool failed() { return !failures().empty(); }

private:
    template <class T>
    static std::string printable(const T& value) {
        std::ostringstream text;
        if constexpr (requires { value.has_value(); }) {
            if (!value.has_value()) return "nothing";
            return printable(*value);
        } else if constexpr (requires { text << value; }) {
            text << value;
            std::string s = text.str();
            return s.size() > 200 ? s.substr(0, 200) + "..." : s;
        } else {
            return "(value)";
        }
    }

    std::mutex mutex_;
    std::vector<std::string> failures_;
    std::vector<int> sockets_;
    bool cut_ = false;
};

/// Runs `body` on a thread of its own for at most `quietSeconds` (stretched by timeScale()).
/// Past that the connections it tracks are cut (a stuck libssh2 call then returns), the bound
/// is recorded as a failure, and the thread is joined.
inline void runBounded(CellRun& run, double quietSeconds, const std::function<void(CellRun&)>& body) {
    const double seconds = scaledSeconds(quietSeconds);
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread worker([&] {
        body(run);
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return finished; })) {
        run.check(false, "did not finish within " + std::to_string(static_cast<int>(seconds)) + " s");
        run.cutConnections();
        if (!done.wait_for(lock, std::chrono::duration<double>(scaledSeconds(60)), [&] { return finished; })) {
            std::fprintf(stderr, "a cell still hangs after its connections were cut; giving up\n");
            std::abort();
        }
    }
    lock.unlock();
    worker.join();
}

}  // namespace tzssh::test
