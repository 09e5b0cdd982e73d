#include <gtest/gtest.h>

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
