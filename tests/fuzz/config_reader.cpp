// The configuration reader: arbitrary text in, records out, then host look-ups on names taken
// from the text.
//
// Oracles: the line splitting against its one-pass CR LF rule, the tokenizer against its
// rule, the records against the reader's invariants, a write-out of the records read back to
// the same records, and the folded look-up and the configured session against a fold built
// from the public matcher alone.

#include <tzssh/TzSSHConfig.h>
#include <tzssh/TzSSHHostConfig.h>
#include <tzssh/TzSSHSession.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace {

using tzssh::TzSSHConfig;
using tzssh::TzSSHHostConfig;

constexpr std::string_view kBlanks = " \t";

std::vector<std::string> referenceLines(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            joined += '\n';
            ++i;
        } else {
            joined += text[i];
        }
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t lf = joined.find('\n', start);
        lines.push_back(joined.substr(start, lf == std::string::npos ? lf : lf - start));
        if (lf == std::string::npos) return lines;
        start = lf + 1;
    }
}

struct Token {
    TzSSHConfig::Range range;
    std::string rest;
};

std::optional<Token> referenceToken(const std::string& text) {
    std::size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string::npos) return std::nullopt;
    if (text[start] == '"') {
        std::size_t closing = text.find('"', start + 1);
        if (closing == std::string::npos) return std::nullopt;
        return Token{{start + 1, closing - start - 1}, text.substr(closing + 1)};
    }
    std::size_t end = text.find_first_of(kBlanks, start);
    if (end == std::string::npos) end = text.size();
    return Token{{start, end - start}, text.substr(end)};
}

// Walks every token of a line with the public tokenizer and the reference side by side.
void checkTokenizer(std::string text) {
    for (int tokens = 0; tokens < 256; ++tokens) {
        const std::string untouched = "\x01untouched";
        std::string suffix = untouched;
        const auto range = TzSSHConfig::rangeOfFirstTokenInString(text, &suffix);
        const auto expected = referenceToken(text);
        FUZZ_CHECK(range.has_value() == expected.has_value());
        FUZZ_CHECK(TzSSHConfig::rangeOfFirstTokenInString(text, nullptr) == range);
        if (!range) {
            FUZZ_CHECK(suffix == untouched);
            return;
        }
        FUZZ_CHECK(*range == expected->range);
        FUZZ_CHECK(suffix == expected->rest);
        FUZZ_CHECK(suffix.size() < text.size());  // every token consumes input
        text = std::move(suffix);
    }
}

// A token is a quoted text without quotes or a bare text without blanks.
void checkTokenValue(const std::string& value) {
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    if (value.find('"') != std::string::npos) {
        FUZZ_CHECK(value.find_first_of(kBlanks) == std::string::npos);
        FUZZ_CHECK(value[0] != '"');
    }
}

void checkRecord(const TzSSHHostConfig& record) {
    FUZZ_CHECK(!record.hostPatterns().empty());
    for (const auto& pattern : record.hostPatterns()) checkTokenValue(pattern);
    for (const auto* value : {&record.hostname(), &record.user()}) {
        if (value->has_value()) checkTokenValue(**value);
    }
    if (record.port()) FUZZ_CHECK(*record.port() >= 0 && *record.port() <= 65535);
    for (const auto& file : record.identityFiles()) FUZZ_CHECK(!file.empty());
}

// A token value written so that the reader gives it back: quoted when it holds no quote,
// else bare. nullopt when neither form reads back (a bare value that holds a blank, starts
// with a quote, or, as a first argument, starts with "=", which the keyword may swallow).
std::optional<std::string> written(const std::string& value, bool firstArgument) {
    if (value.find('"') == std::string::npos) return "\"" + value + "\"";
    if (value.find_first_of(kBlanks) != std::string::npos || value[0] == '"') return std::nullopt;
    if (firstArgument && value[0] == '=') return std::nullopt;
    return value;
}

// The records as configuration text; nullopt when a value cannot be written unambiguously.
std::optional<std::string> writeOut(const std::vector<TzSSHHostConfig>& records) {
    std::string text;
    // Each line ends in an empty quoted token, so trimming cannot eat into the last value.
    auto option = [&](const char* keyword, const std::string& value) {
        auto token = written(value, true);
        if (!token) return false;
        text += std::string("  ") + keyword + " " + *token + " \"\"\r\n";
        return true;
    };
    for (const auto& record : records) {
        // The leading empty token keeps a first pattern that starts with "=" an argument.
        text += "Host \"\"";
        for (const auto& pattern : record.hostPatterns()) {
            auto token = written(pattern, false);
            FUZZ_CHECK(token.has_value());
            text += " " + *token;
        }
        text += " \"\"\n";
        if (record.hostname() && !option("HostName", *record.hostname())) return std::nullopt;
        if (record.user() && !option("User", *record.user())) return std::nullopt;
        if (record.port()) text += "\tPort " + std::to_string(*record.port()) + "\n";
        for (const auto& file : record.identityFiles()) {
            if (!option("IdentityFile", file)) return std::nullopt;
        }
    }
    return text;
}

void appendOnce(std::vector<std::string>& list, const std::vector<std::string>& values) {
    for (const auto& value : values) {
        if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
    }
}

// The fold built without mergeFrom: the sections that match (one pattern list matches, none
// excludes), the first one in text order deciding each scalar, the lists collected once each.
std::optional<TzSSHHostConfig> referenceFold(const TzSSHConfig& config, const std::string& host) {
    std::vector<std::string> patterns, files;
    std::optional<std::string> hostname, user;
    std::optional<long> port;
    bool matched = false;
    for (const auto& record : config.hostConfigs()) {
        bool taken = false;
        for (const auto& list : record.hostPatterns()) {
            auto result = TzSSHConfig::hostMatchesPatternList(host, list);
            if (result == tzssh::PatternListExcluded) {
                taken = false;
                break;
            }
            if (result == tzssh::PatternListMatched) taken = true;
        }
        if (!taken) continue;
        matched = true;
        appendOnce(patterns, record.hostPatterns());
        appendOnce(files, record.identityFiles());
        if (!hostname) hostname = record.hostname();
        if (!user) user = record.user();
        if (!port) port = record.port();
    }
    if (!matched) return std::nullopt;
    TzSSHHostConfig folded;
    folded.setHostPatterns(std::move(patterns));
    folded.setIdentityFiles(std::move(files));
    folded.setHostname(std::move(hostname));
    folded.setUser(std::move(user));
    folded.setPort(port);
    return folded;
}

void checkLookUp(const TzSSHConfig& config, const std::string& host) {
    const auto folded = config.hostConfigForHost(host);
    FUZZ_CHECK(folded == referenceFold(config, host));
    if (folded) checkRecord(*folded);

    // The configured session: what no section sets comes from the defaults.
    TzSSHHostConfig collected = folded.value_or(TzSSHHostConfig{});
    if (!collected.hostname()) collected.setHostname(host);
    if (!collected.port()) collected.setPort(2222);
    if (!collected.user()) collected.setUser("fuzz");

    // The same configuration twice folds to what it gives once.
    auto session = tzssh::TzSSHSession::create(host, {config, config}, 2222, std::string("fuzz"));
    FUZZ_CHECK(session != nullptr);
    FUZZ_CHECK(session->host() == collected.hostname());
    FUZZ_CHECK(session->port() == *collected.port());
    FUZZ_CHECK(session->username() == collected.user());
    FUZZ_CHECK(session->hostConfig() != nullptr && *session->hostConfig() == collected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::asText(data, size));
    const auto config = TzSSHConfig::initWithString(text);
    FUZZ_CHECK(config.has_value());
    const auto& records = config->hostConfigs();

    const auto lines = referenceLines(text);
    std::vector<TzSSHHostConfig> expected;
    for (const auto& line : lines) {
        TzSSHConfig::parseLine(line, expected);
        checkTokenizer(line);
    }
    FUZZ_CHECK(records == expected);
    FUZZ_CHECK(records.size() <= lines.size());
    for (const auto& record : records) checkRecord(record);

    if (auto again = writeOut(records)) {
        const auto reread = TzSSHConfig::initWithString(*again);
        FUZZ_CHECK(reread.has_value() && reread->hostConfigs() == records);
    }

    // Names a host might be looked up by: each section's first pattern list made literal, its
    // host name, the first line, and the empty name.
    std::vector<std::string> names{"", lines.front()};
    for (std::size_t i = 0; i < records.size() && names.size() < 6; ++i) {
        std::string name = fuzz::asciiLowercase(records[i].hostPatterns().front());
        if (!name.empty() && name[0] == '!') name.erase(0, 1);
        names.push_back(std::move(name));
        if (records[i].hostname()) names.push_back(*records[i].hostname());
    }
    for (const auto& name : names) checkLookUp(*config, name);
    return 0;
}
