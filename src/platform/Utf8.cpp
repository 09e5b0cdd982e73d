#include "platform/Utf8.h"

#include <cstring>

namespace tzssh::platform {

namespace {

// Length of the valid sequence at `i`, 0 when invalid, or -n when the n bytes present are a
// valid but unfinished start.
int sequenceAt(std::string_view s, std::size_t i) noexcept {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    std::size_t have = s.size() - i - 1;
    for (int k = 1; k <= need; ++k) {
        if (static_cast<std::size_t>(k) > have) return -k;
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
    }
    return need + 1;
}

}  // namespace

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
        const int n = sequenceAt(s, i);
        if (n == 0) return {false, s.size()};
        if (n < 0) return {true, i};
        i += static_cast<std::size_t>(n);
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

}  // namespace tzssh::platform
