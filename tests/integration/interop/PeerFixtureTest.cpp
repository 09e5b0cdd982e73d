/*
 * Logs in to Dropbear and Python peer servers through TzSSHSession and compares a command's output
 * with what the fixture knows of its home folder. Login tests use the shared servers; the stop
 * test starts a server of its own, so ending it leaves the shared one running. Connect, key login,
 * execute and disconnect follow in that order, and an ASSERT ends the test where a later step
 * needs the earlier one.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <tzssh/TzSSH.h>

#include "support/DropbearServer.h"
#include "support/PythonPeerServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

TEST(DropbearFixture, LogsInWithEachClientKeyTypeAndRunsInItsOwnHome) {
    auto& server = sharedDropbear();
    for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
        SCOPED_TRACE(type);
        auto session = TzSSHSession::create(server.host(), server.port(), server.user());
        ASSERT_TRUE(session->connect());
        ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey(type), std::nullopt)) << server.log();
        EXPECT_EQ(session->channel()->execute("cat ~/.ssh/authorized_keys"),
                  readFile(server.home() + "/.ssh/authorized_keys"));
        session->disconnect();
    }
}

TEST(DropbearFixture, StopEndsTheListenerAndItsConnections) {
    DropbearServer server({.hostKeyTypes = {"ed25519"}, .clientKeyTypes = {"ed25519"}, .extraArgs = {}});
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    ASSERT_TRUE(session->connect());
    ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt));
    // Taken while the server runs, because the probe after stop() needs the pid of the process
    // that was listening.
    const pid_t listener = server.pid();
    ASSERT_GT(listener, 0);
    server.stop();
    // Signal 0 delivers nothing and merely asks whether the pid exists. A zombie would still
    // answer 0, so the listener must have been reaped too.
    EXPECT_NE(::kill(listener, 0), 0);
    EXPECT_FALSE(session->channel()->execute("true").has_value());
    session->disconnect();
}

TEST(PythonPeerFixture, EachLogsInByKeyAndRunsCommandsInItsHome) {
    for (auto* server : {&sharedAsyncsshServer(), &sharedParamikoServer()}) {
        SCOPED_TRACE(server->kind() == PythonPeerKind::AsyncSSH ? "asyncssh" : "paramiko");
        auto session = TzSSHSession::create(server->host(), server->port(), server->user());
        ASSERT_TRUE(session->connect()) << server->log();
        ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server->clientKey("ed25519"), std::nullopt))
            << server->log();
        EXPECT_EQ(session->channel()->execute("pwd"), server->home() + "\n") << server->log();
        session->disconnect();
    }
}

}  // namespace
