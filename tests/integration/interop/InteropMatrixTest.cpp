// The main paths of the library against every server the suite can start: OpenSSH (as it comes
// and in less common configurations), dropbear, AsyncSSH and paramiko. One cell per server and
// capability; the table `kExpected` says which cells cannot pass and why. docs/interop.md shows
// the matrix.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>

#include "InteropSupport.h"
#include "integration/forwarding/ForwardingSupport.h"
#include "support/LogCapture.h"
#include "support/TestAgent.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

// The order matters: allCells() counts from 0 up to RemoteForwardAnyPort, so a new enumerator goes
// before that one or the loop bound there has to change. Each enumerator also needs a case in
// nameOf() and in bodyOf().
enum class Capability {
    Connect,
    KnownHosts,
    KeyLogin,
    PasswordLogin,
    KeyboardInteractiveLogin,
    AgentLogin,
    Execute,
    Shell,
    Scp,
    SftpOperations,
    SftpLargeTransfer,
    LocalForward,
    RemoteForward,
    RemoteForwardAnyPort,
};

// The result becomes the second half of a gtest test name, so it may hold only letters, digits and
// underscores and must differ for each capability.
const char* nameOf(Capability c) {
    switch (c) {
        case Capability::Connect: return "Connect";
        case Capability::KnownHosts: return "KnownHosts";
        case Capability::KeyLogin: return "KeyLogin";
        case Capability::PasswordLogin: return "PasswordLogin";
        case Capability::KeyboardInteractiveLogin: return "KeyboardInteractiveLogin";
        case Capability::AgentLogin: return "AgentLogin";
        case Capability::Execute: return "Execute";
        case Capability::Shell: return "Shell";
        case Capability::Scp: return "Scp";
        case Capability::SftpOperations: return "SftpOperations";
        case Capability::SftpLargeTransfer: return "SftpLargeTransfer";
        case Capability::LocalForward: return "LocalForward";
        case Capability::RemoteForward: return "RemoteForward";
        case Capability::RemoteForwardAnyPort: return "RemoteForwardAnyPort";
    }
    return "?";
}

// ---- the servers ----

SshdServer& configuredSshd(const std::string& name, SshdOptions options) {
    // Keyed by name alone: the options count only on the first call for a name, and a later call
    // with other options gets the server that is already there. Entries are never erased, so the
    // returned reference and the raw pointer captured for the log stay valid as long as the map
    // does.
    static std::map<std::string, std::unique_ptr<SshdServer>> servers;
    auto& server = servers[name];
    if (!server) {
        server = std::make_unique<SshdServer>(std::move(options));
        printLogWhenATestFails("sshd " + name, [s = server.get()] { return s->log(); });
    }
    return *server;
}

// The name "openssh" picks the shared server, and `config` and `passwordAuthentication` are then
// not applied to it. Any other name gets a server of its own from configuredSshd().
Peer sshdPeer(const std::string& name, const std::string& config, std::vector<std::string> hostKeyTypes = {},
              bool passwordAuthentication = false) {
    SshdOptions options;
    // An empty list keeps the default of SshdOptions. The resulting list is used twice: to start
    // the server and to tell describe() which host keys the peer has.
    if (!hostKeyTypes.empty()) options.hostKeyTypes = hostKeyTypes;
    options.extraConfig = config;
    options.passwordAuthentication = passwordAuthentication;
    auto& server = name == "openssh" ? sharedSshd() : configuredSshd(name, options);
    return describe(name, server, options.hostKeyTypes);
}

// `peer` is a function so that a server starts when one of its cells runs, not when the table is
// built; gtest needs the table to register the tests even if none of them is selected.
struct Row {
    const char* name;
    std::function<Peer()> peer;
};

// A row's position is the first half of a cell's parameter and its name the first half of the test
// name. Names must therefore be unique and made of letters, digits and underscores, and spelt as
// in kExpected.
const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {"openssh", [] { return sshdPeer("openssh", ""); }},
        {"dropbear", [] { return describe("dropbear", sharedDropbear(), {"ed25519", "ecdsa", "rsa"}); }},
        {"asyncssh", [] { return describe("asyncssh", sharedAsyncsshServer()); }},
        {"paramiko", [] { return describe("paramiko", sharedParamikoServer()); }},
        {"openssh_MaxAuthTries2", [] { return sshdPeer("openssh_MaxAuthTries2", "Match all\n  MaxAuthTries 2"); }},
        {"openssh_ForceCommandTrue",
         [] { return sshdPeer("openssh_ForceCommandTrue", "Match all\n  ForceCommand /bin/true"); }},
        {"openssh_PermitTTYNo", [] { return sshdPeer("openssh_PermitTTYNo", "Match all\n  PermitTTY no"); }},
        {"openssh_ClientAlive1x1",
         [] {
             // sshd probes a client after one idle second and drops it when the probe stays
             // unanswered, so the cells on this row also need the library to answer probes while
             // it waits.
             return sshdPeer("openssh_ClientAlive1x1", "ClientAliveInterval 1\nClientAliveCountMax 1");
         }},
        {"openssh_PublickeyThenPassword",
         [] {
             // The server wants both methods in turn, so a key alone never completes a login here.
             // The empty list keeps the default host keys, and `true` makes sshd offer the
             // password step.
             return sshdPeer("openssh_PublickeyThenPassword", "AuthenticationMethods publickey,password", {}, true);
         }},
        {"openssh_RsaHostKeyOnly", [] { return sshdPeer("openssh_RsaHostKeyOnly", "", {"rsa"}); }},
        {"openssh_EtmMacsOnly",
         [] { return sshdPeer("openssh_EtmMacsOnly", "MACs hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com"); }},
        {"openssh_AeadCiphersOnly",
         [] {
             return sshdPeer("openssh_AeadCiphersOnly",
                             "Ciphers aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com");
         }},
    };
    return table;
}

// ---- what cannot pass, and why ----

enum class Outcome {
    // A cell without an entry in kExpected is treated the same way, since the test body looks only
    // for the other two outcomes.
    Works,
    /// A fault of this library that is not mended yet: the cell is skipped without running (it
    /// may hang). Mending the fault means deleting its lines here.
    LibraryFault,
    /// A limit of libssh2 1.10 or of the server: the cell runs and must fail (the limit still
    /// holds), then counts as skipped with the reason.
    Limit,
};

// `row` is matched by its text against Row::name. An entry whose name matches no row has no
// effect, and the cell it was meant for is then expected to pass. `reason` ends up in the skip
// message.
struct Expected {
    const char* row;
    std::optional<Capability> capability;  ///< nullopt: every capability of the row
    Outcome outcome;
    const char* reason;
};

constexpr const char* kNoLogin = "logging in needs a second step the test account cannot pass (no password)";

// Searched from top to bottom, and the first match wins. Capabilities that a row leaves out are
// expected to pass: openssh_PublickeyThenPassword has no line for Connect or KnownHosts because
// those cells finish before any login, and openssh_ForceCommandTrue has none for the forwards
// because they run no command on the server.
const std::vector<Expected> kExpected{
    // Faults of the library.
    // Limits of libssh2 1.10.
    {"openssh_RsaHostKeyOnly", std::nullopt, Outcome::Limit,
     "libssh2 1.10 verifies RSA host keys with SHA-1 signatures only, which OpenSSH 8.8 and later refuse"},
    {"openssh_EtmMacsOnly", std::nullopt, Outcome::Limit, "libssh2 1.10 has no encrypt-then-MAC MACs"},
    {"openssh_AeadCiphersOnly", std::nullopt, Outcome::Limit,
     "libssh2 1.10 has neither AES-GCM nor chacha20-poly1305"},
    // Limits of the servers and the test accounts.
    {"dropbear", Capability::PasswordLogin, Outcome::Limit, "the test account has no password to log in with"},
    {"dropbear", Capability::KeyboardInteractiveLogin, Outcome::Limit, "dropbear offers no keyboard-interactive"},
    {"asyncssh", Capability::RemoteForwardAnyPort, Outcome::Limit,
     "libssh2 1.10 files a port-0 listener under port 0 and drops the connections the server announces for the "
     "port it chose"},
    {"paramiko", Capability::RemoteForward, Outcome::Limit, "the paramiko server offers no remote forwarding"},
    {"paramiko", Capability::RemoteForwardAnyPort, Outcome::Limit, "the paramiko server offers no remote forwarding"},
    {"openssh", Capability::PasswordLogin, Outcome::Limit, "the test sshd offers no password login"},
    {"openssh", Capability::KeyboardInteractiveLogin, Outcome::Limit, "the test sshd offers no keyboard-interactive"},
    {"openssh_ForceCommandTrue", Capability::Execute, Outcome::Limit, "every command is replaced by /bin/true"},
    {"openssh_ForceCommandTrue", Capability::Shell, Outcome::Limit, "the shell is replaced by /bin/true"},
    {"openssh_ForceCommandTrue", Capability::Scp, Outcome::Limit, "scp is replaced by /bin/true"},
    {"openssh_ForceCommandTrue", Capability::SftpOperations, Outcome::Limit,
     "the SFTP subsystem is replaced by /bin/true (the start-up gives up after its bound)"},
    {"openssh_ForceCommandTrue", Capability::SftpLargeTransfer, Outcome::Limit,
     "the SFTP subsystem is replaced by /bin/true (the start-up gives up after its bound)"},
    {"openssh_PublickeyThenPassword", Capability::KeyLogin, Outcome::Limit,
     "the key is a partial success (reported as such); the password the server asks for next is not there"},
    {"openssh_PublickeyThenPassword", Capability::PasswordLogin, Outcome::Limit, kNoLogin},
    {"openssh_PublickeyThenPassword", Capability::AgentLogin, Outcome::Limit, kNoLogin},
    {"openssh_PublickeyThenPassword", Capability::Execute, Outcome::Limit, kNoLogin},
    {"openssh_PublickeyThenPassword", Capability::Shell, Outcome::Limit, kNoLogin},
    {"openssh_PublickeyThenPassword", Capability::Scp, Outcome::Limit, kNoLogin},
    {"openssh_PublickeyThenPassword", Capability::SftpOperations, Outcome::Limit, kNoLogin},
    {"openssh_PublickeyThenPassword", Capability::SftpLargeTransfer, Outcome::Limit, kNoLogin},
    {"openssh_PublickeyThenPassword", Capability::LocalForward, Outcome::Limit, kNoLogin},
    {"openssh_PublickeyThenPassword", Capability::RemoteForward, Outcome::Limit, kNoLogin},
    {"openssh_PublickeyThenPassword", Capability::RemoteForwardAnyPort, Outcome::Limit, kNoLogin},
};

// Gives the entry that applies to a cell, as a pointer into kExpected. For openssh_PermitTTYNo
// with PasswordLogin no entry matches, so the prefix rule asks again for "openssh" and finds "the
// test sshd offers no password login". The recursion stops there, since "openssh" itself lacks the
// "openssh_" prefix.
const Expected* expectedFor(const std::string& row, Capability capability) {
    for (const auto& e : kExpected)
        if (row == e.row && (!e.capability || *e.capability == capability)) return &e;
    // The password and keyboard-interactive rows of sshd configurations are those of "openssh".
    if (row.rfind("openssh_", 0) == 0 &&
        (capability == Capability::PasswordLogin || capability == Capability::KeyboardInteractiveLogin))
        return expectedFor("openssh", capability);
    // Null means that the cell has to pass.
    return nullptr;
}

// ---- the cells ----

double timeBound(Capability capability) {
    // In seconds, for the whole cell. The large transfer gets more because it moves 5 MiB up and
    // then down again.
    return capability == Capability::SftpLargeTransfer ? 90.0 : 30.0;
}

// Returns null once the failed connection is recorded in `run`, so a caller only has to return.
// The session is tracked only after it has connected.
std::shared_ptr<TzSSHSession> connected(const Peer& peer, CellRun& run) {
    auto session = TzSSHSession::create(peer.host, peer.port, peer.user);
    if (!run.check(session->connectWithTimeout(scaledSeconds(10)), "connect")) return nullptr;
    run.track(session);
    // Set after connecting, which has its own bound of 10 scaled seconds; this one is for the
    // operations that follow.
    session->setTimeout(scaledSeconds(20));
    return session;
}

// Builds on connected() and adds the login with the unprotected key. Null again means that the
// failure is already recorded, which is how each cell that needs a login fails on the rows where
// logging in is impossible.
std::shared_ptr<TzSSHSession> loggedIn(const Peer& peer, CellRun& run) {
    auto session = connected(peer, run);
    if (!session) return nullptr;
    if (!run.check(session->authenticateByPublicKey(std::nullopt, peer.key, std::nullopt), "key login"))
        return nullptr;
    return session;
}

// The text `ssh-keygen -l` prints for a "type base64" public key.
std::string keygenFingerprint(const std::string& publicKey, const std::string& hash) {
    TempDir dir("tzssh-interop-key");
    writeFile(dir.file("key.pub"), publicKey + "\n");
    // The line reads "256 SHA256:... comment (ED25519)", so the second word is the fingerprint,
    // still with its "SHA256:" or "MD5:" prefix. Without any output both words stay empty.
    std::istringstream in(runCommand("ssh-keygen -l -E " + hash + " -f " + shellQuote(dir.file("key.pub"))).output);
    std::string bits, print;
    in >> bits >> print;
    return print;
}

// Packs three bytes into the low 24 bits of `v` and writes them as four groups of six, padding a
// short last group with "=". The single byte 'M' (0x4D) gives v = 0x4D0000, then the indexes 19
// and 16, and so "TQ==". There are no line breaks, which lets the result be compared with the key
// field of a public key line.
std::string base64(const char* data, std::size_t size) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        // The cast keeps a byte of 0x80 or more from being sign-extended; where char is signed,
        // the extra one bits would overwrite the first byte already in `v`.
        if (i + 1 < size) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (i + 2 < size) v |= static_cast<unsigned char>(data[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < size ? table[(v >> 6) & 63] : '=';
        out += i + 2 < size ? table[v & 63] : '=';
    }
    return out;
}

// Needs no login: the banner, the host key and the fingerprints are all known once the handshake
// is done.
void connectCell(const Peer& peer, CellRun& run) {
    auto session = connected(peer, run);
    if (!session) return;
    run.check(session->remoteBanner().has_value() && session->remoteBanner()->rfind("SSH-2.0-", 0) == 0,
              "remote banner");
    // The key the server used is one of its host keys; both fingerprints are the ones ssh-keygen prints.
    std::size_t length = 0;
    int type = 0;
    // The blob belongs to the session and is not freed here. It is encoded at once, before the
    // disconnect at the end of the cell. Null becomes an empty text, which matches no "type
    // base64" key.
    const char* blob = libssh2_session_hostkey(session->rawSession(), &length, &type);
    const std::string keyBase64 = blob ? base64(blob, length) : "";
    // The host keys are "type base64" lines; for "ssh-rsa AAAA" the part after the first space is
    // "AAAA". A comment behind the key would break the comparison.
    auto key = std::find_if(peer.hostKeys.begin(), peer.hostKeys.end(),
                            [&](const std::string& k) { return k.substr(k.find(' ') + 1) == keyBase64; });
    // `key` may be dereferenced only inside this branch, because it is the end iterator when
    // nothing matched.
    if (run.check(key != peer.hostKeys.end(), "the host key is one of the server's")) {
        session->setFingerprintHash(HostKeyHashSHA256);
        run.checkEqual(session->fingerprint(HostKeyHashSHA256), keygenFingerprint(*key, "sha256"), "SHA-256 fingerprint");
        // Drops the four characters "MD5:", leaving the bare pairs of digits.
        std::string md5 = keygenFingerprint(*key, "md5").substr(4);
        // ssh-keygen prints lower-case digits while the library's MD5 fingerprint is compared in
        // upper case; the colons are left as they are.
        std::transform(md5.begin(), md5.end(), md5.begin(), [](unsigned char c) { return std::toupper(c); });
        run.checkEqual(session->fingerprint(HostKeyHashMD5), md5, "MD5 fingerprint");
    }
    session->disconnect();
    run.check(!session->isConnected(), "disconnected");
}

// Writes a plain and a hashed entry over one connection, then reads both back with ssh-keygen and
// over a second connection.
void knownHostsCell(const Peer& peer, CellRun& run) {
    TempDir dir("tzssh-interop-kh");
    const std::string plain = dir.file("known_hosts"), hashed = dir.file("known_hosts_hashed");
    {
        auto session = connected(peer, run);
        if (!session) return;
        // The directory is new, so the file does not exist yet. A missing file must count as "not
        // found" and not as an error.
        run.checkEqual(session->knownHostStatusWithFile(plain), KnownHostStatusNotFound, "unknown before");
        run.check(session->addKnownHostName(peer.host, peer.port, plain, std::nullopt), "add");
        // The last argument makes the difference between the two files: nullopt writes the host
        // name in the clear, a string gives the hashed form.
        run.check(session->addKnownHostName(peer.host, peer.port, hashed, "c2FsdHNhbHRzYWx0c2FsdHNhbHQ="),
                  "add hashed");
        session->disconnect();
    }
    // OpenSSH finds both entries, and a new connection matches them.
    const std::string name = "[" + peer.host + "]:" + std::to_string(peer.port);
    // The lookup uses the "[host]:port" form that OpenSSH uses for ports other than 22. ssh-keygen
    // -F exits with 0 only when it finds an entry, and it finds hashed ones by the plain name too.
    for (const auto& file : {plain, hashed})
        run.checkEqual(runCommand("ssh-keygen -F " + shellQuote(name) + " -f " + shellQuote(file)).status, 0,
                       "ssh-keygen -F finds the entry in " + file);
    // A fresh session has only the files to go by, so a match cannot come from anything the first
    // one remembered.
    auto again = connected(peer, run);
    if (!again) return;
    run.checkEqual(again->knownHostStatusWithFile(plain), KnownHostStatusMatch, "match");
    run.checkEqual(again->knownHostStatusWithFile(hashed), KnownHostStatusMatch, "match (hashed)");
    again->disconnect();
}

void keyLoginCell(const Peer& peer, CellRun& run) {
    // As `ssh -i stranger -i mine`: a refused key first, then the protected one.
    auto session = connected(peer, run);
    if (!session) return;
    // On the openssh_MaxAuthTries2 row this refusal uses up one of the two tries, so the login
    // below must succeed without another failed request.
    run.check(!session->authenticateByPublicKey(std::nullopt, peer.strangerKey, std::nullopt), "stranger refused");
    run.check(session->isConnected() && !session->isAuthorized(), "still connected, not logged in");
    // Starts after the refused key, so whatever that refusal logged does not count in the check
    // for errors below.
    LogCapture logs;
    run.check(session->authenticateByPublicKey(std::nullopt, peer.protectedKey, kKeyPassphrase),
              "protected key accepted");
    run.check(session->isAuthorized(), "authorised");
    // A login that succeeds but logs an error on the way still fails the cell, and the label
    // carries the message.
    for (const auto& [level, message] : logs.entries())
        run.check(level != LogFlagError, "no error logged: " + message);
    session->disconnect();
}

void passwordLoginCell(const Peer& peer, CellRun& run) {
    auto session = connected(peer, run);
    if (!session) return;
    // The plain "openssh" row is documented as failing here: the recorded failure is what its
    // Limit entry requires.
    if (!run.check(session->supportsAuthenticationMethod("password"), "password offered")) return;
    // Has to come before the dereferences below. A peer without a password records a failure and
    // stops.
    if (!run.check(peer.password.has_value(), "a password to log in with")) return;
    // The suffix makes the password differ from the right one whatever that is. The right one is
    // then tried on the same connection, so a refusal must not end the session.
    run.check(!session->authenticateByPassword(*peer.password + "-wrong"), "wrong password refused");
    run.check(session->authenticateByPassword(*peer.password), "password accepted");
    run.check(session->isAuthorized(), "authorised");
    session->disconnect();
}

void keyboardInteractiveCell(const Peer& peer, CellRun& run) {
    auto session = connected(peer, run);
    if (!session) return;
    if (!run.check(session->supportsAuthenticationMethod("keyboard-interactive"), "keyboard-interactive offered"))
        return;
    std::vector<std::string> prompts;
    // Each prompt gets the same answer and is kept, so that the check below can tell one prompt
    // from a repeated or an extra one.
    run.check(session->authenticateByKeyboardInteractiveUsingBlock([&](const std::string& prompt) {
        prompts.push_back(prompt);
        return peer.answer;
    }),
              "answer accepted");
    run.checkEqual(prompts.size(), 1u, "one prompt");
    run.check(session->isAuthorized(), "authorised");
    session->disconnect();
}

// The agent holds the stranger's key first, so the login works only if the library goes on to the
// next identity after a refusal. `agent` is declared before the session and so outlives it.
void agentLoginCell(const Peer& peer, CellRun& run) {
    TestAgent agent;
    agent.add(peer.strangerKey);
    agent.add(peer.key);
    auto session = connected(peer, run);
    if (!session) return;
    run.check(session->connectToAgent(), "agent login");
    run.check(session->isAuthorized(), "authorised");
    session->disconnect();
}

void executeCell(const Peer& peer, CellRun& run) {
    auto session = loggedIn(peer, run);
    if (!session) return;
    auto channel = session->channel();
    ErrorInfo error;
    // A non-zero exit is not a failed call: standard output is still returned, and standard error
    // arrives in the description of `error`.
    run.checkEqual(channel->execute("echo out; echo err >&2; exit 5", &error, scaledSeconds(20)), std::string("out\n"), "output");
    run.checkEqual(channel->lastExitStatus(), 5, "exit status");
    run.checkEqual(error.description, std::string("err\n"), "standard error");
    // Runs on the same channel object, which must be usable again after a command. printf adds no
    // newline, so the output is exactly "42".
    run.checkEqual(channel->execute("printf '%s' \"$((6 * 7))\"", nullptr, scaledSeconds(20)), std::string("42"), "second command");
    // The status must be that of the second command, not the 5 left by the first.
    run.checkEqual(channel->lastExitStatus(), 0, "exit status 0");
    session->disconnect();
}

// Collects what the shell sends and lets the cell wait for it. The mutex guards both the text and
// the closed flag, as the callbacks may come from another thread than the one that waits.
class ShellRecorder : public TzSSHChannelDelegate {
public:
    void channelDidReadRawData(TzSSHChannel&, std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        output_.append(data.begin(), data.end());
        changed_.notify_all();
    }
    void channelShellDidClose(TzSSHChannel&) override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // Searches all the output since the start, so a text split over several reads is found, as is
    // one that came before the call. Returns false when the time runs out.
    bool waitFor(const std::string& text, double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return output_.find(text) != std::string::npos; });
    }
    bool waitClosed(double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return closed_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool closed_ = false;
};

void shellCell(const Peer& peer, CellRun& run) {
    auto session = loggedIn(peer, run);
    if (!session) return;
    auto recorder = std::make_shared<ShellRecorder>();
    auto channel = session->channel();
    channel->setDelegate(recorder);
    // Together with the next line this covers openssh_PermitTTYNo, where the server refuses the
    // pseudo-terminal and the shell has to start without one.
    channel->setRequestPty(true);
    channel->setPtyOptional(true);  // as ssh: a refused pseudo-terminal is given up, not the shell
    ErrorInfo error;
    if (!run.check(channel->startShell(&error), "shell started: " + error.description)) {
        session->disconnect();
        return;
    }
    // The sum keeps the terminal's echo from passing for the result: the echoed line holds
    // "shell-$((6 * 7))", and only the executed command prints "shell-42".
    run.check(channel->write("echo shell-$((6 * 7))\n", nullptr, scaledSeconds(10)), "write");
    run.check(recorder->waitFor("shell-42", scaledSeconds(5)), "the command's output");
    run.check(channel->write("exit\n", nullptr, scaledSeconds(10)), "write exit");
    // Waits for the end that "exit" causes before closeShell() is called, so the close seen here
    // is not the cell's own.
    run.check(recorder->waitClosed(scaledSeconds(10)), "the shell ends");
    channel->closeShell();
    session->disconnect();
}

void scpCell(const Peer& peer, CellRun& run) {
    auto session = loggedIn(peer, run);
    if (!session) return;
    TempDir dir("tzssh-interop-scp");
    // 307217 bytes, an odd size, so the last block of a transfer is a partial one.
    const auto data = randomBytes(300 * 1024 + 17, 11);
    writeFile(dir.file("up.bin"), std::string(data.begin(), data.end()));
    const std::string expected = sha256(data.data(), data.size());
    auto channel = session->channel();
    run.check(channel->uploadFile(dir.file("up.bin"), dir.file("remote.bin")), "upload");
    // Reads the remote file straight from the disk, which works because the servers run on this
    // machine. The upload is thus checked without relying on the download.
    run.checkEqual(sha256File(dir.file("remote.bin")), expected, "uploaded bytes");
    run.check(channel->downloadFile(dir.file("remote.bin"), dir.file("down.bin")), "download");
    run.checkEqual(sha256File(dir.file("down.bin")), expected, "downloaded bytes");
    // The connection outlives the transfers.
    run.checkEqual(channel->execute("echo alive", nullptr, scaledSeconds(20)), std::string("alive\n"), "a command afterwards");
    session->disconnect();
}

// One chain in which each step needs the one before: a.bin is written, renamed to b.bin, appended
// to, linked to, listed and removed. An early failure therefore tends to bring later ones with it.
void sftpOperationsCell(const Peer& peer, CellRun& run) {
    auto session = loggedIn(peer, run);
    if (!session) return;
    TempDir base("tzssh-interop-sftp");
    auto sftp = TzSFTP::connectWithSession(session);
    // Where the subsystem is replaced by /bin/true the cell ends here, with the failure its Limit
    // entry requires.
    if (!run.check(sftp->isConnected(), "SFTP connected")) {
        session->disconnect();
        return;
    }
    const std::string dir = base.file("ops"), a = dir + "/a.bin", b = dir + "/b.bin", link = dir + "/link";
    const auto data = randomBytes(5000, 3);
    run.check(sftp->createDirectoryAtPath(dir), "mkdir");
    run.check(sftp->directoryExistsAtPath(dir), "the directory exists");
    run.check(sftp->writeContents(data, a), "write");
    auto info = sftp->infoForFileAtPath(a);
    // Missing information becomes nullopt, which differs from 5000 and so fails the check without
    // a dereference.
    run.checkEqual(info ? info->fileSize() : std::nullopt, std::optional<std::uint64_t>(data.size()), "size");
    run.check(sftp->moveItemAtPath(a, b), "rename");
    run.check(!sftp->fileExistsAtPath(a) && sftp->fileExistsAtPath(b), "renamed");
    run.check(sftp->appendContents(data, b), "append");
    auto contents = sftp->contentsAtPath(b);
    // 5000 bytes written and 5000 appended make 10000; a size of 5000 would mean that the append
    // replaced the contents.
    run.checkEqual(contents ? contents->size() : 0, 2 * data.size(), "read back");
    run.check(sftp->createSymbolicLinkAtPath(link, b), "symlink");
    char target[4096] = {0};
    // readlink() adds no terminator and returns the length, or -1 on failure, which the next check
    // turns into an empty text.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    run.checkEqual(n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string(), b, "the link's target");
    auto listing = sftp->contentsOfDirectoryAtPath(dir);
    std::vector<std::string> names;
    if (listing)
        for (const auto& f : *listing) names.push_back(f.filename());
    // Servers may list a directory in any order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    // An exact match: "." and ".." must not appear, and neither may the old name a.bin.
    run.checkEqual(testing::PrintToString(names), testing::PrintToString(std::vector<std::string>{"b.bin", "link"}),
                   "listing");
    // The link goes first. Removing it must leave b.bin alone, or the second removal fails.
    run.check(sftp->removeFileAtPath(link) && sftp->removeFileAtPath(b), "remove files");
    run.check(sftp->removeDirectoryAtPath(dir), "rmdir");
    run.check(::access(dir.c_str(), F_OK) != 0, "the directory is gone");
    sftp->disconnect();
    session->disconnect();
}

void sftpLargeTransferCell(const Peer& peer, CellRun& run) {
    auto session = loggedIn(peer, run);
    if (!session) return;
    TempDir dir("tzssh-interop-big");
    const auto data = randomBytes(5 * 1024 * 1024, 5);
    writeFile(dir.file("up.bin"), std::string(data.begin(), data.end()));
    const std::string expected = sha256(data.data(), data.size());
    auto sftp = TzSFTP::connectWithSession(session);
    if (!run.check(sftp->isConnected(), "SFTP connected")) {
        session->disconnect();
        return;
    }
    // The 5 MiB file fills this buffer 20 times, and each fill is far larger than dropbear's 24
    // KiB window, so a write that takes only a part of it has to be carried on.
    sftp->setBufferSize(256 * 1024);
    run.check(sftp->writeFileAtPath(dir.file("up.bin"), dir.file("remote.bin")), "upload");
    run.checkEqual(sha256File(dir.file("remote.bin")), expected, "uploaded bytes");
    run.check(sftp->downloadFileAtPath(dir.file("remote.bin"), dir.file("down.bin")), "download");
    run.checkEqual(sha256File(dir.file("down.bin")), expected, "downloaded bytes");
    sftp->disconnect();
    session->disconnect();
}

void localForwardCell(const Peer& peer, CellRun& run) {
    auto session = loggedIn(peer, run);
    if (!session) return;
    TcpTarget target(echo);
    ErrorInfo error;
    // Local port 0 lets the system choose a free one, which localPort() then reports.
    auto forward = TzSSHLocalForward::start(session, std::nullopt, 0, "127.0.0.1", target.port(), &error);
    if (run.check(forward != nullptr, "forward started: " + error.description)) {
        const auto data = randomBytes(256 * 1024, 9);
        const int fd = connectLoopback(forward->localPort());
        bool ok = false;
        // Without a connection `ok` stays false and `back` empty, so the check below fails and
        // exchange() never sees a bad descriptor.
        const auto back = fd >= 0 ? exchange(fd, data, ok, scaledSeconds(20)) : std::vector<std::uint8_t>{};
        if (fd >= 0) ::close(fd);
        run.check(ok && back == data, "the bytes come back through the forward");
        forward->stop();
    }
    session->disconnect();
}

// `port` 0 lets the server choose.
void remoteForwardCell(const Peer& peer, CellRun& run, int port) {
    auto session = loggedIn(peer, run);
    if (!session) return;
    TcpTarget target(echo);
    ErrorInfo error;
    auto forward = TzSSHRemoteForward::start(session, "127.0.0.1", port, "127.0.0.1", target.port(), &error);
    // The && keeps the port check from running on a null forward. A fixed port must be reported
    // unchanged, while for 0 any positive number will do.
    if (run.check(forward != nullptr, "forward started: " + error.description) &&
        run.check(port ? forward->remotePort() == port : forward->remotePort() > 0, "the server's port")) {
        const int fd = connectLoopback(forward->remotePort());
        bool ok = false;
        const auto data = randomBytes(64 * 1024, 4);
        const auto back = fd >= 0 ? exchange(fd, data, ok, scaledSeconds(20)) : std::vector<std::uint8_t>{};
        if (fd >= 0) ::close(fd);
        run.check(ok && back == data, "the bytes come back through the forward");
    }
    // Outside the branch above, because a forward that started but reported the wrong port must be
    // stopped too.
    if (forward) forward->stop();
    session->disconnect();
}

using CellBody = void (*)(const Peer&, CellRun&);

// The test calls the result without a null check, so each capability needs a case here. The two
// remote forwards use lambdas without captures, which convert to the plain function pointer.
CellBody bodyOf(Capability c) {
    switch (c) {
        case Capability::Connect: return connectCell;
        case Capability::KnownHosts: return knownHostsCell;
        case Capability::KeyLogin: return keyLoginCell;
        case Capability::PasswordLogin: return passwordLoginCell;
        case Capability::KeyboardInteractiveLogin: return keyboardInteractiveCell;
        case Capability::AgentLogin: return agentLoginCell;
        case Capability::Execute: return executeCell;
        case Capability::Shell: return shellCell;
        case Capability::Scp: return scpCell;
        case Capability::SftpOperations: return sftpOperationsCell;
        case Capability::SftpLargeTransfer: return sftpLargeTransferCell;
        case Capability::LocalForward: return localForwardCell;
        // The port is picked when the cell runs and not when the matrix is built, which leaves
        // little time for something else to take it.
        case Capability::RemoteForward: return [](const Peer& peer, CellRun& run) {
            remoteForwardCell(peer, run, freeLoopbackPort());
        };
        case Capability::RemoteForwardAnyPort: return [](const Peer& peer, CellRun& run) {
            remoteForwardCell(peer, run, 0);
        };
    }
    return nullptr;
}

// ---- the matrix ----

using CellParam = std::tuple<std::size_t, Capability>;

class Interop : public ::testing::TestWithParam<CellParam> {};

// Puts each line on a new, indented line of its own; an empty list gives an empty text.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "\n  " + line;
    return text;
}

TEST_P(Interop, Cell) {
    const auto& row = rows()[std::get<0>(GetParam())];
    const Capability capability = std::get<1>(GetParam());
    const Expected* expected = expectedFor(row.name, capability);
    // Comes before row.peer(), so a skipped cell neither starts a server nor runs a body that may
    // hang.
    if (expected && expected->outcome == Outcome::LibraryFault) GTEST_SKIP() << "library fault: " << expected->reason;

    // Starts the server if this is its first cell. That happens outside runBounded(), so the start
    // does not use up the cell's time.
    const Peer peer = row.peer();
    CellRun run;
    runBounded(run, timeBound(capability), [&](CellRun& r) { bodyOf(capability)(peer, r); });
    if (expected && expected->outcome == Outcome::Limit) {
        // A limit is itself tested. PasswordLogin on dropbear must record a failure and is then
        // skipped with its reason; if it ever passes, this assertion fails and ends the test
        // before the skip, so an outdated entry cannot go unnoticed.
        ASSERT_TRUE(run.failed()) << "documented as a limit (" << expected->reason
                                  << ") but it works now: update kExpected and docs/interop.md";
        GTEST_SKIP() << "limit: " << expected->reason << "; seen:" << joined(run.failures());
    }
    EXPECT_FALSE(run.failed()) << row.name << " / " << nameOf(capability) << ":" << joined(run.failures())
                               << "\n---- server log ----\n"
                               << peer.log();
}

std::vector<CellParam> allCells() {
    std::vector<CellParam> cells;
    // 12 rows with 14 capabilities each make 168 cells, the documented limits among them, since
    // those are sorted out only when the test runs.
    for (std::size_t r = 0; r < rows().size(); ++r)
        for (int c = 0; c <= static_cast<int>(Capability::RemoteForwardAnyPort); ++c)
            cells.emplace_back(r, static_cast<Capability>(c));
    return cells;
}

// Names each cell after its row and capability, as in Matrix/Interop.Cell/dropbear_Scp, so a
// filter can pick one server or one capability.
INSTANTIATE_TEST_SUITE_P(Matrix, Interop, ::testing::ValuesIn(allCells()), [](const auto& info) {
    return std::string(rows()[std::get<0>(info.param)].name) + "_" + nameOf(std::get<1>(info.param));
});

}  // namespace
