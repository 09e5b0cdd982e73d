#include <tzssh/TzSSHConfig.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <string>
#include <utility>
#include <vector>

#include "platform/Text.h"
#include "platform/Utf8.h"

namespace tzssh {

namespace {

// The text as code points. A byte that starts no valid UTF-8 character stands for itself,
// moved to the lone-surrogate range where no decoded character can land.
std::u32string codePoints(std::string_view s) {
    std::u32string result;
    result.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const platform::CodePoint decoded = platform::decodeCodePoint(s, i);
        if (decoded.length == 0) {
            result.push_back(0xDC00 | static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        result.push_back(decoded.value);
        i += decoded.length;
    }
    return result;
}

// Unicode simple lower case, independent of the process locale: glibc's C.UTF-8 carries the
// full case table. Without that locale only ASCII letters fold.
std::u32string lowercase(std::u32string text) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    for (char32_t& c : text) {
        if (c >= U'A' && c <= U'Z') {
            c = c - U'A' + U'a';
        } else if (c >= 0x80 && utf8 && (c < 0xD800 || c > 0xDFFF)) {
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        }
    }
    return text;
}

// The recursive star rules evaluated bottom-up, one row per pattern position, so that any
// pattern costs O(pattern x host) time and O(host) memory instead of exponential time or
// a deep recursion.
bool matches(const std::u32string& host, const std::u32string& pattern) {
    const std::size_t hostLength = host.size();
    // rowAfter[j]: pattern from i+1 matches host from j; rowAfterNext: from i+2.
    std::vector<char> rowAfter(hostLength + 1, 0), rowAfterNext(hostLength + 1, 0), row(hostLength + 1, 0);
    rowAfter[hostLength] = 1;  // the empty pattern matches only the empty rest
    for (std::size_t i = pattern.size(); i-- > 0;) {
        const char32_t c = pattern[i];
        row[hostLength] = 0;
        if (c != U'*') {
            for (std::size_t j = 0; j < hostLength; ++j) row[j] = (c == U'?' || c == host[j]) && rowAfter[j + 1];
        } else if (i + 1 == pattern.size()) {
            std::fill(row.begin(), row.end(), 1);
        } else if (const char32_t d = pattern[i + 1]; d == U'?' || d == U'*') {
            // Some remainder that starts at a host character matches the pattern after the star.
            char any = 0;
            for (std::size_t j = hostLength; j-- > 0;) row[j] = any = any || rowAfter[j];
        } else {
            // Some host character equal to d, followed by a match of the pattern after d.
            char any = 0;
            for (std::size_t j = hostLength; j-- > 0;) row[j] = any = any || (host[j] == d && rowAfterNext[j + 1]);
        }
        std::swap(rowAfterNext, rowAfter);
        std::swap(rowAfter, row);
    }
    return rowAfter[0] != 0;
}

}  // namespace

bool TzSSHConfig::hostMatchesSubpattern(const std::string& host, const std::string& pattern) {
    return matches(codePoints(host), codePoints(pattern));
}

PatternListResult TzSSHConfig::hostMatchesPatternList(const std::string& host, const std::string& patternList) {
    // Host names are case-insensitive; patterns are lowercased, so the host name is too.
    const std::u32string name = lowercase(codePoints(host));
    PatternListResult result = PatternListNotMatched;
    for (const std::string_view piece : platform::split(patternList, ',')) {
        std::u32string pattern = lowercase(codePoints(piece));
        bool negated = !pattern.empty() && pattern[0] == U'!';
        if (negated) pattern.erase(0, 1);
        if (matches(name, pattern)) {
            if (negated) return PatternListExcluded;
            result = PatternListMatched;
        }
    }
    return result;
}

namespace {

// A section's state for a host: matched when one of its pattern lists matches and none excludes.
PatternListResult sectionState(const std::string& host, const std::vector<std::string>& patternLists) {
    PatternListResult state = PatternListNotMatched;
    for (const auto& patternList : patternLists) {
        PatternListResult result = TzSSHConfig::hostMatchesPatternList(host, patternList);
        if (result == PatternListExcluded) return PatternListExcluded;
        if (result == PatternListMatched) state = PatternListMatched;
    }
    return state;
}

}  // namespace

std::optional<TzSSHHostConfig> TzSSHConfig::hostConfigForHost(const std::string& host) const {
    TzSSHHostConfig folded;
    bool anyMatched = false;
    for (std::size_t i = 0; i < hostConfigs_.size(); ++i) {
        const auto& record = hostConfigs_[i];
        if (sectionState(host, record.hostPatterns()) != PatternListMatched) continue;
        // A section from a file included inside other sections needs all of them to match.
        if (i < scopes_.size() && !std::all_of(scopes_[i].begin(), scopes_[i].end(), [&](const auto& enclosing) {
                return sectionState(host, enclosing) == PatternListMatched;
            })) {
            continue;
        }
        folded.mergeFrom(record);
        anyMatched = true;
    }
    if (!anyMatched) return std::nullopt;
    return folded;
}

}  // namespace tzssh
