/*
 * Checks password, keyboard-interactive, key and agent logins of a session, mostly against
 * scripted servers whose behaviour each test picks through options. The password and
 * keyboard-interactive parts run a table of cases through one test body each; the later tests
 * cover single situations. A login is judged by its return value, by the session's state and by
 * exact log lines, so a LogCapture has to exist before the login it watches. Where the user name
 * matters, the server writes what it heard to a file, which RecordingServer reads back after the
 * login.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>

#include <tzssh/TzSSH.h>

#include "AuthSupport.h"
#include "support/LogCapture.h"
#include "support/ScriptedServer.h"
#include "support/SecretAudit.h"
#include "support/SshdServer.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

/// A scripted server that records the hex of every user name it is asked about.
class RecordingServer {
public:
    // The path handed to the server comes from dir_, so dir_ must be initialised first. Members
    // are initialised in declaration order, whatever order this list has.
    RecordingServer(const std::string& scenario, std::map<std::string, std::string> options)
        : dir_("tzssh-record"), server_(scenario, withRecord(std::move(options), dir_.file("users"))) {}

    const ScriptedServer& server() const { return server_; }
    // Reads the file afresh on each call, so the result reflects what the server has written up to
    // now. Blank lines are dropped, which makes a cleared file give an empty list.
    std::vector<std::string> users() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(dir_.file("users")));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    }
    // Empties the file while the server keeps running, so one server can serve several logins and
    // each can be checked on its own.
    void clearUsers() { writeFile(dir_.file("users"), ""); }

    // Uses EXPECT because an ASSERT macro needs a function that returns void. A session is
    // returned even when connecting failed, so callers assert isConnected() before they go on.
    std::shared_ptr<TzSSHSession> connect(const std::string& user = "tester") const {
        auto session = TzSSHSession::create(server_.host(), server_.port(), user);
        EXPECT_TRUE(session->connect()) << server_.log();
        return session;
    }

private:
    static std::map<std::string, std::string> withRecord(std::map<std::string, std::string> options,
                                                         const std::string& file) {
        // Replaces a "record" entry the caller may have put in, so users() and the server always
        // mean the same file.
        options["record"] = file;
        return options;
    }
    // Keep dir_ above server_: the directory must exist before the server gets its path, and it is
    // destroyed after the server because members go in reverse order.
    TempDir dir_;
    ScriptedServer server_;
};

// Counts entries that match in both level and whole text. The prefix is added here, so callers
// pass the message without "TzSSH: "; a longer message that merely contains the text does not
// count.
int countAt(LogCapture& logs, std::uint64_t level, const std::string& text) {
    int n = 0;
    for (auto& [l, message] : logs.entries())
        if (l == level && message == "TzSSH: " + text) ++n;
    return n;
}

// An empty fragment counts as not found. Cases with a null or empty password come through here,
// and an empty string is contained in every message.
bool anyMessageContains(LogCapture& logs, const std::string& fragment) {
    return !fragment.empty() && logs.containsFragment(fragment);
}

// ---- password ----

struct PasswordCase {
    const char* name;
    const char* scenario;
    std::string serverPassword;
    // Null and "" are different inputs: null must fail without any request, while "" is a real
    // password that the server gets to judge.
    std::optional<std::string> password;
    bool accepted;
    bool asksServer;
    // Kept apart from `accepted` because a login can fail without the error line: this holds for
    // the null password and for a server that lacks the method.
    bool failureLine;
};

// The non-ASCII password has 10 characters but 13 bytes in UTF-8, so a length counted in
// characters would cut off its end and the server would refuse it. The last case leaves
// serverPassword empty because its scenario is not "password" and the test then sets no such
// option.
const PasswordCase kPasswordCases[] = {
    {"Right", "password", "s3cret-Pw", std::string("s3cret-Pw"), true, true, false},
    {"Wrong", "password", "s3cret-Pw", std::string("wrong-Pw"), false, true, true},
    {"NullSendsNothing", "password", "s3cret-Pw", std::nullopt, false, false, false},
    {"EmptyIsSentToTheServer", "password", "", std::string(""), true, true, false},
    {"EmptyRefused", "password", "s3cret-Pw", std::string(""), false, true, true},
    {"NonAsciiSentWithItsByteLength", "password", "p\xC3\xA4sswort-\xE6\x97\xA5",
     std::string("p\xC3\xA4sswort-\xE6\x97\xA5"), true, true, false},
    {"ServerWithoutPasswordMethod", "kbdint", "", std::string("s3cret-Pw"), false, true, false},
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it the struct would be shown as raw bytes.
void PrintTo(const PasswordCase& c, std::ostream* out) { *out << c.name; }

class PasswordLogin : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(PasswordLogin, ResultFollowsTheServer) {
    const auto& c = GetParam();
    if (c.password) registerSecret(*c.password);
    std::map<std::string, std::string> options;
    // The scenario is turned into a std::string so that the text is compared and not the pointers.
    if (std::string(c.scenario) == "password") options["password"] = c.serverPassword;
    RecordingServer server(c.scenario, options);
    LogCapture logs;
    auto session = server.connect();
    ASSERT_TRUE(session->isConnected());
    // Drops the lines logged while connecting. The null case below expects no message at all, and
    // those lines would break it.
    logs.clear();

    EXPECT_EQ(session->authenticateByPassword(c.password), c.accepted) << logs.dump() << server.server().log();
    EXPECT_EQ(session->isAuthorized(), c.accepted);
    EXPECT_TRUE(session->isConnected());
    // The method list is the first thing sent: without it the server heard no login request.
    EXPECT_EQ(!server.users().empty(), c.asksServer);
    // The method list shows up in the log exactly when the server was asked, so this must agree
    // with the recorded user names above.
    EXPECT_EQ(logs.containsFragment("User auth list: "), c.asksServer) << logs.dump();
    EXPECT_EQ(countAt(logs, LogLevelVerbose, "Password authentication succeeded."), c.accepted ? 1 : 0);
    EXPECT_EQ(countAt(logs, LogLevelError, "Password authentication failed with reason -18"), c.failureLine ? 1 : 0)
        << logs.dump();
    if (!c.asksServer) {
        EXPECT_TRUE(logs.messages().empty()) << logs.dump();
    }
    // A null password becomes "" here, which anyMessageContains reports as not found.
    EXPECT_FALSE(anyMessageContains(logs, c.password.value_or(""))) << logs.dump();
    EXPECT_FALSE(anyMessageContains(logs, c.serverPassword)) << logs.dump();
    session->disconnect();
}

// The case name becomes the last part of the test name, as in
// Cases/PasswordLogin.ResultFollowsTheServer/Right. GoogleTest needs these names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PasswordLogin, ::testing::ValuesIn(kPasswordCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- keyboard-interactive ----

enum class Answerer { Responder, Listener, Neither };

// One login as the server and the answering side see it. In the server options "|" separates
// prompts and answers, so "|" alone as "answers" means two empty ones.
struct KbCase {
    const char* name;
    std::map<std::string, std::string> server;  // scenario options
    Answerer answerer;
    std::map<std::string, std::optional<std::string>> answers;  // by prompt; a missing prompt answers nullopt
    // What the answering side must have recorded, in order. It stays empty for Neither even though
    // the server does send prompts, since nobody is there to record them.
    std::vector<std::string> expectedPrompts;
    bool accepted;
};

struct RecordingListener : TzSSHSessionDelegate {
    std::map<std::string, std::optional<std::string>> answers;
    std::vector<std::string> prompts;
    // Notes the prompt before looking it up, so unexpected prompts show in the comparison too. A
    // missing prompt is answered with "" here, whereas the responder in the test below returns
    // nullopt for it.
    std::optional<std::string> sessionKeyboardInteractiveRequest(TzSSHSession&, const std::string& prompt) override {
        prompts.push_back(prompt);
        auto it = answers.find(prompt);
        return it == answers.end() ? std::optional<std::string>("") : it->second;
    }
};

// The literal "\x9F" "e-" is split because e is a hex digit and would otherwise be read as part of
// the escape. In the last case the server sends a byte ff, which UTF-8 does not allow, and the
// prompt must arrive with the replacement character U+FFFD (EF BF BD) in its place.
const KbCase kKbCases[] = {
    {"ThreePromptsToTheResponderInOrder",
     {{"prompts", "Name: |Code: |PIN: "}, {"answers", "x|y|z"}},
     Answerer::Responder,
     {{"Name: ", "x"}, {"Code: ", "y"}, {"PIN: ", "z"}},
     {"Name: ", "Code: ", "PIN: "},
     true},
    {"ThreePromptsToTheListenerInOrder",
     {{"prompts", "Name: |Code: |PIN: "}, {"answers", "x|y|z"}},
     Answerer::Listener,
     {{"Name: ", "x"}, {"Code: ", "y"}, {"PIN: ", "z"}},
     {"Name: ", "Code: ", "PIN: "},
     true},
    {"WrongAnswerRefused",
     {{"prompts", "Name: |Code: |PIN: "}, {"answers", "x|y|z"}},
     Answerer::Responder,
     {{"Name: ", "x"}, {"Code: ", "not-y"}, {"PIN: ", "z"}},
     {"Name: ", "Code: ", "PIN: "},
     false},
    {"NullAnswerSentAsEmpty", {{"prompts", "Token: "}, {"answers", ""}}, Answerer::Responder, {}, {"Token: "}, true},
    {"NeitherAnswersEmptyForEachPrompt", {{"prompts", "One: |Two: "}, {"answers", "|"}}, Answerer::Neither, {}, {},
     true},
    {"ZeroPromptsAsksNobody", {{"prompts", ""}}, Answerer::Responder, {}, {}, true},
    {"NonAsciiPromptAndAnswer",
     {{"prompts", "P\xC3\xA4sswort: "}, {"answers", "gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5"}},
     Answerer::Responder,
     {{"P\xC3\xA4sswort: ", "gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5"}},
     {"P\xC3\xA4sswort: "},
     true},
    {"PromptBytesThatAreNoUtf8",
     {{"hexprompts", "50ff3a20"}, {"answers", "ok"}},
     Answerer::Responder,
     {{"P\xEF\xBF\xBD: ", "ok"}},
     {"P\xEF\xBF\xBD: "},
     true},
};

void PrintTo(const KbCase& c, std::ostream* out) { *out << c.name; }

class KeyboardInteractiveLogin : public ::testing::TestWithParam<KbCase> {};

TEST_P(KeyboardInteractiveLogin, PromptsReachOneAnswererAndTheServerDecides) {
    const auto& c = GetParam();
    for (const auto& [prompt, answer] : c.answers)
        if (answer) registerSecret(*answer);
    ScriptedServer server("kbdint", c.server);
    LogCapture logs;
    auto session = TzSSHSession::create(server.host(), server.port(), "tester");
    ASSERT_TRUE(session->connect()) << server.log();
    auto listener = std::make_shared<RecordingListener>();
    listener->answers = c.answers;
    // With a responder the listener is set as well, to show it is not asked.
    if (c.answerer != Answerer::Neither) session->setDelegate(listener);

    std::vector<std::string> responderPrompts;
    // Starts as true and can only be turned false by the responder, so cases in which no responder
    // runs pass the check below.
    bool blockSetDuringLogin = true;
    bool result;
    if (c.answerer == Answerer::Responder) {
        result = session->authenticateByKeyboardInteractiveUsingBlock(
            [&](const std::string& prompt) -> std::optional<std::string> {
                responderPrompts.push_back(prompt);
                // Looked at from inside the callback, because the session holds the responder only
                // while the login runs; after the login it must be gone again.
                if (!session->kbAuthenticationBlock()) blockSetDuringLogin = false;
                auto it = c.answers.find(prompt);
                // A prompt without an entry gives nullopt. NullAnswerSentAsEmpty relies on this:
                // its map is empty and the login succeeds only if the server receives "".
                return it == c.answers.end() ? std::nullopt : it->second;
            });
    } else {
        result = session->authenticateByKeyboardInteractive();
    }

    EXPECT_EQ(result, c.accepted) << logs.dump() << server.log();
    EXPECT_EQ(session->isAuthorized(), c.accepted);
    EXPECT_TRUE(session->isConnected());
    EXPECT_FALSE(session->kbAuthenticationBlock());
    EXPECT_TRUE(blockSetDuringLogin);
    if (c.answerer == Answerer::Responder) {
        EXPECT_EQ(responderPrompts, c.expectedPrompts);
        EXPECT_TRUE(listener->prompts.empty());
    } else if (c.answerer == Answerer::Listener) {
        EXPECT_EQ(listener->prompts, c.expectedPrompts);
    }
    // The 2 stands for the prompts "One: " and "Two: " of the single Neither case. A further
    // Neither case with another number of prompts would need this line and the warning count below
    // changed.
    const int promptCount = c.answerer == Answerer::Neither ? 2 : static_cast<int>(c.expectedPrompts.size());
    int requestLines = 0;
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the message.
    for (auto& [level, message] : logs.entries())
        if (level == LogLevelVerbose && message.rfind("TzSSH: Server request '", 0) == 0) ++requestLines;
    EXPECT_EQ(requestLines, promptCount) << logs.dump();
    for (const auto& prompt : c.expectedPrompts)
        EXPECT_TRUE(logs.contains("Server request '" + prompt + "'")) << logs.dump();
    EXPECT_EQ(countAt(logs, LogLevelWarn,
                      "Keyboard interactive requires a delegate that responds to session:keyboardInteractiveRequest: "
                      "or a block!"),
              c.answerer == Answerer::Neither ? 2 : 0)
        << logs.dump();
    EXPECT_EQ(countAt(logs, LogLevelVerbose, "Keyboard-interactive authentication succeeded."), c.accepted ? 1 : 0);
    EXPECT_EQ(countAt(logs, LogLevelError, "Keyboard-interactive authentication failed with reason -18"),
              c.accepted ? 0 : 1)
        << logs.dump();
    // Answers are secrets: no line may show them.
    for (const auto& [prompt, answer] : c.answers)
        if (answer && answer->size() > 1) {
            // One-character answers such as "x" are skipped, since a single letter turns up in
            // ordinary log text and would fail the check without any leak.
            EXPECT_FALSE(anyMessageContains(logs, *answer)) << logs.dump();
        }
    session->disconnect();
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyboardInteractiveLogin, ::testing::ValuesIn(kKbCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyboardInteractiveLoginEdges, ServerWithoutTheMethodNeitherAsksNorStoresTheResponder) {
    // Our sshd offers publickey only (the scripted server offers keyboard-interactive with password).
    auto& server = sharedSshd();
    auto session = TzSSHSession::create(server.host(), server.port(), server.user());
    ASSERT_TRUE(session->connect());
    // Shows that the missing method is noticed before the responder is called, and not by a
    // refusal of its answer.
    bool asked = false;
    EXPECT_FALSE(session->authenticateByKeyboardInteractiveUsingBlock([&](const std::string&) {
        asked = true;
        return std::optional<std::string>("x");
    }));
    EXPECT_FALSE(asked);
    EXPECT_FALSE(session->kbAuthenticationBlock());
    session->disconnect();
}

// An exception must not travel through libssh2's C frames; the prompt is answered with "".
TEST(KeyboardInteractiveLoginEdges, ThrowingResponderAnswersEmptyAndTheLoginGoesOn) {
    // The expected answers are "" and "two". The login can succeed only if the exception turned
    // into an empty first answer and the second prompt was still put to the same responder.
    ScriptedServer server("kbdint", {{"prompts", "First: |Second: "}, {"answers", "|two"}});
    LogCapture logs;
    auto session = TzSSHSession::create(server.host(), server.port(), "tester");
    ASSERT_TRUE(session->connect());
    EXPECT_TRUE(session->authenticateByKeyboardInteractiveUsingBlock([](const std::string& prompt) {
        if (prompt == "First: ") throw std::runtime_error("responder broke");
        return std::optional<std::string>("two");
    })) << logs.dump() << server.log();
    EXPECT_FALSE(session->kbAuthenticationBlock());
    EXPECT_TRUE(logs.contains("Keyboard-interactive responder failed, answering with an empty string")) << logs.dump();
    session->disconnect();
}

// Calls the request method directly on a session that never connects, adding one source of answers
// at a time: none gives "" and a warning, then the delegate answers, then the block takes
// precedence over the delegate.
TEST(KeyboardInteractiveLoginEdges, RequestOutsideALoginUsesTheListenerThenTheWarning) {
    auto session = TzSSHSession::create("127.0.0.1", 22, "tester");
    LogCapture logs;
    EXPECT_EQ(session->keyboardInteractiveRequest("Alone: "), "");
    EXPECT_EQ(countAt(logs, LogLevelWarn,
                      "Keyboard interactive requires a delegate that responds to session:keyboardInteractiveRequest: "
                      "or a block!"),
              1);
    auto listener = std::make_shared<RecordingListener>();
    listener->answers = {{"Alone: ", "answer"}};
    session->setDelegate(listener);
    EXPECT_EQ(session->keyboardInteractiveRequest("Alone: "), "answer");
    session->setKbAuthenticationBlock([](const std::string&) { return std::optional<std::string>("from block"); });
    EXPECT_EQ(session->keyboardInteractiveRequest("Alone: "), "from block");
    // Still one prompt after the third request: with a block set, the delegate was not asked as
    // well.
    EXPECT_EQ(listener->prompts.size(), 1u);
    EXPECT_TRUE(logs.contains("Server request 'Alone: '"));
}

// ---- a server that lets the user in without any method ----

TEST(NoMethodLogin, ListIsNullEveryLoginFailsAndTheSessionIsAuthorised) {
    auto& sshd = sharedSshd();
    ScriptedServer server("noauth");
    LogCapture logs;
    auto session = TzSSHSession::create(server.host(), server.port(), "tester");
    ASSERT_TRUE(session->connect()) << server.log();
    // Logged each time the method list cannot be fetched. The text must match exactly, including
    // host and port, because countAt compares whole messages.
    const std::string infoLine =
        "Failed to get authentication method for host " + server.host() + ":" + std::to_string(server.port());

    // This request is what gets the user in: the server accepts it outright, so there is no list
    // to return. The logins below therefore run on a session that is already authorised.
    EXPECT_EQ(session->supportedAuthenticationMethods(), std::nullopt);
    EXPECT_EQ(countAt(logs, LogLevelInfo, infoLine), 1) << logs.dump();
    EXPECT_FALSE(session->supportsAuthenticationMethod("none"));

    TestAgent agent;
    // The agent holds a key, so the agent login below does not fail merely for want of one.
    agent.add(sshd.clientKey("ed25519"));
    const std::string key = sshd.clientKey("ed25519");
    const struct {
        const char* name;
        std::function<bool()> login;
    } logins[] = {
        {"password", [&] { return session->authenticateByPassword("pw"); }},
        {"key file", [&] { return session->authenticateByPublicKey(std::nullopt, key, std::nullopt); }},
        {"key text", [&] { return session->authenticateByInMemoryPublicKey(std::nullopt, readFile(key), std::nullopt); }},
        {"keyboard-interactive", [&] { return session->authenticateByKeyboardInteractive(); }},
        {"keyboard-interactive with responder",
         [&] {
             return session->authenticateByKeyboardInteractiveUsingBlock(
                 [](const std::string&) { return std::optional<std::string>("x"); });
         }},
        {"agent", [&] { return session->connectToAgent(); }},
    };
    for (const auto& l : logins) {
        SCOPED_TRACE(l.name);
        // Clearing per login makes the count of 1 below mean that this login asked for the list
        // exactly once.
        logs.clear();
        EXPECT_FALSE(l.login());
        EXPECT_EQ(countAt(logs, LogLevelInfo, infoLine), 1) << logs.dump();
        EXPECT_FALSE(logs.containsFragment("authentication failed")) << logs.dump();
    }
    // The failed agent login must not leave an agent object behind in the session.
    EXPECT_EQ(session->agent(), nullptr);
    // Every login returned false, yet the session counts as authorised because the server had let
    // the user in. Callers have to look at isAuthorized() as well as the login's result;
    // disconnecting resets it.
    EXPECT_TRUE(session->isAuthorized());
    EXPECT_TRUE(session->isConnected());
    session->disconnect();
    EXPECT_FALSE(session->isAuthorized());
}

// ---- user names reach the server with the byte length of their UTF-8 form ----

TEST(UserNameLogin, NonAsciiNameReachesTheServerWhole) {
    auto& sshd = sharedSshd();
    // The name has 13 characters but 20 bytes. If the character count were passed as the length,
    // the server would see only the first 13 bytes, which end right after the ø.
    const std::string user = "j\xC3\xBCrgen.\xC3\x86r\xC3\xB8.\xE6\x97\xA5\xE6\x9C\xAC";  // jürgen.Ærø.日本
    RecordingServer server("anymethod", {});
    TestAgent agent;
    agent.add(sshd.clientKey("ed25519"));
    const std::string key = sshd.clientKey("ed25519");
    // Unlike the table in the test above, these functions take the session as an argument, because
    // each login gets a new connection.
    const struct {
        const char* name;
        std::function<bool(TzSSHSession&)> login;
    } logins[] = {
        {"password", [](TzSSHSession& s) { return s.authenticateByPassword("any"); }},
        {"key file", [&](TzSSHSession& s) { return s.authenticateByPublicKey(std::nullopt, key, std::nullopt); }},
        {"key text",
         [&](TzSSHSession& s) { return s.authenticateByInMemoryPublicKey(std::nullopt, readFile(key), std::nullopt); }},
        {"keyboard-interactive",
         [](TzSSHSession& s) {
             return s.authenticateByKeyboardInteractiveUsingBlock(
                 [](const std::string&) { return std::optional<std::string>("x"); });
         }},
        {"agent", [](TzSSHSession& s) { return s.connectToAgent(); }},
    };
    for (const auto& l : logins) {
        SCOPED_TRACE(l.name);
        // Has to come before connecting: the server is shared by all the logins, and names left
        // from the previous one would hide a login that sent none.
        server.clearUsers();
        LogCapture logs;
        auto session = server.connect(user);
        ASSERT_TRUE(session->isConnected());
        EXPECT_TRUE(l.login(*session)) << logs.dump() << server.server().log();
        EXPECT_TRUE(session->isAuthorized());
        // One line per distinct name the server saw: a cut name would add a second one.
        EXPECT_EQ(server.users(), std::vector<std::string>{hexOf(user)}) << server.server().log();
        session->disconnect();
    }
}

// ---- secrets ----

TEST(Secrets, PasswordsPassphrasesAndAnswersNeverReachLogsOrErrors) {
    auto& sshd = sharedSshd();
    const std::string password = "Pw-7f3a-never-logged";
    const std::string answer = "Ans-91c2-never-logged";
    // The wrong variants are registered as well. They contain the right secret as a prefix, so the
    // search at the end of the test finds them too.
    for (const auto& secret : {password, password + "-wrong", answer, answer + "-x"}) registerSecret(secret);
    ScriptedServer passwordServer("password", {{"password", password}});
    ScriptedServer kbServer("kbdint", {{"prompts", "Secret: "}, {"answers", answer}});
    LogCapture logs;
    std::vector<std::string> errors;
    // Runs one login on a fresh session and keeps its last error; a null server means the shared
    // sshd. A failing ASSERT leaves only this lambda, so the remaining logins still run.
    auto run = [&](const ScriptedServer* scripted, const std::function<void(TzSSHSession&)>& login) {
        auto session = scripted ? TzSSHSession::create(scripted->host(), scripted->port(), "tester")
                                : TzSSHSession::create(sshd.host(), sshd.port(), sshd.user());
        ASSERT_TRUE(session->connect());
        login(*session);
        // Read before the disconnect, so that the text kept is the one the login left.
        errors.push_back(session->lastError().toString());
        session->disconnect();
    };
    run(&passwordServer, [&](TzSSHSession& s) { EXPECT_TRUE(s.authenticateByPassword(password)); });
    run(&passwordServer, [&](TzSSHSession& s) { EXPECT_FALSE(s.authenticateByPassword(password + "-wrong")); });
    run(&kbServer, [&](TzSSHSession& s) {
        EXPECT_TRUE(s.authenticateByKeyboardInteractiveUsingBlock([&](const std::string&) { return answer; }));
    });
    run(&kbServer, [&](TzSSHSession& s) {
        EXPECT_FALSE(s.authenticateByKeyboardInteractiveUsingBlock([&](const std::string&) { return answer + "-x"; }));
    });
    const std::string key = sshd.clientKey("ecdsa", true);
    run(nullptr, [&](TzSSHSession& s) { EXPECT_TRUE(s.authenticateByPublicKey(std::nullopt, key, kKeyPassphrase)); });
    // Passes the password as the key's passphrase, so decrypting fails while both a secret and the
    // private key text are in play.
    run(nullptr, [&](TzSSHSession& s) {
        EXPECT_FALSE(s.authenticateByInMemoryPublicKey(std::nullopt, readFile(key), std::string(password)));
    });

    const std::string privateText = readFile(key);
    // Skips the first line, which is the public PEM marker, and takes 40 characters from where the
    // key's body starts.
    const std::string keyLine = privateText.substr(privateText.find('\n') + 1, 40);
    for (const std::string& secret : {password, answer, std::string(kKeyPassphrase), keyLine}) {
        EXPECT_FALSE(logs.containsFragment(secret)) << logs.dump();
        for (const auto& error : errors) EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
    // Also proves that the capture was recording during the logins, without which the missing
    // secrets above would mean nothing.
    EXPECT_TRUE(logs.containsFragment("Server request 'Secret: '"));  // the prompt is no secret
}

}  // namespace
