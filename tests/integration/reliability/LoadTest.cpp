// 64 sessions on 64 threads against one sshd, each logging in, running 20 commands and an
// SFTP round trip: everything succeeds and every byte comes back. The wall time is printed
// beside OpenSSH's ssh and sftp doing the same work (not asserted: this is no benchmark);
// TZSSH_LOAD_SSH_PER_COMMAND=1 adds the variant with one ssh process per command.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tzssh/TzSSH.h>

#include "ReliabilitySupport.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

constexpr int kSessions = 64;
constexpr int kCommands = 20;
constexpr std::size_t kFileBytes = 64 * 1024;

std::string tagOf(int session, int command) {
    return "s" + std::to_string(session) + "-c" + std::to_string(command);
}

class Problems {
public:
    void add(const std::string& what) {
        std::lock_guard lock(mutex_);
        list_.push_back(what);
    }
    std::vector<std::string> list() {
        std::lock_guard lock(mutex_);
        return list_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> list_;
};

// One session's work; every deviation is written down.
void work(SshdServer& server, const TempDir& dir, int index, Problems& problems) {
    const std::string who = "session " + std::to_string(index) + ": ";
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    if (!session->connect()) return problems.add(who + "connect failed");
    if (!session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt)) {
        session->disconnect();
        return problems.add(who + "login failed");
    }
    for (int c = 0; c < kCommands; ++c) {
        ErrorInfo error;
        auto output = session->channel()->execute("echo " + tagOf(index, c), &error);
        if (output != tagOf(index, c) + "\n") problems.add(who + "command " + std::to_string(c) + " gave " +
                                                          output.value_or("null") + " " + error.toString());
    }
    auto sftp = session->sftp();
    if (!sftp->connect()) {
        problems.add(who + "SFTP connect failed");
    } else {
        const auto bytes = randomBytes(kFileBytes, static_cast<std::uint32_t>(100 + index));
        const std::string path = dir.file("load-" + std::to_string(index));
        if (!sftp->writeContents(bytes, path)) problems.add(who + "SFTP write failed");
        auto back = sftp->contentsAtPath(path);
        if (!back || *back != bytes) problems.add(who + "SFTP read gave other bytes");
        if (!sftp->removeFileAtPath(path)) problems.add(who + "SFTP remove failed");
    }
    session->disconnect();
}

std::string opensshOptions(const SshdServer& server) {
    return "-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
           "-o ControlMaster=no -o ControlPath=none -o LogLevel=ERROR -i " +
           shellQuote(server.clientKey("ed25519"));
}

// The same work with OpenSSH: `invocations` ssh processes (ControlMaster off) sharing the 20
// commands (1: all in one remote shell; 20: one each), then one sftp in batch mode putting,
// getting and removing the file.
void opensshWork(SshdServer& server, const TempDir& dir, int index, int invocations, Problems& problems) {
    const std::string who = "ssh " + std::to_string(index) + ": ";
    const std::string options = opensshOptions(server);
    const int perInvocation = kCommands / invocations;
    for (int k = 0; k < invocations; ++k) {
        std::string commands, expected;
        for (int c = k * perInvocation; c < (k + 1) * perInvocation; ++c) {
            commands += (commands.empty() ? "echo " : "; echo ") + tagOf(index, c);
            expected += tagOf(index, c) + "\n";
        }
        auto ran = runCommand("ssh " + options + " -p " + std::to_string(server.port()) + " " + server.user() + "@" +
                              server.host() + " " + shellQuote(commands));
        if (ran.status != 0 || ran.output != expected) problems.add(who + "commands gave " + ran.output);
    }

    const auto bytes = randomBytes(kFileBytes, static_cast<std::uint32_t>(100 + index));
    const std::string local = dir.file("openssh-local-" + std::to_string(index));
    const std::string remote = dir.file("openssh-remote-" + std::to_string(index));
    const std::string back = dir.file("openssh-back-" + std::to_string(index));
    const std::string batch = dir.file("openssh-batch-" + std::to_string(index));
    writeFile(local, std::string(bytes.begin(), bytes.end()));
    writeFile(batch, "put " + local + " " + remote + "\nget " + remote + " " + back + "\nrm " + remote + "\n");
    auto copied = runCommand("sftp " + options + " -b " + shellQuote(batch) + " -P " + std::to_string(server.port()) +
                             " " + server.user() + "@" + server.host());
    if (copied.status != 0 || readFile(back) != std::string(bytes.begin(), bytes.end()))
        problems.add(who + "sftp round trip failed: " + copied.output);
}

template <class Work>
double runOnThreads(Work work) {
    std::latch ready(kSessions + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i)
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            work(i);
        });
    ready.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    for (auto& t : threads) t.join();
    return secondsSince(start);
}

TEST(Load, SixtyFourSessionsOnSixtyFourThreadsAllSucceed) {
    SshdServer server(reliabilityServerOptions());
    TempDir dir("tzssh-load");
    Problems problems;
    const double seconds = runOnThreads([&](int i) { work(server, dir, i, problems); });
    const auto found = problems.list();
    EXPECT_TRUE(found.empty()) << found.size() << " problems, the first: " << found.front();
    std::printf("[ figures  ] load: %d sessions x (login, %d commands, SFTP round trip of %zu KiB): %.2f s\n", kSessions,
                kCommands, kFileBytes / 1024, seconds);
    EXPECT_TRUE(waitForNoConnections(server)) << "a connection outlived its session";

    // 1280 ssh processes cost about 15 s of a 15-core machine: only on request.
    std::vector<int> variants{1};
    if (std::getenv("TZSSH_LOAD_SSH_PER_COMMAND")) variants.push_back(kCommands);
    for (int invocations : variants) {
        Problems opensshProblems;
        const double opensshSeconds =
            runOnThreads([&](int i) { opensshWork(server, dir, i, invocations, opensshProblems); });
        const auto opensshFound = opensshProblems.list();
        EXPECT_TRUE(opensshFound.empty()) << "OpenSSH itself failed: " << opensshFound.front();
        std::printf("[ figures  ] load: OpenSSH, %d in parallel x (%s, then sftp -b put/get/rm): %.2f s\n", kSessions,
                    invocations == 1 ? "one ssh running the 20 commands in one remote shell"
                                     : "20 ssh invocations of one command each",
                    opensshSeconds);
    }
}

}  // namespace
