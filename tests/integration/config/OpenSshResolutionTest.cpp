// Differential test: the library's resolution of a host against a configuration must agree
// with ssh's on hostname, user, port, identity files, proxyjump, identitiesonly,
// userknownhostsfile, stricthostkeychecking, connecttimeout, serveraliveinterval,
// serveralivecountmax and hostkeyalias. `ssh -G -F file host` prints the settings; the
// identity files, which -G prints before expanding them, come from `ssh -v` with a
// ProxyCommand that ends the connection at once.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include <tzssh/TzSSHConfig.h>

#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

using List = std::vector<std::string>;

// The settings as ssh prints them, with ssh's defaults where nothing is set.
struct Resolved {
    std::string hostname;
    std::string user;
    // The initial values of this struct are what ssh reports for an unset option. A field without
    // one, such as hostname or user, has to be filled by defaultsFor or by the parsing of ssh's
    // output.
    long port = 22;
    List identityFiles;
    std::vector<ProxyJumpHop> proxyJump;
    std::string identitiesOnly = "no";
    List userKnownHostsFiles;
    std::string strictHostKeyChecking = "ask";
    // Text and not a number, because ssh prints the word none when no timeout is set and plain
    // seconds otherwise.
    std::string connectTimeout = "none";
    long serverAliveInterval = 0;
    long serverAliveCountMax = 3;
    std::string hostKeyAlias;
    // Compares all fields, so a field added to this struct must be filled both in fromRecord and
    // in sshForFile. If one side leaves it at its default, the cases that set the option fail.
    bool operator==(const Resolved&) const = default;
};

std::ostream& operator<<(std::ostream& out, const List& list) {
    out << "(";
    for (std::size_t i = 0; i < list.size(); ++i) out << (i ? ", " : "") << list[i];
    return out << ")";
}

// GoogleTest finds this operator by argument-dependent lookup and uses it when EXPECT_EQ fails, so
// the message shows both settings field by field. A new field should be printed here too, or a
// mismatch in it would show two records that look the same.
std::ostream& operator<<(std::ostream& out, const Resolved& r) {
    out << "{hostname=" << r.hostname << " user=" << r.user << " port=" << r.port << " identityFiles=" << r.identityFiles
        << " proxyJump=(";
    for (std::size_t i = 0; i < r.proxyJump.size(); ++i) {
        const auto& hop = r.proxyJump[i];
        // A hop without user or port prints with an empty user and port 0, so a plain j2 appears
        // as @j2:0.
        out << (i ? ", " : "") << hop.user.value_or("") << "@" << hop.host << ":" << hop.port.value_or(0);
    }
    return out << ") identitiesOnly=" << r.identitiesOnly << " userKnownHostsFiles=" << r.userKnownHostsFiles
               << " strictHostKeyChecking=" << r.strictHostKeyChecking << " connectTimeout=" << r.connectTimeout
               << " serverAliveInterval=" << r.serverAliveInterval << " serverAliveCountMax=" << r.serverAliveCountMax
               << " hostKeyAlias=" << r.hostKeyAlias << "}";
}

// Reads the variable on each call and keeps no copy, so it follows the change SetUp makes. HOME
// must be set at that moment, since a std::string cannot be built from a null pointer.
std::string processHome() { return std::getenv("HOME"); }

// ssh's own defaults with the library's home.
Resolved defaultsFor(const std::string& host) {
    Resolved r;
    // The name is taken as given, without folding its case. The cases with an upper-case host rely
    // on that: WEB is expected to stay WEB.
    r.hostname = host;
    r.user = currentUserName();
    r.userKnownHostsFiles = {processHome() + "/.ssh/known_hosts", processHome() + "/.ssh/known_hosts2"};
    return r;
}

// The library's resolution in ssh's terms.
Resolved fromRecord(const TzSSHHostConfig& record) {
    // Starts from ssh's defaults so that the optional fields below replace a value just where the
    // record has one. Hostname and port are dereferenced without a check: the record must come
    // from resolvedHostConfig, which receives the host and a default port.
    Resolved r = defaultsFor(*record.hostname());
    r.user = record.user().value_or("");
    r.port = *record.port();
    r.identityFiles = record.identityFiles();
    // A text that proxyJumpHops cannot parse becomes an empty chain here, which compares equal to
    // having no jump at all.
    if (record.proxyJump()) r.proxyJump = TzSSHConfig::proxyJumpHops(*record.proxyJump()).value_or(std::vector<ProxyJumpHop>{});
    if (record.identitiesOnly()) r.identitiesOnly = *record.identitiesOnly() ? "yes" : "no";
    if (record.userKnownHostsFiles()) {
        // A list that is set but empty differs from one that is not set. The empty list stands for
        // the word none, which ssh prints as such, while an unset one keeps the two default files
        // from defaultsFor.
        r.userKnownHostsFiles = record.userKnownHostsFiles()->empty() ? List{"none"} : *record.userKnownHostsFiles();
    }
    if (record.strictHostKeyChecking()) {
        // The record's value is used as an index, so the order of the words must follow the
        // library's numbering: 0 is true, 1 accept-new, 2 false, 3 ask. The words are those ssh -G
        // prints, which is why yes appears as true and both no and off as false.
        static const char* const kWords[] = {"true", "accept-new", "false", "ask"};
        r.strictHostKeyChecking = kWords[*record.strictHostKeyChecking()];
    }
    // The record holds seconds. 1h2m3s is 3600 + 120 + 3, so the text compared with ssh's is 3723.
    // Without a value the field stays at none.
    if (record.connectTimeout()) r.connectTimeout = std::to_string(*record.connectTimeout());
    r.serverAliveInterval = record.serverAliveInterval().value_or(0);
    r.serverAliveCountMax = record.serverAliveCountMax().value_or(3);
    r.hostKeyAlias = record.hostKeyAlias().value_or("");
    return r;
}

Resolved libraryResolution(const std::optional<TzSSHConfig>& config, const std::string& host) {
    // An ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
    // here and the next line returns plain defaults. That keeps the empty optional from being
    // dereferenced and lets the remaining cases run.
    EXPECT_TRUE(config);
    if (!config) return defaultsFor(host);
    // Port 22 and the current user are the fallbacks ssh itself applies, so a text that sets
    // neither gives equal results on both sides.
    return fromRecord(TzSSHConfig::resolvedHostConfig(host, {*config}, 22, currentUserName()));
}

// Parses the text directly, without a file, whereas ssh reads the same text from the file that the
// fixture writes.
Resolved libraryResolution(const std::string& text, const std::string& host) {
    return libraryResolution(TzSSHConfig::initWithString(text), host);
}

// What one question to ssh produced. When accepted is false, resolved holds no more than what
// could be read from the output and must not be compared; output is then the text to show in the
// failure message.
struct SshResult {
    bool accepted = false;
    Resolved resolved;
    List identityFiles;  // as ssh -v lists them, before the home is mapped
    std::string output;
};

// ProxyJump texts reach ssh's proxy command, which expands %h, %p, %r, %n and %% with the
// values ssh resolved.
std::string sshExpandedJump(const std::string& text, const Resolved& r, const std::string& host) {
    // Works in one pass from left to right and does not scan inserted values again. With user bob,
    // hostname real and host a, the text %r@j-%n,x%h:2200 becomes bob@j-a,xreal:2200. The
    // hostname, port and user in r must be final before the call.
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign at the very end has no letter after it and is copied as it stands; the
        // check also keeps the ++i below inside the text.
        if (text[i] != '%' || i + 1 == text.size()) {
            result += text[i];
            continue;
        }
        switch (text[++i]) {
            case 'h': result += r.hostname; break;
            case 'p': result += std::to_string(r.port); break;
            case 'r': result += r.user; break;
            case 'n': result += host; break;
            // Covers %%, which yields one percent sign. For a letter not listed above, the percent
            // sign is dropped and the letter kept.
            default: result += text[i];
        }
    }
    return result;
}

// Asks the installed ssh and the library about the same text under the same home. The ssh method
// writes a text to a file and hands it to sshForFile, which runs ssh and turns its output into a
// Resolved; the tests compare that with libraryResolution. GoogleTest builds a new fixture for
// each test, so the folder and the cached default keys are not shared between tests.
class OpenSshResolution : public ::testing::Test {
protected:
    // The library and ssh see the same home: the test's folder, so nothing of the real user's
    // ssh setup takes part and Include finds the test's ~/.ssh/.
    void SetUp() override {
        // The value is copied into a string before setenv runs, because the pointer from getenv
        // may not survive the change. An unset HOME leaves savedHome_ empty, which tells TearDown
        // to unset the variable again and not to set it to an empty text.
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", dir_.path().c_str(), 1);
        // Without a password entry passwordHome_ stays empty, and mappedHome then returns paths
        // unchanged.
        if (passwd* pw = getpwuid(getuid())) passwordHome_ = pw->pw_dir;
    }
    void TearDown() override {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    // ssh takes "~" and %d of IdentityFile and UserKnownHostsFile from the password database
    // (Include's "~" from $HOME); the test's home stands in for it.
    std::string mappedHome(const std::string& path) const {
        // An empty home has to be caught here: the prefix tested below would then be a single
        // slash, and each absolute path, such as /k2, would be moved into the test's folder.
        if (passwordHome_.empty() || passwordHome_ == "/") return path;
        if (path == passwordHome_) return dir_.path();
        // The slash belongs to the prefix so that a home of /home/al does not claim
        // /home/alice/key. With a home of /home/al, the path /home/al/.ssh/k1 becomes the test's
        // folder followed by /.ssh/k1.
        if (path.starts_with(passwordHome_ + "/")) return dir_.path() + path.substr(passwordHome_.size());
        return path;
    }

    // Runs ssh up to twice on one file. The first run, with -G, tells whether ssh accepts the file
    // and gives the settings; the second, with -v, gives the identity files and takes place only
    // for an accepted file. Paths from both runs pass through mappedHome so that they can be
    // compared with the library's.
    SshResult sshForFile(const std::string& file, const std::string& host) {
        const std::string prefix = "HOME=" + shellQuote(dir_.path()) + " ssh -F " + shellQuote(file);
        // The double dash ends ssh's options, and the quoting keeps the shell from changing the
        // file name or the host.
        auto result = runCommand(prefix + " -G -- " + shellQuote(host));
        SshResult r;
        r.output = result.output;
        r.accepted = result.status == 0;
        r.resolved.userKnownHostsFiles.clear();
        // Kept aside until all lines are read, since expanding its tokens needs the hostname, port
        // and user, which may be printed after it.
        std::string proxyJump;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            std::size_t space = line.find(' ');
            if (space == std::string::npos) continue;
            // Splits at the first blank only, so a value may contain blanks itself: the line "user
            // bob smith" gives the key user and the value "bob smith".
            std::string key = line.substr(0, space), value = line.substr(space + 1);
            if (key == "hostname") r.resolved.hostname = value;
            else if (key == "user") r.resolved.user = value;
            else if (key == "port") r.resolved.port = std::stol(value);
            else if (key == "proxyjump") proxyJump = value;
            else if (key == "identitiesonly") r.resolved.identitiesOnly = value;
            else if (key == "stricthostkeychecking") r.resolved.strictHostKeyChecking = value;
            else if (key == "connecttimeout") r.resolved.connectTimeout = value;
            else if (key == "serveraliveinterval") r.resolved.serverAliveInterval = std::stol(value);
            else if (key == "serveralivecountmax") r.resolved.serverAliveCountMax = std::stol(value);
            else if (key == "hostkeyalias") r.resolved.hostKeyAlias = value;
            else if (key == "userknownhostsfile") {
                // ssh prints the files on one line with blanks between them, so a path that itself
                // contains a blank would be split in two. Known hosts paths in the cases must
                // therefore have none.
                std::istringstream files(value);
                for (std::string path; files >> path;) r.resolved.userKnownHostsFiles.push_back(mappedHome(path));
            }
        }
        // A refused file has no settings to compare, and the second run would fail in the same
        // way.
        if (!r.accepted) return r;
        // ssh's text goes through the library's own parser, as the record's does in fromRecord, so
        // the comparison is between hops and not between spellings.
        if (!proxyJump.empty()) {
            const std::string chain = sshExpandedJump(proxyJump, r.resolved, host);
            auto hops = TzSSHConfig::proxyJumpHops(chain);
            EXPECT_TRUE(hops) << "ssh printed proxyjump " << proxyJump;
            if (hops) r.resolved.proxyJump = *hops;
        }
        // The identity files ssh loads, "-cert" companions left out.
        auto verbose = runCommand(prefix + " -v -o ProxyCommand=false -o BatchMode=yes -- " + shellQuote(host) + " true");
        // Options given with -o take effect before the file is read, so ProxyCommand=false wins
        // over a ProxyJump or ProxyCommand in the text and no host is contacted. BatchMode keeps
        // ssh from asking questions. The run is bound to fail, so its status is not looked at. The
        // debug lines go to stderr, which runCommand's output has to include.
        std::istringstream debug(verbose.output);
        const std::string marker = "debug1: identity file ";
        for (std::string line; std::getline(debug, line);) {
            if (!line.starts_with(marker)) continue;
            // The path lies between the marker and the last " type ". In "debug1: identity file
            // /k2 type -1" the marker takes 22 characters and " type " starts at 25, which leaves
            // the three characters of /k2. Searching from the end keeps a path whole if it
            // contains " type " itself; without that word, the rest of the line is taken.
            std::string path = line.substr(marker.size(), line.rfind(" type ") - marker.size());
            // ssh looks for a certificate beside each key and lists it directly after the key.
            // Comparing with the entry just before drops these companions but keeps a configured
            // key whose own name happens to end in -cert.
            if (!r.identityFiles.empty() && path == r.identityFiles.back() + "-cert") continue;
            r.identityFiles.push_back(path);
        }
        for (const auto& path : r.identityFiles) r.resolved.identityFiles.push_back(mappedHome(path));
        return r;
    }

    // Each call overwrites the same file. The name config also matters to the self-including case
    // of the last test, whose Include line spells out this path, so the two must change together.
    SshResult ssh(const std::string& text, const std::string& host) {
        const std::string file = dir_.file("config");
        writeFile(file, text, 0600);
        return sshForFile(file, host);
    }

    // The identity files ssh lists when a text gives none.
    const List& defaultIdentityFiles() {
        // Asks ssh once per test and keeps the answer. The section named unused does not match the
        // host a, so ssh falls back to its built-in keys. The call goes through the ssh method and
        // therefore overwrites the config file; call it when the current case no longer needs that
        // file.
        if (defaults_.empty()) {
            auto r = ssh("Host unused\n", "a");
            EXPECT_TRUE(r.accepted) << r.output;
            defaults_ = r.resolved.identityFiles;
            EXPECT_FALSE(defaults_.empty()) << r.output;
        }
        return defaults_;
    }

    TempDir dir_;
    // Holds no value when HOME was not set before the test.
    std::optional<std::string> savedHome_;
    std::string passwordHome_;
    List defaults_;
};

// One text and one host on which both sides must agree. All cases run inside one test, so the name
// is what identifies a failing one.
struct Case {
    const char* name;
    std::string text;
    std::string host;
};

// Where the library reads a text differently from OpenSSH on purpose.
struct DifferentCase {
    const char* name;
    std::string text;
    std::string host;
    // Chooses what is asked of ssh. If true, ssh must reject the file; if false, it must accept
    // the file and arrive at settings other than the library's.
    bool sshRefusesFile;
    // The library's result.
    std::optional<std::string> hostname;
    // The test dereferences hostname, user and port without a check, so each case has to give all
    // three, even where the value is just the default.
    std::optional<std::string> user;
    std::optional<long> port;
    const char* why;
};

}  // namespace

TEST_F(OpenSshResolution, LibraryAgreesWithSshOnCommonTexts) {
    // Each text must be one that ssh accepts, or the loop below stops there. Some results to
    // expect: build.corp, matched by *.corp and by its own section, gets user alice from the first
    // together with port 2222 and b.internal from the second; the accumulated identity files are
    // ~/k1, /k2 and /k3, with the home expanded; secret.corp keeps the default user, since a
    // negated pattern that matches outweighs *.corp.
    const Case cases[] = {
        {"alias with every option",
         "Host alpha\n  HostName 127.0.0.1\n  Port 2222\n  User alice\n  IdentityFile /keys/alpha\n", "alpha"},
        {"no section matches", "Host alpha\n  User alice\n", "beta"},
        {"star matches every host", "Host *\n  User u\n", "any.example.org"},
        {"question mark matches one character", "Host a?c\n  User u\n", "abc"},
        {"question mark needs a character", "Host a?c\n  User u\n", "ac"},
        {"suffix wildcard", "Host *.corp\n  Port 2201\n", "build.corp"},
        {"suffix wildcard needs the dot", "Host *.corp\n  Port 2201\n", "corp"},
        {"star in the middle", "Host a*c\n  User u\n", "abbc"},
        {"star in the middle, no match", "Host a*c\n  User u\n", "acb"},
        {"negation inside a list", "Host !secret.corp,*.corp\n  User u\n", "secret.corp"},
        {"negation across arguments", "Host *.corp !secret.corp\n  User u\n", "secret.corp"},
        {"negation across arguments, other host", "Host *.corp !secret.corp\n  User u\n", "a.corp"},
        {"only negated patterns", "Host !a\n  User u\n", "b"},
        {"several matching sections, first value wins",
         "Host *.corp\n  User alice\nHost build.corp\n  User bob\n  Port 2222\n  HostName b.internal\n", "build.corp"},
        {"identity files accumulate without repeats",
         "Host a\n  IdentityFile ~/k1\n  IdentityFile /k2\n  IdentityFile ~/k1\nHost *\n  IdentityFile ~/k1\n"
         "  IdentityFile /k3\n",
         "a"},
        {"quotes", "Host \"alpha\" beta\n  User \"bob smith\"\n  IdentityFile \"~/my key\"\n", "beta"},
        {"tabs", "\tHost\talpha\n\tUser\tbob\t\n\tPort\t2200\n", "alpha"},
        {"CRLF line ends", "Host alpha\r\n  User bob\r\n  Port 2200\r\n", "alpha"},
        {"keyword case", "hOsT alpha\n  HOSTNAME x.example\n  user u\n  PORT 7\n  identityFILE /k\n", "alpha"},
        {"= forms", "Host=alpha\n  Port=2222\n  User = bob\n  HostName =x.example\n  IdentityFile= /k\n", "alpha"},
        {"lowest port", "Host a\n  Port 1\n", "a"},
        {"highest port", "Host a\n  Port 65535\n", "a"},
        {"comment lines", "# Host alpha\nHost beta\n  #User u\n  User v\n", "beta"},
        {"unknown keywords keep the section", "Host a\n  Ciphers aes128-ctr\n  User u\n", "a"},
        {"a trailing comma, then a second argument", "Host a, b\n  User u\n", "b"},
        {"upper-case pattern and host", "Host Z\n  User u\n  HostName z.example\n", "Z"},
        {"mixed-case pattern and host", "Host Web\n  User u\n  HostName w.example\n", "Web"},
        // Quoting and escapes.
        {"quoted text joined to plain text", "Host a\n  User \"al\"ice\n  IdentityFile ~/\"my \"key\n", "a"},
        {"single quotes", "Host 'x y' a\n  User 'bob smith'\n  HostName 'h.example'\n", "a"},
        {"escapes", "Host a\n  User a\\\"b\n  IdentityFile /k\\ 1\n  HostName h\\\\x\n", "a"},
        {"text joined to a closing quote", "Host \"x\"y\n  User \"u\",v\n", "xy"},
        // Match sections.
        {"Match exec false keeps its options away", "Host a\n  User alice\nMatch exec \"false\"\n  User bob\n"
                                                    "  Port 2200\n  IdentityFile /never\n", "a"},
        {"Match that does not match", "Host *\n  Port 2\nMatch host other\n  User bob\nHost a\n  User alice\n", "a"},
        // Tokens.
        {"HostName %h", "Host *.lan\n  HostName %h.example.org\n", "nas.lan"},
        {"HostName %%", "Host a\n  HostName 100%%.example\n", "a"},
        {"IdentityFile tokens", "Host a\n  HostName real\n  User bob\n  Port 2200\n  HostKeyAlias ka\n"
                                "  IdentityFile %d/.ssh/id_%h_%r_%p_%n_%l_%L_%i_%u_%k_%%\n", "a"},
        {"UserKnownHostsFile tokens", "Host a\n  HostName real\n  UserKnownHostsFile ~/kh-%h %d/kh-%n-%p-%r\n", "a"},
        {"ProxyJump tokens", "Host a\n  HostName real\n  User bob\n  ProxyJump %r@j-%n,x%h:2200\n", "a"},
        // The connection keywords.
        {"ProxyJump chain", "Host a\n  ProxyJump me@j1:2200,j2,[10.0.0.1]:22\n", "a"},
        {"ProxyJump ssh:// form", "Host a\n  ProxyJump ssh://me@j1:2200\n", "a"},
        {"ProxyJump none keeps a later one out", "Host a\n  ProxyJump none\nHost *\n  ProxyJump j\n", "a"},
        {"ProxyJump first value of a section", "Host a\n  ProxyJump j1\n  ProxyJump j2\n", "a"},
        {"IdentitiesOnly", "Host a\n  IdentitiesOnly yes\nHost *\n  IdentitiesOnly no\n", "a"},
        {"UserKnownHostsFile list", "Host a\n  UserKnownHostsFile ~/.ssh/kh /etc/kh \"/my-kh\"\n", "a"},
        {"UserKnownHostsFile none", "Host a\n  UserKnownHostsFile none\nHost *\n  UserKnownHostsFile /x\n", "a"},
        {"StrictHostKeyChecking yes", "Host a\n  StrictHostKeyChecking yes\n", "a"},
        {"StrictHostKeyChecking true", "Host a\n  StrictHostKeyChecking true\n", "a"},
        {"StrictHostKeyChecking accept-new", "Host a\n  StrictHostKeyChecking accept-new\n", "a"},
        {"StrictHostKeyChecking no", "Host a\n  StrictHostKeyChecking no\n", "a"},
        {"StrictHostKeyChecking off", "Host a\n  StrictHostKeyChecking off\n", "a"},
        {"StrictHostKeyChecking ask", "Host a\n  StrictHostKeyChecking ask\n  StrictHostKeyChecking no\n", "a"},
        {"ConnectTimeout units", "Host a\n  ConnectTimeout 1h2m3s\n", "a"},
        {"ConnectTimeout none, then a value", "Host a\n  ConnectTimeout none\nHost *\n  ConnectTimeout 9\n", "a"},
        {"ServerAliveInterval and ServerAliveCountMax",
         "Host a\n  ServerAliveInterval 2m\n  ServerAliveCountMax 7\nHost *\n  ServerAliveInterval 1\n"
         "  ServerAliveCountMax 1\n", "a"},
        {"HostKeyAlias", "Host a\n  HostKeyAlias first\n  HostKeyAlias second\n", "a"},
        {"connection keywords across sections, first value wins",
         "Host *.corp\n  StrictHostKeyChecking no\n  ConnectTimeout 5\nHost build.corp\n  StrictHostKeyChecking yes\n"
         "  ConnectTimeout 7\n  HostKeyAlias b\n", "build.corp"},
    };
    // Fetched before the loop because the first call writes its own text to the file the cases
    // use. The reference stays valid, as the list is a member of the fixture.
    const auto& defaults = defaultIdentityFiles();
    for (const auto& c : cases) {
        auto theirs = ssh(c.text, c.host);
        // A refusal ends the test, because there would be nothing to compare. A mismatch in the
        // check below is only recorded, so one run shows all the cases that differ.
        ASSERT_TRUE(theirs.accepted) << c.name << "\n" << theirs.output;
        Resolved ours = libraryResolution(c.text, c.host);
        // ssh adds its default keys when the text names none; compare only what the text gave.
        if (ours.identityFiles.empty() && theirs.resolved.identityFiles == defaults) theirs.resolved.identityFiles.clear();
        EXPECT_EQ(ours, theirs.resolved) << c.name << "\ntext:\n" << c.text << "host: " << c.host;
    }
}

// A configuration tree as people write it: a main file that includes a folder, whose files
// include further files inside a Host section, Match blocks, negation, tokens, quoting and
// jump chains. Every alias resolves as ssh resolves it.
TEST_F(OpenSshResolution, RealisticTreeAgreesForEveryAlias) {
    // This local variable hides the fixture's ssh method for the rest of the test, which is why
    // the loop calls sshForFile. The folder is the .ssh of the test's home, where the relative
    // Include paths below are looked up.
    const std::string ssh = dir_.file(".ssh");
    runCommand("mkdir -p " + shellQuote(ssh + "/config.d") + " " + shellQuote(ssh + "/db.d"));
    // The Include stands first, so values from config.d are found before those of Host * and win
    // over them. pi-1 becomes pi-1.home.example with the jump pi@home-nas, while pi-12 has one
    // character too many for pi-? and gets just the values of Host *. legacy.internal is shut out
    // of the *.internal section by the negation and has a timeout of 90 seconds from its own.
    writeFile(ssh + "/config",
              "# Work machines come from config.d; home machines and the defaults follow.\n"
              "Include config.d/*\n"
              "\n"
              "Host home-nas nas\n"
              "    HostName nas.home.example\n"
              "    User admin\n"
              "    Port 2222\n"
              "    IdentityFile %d/.ssh/id_home\n"
              "    IdentitiesOnly yes\n"
              "\n"
              "Host pi-?\n"
              "    HostName %h.home.example\n"
              "    User pi\n"
              "    ProxyJump %r@home-nas\n"
              "\n"
              "Match exec \"false\"\n"
              "    User nobody\n"
              "    IdentityFile ~/.ssh/id_never\n"
              "\n"
              "Host *.internal !legacy.internal\n"
              "    ProxyJump ops@bastion.example.com:2201,jump2\n"
              "    ServerAliveInterval 30\n"
              "    StrictHostKeyChecking yes\n"
              "\n"
              "Host legacy.internal\n"
              "    HostKeyAlias legacy-box\n"
              "    StrictHostKeyChecking no\n"
              "    UserKnownHostsFile /dev/null\n"
              "    ConnectTimeout 1m30s\n"
              "\n"
              "Host \"media box\" media\n"
              "    User \"al\"ice\n"
              "    HostName 'media.home.example'\n"
              "    IdentityFile \"~/.ssh/id media\"\n"
              "\n"
              "Match host *.never.example\n"
              "    Port 9999\n"
              "\n"
              "Host *\n"
              "    ServerAliveInterval 60\n"
              "    ServerAliveCountMax 5\n"
              "    ConnectTimeout 10\n"
              "    UserKnownHostsFile ~/.ssh/known_hosts ~/.ssh/known_hosts.d/%h\n"
              "    IdentityFile ~/.ssh/id_ed25519\n"
              "    StrictHostKeyChecking accept-new\n",
              0600);
    // The bastion is both an alias of its own and the jump of build. Only the text of a jump chain
    // is compared, so the user and port given here do not show up in the hop of build.
    writeFile(ssh + "/config.d/10-work",
              "Host build build.corp\n"
              "    HostName build.corp.example.com\n"
              "    User ci\n"
              "    IdentityFile ~/.ssh/id_work\n"
              "    ProxyJump bastion.example.com\n"
              "\n"
              "Host bastion.example.com\n"
              "    User ops\n"
              "    Port 2201\n"
              "    IdentityFile ~/.ssh/id_work\n"
              "    ProxyJump none\n",
              0600);
    // The Include sits inside the Host section, so its content counts only for hosts matching
    // db-*. The section goes on after it: ServerAliveCountMax 2 must still reach db-primary and
    // win over the 5 of Host *.
    writeFile(ssh + "/config.d/20-db",
              "Host db-*\n"
              "    HostName %h.db.corp.example.com\n"
              "    User dba\n"
              "    Port 5022\n"
              "    IdentityFile ~/.ssh/id_db_%r\n"
              "    Include db.d/*\n"
              "    ServerAliveCountMax 2\n",
              0600);
    // The first line has no Host of its own and belongs to the including db-* section. db-replica1
    // matches *replica* too but keeps port 5022, which was set before the Include; web-replica
    // does not match db-* and gets nothing from here. ssh takes Match all and the library does
    // not, yet the results agree because the user dba is already set by then.
    writeFile(ssh + "/db.d/replica",
              "    ConnectTimeout 5\n"
              "Host *replica*\n"
              "    StrictHostKeyChecking no\n"
              "    Port 5023\n"
              "Match all\n"
              "    User not-for-the-library\n",
              0600);
    writeFile(ssh + "/config.d/30-jump", "Host jump2\n    HostName 10.1.0.2\n    User jumper\n", 0600);

    // Parsed once and used for all aliases, whereas ssh reads the tree anew for each one.
    const auto config = TzSSHConfig::initWithFile(ssh + "/config");
    ASSERT_TRUE(config);
    // pi-12, web-replica and random.example.org are the near misses and strangers that end up with
    // the Host * section alone.
    for (const char* alias : {"home-nas", "nas", "pi-1", "pi-12", "app.internal", "legacy.internal", "media", "build",
                              "build.corp", "bastion.example.com", "db-primary", "db-replica1", "web-replica", "jump2",
                              "random.example.org"}) {
        auto theirs = sshForFile(ssh + "/config", alias);
        ASSERT_TRUE(theirs.accepted) << alias << "\n" << theirs.output;
        // ssh's default keys need no removal here, because Host * gives each alias at least one
        // identity file.
        EXPECT_EQ(libraryResolution(config, alias), theirs.resolved) << alias;
    }
}

TEST_F(OpenSshResolution, DeliberateDifferencesFromSsh) {
    // The expected user wherever the library takes none from the text, as with an option placed
    // before the first Host.
    const std::string me = currentUserName();
    // The port cases follow from keeping the low 16 bits: 65536 leaves 0, and 99999 - 65536 leaves
    // 34463. 99999999999 is first cut to 2147483647, whose low 16 bits are all ones, hence 65535.
    // Port -1 is ignored, so the default 22 remains, and ==2222 gives 0 because the text left
    // after the first = starts with no digit.
    const DifferentCase cases[] = {
        {"hash inside a Host line", "Host a # b\n  User u\n", "b", false, "b", "u", 22,
         "only a line's first token starts a comment; # and b are patterns"},
        {"two HostName lines in one section", "Host a\n  HostName x\n  HostName y\n", "a", false, "y", me, 22,
         "within a section the last value counts"},
        {"option before the first Host", "User u\nHost a\n", "a", false, "a", me, 22,
         "options before any Host section are ignored"},
        {"a** needs a further character", "Host a**\n  User u\n", "a", false, "a", me, 22,
         "a star followed by a star needs one more host character"},
        {"lone CR is an ordinary character", "Host a\n  User bob\r", "a", false, "a", "bob\r", 22,
         "only LF and CR LF end lines; a lone CR is part of the token"},
        {"comma list inside one Host argument", "Host !secret.corp,*.corp\n  User u\n", "a.corp", false, "a.corp",
         "u", 22, "each Host argument is a comma-separated pattern list; ssh takes it as one pattern"},
        {"comma list matches its first pattern", "Host a,b\n  User u\n", "a", false, "a", "u", 22,
         "each Host argument is a comma-separated pattern list; ssh takes it as one pattern"},
        {"upper-case pattern, lower-case host", "Host Z\n  User u\n", "z", false, "z", "u", 22,
         "patterns and host names match without regard to case; ssh compares them as written"},
        {"upper-case host, lower-case pattern", "Host web\n  User u\n", "WEB", false, "WEB", "u", 22,
         "host names are folded for matching only and kept as given; ssh matches as written and then "
         "lowercases the name"},
        {"upper-case host, section with HostName", "Host web\n  HostName web.example\n", "WEB", false, "web.example",
         me, 22, "host names match without regard to case"},
        {"port 0", "Host a\n  Port 0\n", "a", true, "a", me, 0, "any value 0 to 65535 is stored"},
        {"port 65536", "Host a\n  Port 65536\n", "a", true, "a", me, 0, "the low 16 bits of the value"},
        {"port 99999", "Host a\n  Port 99999\n", "a", true, "a", me, 34463, "the low 16 bits of the value"},
        {"port 99999999999", "Host a\n  Port 99999999999\n", "a", true, "a", me, 65535,
         "the value saturates at 2147483647 first"},
        {"port -1", "Host a\n  Port -1\n", "a", true, "a", me, 22, "a negative port is ignored"},
        {"port 22x", "Host a\n  Port 22x\n", "a", true, "a", me, 22, "digits are read up to the first other character"},
        {"port ==2222", "Host a\n  Port ==2222\n", "a", true, "a", me, 0,
         "after one = the rest is the argument, and it has no leading digits"},
        {"extra arguments", "Host a\n  User bob smith\n", "a", true, "a", "bob", 22,
         "options use their first token and ignore the rest"},
        {"Host without patterns", "Host a\n  User u\nHost\n  User v\n", "a", true, "a", "v", 22,
         "a Host line without patterns opens no section"},
    };
    for (const auto& c : cases) {
        auto theirs = ssh(c.text, c.host);
        Resolved ours = libraryResolution(c.text, c.host);
        // Built from the expected hostname and not from the host asked for, as the two differ
        // where HostName applies. Fields the case does not name keep their defaults, so the check
        // also fails if the library sets something unexpected, such as an identity file.
        Resolved expected = defaultsFor(*c.hostname);
        expected.user = *c.user;
        expected.port = *c.port;
        EXPECT_EQ(ours, expected) << c.name << " (" << c.why << ")";
        // The table claims something about ssh as well, and this part checks it. If another ssh
        // release changes its reading, the case fails here even though the library's result is
        // still the expected one.
        if (c.sshRefusesFile) {
            EXPECT_FALSE(theirs.accepted) << c.name << ": ssh now accepts the text\n" << theirs.output;
        } else {
            ASSERT_TRUE(theirs.accepted) << c.name << "\n" << theirs.output;
            // Without this step the default keys alone would make the two results differ, and the
            // check below would pass even if ssh read the text just as the library does.
            if (theirs.resolved.identityFiles == defaultIdentityFiles()) theirs.resolved.identityFiles.clear();
            EXPECT_NE(ours, theirs.resolved) << c.name << ": ssh now reads the text like the library";
        }
    }
}

// The same for what the library adds beyond the first five keywords.
TEST_F(OpenSshResolution, DeliberateDifferencesOfTheConnectionKeywords) {
    const std::string me = currentUserName();
    // Differs from DifferentCase in how the result is given: these cases touch fields beyond
    // hostname, user and port, so each has a function that edits ssh's defaults. An empty function
    // body, as for Match all, means that the defaults must come out unchanged. Several refused
    // texts set User u after the bad line, to show that the library goes on reading.
    struct Difference {
        const char* name;
        std::string text;
        std::string host;
        bool sshRefusesFile;
        // The library's result: ssh's defaults for the host, then this.
        std::function<void(Resolved&)> library;
        const char* why;
    } cases[] = {
        {"a Match that ssh takes", "Host a\n  User alice\nMatch host a\n  Port 2200\n  StrictHostKeyChecking no\n", "a",
         false, [](Resolved& r) { r.user = "alice"; }, "Match sections are never taken; no Match criteria are evaluated"},
        {"Match all", "Match all\n  ConnectTimeout 3\nHost a\n", "a", false, [](Resolved&) {},
         "Match sections are never taken"},
        {"User tokens", "Host a\n  User %u-ops\n", "a", false, [&](Resolved& r) { r.user = me + "-ops"; },
         "User takes tokens, as OpenSSH does from release 10.0 on; 9.2 keeps them as written"},
        {"HostName tokens beyond %h", "Host a\n  HostName %n-%p.example\n", "a", true,
         [](Resolved& r) { r.hostname = "a-22.example"; }, "HostName takes the tokens of User; ssh takes %h only"},
        {"an unknown token", "Host a\n  HostName %q.example\n  User u\n", "a", true, [](Resolved& r) { r.user = "u"; },
         "a value with an unknown token is logged and ignored; ssh refuses the file"},
        {"ProxyJump after ProxyCommand", "Host a\n  ProxyCommand none\n  ProxyJump j\n", "a", false,
         [](Resolved& r) { r.proxyJump = {{std::nullopt, "j", std::nullopt}}; },
         "ProxyCommand is not read, so it keeps no ProxyJump out"},
        {"a ProxyJump that is no chain", "Host a\n  ProxyJump j:0\n  User u\n", "a", true,
         [](Resolved& r) { r.user = "u"; }, "a malformed value is passed over; ssh refuses the file"},
        {"an unknown StrictHostKeyChecking word", "Host a\n  StrictHostKeyChecking maybe\n  User u\n", "a", true,
         [](Resolved& r) { r.user = "u"; }, "a malformed value is passed over"},
        {"a negative ServerAliveCountMax", "Host a\n  ServerAliveCountMax -1\n  User u\n", "a", true,
         [](Resolved& r) { r.user = "u"; }, "a malformed value is passed over"},
        {"an Include that includes itself", "Include " + dir_.file("config") + "\nHost a\n  User u\n", "a", true,
         [](Resolved& r) { r.user = "u"; }, "a file already being read is not read again (logged); ssh gives up"},
    };
    for (const auto& c : cases) {
        // ssh has to run before the library. It writes the text to the config file, and in the
        // self-including case the library, which is given the text itself, opens that file through
        // the Include line.
        auto theirs = ssh(c.text, c.host);
        // Starts from the host as asked for; a case that expects another hostname sets it in its
        // function, as %n-%p.example does with a-22.example for host a and port 22.
        Resolved expected = defaultsFor(c.host);
        c.library(expected);
        EXPECT_EQ(libraryResolution(c.text, c.host), expected) << c.name << " (" << c.why << ")";
        if (c.sshRefusesFile) {
            EXPECT_FALSE(theirs.accepted) << c.name << ": ssh now accepts the text\n" << theirs.output;
        } else {
            ASSERT_TRUE(theirs.accepted) << c.name << "\n" << theirs.output;
            // Removes ssh's built-in keys, as the table expects no identity files; otherwise they
            // would count as the difference and hide that a case is out of date.
            if (theirs.resolved.identityFiles == defaultIdentityFiles()) theirs.resolved.identityFiles.clear();
            // Compares ssh with the expected result and not with the library's, so this check of
            // the table holds its meaning even when the library's own check above has failed.
            EXPECT_NE(expected, theirs.resolved) << c.name << ": ssh now reads the text like the library";
        }
    }
}
