#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <tzssh/TzSSHConfig.h>

#include "support/LogCapture.h"
#include "support/TestUtil.h"

using namespace tzssh;
using namespace tzssh::test;

namespace {

using List = std::vector<std::string>;

// HOME points at a folder of the test's own while it lives, so "~/.ssh/" is the test's.
class IncludeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        ::setenv("HOME", home_.path().c_str(), 1);
        ::mkdir(ssh("").c_str(), 0700);
    }
    void TearDown() override {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    std::string ssh(const std::string& name) const { return home_.file(".ssh/" + name); }
    void write(const std::string& path, const std::string& text) {
        std::size_t slash = path.find_last_of('/');
        runCommand("mkdir -p " + shellQuote(path.substr(0, slash)));
        writeFile(path, text);
    }

    static TzSSHConfig read(const std::string& text) {
        auto config = TzSSHConfig::initWithString(text);
        EXPECT_TRUE(config);
        return config.value_or(TzSSHConfig{});
    }
    // The first pattern of each section, in order.
    static List sections(const TzSSHConfig& config) {
        List names;
        for (const auto& record : config.hostConfigs()) names.push_back(record.hostPatterns().front());
        return names;
    }
    static std::optional<std::string> userOf(const TzSSHConfig& config, const std::string& host) {
        auto folded = config.hostConfigForHost(host);
        return folded ? folded->user() : std::nullopt;
    }

    TempDir home_;
    std::optional<std::string> savedHome_;
};

}  // namespace

TEST_F(IncludeTest, PathsGlobsAndMissingFiles) {
    write(ssh("config.d/b"), "Host b\n");
    write(ssh("config.d/a"), "Host a\n");
    write(ssh("config.d/B"), "Host B\n");
    write(ssh("config.d/_c"), "Host _c\n");
    write(ssh("config.d/sub/d"), "Host d\n");
    write(home_.file("elsewhere/one"), "Host one\n");
    write(home_.file("my dir/two"), "Host two\n");
    ASSERT_EQ(::mkfifo(ssh("config.d/fifo").c_str(), 0600), 0);
    LogCapture logs;
    struct Case {
        const char* name;
        std::string text;
        List sections;
    } cases[] = {
        {"relative to ~/.ssh, matches in byte order, folders and a FIFO passed over", "Include config.d/*",
         {"B", "_c", "a", "b"}},
        {"several arguments in their order", "Include config.d/b " + home_.file("elsewhere/one") + " config.d/a",
         {"b", "one", "a"}},
        {"tilde", "Include ~/elsewhere/one", {"one"}},
        {"quoted path with a blank", "Include \"~/my dir/two\"", {"two"}},
        {"glob with ? and brackets", "Include config.d/[ab] config.d/?", {"a", "b", "B", "a", "b"}},
        {"missing files and patterns without matches", "Include /nonexistent/tzssh config.d/none* ~/none", {}},
        {"= and keyword case", "include=config.d/a", {"a"}},
        {"between sections", "Host x\nInclude config.d/a\nHost y", {"x", "a", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(sections(read(c.text)), c.sections) << c.name;
    EXPECT_TRUE(logs.messages().empty()) << logs.dump();
}

// As in ssh, an Include inside a Host section makes the included sections conditional on
// that section, its first lines belong to it, and the section goes on after the Include.
TEST_F(IncludeTest, InsideAHostSection) {
    write(ssh("corp"), "  User corp-user\n  IdentityFile /k-corp\nHost build.*\n  User builder\n  Port 2222\n");
    const auto config = read(
        "Host *.corp\n"
        "  Include corp\n"
        "  Port 2200\n"
        "  IdentityFile /k-after\n"
        "Host *\n"
        "  User anyone\n");
    EXPECT_EQ(sections(config), (List{"*.corp", "build.*", "*.corp", "*"}));

    auto corp = config.hostConfigForHost("a.corp");
    ASSERT_TRUE(corp);
    EXPECT_EQ(corp->user(), "corp-user");
    EXPECT_EQ(corp->port(), 2200);
    EXPECT_EQ(corp->identityFiles(), (List{"/k-corp", "/k-after"}));

    // The included section comes before the lines after the Include: its port wins.
    auto build = config.hostConfigForHost("build.corp");
    ASSERT_TRUE(build);
    EXPECT_EQ(build->user(), "corp-user");
    EXPECT_EQ(build->port(), 2222);
    EXPECT_EQ(build->hostPatterns(), (List{"*.corp", "build.*", "*"}));

    // build.* alone does not take build.org: the section it was included in does not match.
    auto other = config.hostConfigForHost("build.org");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->user(), "anyone");
    EXPECT_EQ(other->port(), std::nullopt);
    EXPECT_EQ(other->hostPatterns(), (List{"*"}));

    // Nested: a file included inside a section of an included file needs both sections.
    write(ssh("outer"), "Host *.corp\n  Include inner\n");
    write(ssh("inner"), "Host db*\n  User dba\n");
    const auto nested = read("Host *.eu.corp\n  Include outer\n");
    EXPECT_EQ(userOf(nested, "db1.eu.corp"), "dba");
    EXPECT_EQ(userOf(nested, "db1.us.corp"), std::nullopt);
    EXPECT_EQ(userOf(nested, "db1"), std::nullopt);

    // Replacing the records forgets what the Include restricted.
    TzSSHConfig replaced = config;
    replaced.setHostConfigs(config.hostConfigs());
    EXPECT_EQ(replaced.hostConfigForHost("build.org")->port(), 2222);
    EXPECT_NE(replaced, config);
}

TEST_F(IncludeTest, MatchSectionsAndTopLevelLines) {
    write(ssh("match"), "Match all\n  User from-match\n");
    write(ssh("hosts"), "  User before-any-host\nHost m\n  User m-user\n");
    write(ssh("late"), "Host late\n  User late-user\n");
    const auto config = read(
        "Include hosts\n"
        "  Port 7\n"
        "Host a\n"
        "  Include match\n"
        "  User a-user\n"
        "Match all\n"
        "  Include late\n");
    // Lines outside any Host section stay ignored, in included files too; a Match in an
    // included file does not end the including section; an Include inside a Match section
    // reads nothing.
    EXPECT_EQ(userOf(config, "m"), "m-user");
    EXPECT_EQ(config.hostConfigForHost("m")->port(), std::nullopt);
    EXPECT_EQ(userOf(config, "a"), "a-user");
    EXPECT_EQ(userOf(config, "late"), std::nullopt);
    EXPECT_EQ(sections(config), (List{"m", "a", "a"}));
}

TEST_F(IncludeTest, RelativePathsOfIncludedFiles) {
    // A string's included files take relative paths from their own folder; a file read with
    // initWithFile (and what it includes) from ~/.ssh/, as ssh reads a user's file.
    write(home_.file("tree/first"), "Include second\n");
    write(home_.file("tree/second"), "Host from-tree\n");
    write(ssh("second"), "Host from-ssh\n");
    write(home_.file("tree/main"), "Include " + home_.file("tree/first") + "\n");
    EXPECT_EQ(sections(read("Include " + home_.file("tree/first"))), (List{"from-tree"}));
    auto file = TzSSHConfig::initWithFile(home_.file("tree/main"));
    ASSERT_TRUE(file);
    EXPECT_EQ(sections(*file), (List{"from-ssh"}));
    write(home_.file("tree/relative"), "Include second\n");
    EXPECT_EQ(sections(*TzSSHConfig::initWithFile(home_.file("tree/relative"))), (List{"from-ssh"}));
}

TEST_F(IncludeTest, DepthCyclesAndUnreadableFilesAreLoggedAndSkipped) {
    // f1 includes f2 ... f17: files down to 16 levels below the text are read, as ssh reads them.
    for (int i = 1; i <= 17; ++i) {
        write(ssh("f" + std::to_string(i)), "Host h" + std::to_string(i) + "\nInclude f" + std::to_string(i + 1) + "\n");
    }
    write(ssh("self"), "Host s\nInclude self\n");
    write(ssh("latin1"), "Host bad\n  User J\xF6rg\n");
    LogCapture logs;
    const auto deep = read("Include f1");
    EXPECT_EQ(deep.hostConfigs().size(), 16u);
    EXPECT_EQ(deep.hostConfigs().back().hostPatterns().front(), "h16");
    const auto cycle = read("Include self\nHost after");
    EXPECT_EQ(sections(cycle), (List{"s", "after"}));
    const auto unreadable = read("Include latin1 f17\nHost after");
    EXPECT_EQ(sections(unreadable), (List{"h17", "after"}));
    EXPECT_TRUE(logs.contains("Configuration file " + ssh("f17") + " not included: more than 16 levels of Include"))
        << logs.dump();
    EXPECT_TRUE(logs.contains("Configuration file " + ssh("self") + " not included: it includes itself")) << logs.dump();
    EXPECT_TRUE(logs.contains("Configuration file " + ssh("latin1") + " not included: it cannot be read as UTF-8 text"))
        << logs.dump();

    // A file that includes itself through initWithFile stops at once too.
    auto file = TzSSHConfig::initWithFile(ssh("self"));
    ASSERT_TRUE(file);
    EXPECT_EQ(sections(*file), (List{"s"}));
}

TEST_F(IncludeTest, BuildingBlocksPassOverInclude) {
    write(ssh("a"), "Host a\n");
    EXPECT_EQ(TzSSHConfig::arrayFromString("Include a\nHost b"), (std::vector<TzSSHHostConfig>{read("Host b").hostConfigs()}));
    std::vector<TzSSHHostConfig> list;
    TzSSHConfig::parseLine("Include a", list);
    EXPECT_TRUE(list.empty());
}
