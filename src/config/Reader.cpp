#include <tzssh/TzSSHConfig.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "platform/Paths.h"
#include "platform/Utf8.h"

namespace tzssh {

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr char kQuote = '"';

// Length of the valid UTF-8 sequence at `i` and its code point; 0 when the bytes there are
// no valid character.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& codePoint) {
    auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || i + length > s.size()) return 0;
    if (length > 1 && !platform::isValidUtf8(s.substr(i, length))) return 0;
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = lead & kLeadMask[length];
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    codePoint = value;
    return length;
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

// The first token of `rest`, which then holds the text after it; `rest` stays as it was
// when there is no token.
std::optional<std::string> takeToken(std::string& rest) {
    std::string suffix;
    auto range = TzSSHConfig::rangeOfFirstTokenInString(rest, &suffix);
    if (!range) return std::nullopt;
    std::string token = rest.substr(range->location, range->length);
    rest = std::move(suffix);
    return token;
}

// The first token of an option's arguments, when it is there and not empty.
std::optional<std::string> optionValue(const std::string& arguments) {
    std::string rest = arguments;
    auto token = takeToken(rest);
    if (!token || token->empty()) return std::nullopt;
    return token;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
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

std::optional<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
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

void TzSSHConfig::parseLine(const std::string& line, std::vector<TzSSHHostConfig>& list) {
    std::string text(trimmed(line));
    std::string arguments;
    auto range = rangeOfFirstTokenInString(text, &arguments);
    if (!range) return;
    std::string keyword = text.substr(range->location, range->length);
    if (keyword.empty() || keyword[0] == '#') return;

    // OpenSSH lets one "=" (blanks around it optional) join a keyword that is not quoted to
    // its argument; without this "Port = 2222" would read as port 0.
    bool quoted = range->location > 0 && text[range->location - 1] == kQuote;
    if (!quoted) {
        if (std::size_t equals = keyword.find('='); equals != std::string::npos) {
            arguments = keyword.substr(equals + 1) + arguments;
            keyword.erase(equals);
            if (keyword.empty()) return;
        } else if (std::size_t next = arguments.find_first_not_of(kBlanks);
                   next != std::string::npos && arguments[next] == '=') {
            arguments.erase(0, next + 1);
        }
    }

    using Handler = void (*)(const std::string&, std::vector<TzSSHHostConfig>&);
    static constexpr std::pair<std::string_view, Handler> kHandlers[] = {
        {"host", &TzSSHConfig::parseHostWithArguments},
        {"hostname", &TzSSHConfig::parseHostNameWithArguments},
        {"user", &TzSSHConfig::parseUserWithArguments},
        {"port", &TzSSHConfig::parsePortWithArguments},
        {"identityfile", &TzSSHConfig::parseIdentityFileWithArguments},
    };
    for (const auto& [name, handler] : kHandlers) {
        if (equalsIgnoringAsciiCase(keyword, name)) {
            handler(arguments, list);
            return;
        }
    }
}

void TzSSHConfig::parseHostWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list) {
    std::vector<std::string> patterns;
    std::string rest = arguments;
    while (auto token = takeToken(rest)) {
        if (!token->empty()) patterns.push_back(std::move(*token));
    }
    if (patterns.empty()) return;
    TzSSHHostConfig record;
    record.setHostPatterns(std::move(patterns));
    list.push_back(std::move(record));
}

void TzSSHConfig::parseHostNameWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list) {
    if (list.empty()) return;
    if (auto value = optionValue(arguments)) list.back().setHostname(std::move(*value));
}

void TzSSHConfig::parseUserWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list) {
    if (list.empty()) return;
    if (auto value = optionValue(arguments)) list.back().setUser(std::move(*value));
}

void TzSSHConfig::parsePortWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list) {
    if (list.empty()) return;
    auto value = optionValue(arguments);
    if (!value) return;
    std::int32_t number = integerValue(*value);
    if (number < 0) return;
    list.back().setPort(static_cast<long>(number & 0xFFFF));
}

void TzSSHConfig::parseIdentityFileWithArguments(const std::string& arguments, std::vector<TzSSHHostConfig>& list) {
    if (list.empty()) return;
    auto value = optionValue(arguments);
    if (!value) return;
    auto files = list.back().identityFiles();
    files.push_back(platform::expandTilde(*value));
    list.back().setIdentityFiles(std::move(files));
}

std::optional<std::vector<TzSSHHostConfig>> TzSSHConfig::arrayFromString(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::vector<TzSSHHostConfig> list;
    std::string_view rest(*text);
    // A line ends at LF; a CR directly before it belongs to the line end, any other CR stays.
    for (;;) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        parseLine(std::string(line), list);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return list;
}

std::optional<TzSSHConfig> TzSSHConfig::initWithString(const std::optional<std::string>& text) {
    auto list = arrayFromString(text);
    if (!list) return std::nullopt;
    TzSSHConfig config;
    config.setHostConfigs(std::move(*list));
    return config;
}

std::optional<TzSSHConfig> TzSSHConfig::initWithFile(const std::string& path) {
    auto bytes = readWholeFile(path);
    if (!bytes || !platform::isValidUtf8(*bytes)) return std::nullopt;
    // A byte-order mark is part of the encoding, not of the first line.
    if (bytes->starts_with("\xEF\xBB\xBF")) bytes->erase(0, 3);
    return initWithString(*bytes);
}

std::optional<TzSSHConfig> TzSSHConfig::configFromFile(const std::string& path) { return initWithFile(path); }

}  // namespace tzssh
