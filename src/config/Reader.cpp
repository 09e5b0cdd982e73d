#include <tzssh/TzSSHConfig.h>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "config/ConfigAccess.h"
#include "config/Text.h"
#include "core/FileDescriptor.h"
#include "logging/Log.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Utf8.h"

namespace tzssh {

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr char kQuote = '"';

// Length of the valid UTF-8 sequence at `i` and its code point; 0 when the bytes there are
// no valid character.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& codePoint) {
    const platform::CodePoint decoded = platform::decodeCodePoint(s, i);
    if (decoded.length) codePoint = decoded.value;
    return decoded.length;
}

// The valid character that ends just before `end`, as decodeAt.
std::size_t decodeBefore(std::string_view s, std::size_t end, char32_t& codePoint) {
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        if (decodeAt(s, end - length, codePoint) == length) return length;
    }
    return 0;
}

// Horizontal tab and the Unicode space separators (category Zs); no line ends.
bool isTrimmedWhiteSpace(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// What a port number may be preceded by: the trimmed white space and the line ends.
bool isWhiteSpaceOrNewline(char32_t c) {
    return isTrimmedWhiteSpace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string_view trimmed(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    char32_t c = 0;
    while (begin < end) {
        std::size_t n = decodeAt(s, begin, c);
        if (n == 0 || !isTrimmedWhiteSpace(c)) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t n = decodeBefore(s.substr(0, end), end, c);
        if (n == 0 || !isTrimmedWhiteSpace(c)) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// Leading white space, an optional sign, decimal digits up to the first other character;
// no digits give 0; the result saturates at the limits of a signed 32-bit integer.
std::int32_t integerValue(std::string_view s) {
    std::size_t i = 0;
    char32_t c = 0;
    while (i < s.size()) {
        std::size_t n = decodeAt(s, i, c);
        if (n == 0 || !isWhiteSpaceOrNewline(c)) break;
        i += n;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (value < kLimit) value = value * 10 + (s[i] - '0');
    }
    if (value > kLimit) value = kLimit;
    if (negative) return static_cast<std::int32_t>(-value);
    return value >= kLimit ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(value);
}

// Regular files only, and only up to the size bound: a FIFO or /dev/zero would never end.
std::optional<std::string> readWholeFile(const std::string& path) {
    auto contents = platform::readRegularFile(path);
    if (contents.status != platform::FileContents::Read) {
        // A folder gives null silently, like a missing file.
        if ((contents.status == platform::FileContents::NotRegular && !contents.directory) ||
            contents.status == platform::FileContents::TooLarge)
            TZ_LOG_ERROR("Configuration file ", path, " is not read: it ", contents.reason());
        return std::nullopt;
    }
    return std::move(contents.bytes);
}

}  // namespace

std::string_view TzSSHConfig::blanksCharacterSet() { return kBlanks; }

std::optional<TzSSHConfig::Range> TzSSHConfig::rangeOfQuotedSubstringInString(const std::string& text,
                                                                              std::size_t index) {
    if (index >= text.size()) return std::nullopt;
    std::size_t closing = text.find(kQuote, index + 1);
    if (closing == std::string::npos) return std::nullopt;
    return Range{index + 1, closing - index - 1};
}

TzSSHConfig::Range TzSSHConfig::rangeInStringFromLocationUntilBlankOrEnd(const std::string& text,
                                                                         std::size_t location) {
    if (location > text.size()) location = text.size();
    std::size_t blank = text.find_first_of(kBlanks, location);
    if (blank == std::string::npos) blank = text.size();
    return Range{location, blank - location};
}

std::optional<TzSSHConfig::Range> TzSSHConfig::rangeOfFirstTokenInString(const std::string& text,
                                                                         std::string* suffix) {
    std::size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string::npos) return std::nullopt;
    Range range;
    std::size_t restStart;
    if (text[start] == kQuote) {
        auto quoted = rangeOfQuotedSubstringInString(text, start);
        if (!quoted) return std::nullopt;
        range = *quoted;
        restStart = range.location + range.length + 1;
    } else {
        range = rangeInStringFromLocationUntilBlankOrEnd(text, start);
        restStart = range.location + range.length;
    }
    if (suffix) *suffix = text.substr(restStart);
    return range;
}


namespace {

enum class Scan { Found, End, OpenQuote };

// The next argument of `rest` as ssh splits arguments: blanks separate them; double or single
// quotes anywhere in an argument enclose text that may hold blanks ("al"ice is alice); a
// backslash makes a following quote or backslash (outside quotes also a space) literal and
// stands for itself before any other character.
Scan nextArgument(std::string_view& rest, std::string& argument) {
    argument.clear();
    std::size_t i = rest.find_first_not_of(kBlanks);
    if (i == std::string_view::npos) return Scan::End;
    char quote = 0;
    for (; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '\\' && i + 1 < rest.size() &&
            (rest[i + 1] == '"' || rest[i + 1] == '\'' || rest[i + 1] == '\\' || (quote == 0 && rest[i + 1] == ' '))) {
            argument += rest[++i];
        } else if (quote == 0 && (c == ' ' || c == '\t')) {
            break;
        } else if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else {
            argument += c;
        }
    }
    if (quote != 0) return Scan::OpenQuote;
    rest.remove_prefix(i);
    return Scan::Found;
}

// The first argument of an option, when it is there and not empty; the rest is ignored.
std::optional<std::string> optionValue(const std::string& arguments) {
    std::string_view rest(arguments);
    std::string token;
    if (nextArgument(rest, token) != Scan::Found || token.empty()) return std::nullopt;
    return token;
}

// Every argument, or nullopt when a quote is left open.
std::optional<std::vector<std::string>> allArguments(const std::string& arguments) {
    std::vector<std::string> result;
    std::string_view rest(arguments);
    std::string token;
    for (;;) {
        switch (nextArgument(rest, token)) {
            case Scan::Found: result.push_back(token); break;
            case Scan::End: return result;
            case Scan::OpenQuote: return std::nullopt;
        }
    }
}

// The keyword of a line (lowercased) and the text of its arguments; false for empty and
// comment lines.
bool splitKeyword(const std::string& line, std::string& keyword, std::string& arguments) {
    std::string text(trimmed(line));
    auto range = TzSSHConfig::rangeOfFirstTokenInString(text, &arguments);
    if (!range) return false;
    keyword = text.substr(range->location, range->length);
    if (keyword.empty() || keyword[0] == '#') return false;

    // OpenSSH lets one "=" (blanks around it optional) join a keyword that is not quoted to
    // its argument; without this "Port = 2222" would read as port 0.
    bool quoted = range->location > 0 && text[range->location - 1] == kQuote;
    if (!quoted) {
        if (std::size_t equals = keyword.find('='); equals != std::string::npos) {
            arguments = keyword.substr(equals + 1) + arguments;
            keyword.erase(equals);
            if (keyword.empty()) return false;
        } else if (std::size_t next = arguments.find_first_not_of(kBlanks);
                   next != std::string::npos && arguments[next] == '=') {
            arguments.erase(0, next + 1);
        }
    }
    keyword = detail::asciiLowercase(keyword);
    return true;
}

// ---- option handlers: arguments text, the section they apply to ----

void setHostName(const std::string& arguments, TzSSHHostConfig& section) {
    if (auto value = optionValue(arguments)) section.setHostname(std::move(*value));
}

void setUser(const std::string& arguments, TzSSHHostConfig& section) {
    if (auto value = optionValue(arguments)) section.setUser(std::move(*value));
}

void setPort(const std::string& arguments, TzSSHHostConfig& section) {
    auto value = optionValue(arguments);
    if (!value) return;
    std::int32_t number = integerValue(*value);
    if (number < 0) return;
    section.setPort(static_cast<long>(number & 0xFFFF));
}

void addIdentityFile(const std::string& arguments, TzSSHHostConfig& section) {
    auto value = optionValue(arguments);
    if (!value) return;
    auto files = section.identityFiles();
    files.push_back(platform::expandTilde(*value));
    section.setIdentityFiles(std::move(files));
}

// The keywords after the first five keep their first value, within a section too, as in ssh.

void setProxyJump(const std::string& arguments, TzSSHHostConfig& section) {
    if (section.proxyJump()) return;
    auto value = optionValue(arguments);
    if (value && TzSSHConfig::proxyJumpHops(*value)) section.setProxyJump(std::move(*value));
}

void setIdentitiesOnly(const std::string& arguments, TzSSHHostConfig& section) {
    if (section.identitiesOnly()) return;
    auto value = optionValue(arguments);
    if (!value) return;
    const std::string word = detail::asciiLowercase(*value);
    if (word == "yes" || word == "true") section.setIdentitiesOnly(true);
    if (word == "no" || word == "false") section.setIdentitiesOnly(false);
}

void setUserKnownHostsFiles(const std::string& arguments, TzSSHHostConfig& section) {
    if (section.userKnownHostsFiles()) return;
    auto files = allArguments(arguments);
    if (!files || files->empty()) return;
    for (auto& file : *files) {
        // "none" only alone, as ssh allows it.
        if (file.empty() || (detail::asciiLowercase(file) == "none" && files->size() > 1)) return;
        file = platform::expandTilde(file);
    }
    if (files->size() == 1 && detail::asciiLowercase(files->front()) == "none") files->clear();
    section.setUserKnownHostsFiles(std::move(*files));
}

void setStrictHostKeyChecking(const std::string& arguments, TzSSHHostConfig& section) {
    if (section.strictHostKeyChecking()) return;
    auto value = optionValue(arguments);
    if (!value) return;
    static constexpr std::pair<std::string_view, StrictHostKeyChecking> kModes[] = {
        {"yes", StrictHostKeyCheckingYes},      {"true", StrictHostKeyCheckingYes},
        {"no", StrictHostKeyCheckingNo},        {"false", StrictHostKeyCheckingNo},
        {"off", StrictHostKeyCheckingNo},       {"ask", StrictHostKeyCheckingAsk},
        {"accept-new", StrictHostKeyCheckingAcceptNew},
    };
    const std::string word = detail::asciiLowercase(*value);
    for (const auto& [name, mode] : kModes) {
        if (word == name) section.setStrictHostKeyChecking(mode);
    }
}

// ssh's time format: a sequence of numbers, each with an optional unit s, m, h, d or w (either
// case); "90", "1h30m". nullopt for anything else, "none" included, and beyond INT_MAX seconds.
std::optional<long> timeValue(std::string_view text) {
    constexpr long kMax = std::numeric_limits<std::int32_t>::max();
    if (text.empty()) return std::nullopt;
    long total = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Each number is read as strtol reads it: white space and a sign may come first.
        while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        std::size_t digits = i;
        long number = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            number = number * 10 + (text[i] - '0');
            if (number > kMax) return std::nullopt;
        }
        if (i == digits || (negative && number != 0)) return std::nullopt;
        long unit = 1;
        if (i < text.size()) {
            switch (text[i++]) {
                case 's': case 'S': break;
                case 'm': case 'M': unit = 60; break;
                case 'h': case 'H': unit = 60 * 60; break;
                case 'd': case 'D': unit = 24 * 60 * 60; break;
                case 'w': case 'W': unit = 7 * 24 * 60 * 60; break;
                default: return std::nullopt;
            }
        }
        if (number > kMax / unit || total > kMax - number * unit) return std::nullopt;
        total += number * unit;
    }
    return total;
}

void setConnectTimeout(const std::string& arguments, TzSSHHostConfig& section) {
    if (section.connectTimeout()) return;
    // "none" leaves the value open for a later line, as in ssh.
    if (auto value = optionValue(arguments)) section.setConnectTimeout(timeValue(*value));
}

void setServerAliveInterval(const std::string& arguments, TzSSHHostConfig& section) {
    if (section.serverAliveInterval()) return;
    if (auto value = optionValue(arguments)) section.setServerAliveInterval(timeValue(*value));
}

void setServerAliveCountMax(const std::string& arguments, TzSSHHostConfig& section) {
    if (section.serverAliveCountMax()) return;
    auto value = optionValue(arguments);
    if (!value) return;
    // A whole decimal number (white space and a plus sign may lead); negative counts mean nothing.
    std::string_view text(*value);
    std::size_t i = text.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string_view::npos) return;
    if (text[i] == '+') ++i;
    if (i == text.size()) return;
    long count = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return;
        count = count * 10 + (text[i] - '0');
        if (count > std::numeric_limits<std::int32_t>::max()) return;
    }
    section.setServerAliveCountMax(count);
}

void setHostKeyAlias(const std::string& arguments, TzSSHHostConfig& section) {
    if (section.hostKeyAlias()) return;
    if (auto value = optionValue(arguments)) section.setHostKeyAlias(std::move(*value));
}

using OptionHandler = void (*)(const std::string&, TzSSHHostConfig&);

OptionHandler optionHandler(std::string_view keyword) {
    static constexpr std::pair<std::string_view, OptionHandler> kOptions[] = {
        {"hostname", &setHostName},
        {"user", &setUser},
        {"port", &setPort},
        {"identityfile", &addIdentityFile},
        {"proxyjump", &setProxyJump},
        {"identitiesonly", &setIdentitiesOnly},
        {"userknownhostsfile", &setUserKnownHostsFiles},
        {"stricthostkeychecking", &setStrictHostKeyChecking},
        {"connecttimeout", &setConnectTimeout},
        {"serveraliveinterval", &setServerAliveInterval},
        {"serveralivecountmax", &setServerAliveCountMax},
        {"hostkeyalias", &setHostKeyAlias},
    };
    for (const auto& [name, handler] : kOptions) {
        if (keyword == name) return handler;
    }
    return nullptr;
}

// ---- the reader with its Include context ----

// The pattern lists of the Host sections an included file was read in, innermost last: a
// section from that file is taken only when every one of them matches the host too.
using Scope = std::vector<std::vector<std::string>>;

constexpr int kMaxIncludeDepth = 16;

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

std::optional<std::string> readTextFile(const std::string& path) {
    auto bytes = readWholeFile(path);
    if (!bytes || !platform::isValidUtf8(*bytes)) return std::nullopt;
    // A byte-order mark is part of the encoding, not of the first line.
    if (bytes->starts_with("\xEF\xBB\xBF")) bytes->erase(0, 3);
    return bytes;
}

std::vector<std::string> globSorted(const std::string& pattern) {
    glob_t found{};
    std::vector<std::string> files;
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        files.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    }
    ::globfree(&found);
    // Byte order, whatever the locale.
    std::sort(files.begin(), files.end());
    return files;
}

class Reader {
public:
    Reader(std::vector<TzSSHHostConfig>& records, std::vector<Scope>* scopes) : records_(records), scopes_(scopes) {}

    void readText(std::string_view text) {
        // A line ends at LF; a CR directly before it belongs to the line end, any other CR stays.
        for (;;) {
            std::size_t lf = text.find('\n');
            std::string_view line = text.substr(0, lf);
            if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            readLine(std::string(line));
            if (lf == std::string_view::npos) break;
            text.remove_prefix(lf + 1);
        }
    }

    void readLine(const std::string& line) {
        std::string keyword, arguments;
        if (!splitKeyword(line, keyword, arguments)) return;
        if (keyword == "host") {
            const std::size_t before = records_.size();
            TzSSHConfig::parseHostWithArguments(arguments, records_);
            if (records_.size() != before) openSection(hostScope);
            return;
        }
        if (keyword == "match") {
            // A section no host is ever given: its options are passed over until the next Host.
            records_.emplace_back();
            openSection(hostScope);
            return;
        }
        OptionHandler handler = optionHandler(keyword);
        if (!handler && keyword != "include") return;
        if (reopen_) reopenSection();
        if (!handler) return include(arguments);
        if (current) handler(arguments, records_[*current]);
    }

    /// The section that receives options; none before the first Host line.
    std::optional<std::size_t> current;
    /// The scope new Host sections get.
    Scope hostScope;
    /// Include lines are followed (the building blocks pass over them).
    bool followIncludes = false;
    /// Relative Include paths are taken from here; a file included from a text read with
    /// initWithString takes them from its own folder.
    std::string folder;
    bool nestedFromOwnFolder = false;
    int depth = 0;
    std::vector<FileId>* reading = nullptr;

private:
    void openSection(const Scope& scope) {
        if (scopes_) scopes_->push_back(scope);
        current = records_.size() - 1;
        reopen_.reset();
    }

    // After an Include that added sections, the lines that follow belong to the section the
    // Include stood in again: a copy of its patterns takes them, after the included sections.
    void reopenSection() {
        const std::size_t section = *reopen_;
        reopen_.reset();
        if (records_[section].hostPatterns().empty()) return;
        TzSSHHostConfig again;
        again.setHostPatterns(records_[section].hostPatterns());
        records_.push_back(std::move(again));
        openSection(scopes_ ? (*scopes_)[section] : Scope{});
    }

    void include(const std::string& arguments) {
        if (!followIncludes) return;
        // Inside a Match section nothing is ever taken, so there is nothing to read.
        if (current && records_[*current].hostPatterns().empty()) return;
        Scope scope = hostScope;
        if (current) {
            scope = scopes_ ? (*scopes_)[*current] : Scope{};
            scope.push_back(records_[*current].hostPatterns());
        }
        std::string_view rest(arguments);
        std::string argument;
        while (nextArgument(rest, argument) == Scan::Found) {
            if (argument.empty()) continue;
            std::string pattern;
            if (argument[0] == '/') {
                pattern = argument;
            } else if (argument[0] == '~') {
                pattern = platform::expandTilde(argument);
            } else {
                if (folder.empty() || folder[0] != '/') continue;  // no home to take it from
                pattern = folder + "/" + argument;
            }
            for (const auto& file : globSorted(pattern)) {
                // Each file starts in the section again, after what the files before it added.
                if (reopen_) reopenSection();
                includeFile(file, scope);
            }
        }
    }

    void includeFile(const std::string& path, const Scope& scope) {
        // Folders are passed over as ssh passes them; a FIFO or device could block the read forever.
        struct stat status{};
        if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
        if (depth + 1 > kMaxIncludeDepth) {
            TZ_LOG_ERROR("Configuration file ", path, " not included: more than ", kMaxIncludeDepth,
                         " levels of Include");
            return;
        }
        const FileId id{status.st_dev, status.st_ino};
        if (std::find(reading->begin(), reading->end(), id) != reading->end()) {
            TZ_LOG_ERROR("Configuration file ", path, " not included: it includes itself");
            return;
        }
        auto text = readTextFile(path);
        if (!text) {
            TZ_LOG_ERROR("Configuration file ", path, " not included: it cannot be read as UTF-8 text");
            return;
        }
        const std::size_t before = records_.size();
        Reader nested(records_, scopes_);
        nested.current = current;
        nested.hostScope = scope;
        nested.followIncludes = true;
        nested.nestedFromOwnFolder = nestedFromOwnFolder;
        nested.folder = nestedFromOwnFolder ? path.substr(0, path.find_last_of('/')) : folder;
        nested.depth = depth + 1;
        nested.reading = reading;
        reading->push_back(id);
        nested.readText(*text);
        reading->pop_back();
        if (records_.size() != before && current) reopen_ = current;
    }

    std::vector<TzSSHHostConfig>& records_;
    std::vector<Scope>* scopes_;
    std::optional<std::size_t> reopen_;
};

// Match sections have done their work (keeping their options away from other sections).
void dropClosedSections(std::vector<TzSSHHostConfig>& records, std::vector<Scope>* scopes) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].hostPatterns().empty()) continue;
        if (kept != i) {
            records[kept] = std::move(records[i]);
            if (scopes) (*scopes)[kept] = std::move((*scopes)[i]);
        }
        ++kept;
    }
    records.resize(kept);
    if (!scopes) return;
    scopes->resize(kept);
    // Without any Include inside a section the configuration carries no scopes at all.
    if (std::all_of(scopes->begin(), scopes->end(), [](const Scope& s) { return s.empty(); })) scopes->clear();
}

std::optional<TzSSHConfig> readConfiguration(std::string_view text, bool nestedFromOwnFolder,
                                             std::optional<FileId> file) {
    std::vector<TzSSHHostConfig> records;
    std::vector<Scope> scopes;
    std::vector<FileId> reading;
    if (file) reading.push_back(*file);
    Reader reader(records, &scopes);
    reader.followIncludes = true;
    reader.folder = platform::expandTilde("~/.ssh");
    reader.nestedFromOwnFolder = nestedFromOwnFolder;
    reader.reading = &reading;
    reader.readText(text);
    dropClosedSections(records, &scopes);
    TzSSHConfig config;
    config.setHostConfigs(std::move(records));
    detail::ConfigAccess::setScopes(config, std::move(scopes));
    return config;
}

}  // namespace

void TzSSHConfig::parseLine(const std::string& line, std::vector<TzSSHHostConfig>& list) {
    Reader reader(list, nullptr);
    if (!list.empty()) reader.current = list.size() - 1;
    reader.readLine(line);
}

void TzSSHConfig::parseHostWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list) {
    std::vector<std::string> patterns;
    std::string_view rest(arguments);
    std::string token;
    while (nextArgument(rest, token) == Scan::Found) {
        if (!token.empty()) patterns.push_back(token);
    }
    if (patterns.empty()) return;
    TzSSHHostConfig record;
    record.setHostPatterns(std::move(patterns));
    list.push_back(std::move(record));
}

void TzSSHConfig::parseHostNameWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list) {
    if (!list.empty()) setHostName(arguments, list.back());
}

void TzSSHConfig::parseUserWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list) {
    if (!list.empty()) setUser(arguments, list.back());
}

void TzSSHConfig::parsePortWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list) {
    if (!list.empty()) setPort(arguments, list.back());
}

void TzSSHConfig::parseIdentityFileWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list) {
    if (!list.empty()) addIdentityFile(arguments, list.back());
}

std::optional<std::vector<TzSSHHostConfig>> TzSSHConfig::arrayFromString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::vector<TzSSHHostConfig> list;
    Reader reader(list, nullptr);
    reader.readText(*text);
    dropClosedSections(list, nullptr);
    return list;
}

std::optional<TzSSHConfig> TzSSHConfig::initWithString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return readConfiguration(*text, true, std::nullopt);
    } catch (...) {
        TZ_LOG_ERROR("Configuration text not read: out of memory");
        return std::nullopt;
    }
}

std::optional<TzSSHConfig> TzSSHConfig::initWithFile(const std::string& path) {
    // Documented never to throw: a huge file (or its included files) must not end the program.
    try {
        auto text = readTextFile(path);
        if (!text) return std::nullopt;
        struct stat status{};
        std::optional<FileId> file;
        if (::stat(path.c_str(), &status) == 0) file = FileId{status.st_dev, status.st_ino};
        return readConfiguration(*text, false, file);
    } catch (...) {
        TZ_LOG_ERROR("Configuration file ", path, " not read: out of memory");
        return std::nullopt;
    }
}

std::optional<TzSSHConfig> TzSSHConfig::configFromFile(const std::string& path) { return initWithFile(path); }

}  // namespace tzssh
