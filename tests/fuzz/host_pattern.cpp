// Host pattern matching: the input is a host name, a line feed, then a pattern list.
//
// The single-pattern matcher is compared with a memoised transcription of the star rules
// (small inputs only, where the reference stays cheap); the list matcher is compared with its
// documented composition of single matches. Large inputs still run, so that a matcher that
// backtracks exponentially shows up as a libFuzzer time-out.

#include <tzssh/TzSSHConfig.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"

namespace {

using tzssh::PatternListResult;
using tzssh::TzSSHConfig;

// The star rules as written, on code points, with a (pattern, host) memo table so that the
// reference itself cannot blow up.
class ReferenceMatcher {
public:
    ReferenceMatcher(std::u32string host, std::u32string pattern)
        : host_(std::move(host)), pattern_(std::move(pattern)),
          memo_((pattern_.size() + 1) * (host_.size() + 1), kUnknown) {}

    bool matches() { return match(0, 0); }

private:
    static constexpr signed char kUnknown = -1;

    bool match(std::size_t i, std::size_t j) {
        signed char& slot = memo_[i * (host_.size() + 1) + j];
        if (slot == kUnknown) slot = compute(i, j) ? 1 : 0;
        return slot == 1;
    }

    bool compute(std::size_t i, std::size_t j) {
        if (i == pattern_.size()) return j == host_.size();
        const char32_t c = pattern_[i];
        if (c != U'*') {
            if (j == host_.size()) return false;
            return (c == U'?' || c == host_[j]) && match(i + 1, j + 1);
        }
        ++i;
        if (i == pattern_.size()) return true;
        const char32_t d = pattern_[i];
        for (std::size_t k = j; k < host_.size(); ++k) {
            if (d == U'?' || d == U'*') {
                if (match(i, k)) return true;
            } else if (host_[k] == d && match(i + 1, k + 1)) {
                return true;
            }
        }
        return false;
    }

    std::u32string host_;
    std::u32string pattern_;
    std::vector<signed char> memo_;
};

constexpr std::size_t kReferenceLimit = 96;  // code points of host and of pattern

void checkSubpattern(const std::string& host, const std::string& pattern) {
    const bool matched = TzSSHConfig::hostMatchesSubpattern(host, pattern);
    auto hostPoints = fuzz::decodeUtf8(host);
    auto patternPoints = fuzz::decodeUtf8(pattern);
    if (!hostPoints || !patternPoints) return;  // "?" on broken UTF-8 has no documented meaning
    if (hostPoints->size() > kReferenceLimit || patternPoints->size() > kReferenceLimit) return;
    FUZZ_CHECK(matched == ReferenceMatcher(*hostPoints, *patternPoints).matches());
}

PatternListResult expectedListResult(const std::string& host, const std::string& list) {
    const std::string name = fuzz::asciiLowercase(host);
    PatternListResult result = tzssh::PatternListNotMatched;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        std::string pattern = fuzz::asciiLowercase(list.substr(start, comma == std::string::npos ? comma : comma - start));
        const bool negated = !pattern.empty() && pattern[0] == '!';
        if (negated) pattern.erase(0, 1);
        if (TzSSHConfig::hostMatchesSubpattern(name, pattern)) {
            if (negated) return tzssh::PatternListExcluded;
            result = tzssh::PatternListMatched;
        }
        if (comma == std::string::npos) return result;
        start = comma + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [hostPart, listPart] = fuzz::splitOnce(fuzz::asText(data, size), '\n');
    const std::string host(hostPart);
    const std::string list(listPart.value_or(std::string_view{}));

    const PatternListResult result = TzSSHConfig::hostMatchesPatternList(host, list);
    FUZZ_CHECK(result == tzssh::PatternListMatched || result == tzssh::PatternListExcluded ||
               result == tzssh::PatternListNotMatched);
    FUZZ_CHECK(result == expectedListResult(host, list));

    // The whole list as one pattern, and each of its parts on its own.
    checkSubpattern(host, list);
    std::size_t start = 0;
    for (int parts = 0; parts < 8; ++parts) {
        const std::size_t comma = list.find(',', start);
        checkSubpattern(host, list.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }

    // Laws that hold for any host: a lone star takes everything, a host matches itself when it
    // holds no wildcard, and a trailing star after the host text takes an empty rest.
    FUZZ_CHECK(TzSSHConfig::hostMatchesSubpattern(host, "*"));
    if (host.find_first_of("*?") == std::string::npos) {
        FUZZ_CHECK(TzSSHConfig::hostMatchesSubpattern(host, host));
        FUZZ_CHECK(TzSSHConfig::hostMatchesSubpattern(host, host + "*"));
    }
    return 0;
}
