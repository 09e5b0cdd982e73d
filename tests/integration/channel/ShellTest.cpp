// The interactive shell: reader, listener, writes, resize, closing from both sides.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <tzssh/TzSSH.h>

#include "integration/channel/ChannelSupport.h"
#include "support/LogCapture.h"
#include "support/ScriptedServer.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = loggedInSession();
        ASSERT_TRUE(session) << sharedSshd().log();
        channel = session->channel();
        listener = std::make_shared<RecordingDelegate>();
        channel->setDelegate(listener);
    }
    void TearDown() override { EXPECT_TRUE(disconnectAndRelease(session, channel)); }
    std::shared_ptr<TzSSHSession> session;
    std::shared_ptr<TzSSHChannel> channel;
    std::shared_ptr<RecordingDelegate> listener;
};

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

TEST_F(ShellTest, ConversationWithPtyEndsWithTheHostsEndOfFile) {
    LogCapture logs;
    channel->setRequestPty(true);
    channel->setPtyTerminalType(TzSSHChannelPtyTerminalXterm);
    ASSERT_TRUE(channel->startShell()) << logs.dump();
    EXPECT_EQ(channel->type(), TzSSHChannelTypeShell);
    EXPECT_NE(channel->source(), nullptr);
    EXPECT_EQ(libssh2_session_get_blocking(session->rawSession()), 0);

    ASSERT_TRUE(channel->write("stty -echo; echo \"marker-$((6*7)) $TERM\"\n"));
    ASSERT_TRUE(listener->waitForRaw("marker-42 xterm")) << listener->raw();

    ASSERT_TRUE(channel->requestSizeWidth(100, 40));
    ASSERT_TRUE(channel->write("stty size\n"));
    ASSERT_TRUE(listener->waitForRaw("40 100")) << listener->raw();

    // 200 KB in one write: many libssh2 writes; the remote hash shows every byte arrived
    // once and in order. Raw mode passes the bytes through the terminal unchanged.
    ASSERT_TRUE(channel->write("stty raw -echo; echo READY; head -c 200000 | sha256sum; stty sane\n"));
    ASSERT_TRUE(listener->waitForRaw("READY"));
    auto noise = randomBytes(200000, 3);
    std::string data(noise.size(), '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) data[i] = static_cast<char>('A' + noise[i] % 26);
    ErrorInfo error = untouchedRecord();
    ASSERT_TRUE(channel->writeData(bytesOf(data), &error, 30.0));
    EXPECT_EQ(error, untouchedRecord());
    ASSERT_TRUE(listener->waitForRaw(sha256(data.data(), data.size()), 60)) << listener->raw();

    ASSERT_TRUE(channel->write("exit\n"));
    ASSERT_TRUE(listener->waitForClose()) << logs.dump();
    EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
    EXPECT_EQ(channel->channel(), nullptr);
    EXPECT_EQ(channel->source(), nullptr);
    EXPECT_EQ(libssh2_session_get_blocking(session->rawSession()), 1);
    // Every listener call came on the reader's thread, never on this one.
    for (auto id : listener->threads()) EXPECT_NE(id, std::this_thread::get_id());
    // Another shell afterwards proves that only one close notice came for the first.
    ASSERT_TRUE(channel->startShell());
    channel->closeShell();
    ASSERT_TRUE(listener->waitForClose(2));
    EXPECT_EQ(listener->closed(), 2);
    const auto messages = logs.messages();
    EXPECT_EQ(countMessages(messages, "Host EOF received, closing channel..."), 1) << logs.dump();
    EXPECT_EQ(countMessages(messages, "Shell source cancelled"), 2);
    EXPECT_TRUE(logs.contains("Starting shell"));
    EXPECT_TRUE(logs.contains("Shell allocated"));
}

TEST_F(ShellTest, OutputAndErrorReachTheListenerChunkByChunk) {
    ASSERT_TRUE(channel->startShell());
    // Without a pty the shell prints no prompt and keeps the two streams apart. The pause
    // puts the invalid bytes into a chunk of their own.
    ASSERT_TRUE(channel->write("printf 'ok\\n'; printf 'e1\\n' >&2; sleep 0.3; printf '\\377\\376'\n"));
    ASSERT_TRUE(listener->waitUntil([&] { return listener->rawLocked().find("\xFF\xFE") != std::string::npos; }));
    EXPECT_FALSE(channel->lastResponse()) << "the last chunk was no UTF-8";
    std::string text;
    for (const auto& call : listener->calls()) {
        if (call.kind == "data") text += call.bytes;
    }
    EXPECT_EQ(text, "ok\n");
    EXPECT_EQ(listener->raw(), "ok\n\xFF\xFE");
    EXPECT_EQ(listener->rawError(), "e1\n");
    // Each text call is followed by the raw call of the same chunk.
    const auto calls = listener->calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].kind == "data" || calls[i].kind == "error") {
            ASSERT_LT(i + 1, calls.size());
            EXPECT_EQ(calls[i + 1].kind, calls[i].kind == "data" ? "raw" : "rawError");
            EXPECT_EQ(calls[i + 1].bytes, calls[i].bytes);
        }
    }
}

TEST_F(ShellTest, ClosingTwiceSendsEndOfFileOnce) {
    LogCapture logs;
    ASSERT_TRUE(channel->startShell());
    channel->closeShell();
    channel->closeShell();
    ASSERT_TRUE(listener->waitForClose());
    EXPECT_EQ(countMessages(logs.messages(), "Sent EOF to host (return code = 0)"), 1) << logs.dump();
    EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
    EXPECT_EQ(libssh2_session_get_blocking(session->rawSession()), 1);
}

TEST_F(ShellTest, ExecuteWhileShellOpenClosesTheShellFirst) {
    LogCapture logs;
    ASSERT_TRUE(channel->startShell());
    ErrorInfo error = untouchedRecord();
    EXPECT_EQ(channel->execute("echo hi", &error), "hi\n");
    EXPECT_EQ(error, untouchedRecord());
    EXPECT_TRUE(logs.contains("The channel will be closed before continue"));
    ASSERT_TRUE(listener->waitForClose());
    EXPECT_EQ(channel->source(), nullptr);
}

TEST_F(ShellTest, WritesWithoutShellFailAndLeaveTheRecordAlone) {
    LogCapture logs;
    const auto data = bytesOf("echo hi\n");
    const std::function<bool(ErrorInfo*)> writes[] = {
        [&](ErrorInfo* e) { return channel->write("echo hi\n", e); },
        [&](ErrorInfo* e) { return channel->write("echo hi\n", e, 2.0); },
        [&](ErrorInfo* e) { return channel->writeData(data, e); },
        [&](ErrorInfo* e) { return channel->writeData(data, e, 2.0); },
    };
    for (const auto& write : writes) {
        ErrorInfo error = untouchedRecord();
        EXPECT_FALSE(write(&error));
        EXPECT_EQ(error, untouchedRecord());
    }
    // An exec channel is no shell either.
    ASSERT_TRUE(channel->openChannel());
    channel->setType(TzSSHChannelTypeExec);
    EXPECT_FALSE(channel->write("x"));
    channel->closeChannel();
    EXPECT_EQ(countMessages(logs.messages(), "Shell required"), 5);

    EXPECT_FALSE(channel->requestSizeWidth(80, 24));
    EXPECT_TRUE(logs.contains("Request size failed with error -39")) << logs.dump();
}

TEST_F(ShellTest, DisconnectWhileOutputStreamsNeitherDeadlocksNorCrashes) {
    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE(run);
        auto s = loggedInSession();
        ASSERT_TRUE(s);
        auto c = s->channel();
        auto l = std::make_shared<RecordingDelegate>();
        c->setDelegate(l);
        c->setBufferSize(4096);
        ASSERT_TRUE(c->startShell());
        ASSERT_TRUE(c->write("yes 0123456789abcdef\n"));
        ASSERT_TRUE(l->waitUntil([&] { return l->rawSizeLocked() > 100000; }));
        if (run % 2) {
            // Keep writing from another thread meanwhile.
            std::atomic<bool> stop{false};
            std::thread writer([&] {
                while (!stop) c->write("\n");
            });
            s->disconnect();
            stop = true;
            writer.join();
        } else {
            s->disconnect();
        }
        ASSERT_TRUE(l->waitForClose());
        EXPECT_FALSE(s->isConnected());
        EXPECT_EQ(c->type(), TzSSHChannelTypeClosed);
        ASSERT_TRUE(disconnectAndRelease(s, c));
    }
}

TEST_F(ShellTest, ListenerMayDisconnectFromTheReaderThread) {
    ASSERT_TRUE(channel->startShell());
    std::atomic<bool> once{false};
    std::weak_ptr<TzSSHSession> weak = session;
    listener->onRawData = [&](TzSSHChannel&) {
        if (once.exchange(true)) return;
        if (auto s = weak.lock()) s->disconnect();
    };
    ASSERT_TRUE(channel->write("yes\n"));
    ASSERT_TRUE(listener->waitForClose());
    EXPECT_FALSE(session->isConnected());
}

TEST(ShellScripted, RefusalsFailWithTheirCodes) {
    struct Case {
        const char* refuse;
        long code;
        bool closeNotice;
    } cases[] = {
        {"pty", TzSSHChannelErrorPtyRequestFailed, false},
        {"shell", TzSSHChannelErrorShellRequestFailed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refuse);
        ScriptedServer server("channel-refuse", {{"refuse", c.refuse}});
        auto session = loggedInSession(server);
        ASSERT_TRUE(session) << server.log();
        LogCapture logs;
        auto channel = session->channel();
        auto listener = std::make_shared<RecordingDelegate>();
        channel->setDelegate(listener);
        channel->setRequestPty(true);
        ErrorInfo error = untouchedRecord();
        EXPECT_FALSE(channel->startShell(&error));
        EXPECT_EQ(error.domain, "TzSSH");
        EXPECT_EQ(error.code, c.code);
        EXPECT_TRUE(error.userInfo.empty());
        EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
        EXPECT_EQ(channel->channel(), nullptr);
        EXPECT_EQ(channel->source(), nullptr);
        if (c.closeNotice) {
            EXPECT_TRUE(logs.contains("Shell request error"));
            EXPECT_TRUE(listener->waitForClose()) << logs.dump();
        } else {
            EXPECT_EQ(error.description.rfind("Error requesting vanilla pty: ", 0), 0u) << error.description;
            EXPECT_TRUE(logs.contains("Error requesting pseudo terminal"));
            EXPECT_FALSE(logs.contains("Shell source cancelled"));
            EXPECT_EQ(listener->closed(), 0);
        }
        EXPECT_TRUE(disconnectAndRelease(session, channel));
    }
}

TEST(ShellScripted, PeerClosingWithoutEndOfFileEndsTheReader) {
    ScriptedServer server("channel-close-without-eof");
    auto session = loggedInSession(server);
    ASSERT_TRUE(session) << server.log();
    LogCapture logs;
    auto channel = session->channel();
    auto listener = std::make_shared<RecordingDelegate>();
    channel->setDelegate(listener);
    ASSERT_TRUE(channel->startShell());
    ASSERT_TRUE(listener->waitForClose()) << logs.dump();
    EXPECT_EQ(listener->raw(), "bye\n");
    EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
    EXPECT_EQ(channel->channel(), nullptr);
    EXPECT_TRUE(disconnectAndRelease(session, channel));
}

// A server that stops reading its socket while its window is still wide open leaves the
// packet of a timed-out write half-sent: the calls that must finish it first (end of file,
// resize) give up at the session's time-out instead of waiting for that server forever.
TEST(ShellScripted, CallsAfterAHalfSentWriteEndAtTheSessionsTimeOut) {
    TempDir dir("tzssh-sink");
    ScriptedServer server("channel-sink", {{"input", dir.file("input.bin")}, {"window", "268435456"}});
    auto session = loggedInSession(server);
    ASSERT_TRUE(session) << server.log();
    auto channel = session->channel();
    ASSERT_TRUE(channel->startShell()) << server.log();
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{server.pid()};

    // More than the socket buffers of both ends hold, well inside the window.
    const std::string data(64 * 1024 * 1024, 'x');
    EXPECT_FALSE(channel->write(data, nullptr, 1.0));
    session->setTimeout(1);
    const struct {
        const char* call;
        std::function<bool()> run;
    } calls[] = {
        {"sendEOF", [&] { return channel->sendEOF(); }},
        {"requestSizeWidth", [&] { return channel->requestSizeWidth(100, 40); }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.call);
        const auto start = std::chrono::steady_clock::now();
        auto done = std::async(std::launch::async, call.run);
        if (done.wait_for(std::chrono::duration<double>(1.0 + scaledSeconds(10))) != std::future_status::ready) {
            kill(server.pid(), SIGCONT);
            FAIL() << "still waiting for a server that stopped reading";
        }
        EXPECT_FALSE(done.get());
        EXPECT_LT(secondsSince(start), 1.0 + scaledSeconds(1.5));
    }
}

TEST(ShellScripted, TimedOutWriteIsNeitherRepeatedNorMixedUp) {
    TempDir dir("tzssh-sink");
    const std::string record = dir.file("input.bin");
    // The server takes no input until the terminal is resized, so its window fills up.
    ScriptedServer server("channel-sink", {{"input", record}});
    auto session = loggedInSession(server);
    ASSERT_TRUE(session) << server.log();
    auto channel = session->channel();
    channel->setRequestPty(true);
    ASSERT_TRUE(channel->startShell()) << server.log();

    std::string data(6'000'000, '\0');
    auto noise = randomBytes(data.size(), 7);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + noise[i] % 26);
    ErrorInfo error = untouchedRecord();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel->write(data, &error, 1.5)) << server.log();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(error.domain, "TzSSH");
    EXPECT_EQ(error.code, TzSSHChannelErrorTimeout);
    EXPECT_EQ(error.description, "Connection timed out");
    EXPECT_TRUE(error.userInfo.empty());
    EXPECT_GE(elapsed, 1.5);
    EXPECT_LT(elapsed, 1.5 + scaledSeconds(1.5));
    EXPECT_EQ(channel->type(), TzSSHChannelTypeShell);

    ASSERT_TRUE(channel->requestSizeWidth(120, 50));
    ASSERT_TRUE(channel->write("TAIL-MARKER", nullptr, 30.0));
    channel->closeShell();
    // The server writes what it got when the end of file arrives; the close does not wait
    // for that (libssh2 stops waiting at the first packet after its close).
    for (int i = 0; i < 1000 && server.log().find("recorded") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const std::string received = readFile(record);
    const std::string tail = "TAIL-MARKER";
    ASSERT_GE(received.size(), tail.size()) << server.log();
    EXPECT_EQ(received.substr(received.size() - tail.size()), tail);
    const std::string prefix = received.substr(0, received.size() - tail.size());
    // What went out of the timed-out write is a prefix of it: nothing repeated, lost inside
    // or taken from the later write.
    EXPECT_GE(prefix.size(), 1'000'000u);
    EXPECT_LT(prefix.size(), data.size());
    EXPECT_TRUE(prefix == data.substr(0, prefix.size())) << "received " << prefix.size() << " bytes";
    EXPECT_TRUE(disconnectAndRelease(session, channel));
}

// A reader pass that is under way when the shell closes must not go on with whatever channel
// the object opens next: a command run right after the shell (which closes it first) keeps
// all of its output, none of it reaches the shell's listener, and no reader pass reads the
// command's channel (its "Return code of response" line would come between the shell's end of
// file and the reader's end).
TEST_F(ShellTest, ReaderPassUnderWayAtTheCloseNeverReadsTheNextChannel) {
    // A slow listener keeps the reader between passes (lock let go) for as long as it can.
    listener->onRawData = [](TzSSHChannel&) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(channel->startShell());
        ASSERT_TRUE(channel->write("yes shell-output | head -c 30000000\n"));
        ASSERT_TRUE(listener->waitForRaw("shell-output", scaledSeconds(10)));
        LogCapture logs;
        ErrorInfo error = untouchedRecord();
        auto output = channel->execute("sleep 0.3; yes exec-output | head -n 20000", &error, scaledSeconds(30));
        ASSERT_TRUE(output) << error;
        EXPECT_EQ(output->size(), 20000 * std::string("exec-output\n").size());
        ASSERT_TRUE(listener->waitForClose(round + 1, scaledSeconds(10)));
        EXPECT_EQ(listener->raw().find("exec-"), std::string::npos) << "command output reached the shell's listener";
        const int eof = logs.indexOf("Sent EOF to host (return code = 0)");
        const int end = logs.indexOf("Shell source cancelled");
        ASSERT_GE(eof, 0) << logs.dump();
        ASSERT_GT(end, eof) << logs.dump();
        const auto messages = logs.messages();
        for (int i = eof; i < end; ++i)
            EXPECT_EQ(messages[i].find("Return code of response"), std::string::npos) << logs.dump();
    }
}

// A shell that ends by itself leaves its exit status or signal, as a command does.
TEST_F(ShellTest, EndedShellLeavesItsExitStatusOrSignal) {
    const struct {
        const char* input;
        std::optional<int> status;
        std::optional<std::string> signal;
    } cases[] = {{"exit 7\n", 7, std::nullopt}, {"exit 0\n", 0, std::nullopt}, {"kill -KILL $$\n", std::nullopt, "KILL"}};
    int closes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ASSERT_TRUE(channel->startShell());
        EXPECT_EQ(channel->lastExitStatus(), std::nullopt) << "the shell runs";
        ASSERT_TRUE(channel->write(c.input));
        ASSERT_TRUE(listener->waitForClose(++closes, scaledSeconds(10)));
        EXPECT_EQ(channel->lastExitStatus(), c.status);
        EXPECT_EQ(channel->lastExitSignal(), c.signal);
    }
    EXPECT_EQ(channel->execute("exit 3"), "");
    EXPECT_EQ(channel->lastExitStatus(), 3) << "a command after the shell has its own";
}

// A server that refuses pseudo-terminals (sshd's PermitTTY no): by default the shell fails with
// code 2, as before; with the option set it warns and goes on without one, as ssh does.
TEST(ShellWithoutPty, RefusedPseudoTerminalFailsUnlessTheOptionLetsTheShellGoOn) {
    SshdServer server({.hostKeyTypes = {"ed25519"}, .extraConfig = "PermitTTY no"});
    for (const bool optional : {false, true}) {
        SCOPED_TRACE(optional ? "optional" : "required");
        auto session = loggedInSession(server);
        ASSERT_TRUE(session) << server.log();
        auto channel = session->channel();
        auto listener = std::make_shared<RecordingDelegate>();
        channel->setDelegate(listener);
        channel->setRequestPty(true);
        EXPECT_FALSE(channel->isPtyOptional()) << "off by default";
        channel->setPtyOptional(optional);
        LogCapture logs;
        ErrorInfo error = untouchedRecord();
        const bool started = channel->startShell(&error);
        EXPECT_EQ(started, optional) << error;
        if (optional) {
            EXPECT_EQ(error, untouchedRecord());
            EXPECT_TRUE(logs.contains("PTY allocation request failed; going on without a pseudo-terminal"))
                << logs.dump();
            ASSERT_TRUE(channel->write("echo no-tty-$((6*7)); tty || true\n"));
            EXPECT_TRUE(listener->waitForRaw("no-tty-42", scaledSeconds(10))) << listener->raw();
            EXPECT_TRUE(listener->waitForRaw("not a tty", scaledSeconds(10))) << listener->raw();
            EXPECT_EQ(channel->execute("echo command"), "command\n") << "commands too";
        } else {
            EXPECT_EQ(error.code, TzSSHChannelErrorPtyRequestFailed);
            EXPECT_EQ(channel->source(), nullptr);
        }
        std::shared_ptr<TzSSHChannel> none;
        channel.reset();
        EXPECT_TRUE(disconnectAndRelease(session, none));
    }
}
