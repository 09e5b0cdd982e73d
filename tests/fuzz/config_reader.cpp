// The configuration reader: arbitrary text in, records out, then host look-ups on names taken
// from the text.
//
// Oracles: the line splitting against its one-pass CR LF rule, the keyword tokenizer against
// its rule, the records against the reader's invariants, a write-out of the records read back
// to the same records, and the folded look-up and the configured session against a fold built
// from the public matcher alone. Include lines are passed over (arrayFromString), so the
// input never reaches the file system.

#include <tzssh/TzSSHConfig.h>
#include <tzssh/TzSSHHostConfig.h>
#include <tzssh/TzSSHLogger.h>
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

// An argument is what the splitting left of a line: never empty where it is kept, no line end.
void checkTokenValue(const std::string& value) {
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(value.find('\n') == std::string::npos);
}

void checkRecord(const TzSSHHostConfig& record) {
    FUZZ_CHECK(!record.hostPatterns().empty());
    for (const auto& pattern : record.hostPatterns()) checkTokenValue(pattern);
    for (const auto* value : {&record.hostname(), &record.user(), &record.proxyJump(), &record.hostKeyAlias()}) {
        if (value->has_value()) checkTokenValue(**value);
    }
    if (record.port()) FUZZ_CHECK(*record.port() >= 0 && *record.port() <= 65535);
    for (const auto& file : record.identityFiles()) FUZZ_CHECK(!file.empty());
    if (record.proxyJump()) FUZZ_CHECK(TzSSHConfig::proxyJumpHops(*record.proxyJump()).has_value());
    if (record.userKnownHostsFiles()) {
        for (const auto& file : *record.userKnownHostsFiles()) FUZZ_CHECK(!file.empty() && fuzz::asciiLowercase(file) != "none");
    }
    for (const auto* value : {&record.connectTimeout(), &record.serverAliveInterval(), &record.serverAliveCountMax()}) {
        if (value->has_value()) FUZZ_CHECK(**value >= 0 && **value <= 2147483647);
    }
}

// A value in double quotes, its backslashes and double quotes escaped: the reader gives any
// value back from this form.
std::string written(const std::string& value) {
    std::string text = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') text += '\\';
        text += c;
    }
    return text + "\"";
}

// The records as configuration text.
std::string writeOut(const std::vector<TzSSHHostConfig>& records) {
    std::string text;
    // Each line ends in an empty quoted token, so trimming cannot eat into the last value
    // (the known-hosts list, which would take it as an entry, ends in a quote).
    auto option = [&](const char* keyword, const std::string& value, bool list = false) {
        text += std::string("  ") + keyword + " " + value + (list ? "" : " \"\"") + "\r\n";
    };
    for (const auto& record : records) {
        // The leading empty token keeps a first pattern that starts with "=" an argument.
        text += "Host \"\"";
        for (const auto& pattern : record.hostPatterns()) text += " " + written(pattern);
        text += " \"\"\n";
        if (record.hostname()) option("HostName", written(*record.hostname()));
        if (record.user()) option("User", written(*record.user()));
        if (record.port()) text += "\tPort " + std::to_string(*record.port()) + "\n";
        for (const auto& file : record.identityFiles()) option("IdentityFile", written(file));
        if (record.proxyJump()) option("ProxyJump", written(*record.proxyJump()));
        if (record.identitiesOnly()) option("IdentitiesOnly", *record.identitiesOnly() ? "yes" : "no");
        if (const auto& files = record.userKnownHostsFiles()) {
            std::string list = files->empty() ? "none" : "";
            for (const auto& file : *files) list += (list.empty() ? "" : " ") + written(file);
            option("UserKnownHostsFile", list, true);
        }
        if (record.strictHostKeyChecking()) {
            static const char* const kWords[] = {"yes", "accept-new", "no", "ask"};
            option("StrictHostKeyChecking", kWords[*record.strictHostKeyChecking()]);
        }
        if (record.connectTimeout()) option("ConnectTimeout", std::to_string(*record.connectTimeout()));
        if (record.serverAliveInterval()) option("ServerAliveInterval", std::to_string(*record.serverAliveInterval()));
        if (record.serverAliveCountMax()) option("ServerAliveCountMax", std::to_string(*record.serverAliveCountMax()));
        if (record.hostKeyAlias()) option("HostKeyAlias", written(*record.hostKeyAlias()));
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
    TzSSHHostConfig settings;  // the connection settings, each kept from the first section setting it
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
        if (!settings.proxyJump()) settings.setProxyJump(record.proxyJump());
        if (!settings.identitiesOnly()) settings.setIdentitiesOnly(record.identitiesOnly());
        if (!settings.userKnownHostsFiles()) settings.setUserKnownHostsFiles(record.userKnownHostsFiles());
        if (!settings.strictHostKeyChecking()) settings.setStrictHostKeyChecking(record.strictHostKeyChecking());
        if (!settings.connectTimeout()) settings.setConnectTimeout(record.connectTimeout());
        if (!settings.serverAliveInterval()) settings.setServerAliveInterval(record.serverAliveInterval());
        if (!settings.serverAliveCountMax()) settings.setServerAliveCountMax(record.serverAliveCountMax());
        if (!settings.hostKeyAlias()) settings.setHostKeyAlias(record.hostKeyAlias());
    }
    if (!matched) return std::nullopt;
    TzSSHHostConfig folded = settings;
    folded.setHostPatterns(std::move(patterns));
    folded.setIdentityFiles(std::move(files));
    folded.setHostname(std::move(hostname));
    folded.setUser(std::move(user));
    folded.setPort(port);
    return folded;
}

bool hasToken(const TzSSHHostConfig& record) {
    auto percent = [](const std::optional<std::string>& value) { return value && value->find('%') != std::string::npos; };
    bool found = percent(record.hostname()) || percent(record.user()) || percent(record.proxyJump());
    for (const auto& file : record.identityFiles()) found = found || percent(file);
    if (record.userKnownHostsFiles()) {
        for (const auto& file : *record.userKnownHostsFiles()) found = found || percent(file);
    }
    return found;
}

// A resolved record: the defaults fill every scalar the session needs, the chain still parses.
void checkResolved(const TzSSHHostConfig& resolved) {
    FUZZ_CHECK(resolved.hostname().has_value() && resolved.port().has_value() && resolved.user().has_value());
    if (resolved.proxyJump()) FUZZ_CHECK(TzSSHConfig::proxyJumpHops(*resolved.proxyJump()).has_value());
    FUZZ_CHECK(resolved.identityFiles() == TzSSHHostConfig::arrayByRemovingDuplicateElementsFromArray(resolved.identityFiles()));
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

    // The same configuration twice folds to what it gives once; without tokens the resolved
    // record is the collected one.
    const auto resolved = TzSSHConfig::resolvedHostConfig(host, {config, config}, 2222, std::string("fuzz"));
    checkResolved(resolved);
    if (!hasToken(collected)) FUZZ_CHECK(resolved == collected);
    auto session = tzssh::TzSSHSession::create(host, {config, config}, 2222, std::string("fuzz"));
    FUZZ_CHECK(session != nullptr);
    FUZZ_CHECK(session->host() == resolved.hostname());
    FUZZ_CHECK(session->port() == *resolved.port());
    FUZZ_CHECK(session->username() == resolved.user());
    FUZZ_CHECK(session->hostConfig() != nullptr && *session->hostConfig() == resolved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Unknown tokens are logged; the run has no use for the lines.
    static const bool quiet = (tzssh::TzSSHLogger::sharedLogger().setEnabled(false), true);
    (void)quiet;
    const std::string text(fuzz::asText(data, size));
    const auto read = TzSSHConfig::arrayFromString(text);
    FUZZ_CHECK(read.has_value());
    TzSSHConfig config;
    config.setHostConfigs(*read);
    const auto& records = config.hostConfigs();
    // Without Include lines the full reader reads the same records.
    if (fuzz::asciiLowercase(text).find("include") == std::string::npos) {
        const auto full = TzSSHConfig::initWithString(text);
        FUZZ_CHECK(full.has_value() && *full == config);
    }

    const auto lines = referenceLines(text);
    std::vector<TzSSHHostConfig> expected;
    for (const auto& line : lines) {
        TzSSHConfig::parseLine(line, expected);
        checkTokenizer(line);
    }
    // Match sections leave pattern-less records behind, which the reader drops.
    std::erase_if(expected, [](const TzSSHHostConfig& record) { return record.hostPatterns().empty(); });
    FUZZ_CHECK(records == expected);
    FUZZ_CHECK(records.size() <= lines.size());
    for (const auto& record : records) checkRecord(record);

    const auto reread = TzSSHConfig::arrayFromString(writeOut(records));
    FUZZ_CHECK(reread.has_value() && *reread == records);

    // Names a host might be looked up by: each section's first pattern list made literal, its
    // host name, the first line, and the empty name.
    std::vector<std::string> names{"", lines.front()};
    for (std::size_t i = 0; i < records.size() && names.size() < 6; ++i) {
        std::string name = fuzz::asciiLowercase(records[i].hostPatterns().front());
        if (!name.empty() && name[0] == '!') name.erase(0, 1);
        names.push_back(std::move(name));
        if (records[i].hostname()) names.push_back(*records[i].hostname());
    }
    for (const auto& name : names) checkLookUp(config, name);
    return 0;
}
