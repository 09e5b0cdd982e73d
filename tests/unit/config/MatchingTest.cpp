#include <gtest/gtest.h>

#include <tzssh/TzSSHConfig.h>

using namespace tzssh;

namespace {

using List = std::vector<std::string>;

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

// The star rules written out literally, as a reference for patterns of ASCII characters.
bool referenceMatch(const std::string& host, std::size_t j, const std::string& pattern, std::size_t i) {
    if (i == pattern.size()) return j == host.size();
    char c = pattern[i];
    if (c != '*') {
        if (j == host.size()) return false;
        return (c == '?' || c == host[j]) && referenceMatch(host, j + 1, pattern, i + 1);
    }
    ++i;
    if (i == pattern.size()) return true;
    char d = pattern[i];
    for (std::size_t k = j; k < host.size(); ++k) {
        if (d == '?' || d == '*') {
            if (referenceMatch(host, k, pattern, i)) return true;
        } else if (host[k] == d && referenceMatch(host, k + 1, pattern, i + 1)) {
            return true;
        }
    }
    return false;
}

// Every word over `alphabet` up to `maxLength` characters.
List words(const std::string& alphabet, std::size_t maxLength) {
    List all{""};
    for (std::size_t start = 0, length = 1; length <= maxLength; ++length) {
        std::size_t end = all.size();
        for (std::size_t w = start; w < end; ++w) {
            for (char c : alphabet) all.push_back(all[w] + c);
        }
        start = end;
    }
    return all;
}

}  // namespace

TEST(HostMatching, SubpatternTable) {
    struct Case {
        std::string host, pattern;
        bool matches;
    } cases[] = {
        {"", "*", true}, {"a", "*", true}, {"any.example.org", "*", true},
        {"a", "?", true}, {"", "?", false}, {"ab", "?", false},
        {"ac", "a*c", true}, {"abbc", "a*c", true}, {"acb", "a*c", false},
        {"a", "a*", true}, {"a", "a**", false}, {"ab", "a**", true},
        {"", "**", false}, {"a", "**", true}, {"", "*?", false}, {"a", "*?", true}, {"a", "?*", true},
        {"a", "a*a", false}, {"aa", "a*a", true}, {"aba", "a*a", true},
        {"abab", "*b", true}, {"ba", "*a*b", false}, {"xaybz", "*a*b*", true},
        {"a.corp", "*.corp", true}, {".corp", "*.corp", true}, {"corp", "*.corp", false},
        {"", "", true}, {"a", "", false}, {"", "a", false},
        {"WEB", "web", false}, {"web", "web", true},  // exact: folding happens in pattern lists
        {"\xC3\xA9", "?", true}, {"\xE6\x97\xA5\xE6\x9C\xAC", "??", true}, {"\xE6\x97\xA5\xE6\x9C\xAC", "?", false},
        {"x\xC3\xA9y", "x*y", true}, {"\xFF", "?", true}, {"\xFF\xFE", "?", false},
        {std::string(60, 'a'), "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", false},
        {std::string(60, 'a') + "b", "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", true},
        {std::string(300, 'a'), std::string(20000, '*') + "b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TzSSHConfig::hostMatchesSubpattern(c.host, c.pattern), c.matches)
            << "host '" << c.host.substr(0, 70) << "' pattern '" << c.pattern.substr(0, 70) << "'";
    }
}

TEST(HostMatching, SubpatternAgreesWithTheLiteralRulesOnEverySmallCase) {
    const List patterns = words("ab*?", 5);
    const List hosts = words("ab", 5);
    int mismatches = 0;
    for (const auto& pattern : patterns) {
        for (const auto& host : hosts) {
            bool expected = referenceMatch(host, 0, pattern, 0);
            if (TzSSHConfig::hostMatchesSubpattern(host, pattern) != expected && ++mismatches <= 10) {
                ADD_FAILURE() << "host '" << host << "' pattern '" << pattern << "' expected " << expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(HostMatching, PatternListTable) {
    struct Case {
        std::string host, list;
        PatternListResult result;
    } cases[] = {
        {"b", "a,b", PatternListMatched},
        {"b", "a, b", PatternListNotMatched},  // the second pattern begins with a space
        {" b", "a, b", PatternListMatched},
        {"web", "WEB", PatternListMatched},
        {"WEB", "web", PatternListMatched},  // host names are folded too
        {"Web.Example", "*.EXAMPLE", PatternListMatched},
        {"secret.corp", "!secret.corp,*.corp", PatternListExcluded},
        {"secret.corp", "*.corp,!secret.corp", PatternListExcluded},
        {"SECRET.corp", "*.corp,!Secret.Corp", PatternListExcluded},
        {"a.corp", "!secret.corp,*.corp", PatternListMatched},
        {"a", "!a", PatternListExcluded},
        {"b", "!a", PatternListNotMatched},
        {"a", "!*,a", PatternListExcluded},
        {"", "a,,b", PatternListMatched},
        {"c", "a,,b", PatternListNotMatched},
        {"", "", PatternListMatched},
        {"x", "", PatternListNotMatched},
        {"!a", "!!a", PatternListExcluded},
        {"", "!", PatternListExcluded},
        {"abc", "x*,?bc", PatternListMatched},
        {"a,b", "a,b", PatternListNotMatched},  // a comma always separates
        {"\xC3\xA4" "b", "\xC3\x84" "B", PatternListMatched},      // äb against ÄB: full lower case
        {"\xC3\x84" "B.corp", "*.corp,!\xC3\xA4" "b.corp", PatternListExcluded},
        {"\xCE\xA3", "\xCF\x83", PatternListMatched},               // Σ folds to σ
        {"\xC3\xA4", "\xC3\xA5", PatternListNotMatched},
        {std::string("\xC3"), std::string("\xC3"), PatternListMatched},  // a stray byte stands for itself
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TzSSHConfig::hostMatchesPatternList(c.host, c.list), c.result)
            << "host '" << c.host << "' list '" << c.list << "'";
    }
}

TEST(HostMatching, HostConfigForHostFoldsMatchingSectionsInTextOrder) {
    struct Case {
        const char* name;
        std::string text, host;
        std::optional<TzSSHHostConfig> expected;
    } cases[] = {
        {"first section that sets a value wins",
         "Host *.corp\n User alice\nHost build.corp\n User bob\n Port 2222\n", "build.corp",
         section({"*.corp", "build.corp"}, std::nullopt, "alice", 2222)},
        {"only the matching sections", "Host *.corp\n User alice\nHost build.corp\n User bob\n Port 2222\n",
         "a.corp", section({"*.corp"}, std::nullopt, "alice")},
        {"nothing matches", "Host *.corp\n User alice\n", "corp", std::nullopt},
        {"no sections", "", "a", std::nullopt},
        {"exclusion across arguments", "Host *.corp !secret.corp\n User u\n", "secret.corp", std::nullopt},
        {"exclusion across arguments, other host", "Host *.corp !secret.corp\n User u\n", "a.corp",
         section({"*.corp", "!secret.corp"}, std::nullopt, "u")},
        {"exclusion inside one argument", "Host !secret.corp,*.corp\n User u\n", "secret.corp", std::nullopt},
        {"exclusion before the match", "Host !a a\n User u\n", "a", std::nullopt},
        {"exclusion after the match", "Host a !a\n User u\n", "a", std::nullopt},
        {"only negated patterns never match", "Host !a\n User u\n", "b", std::nullopt},
        {"an excluded section does not stop later ones", "Host * !a\n User u\nHost a\n User v\n", "a",
         section({"a"}, std::nullopt, "v")},
        {"lowercased patterns", "Host WEB\n User u\n", "web", section({"WEB"}, std::nullopt, "u")},
        {"folded host name", "Host web\n User u\n", "WEB", section({"web"}, std::nullopt, "u")},
        {"identity files collected without repeats",
         "Host a\n IdentityFile /k1\n IdentityFile /k1\nHost *\n IdentityFile /k2\n IdentityFile /k1\n", "a",
         section({"a", "*"}, std::nullopt, std::nullopt, std::nullopt, {"/k1", "/k2"})},
        {"repeated patterns collected once", "Host a a\nHost a\n", "a", section({"a"})},
        {"port 0 is kept", "Host a\n Port 0\nHost *\n Port 22\n", "a", section({"a", "*"}, std::nullopt, std::nullopt, 0)},
        {"within a section the last HostName counts, across sections the first",
         "Host a\n HostName x\n HostName y\nHost *\n HostName z\n", "a", section({"a", "*"}, "y")},
        {"host text is matched whole", "Host alpha\n User u\nHost alpha:*\n User v\n", "alpha:2200",
         section({"alpha:*"}, std::nullopt, "v")},
        {"a section that matches sets nothing", "Host a\n", "a", section({"a"})},
    };
    for (const auto& c : cases) {
        auto config = TzSSHConfig::initWithString(c.text);
        ASSERT_TRUE(config) << c.name;
        const TzSSHConfig before = *config;
        EXPECT_EQ(config->hostConfigForHost(c.host), c.expected) << c.name;
        EXPECT_EQ(*config, before) << c.name << ": matching changed the records";
    }
}
