#include "platform/Utf8.h"

#include <cstring>

namespace tzssh::platform {

CodePoint decodeCodePoint(std::string_view s, std::size_t i) noexcept {
    CodePoint result;
    if (i >= s.size()) return result;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {1, c, false};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        value = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        value = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return result;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            result.incomplete = true;
            return result;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return result;
        value = (value << 6) | (b & 0x3F);
    }
    return {need + 1, value, false};
}

Utf8Scan scanUtf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        // Command output is mostly ASCII: take it eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= s.size()) break;
        const CodePoint next = decodeCodePoint(s, i);
        if (next.incomplete) return {true, i};
        if (next.length == 0) return {false, s.size()};
        i += next.length;
    }
    return {true, i};
}

bool isValidUtf8(std::string_view s) noexcept {
    const Utf8Scan scan = scanUtf8(s);
    return scan.valid && scan.complete == s.size();
}

// An invalid sequence leaves nothing to wait for: the whole text counts as complete.
std::size_t completeUtf8Prefix(std::string_view s) noexcept { return scanUtf8(s).complete; }

std::optional<std::string> decodeUtf8(std::string_view bytes) {
    if (!isValidUtf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::size_t appendUtf8Lossy(std::string& out, std::string_view bytes, bool final) {
    const Utf8Scan scan = scanUtf8(bytes);
    if (scan.valid && (!final || scan.complete == bytes.size())) {
        out.append(bytes.substr(0, scan.complete));
        return scan.complete;
    }
    // The slow way only for a piece that holds an invalid byte (or ends inside a character).
    std::size_t run = 0, i = 0;
    while (i < bytes.size()) {
        const CodePoint decoded = decodeCodePoint(bytes, i);
        if (decoded.length) {
            i += decoded.length;
            continue;
        }
        if (decoded.incomplete && !final) break;
        out.append(bytes.substr(run, i - run));
        out += "\xEF\xBF\xBD";
        run = ++i;
    }
    out.append(bytes.substr(run, i - run));
    return i;
}

std::string lossyUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    appendUtf8Lossy(text, bytes, true);
    return text;
}

}  // namespace tzssh::platform
