#include <gtest/gtest.h>

#include <tzssh/TzSSHConfig.h>
#include <tzssh/TzSSHHostConfig.h>
#include <tzssh/TzSSHSession.h>

using namespace tzssh;

namespace {

using List = std::vector<std::string>;

TzSSHConfig configOf(const std::string& text) {
    auto config = TzSSHConfig::initWithString(text);
    EXPECT_TRUE(config);
    return config.value_or(TzSSHConfig{});
}

TzSSHHostConfig record(List patterns, std::optional<std::string> hostname, std::optional<std::string> user,
                       std::optional<long> port, List files) {
    TzSSHHostConfig r;
    r.setHostPatterns(std::move(patterns));
    r.setHostname(std::move(hostname));
    r.setUser(std::move(user));
    r.setPort(port);
    r.setIdentityFiles(std::move(files));
    return r;
}

}  // namespace

// Creating a configured session does no network activity, so the whole table runs offline.
TEST(ConfiguredSession, FoldsConfigurationsThenDefaults) {
    const auto corp = configOf(
        "Host *.corp\n User alice\n IdentityFile /keys/corp\n"
        "Host build.corp\n HostName 10.0.0.5\n User bob\n Port 2222\n IdentityFile /keys/build\n");
    const auto later = configOf("Host *\n HostName fallback.example\n User carol\n Port 2200\n IdentityFile /keys/any\n");
    const auto zeroPort = configOf("Host alpha\n Port 0\n");

    struct Case {
        const char* name;
        std::string host;
        std::vector<TzSSHConfig> configs;
        std::int64_t defaultPort;
        std::optional<std::string> defaultUser;
        std::optional<std::string> sessionHost;
        long sessionPort;
        std::optional<std::string> sessionUser;
        TzSSHHostConfig hostConfig;
    } cases[] = {
        {"nothing matches: the defaults and empty lists", "alpha", {corp}, 2201, "dflt",
         "alpha", 2201, "dflt", record({}, "alpha", "dflt", 2201, {})},
        {"no configurations", "alpha", {}, 22, "dflt", "alpha", 22, "dflt", record({}, "alpha", "dflt", 22, {})},
        {"null default user stays null", "alpha", {corp}, 22, std::nullopt,
         "alpha", 22, std::nullopt, record({}, "alpha", std::nullopt, 22, {})},
        {"one configuration, two sections", "build.corp", {corp}, 22, "dflt",
         "10.0.0.5", 2222, "alice",
         record({"*.corp", "build.corp"}, "10.0.0.5", "alice", 2222, {"/keys/corp", "/keys/build"})},
        {"first configuration wins, its identity files first", "a.corp", {corp, later}, 22, "dflt",
         "fallback.example", 2200, "alice",
         record({"*.corp", "*"}, "fallback.example", "alice", 2200, {"/keys/corp", "/keys/any"})},
        {"configuration order matters", "a.corp", {later, corp}, 22, "dflt",
         "fallback.example", 2200, "carol",
         record({"*", "*.corp"}, "fallback.example", "carol", 2200, {"/keys/any", "/keys/corp"})},
        {"port 0 is not replaced by the default", "alpha", {zeroPort}, 22, "dflt",
         "alpha", 0, "dflt", record({"alpha"}, "alpha", "dflt", 0, {})},
        {"host text is used whole", "alpha:2200", {zeroPort}, 2022, std::nullopt,
         "alpha:2200", 2022, std::nullopt, record({}, "alpha:2200", std::nullopt, 2022, {})},
        {"host text keeps its case", "ALPHA", {zeroPort}, 22, "dflt",
         "ALPHA", 0, "dflt", record({"alpha"}, "ALPHA", "dflt", 0, {})},
    };
    for (const auto& c : cases) {
        auto session = TzSSHSession::create(c.host, c.configs, c.defaultPort, c.defaultUser);
        ASSERT_TRUE(session) << c.name;
        EXPECT_FALSE(session->isConnected()) << c.name;
        EXPECT_EQ(session->host(), c.sessionHost) << c.name;
        EXPECT_EQ(session->port(), c.sessionPort) << c.name;
        EXPECT_EQ(session->username(), c.sessionUser) << c.name;
        ASSERT_TRUE(session->hostConfig()) << c.name;
        EXPECT_EQ(*session->hostConfig(), c.hostConfig) << c.name;
    }
}

TEST(ConfiguredSession, OtherInitialisersLeaveHostConfigNull) {
    EXPECT_EQ(TzSSHSession::create(std::string("alpha"), 22, std::string("u"))->hostConfig(), nullptr);
    EXPECT_EQ(TzSSHSession::create(std::string("alpha"), std::optional<std::string>("u"))->hostConfig(), nullptr);
}

TEST(ConfiguredSession, HostConfigIsTheSessionsOwnCopy) {
    auto config = configOf("Host alpha\n User u\n");
    auto session = TzSSHSession::create("alpha", {config}, 22, std::nullopt);
    config.setHostConfigs({});
    ASSERT_TRUE(session->hostConfig());
    EXPECT_EQ(session->hostConfig()->user(), "u");
    EXPECT_EQ(config.hostConfigForHost("alpha"), std::nullopt);
}
