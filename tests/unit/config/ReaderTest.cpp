/*
 * Checks how ssh-style configuration text becomes an ordered list of section records, from the
 * range of a single token up to whole files. Most tests are tables: expectReads sends a row's text
 * through read, which parses it with initWithString, and compares the result with records put
 * together by section. A rejected value shows up as a field left unset, so the tables tell
 * "ignored" apart from "stored as 0" or "stored as an empty list". The file tests write into a
 * temporary directory, and the last test starts its own binary again, with an environment variable
 * that switches it into a child mode.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>

#include <tzssh/TzSSHConfig.h>

#include "support/LogCapture.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

using List = std::vector<std::string>;
using Records = std::vector<TzSSHHostConfig>;

// Builds an expected record through the same setters the library offers. An argument left out
// stays nullopt or an empty list, so section({"a"}) means a Host section whose options were all
// absent or ignored.
TzSSHHostConfig section(List patterns, std::optional<std::string> hostname = std::nullopt,
                        std::optional<std::string> user = std::nullopt, std::optional<long> port = std::nullopt,
                        List files = {}) {
    TzSSHHostConfig r;
    r.setHostPatterns(std::move(patterns));
    r.setHostname(std::move(hostname));
    r.setUser(std::move(user));
    r.setPort(port);
    r.setIdentityFiles(std::move(files));
    return r;
}

// A text that fails to parse is recorded as a failure here and then yields an empty list, so the
// optional is not dereferenced and the remaining rows of a table still run. A row that expects no
// sections cannot pass by accident this way, because the EXPECT has already failed.
Records read(const std::string& text) {
    auto config = TzSSHConfig::initWithString(text);
    EXPECT_TRUE(config.has_value());
    return config ? config->hostConfigs() : Records{};
}

// HOME has to be set where the tests run, since a std::string cannot be built from a null pointer.
std::string home() { return std::getenv("HOME"); }

// Asks the user database instead of HOME, so it works for accounts other than the current one. An
// unknown user gives an empty string, which the caller has to check. The directory is copied into
// the returned string because getpwnam may reuse its storage on the next lookup.
std::string homeOf(const char* user) {
    passwd* pw = getpwnam(user);
    return pw ? pw->pw_dir : "";
}

// One table row; the name serves only to identify the row in a failure message.
struct ReadCase {
    const char* name;
    std::string text;
    Records expected;
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the ones after it.
void expectReads(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.name << "\ntext: " << c.text;
}

}  // namespace

// Absent text and empty text are different inputs: nullopt gives no configuration at all, while a
// string of length zero gives a valid configuration with zero sections.
TEST(ConfigReader, NullTextGivesNullAndEmptyTextGivesNoSections) {
    EXPECT_EQ(TzSSHConfig::initWithString(std::nullopt), std::nullopt);
    EXPECT_EQ(TzSSHConfig::arrayFromString(std::nullopt), std::nullopt);
    auto empty = TzSSHConfig::initWithString(std::string());
    // Has to be an ASSERT, as the next line dereferences the optional.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->hostConfigs().empty());
}

// Blanks separate tokens and commas do not, so "Host a b,c !d" has three patterns. Quotes are
// taken off and whatever touches them is joined on, which turns "x",y into x,y. An unterminated
// quote ends the scan but keeps the tokens before it: Host a "open b c leaves just a. The
// single-valued options read one token and drop the rest, and an empty or unterminated value
// leaves the field as it was.
TEST(ConfigReader, TokensAndQuotes) {
    expectReads({
        {"several patterns", "Host a b,c !d", {section({"a", "b,c", "!d"})}},
        {"repeated patterns are kept", "Host a a", {section({"a", "a"})}},
        {"a hash after the keyword is an ordinary pattern", "Host a # b", {section({"a", "#", "b"})}},
        {"quoted pattern with a blank", "Host \"my host\" other", {section({"my host", "other"})}},
        {"unterminated quote ends the scan", "Host a \"open b c", {section({"a"})}},
        {"text joined to a closing quote stays in the token", "Host \"x\",y", {section({"x,y"})}},
        {"a quote inside a token opens quoted text", "Host a\"b c\"", {section({"ab c"})}},
        {"empty quoted pattern is dropped", "Host \"\" a \"\"", {section({"a"})}},
        {"quoted keyword", "\"Host\" a\n\"USER\" bob", {section({"a"}, std::nullopt, "bob")}},
        {"options take their first token only",
         "Host a\n User bob smith\n HostName \"x y\" z\n Port 1 2\n IdentityFile /k /j",
         {section({"a"}, "x y", "bob", 1, {"/k"})}},
        {"quoted option value may hold blanks", "Host a\n User \"bob  smith\"", {section({"a"}, std::nullopt, "bob  smith")}},
        {"empty or missing option values are ignored",
         "Host a\n User\n User \"\"\n HostName \"unterminated\n Port\n IdentityFile \"\"",
         {section({"a"})}},
    });
}

// Arguments are split as ssh splits them, so a text ssh reads one way is not read another.
TEST(ConfigReader, ArgumentsSplitAsSshSplitsThem) {
    // Expected result for the rows below, which differ only in the user of section a.
    auto user = [](const char* value) { return Records{section({"a"}, std::nullopt, value)}; };
    // Outside quotes a backslash takes the special meaning from a quote, a backslash or a space;
    // inside double quotes it still does so for a double quote but stays in front of a space.
    // Before another character, or at the end of the line, it is kept as text. C++ escaping comes
    // on top: the literal a\\\\b is a\\b to the parser, which reads it as a\b.
    expectReads({
        {"quoted text joined to plain text", "Host a\n User \"al\"ice", user("alice")},
        {"plain text joined to quoted text with a blank", "Host a\n User al\"i ce\"", user("ali ce")},
        {"single quotes", "Host a\n User 'bob smith'", user("bob smith")},
        {"a single quote inside double quotes", "Host a\n User \"it's\"", user("it's")},
        {"double quotes inside single quotes", "Host a\n User 'say \"hi\"'", user("say \"hi\"")},
        {"escaped double quote", "Host a\n User a\\\"b", user("a\"b")},
        {"escaped single quote", "Host a\n User a\\'b", user("a'b")},
        {"escaped backslash", "Host a\n User a\\\\b", user("a\\b")},
        {"escaped space outside quotes", "Host a\n User a\\ b", user("a b")},
        {"backslash space inside quotes stays", "Host a\n User \"a\\ b\"", user("a\\ b")},
        {"escaped quote inside quotes", "Host a\n User \"a\\\"b\"", user("a\"b")},
        {"any other backslash stands for itself", "Host a\n User a\\xb", user("a\\xb")},
        {"a trailing backslash stands for itself", "Host a\n User ab\\", user("ab\\")},
        {"empty quotes joined to text", "Host a\n User \"\"x", user("x")},
        {"an open single quote ends the patterns", "Host a 'open b", {section({"a"})}},
        {"an escaped quote opens nothing", "Host a \\\"b c", {section({"a", "\"b", "c"})}},
        {"a tab ends an argument", "Host a\tb", {section({"a", "b"})}},
        {"quoted tab", "Host \"a\tb\"", {section({"a\tb"})}},
    });
}

// A Match line starts a section the library never takes: what follows it up to the next Host
// belongs to no Host section.
TEST(ConfigReader, MatchStartsASectionNoHostIsGiven) {
    // Options below a Match line must show up in no expected record, even under "Match all", whose
    // criteria would fit. A Host line without a usable pattern opens nothing, so the Match section
    // stays current and the "User x" and "Port 1" after it are dropped too, instead of falling
    // back to section a.
    expectReads({
        {"options after Match leave the Host section before it",
         "Host a\n User alice\nMatch host b\n User bob\n Port 2200\n IdentityFile /kb",
         {section({"a"}, std::nullopt, "alice")}},
        {"the next Host opens a section again",
         "Host a\nMatch exec \"false\"\n IdentityFile /k\nHost b\n User u",
         {section({"a"}), section({"b"}, std::nullopt, "u")}},
        {"Match before the first Host", "Match all\n User m\nHost a\n Port 7", {section({"a"}, std::nullopt, std::nullopt, 7)}},
        {"keyword case and =", "Host a\nMATCH=all\n User m\nmatch all\n Port 1", {section({"a"})}},
        {"a Host without patterns keeps the Match section", "Host a\nMatch all\nHost\n User x\nHost \"\"\n Port 1",
         {section({"a"})}},
        {"Match without criteria", "Host a\nMatch\n User x", {section({"a"})}},
    });
    // The same rule seen through a lookup: a gets alice but not port 2200, and b finds nothing,
    // because "Match host b" is not evaluated as a section for b.
    auto config = TzSSHConfig::initWithString("Host a\n User alice\nMatch host b\n User bob\n Port 2200\n");
    ASSERT_TRUE(config);
    auto folded = config->hostConfigForHost("a");
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->user(), "alice");
    EXPECT_EQ(folded->port(), std::nullopt);
    EXPECT_EQ(config->hostConfigForHost("b"), std::nullopt);

    // The building blocks keep a pattern-less record for the Match section while a text is
    // read line by line; it matches no host, and the readers drop it at the end.
    Records list;
    // The list links one call to the next, so the lines have to be passed in text order. " User m"
    // must not reach the record of a, which is what the check on list[0] shows.
    for (const char* line : {"Host a", "Match all", " User m"}) TzSSHConfig::parseLine(line, list);
    // Stops the test before list[1] is read if the Match line added no record.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], section({"a"}));
    EXPECT_TRUE(list[1].hostPatterns().empty());
    // The same three lines through a reader give one record, since the pattern-less one is gone by
    // then.
    EXPECT_EQ(TzSSHConfig::arrayFromString("Host a\nMatch all\n User m"), (Records{section({"a"})}));
}

// The keywords after the first five: ssh's value forms, and the first value of a section counts.
TEST(ConfigReader, ConnectionSettings) {
    using Set = std::function<void(TzSSHHostConfig&)>;
    // Turns a setter call into the expected result for one row: section a with just that one
    // setting changed. The small lambdas below wrap it for each keyword, and passing nullopt to
    // them means that the setting must remain unset.
    auto with = [](Set set) {
        TzSSHHostConfig r = section({"a"});
        set(r);
        return Records{r};
    };
    auto jump = [&](std::optional<std::string> v) { return with([=](auto& r) { r.setProxyJump(v); }); };
    // Three outcomes are kept apart: true, false, and nullopt for a word that is not understood. A
    // stored false counts as a first value, so "no" followed by "yes" stays false.
    auto only = [&](std::optional<bool> v) { return with([=](auto& r) { r.setIdentitiesOnly(v); }); };
    // An empty list is a value of its own, the one "none" gives, and it blocks a later line.
    // nullopt would mean that no line had set the files.
    auto files = [&](std::optional<List> v) { return with([=](auto& r) { r.setUserKnownHostsFiles(v); }); };
    auto strict = [&](std::optional<StrictHostKeyChecking> v) { return with([=](auto& r) { r.setStrictHostKeyChecking(v); }); };
    // Times are in seconds: 1h30m5s is 3600 + 1800 + 5 = 5405, and 1W1D is 7 + 1 = 8 days of 86400
    // seconds.
    auto timeout = [&](std::optional<long> v) { return with([=](auto& r) { r.setConnectTimeout(v); }); };
    auto interval = [&](std::optional<long> v) { return with([=](auto& r) { r.setServerAliveInterval(v); }); };
    // A plain number without time units: 1m is refused here, while ServerAliveInterval reads it as
    // 60.
    auto count = [&](std::optional<long> v) { return with([=](auto& r) { r.setServerAliveCountMax(v); }); };
    auto alias = [&](std::optional<std::string> v) { return with([=](auto& r) { r.setHostKeyAlias(v); }); };
    // For these keywords the first accepted value of a section wins, unlike HostName, User and
    // Port, where the last one does. A rejected value does not count as first: ConnectTimeout
    // passes over 10x, -1, m and 2147483648 and then takes 7. "none" differs by keyword: ProxyJump
    // stores it as written and so shuts out a later chain, whereas ConnectTimeout stays open for
    // the 5 on the next line. The limit applies to the sum as well, so 2147483647s1, one second
    // above the largest value, leaves the timeout unset.
    expectReads({
        {"ProxyJump chain", "Host a\n ProxyJump j1,me@j2:2200", jump("j1,me@j2:2200")},
        {"ProxyJump first value wins", "Host a\n ProxyJump x\n ProxyJump y", jump("x")},
        {"ProxyJump none is kept", "Host a\n ProxyJump NONE\n ProxyJump y", jump("NONE")},
        {"ProxyJump that is no chain is ignored", "Host a\n ProxyJump j:0\n ProxyJump a,,b\n ProxyJump @j\n ProxyJump ok",
         jump("ok")},
        {"ProxyJump with tokens", "Host a\n ProxyJump %r@%h:2200", jump("%r@%h:2200")},
        {"IdentitiesOnly yes", "Host a\n IdentitiesOnly yes", only(true)},
        {"IdentitiesOnly TRUE", "Host a\n IdentitiesOnly TRUE", only(true)},
        {"IdentitiesOnly no, then yes", "Host a\n IdentitiesOnly no\n IdentitiesOnly yes", only(false)},
        {"IdentitiesOnly false", "Host a\n IdentitiesOnly false", only(false)},
        {"IdentitiesOnly other words are ignored", "Host a\n IdentitiesOnly maybe\n IdentitiesOnly 1", only(std::nullopt)},
        {"UserKnownHostsFile list", "Host a\n UserKnownHostsFile ~/kh /abs \"x y\"", files(List{home() + "/kh", "/abs", "x y"})},
        {"UserKnownHostsFile none", "Host a\n UserKnownHostsFile none\n UserKnownHostsFile /later", files(List{})},
        {"UserKnownHostsFile none with others is ignored",
         "Host a\n UserKnownHostsFile none /x\n UserKnownHostsFile /x None\n UserKnownHostsFile /ok", files(List{"/ok"})},
        {"UserKnownHostsFile with an open quote or empty entry is ignored",
         "Host a\n UserKnownHostsFile /x \"open\n UserKnownHostsFile /x \"\"\n UserKnownHostsFile /ok", files(List{"/ok"})},
        {"StrictHostKeyChecking yes", "Host a\n StrictHostKeyChecking yes", strict(StrictHostKeyCheckingYes)},
        {"StrictHostKeyChecking true", "Host a\n StrictHostKeyChecking True", strict(StrictHostKeyCheckingYes)},
        {"StrictHostKeyChecking accept-new", "Host a\n StrictHostKeyChecking accept-new", strict(StrictHostKeyCheckingAcceptNew)},
        {"StrictHostKeyChecking no", "Host a\n StrictHostKeyChecking no", strict(StrictHostKeyCheckingNo)},
        {"StrictHostKeyChecking false", "Host a\n StrictHostKeyChecking false", strict(StrictHostKeyCheckingNo)},
        {"StrictHostKeyChecking off", "Host a\n StrictHostKeyChecking OFF", strict(StrictHostKeyCheckingNo)},
        {"StrictHostKeyChecking ask", "Host a\n StrictHostKeyChecking ask\n StrictHostKeyChecking no", strict(StrictHostKeyCheckingAsk)},
        {"StrictHostKeyChecking other words are ignored", "Host a\n StrictHostKeyChecking accept\n StrictHostKeyChecking 1",
         strict(std::nullopt)},
        {"ConnectTimeout seconds", "Host a\n ConnectTimeout 10", timeout(10)},
        {"ConnectTimeout units", "Host a\n ConnectTimeout 1h30m5s", timeout(5405)},
        {"ConnectTimeout upper-case units", "Host a\n ConnectTimeout 1W1D", timeout(8 * 86400)},
        {"ConnectTimeout zero", "Host a\n ConnectTimeout 0", timeout(0)},
        {"ConnectTimeout none leaves it open", "Host a\n ConnectTimeout none\n ConnectTimeout 5", timeout(5)},
        {"ConnectTimeout bad values are ignored",
         "Host a\n ConnectTimeout 10x\n ConnectTimeout -1\n ConnectTimeout m\n ConnectTimeout 2147483648\n ConnectTimeout 7",
         timeout(7)},
        {"ConnectTimeout largest", "Host a\n ConnectTimeout 2147483647", timeout(2147483647)},
        {"ConnectTimeout sum beyond the largest", "Host a\n ConnectTimeout 2147483647s1", timeout(std::nullopt)},
        {"ConnectTimeout first value wins", "Host a\n ConnectTimeout 3\n ConnectTimeout 4", timeout(3)},
        {"ServerAliveInterval", "Host a\n ServerAliveInterval 1m\n ServerAliveInterval 5", interval(60)},
        {"ServerAliveInterval none", "Host a\n ServerAliveInterval none", interval(std::nullopt)},
        {"ServerAliveCountMax", "Host a\n ServerAliveCountMax 5\n ServerAliveCountMax 6", count(5)},
        {"ServerAliveCountMax with plus sign", "Host a\n ServerAliveCountMax +4", count(4)},
        {"ServerAliveCountMax bad values are ignored",
         "Host a\n ServerAliveCountMax -1\n ServerAliveCountMax 5x\n ServerAliveCountMax 1m\n ServerAliveCountMax 0", count(0)},
        {"HostKeyAlias", "Host a\n HostKeyAlias one\n HostKeyAlias two", alias("one")},
        {"keyword case and =", "Host a\n hostkeyalias=x", alias("x")},
        {"before any Host: ignored", "ProxyJump j\nConnectTimeout 3\nHost a", {section({"a"})}},
    });
}

// A repeated HostName, User or Port replaces the earlier one, while IdentityFile lines add up,
// duplicates included. A Host line without a usable pattern is passed over, so the options after
// it land in the section before: in "Host a", "Host", "HostName x" the name x belongs to a. With
// no section before it, those options are dropped.
TEST(ConfigReader, KeywordsCommentsAndSections) {
    expectReads({
        {"keyword case does not matter",
         "hOsT a\n HOSTNAME x\n user u\n PORT 7\n identityFILE /k",
         {section({"a"}, "x", "u", 7, {"/k"})}},
        {"only whole keywords count", "Host a\n hostnames x\n host-name y\n users z\n ports 1",
         {section({"a"})}},
        {"comments", "# Host x\n#Host y\nHost a\n  # User u\n #User v\n\"#\" User w\n User ok",
         {section({"a"}, std::nullopt, "ok")}},
        {"options before the first Host are ignored", "User u\nPort 1\nHost a", {section({"a"})}},
        {"unknown keywords do not end a section", "Host a\n Ciphers aes128-ctr\n SendEnv LANG\n User u",
         {section({"a"}, std::nullopt, "u")}},
        {"last HostName/User/Port of a section wins",
         "Host a\n HostName x\n HostName y\n User u\n User v\n Port 1\n Port 2",
         {section({"a"}, "y", "v", 2)}},
        {"every IdentityFile line adds an entry", "Host a\n IdentityFile /k\n IdentityFile /k",
         {section({"a"}, std::nullopt, std::nullopt, std::nullopt, {"/k", "/k"})}},
        {"Host without a usable pattern keeps the previous section",
         "Host a\nHost\n HostName x\nHost \"\"\n User u\nHost \"open\n Port 3",
         {section({"a"}, "x", "u", 3)}},
        {"Host without a usable pattern before any section", "Host\n HostName x\nHost \"\"\n User u", {}},
        {"sections in text order",
         "Host a\n User u\nHost b\n User v",
         {section({"a"}, std::nullopt, "u"), section({"b"}, std::nullopt, "v")}},
    });
}

// OpenSSH joins a keyword and its argument with one "="; the library reads these the same way.
TEST(ConfigReader, EqualsSignSeparatesKeywordAndArgument) {
    // One "=" at most is consumed between keyword and argument. Port==2222 therefore has the
    // argument =2222, which does not start with a digit and reads as 0, and "User = = bob" has "="
    // as its first token. After a quoted keyword the "=" is no separator but the argument itself,
    // so "Port" = 2222 gives 0 as well.
    expectReads({
        {"no blanks", "Host a\n Port=2222", {section({"a"}, std::nullopt, std::nullopt, 2222)}},
        {"blanks on both sides", "Host a\n Port = 2222", {section({"a"}, std::nullopt, std::nullopt, 2222)}},
        {"blank before", "Host a\n Port =2222", {section({"a"}, std::nullopt, std::nullopt, 2222)}},
        {"blank after", "Host a\n Port= 2222", {section({"a"}, std::nullopt, std::nullopt, 2222)}},
        {"tabs", "Host a\n Port\t=\t2222", {section({"a"}, std::nullopt, std::nullopt, 2222)}},
        {"other keywords", "Host=alpha beta\n HostName=x.example\n User = bob\n IdentityFile= /k",
         {section({"alpha", "beta"}, "x.example", "bob", std::nullopt, {"/k"})}},
        {"only one = is a separator", "Host a\n Port==2222\n User = = bob",
         {section({"a"}, std::nullopt, "=", 0)}},
        {"= inside the argument stays", "Host a\n User=bob=x", {section({"a"}, std::nullopt, "bob=x")}},
        {"a quoted keyword takes no =", "Host a\n \"Port\" = 2222", {section({"a"}, std::nullopt, std::nullopt, 0)}},
        {"no keyword before =", "Host a\n =User bob\n = User carl", {section({"a"})}},
    });
}

// The leading decimal number counts and the text after it is ignored, so 22x is 22, 0x10 is 0 and
// abc is 0. The results for large numbers fit a value first held at 2147483647 and then cut to its
// low 16 bits: 70000 - 65536 = 4464, 65536 gives 0, and anything at or above the limit gives
// 65535. 4294967318 shows that order, since its own low 16 bits would be 22. Numbers below zero
// are ignored.
TEST(ConfigReader, PortValues) {
    struct Case {
        const char* token;
        // nullopt stands for an ignored value; 0 is a port that was really stored.
        std::optional<long> port;
    } cases[] = {
        {"22", 22}, {"22x", 22}, {"abc", 0}, {"70000", 4464}, {"65536", 0}, {"65535", 65535},
        {"99999999999", 65535}, {"-1", std::nullopt}, {"-99999999999", std::nullopt}, {"+7", 7},
        {"-0", 0}, {"0", 0}, {"0x10", 0}, {"007", 7}, {"2147483648", 65535}, {"\" 42\"", 42},
        {"\"\xC2\xA0" "42\"", 42}, {"4294967318", 65535},
    };
    for (const auto& c : cases) {
        // The token is pasted in as it stands, so quotes in a row reach the parser. That is how a
        // leading blank or no-break space gets into the value, where it is skipped before the
        // digits.
        EXPECT_EQ(read(std::string("Host a\n Port ") + c.token), (Records{section({"a"}, std::nullopt, std::nullopt, c.port)}))
            << "Port " << c.token;
    }
    // An ignored value leaves the earlier one.
    EXPECT_EQ(read("Host a\n Port 5\n Port -1"), (Records{section({"a"}, std::nullopt, std::nullopt, 5)}));
}

// Lines end at LF, and a single CR right before it goes with it; a CR elsewhere is ordinary text,
// so "u\r\r\n" leaves u\r. Unicode space separators are trimmed at both ends of a line but do not
// split tokens inside it. Vertical tab and form feed are neither trimmed nor blanks, which makes
// "\fUser" an unknown keyword and leaves the user unset.
TEST(ConfigReader, LineEndsBlanksAndTrimming) {
    // Some literals are split in two, as in "\xA0" "b", because a hex escape runs on through every
    // hex digit that follows and would swallow the b.
    expectReads({
        {"CRLF reads like LF", "Host a\r\n User u\r\n Port 2\r\n", {section({"a"}, std::nullopt, "u", 2)}},
        {"lone CRs make one line with CRs inside tokens", "Host a\r User u\r",
         {section({"a\r", "User", "u\r"})}},
        {"CR before CRLF stays", "Host a\n User u\r\r\n", {section({"a"}, std::nullopt, "u\r")}},
        {"leading and trailing blanks, tabs between tokens", "\t  Host\ta \t b\t \n\t User\tbob  \n",
         {section({"a", "b"}, std::nullopt, "bob")}},
        {"Unicode space separators are trimmed",
         "\xC2\xA0\xE3\x80\x80Host a\xE2\x80\x83\n\xE2\x80\xAFUser u\xE1\x9A\x80\xE2\x80\x8A\xE2\x81\x9F",
         {section({"a"}, std::nullopt, "u")}},
        {"a space separator inside a line does not separate", "Host a\xC2\xA0" "b",
         {section({"a\xC2\xA0" "b"})}},
        {"vertical tab and form feed are not trimmed", "Host a\v\n\fUser u", {section({"a\v"})}},
        {"zero-width space is no space separator", "Host a\xE2\x80\x8B", {section({"a\xE2\x80\x8B"})}},
    });
}

// Only a tilde in first position is expanded; later ones, as in keys/~a, are plain text. Quotes do
// not prevent it, unlike in a shell. ~root is looked up in the user database, and a name not found
// there leaves the path as written.
TEST(ConfigReader, IdentityFilesExpandALeadingTilde) {
    const std::string rootHome = homeOf("root");
    // With an empty home the expected path for ~root/k would shrink to /k, so the test stops here
    // instead of comparing against it.
    ASSERT_FALSE(rootHome.empty());
    struct Case {
        const char* token;
        std::string path;
    } cases[] = {
        {"~/keys/a", home() + "/keys/a"},
        {"~", home()},
        {"\"~/my key\"", home() + "/my key"},
        {"~root/k", rootHome + "/k"},
        {"~no-such-user-tzssh/k", "~no-such-user-tzssh/k"},
        {"/abs/~/k", "/abs/~/k"},
        {"keys/~a", "keys/~a"},
        {"relative/key", "relative/key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(std::string("Host a\n IdentityFile ") + c.token),
                  (Records{section({"a"}, std::nullopt, std::nullopt, std::nullopt, {c.path})}))
            << "IdentityFile " << c.token;
    }
}

// A Range is a location and a length. For quoted text it covers the inside without the quotes, and
// the suffix begins after the closing quote: "a b" c gives {1, 3} and " c". A range can only
// describe one stretch of the text, so "x",y stops at x with ,y as the suffix, where a Host line
// would join both parts.
TEST(ConfigReader, TokenRanges) {
    using Range = TzSSHConfig::Range;
    EXPECT_EQ(TzSSHConfig::blanksCharacterSet(), " \t");
    struct Case {
        std::string text;
        // nullopt means there is no token, as in blank or unterminated text. That is not the same
        // as {1, 0}, the token found in an empty pair of quotes.
        std::optional<Range> range;
        std::string suffix;  // what the out-slot holds afterwards ("keep" when untouched)
    } cases[] = {
        {"", std::nullopt, "keep"},
        {" \t ", std::nullopt, "keep"},
        {"abc def", Range{0, 3}, " def"},
        {"  abc", Range{2, 3}, ""},
        {"\ta\tb", Range{1, 1}, "\tb"},
        {"\"a b\" c", Range{1, 3}, " c"},
        {"\"\"", Range{1, 0}, ""},
        {"\"x\",y", Range{1, 1}, ",y"},
        {" \"open", std::nullopt, "keep"},
        {"a\"b c", Range{0, 3}, " c"},
    };
    for (const auto& c : cases) {
        // Set afresh for each row, so that finding "keep" afterwards shows the call wrote nothing
        // to the slot.
        std::string suffix = "keep";
        EXPECT_EQ(TzSSHConfig::rangeOfFirstTokenInString(c.text, &suffix), c.range) << c.text;
        EXPECT_EQ(suffix, c.suffix) << c.text;
        // The out-slot may be null and has no influence on the range.
        EXPECT_EQ(TzSSHConfig::rangeOfFirstTokenInString(c.text, nullptr), c.range) << c.text;
    }
    // The second argument is the location of the opening quote. The next quote closes the range,
    // so the third one in this text plays no part.
    EXPECT_EQ(TzSSHConfig::rangeOfQuotedSubstringInString("a\"bc\"d\"", 1), (Range{2, 2}));
    EXPECT_EQ(TzSSHConfig::rangeOfQuotedSubstringInString("a\"bc", 1), std::nullopt);
    EXPECT_EQ(TzSSHConfig::rangeOfQuotedSubstringInString("\"", 0), std::nullopt);
    // A location beyond the end is answered with nullopt, just like a missing closing quote.
    EXPECT_EQ(TzSSHConfig::rangeOfQuotedSubstringInString("ab", 5), std::nullopt);
    EXPECT_EQ(TzSSHConfig::rangeInStringFromLocationUntilBlankOrEnd("ab cd", 3), (Range{3, 2}));
    // Starting on a blank gives an empty range at that place rather than moving on to the next
    // word.
    EXPECT_EQ(TzSSHConfig::rangeInStringFromLocationUntilBlankOrEnd("ab cd", 2), (Range{2, 0}));
    EXPECT_EQ(TzSSHConfig::rangeInStringFromLocationUntilBlankOrEnd("ab\tcd", 0), (Range{0, 2}));
    // The location may equal the length of the text; the range is then empty.
    EXPECT_EQ(TzSSHConfig::rangeInStringFromLocationUntilBlankOrEnd("abc", 3), (Range{3, 0}));
}

// A byte order mark at the start is dropped. Bytes that are not valid UTF-8 void the whole file,
// not just their line: \xF6 cannot stand before an r, and \xE2\x82 lacks its third byte. An empty
// file is a valid configuration.
TEST(ConfigReader, FilesReadAsUtf8OrGiveNull) {
    TempDir dir;
    const std::string text = "Host a\n User u\n";
    writeFile(dir.file("plain"), text);
    writeFile(dir.file("bom"), "\xEF\xBB\xBF" + text);
    writeFile(dir.file("latin1"), "Host a\n User J\xF6rg\n");
    writeFile(dir.file("truncated"), "Host a\n User \xE2\x82");
    writeFile(dir.file("empty"), "");
    // The length of 17 is given because a string built from the bare literal would end at the NUL.
    // If the text changes, the count has to change with it.
    writeFile(dir.file("nul"), std::string("Host a\0b\n User u\n", 17));

    const Records expected{section({"a"}, std::nullopt, "u")};
    for (const char* name : {"plain", "bom"}) {
        auto config = TzSSHConfig::initWithFile(dir.file(name));
        ASSERT_TRUE(config) << name;
        EXPECT_EQ(config->hostConfigs(), expected) << name;
        // Both entry points have to give equal results, here for readable files and further down
        // for failing ones.
        EXPECT_EQ(TzSSHConfig::configFromFile(dir.file(name)), config) << name;
    }
    auto empty = TzSSHConfig::initWithFile(dir.file("empty"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->hostConfigs().empty());
    auto nul = TzSSHConfig::initWithFile(dir.file("nul"));
    ASSERT_TRUE(nul);
    // The NUL is an ordinary character of the pattern, hence the explicit length of 3 here as
    // well.
    EXPECT_EQ(nul->hostConfigs(), (Records{section({std::string("a\0b", 3)}, std::nullopt, "u")}));

    // The last path is the directory itself: it exists, yet gives nullopt just like the missing
    // file.
    for (const std::string& path : {dir.file("latin1"), dir.file("truncated"), dir.file("missing"), dir.path()}) {
        EXPECT_EQ(TzSSHConfig::initWithFile(path), std::nullopt) << path;
        EXPECT_EQ(TzSSHConfig::configFromFile(path), std::nullopt) << path;
    }
}

TEST(ConfigReader, ReadingAndMatchingLogNothing) {
    // Has to exist before the first call below, so that messages from parsing count as well.
    LogCapture logs;
    // Packs several oddities into one text: an option before the first Host, an open quote, a port
    // without digits, an unknown keyword and a Host without patterns. The lookup and the missing
    // file after it have to stay silent too.
    auto config = TzSSHConfig::initWithString("User x\nHost a \"open\n Port abc\n Bogus 1\nHost\n IdentityFile ~/k\n");
    ASSERT_TRUE(config);
    (void)config->hostConfigForHost("a");
    (void)TzSSHConfig::initWithFile("/nonexistent/tzssh/config");
    EXPECT_TRUE(logs.messages().empty()) << logs.dump();
}

// A FIFO would block the read until someone writes, /dev/zero never ends: neither is read.
// /dev/null is the empty file it always was.
TEST(ConfigReader, FilesThatNeverEndGiveNullAtOnce) {
    // Child mode. The end of this test starts the same binary again with the variable naming the
    // path to read, and that process ends inside this branch. Exit code 0 means the read gave
    // nullopt; an escaping exception would not get as far as that exit.
    if (const char* child = std::getenv("TZSSH_CONFIG_LIMIT_CHILD")) {
        // The documented promise holds where memory is short: no std::bad_alloc escapes.
        rlimit limit{2ull << 30, 2ull << 30};
        // The limit of 2 GiB must be in force before the read begins. It binds this child process
        // only, so the parent and its other tests keep their memory.
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
        // Leaves the process at once; going on would run the body below and start yet another
        // child.
        std::exit(TzSSHConfig::initWithFile(child) ? 1 : 0);
    }
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    // No writer opens this FIFO, so an ordinary open for reading would wait forever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        // Reads on a second thread so that this one can give up waiting. std::launch::async is
        // needed: a deferred task would not start during wait_for, which would then not report
        // ready. The future named read hides the helper function of that name inside the loop.
        auto read = std::async(std::launch::async, [&] { return TzSSHConfig::initWithFile(path); });
        if (read.wait_for(std::chrono::duration<double>(scaledSeconds(5))) != std::future_status::ready) {
            ADD_FAILURE() << "still reading";
            // Frees a reader stuck on the FIFO: opening the write end lets its open return, and
            // closing it again gives end of file. O_NONBLOCK makes this open fail when there is no
            // reader, instead of blocking this thread too.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            // The destructor of a future from std::async waits for its thread, so leaving the loop
            // with a stuck reader would hang the test run. std::_Exit ends the process without
            // running destructors.
            if (read.wait_for(std::chrono::duration<double>(scaledSeconds(5))) != std::future_status::ready) std::_Exit(1);
        }
        EXPECT_EQ(read.get(), std::nullopt);
    }
    auto null = TzSSHConfig::initWithFile("/dev/null");
    ASSERT_TRUE(null);
    EXPECT_TRUE(null->hostConfigs().empty());

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Leaves out just the child run under the memory limit; the checks above have been made by
    // this point.
    GTEST_SKIP() << "a sanitizer needs more address space than the limit";
#else
    char self[4096] = {0};
    // readlink does not terminate the string. Passing one byte less than the buffer holds keeps
    // the final zero from the initializer in place.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The filter confines the child to this one test, and timeout ends it after 60 seconds should
    // the read not return.
    auto result = runCommand("TZSSH_CONFIG_LIMIT_CHILD=/dev/zero timeout 60 " + shellQuote(self) +
                             " --gtest_filter=ConfigReader.FilesThatNeverEndGiveNullAtOnce 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
#endif
}
