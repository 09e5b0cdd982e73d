// Command execution against the fixture's sshd and the scripted server.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

#include <tzssh/TzSSH.h>

#include "integration/channel/ChannelSupport.h"
#include "support/LogCapture.h"
#include "support/ScriptedServer.h"
#include "support/SshdServer.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// Every test gets its own login and works on the session's own channel object. Settings made on
// that object, such as buffer size, pty or environment, last for the rest of that test and do not
// reach the next one.
class ExecuteTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = loggedInSession();
        // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, which is
        // why TearDown checks the session for null.
        ASSERT_TRUE(session) << sharedSshd().log();
        channel = session->channel();
    }
    void TearDown() override {
        if (session) session->disconnect();
    }
    std::shared_ptr<TzSSHSession> session;
    std::shared_ptr<TzSSHChannel> channel;
};

}  // namespace

TEST(Channel, CreateWithoutSessionThrows) {
    // Written out instead of EXPECT_THROW so that the message text can be checked too. An
    // exception of another type leaves the handler and is reported by gtest as a failure.
    try {
        TzSSHChannel::create(nullptr);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "You have to provide a valid TzSSHSession!");
    }
}

// No connection is made here, so the defaults must hold on an object that has never seen a server.
// Asking the session for its channel twice must give the same object, not a new one.
TEST(Channel, NewChannelHasDefaultsAndTerminalNames) {
    auto session = TzSSHSession::create(std::string("127.0.0.1"), 22, std::string("nobody"));
    auto channel = session->channel();
    EXPECT_EQ(channel, session->channel());
    EXPECT_EQ(channel->session(), session);
    EXPECT_EQ(channel->bufferSize(), 16384u);
    EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
    EXPECT_FALSE(channel->requestPty());
    EXPECT_EQ(channel->ptyTerminalType(), TzSSHChannelPtyTerminalVanilla);
    EXPECT_EQ(channel->channel(), nullptr);
    EXPECT_EQ(channel->source(), nullptr);
    EXPECT_FALSE(channel->lastResponse());
    EXPECT_FALSE(channel->environmentVariables());

    // Only 1 to 5 have names of their own in this table. The numbers beside them, negative ones
    // included, must fall back to "vanilla", so the lookup has to check its range before it uses
    // the value.
    const std::pair<std::int64_t, const char*> names[] = {
        {0, "vanilla"}, {1, "vt100"}, {2, "vt102"}, {3, "vt220"}, {4, "ansi"}, {5, "xterm"}, {6, "vanilla"},
        {7, "vanilla"}, {-1, "vanilla"}};
    for (auto [value, name] : names) {
        channel->setPtyTerminalType(static_cast<TzSSHChannelPtyTerminal>(value));
        EXPECT_STREQ(channel->ptyTerminalName(), name) << value;
    }
    session->disconnect();
}

TEST(Channel, NotConnectedSessionFailsLikeUnopenableChannel) {
    LogCapture logs;
    auto session = TzSSHSession::create(std::string("127.0.0.1"), 22, std::string("nobody"));
    auto channel = session->channel();
    // The record starts with known marker contents. Comparing with untouchedRecord() after a call
    // shows whether the call wrote to it, which a default record could not show as clearly.
    ErrorInfo error = untouchedRecord();
    EXPECT_FALSE(channel->execute("echo hi", &error));
    EXPECT_EQ(error.domain, "TzSSH");
    EXPECT_EQ(error.code, TzSSHChannelErrorAllocationFailed);
    EXPECT_EQ(error.description, "Channel allocation error");
    // The command is not recorded when no channel could be opened. Failures after that point carry
    // it under "command".
    EXPECT_TRUE(error.userInfo.empty());
    // Reset, so that the next check cannot pass on what execute left behind.
    error = untouchedRecord();
    EXPECT_FALSE(channel->openChannel(&error));
    EXPECT_EQ(error.code, TzSSHChannelErrorAllocationFailed);
    EXPECT_FALSE(channel->startShell(&error));
    EXPECT_EQ(channel->source(), nullptr);
    channel->closeChannel();  // tolerated without a libssh2 session
    // One message each from execute, openChannel and startShell makes three. The closeChannel call
    // must add none.
    EXPECT_EQ(countMessages(logs.messages(), "Unable to open a session"), 3) << logs.dump();
    session->disconnect();
}

// Between connect and login (another thread's reconnect, say) a channel request would be a
// protocol error that makes sshd drop the connection, and the login with it.
TEST(Channel, BeforeLoginFailsLikeUnopenableChannelAndLeavesTheLoginAlone) {
    auto& server = sharedSshd();
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    ASSERT_TRUE(session->connect());
    LogCapture logs;
    ErrorInfo error = untouchedRecord();
    // The connection is up but nobody has logged in yet, so this has to be refused on the client's
    // side, before anything is sent.
    EXPECT_FALSE(session->channel()->execute("echo early", &error));
    EXPECT_EQ(error.code, TzSSHChannelErrorAllocationFailed);
    EXPECT_TRUE(logs.contains("Unable to open a session")) << logs.dump();
    // The login runs on the same connection as the refused command. It succeeds only if that
    // command did not make the server hang up, and afterwards the same channel object must work.
    ASSERT_TRUE(session->authenticateByPublicKey(std::nullopt, server.clientKey("ed25519"), std::nullopt))
        << server.log();
    EXPECT_EQ(session->channel()->execute("echo logged in"), "logged in\n");
    session->disconnect();
}

TEST_F(ExecuteTest, EchoReturnsOutputAndClosesChannel) {
    LogCapture logs;
    ErrorInfo error = untouchedRecord();
    auto output = channel->execute("echo hello", &error);
    ASSERT_TRUE(output) << logs.dump();
    EXPECT_EQ(*output, "hello\n");
    // The response and the exit status are kept in the object and stay readable after the libssh2
    // handle has gone, as the null channel() below shows.
    EXPECT_EQ(channel->lastResponse(), "hello\n");
    EXPECT_EQ(error, untouchedRecord());
    EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
    EXPECT_EQ(channel->channel(), nullptr);
    EXPECT_EQ(channel->lastExitStatus(), 0);
    EXPECT_TRUE(logs.contains("Exec command echo hello"));
    // Left in blocking mode.
    EXPECT_EQ(libssh2_session_get_blocking(session->rawSession()), 1);
}

TEST_F(ExecuteTest, SilentCommandGivesEmptyTextAndNoRecord) {
    ErrorInfo error = untouchedRecord();
    auto output = channel->execute("true", &error);
    // An empty text and no text are different results: a command that printed nothing has
    // succeeded, so the optional must hold a value.
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "");
    EXPECT_EQ(error, untouchedRecord());
}

TEST_F(ExecuteTest, LargeMultibyteOutputArrivesIntactWithSmallBuffer) {
    // Odd and tiny buffer sizes: chunks end inside multi-byte characters all the time, and a
    // chunk can be shorter than the rest of the character the previous one began.
    const struct {
        // A buffer of 1 cuts between all bytes and 3 is shorter than the longest character used.
        // 1001 is no multiple of the 29-byte line, so full reads would end at a different place in
        // the line each time.
        std::uint64_t bufferSize;
        std::size_t bytes;
    } cases[] = {{1001, 10'000'000}, {1, 20'000}, {3, 100'000}};
    // The line mixes characters of one, two, three and four bytes, 29 bytes in all with the
    // newline.
    const std::string line = "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93 \xF0\x9D\x84\x9E \xC3\xBCn\xC3\xAF\n";
    // The newline is left off because yes adds its own.
    const std::string text = line.substr(0, line.size() - 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bufferSize);
        channel->setBufferSize(c.bufferSize);
        // Rounds up past the wanted size: 20 000 / 29 is 689, plus one gives 690 lines, or 20 010
        // bytes.
        const std::size_t lines = c.bytes / line.size() + 1;
        std::string expected;
        expected.reserve(lines * line.size());
        for (std::size_t i = 0; i < lines; ++i) expected += line;
        auto output = channel->execute("yes " + shellQuote(text) + " | head -n " + std::to_string(lines));
        ASSERT_TRUE(output);
        EXPECT_EQ(output->size(), expected.size());
        // Digests are compared so that a mismatch does not print megabytes of text.
        EXPECT_EQ(sha256(output->data(), output->size()), sha256(expected.data(), expected.size()));
    }
}

// Output that is not all UTF-8: each byte that starts no character becomes U+FFFD and every
// valid byte stays, however the reads cut the output.
TEST_F(ExecuteTest, InvalidBytesBecomeReplacementCharactersAndNothingElseIsLost) {
    // U+FFFD takes three bytes in UTF-8, so each replaced byte makes the text two bytes longer.
    const std::string r = "\xEF\xBF\xBD";
    const std::string as(100000, 'a'), bs(100000, 'b');
    // The doubled backslashes leave the octal escapes for the remote printf. \351 announces a
    // three-byte character, but in "a\351b" the b does not continue it, so only that one byte is
    // replaced and the b stays. A four-byte character cut off after three bytes gives three
    // replacements, not one.
    const struct {
        const char* name;
        std::string command;
        std::string output;
    } cases[] = {
        {"one bad byte at the end", "printf 'caf\\351'", "caf" + r},
        {"one bad byte amid 200 000",
         "head -c 100000 /dev/zero | tr '\\0' a; printf '\\351'; head -c 100000 /dev/zero | tr '\\0' b", as + r + bs},
        {"a character cut short at the end", "printf 'x\\360\\237\\230'", "x" + r + r + r},
        {"bad bytes between good characters", "printf 'a\\351b\\303\\251\\377c'", "a" + r + "b\xC3\xA9" + r + "c"},
        {"a lone continuation byte", "printf '\\200z'", r + "z"},
    };
    for (std::uint64_t bufferSize : {16384u, 1u, 2u}) {
        channel->setBufferSize(bufferSize);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(bufferSize));
            // Leaves out only the case of 200 000 letters, which would otherwise be fetched one or
            // two bytes at a time.
            if (bufferSize < 16 && c.output.size() > 1000) continue;
            auto output = channel->execute(c.command, nullptr, 20.0);
            ASSERT_TRUE(output);
            EXPECT_EQ(output->size(), c.output.size());
            // Compared inside EXPECT_TRUE so that a failure prints the first 64 bytes and not the
            // whole output.
            EXPECT_TRUE(*output == c.output) << testing::PrintToString(output->substr(0, 64));
            EXPECT_EQ(channel->lastResponse(), output);
        }
    }
}

TEST_F(ExecuteTest, FailingCommandReportsStandardErrorEveryTime) {
    const std::string command = "sh -c 'echo out; echo err >&2; exit 1'";
    // Output, standard error and exit status reach the client as separate messages. Repeating the
    // command gives a loss that depends on their timing many chances to show.
    for (int run = 0; run < 100; ++run) {
        ErrorInfo error = untouchedRecord();
        auto output = channel->execute(command, &error);
        // A non-zero exit status still returns the output; the failure is told through the record
        // alone.
        ASSERT_TRUE(output) << "run " << run;
        ASSERT_EQ(*output, "out\n") << "run " << run;
        ASSERT_EQ(error.domain, "TzSSH") << "run " << run;
        ASSERT_EQ(error.code, TzSSHChannelErrorCommandFailed) << "run " << run;
        ASSERT_EQ(error.description, "err\n") << "run " << run;
        // This is the number of standard error bytes kept, as text: "err\n" has 4. It is not the
        // exit status, which is 1.
        ASSERT_EQ(error.failureReason, "4") << "run " << run;
        ASSERT_EQ(error.userInfo.at("command"), command);
        ASSERT_EQ(channel->lastExitStatus(), 1);
    }
    // Without an out-parameter: the same output.
    LogCapture logs;
    EXPECT_EQ(channel->execute(command), "out\n");
    EXPECT_FALSE(logs.containsFragment("Error"));
}

// Standard output and standard error share one SSH channel window. If standard error were left
// unread, the window would fill, the command would block in its write and "done" would never come.
// With exit status 0 the record stays untouched, however much standard error there was.
TEST_F(ExecuteTest, HeavyStandardErrorDoesNotStall) {
    channel->setBufferSize(4096);
    ErrorInfo error = untouchedRecord();
    auto output = channel->execute("head -c 20000000 /dev/zero | tr '\\0' e >&2; echo done", &error, 120.0);
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "done\n");
    EXPECT_EQ(error, untouchedRecord());
}

TEST_F(ExecuteTest, HeavyStandardErrorOfFailingCommandKeepsOneBufferOfIt) {
    channel->setBufferSize(1000);
    ErrorInfo error;
    auto output = channel->execute("head -c 3000000 /dev/zero | tr '\\0' e >&2; exit 2", &error, 120.0);
    ASSERT_TRUE(output);
    EXPECT_EQ(error.code, TzSSHChannelErrorCommandFailed);
    // Of the 3 000 000 bytes one buffer's worth is reported. The rest must still be read, or the
    // command would never get as far as its exit.
    EXPECT_EQ(error.description, std::string(1000, 'e'));
    EXPECT_EQ(error.failureReason, "1000");
}

TEST_F(ExecuteTest, TimeoutsApplyOnlyWithWholeSeconds) {
    struct Case {
        double timeout;
        const char* command;
        bool timesOut;
        const char* output;
    } cases[] = {
        {1.5, "echo start; sleep 5", true, "start\n"},
        {0.5, "echo start; sleep 1; echo end", false, "start\nend\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        ErrorInfo error = untouchedRecord();
        const auto start = std::chrono::steady_clock::now();
        auto output = channel->execute(c.command, &error, c.timeout);
        const double elapsed = secondsSince(start);
        ASSERT_TRUE(output);
        EXPECT_EQ(*output, c.output);
        // A time-out keeps what was read until then and returns it beside the error. The end of
        // the command was not seen, so there is neither a status nor a signal.
        if (c.timesOut) {
            EXPECT_EQ(error.domain, "TzSSH");
            EXPECT_EQ(error.code, TzSSHChannelErrorTimeout);
            EXPECT_EQ(error.description, "Connection timed out");
            EXPECT_EQ(error.userInfo.at("command"), c.command);
            EXPECT_GE(elapsed, c.timeout);
            EXPECT_LT(elapsed, c.timeout + scaledSeconds(1.0));
            EXPECT_FALSE(channel->lastExitStatus());
            EXPECT_FALSE(channel->lastExitSignal());
        } else {
            EXPECT_EQ(error, untouchedRecord());
            // With 0.5 the whole part is 0, so no deadline applies and the command runs through
            // its one-second sleep.
            EXPECT_GE(elapsed, 1.0);
        }
        EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
    }
}

// A silent command: the waits on the socket end at the deadline, not at the end of a longer
// step that began before it (steps of 0.5 s overshot a 1.05 s time-out by about 0.45 s, every
// time). The quickest of three runs is bounded, so a passing stall of a loaded machine does not
// count.
TEST_F(ExecuteTest, SilentCommandReturnsAtItsDeadlineNotAtTheNextWaitStep) {
    // Steps of 0.5 s would end at 1.0 and 1.5. The upper bound below, 1.35 s before scaling, lies
    // between the deadline and that second step, so waiting out a full step fails the test.
    constexpr double kTimeout = 1.05;
    const struct {
        const char* name;
        std::function<ErrorInfo()> run;
    } calls[] = {
        {"execute",
         [&] {
             ErrorInfo error;
             EXPECT_EQ(channel->execute("sleep 5", &error, kTimeout), "");
             return error;
         }},
        {"runCommand",
         [&] {
             ErrorInfo error;
             // A time-out is not a false result here either: it shows only in the record's code.
             EXPECT_TRUE(channel->runCommand("sleep 5", {}, &error, kTimeout));
             return error;
         }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        double quickest = 1e9;
        for (int run = 0; run < 3; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const ErrorInfo error = call.run();
            const double elapsed = secondsSince(start);
            EXPECT_EQ(error.code, TzSSHChannelErrorTimeout) << error;
            EXPECT_GE(elapsed, kTimeout);
            quickest = std::min(quickest, elapsed);
        }
        EXPECT_LT(quickest, kTimeout + scaledSeconds(0.3));
    }
}

// There is always more to read from this command, so a loop that looked at the clock only when it
// had to wait would never stop.
TEST_F(ExecuteTest, EndlessOutputStopsNearTheDeadline) {
    ErrorInfo error;
    const auto start = std::chrono::steady_clock::now();
    auto output = channel->execute("yes", &error, 1.5);
    const double elapsed = secondsSince(start);
    ASSERT_TRUE(output);
    EXPECT_EQ(error.code, TzSSHChannelErrorTimeout);
    EXPECT_GT(output->size(), 0u);
    EXPECT_EQ(output->substr(0, 4), "y\ny\n");
    EXPECT_LT(elapsed, 1.5 + scaledSeconds(1.0));
}

// Nothing can be written to an executed command's input: it must see the input's end at once.
TEST_F(ExecuteTest, CommandsReadingStandardInputSeeItsEnd) {
    // Each command waits for the end of its input. If that end never came, the 5 s time-out would
    // fill the record, and the 4 s limit below would be exceeded as well.
    const struct {
        const char* command;
        const char* output;
    } cases[] = {{"cat; echo done", "done\n"}, {"wc -c", "0\n"}, {"read line || echo no input", "no input\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ErrorInfo error = untouchedRecord();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(channel->execute(c.command, &error, 5.0), c.output);
        EXPECT_EQ(error, untouchedRecord());
        EXPECT_LT(secondsSince(start), 4.0);
        EXPECT_EQ(channel->lastExitStatus(), 0);
    }
}

TEST_F(ExecuteTest, EnvironmentVariablesArriveWhenTheServerAcceptsThem) {
    // A variable the server refuses must not fail the command. It is simply unset there, which
    // leaves the last field of the output empty.
    channel->setEnvironmentVariables(std::map<std::string, std::string>{
        {"TZSSH_ONE", "1"}, {"TZSSH_TWO", "zwei \xC3\xBC"}, {"REFUSED_BY_SERVER", "x"}});
    auto output = channel->execute("echo \"$TZSSH_ONE|$TZSSH_TWO|$REFUSED_BY_SERVER\"");
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "1|zwei \xC3\xBC|\n");
}

TEST_F(ExecuteTest, PtyAnnouncesTerminalName) {
    channel->setRequestPty(true);
    const std::pair<std::int64_t, const char*> cases[] = {{5, "xterm"}, {1, "vt100"}, {7, "vanilla"}, {-1, "vanilla"}};
    for (auto [value, name] : cases) {
        channel->setPtyTerminalType(static_cast<TzSSHChannelPtyTerminal>(value));
        auto output = channel->execute("echo \"$TERM\"");
        ASSERT_TRUE(output) << value;
        // The carriage return comes from the terminal, which turns each "\n" of the output into
        // "\r\n".
        EXPECT_EQ(*output, std::string(name) + "\r\n") << value;
    }
}

// A command ends with a status or with a signal, and the other one must be empty, also when the
// command before it on the same channel object had set it.
TEST_F(ExecuteTest, ExitStatusAndSignalOfLastCommand) {
    struct Case {
        const char* command;
        std::optional<int> status;
        std::optional<std::string> signal;
    } cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"kill -TERM $$", std::nullopt, "TERM"},
    };
    for (const auto& c : cases) {
        ErrorInfo error = untouchedRecord();
        ASSERT_TRUE(channel->execute(c.command, &error)) << c.command;
        EXPECT_EQ(channel->lastExitStatus(), c.status) << c.command;
        EXPECT_EQ(channel->lastExitSignal(), c.signal) << c.command;
        // A signal leaves the status empty, so value_or(0) sends that case to the branch below:
        // being killed does not fill the record. "exit 3" does, with an empty description and a
        // count of "0", since nothing came on standard error.
        if (c.status.value_or(0) != 0) {
            EXPECT_EQ(error.code, TzSSHChannelErrorCommandFailed);
            EXPECT_EQ(error.description, "");
            EXPECT_EQ(error.failureReason, "0");
        } else {
            EXPECT_EQ(error, untouchedRecord()) << c.command;
        }
    }
}

TEST_F(ExecuteTest, OpenWhileOpenClosesTheOldChannelWithWarning) {
    LogCapture logs;
    ASSERT_TRUE(channel->openChannel());
    LIBSSH2_CHANNEL* first = channel->channel();
    ASSERT_NE(first, nullptr);
    // Opening gives a handle but no type yet, so type() alone does not tell whether a channel is
    // open.
    EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
    ASSERT_TRUE(channel->openChannel());
    EXPECT_NE(channel->channel(), nullptr);
    EXPECT_TRUE(logs.contains("The channel will be closed before continue"));
    channel->closeChannel();
    EXPECT_EQ(channel->channel(), nullptr);
    // A second close finds no handle and must do nothing.
    channel->closeChannel();
}

TEST_F(ExecuteTest, EndOfFileHandshakeOnOpenChannel) {
    LogCapture logs;
    ASSERT_TRUE(channel->openChannel());
    // Started through libssh2 directly because execute would read to the end and close the channel
    // itself. cat ends once its input does, so sendEOF is what brings the host's own end of file
    // that waitEOF waits for.
    ASSERT_EQ(libssh2_channel_process_startup(channel->channel(), "exec", 4, "cat", 3), 0);
    EXPECT_TRUE(channel->sendEOF());
    channel->waitEOF();
    channel->waitEOF();  // already seen: returns at once, logs nothing more
    channel->closeChannel();
    EXPECT_TRUE(logs.contains("Sent EOF to host (return code = 0)"));
    EXPECT_EQ(countMessages(logs.messages(), "Received host acknowledge for EOF (return code = 0)"), 1) << logs.dump();
    // Without a channel the call must fail with a logged code instead of passing a null handle on.
    EXPECT_FALSE(channel->sendEOF());
    EXPECT_TRUE(logs.contains("Sent EOF to host (return code = -39)"));
}

// select() cannot hold descriptors from FD_SETSIZE up, commonly 1024, so waitsocket must wait in a
// way that has no such limit.
TEST_F(ExecuteTest, WaitsocketWorksAboveDescriptor1024) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2048) {
        // The soft limit can be raised only as far as the hard one. Where that is below 2048 the
        // test is skipped, since descriptor 1500 might not be allowed.
        limit.rlim_cur = std::min<rlim_t>(2048, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 2048) GTEST_SKIP() << "cannot raise the descriptor limit";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int high = 1500;
    // Gives one end of the pair a second, high number without having to open 1500 files.
    ASSERT_EQ(dup2(pair[0], high), high);
    // Make libssh2 report "blocked inbound": a non-blocking read with nothing to read.
    ASSERT_TRUE(channel->openChannel());
    ASSERT_EQ(libssh2_channel_process_startup(channel->channel(), "exec", 4, "cat", 3), 0);
    libssh2_session_set_blocking(session->rawSession(), 0);
    char byte;
    ASSERT_EQ(libssh2_channel_read_ex(channel->channel(), 0, &byte, 1), LIBSSH2_ERROR_EAGAIN);
    ASSERT_TRUE(libssh2_session_block_directions(session->rawSession()) & LIBSSH2_SESSION_BLOCK_INBOUND);
    // A byte written to one end makes the other end readable, under its high number too. The
    // session only supplies the direction to wait for; the descriptor is not its own socket. One
    // ready descriptor gives the result 1.
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    EXPECT_EQ(waitsocket(high, session->rawSession()), 1);
    channel->closeChannel();
    ::close(high);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(ExecuteScripted, RefusedExecGivesCommandFailedWithResult) {
    ScriptedServer server("channel-refuse", {{"refuse", "exec"}});
    auto session = loggedInSession(server);
    ASSERT_TRUE(session) << server.log();
    LogCapture logs;
    ErrorInfo error = untouchedRecord();
    auto channel = session->channel();
    // A refused command never ran, so there is no output at all, unlike a command that ran and
    // exited non-zero.
    EXPECT_FALSE(channel->execute("echo hi", &error));
    EXPECT_EQ(error.domain, "TzSSH");
    EXPECT_EQ(error.code, TzSSHChannelErrorCommandFailed);
    // The code is the same as for a failing command, but the reason here is the negative libssh2
    // result and not a count of standard error bytes.
    EXPECT_EQ(error.failureReason, "-22");
    EXPECT_FALSE(error.description.empty());
    EXPECT_EQ(error.userInfo.at("command"), "echo hi");
    EXPECT_EQ(channel->type(), TzSSHChannelTypeClosed);
    // The channel had been opened before the refusal, so the failing path has to close it as well.
    EXPECT_EQ(channel->channel(), nullptr);
    EXPECT_TRUE(logs.contains("Error executing command")) << logs.dump();
    session->disconnect();
}
