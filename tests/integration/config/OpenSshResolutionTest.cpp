// Differential test: the library's resolution of a host against a configuration text must
// agree with `ssh -G -F file host` on hostname, user, port and the identity files the text gave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <tzssh/TzSSHConfig.h>

#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

struct Resolved {
    std::string hostname;
    std::string user;
    long port = 0;
    std::vector<std::string> identityFiles;
    bool operator==(const Resolved&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Resolved& r) {
    out << "{hostname=" << r.hostname << " user=" << r.user << " port=" << r.port << " identityFiles=(";
    for (std::size_t i = 0; i < r.identityFiles.size(); ++i) out << (i ? ", " : "") << r.identityFiles[i];
    return out << ")}";
}

std::string processHome() { return std::getenv("HOME"); }

// What the library resolves, with ssh's own defaults for what the text does not set.
Resolved libraryResolution(const std::string& text, const std::string& host) {
    Resolved r{host, currentUserName(), 22, {}};
    auto config = TzSSHConfig::initWithString(text);
    EXPECT_TRUE(config);
    if (!config) return r;
    if (auto folded = config->hostConfigForHost(host)) {
        r.hostname = folded->hostname().value_or(host);
        r.user = folded->user().value_or(r.user);
        r.port = folded->port().value_or(22);
        r.identityFiles = folded->identityFiles();
    }
    return r;
}

struct SshResult {
    bool accepted = false;
    Resolved resolved;
    std::vector<std::string> identityFiles;  // as printed
    std::string output;
};

class OpenSshResolution : public ::testing::Test {
protected:
    SshResult ssh(const std::string& text, const std::string& host) {
        const std::string file = dir_.file("config");
        writeFile(file, text, 0600);
        // HOME points into the test folder, so nothing of the real user's ssh setup takes part.
        auto result = runCommand("HOME=" + shellQuote(dir_.path()) + " ssh -G -F " + shellQuote(file) + " -- " +
                                 shellQuote(host));
        SshResult r;
        r.output = result.output;
        r.accepted = result.status == 0;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            std::size_t space = line.find(' ');
            if (space == std::string::npos) continue;
            std::string key = line.substr(0, space), value = line.substr(space + 1);
            if (key == "hostname") r.resolved.hostname = value;
            else if (key == "user") r.resolved.user = value;
            else if (key == "port") r.resolved.port = std::stol(value);
            else if (key == "identityfile") r.identityFiles.push_back(value);
        }
        // ssh prints "~/" unexpanded; the library expands it with the process's home.
        for (const auto& path : r.identityFiles) {
            r.resolved.identityFiles.push_back(path.starts_with("~/") ? processHome() + path.substr(1) : path);
        }
        return r;
    }

    // The identity files ssh lists when a text gives none.
    const std::vector<std::string>& defaultIdentityFiles() {
        if (defaults_.empty()) {
            auto r = ssh("Host unused\n", "a");
            EXPECT_TRUE(r.accepted) << r.output;
            defaults_ = r.identityFiles;
            EXPECT_FALSE(defaults_.empty()) << r.output;
        }
        return defaults_;
    }

    TempDir dir_;
    std::vector<std::string> defaults_;
};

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
    bool sshRefusesFile;
    // The library's result; identity files given here are relative to the home directory.
    std::optional<std::string> hostname;
    std::optional<std::string> user;
    std::optional<long> port;
    const char* why;
};

}  // namespace

TEST_F(OpenSshResolution, LibraryAgreesWithSshOnCommonTexts) {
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
    };
    const auto& defaults = defaultIdentityFiles();
    for (const auto& c : cases) {
        auto theirs = ssh(c.text, c.host);
        ASSERT_TRUE(theirs.accepted) << c.name << "\n" << theirs.output;
        Resolved ours = libraryResolution(c.text, c.host);
        // ssh adds its default keys when the text names none; compare only what the text gave.
        if (ours.identityFiles.empty() && theirs.identityFiles == defaults) theirs.resolved.identityFiles.clear();
        EXPECT_EQ(ours, theirs.resolved) << c.name << "\ntext:\n" << c.text << "host: " << c.host;
    }
}

TEST_F(OpenSshResolution, DeliberateDifferencesFromSsh) {
    const std::string me = currentUserName();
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
        Resolved expected{*c.hostname, *c.user, *c.port, {}};
        EXPECT_EQ(ours, expected) << c.name << " (" << c.why << ")";
        if (c.sshRefusesFile) {
            EXPECT_FALSE(theirs.accepted) << c.name << ": ssh now accepts the text\n" << theirs.output;
        } else {
            ASSERT_TRUE(theirs.accepted) << c.name << "\n" << theirs.output;
            if (theirs.identityFiles == defaultIdentityFiles()) theirs.resolved.identityFiles.clear();
            EXPECT_NE(ours, theirs.resolved) << c.name << ": ssh now reads the text like the library";
        }
    }
}
