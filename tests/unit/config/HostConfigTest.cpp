#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <tzssh/TzSSHHostConfig.h>

using namespace tzssh;

namespace {

using List = std::vector<std::string>;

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

TEST(HostConfig, NewRecordHasEmptyListsAndNoValues) {
    TzSSHHostConfig r;
    EXPECT_TRUE(r.hostPatterns().empty());
    EXPECT_TRUE(r.identityFiles().empty());
    EXPECT_EQ(r.hostname(), std::nullopt);
    EXPECT_EQ(r.user(), std::nullopt);
    EXPECT_EQ(r.port(), std::nullopt);
    EXPECT_EQ(r.proxyJump(), std::nullopt);
    EXPECT_EQ(r.identitiesOnly(), std::nullopt);
    EXPECT_EQ(r.userKnownHostsFiles(), std::nullopt);
    EXPECT_EQ(r.strictHostKeyChecking(), std::nullopt);
    EXPECT_EQ(r.connectTimeout(), std::nullopt);
    EXPECT_EQ(r.serverAliveInterval(), std::nullopt);
    EXPECT_EQ(r.serverAliveCountMax(), std::nullopt);
    EXPECT_EQ(r.hostKeyAlias(), std::nullopt);
}

TEST(HostConfig, RemovingDuplicatesKeepsFirstOccurrencesInOrder) {
    struct Case {
        List input, expected;
    } cases[] = {
        {{}, {}},
        {{"a", "b", "a", "c", "b"}, {"a", "b", "c"}},
        {{"Alpha", "alpha", "ALPHA"}, {"Alpha", "alpha", "ALPHA"}},  // case matters
        {{"/k", "/k/", "//k", "/k"}, {"/k", "/k/", "//k"}},           // no path normalisation
        {{"\xC3\xA9", "e\xCC\x81"}, {"\xC3\xA9", "e\xCC\x81"}},       // no Unicode normalisation
        {{"", "", "x"}, {"", "x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TzSSHHostConfig::arrayByRemovingDuplicateElementsFromArray(c.input), c.expected);
    }
    EXPECT_EQ(TzSSHHostConfig::mergedArray({"a", "b", "a"}, {"c", "b"}), (List{"a", "b", "c"}));
    EXPECT_EQ(TzSSHHostConfig::mergedArray({}, {"x", "x"}), (List{"x"}));
}

TEST(HostConfig, MergeKeepsReceiverScalarsAndCollectsListsWithoutRepeats) {
    struct Case {
        const char* name;
        TzSSHHostConfig receiver, other, expected;
    } cases[] = {
        {"unset scalars are filled",
         record({"a"}, "A", std::nullopt, std::nullopt, {}),
         record({"b"}, "B", "U", 2200, {}),
         record({"a", "b"}, "A", "U", 2200, {})},
        {"identity files: receiver first, repeats dropped",
         record({}, std::nullopt, std::nullopt, std::nullopt, {"k2", "k3"}),
         record({}, std::nullopt, std::nullopt, std::nullopt, {"k1", "k2"}),
         record({}, std::nullopt, std::nullopt, std::nullopt, {"k2", "k3", "k1"})},
        {"receiver's own repeats go even with an empty other",
         record({"p", "p"}, std::nullopt, std::nullopt, std::nullopt, {"k1", "k1"}),
         TzSSHHostConfig{},
         record({"p"}, std::nullopt, std::nullopt, std::nullopt, {"k1"})},
        {"port 0 counts as set",
         record({}, std::nullopt, std::nullopt, 0, {}),
         record({}, "h", "u", 22, {}),
         record({}, "h", "u", 0, {})},
        {"empty strings count as set",
         record({}, "", "", std::nullopt, {}),
         record({}, "h", "u", 1, {}),
         record({}, "", "", 1, {})},
        {"patterns compare case-sensitively",
         record({"Alpha"}, std::nullopt, std::nullopt, std::nullopt, {}),
         record({"alpha", "Alpha"}, std::nullopt, std::nullopt, std::nullopt, {}),
         record({"Alpha", "alpha"}, std::nullopt, std::nullopt, std::nullopt, {})},
        {"a null other value never clears a set one",
         record({}, "A", "U", 7, {}),
         TzSSHHostConfig{},
         record({}, "A", "U", 7, {})},
    };
    for (const auto& c : cases) {
        TzSSHHostConfig merged = c.receiver;
        merged.mergeFrom(c.other);
        EXPECT_EQ(merged, c.expected) << c.name;
    }
}

TEST(HostConfig, MergeIntoItselfRemovesRepeatsOnly) {
    auto r = record({"a", "a", "b"}, "h", std::nullopt, std::nullopt, {"k", "k"});
    r.mergeFrom(r);
    EXPECT_EQ(r, record({"a", "b"}, "h", std::nullopt, std::nullopt, {"k"}));
}

TEST(HostConfig, CopiesAreIndependentValues) {
    auto original = record({"a"}, "h", "u", 1, {"k"});
    TzSSHHostConfig copy = original;
    copy.mergeFrom(record({"b"}, std::nullopt, std::nullopt, std::nullopt, {"j"}));
    copy.setUser("other");
    EXPECT_EQ(original, record({"a"}, "h", "u", 1, {"k"}));
}

TEST(HostConfig, DescriptionShowsEveryFieldAndNullValues) {
    auto r = record({"a,b", "!c"}, "real.example", std::nullopt, 2222, {"/k1", "/k2"});
    EXPECT_EQ(r.description(),
              "<TzSSHHostConfig hostPatterns=(a,b, !c) hostname=real.example user=(null) port=2222 "
              "identityFiles=(/k1, /k2)>");
    std::ostringstream out;
    out << TzSSHHostConfig{};
    EXPECT_EQ(out.str(), "<TzSSHHostConfig hostPatterns=() hostname=(null) user=(null) port=(null) identityFiles=()>");
}

// Every connection setting folds like the host name: the receiver's value wins, an unset one
// takes the other's. An empty known-hosts list ("none") counts as set.
TEST(HostConfig, ConnectionSettingsMergeFirstValueWins) {
    struct Field {
        const char* name;
        std::function<void(TzSSHHostConfig&, int)> set;  // 0 or 1 picks one of two values
    } fields[] = {
        {"proxyJump", [](TzSSHHostConfig& r, int v) { r.setProxyJump(v ? "j1,j2" : "none"); }},
        {"identitiesOnly", [](TzSSHHostConfig& r, int v) { r.setIdentitiesOnly(v == 1); }},
        {"userKnownHostsFiles",
         [](TzSSHHostConfig& r, int v) { r.setUserKnownHostsFiles(v ? List{"/kh1", "/kh2"} : List{}); }},
        {"strictHostKeyChecking",
         [](TzSSHHostConfig& r, int v) { r.setStrictHostKeyChecking(v ? StrictHostKeyCheckingAcceptNew : StrictHostKeyCheckingNo); }},
        {"connectTimeout", [](TzSSHHostConfig& r, int v) { r.setConnectTimeout(v ? 30 : 0); }},
        {"serverAliveInterval", [](TzSSHHostConfig& r, int v) { r.setServerAliveInterval(v ? 15 : 0); }},
        {"serverAliveCountMax", [](TzSSHHostConfig& r, int v) { r.setServerAliveCountMax(v ? 5 : 0); }},
        {"hostKeyAlias", [](TzSSHHostConfig& r, int v) { r.setHostKeyAlias(v ? "alias" : ""); }},
    };
    for (const auto& field : fields) {
        for (int mine : {0, 1}) {
            TzSSHHostConfig receiver, other, expected;
            field.set(receiver, mine);
            field.set(other, 1 - mine);
            field.set(expected, mine);
            receiver.mergeFrom(other);
            EXPECT_EQ(receiver, expected) << field.name << " set in the receiver";

            TzSSHHostConfig empty;
            empty.mergeFrom(other);
            EXPECT_EQ(empty, other) << field.name << " unset in the receiver";
            TzSSHHostConfig kept = other;
            kept.mergeFrom(TzSSHHostConfig{});
            EXPECT_EQ(kept, other) << field.name << " against an empty other";
        }
    }
}

TEST(HostConfig, DescriptionShowsConnectionSettingsWhenSet) {
    auto r = record({"a"}, "h", "u", 22, {});
    r.setProxyJump("me@j1:2200,j2");
    r.setIdentitiesOnly(true);
    r.setUserKnownHostsFiles(List{});
    r.setStrictHostKeyChecking(StrictHostKeyCheckingAcceptNew);
    r.setConnectTimeout(5);
    r.setServerAliveInterval(10);
    r.setServerAliveCountMax(2);
    r.setHostKeyAlias("alias");
    EXPECT_EQ(r.description(),
              "<TzSSHHostConfig hostPatterns=(a) hostname=h user=u port=22 identityFiles=() proxyJump=me@j1:2200,j2 "
              "identitiesOnly=yes userKnownHostsFiles=() strictHostKeyChecking=accept-new connectTimeout=5 "
              "serverAliveInterval=10 serverAliveCountMax=2 hostKeyAlias=alias>");
}
