#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <tzssh/TzSSHConfig.h>

#include "support/LogCapture.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

using List = std::vector<std::string>;
using Records = std::vector<TzSSHHostConfig>;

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

Records read(const std::string& text) {
    auto config = TzSSHConfig::initWithString(text);
    EXPECT_TRUE(config.has_value());
    return config ? config->hostConfigs() : Records{};
}

std::string home() { return std::getenv("HOME"); }

std::string homeOf(const char* user) {
    passwd* pw = getpwnam(user);
    return pw ? pw->pw_dir : "";
}

struct ReadCase {
    const char* name;
    std::string text;
    Records expected;
};

void expectReads(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.name << "\ntext: " << c.text;
}

}  // namespace

TEST(ConfigReader, NullTextGivesNullAndEmptyTextGivesNoSections) {
    EXPECT_EQ(TzSSHConfig::initWithString(std::nullopt), std::nullopt);
    EXPECT_EQ(TzSSHConfig::arrayFromString(std::nullopt), std::nullopt);
    auto empty = TzSSHConfig::initWithString(std::string());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->hostConfigs().empty());
}

TEST(ConfigReader, TokensAndQuotes) {
    expectReads({
        {"several patterns", "Host a b,c !d", {section({"a", "b,c", "!d"})}},
        {"repeated patterns are kept", "Host a a", {section({"a", "a"})}},
        {"a hash after the keyword is an ordinary pattern", "Host a # b", {section({"a", "#", "b"})}},
        {"quoted pattern with a blank", "Host \"my host\" other", {section({"my host", "other"})}},
        {"unterminated quote ends the scan", "Host a \"open b c", {section({"a"})}},
        {"text after a closing quote starts the next token", "Host \"x\",y", {section({"x", ",y"})}},
        {"quote inside a token is ordinary", "Host a\"b c\"", {section({"a\"b", "c\""})}},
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
        {"unknown keywords do not end a section", "Host a\n Ciphers aes128-ctr\n Match all\n User u",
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

TEST(ConfigReader, PortValues) {
    struct Case {
        const char* token;
        std::optional<long> port;
    } cases[] = {
        {"22", 22}, {"22x", 22}, {"abc", 0}, {"70000", 4464}, {"65536", 0}, {"65535", 65535},
        {"99999999999", 65535}, {"-1", std::nullopt}, {"-99999999999", std::nullopt}, {"+7", 7},
        {"-0", 0}, {"0", 0}, {"0x10", 0}, {"007", 7}, {"2147483648", 65535}, {"\" 42\"", 42},
        {"\"\xC2\xA0" "42\"", 42}, {"4294967318", 65535},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(std::string("Host a\n Port ") + c.token), (Records{section({"a"}, std::nullopt, std::nullopt, c.port)}))
            << "Port " << c.token;
    }
    // An ignored value leaves the earlier one.
    EXPECT_EQ(read("Host a\n Port 5\n Port -1"), (Records{section({"a"}, std::nullopt, std::nullopt, 5)}));
}

TEST(ConfigReader, LineEndsBlanksAndTrimming) {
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

TEST(ConfigReader, IdentityFilesExpandALeadingTilde) {
    const std::string rootHome = homeOf("root");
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

TEST(ConfigReader, TokenRanges) {
    using Range = TzSSHConfig::Range;
    EXPECT_EQ(TzSSHConfig::blanksCharacterSet(), " \t");
    struct Case {
        std::string text;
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
        std::string suffix = "keep";
        EXPECT_EQ(TzSSHConfig::rangeOfFirstTokenInString(c.text, &suffix), c.range) << c.text;
        EXPECT_EQ(suffix, c.suffix) << c.text;
        EXPECT_EQ(TzSSHConfig::rangeOfFirstTokenInString(c.text, nullptr), c.range) << c.text;
    }
    EXPECT_EQ(TzSSHConfig::rangeOfQuotedSubstringInString("a\"bc\"d\"", 1), (Range{2, 2}));
    EXPECT_EQ(TzSSHConfig::rangeOfQuotedSubstringInString("a\"bc", 1), std::nullopt);
    EXPECT_EQ(TzSSHConfig::rangeOfQuotedSubstringInString("\"", 0), std::nullopt);
    EXPECT_EQ(TzSSHConfig::rangeOfQuotedSubstringInString("ab", 5), std::nullopt);
    EXPECT_EQ(TzSSHConfig::rangeInStringFromLocationUntilBlankOrEnd("ab cd", 3), (Range{3, 2}));
    EXPECT_EQ(TzSSHConfig::rangeInStringFromLocationUntilBlankOrEnd("ab cd", 2), (Range{2, 0}));
    EXPECT_EQ(TzSSHConfig::rangeInStringFromLocationUntilBlankOrEnd("ab\tcd", 0), (Range{0, 2}));
    EXPECT_EQ(TzSSHConfig::rangeInStringFromLocationUntilBlankOrEnd("abc", 3), (Range{3, 0}));
}

TEST(ConfigReader, FilesReadAsUtf8OrGiveNull) {
    TempDir dir;
    const std::string text = "Host a\n User u\n";
    writeFile(dir.file("plain"), text);
    writeFile(dir.file("bom"), "\xEF\xBB\xBF" + text);
    writeFile(dir.file("latin1"), "Host a\n User J\xF6rg\n");
    writeFile(dir.file("truncated"), "Host a\n User \xE2\x82");
    writeFile(dir.file("empty"), "");
    writeFile(dir.file("nul"), std::string("Host a\0b\n User u\n", 17));

    const Records expected{section({"a"}, std::nullopt, "u")};
    for (const char* name : {"plain", "bom"}) {
        auto config = TzSSHConfig::initWithFile(dir.file(name));
        ASSERT_TRUE(config) << name;
        EXPECT_EQ(config->hostConfigs(), expected) << name;
        EXPECT_EQ(TzSSHConfig::configFromFile(dir.file(name)), config) << name;
    }
    auto empty = TzSSHConfig::initWithFile(dir.file("empty"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->hostConfigs().empty());
    auto nul = TzSSHConfig::initWithFile(dir.file("nul"));
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->hostConfigs(), (Records{section({std::string("a\0b", 3)}, std::nullopt, "u")}));

    for (const std::string& path : {dir.file("latin1"), dir.file("truncated"), dir.file("missing"), dir.path()}) {
        EXPECT_EQ(TzSSHConfig::initWithFile(path), std::nullopt) << path;
        EXPECT_EQ(TzSSHConfig::configFromFile(path), std::nullopt) << path;
    }
}

TEST(ConfigReader, ReadingAndMatchingLogNothing) {
    LogCapture logs;
    auto config = TzSSHConfig::initWithString("User x\nHost a \"open\n Port abc\n Bogus 1\nHost\n IdentityFile ~/k\n");
    ASSERT_TRUE(config);
    (void)config->hostConfigForHost("a");
    (void)TzSSHConfig::initWithFile("/nonexistent/tzssh/config");
    EXPECT_TRUE(logs.messages().empty()) << logs.dump();
}
